#include "sftp/protocol/server_traits.hpp"

namespace quillora::sftp {

ServerTraits server_traits(std::string_view server_banner) {
    constexpr std::string_view kProtocol = "SSH-2.0-";
    if (!server_banner.starts_with(kProtocol)) return {};
    const std::string_view software = server_banner.substr(kProtocol.size());
    // OpenSSH serves a file on several sessions at any offset; gateways to object stores take a
    // file only in order, and servers of their own kind may read a file for one session at a time
    // or hold few sessions, so any other server gets each file over one session. OpenSSH
    // announces its limits itself.
    if (software.starts_with("OpenSSH_")) return {.takes_file_stripes = true, .symlink_target_first = true};
    // Dropbear runs OpenSSH's sftp-server; paramiko's server reads SYMLINK as OpenSSH's does.
    if (software.starts_with("dropbear_") || software.starts_with("paramiko_")) return {.symlink_target_first = true};
    // ProFTPD's mod_sftp announces no limits and takes SFTP packets up to 512 KiB. What it spends
    // per request, not per byte, bounds its speed: WRITEs of the length OpenSSH announces (255 KiB)
    // take it to about twice the rate of 32 KiB ones, and fit a server that allows 256 KiB.
    if (software.starts_with("mod_sftp")) return {.write_length = 255 * 1024, .symlink_target_first = true};
    return {};
}

}  // namespace quillora::sftp
