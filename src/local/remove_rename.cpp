#include <cstdio>
#include <fmt/format.h>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "local/fs_util.hpp"
#include "local/local_files.hpp"

namespace quillora::local {

Status refuse_unsafe_path(std::string_view verb, const std::string& path, bool refuse_root) {
    // normalize_local_path reads a blank path as the home folder; here that would be a disaster.
    if (trim_unicode_space(path).empty()) return fail(fmt::format("Refusing to {} a blank local path", verb));
    if (!refuse_root) return {};
    fs::path native = normalize_local_path(path);
    bool root = is_root_path(native);
    if (!root) {
        // A real folder that is the root under another name ("/proc/self/root/." and the like).
        auto own = stat_own(native);
        std::error_code ec;
        root = own && S_ISDIR(own->st_mode) && fs::canonical(native, ec) == "/";
    }
    if (root) return fail(fmt::format("Refusing to {} the root folder '{}'", verb, path));
    return {};
}

Status remove_local_path(const std::string& path) {
    if (auto refused = refuse_unsafe_path("remove", path); !refused) return refused;
    auto resolved = resolve_local_path(path);
    if (!resolved) return fail(resolved.error());
    const fs::path& native = *resolved;
    auto own = stat_own(native);
    if (!own) return fail(fmt::format("Failed to stat local item '{}': {}", path, os_error_text(own.error())));
    if (is_real_folder(*own)) {
        if (auto removed = remove_folder_tree(native); !removed)
            return fail(fmt::format("Failed to remove local directory '{}': {}", path, os_error_text(removed.error())));
        return {};
    }
    if (auto removed = remove_single_entry(native); !removed)
        return fail(fmt::format("Failed to remove local file '{}': {}", path, os_error_text(removed.error())));
    return {};
}

Status rename_local(const std::string& old_path, const std::string& new_path) {
    if (auto refused = refuse_unsafe_path("rename", old_path); !refused) return refused;
    if (auto refused = refuse_unsafe_path("rename to", new_path); !refused) return refused;
    auto from = resolve_local_path(old_path);
    if (!from) return fail(from.error());
    // The new name is the one typed: rename(2) would replace an item that merely looks alike.
    auto to = resolve_local_path(new_path, LastComponent::New);
    if (!to) return fail(to.error());
    if (std::rename(from->c_str(), to->c_str()) != 0)
        return fail(
            fmt::format("Failed to rename local file from '{}' to '{}': {}", old_path, new_path, os_error_text(errno)));
    return {};
}

}  // namespace quillora::local
