// A download written beside its target and renamed over it only once whole: whatever ends it
// before (a cancel, a full disk, a server gone), the file at the target stays as it was. Blocking.
#pragma once
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "local/fs_util.hpp"

namespace quillora::local {

struct Replacement {
    fs::path target;   // the file replaced; through a link, the file the link names, so the link stays
    fs::path sibling;  // hidden, in the target's folder: the rename stays on one file system
    std::optional<struct stat> replaced;  // the file there when the sibling was made
};

// The target's hidden sibling, under a name of its own.
fs::path temporary_sibling(const fs::path& target);

// Creates the sibling exclusive and never through a link, answering its open descriptor. While a
// regular file is there it is 0600, as nothing of the new content may show beyond that file's
// reach; with nothing there it is a new file as any other, its folders made when missing. A
// folder at the target answers EISDIR, a FIFO, socket or device kSpecialFile.
SysResult<std::pair<int, Replacement>> create_replacement(const fs::path& target);

// Gives the open sibling the replaced file's permissions (and its owner, where the system lets
// us), so the rename changes the content alone.
void take_replaced_mode(int fd, const Replacement& replacement);

// Renames the closed sibling over the target.
SysResult<void> put_replacement_in_place(const Replacement& replacement);

// Removes the sibling; the target stays as it was.
void discard_replacement(const Replacement& replacement);

}  // namespace quillora::local
