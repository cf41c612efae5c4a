// Reading the server's answer to one request as the result the request is for. A failure's text is
// the SFTP layer's message: the server's own words for a refused request, else the transport's.
#pragma once
#include <string>
#include <vector>

#include "core/result.hpp"
#include "sftp/protocol/codec.hpp"

namespace quillora::sftp {

inline constexpr const char* kUnexpectedReply = "Unexpected SFTP reply";

// The server's message, or the standard text of the code when it sent none.
std::string status_text(const StatusReply& status);

// The failure a reply stands for when it is not the answer a request wanted.
std::string failure_text(const Result<ServerPacket>& reply);

// An OK status.
Status expect_ok(const Result<ServerPacket>& reply);
// A HANDLE reply: the handle.
Result<std::string> expect_handle(const Result<ServerPacket>& reply);
// An ATTRS reply.
Result<Attributes> expect_attrs(const Result<ServerPacket>& reply);
// The first name of a NAME reply (REALPATH, READLINK).
Result<std::string> expect_first_name(const Result<ServerPacket>& reply);

// Whether a request failed by running out of its time rather than by the server's answer.
bool is_timeout(const Result<ServerPacket>& reply);

}  // namespace quillora::sftp
