/*
 * Asks the git command line about the checkout around a path and turns its answers into a root, a
 * branch and a map from file names to status words. Each question is a separate git run in the
 * path's folder, and only the first, for the top folder, decides whether there is a repository.
 * Before the status runs, filter drivers named by the checkout's own config are collected and
 * overridden; if that cannot be done, the status is skipped. The parser undoes git's quoting and
 * enters each file under several keys.
 */
#include "local/git_status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "core/paths.hpp"
#include "core/text.hpp"
#include "local/fs_util.hpp"
#include "platform/process.hpp"

namespace quillora {
namespace {

// True for the bytes 0x80 to 0xBF, which in UTF-8 continue a character: 0xA9, the second byte of
// "é", gives 0x80 under the mask.
bool inside_character(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The fallback for text that is not properly quoted: it drops every quote at both ends and leaves
// escapes as they are.
std::string_view strip_quotes(std::string_view text) {
    while (text.starts_with('"')) text.remove_prefix(1);
    while (text.ends_with('"')) text.remove_suffix(1);
    return text;
}

// The count starts at the opening quote, so for "ab" in quotes it is 4 and the caller can look at
// what follows.
struct Unquoted {
    std::string text;
    std::size_t consumed = 0;  // up to and with the closing quote
};

// A name as git's C quoting writes it, from its opening quote: \a \b \t \n \v \f \r \" \\ and
// three octal digits for one byte. None when it is not closed.
std::optional<Unquoted> unquote_c_style(std::string_view text) {
    Unquoted out;
    // Starts behind the opening quote, which the caller must have checked.
    for (std::size_t i = 1; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            out.consumed = i + 1;
            return out;
        }
        if (c != '\\') {
            out.text += c;
            continue;
        }
        if (++i >= text.size()) return std::nullopt;
        c = text[i];
        switch (c) {
            case 'a': out.text += '\a'; break;
            case 'b': out.text += '\b'; break;
            case 't': out.text += '\t'; break;
            case 'n': out.text += '\n'; break;
            case 'v': out.text += '\v'; break;
            case 'f': out.text += '\f'; break;
            case 'r': out.text += '\r'; break;
            case '0':
            case '1':
            case '2':
            case '3': {
                // The three digits give one byte: 303 is 3*64 + 0*8 + 3 = 195, or 0xC3, and with
                // 251 (0xA9) it forms "é". A first digit of at most 3 keeps the value within 255.
                // Too few digits or a digit above 7 makes the whole name unreadable.
                if (i + 2 >= text.size()) return std::nullopt;
                int value = 0;
                for (std::size_t k = i; k < i + 3; ++k) {
                    if (text[k] < '0' || text[k] > '7') return std::nullopt;
                    value = value * 8 + (text[k] - '0');
                }
                out.text += static_cast<char>(value);
                // The loop's own step passes the third digit.
                i += 2;
                break;
            }
            default: out.text += c;  // \" and \\, and whatever else is escaped
        }
    }
    return std::nullopt;
}

// A rename's target as written: quoted in full, or the plain rest.
std::string target_text(std::string_view text) {
    // The quoted form counts only if its closing quote is the last character.
    if (text.starts_with('"'))
        if (auto quoted = unquote_c_style(text); quoted && quoted->consumed == text.size()) return quoted->text;
    return std::string(strip_quotes(text));
}

constexpr std::string_view kArrow = " -> ";

// The path an entry's field names: a rename's or copy's new path after " -> ". Git quotes every
// name with a blank, a quote or a control character, so a quoted name may itself hold " -> ".
std::string entry_path(std::string_view field) {
    if (field.starts_with('"')) {
        // For "a -> b" -> c, with the first name in quotes, 8 characters are consumed and the
        // arrow after them is the real one, so the result is c. An unclosed quote, or other text
        // behind it, falls through to the plain search.
        if (auto first = unquote_c_style(field)) {
            std::string_view rest = field.substr(first->consumed);
            if (rest.empty()) return std::move(first->text);
            if (rest.starts_with(kArrow)) return target_text(rest.substr(kArrow.size()));
        }
    }
    auto arrow = field.find(kArrow);
    if (arrow == std::string_view::npos) return std::string(strip_quotes(field));
    return target_text(field.substr(arrow + kArrow.size()));
}

template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
    // Empty lines are skipped, a "\r" before the line break is cut off, and a last line without a
    // break is still passed on.
    while (!text.empty()) {
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
        if (!line.empty()) fn(line);
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

struct GitRun {
    bool succeeded = false;
    std::string output;
};

GitRun run_git(const std::filesystem::path& folder, std::initializer_list<std::string_view> args,
               const std::vector<std::string>& extra_options = {}) {
    platform::ProcessSpec spec{{"git"}, folder};
    // Options such as "-c" must stand before the subcommand, so args, which begins with it, goes
    // last.
    spec.argv.insert(spec.argv.end(), kGitSafetyOptions.begin(), kGitSafetyOptions.end());
    spec.argv.insert(spec.argv.end(), extra_options.begin(), extra_options.end());
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    auto ran = platform::run_process(spec);
    // A git that could not be run and one that failed look the same to callers: not succeeded,
    // with no output.
    if (!ran || !ran->succeeded()) return {};
    return {true, ran->out};
}

// A status runs the clean command of a filter driver on every file whose stat data changed. The
// drivers a checkout's own config names (not the user's or the system's) are switched off for it;
// none when one of their names cannot be written as a "-c" option.
std::optional<std::vector<std::string>> checkout_filter_overrides(const std::filesystem::path& folder) {
    // Without values, the output alternates between a scope and a key, each ended by a NUL, so a
    // line break in a driver name cannot split it.
    GitRun listed = run_git(folder, {"config", "--show-scope", "--null", "--name-only", "--get-regexp", "^filter\\."});
    std::vector<std::string> options;
    if (!listed.succeeded) return options;  // none named, or a config the status cannot read either
    std::vector<std::string_view> fields;
    for (std::string_view rest = listed.output; !rest.empty();) {
        std::size_t end = rest.find('\0');
        fields.push_back(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    std::vector<std::string_view> drivers;
    // Steps over pairs; a lone field at the end is ignored.
    for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
        const std::string_view scope = fields[i], key = fields[i + 1];
        if (scope == "system" || scope == "global" || scope == "command") continue;
        // The last dot ends the driver name, which may hold dots itself: "filter.my.lfs.clean"
        // gives "my.lfs". A key without a driver, such as "filter.clean", has its last dot at 6
        // and is skipped.
        const std::size_t last = key.rfind('.');
        if (last == std::string_view::npos || last < 7) continue;
        const std::string_view driver = key.substr(7, last - 7);  // after "filter."
        // In "-c name=value" git ends the name at the first "=", so the override would land on
        // another key.
        if (driver.find('=') != std::string_view::npos) return std::nullopt;
        // A driver is listed once for each of its settings, but one set of overrides is enough.
        if (std::find(drivers.begin(), drivers.end(), driver) != drivers.end()) continue;
        drivers.push_back(driver);
        // Options given by "-c" win over every config file, so a driver the checkout names is off
        // even if the user's config defines it too. "required" is cleared because git treats a
        // required filter that does not work as an error.
        for (std::string_view setting : {".clean=", ".process=", ".required=false"})
            options.insert(options.end(), {"-c", fmt::format("filter.{}{}", driver, setting)});
    }
    return options;
}

}  // namespace

// Takes the two status letters, index first and working tree second. The table goes first because
// the rules below would read some conflicts differently: "AA" as staged and "UD" as deleted. The
// order of the rules matters as well: "AD" is staged, "RD" is deleted, and "C " matches none and
// ends as modified.
std::string_view git_status_word(char x, char y) {
    const std::string code{x, y};
    struct Exact {
        std::string_view code;
        std::string_view word;
    };
    static constexpr Exact kExact[] = {{"??", "untracked"}, {" M", "modified"}, {"M ", "modified"}, {"MM", "modified"},
                                       {"AM", "modified"},  {"A ", "staged"},   {"D ", "deleted"},  {" D", "deleted"},
                                       {"R ", "renamed"},   {"RM", "renamed"},  {" R", "renamed"},  {"UU", "conflict"},
                                       {"AA", "conflict"},  {"DD", "conflict"}, {"AU", "conflict"}, {"UA", "conflict"},
                                       {"DU", "conflict"},  {"UD", "conflict"}};
    for (const auto& exact : kExact)
        if (exact.code == code) return exact.word;
    if (x == 'M' || y == 'M') return "modified";
    if (x == 'A') return "staged";
    if (x == 'D' || y == 'D') return "deleted";
    if (x == 'R') return "renamed";
    return "modified";
}

std::unordered_map<std::string, std::string> parse_git_status(std::string_view output, std::string_view root) {
    std::string_view base = trim_unicode_space(root);
    while (base.ends_with('/')) base.remove_suffix(1);
    std::unordered_map<std::string, std::string> files;
    for_each_line(output, [&](std::string_view line) {
        // A line needs two letters, a separator and at least one byte of name. The cut after the
        // third byte must not fall inside a character.
        if (line.size() < 4 || inside_character(line[2]) || inside_character(line[3])) return;
        std::string_view field = trim_unicode_space(line.substr(3));
        if (field.empty()) return;
        std::string relative = sanitize_utf8(entry_path(field));
        std::replace(relative.begin(), relative.end(), '\\', '/');
        const std::string word(git_status_word(line[0], line[1]));
        // With root "/w", the line " M src/a.cpp" is entered as "src/a.cpp", "/w/src/a.cpp" and
        // "a.cpp".
        files[relative] = word;
        if (!base.empty()) files[std::string(base) + "/" + relative] = word;
        // The bare name never replaces an entry: of two changed files with one name the first
        // keeps it. A changed file directly in the root gets the key in either order, because its
        // relative path is assigned above.
        files.try_emplace(relative.substr(relative.rfind('/') + 1), word);
    });
    return files;
}

GitStatus local_git_status(const std::string& path) {
    const std::filesystem::path native = normalize_local_path(path);
    auto st = local::stat_follow(native);
    if (!st) return {};
    // Git is run in a folder, so a file is asked about through the one that holds it.
    const std::filesystem::path folder = S_ISDIR(st->st_mode) ? native : local::parent_folder(native);

    GitRun top = run_git(folder, {"rev-parse", "--show-toplevel"});
    if (!top.succeeded) return {};
    std::string root(trim_unicode_space(sanitize_utf8(top.output)));
    std::replace(root.begin(), root.end(), '\\', '/');
    while (root.ends_with('/')) root.pop_back();

    GitStatus status;
    // From here on a failing run costs only its own field; the repository is still reported.
    status.is_repo = true;
    GitRun branch = run_git(folder, {"branch", "--show-current"});
    if (branch.succeeded) {
        status.branch = std::string(trim_unicode_space(sanitize_utf8(branch.output)));
        if (status.branch->empty()) {
            // No branch checked out: the short id of the commit in its place.
            GitRun head = run_git(folder, {"rev-parse", "--short", "HEAD"});
            status.branch = head.succeeded ? std::optional<std::string>(trim_unicode_space(sanitize_utf8(head.output)))
                                           : std::nullopt;
        }
    }
    // If the overrides cannot be built, files gets no entries, although the root and branch are
    // known.
    if (auto filters = checkout_filter_overrides(folder)) {
        // The parser relies on this format, whose paths start at the repository root even when git
        // runs in a subfolder. "-uall" lists untracked files one by one instead of only their
        // folder.
        GitRun changes = run_git(folder, {"status", "--porcelain=v1", "-uall"}, *filters);
        if (changes.succeeded) status.files = parse_git_status(sanitize_utf8(changes.output), root);
    }
    // Moved only now, because the parser above still needed it.
    status.root = std::move(root);
    return status;
}

}  // namespace quillora
