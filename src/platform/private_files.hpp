// The one writer of the files the app keeps for itself (profiles, vault, known hosts, settings):
// whole-file replacement through a temporary sibling that nobody else can have prepared.
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string_view>

namespace quillora::platform {

struct FileReplaceFailure {
    enum class Step { WriteTemporary, Replace } step;
    int error_number;
};

// Writes `bytes` to `temporary`, syncs it, renames it over `target` and syncs the folder, so a crash
// leaves the old file or the new one. Whatever sits at `temporary` (a stale file, a link) is removed
// first and the file is created exclusively, never through a link, with `mode` (the umask applies).
// A failed write removes the temporary file; the target is left as it was.
std::expected<void, FileReplaceFailure> replace_file_contents(const std::filesystem::path& target,
                                                              const std::filesystem::path& temporary,
                                                              std::string_view bytes, mode_t mode = 0600);

// The same replacement for a file in a folder of the user's: the temporary beside `target` gets a
// fresh unique name (".NAME.<random>.tmp") and is created exclusively, so no file of the user's is
// removed or written over on the way.
std::expected<void, FileReplaceFailure> replace_file_beside(const std::filesystem::path& target, std::string_view bytes,
                                                            mode_t mode);

}  // namespace quillora::platform
