#include "commands/transfer_targets.hpp"

#include <fmt/format.h>

#include "core/transfer_progress.hpp"

namespace quillora {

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

TargetQueue::Claim remote_target(const RemoteFiles& files, std::string_view remote_path, TargetQueue::Use use) {
    return {fmt::format("{}{}{}", files.account_key(), '\0', remote_key_path(remote_path)), use};
}

awaitable<Result<TargetQueue::Hold>> wait_for_targets(AppState& state, const std::string& transfer_id,
                                                      std::vector<TargetQueue::Claim> claims) {
    std::function<bool()> cancelled = [&state, transfer_id] { return state.is_transfer_cancelled(transfer_id); };
    auto hold = co_await transfer_targets().take(std::move(claims), std::move(cancelled));
    if (!hold) co_return fail(std::string(kTransferCancelled));
    co_return std::move(*hold);
}

}  // namespace quillora
