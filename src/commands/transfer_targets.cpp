#include "commands/transfer_targets.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <optional>

#include "core/transfer_progress.hpp"

namespace quillora {

TargetQueue& transfer_targets() {
    static TargetQueue queue;
    return queue;
}

namespace {

// Without ".." pieces the kernel's reading of the path and its lexical one agree.
bool has_parent_steps(const std::filesystem::path& path) {
    for (const auto& part : path)
        if (part == "..") return true;
    return false;
}

// A file by the identity of its folder (the device and inode every spelling of the folder shares,
// through symbolic links or not) and its name: one stat of the folder, where a canonical path
// looks at every component. None for a file that is itself a symbolic link (its key is where it
// points), a folder that is not there yet, or a path whose last piece names no file of it.
std::optional<std::string> folder_identity_key(const std::filesystem::path& path) {
    const auto name = path.filename();
    if (name.empty() || name == "." || name == ".." || has_parent_steps(path)) return std::nullopt;
    struct stat file {};
    if (::lstat(path.c_str(), &file) == 0 && S_ISLNK(file.st_mode)) return std::nullopt;
    struct stat folder {};
    const auto parent = path.parent_path();
    if (::stat(parent.empty() ? "." : parent.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) return std::nullopt;
    return fmt::format("local{}{}:{}{}{}", '\0', folder.st_dev, folder.st_ino, '\0', name.native());
}

}  // namespace

TargetQueue::Claim local_target(const std::filesystem::path& local, TargetQueue::Use use) {
    if (auto key = folder_identity_key(local)) return {std::move(*key), use};
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(local, ec);
    if (ec) canonical = std::filesystem::absolute(local, ec).lexically_normal();
    if (auto key = folder_identity_key(canonical)) return {std::move(*key), use};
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
