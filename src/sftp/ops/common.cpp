#include "sftp/ops/common.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace quillora {

std::string clean_remote_path(std::string_view path) {
    std::string cleaned(trim_unicode_space(path));
    std::replace(cleaned.begin(), cleaned.end(), '\\', '/');
    return cleaned;
}

std::string remote_folder_form(std::string_view path) {
    std::string folder = clean_remote_path(path);
    while (!folder.empty() && folder.back() == '/') folder.pop_back();
    return folder;
}

std::string join_remote_path(std::string_view folder, std::string_view name) {
    std::string joined(folder);
    if (!joined.ends_with('/')) joined += '/';
    joined += name;
    return joined;
}

std::optional<std::string> remote_item_name(std::string_view cleaned) {
    std::size_t end = cleaned.size();
    while (end > 0 && cleaned[end - 1] == '/') --end;
    if (end == 0) return std::nullopt;
    std::size_t start = cleaned.rfind('/', end - 1);
    start = start == std::string_view::npos ? 0 : start + 1;
    return std::string(cleaned.substr(start, end - start));
}

std::string destination_in_folder(std::string_view folder_form, std::string_view name) {
    return std::string(folder_form) + "/" + std::string(name);
}

bool has_dot_component(std::string_view path) {
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        std::string_view piece = path.substr(start, end - start);
        if (piece == "." || piece == "..") return true;
        start = end + 1;
    }
    return false;
}

namespace sftp {

namespace {

// The failure of a reply that is not the one wanted.
std::string failure_of(const Result<ServerPacket>& reply) {
    if (!reply) return reply.error();
    if (const auto* status = std::get_if<StatusReply>(&*reply)) {
        if (status->code != static_cast<std::uint32_t>(StatusCode::Ok)) return status_text(*status);
    }
    return kUnexpectedReply;
}

}  // namespace

std::string status_text(const StatusReply& status) {
    return status.message.empty() ? std::string(status_message(status.code)) : status.message;
}

Status expect_ok(const Result<ServerPacket>& reply) {
    if (reply) {
        const auto* status = std::get_if<StatusReply>(&*reply);
        if (status && status->code == static_cast<std::uint32_t>(StatusCode::Ok)) return {};
    }
    return fail(failure_of(reply));
}

Result<std::string> expect_handle(const Result<ServerPacket>& reply) {
    if (reply) {
        if (const auto* handle = std::get_if<HandleReply>(&*reply)) return handle->handle;
    }
    return fail(failure_of(reply));
}

Result<Attributes> expect_attrs(const Result<ServerPacket>& reply) {
    if (reply) {
        if (const auto* attrs = std::get_if<AttrsReply>(&*reply)) return attrs->attrs;
    }
    return fail(failure_of(reply));
}

Result<std::vector<NameEntry>> expect_names(const Result<ServerPacket>& reply) {
    if (reply) {
        if (const auto* names = std::get_if<NameReply>(&*reply)) return names->entries;
    }
    return fail(failure_of(reply));
}

bool is_timeout(const Result<ServerPacket>& reply) { return !reply && reply.error() == kRequestTimedOut; }

}  // namespace sftp

awaitable<Result<sftp::ServerPacket>> sftp_stat(SftpSession& session, std::string path,
                                                std::optional<SftpClock::duration> timeout) {
    sftp::Encoder encode = [path = std::move(path)](std::uint32_t id) { return sftp::encode_stat(id, path); };
    co_return co_await session.request(std::move(encode), timeout);
}

awaitable<Result<sftp::ServerPacket>> sftp_lstat(SftpSession& session, std::string path,
                                                 std::optional<SftpClock::duration> timeout) {
    sftp::Encoder encode = [path = std::move(path)](std::uint32_t id) { return sftp::encode_lstat(id, path); };
    co_return co_await session.request(std::move(encode), timeout);
}

namespace {

// What is left of the deadline for the next request; none without a deadline. A deadline already
// passed still gives the request a moment, so it fails by its own time-out.
std::optional<SftpClock::duration> time_left(const std::optional<SftpClock::time_point>& deadline) {
    if (!deadline) return std::nullopt;
    return std::max<SftpClock::duration>(*deadline - SftpClock::now(), std::chrono::milliseconds(1));
}

}  // namespace

awaitable<Result<std::vector<sftp::NameEntry>>> read_remote_dir(SftpSession& session, std::string path,
                                                                std::optional<SftpClock::time_point> deadline) {
    sftp::Encoder open = [path](std::uint32_t id) { return sftp::encode_opendir(id, path); };
    auto handle = sftp::expect_handle(co_await session.request(std::move(open), time_left(deadline)));
    if (!handle) co_return fail(handle.error());

    std::vector<sftp::NameEntry> entries;
    std::optional<std::string> failure;
    for (;;) {
        sftp::Encoder next = [h = *handle](std::uint32_t id) { return sftp::encode_readdir(id, h); };
        auto reply = co_await session.request(std::move(next), time_left(deadline));
        if (reply) {
            if (auto* names = std::get_if<sftp::NameReply>(&*reply)) {
                for (auto& entry : names->entries) entries.push_back(std::move(entry));
                continue;
            }
            const auto* status = std::get_if<sftp::StatusReply>(&*reply);
            if (status && status->code == static_cast<std::uint32_t>(sftp::StatusCode::Eof)) break;
        }
        auto refused = sftp::expect_ok(reply);
        failure = refused ? std::string(sftp::kUnexpectedReply) : refused.error();
        break;
    }
    // Closed without waiting: the answer changes nothing for the caller.
    sftp::Encoder close = [h = *handle](std::uint32_t id) { return sftp::encode_close(id, h); };
    session.send(std::move(close), std::chrono::seconds(10), [](Result<sftp::ServerPacket>) {});
    if (failure) co_return fail(*failure);
    co_return entries;
}

}  // namespace quillora
