// What an SSH server's version banner tells of its SFTP side where the protocol does not: the one
// place for tuning that depends on the server's kind.
#pragma once
#include <cstdint>
#include <string_view>

namespace quillora::sftp {

struct ServerTraits {
    // Serves one file on several sessions at once, at any offset in any order.
    bool takes_file_stripes = false;
    // The WRITE length to ask for when the server announces no limits; 0: the usual 32 KiB.
    std::uint32_t write_length = 0;
    // SYMLINK is read as target, then link: the reverse of the protocol draft, as OpenSSH's
    // sftp-server (Dropbear's too), ProFTPD's mod_sftp and paramiko's server read it; others
    // follow the draft.
    bool symlink_target_first = false;
};

// From the whole version line, "SSH-2.0-softwareversion comments".
ServerTraits server_traits(std::string_view server_banner);

}  // namespace quillora::sftp
