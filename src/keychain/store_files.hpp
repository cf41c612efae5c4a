// What the profile list and the vault file share: the data folder, the atomic writer and the one
// lock that every profile and vault operation holds for its whole run.
#pragma once
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillora::keychain {

// Held across every read-modify-write of the profile list and the vault file, credential-store
// calls included. Callers are blocking workers, so it is an ordinary mutex.
extern std::mutex PROFILE_STORE_LOCK;

// The path of `file_name` in the per-user data folder, creating the folder when missing.
Result<std::filesystem::path> profiles_data_dir(std::string_view file_name);

// "." + file name + ".tmp" beside the target ("data.json" when the target has no file name).
std::filesystem::path temporary_sibling(const std::filesystem::path& target);

struct ReplaceFailure {
    enum class Step { CreateParent, WriteTemporary, Replace } step;
    std::filesystem::path temporary;
    std::string cause;
};

// Writes bytes through the temporary sibling with platform::replace_file_contents (a crash leaves
// the old file or the new one; nothing is written through a link). `mode` is the new file's (the
// umask applies); a missing parent is created 0700 when asked.
std::expected<void, ReplaceFailure> replace_file_atomically(const std::filesystem::path& target, std::string_view bytes,
                                                            mode_t mode, bool create_parent);

// The store's form, with its own failure texts; files are private to the user.
Status write_file_atomically(const std::filesystem::path& target, std::string_view bytes);

// True when the path's metadata can be read (links followed): the store's test for "exists".
bool metadata_readable(const std::filesystem::path& path);

// The system's text for an error number / error code.
std::string system_error_text(int error_number);

}  // namespace quillora::keychain
