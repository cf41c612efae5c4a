#include "commands/transfer_targets.hpp"

#include <fmt/format.h>

#include "core/transfer_progress.hpp"
#include "ftp/session.hpp"
#include "ssh/session.hpp"

namespace quillora {

namespace {

// NUL cannot be part of a host, fingerprint or user name, so no two accounts share a key.
std::string account_key(const std::string& host, std::uint16_t port, const std::string& user) {
    return fmt::format("remote{}{}{}{}{}{}", '\0', host, '\0', port, '\0', user);
}

// An SSH server by its host key, which stays one through every address that reaches it; the
// rule that two sessions are one account is same_server_account's.
std::string ssh_account_key(const SshSession& session) {
    return fmt::format("ssh{}{}{}{}", '\0', session.host_key_fingerprint, '\0', session.username);
}

}  // namespace

TargetQueue& transfer_targets() {
    static TargetQueue queue;
    return queue;
}

TargetQueue::Claim local_target(const std::filesystem::path& local, TargetQueue::Use use) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(local, ec);
    if (ec) canonical = std::filesystem::absolute(local, ec).lexically_normal();
    return {fmt::format("local{}{}", '\0', canonical.native()), use};
}

std::string remote_key_path(std::string_view remote_path) {
    std::string out;
    std::size_t pos = 0;
    while (pos <= remote_path.size()) {
        const auto slash = remote_path.find('/', pos);
        const auto end = slash == std::string_view::npos ? remote_path.size() : slash;
        const auto piece = remote_path.substr(pos, end - pos);
        if (!piece.empty() && piece != ".") {
            if (!out.empty() || remote_path.starts_with('/')) out += '/';
            out += piece;
        }
        if (slash == std::string_view::npos) break;
        pos = slash + 1;
    }
    if (out.empty() && remote_path.starts_with('/')) out.push_back('/');
    return out;
}

TargetQueue::Claim remote_target(const RemoteSession& session, std::string_view remote_path, TargetQueue::Use use) {
    std::string account;
    if (session.ftp)
        account = account_key(session.ftp->host, session.ftp->port, session.ftp->username);
    else if (session.ssh)
        account = ssh_account_key(*session.ssh);
    return {fmt::format("{}{}{}", account, '\0', remote_key_path(remote_path)), use};
}

awaitable<Result<TargetQueue::Hold>> wait_for_targets(AppState& state, const std::string& transfer_id,
                                                      std::vector<TargetQueue::Claim> claims) {
    std::function<bool()> cancelled = [&state, transfer_id] { return state.is_transfer_cancelled(transfer_id); };
    auto hold = co_await transfer_targets().take(std::move(claims), std::move(cancelled));
    if (!hold) co_return fail(std::string(kTransferCancelled));
    co_return std::move(*hold);
}

}  // namespace quillora
