/*
 * Sets permission bits on one path, or walks a tree with an explicit stack instead of recursion.
 * Each popped item is classified, changed if target_type selects it, and, if it is a folder,
 * listed so that its children are pushed. Failures inside the walk are remembered rather than
 * returned, so one refused item does not stop the others.
 */
#include "sftp/ops/permissions.hpp"

#include <fmt/format.h>

#include <vector>

#include "core/walk_limits.hpp"
#include "sftp/ops/common.hpp"
#include "sftp/ops/listing.hpp"
#include "sftp/ops/timings.hpp"

namespace quillora {

namespace {

// The attributes hold nothing but the permissions. Path and attributes are copied into the
// encoder, and the path is used again for the error text.
awaitable<Status> setstat_permissions(SftpSession& sftp, const std::string& path, std::uint32_t permissions) {
    sftp::Attributes attrs;
    attrs.permissions = permissions;
    sftp::Encoder encode = [path, attrs](std::uint32_t id) { return sftp::encode_setstat(id, path, attrs); };
    auto done = sftp::expect_ok(co_await sftp.request(std::move(encode), sftp_transfer::answer_limit()));
    if (!done) co_return fail(fmt::format("Failed to set permissions on '{}': {}", path, done.error()));
    co_return Status{};
}

// Unknown is given to the starting path alone; items below it get their kind from the listing,
// which saves a stat for each.
enum class Kind { Folder, NotFolder, Unknown };

struct WalkEntry {
    std::string path;
    Kind kind;
    std::size_t depth = 0;  // levels below the starting path
};

// An unset target_type equals neither text, so it selects everything, as an unrecognised one does.
bool changes(const std::optional<std::string>& target_type, bool is_folder) {
    if (target_type == "dirs") return is_folder;
    if (target_type == "files") return !is_folder;
    return true;
}

}  // namespace

awaitable<Status> set_remote_permissions(SftpSession& sftp, std::string path, std::uint32_t permissions, bool recursive,
                                         std::optional<std::string> target_type) {
    if (!recursive) co_return co_await setstat_permissions(sftp, path, permissions);

    std::optional<std::string> first_failure;
    auto remember = [&first_failure](std::string failure) {
        if (!first_failure) first_failure = std::move(failure);
    };
    std::vector<WalkEntry> stack{{std::move(path), Kind::Unknown}};
    while (!stack.empty()) {
        // Taken from the back, so a folder's subtree is finished before its siblings, and siblings
        // are visited in reverse listing order.
        WalkEntry entry = std::move(stack.back());
        stack.pop_back();
        bool is_folder = entry.kind == Kind::Folder;
        if (entry.kind == Kind::Unknown) {
            // The starting path only: a link to a folder is followed.
            auto attrs = sftp::expect_attrs(co_await sftp_stat(sftp, entry.path, sftp_transfer::answer_limit()));
            is_folder = attrs && attrs->is_dir();
        }
        // A folder that is not selected, as with "files", is still entered below, because its
        // contents may be.
        if (changes(target_type, is_folder)) {
            auto done = co_await setstat_permissions(sftp, entry.path, permissions);
            if (!done) remember(done.error());
        }
        if (!is_folder) continue;
        // The folder itself has been handled by now; only its contents are left out, and the walk
        // continues elsewhere.
        if (walk_too_deep(entry.depth, entry.path)) {
            remember(walk_too_deep_text(entry.path));
            continue;
        }
        auto listing = co_await read_remote_dir(sftp, entry.path);
        if (!listing) {
            remember(fmt::format("Failed to read remote directory '{}': {}", entry.path, listing.error().message));
            continue;
        }
        for (const auto& item : *listing) {
            // "." and "..", and names no honest server sends ("a/../b"), never lead out of the tree.
            if (!item.is_safe_segment || item.attrs.is_symlink()) continue;
            // Links were skipped above, so anything that is not a directory is a plain leaf here.
            // Depth is 0 for the starting path and 1 for its direct children.
            stack.push_back({join_remote_path(entry.path, item.name),
                             item.attrs.is_dir() ? Kind::Folder : Kind::NotFolder, entry.depth + 1});
        }
    }
    if (first_failure) co_return fail(std::move(*first_failure));
    co_return Status{};
}

}  // namespace quillora
