/*
 * Decides which address an update may be fetched from, what its folder and file are called, and
 * which file of the unpacked package installs it. The address check parses the text and tests its
 * host against the settings. The naming functions share one character filter, so no slash from a
 * version or an address reaches a name. The folder functions read the disk, one clearing old
 * update folders and the other looking for an installer; nothing is remembered between calls.
 */
#include "updater/rules.hpp"

#include <sys/stat.h>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <array>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "local/fs_util.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

// Endings that make an address's last piece usable as the package's file name.
constexpr std::array<std::string_view, 10> kPackageEndings = {".exe", ".msi", ".dmg", ".pkg", ".appimage",
                                                              ".deb", ".rpm", ".run", ".zip", ".tar.gz"};
// Endings of the file that installs an unpacked package here.
constexpr std::array<std::string_view, 2> kInstallerEndings = {".run", ".appimage"};

// The text must already be in lower case, as the endings are.
bool ends_with_any(std::string_view lower, std::span<const std::string_view> endings) {
    for (auto ending : endings)
        if (lower.ends_with(ending)) return true;
    return false;
}

bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

std::string keep_name_chars(std::string_view text) {
    std::string out;
    for (char c : text)
        if (is_name_char(c)) out += c;
    return out;
}

using Visited = std::set<std::pair<dev_t, ino_t>>;

// Tests this folder's files before entering a sub-folder. Among several installers on one level,
// the directory's own order decides.
std::optional<fs::path> find_installer_in(const fs::path& folder, Visited& visited) {
    struct stat st {};
    // stat follows links, so device and inode identify the real folder. A link back to a parent is
    // already in visited and ends here instead of recursing without end.
    if (::stat(folder.c_str(), &st) != 0 || !visited.emplace(st.st_dev, st.st_ino).second) return std::nullopt;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return std::nullopt;
    std::vector<fs::path> folders;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& path = it->path();
        const std::string name = ascii_lower(sanitize_utf8(path.filename().string()));
        // An entry whose kind cannot be read is neither entered nor taken as the installer.
        std::error_code kind_ec;
        if (it->is_directory(kind_ec))
            folders.push_back(path);
        else if (!kind_ec && ends_with_any(name, kInstallerEndings))
            return path;
    }
    for (const auto& sub : folders)
        if (auto found = find_installer_in(sub, visited)) return found;
    return std::nullopt;
}

}  // namespace

Result<std::string> check_update_url(std::string_view text, const UpdateSettings& settings) {
    const std::string_view trimmed = trim_unicode_space(text);
    if (trimmed.empty()) return fail("Update download URL is empty");
    // parse_uri demands a scheme, so a bare "host/file" fails here.
    auto parsed = boost::urls::parse_uri(trimmed);
    if (!parsed) return fail(fmt::format("Invalid update download URL: {}", parsed.error().message()));
    const auto& url = *parsed;
    // The order of the checks picks the reason shown when several apply: credentials, host,
    // scheme, then allowlist.
    if (!url.encoded_user().empty() || !url.encoded_password().empty())
        return fail("Update download URL must not contain credentials");
    if (!url.has_authority() || url.encoded_host().empty()) return fail("Update download URL is missing a host");
    if (url.scheme_id() != boost::urls::scheme::https) return fail("Update download URL must use HTTPS");
    // The host as written, not decoded: the HTTP client connects to exactly this text.
    const std::string host = ascii_lower(url.encoded_host());
    if (!is_allowed_update_host(host, settings))
        return fail(fmt::format("Update download host '{}' is not in the trusted allowlist", host));
    return std::string(trimmed);
}

bool is_allowed_update_host(std::string_view host, const UpdateSettings& settings) {
    const std::string lower = ascii_lower(host);
    for (const auto& allowed : settings.allowed_update_hosts)
        if (lower == ascii_lower(allowed)) return true;
    // Without this, an empty domain would match any longer host that ends in a dot.
    if (settings.allowed_update_domain.empty()) return false;
    const std::string domain = ascii_lower(settings.allowed_update_domain);
    // For "quillora.app" (12 characters), "cdn.quillora.app" has 16, more than 13, and a dot at
    // index 3, so it passes. "notquillora.app" has a "t" at index 2 and fails. The bare domain is
    // too short and passes only through the host list.
    return lower.size() > domain.size() + 1 && lower.ends_with(domain) &&
           lower[lower.size() - domain.size() - 1] == '.';
}

std::string clean_offered_version(std::string_view version) {
    std::string_view rest = trim_unicode_space(version);
    while (!rest.empty() && (rest.front() == 'v' || rest.front() == 'V')) rest.remove_prefix(1);
    return std::string(rest);
}

// " v1..2/../3" is cleaned to "1..2/../3", filtered to "1..2..3" and joined again as "1.2.3", so
// ".." cannot survive in a folder name.
std::string sanitize_update_version(std::string_view text) {
    const std::string kept = keep_name_chars(clean_offered_version(text));
    std::string out;
    std::size_t start = 0;
    while (start <= kept.size()) {
        std::size_t dot = kept.find('.', start);
        if (dot == std::string::npos) dot = kept.size();
        if (dot > start) {
            if (!out.empty()) out += '.';
            out.append(kept, start, dot - start);
        }
        // After the last piece, dot equals the size, so start lands one past it and ends the loop.
        start = dot + 1;
    }
    return out.empty() ? "latest" : out;
}

// A last piece "App%20One.deb?x=1" gives "App20One.deb": the query is cut and the percent sign
// filtered out, without decoding.
std::string update_file_name(std::string_view address, std::string_view version) {
    std::string_view piece = address.substr(0, address.find('?'));
    while (piece.ends_with('/')) piece.remove_suffix(1);
    if (auto slash = piece.rfind('/'); slash != std::string_view::npos) piece.remove_prefix(slash + 1);
    std::string name = keep_name_chars(piece);
    // Prevents hidden names. ".deb" becomes "deb", which has no package ending and so takes the
    // fallback name; a name made only of dots becomes empty.
    name.erase(0, name.find_first_not_of('.'));
    if (!name.empty() && ends_with_any(ascii_lower(name), kPackageEndings)) return name;
    return fmt::format("Quillora-Linux-v{}.tar.gz", sanitize_update_version(version));
}

void remove_stale_update_dirs(const fs::path& temp_dir, std::string_view current_name) {
    std::error_code ec;
    fs::directory_iterator it(temp_dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return;
        const std::string name = it->path().filename().string();
        // Names that sanitize_utf8 would change are skipped, and current_name is spared so that
        // its folder stays.
        if (sanitize_utf8(name) != name || !name.starts_with(kUpdateDirPrefix) || name == current_name) continue;
        auto own = local::stat_own(it->path());
        // A failed removal is ignored so that the remaining folders still get their turn.
        if (own && local::is_real_folder(*own)) (void)local::remove_folder_tree(it->path());
    }
}

std::optional<fs::path> find_installer(const fs::path& folder) {
    Visited visited;
    return find_installer_in(folder, visited);
}

}  // namespace quillora
