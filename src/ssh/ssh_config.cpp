/*
 * Turns SSH client configuration text into a flat list of hosts in two passes. parse_ssh_config
 * cuts the text, and the files it includes, into blocks in reading order; resolve_ssh_config_hosts
 * then collects the plain names among the blocks' patterns and merges, for each name, the blocks
 * that match it. The earliest value of a setting wins, both inside a block and between blocks, so
 * block order decides the result and a change to the parser must keep it. White space is judged by
 * Unicode code point, while keywords and host names compare without regard to ASCII case.
 */
#include "ssh/ssh_config.hpp"

#include <sys/stat.h>

#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fmt/format.h>
#include <system_error>

#include "core/paths.hpp"
#include "core/state_files.hpp"
#include "core/text.hpp"

namespace quillora::ssh {

namespace fs = std::filesystem;

namespace {

// One code point of `text` at `pos`; an ill-formed sequence reads as a non-space.
struct CodePoint {
    UChar32 value;
    std::size_t next;
};

// The caller passes a pos below the size of the text. U8_NEXT moves on by at least one byte even
// on ill-formed input, where it yields a negative value, so loops that step by `next` come to an
// end.
CodePoint code_point_at(std::string_view text, std::size_t pos) {
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto i = static_cast<int32_t>(pos);
    UChar32 c;
    U8_NEXT(s, i, static_cast<int32_t>(text.size()), c);
    return {c, static_cast<std::size_t>(i)};
}

// The sign is tested first, since the cast would turn the negative value of an ill-formed sequence
// into a huge code point.
bool is_space(UChar32 c) { return c >= 0 && is_unicode_space(static_cast<std::uint32_t>(c)); }

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        CodePoint cp = code_point_at(text, pos);
        if (!is_space(cp.value)) break;
        pos = cp.next;
    }
    return text.substr(pos);
}

