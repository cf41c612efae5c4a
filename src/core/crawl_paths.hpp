// The path rules every crawl shares: the one check a listed name passes before it is joined onto
// a path, and the local places of the items a download crawl plans.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace quillora {

// A name from a listing that may be joined onto a path: not empty, ".", "..", and without "/",
// NUL or "\" (later steps read "\" as a separator).
bool is_joinable_name(std::string_view name);

// The Warn line for a listed name a crawl leaves out; the name is quoted, as it may hold anything.
void warn_unjoinable_name(std::string_view target, std::string_view folder, std::string_view name);

// A local name ("\" is an ordinary character here) that would form a "." or ".." component once
// "\" is read as a separator, as a server or a later step may read it.
bool forms_dot_component(std::string_view name);

// root + "/" + relative, or nothing when a component of relative is not joinable, so the path can
// never leave root.
std::optional<std::string> join_under_root(std::string_view root, std::string_view relative);

// The local folder a download crawl plans into: trimmed, "\" turned into "/", trailing "/" gone.
struct DownloadTarget {
    std::string base;
    bool is_root = false;  // the target was exactly "/"
};
DownloadTarget download_target(std::string_view target_local_dir);

// The local path of a selected item: "{base}/{name}", "/{name}" in the root, or the bare name.
std::string top_level_local_path(const DownloadTarget& target, std::string_view name);

}  // namespace quillora
