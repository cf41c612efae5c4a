// The entry records of both panes, their JSON form and the listing order.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace quillora {

struct RemoteFileEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
    bool is_symlink = false;
    std::optional<std::string> symlink_target;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;
    std::uint32_t permissions = 0;
    std::optional<std::string> owner;
    std::optional<std::string> group;
    // The server's own id of the object where it names one (FTP's "unique" fact), by which a walk
    // knows a folder it is already inside; not part of the listing the interface gets.
    std::string unique_id{};
};
BOOST_DESCRIBE_STRUCT(RemoteFileEntry, (),
                      (name, path, is_dir, is_symlink, symlink_target, size, modified, permissions, owner, group))

struct LocalFileEntry {
    std::string name;
    std::string path;
    bool is_dir = false;
    bool is_symlink = false;
    std::optional<std::string> symlink_target;
    std::uint64_t size = 0;
    std::uint64_t modified = 0;
};
BOOST_DESCRIBE_STRUCT(LocalFileEntry, (), (name, path, is_dir, is_symlink, symlink_target, size, modified))

// Folders first; then names after full Unicode lower-casing, byte by byte; stable.
void sort_listing(std::vector<RemoteFileEntry>& entries);
void sort_listing(std::vector<LocalFileEntry>& entries);

// Leaves out the entries of a remote listing whose name is not one path segment: every command
// reads "\" in a remote path as "/", so such a name would lead them to another file, "..\..\x"
// out of the folder.
void drop_unjoinable_entries(std::vector<RemoteFileEntry>& entries);

// The listing reply: [folder path, [entries...]] as compact JSON.
std::string write_remote_listing(const std::string& folder, const std::vector<RemoteFileEntry>& entries);
std::string write_local_listing(const std::string& folder, const std::vector<LocalFileEntry>& entries);
std::string write_local_entries(const std::vector<LocalFileEntry>& entries);

}  // namespace quillora