bool iequals(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// The line without its comment: "#" at the start or after white space, outside double quotes.
std::string_view strip_comment(std::string_view line) {
    // The start of the line counts as white space, so a leading # opens a comment. In "Host a#b #
    // c" the first # follows a letter and stays in the name; the second follows a blank and cuts
    // the line there.
    bool quoted = false;
    bool after_space = true;
    for (std::size_t pos = 0; pos < line.size();) {
        CodePoint cp = code_point_at(line, pos);
        if (cp.value == '"')
            quoted = !quoted;
        else if (cp.value == '#' && !quoted && after_space)
            return line.substr(0, pos);
        after_space = is_space(cp.value);
        pos = cp.next;
    }
    return line;
}

// Reads a decimal port from 1 to 65535, quoted or not, with one leading plus allowed: "+22" gives
// 22, while "0", "22a" and "70000" give nothing.
std::optional<std::uint16_t> parse_port(std::string_view value) {
    std::string text = unquote_config_value(value);
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    unsigned number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + static_cast<unsigned>(c - '0');
        // Checked after each digit, so the number is at most 65535 before it is multiplied and
        // cannot overflow, however many digits follow.
        if (number > 65535) return std::nullopt;
    }
    if (number == 0 || number > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(number);
}

// stat follows symbolic links, so a link to a regular file counts; a folder, a pipe or a dangling
// link does not.
bool is_existing_file(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The fresh block has no patterns and so applies to no host until the caller gives it some: a Host
// line does, a Match line leaves it so.
void close_section(SshConfigBlock& current, std::vector<SshConfigBlock>& out) {
    out.push_back(std::move(current));
    current = SshConfigBlock{};
}

}  // namespace

void parse_ssh_config(std::string_view text, const fs::path& include_base, int depth,
                      const std::optional<fs::path>& home, std::vector<SshConfigBlock>& out) {
    SshConfigBlock current;
    // Settings ahead of the first Host line apply to every host. An included file starts with such
    // a block too, so its leading settings are not tied to the section that holds the Include.
    current.patterns = {"*"};
    std::size_t line_start = 0;
    while (line_start < text.size()) {
        std::size_t line_end = text.find('\n', line_start);
        std::string_view line = text.substr(
            line_start, line_end == std::string_view::npos ? std::string_view::npos : line_end - line_start);
        line_start = line_end == std::string_view::npos ? text.size() : line_end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        // The comment goes before the trim, so the blanks that stood in front of the # are removed
        // as well.
        std::string_view content = trim_unicode_space(strip_comment(line));
        if (content.empty()) continue;

        // The keyword ends at white space or "=", and one "=" is dropped with the blanks around
        // it: "Port 22", "Port=22" and "Port = 22" all give the value "22". A keyword without a
        // value is skipped.
        std::size_t key_end = 0;
        while (key_end < content.size()) {
            CodePoint cp = code_point_at(content, key_end);
            if (cp.value == '=' || is_space(cp.value)) break;
            key_end = cp.next;
        }
        std::string_view keyword = content.substr(0, key_end);
        std::string_view value = content.substr(key_end);
        if (value.empty()) continue;
        value = trim_start(value);
        if (!value.empty() && value.front() == '=') value.remove_prefix(1);
        value = trim_start(value);
        if (value.empty()) continue;

        if (iequals(keyword, "host")) {
            close_section(current, out);
            current.patterns = split_config_words(value);
        } else if (iequals(keyword, "match")) {
            close_section(current, out);
        } else if (iequals(keyword, "hostname")) {
            if (!current.host_name) current.host_name = unquote_config_value(value);
        } else if (iequals(keyword, "user")) {
            if (!current.user) current.user = unquote_config_value(value);
        } else if (iequals(keyword, "identityfile")) {
            if (!current.identity_file) current.identity_file = unquote_config_value(value);
        } else if (iequals(keyword, "port")) {
            // A port that cannot be parsed leaves the field empty, so a later Port line or a later
            // matching block may still fill it.
            if (!current.port) current.port = parse_port(value);
        } else if (iequals(keyword, "include")) {
            // Besides bounding the nesting, this stops a file that includes itself from recursing
            // forever.
            if (depth > 1) continue;
            for (const std::string& word : split_config_words(value)) {
                for (const fs::path& file : resolve_include_paths(include_base, word, home)) {
                    auto included = read_utf8_file(file);
                    // An included file that cannot be read is passed over, whereas
                    // read_ssh_config_hosts reports an unreadable main file as an error.
                    if (!included) continue;
                    // The section so far must be stored before the included blocks are appended;
                    // otherwise their values would come ahead of settings written above the
                    // Include.
                    close_section(current, out);
                    parse_ssh_config(*included, include_base, depth + 1, home, out);
                    // What follows an Include up to the next Host line belongs to no host.
                    current = SshConfigBlock{};
                }
            }
        }
    }
    out.push_back(std::move(current));
}

// Hosts come out in the order their names first appear. A block found through a wildcard only
// contributes settings: with "Host web" and "Host *", just "web" is listed, and the second block
// fills what the first left open.
std::vector<SshConfigHost> resolve_ssh_config_hosts(std::string_view text, const std::optional<fs::path>& home,
                                                    const fs::path& include_base, const std::string& default_login) {
    std::vector<SshConfigBlock> blocks;
    parse_ssh_config(text, include_base, 0, home, blocks);

    std::vector<std::string> aliases;
    std::vector<std::string> seen;
    for (const SshConfigBlock& block : blocks) {
        for (const std::string& pattern : block.patterns) {
            if (pattern.empty() || pattern.find_first_of("*?") != std::string::npos || pattern.front() == '!') continue;
            // Names differing only in case are one host, as the matching ignores case too; the
            // first spelling is kept.
            std::string key = ascii_lower(pattern);
            if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
            seen.push_back(std::move(key));
            aliases.push_back(pattern);
        }
    }

    std::vector<SshConfigHost> hosts;
    hosts.reserve(aliases.size());
    for (const std::string& alias : aliases) {
        SshConfigBlock merged;
        for (const SshConfigBlock& block : blocks) {
            // All patterns are looked at before deciding, because one negated match rules the
            // block out wherever it stands: "*.lan !db.lan" applies to web.lan but not to db.lan.
            bool negated = false;
            bool matched = false;
            for (const std::string& pattern : block.patterns) {
                if (!pattern.empty() && pattern.front() == '!') {
                    if (match_host_pattern(std::string_view(pattern).substr(1), alias)) negated = true;
                } else if (match_host_pattern(pattern, alias)) {
                    matched = true;
                }
            }
            if (negated || !matched) continue;
            if (!merged.host_name) merged.host_name = block.host_name;
            if (!merged.user) merged.user = block.user;
            if (!merged.port) merged.port = block.port;
            if (!merged.identity_file) merged.identity_file = block.identity_file;
        }
        SshConfigHost host{.alias = alias,
                           .host = alias,
                           .port = merged.port.value_or(22),
                           .username = merged.user.value_or(default_login),
                           .identity_file = std::nullopt};
        // Each "%h" in the host name becomes the alias: alias "web" with "%h.lan" gives "web.lan".
        // Only the remaining text is searched, so a "%h" brought in by the alias is not expanded
        // again.
        if (merged.host_name) {
            std::string name;
            std::string_view rest = *merged.host_name;
            for (std::size_t at; (at = rest.find("%h")) != std::string_view::npos; rest.remove_prefix(at + 2))
                name.append(rest.substr(0, at)).append(alias);
            host.host = name.append(rest);
        }
        if (merged.identity_file) host.identity_file = expand_tilde(*merged.identity_file, home);
        hosts.push_back(std::move(host));
    }
    return hosts;
}

// Matches the whole name, ignoring ASCII case. A negated pattern never matches here; the caller
// strips the "!" and interprets the result itself.
bool match_host_pattern(std::string_view pattern, std::string_view name) {
    if (pattern.empty()) return name.empty();
    if (pattern.front() == '!') return false;
    if (pattern == "*") return true;
    if (pattern.find_first_of("*?") == std::string_view::npos) return iequals(pattern, name);
    std::string p = ascii_lower(pattern);
    std::string n = ascii_lower(name);
    // Byte-wise glob with backtracking to the last star: linear in practice, no recursion.
    std::size_t pi = 0, ni = 0, star = std::string::npos, star_n = 0;
    // On a mismatch the last star takes one more byte and the pattern resumes after it. For "w*b"
    // and "webb" the star first takes "e", the b matches too early with one byte left, so the star
    // takes "eb" and the last b completes the match.
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == '?' || p[pi] == n[ni])) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == '*') {
            star = pi++;
            star_n = ni;
        } else if (star != std::string::npos) {
            pi = star + 1;
            ni = ++star_n;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == '*') ++pi;
    return pi == p.size();
}

