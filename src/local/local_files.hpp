// The local pane's file operations. Paths arrive as the interface writes them and are converted
// with normalize_local_path; failures are the exact texts the interface shows. Each function
// blocks: the commands run it on the blocking pool.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/listing.hpp"
#include "core/read_limits.hpp"
#include "core/result.hpp"
#include "core/symlink_info.hpp"

namespace quillora::local {

namespace fs = std::filesystem;

// Listing and metadata. The listing answers the reply's JSON text: [folder, entries].
Result<std::string> list_local(const std::optional<std::string>& dir_path);
std::vector<LocalFileEntry> paths_metadata(const std::vector<std::string>& paths);

// Reading and writing whole files. A save goes through a temporary sibling that replaces the file,
// so a failed save keeps the old content.
using quillora::kBinaryReadLimit;
Result<std::string> read_text_file(const std::string& path);
Result<std::vector<std::uint8_t>> read_binary_file(const std::string& path);
Status write_text_file(const std::string& path, std::string_view content);

// Creation.
Status create_dir(const std::string& path);
Status batch_create_dirs(const std::vector<std::string>& paths);
Status create_file(const std::string& path, bool overwrite);

// Removal and renaming. A blank path, or the root folder, never reaches a destructive call.
Status refuse_unsafe_path(std::string_view verb, const std::string& path, bool refuse_root = true);
Status remove_local_path(const std::string& path);
Status rename_local(const std::string& old_path, const std::string& new_path);

// Copy and move into one target folder, item by item, stopping at the first failure.
Status copy_local_tree(const fs::path& destination, const fs::path& source);
Status copy_local_paths(const std::vector<std::string>& paths, const std::string& target_dir);
Status move_local_paths(const std::vector<std::string>& paths, const std::string& target_dir);

// Duplicate and links. The duplicate answers the copy's path in interface form.
Result<std::string> duplicate_local_path(const std::string& path, const std::optional<std::string>& new_name);
Status create_local_symlink(const std::string& target, const std::string& link_path);
Result<SymlinkInfo> resolve_local_symlink(const std::string& path);

// Folder size (links never followed below the start) and MD5 / SHA-256 digests.
Result<std::uint64_t> local_dir_size(const std::string& path);
Result<std::string> local_checksum(const std::string& path, std::string_view algorithm);

}  // namespace quillora::local
