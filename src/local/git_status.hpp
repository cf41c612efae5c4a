// Git status of a working tree, as both panes mark their files. The parser reads git's porcelain
// v1 output, local or from a server; the local status runs the git program of this machine.
#pragma once
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/json.hpp"

namespace quillora {

struct GitStatus {
    bool is_repo = false;
    std::optional<std::string> root;
    std::optional<std::string> branch;
    // Each changed path under its relative path, the same joined to the root, and its bare name.
    std::unordered_map<std::string, std::string> files;
};
BOOST_DESCRIBE_STRUCT(GitStatus, (), (is_repo, root, branch, files))

// Options before every git command, here and on servers: a checkout's own config may name a
// program (core.fsmonitor) that merely browsing it must never run; a status in the background
// takes no optional lock the user's git could then fail on; non-ASCII names come as they are.
inline constexpr std::array<std::string_view, 5> kGitSafetyOptions = {
    "--no-optional-locks", "-c", "core.fsmonitor=false", "-c", "core.quotePath=false"};

// "modified", "staged", "deleted", "renamed", "conflict" or "untracked" for a status code XY.
std::string_view git_status_word(char x, char y);

// Porcelain v1 lines to path keys: the relative path (a rename's new one; C-quoted names
// unquoted), "<root>/<path>" unless the root is empty or "/", and the bare name unless taken.
std::unordered_map<std::string, std::string> parse_git_status(std::string_view output, std::string_view root);

// The status of the working tree that holds `path` (a folder, or a file's folder). Anything that
// goes wrong answers the not-a-repository status. Blocks while git runs.
GitStatus local_git_status(const std::string& path);

}  // namespace quillora
