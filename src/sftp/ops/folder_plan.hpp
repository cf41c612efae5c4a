// The order of folder requests that creates a list of folders with their missing parents, the
// same over SFTP and FTP: the caller asks for the next folder, sends its request, and tells the
// outcome.
//
// Paths go shortest text first (stable), so a parent spelled like its children comes before them.
// Each folder is asked for whole; when that fails, every prefix from the top is asked for in turn.
// A folder or prefix handled earlier in the list is never asked for again.
#pragma once
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace quillora {

class FolderPlan {
public:
    explicit FolderPlan(std::vector<std::string> paths);

    // The next folder to request; none once every path is done.
    std::optional<std::string> next();
    // The outcome of the folder next() gave: none when it was made, else the refusal.
    void answer(std::optional<std::string> refusal);

    // The folders (cleaned) whose own request never succeeded, with the last refusal: they may
    // have existed already, or the server refused them.
    const std::vector<std::pair<std::string, std::string>>& unmade() const { return unmade_; }

private:
    enum class Phase { Idle, Whole, Walk };

    std::vector<std::string> paths_;
    std::size_t path_index_ = 0;
    Phase phase_ = Phase::Idle;
    std::string folder_;
    std::string refusal_;
    std::vector<std::string> prefixes_;
    std::size_t prefix_index_ = 0;
    std::set<std::string, std::less<>> handled_;
    std::vector<std::pair<std::string, std::string>> unmade_;
};

}  // namespace quillora
