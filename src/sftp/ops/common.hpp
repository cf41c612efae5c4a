// Small rules and SFTP steps the remote file operations share: path texts, reading a reply as the
// result a request is for, and the few requests several operations make.
#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/protocol/codec.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora {

// ---- path texts (remote paths always use "/"; nothing here asks the server) -----------------

// White space trimmed at both ends, every "\" turned into "/". "//" is kept as it is.
std::string clean_remote_path(std::string_view path);
// clean_remote_path without any trailing "/": the root gives "".
std::string remote_folder_form(std::string_view path);
// folder + name with one "/" between them.
std::string join_remote_path(std::string_view folder, std::string_view name);
// The last non-empty piece of a cleaned path; none for "" or a path of "/" only.
std::optional<std::string> remote_item_name(std::string_view cleaned);
// Where an item named `name` lands in a folder (its folder form); "" means the root.
std::string destination_in_folder(std::string_view folder_form, std::string_view name);
// Whether a component of the path is "." or "..": such a path names another item than its text says.
bool has_dot_component(std::string_view path);

namespace sftp {

inline constexpr const char* kUnexpectedReply = "Unexpected SFTP reply";

// The server's message, or the standard text of the code when it sent none.
std::string status_text(const StatusReply& status);
// An OK status.
Status expect_ok(const Result<ServerPacket>& reply);
// A HANDLE reply: the handle.
Result<std::string> expect_handle(const Result<ServerPacket>& reply);
// An ATTRS reply.
Result<Attributes> expect_attrs(const Result<ServerPacket>& reply);
// A NAME reply: its entries.
Result<std::vector<NameEntry>> expect_names(const Result<ServerPacket>& reply);
// Whether a request failed by running out of its time rather than by the server's answer.
bool is_timeout(const Result<ServerPacket>& reply);

}  // namespace sftp

// ---- requests -------------------------------------------------------------------------------

using SftpClock = std::chrono::steady_clock;

// STAT (links followed) or LSTAT of a path.
awaitable<Result<sftp::ServerPacket>> sftp_stat(SftpSession& session, std::string path,
                                                std::optional<SftpClock::duration> timeout);
awaitable<Result<sftp::ServerPacket>> sftp_lstat(SftpSession& session, std::string path,
                                                 std::optional<SftpClock::duration> timeout);

// A whole folder: OPENDIR, READDIR to the end, CLOSE, every entry as the server listed it ("." and
// ".." included). With a deadline the whole read ends there, failing with "SFTP request timed out";
// the handle is closed in every case.
awaitable<Result<std::vector<sftp::NameEntry>>> read_remote_dir(SftpSession& session, std::string path,
                                                                std::optional<SftpClock::time_point> deadline);

}  // namespace quillora
