#include <gtest/gtest.h>

#include <tuple>

#include "sftp/protocol/server_traits.hpp"

namespace quillora {
namespace {

TEST(ServerTraits, FromTheBanner) {
    // Only OpenSSH takes a file over several sessions; only mod_sftp, which announces no limits,
    // gets longer WRITEs than the usual. OpenSSH's sftp-server, which Dropbear runs, mod_sftp and
    // paramiko read SYMLINK's paths target first; any other server gets the draft's order.
    const std::tuple<const char*, bool, std::uint32_t, bool> cases[] = {
        {"SSH-2.0-OpenSSH_9.2p1 Debian-2+deb12u3", true, 0, true},
        {"SSH-2.0-OpenSSH_for_Windows_8.1", true, 0, true},
        {"SSH-2.0-AWS_SFTP_1.1", false, 0, false},
        {"SSH-2.0-dropbear_2022.83", false, 0, true},
        {"SSH-2.0-paramiko_3.4.0", false, 0, true},
        {"SSH-2.0-SomeGateway OpenSSH_9.2 compatible", false, 0, false},
        {"SSH-1.5-OpenSSH_3.0", false, 0, false},
        {"SSH-2.0-mod_sftp", false, 255 * 1024, true},
        {"SSH-2.0-mod_sftp/1.1.1", false, 255 * 1024, true},
        {"SSH-2.0-SomeServer mod_sftp", false, 0, false},
        {"SSH-2.0-OtherSftp_4.2", false, 0, false},
        {"", false, 0, false},
    };
    for (const auto& [banner, stripes, write_length, target_first] : cases) {
        SCOPED_TRACE(banner);
        const auto traits = sftp::server_traits(banner);
        EXPECT_EQ(traits.takes_file_stripes, stripes);
        EXPECT_EQ(traits.write_length, write_length);
        EXPECT_EQ(traits.symlink_target_first, target_first);
    }
}

}  // namespace
}  // namespace quillora