// Splits at white space outside double quotes and drops the quotes, which may also stand inside a
// word: a"b c"d gives the one word "ab cd". An empty pair yields no word, and an unclosed quote
// runs to the end.
std::vector<std::string> split_config_words(std::string_view text) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false;
    for (std::size_t pos = 0; pos < text.size();) {
        CodePoint cp = code_point_at(text, pos);
        if (cp.value == '"') {
            quoted = !quoted;
        } else if (!quoted && is_space(cp.value)) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
        } else {
            word.append(text.substr(pos, cp.next - pos));
        }
        pos = cp.next;
    }
    if (!word.empty()) words.push_back(std::move(word));
    return words;
}

// Removes just one outer pair of quotes; the size test keeps a lone quote from serving as both
// ends.
std::string unquote_config_value(std::string_view text) {
    std::string_view trimmed = trim_unicode_space(text);
    if (trimmed.size() >= 2 && trimmed.front() == '"' && trimmed.back() == '"')
        return std::string(trimmed.substr(1, trimmed.size() - 2));
    return std::string(trimmed);
}

// Only a bare "~" or one followed by a slash or backslash is expanded; a form such as "~name"
// stays as written.
std::string expand_tilde(std::string_view text, const std::optional<fs::path>& home) {
    std::string value = unquote_config_value(text);
    if (!home) return value;
    if (value == "~") return home->string();
    if (value.starts_with("~/") || value.starts_with("~\\")) return (*home / value.substr(2)).string();
    return value;
}

std::vector<fs::path> resolve_include_paths(const fs::path& include_base, std::string_view word,
                                            const std::optional<fs::path>& home) {
    std::string expanded = expand_tilde(word, home);
    fs::path path = fs::path(expanded).is_absolute() ? fs::path(expanded) : include_base / expanded;
    std::string text = path.string();
    if (text.find_first_of("*?") == std::string::npos) {
        if (is_existing_file(path)) return {path};
        return {};
    }
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    path = text;
    // Trailing slashes had to go first, as the file name of a path ending in one is empty.
    std::string last = path.filename().string();
    if (last.empty() || !is_valid_utf8(last)) return {};
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(path.parent_path(), ec);
    if (ec) return {};
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return {};
        const fs::path& entry = it->path();
        std::string name = entry.filename().string();
        if (is_valid_utf8(name) && match_host_pattern(last, name) && is_existing_file(entry)) found.push_back(entry);
    }
    // Directory order is unspecified; sorting makes it repeatable which file is read first and so
    // whose values win.
    std::sort(found.begin(), found.end());
    return found;
}

std::string default_login_name() {
    std::optional<std::string> name;
    for (const char* variable : {"USER", "USERNAME"}) {
        const char* value = std::getenv(variable);
        // A value that is not valid UTF-8 is passed over like an unset variable.
        if (value && is_valid_utf8(value)) {
            name = value;
            break;
        }
    }
    std::string trimmed(trim_unicode_space(name.value_or("")));
    return trimmed.empty() ? "root" : trimmed;
}

Result<std::vector<SshConfigHost>> read_ssh_config_hosts(const fs::path& home, const std::string& default_login) {
    fs::path ssh_dir = home / ".ssh";
    fs::path config = ssh_dir / "config";
    struct stat st {};
    // A failed stat counts as having no configuration, so the caller gets an empty list instead of
    // an error.
    if (::stat(config.c_str(), &st) != 0) return std::vector<SshConfigHost>{};
    auto text = read_utf8_file(config);
    if (!text) return fail(fmt::format("Failed to read '{}': {}", to_display_path(config), text.error()));
    return resolve_ssh_config_hosts(*text, home, ssh_dir, default_login);
}

}  // namespace quillora::ssh
