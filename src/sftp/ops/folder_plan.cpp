/*
 * Turns a list of folders into requests, one at a time: each folder from next() needs its answer()
 * before next() is called again. A refused folder moves from Whole to Walk, which asks for its
 * prefixes, and then back to Idle.
 */
#include "sftp/ops/folder_plan.hpp"

#include <algorithm>

#include "core/remote_paths.hpp"

namespace quillora {

FolderPlan::FolderPlan(std::vector<std::string> paths) : paths_(std::move(paths)) {
    std::stable_sort(paths_.begin(), paths_.end(),
                     [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
}

std::optional<std::string> FolderPlan::next() {
    if (phase_ == Phase::Walk) {
        while (prefix_index_ < prefixes_.size() && handled_.contains(prefixes_[prefix_index_])) ++prefix_index_;
        if (prefix_index_ < prefixes_.size()) return prefixes_[prefix_index_];
        // The folder itself was handled earlier under another spelling.
        unmade_.emplace_back(folder_, refusal_);
        phase_ = Phase::Idle;
    }
    while (path_index_ < paths_.size()) {
        std::string folder = remote_folder_form(paths_[path_index_++]);
        if (folder.empty() || handled_.contains(folder)) continue;
        folder_ = std::move(folder);
        phase_ = Phase::Whole;
        return folder_;
    }
    return std::nullopt;
}

void FolderPlan::answer(std::optional<std::string> refusal) {
    if (phase_ == Phase::Whole) {
        if (!refusal) {
            handled_.insert(folder_);
            phase_ = Phase::Idle;
            return;
        }
        refusal_ = std::move(*refusal);
        prefixes_ = remote_dir_prefixes(folder_);
        prefix_index_ = 0;
        phase_ = Phase::Walk;
        return;
    }
    if (phase_ != Phase::Walk || prefix_index_ >= prefixes_.size()) return;
    // Marked even when refused, so later paths that share this prefix do not ask for it again.
    handled_.insert(prefixes_[prefix_index_]);
    if (++prefix_index_ < prefixes_.size()) return;
    // Only the last prefix, the folder itself, decides. For "/a" then "/a/b", a refusal of "/a" is
    // dropped, as it may simply exist.
    if (refusal) unmade_.emplace_back(folder_, std::move(*refusal));
    phase_ = Phase::Idle;
}

}  // namespace quillora
