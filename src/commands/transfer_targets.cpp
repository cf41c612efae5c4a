#include "commands/transfer_targets.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <climits>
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

// A file's canonical path as weakly_canonical gives it, for less: the folder's canonical path is
// read back from the kernel (the /proc link of an O_PATH descriptor) in three calls, where
// weakly_canonical takes a stat and a readlink for every component. The text is the same either
// way, so a key does not change when a download creates the file's folder. None for a file that is
// itself a symbolic link (its key is where it points), a folder that is not there, or a path whose
// last piece names no file of its folder.
std::optional<std::string> canonical_by_folder(const std::filesystem::path& path) {
    const auto name = path.filename();
    if (name.empty() || name == "." || name == ".." || has_parent_steps(path)) return std::nullopt;
    struct stat file {};
    if (::lstat(path.c_str(), &file) == 0 && S_ISLNK(file.st_mode)) return std::nullopt;
    const auto parent = path.parent_path();
    const int folder = ::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) return std::nullopt;
    std::array<char, PATH_MAX> link;
    const ssize_t length = ::readlink(fmt::format("/proc/self/fd/{}", folder).c_str(), link.data(), link.size());
    ::close(folder);
    if (length <= 0 || static_cast<std::size_t>(length) >= link.size() || link[0] != '/') return std::nullopt;
    std::string canonical(link.data(), static_cast<std::size_t>(length));
    // A folder removed meanwhile reads back with this mark; the long way decides then.
    if (canonical.ends_with(" (deleted)")) return std::nullopt;
    if (canonical.back() != '/') canonical += '/';
    canonical += name.native();
    return canonical;
}

}  // namespace

TargetQueue::Claim local_target(const std::filesystem::path& local, TargetQueue::Use use) {
    std::string canonical;
    if (auto quick = canonical_by_folder(local)) {
        canonical = std::move(*quick);
    } else {
        std::error_code ec;
        auto path = std::filesystem::weakly_canonical(local, ec);
        if (ec) path = std::filesystem::absolute(local, ec).lexically_normal();
        canonical = path.native();
    }
    return {fmt::format("local{}{}", '\0', canonical), use};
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
