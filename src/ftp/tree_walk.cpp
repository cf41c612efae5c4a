/*
 * Walks with its own stack of waiting folders instead of recursion. Each one popped passes the
 * stop flag, the depth bound, CWD and a link check before it is listed, and its sub-folders go
 * back on the stack. A folder's failure is recorded and the walk goes on, so callers must look at
 * the tree's other lists to know whether it is complete.
 */
#include "ftp/tree_walk.hpp"

#include "core/walk_limits.hpp"
#include "ftp/ops.hpp"

namespace quillora {

namespace {

bool lies_below(std::string_view child, std::string_view parent) {
    while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
    if (parent == "/") return child.size() > 1 && child.front() == '/';
    // Compares whole components: /a/b lies below /a, but /ab does not.
    return child.size() > parent.size() + 1 && child.starts_with(parent) && child[parent.size()] == '/';
}

bool stop_raised(const FtpWalkOptions& options) { return options.stop && options.stop->load(); }

}  // namespace

std::string ftp_pwd_or_root(FtpConnection& connection) {
    auto pwd = connection->pwd();
    return pwd ? *pwd : std::string("/");
}

FtpTree ftp_walk_tree(FtpConnection& connection, const std::string& root, const FtpWalkOptions& options) {
    FtpTree tree;
    struct Pending {
        std::string path;
        std::string parent_listed;  // empty for the root
        std::size_t depth = 0;
    };
    std::vector<Pending> stack{{root, {}, 0}};
    while (!stack.empty()) {
        if (stop_raised(options)) {
            tree.stopped = true;
            break;
        }
        Pending folder = std::move(stack.back());
        stack.pop_back();
        if (walk_too_deep(folder.depth, folder.path)) {
            tree.too_deep.push_back(std::move(folder.path));
            continue;
        }
        if (auto entered = connection->cwd(folder.path); !entered) {
            tree.unread.emplace_back(folder.path, entered.error());
            continue;
        }
        auto pwd = connection->pwd();
        std::string listed = pwd ? *pwd : folder.path;
        // Without this a link to a parent folder could send the walk round in circles or out of
        // the tree. When PWD failed there is no server form to compare, so the folder is kept.
        if (!folder.parent_listed.empty() && pwd && !lies_below(listed, folder.parent_listed)) continue;
        // Recorded before the listing, so a folder whose listing fails appears both here and in
        // unread.
        tree.folders.push_back({folder.path, listed});
        auto entries = ftp_read_folder(connection, listed, options.mlsd_memo);
        if (!entries) {
            tree.unread.emplace_back(listed, entries.error());
            continue;
        }
        for (auto& entry : *entries) {
            if (entry.name == "." || entry.name == "..") continue;
            if (entry.is_symlink && !options.links_as_files) continue;
            // An entry marked as a link goes with the files even when it is a folder, so it is not
            // descended into.
            if (entry.is_dir && !entry.is_symlink)
                stack.push_back({std::move(entry.path), listed, folder.depth + 1});
            else
                tree.files.push_back(std::move(entry.path));
        }
    }
    return tree;
}

}  // namespace quillora
