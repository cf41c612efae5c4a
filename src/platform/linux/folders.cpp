/*
 * Works out where the application keeps its files and creates the private folders among them. The
 * data folder is the override if one is set, else it comes from the environment, else from the
 * home folder; it is worked out anew on each call, and the log folder follows it. The temporary
 * folder is instead chosen once per process, and the override does not affect it. The override is
 * shared state guarded by g_mutex.
 */
#include "platform/folders.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "core/paths.hpp"

namespace quillora::platform {

namespace fs = std::filesystem;

namespace {
std::mutex g_mutex;
std::optional<fs::path> g_data_override;

// Unset, empty and relative values all count as absent, so callers fall back to their defaults
// rather than to a place that depends on the current folder.
std::optional<fs::path> env_path(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v || v[0] != '/') return std::nullopt;
    return fs::path(v);
}

bool make_private_dir(const fs::path& dir) { return ensure_private_dir(dir).has_value(); }
}  // namespace

void set_data_dir_override(fs::path dir) {
    std::lock_guard guard(g_mutex);
    g_data_override = std::move(dir);
}

fs::path data_dir() {
    {
        std::lock_guard guard(g_mutex);
        if (g_data_override) return *g_data_override;
    }
    if (auto xdg = env_path("XDG_DATA_HOME")) return *xdg / kAppIdentifier;
    return home_dir().value_or("/tmp") / ".local" / "share" / kAppIdentifier;
}

fs::path log_dir() { return data_dir() / "logs"; }

Result<fs::path> ensure_data_dir() {
    fs::path dir = data_dir();
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0)
        if (std::error_code ec = create_private_directories(dir))
            return fail(fmt::format("Failed to create app data directory: {}", ec.message()));
    return dir;
}

Status ensure_private_dir(const fs::path& dir) {
    // Creating first and inspecting afterwards puts a new folder and an existing one through the
    // same checks.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
    struct stat st {};
    // lstat does not follow a link, so a link at this name is refused even when it leads to a
    // folder.
    if (::lstat(dir.c_str(), &st) != 0) return fail(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return fail(fmt::format("'{}' is not a folder", dir.string()));
    if (st.st_uid != ::geteuid()) return fail(fmt::format("'{}' belongs to another user", dir.string()));
    // Any permission bit for group or others triggers the change: 0755 & 077 is 055, so the mode
    // becomes 0700, while 0700 & 077 is 0 and is left alone.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return fail(std::strerror(errno));
    return {};
}

fs::path executable_dir() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::current_path(ec) : exe.parent_path();
}

fs::path temp_dir() {
    static std::once_flag once;
    static fs::path dir;
    // The environment is read on the first call only; later changes to it do not move the folder.
    std::call_once(once, [] {
        std::optional<fs::path> base = env_path("XDG_RUNTIME_DIR");
        if (!base || !fs::is_directory(*base)) {
            base = env_path("XDG_CACHE_HOME");
            if (!base) base = home_dir().value_or("/tmp") / ".cache";
            std::error_code ec;
            fs::create_directories(*base, ec);
        }
        fs::path candidate = *base / "quillora";
        if (make_private_dir(candidate)) {
            dir = candidate;
            return;
        }
        // Someone else owns the usual place: take a fresh private folder instead.
        std::string pattern = (fs::temp_directory_path() / "quillora-XXXXXX").string();
        // mkdtemp writes the final name over the X characters in `pattern`, hence a writable
        // string, and creates the folder with mode 0700.
        if (char* made = ::mkdtemp(pattern.data()))
            dir = made;
        else
            dir = candidate;
    });
    return dir;
}

}  // namespace quillora::platform
