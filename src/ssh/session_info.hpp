// One entry of `ssh_list_sessions`, for SSH and FTP sessions alike.
#pragma once
#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace quillora {

struct SessionInfo {
    std::string session_id;
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string protocol;  // "sftp" for SSH sessions, "ftp" or "ftps"
};
BOOST_DESCRIBE_STRUCT(SessionInfo, (), (session_id, host, port, username, protocol))

}  // namespace quillora
