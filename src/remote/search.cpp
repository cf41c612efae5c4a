/*
 * Searches a connected session for files by name or by content and returns the hits as one list.
 * search_remote_task settles the base folder and the limits once, in a SearchRun that the later
 * steps share. Over SSH a single find or grep line runs and its output is parsed; a name search
 * whose command cannot run falls back to SFTP listings. Over FTP the listings are walked from the
 * start. Both walks use walk_listings and differ in the lister they hand it. The cancel flag, kept
 * in AppState under the search id, is polled on the way and cleared when the search ends.
 */
#include "remote/search.hpp"

#include <fmt/format.h>

#include <array>
#include <deque>
#include <functional>
#include <limits>

#include "core/app_state.hpp"
#include "core/command_table.hpp"
#include "core/crawl_paths.hpp"
#include "core/text.hpp"
#include "core/walk_limits.hpp"
#include "ftp/ops.hpp"
#include "ftp/session.hpp"
#include "sftp/ops/listing.hpp"
#include "core/remote_paths.hpp"
#include "sftp/sessions.hpp"
#include "ssh/exec.hpp"
#include "ssh/session.hpp"
#include "ssh/shell_quote.hpp"
#include "ssh/timings.hpp"

namespace quillora {

// ---- the query ----------------------------------------------------------------------------

namespace {

// The position ties a name to its flag in kQueryRequired and to its case in read_query_field, and
// it is also the order of the array form, so all of them change together.
constexpr std::array<std::string_view, 8> kQueryFields = {"search_id",   "session_id",     "base_path", "query",
                                                          "search_type", "case_sensitive", "max_depth", "max_results"};
constexpr std::array<bool, 8> kQueryRequired = {false, true, true, true, true, true, false, false};

// One field into the query, by its position; the value checks are the command table's own.
Status read_query_field(RemoteSearchQuery& query, std::size_t index, const json::value& v) {
    // Positions 0, 6 and 7 are the optional members: a null leaves them unset, as an absent field
    // does. A null elsewhere goes on to the type check.
    const bool nullable = index == 0 || index >= 6;
    if (nullable && v.is_null()) return {};
    const ArgType type = index == 5 ? ArgType::Bool : index >= 6 ? ArgType::U64 : ArgType::Text;
    // Must come before the getters below, which expect a value already known to be of the right
    // kind.
    if (auto bad = check_arg_type(ArgSpec{kQueryFields[index], type}, v)) return fail(*bad);
    auto text = [&v] { return std::string(v.get_string()); };
    // A whole number may be held as signed or unsigned, so the kind is asked before it is read.
    auto number = [&v] { return v.is_uint64() ? v.get_uint64() : static_cast<std::uint64_t>(v.get_int64()); };
    switch (index) {
        case 0: query.search_id = text(); break;
        case 1: query.session_id = text(); break;
        case 2: query.base_path = text(); break;
        case 3: query.query = text(); break;
        case 4: query.search_type = text(); break;
        case 5: query.case_sensitive = v.get_bool(); break;
        case 6: query.max_depth = number(); break;
        case 7: query.max_results = number(); break;
    }
    return {};
}

}  // namespace

Result<RemoteSearchQuery> read_remote_search_query(const json::value& value) {
    RemoteSearchQuery query;
    const JsonRecordShape shape{"struct RemoteSearchQuery", kQueryFields, kQueryRequired, 6};
    auto read = read_json_record(
        value, shape, [&query](std::size_t i, const json::value& field) { return read_query_field(query, i, field); });
    if (!read) return fail(std::move(read.error()));
    return query;
}

SearchLimits effective_search_limits(const RemoteSearchQuery& query) {
    SearchLimits limits;
    // The caps work downwards only: 9000 becomes 500, 20 stays 20, and an absent value keeps the
    // default. Zero is kept too, and such a search returns no hits.
    if (query.max_results) limits.results = std::min<std::uint64_t>(*query.max_results, 500);
    if (query.max_depth) limits.depth = std::min<std::uint64_t>(*query.max_depth, 15);
    return limits;
}

std::string search_base(std::string_view base_path) {
    std::string base(trim_unicode_space(base_path));
    if (base.empty()) return "/";
    std::replace(base.begin(), base.end(), '\\', '/');
    return base;
}

// Compared exactly, so "Content" with a capital searches by name.
bool is_content_search(const RemoteSearchQuery& query) { return query.search_type == "content"; }

// ---- the command ----------------------------------------------------------------------------

std::string build_remote_search_command(const RemoteSearchQuery& query, std::string_view base,
                                        const SearchLimits& limits) {
    // parse_search_output has to get this same operand, unquoted, because it knows a hit line by
    // that beginning.
    const std::string operand = shell_quote(command_operand(base));
    if (is_content_search(query)) {
        // "-n" gives the "path:line:text" form that read_hit takes apart, and "-I" passes over
        // binary files. "-m" limits the lines of one file, while head limits the whole. "-e" keeps
        // a query that begins with "-" from being read as an option. The query is a basic regular
        // expression, so "a.c" also finds "abc". Error messages are dropped so that they do not
        // mix with the hits.
        return fmt::format(
            "grep -rnI {} --exclude-dir=.git --exclude-dir=node_modules --exclude-dir=dist --exclude-dir=build "
            "--exclude-dir=vendor --exclude-dir=.vscode --exclude-dir=.idea -m {} -e {} -- {} 2>/dev/null | head -n {}",
            query.case_sensitive ? "" : "-i", limits.results, shell_quote(query.query), operand, limits.results);
    }
    // A query with "*" or "?" has to match the whole name: "*.txt" finds only names with that
    // ending. Without them "log" becomes "*log*" and matches anywhere in the name.
    const bool wildcard = query.query.find_first_of("*?") != std::string::npos;
    const std::string pattern = wildcard ? query.query : "*" + query.query + "*";
    // The explicit "-print" belongs to the right side of "-o" alone. Without it find would print
    // the pruned folders themselves as well.
    return fmt::format(
        "find {} -maxdepth {} \\( -path '*/.git' -o -path '*/node_modules' -o -path '*/dist' -o -path '*/build' "
        "-o -path '*/vendor' \\) -prune -o {} {} -print 2>/dev/null | head -n {}",
        operand, limits.depth, query.case_sensitive ? "-name" : "-iname", shell_quote(pattern), limits.results);
}

namespace {

std::string last_component(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> read_line_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With
        // 1844674407370955161 read so far, a further 5 gives exactly the 64-bit maximum and
        // passes, while a 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<RemoteSearchMatch> read_hit(std::string_view line, bool content) {
    RemoteSearchMatch match;
    if (content) {
        auto first = line.find(':');
        // A missing first colon is passed on as npos; adding 1 to it would wrap to 0 and search
        // the line again from its start.
        auto second = first == std::string_view::npos ? first : line.find(':', first + 1);
        if (second == std::string_view::npos) return std::nullopt;
        match.path = std::string(line.substr(0, first));
        // Text that is no number leaves the hit without a line number instead of dropping it.
        match.line_number = read_line_number(line.substr(first + 1, second - first - 1));
        match.line_content = std::string(trim_unicode_space(line.substr(second + 1)));
    } else {
        match.path = std::string(line);
    }
    match.filename = last_component(match.path);
    return match;
}

}  // namespace

std::vector<RemoteSearchMatch> parse_search_output(std::string_view output, bool content, std::string_view operand,
                                                   std::uint64_t limit) {
    std::vector<std::string> records;
    for (std::size_t start = 0; start < output.size();) {
        // The last line may lack its line feed: find then gives npos, and min turns that into the
        // end of the output.
        auto end = std::min(output.find('\n', start), output.size());
        std::string_view line = output.substr(start, end - start);
        start = end + 1;
        // With the operand "/srv", the lines "/srv/a", "b" and "/srv/c" become two records,
        // "/srv/a" joined with "b" by a line feed, and "/srv/c".
        if (line.starts_with(operand))
            records.emplace_back(line);
        else if (!records.empty())
            records.back().append("\n").append(line);
    }
    std::vector<RemoteSearchMatch> matches;
    for (const auto& record : records) {
        // Counts the matches kept, not the records read, so a record dropped below does not use up
        // a place.
        if (matches.size() >= limit) break;
        std::string_view line = trim_unicode_space(record);
        if (line.empty()) continue;
        auto hit = read_hit(line, content);
        // Every command reads "\" in a remote path as "/": such a hit would address another path.
        if (hit && hit->path.find('\\') == std::string::npos) matches.push_back(std::move(*hit));
    }
    return matches;
}

// ---- the task -------------------------------------------------------------------------------

namespace {

// Given to each SFTP listing by itself, so a whole walk may take much longer. The FTP lister does
// not use it.
constexpr std::chrono::seconds kWalkFolderLimit{15};

std::string content_search_refused(std::string_view cause) {
    return fmt::format("Content search needs a shell on the server, which did not run the command: {}", cause);
}

struct WalkEntry {
    std::string name;  // as the server gave it
    std::string path;  // the path the next listing asks for
    bool is_dir = false;
    std::uint64_t size = 0;
};
// A folder's entries in the order listed, or nothing when it cannot be listed.
using FolderLister = std::function<awaitable<std::optional<std::vector<WalkEntry>>>(const std::string& folder)>;

// Holds references to the state and the query, so it is valid only while search_remote_task, which
// owns the query, is still running.
struct SearchRun {
    AppState& state;
    const RemoteSearchQuery& query;
    std::string base;
    SearchLimits limits;

    bool cancelled() const { return query.search_id && state.is_search_cancelled(*query.search_id); }
};

// Whole names are compared, for files as well as folders. Without "." and ".." here the walk would
// list the same folder again or climb out of the base. "build" is not in this list, though both
// commands leave it out.
bool walk_skips(std::string_view name) {
    for (std::string_view skipped : {".", "..", ".git", "dist", "vendor", "node_modules"})
        if (name == skipped) return true;
    return false;
}

// Breadth first from the base: folders down to the depth limit are read, so their entries one
// level below are examined. "*" and "?" are plain characters here.
awaitable<std::vector<RemoteSearchMatch>> walk_listings(const SearchRun& run, FolderLister list) {
    // Lowered once for the whole walk; each name is lowered in the same way before the comparison.
    const std::string needle = run.query.case_sensitive ? run.query.query : unicode_lower(run.query.query);
    std::vector<RemoteSearchMatch> matches;
    std::deque<std::pair<std::string, std::uint64_t>> queue{{run.base, 0}};
    while (!queue.empty()) {
        auto [folder, depth] = std::move(queue.front());
        queue.pop_front();
        // Leaving here keeps the hits found so far. The breaks in the inner loop end only the
        // current folder, and this test then ends the walk.
        if (run.cancelled() || depth > run.limits.depth || matches.size() >= run.limits.results) break;
        // Left out as an unreadable folder is.
        if (walk_too_deep(depth, folder)) continue;
        auto entries = co_await list(folder);
        if (!entries) continue;
        for (auto& entry : *entries) {
            if (run.cancelled()) break;
            if (walk_skips(entry.name)) continue;
            // The repaired name serves matching and display. The path for the next listing keeps
            // the server's own bytes, since a repaired one might name no folder there.
            std::string name = sanitize_utf8(entry.name);
            const bool hit = run.query.case_sensitive ? name.find(needle) != std::string::npos
                                                      : unicode_lower(name).find(needle) != std::string::npos;
            if (hit) {
                matches.push_back(
                    {sanitize_utf8(entry.path), std::move(name), std::nullopt, std::nullopt, entry.is_dir, entry.size});
            }
            // Comes after the hit has taken its copy of the path, which is moved away here. The
            // base has depth 0, so with a limit of 5 the folders at depth 5 are still queued and
            // read, and none below them.
            if (entry.is_dir && depth < run.limits.depth) queue.emplace_back(std::move(entry.path), depth + 1);
            if (matches.size() >= run.limits.results) break;
        }
    }
    co_return matches;
}

// Puts exactly one "/" between the two: "/srv//" and "a" give "/srv/a".
std::string sftp_walk_path(std::string_view folder, std::string_view name) {
    if (folder == "/") return fmt::format("/{}", name);
    while (folder.ends_with('/')) folder.remove_suffix(1);
    return fmt::format("{}/{}", folder, name);
}

awaitable<Result<std::vector<RemoteSearchMatch>>> sftp_walk(const SearchRun& run, SshSession& ssh) {
    auto sftp = co_await primary_sftp(ssh);
    if (!sftp) co_return fail(fmt::format("SFTP not available for session '{}'", run.query.session_id));
    // The captured session lives in the closure, not in the coroutine's frame, so the lister must
    // outlive each listing it starts. walk_listings takes it by value for that.
    FolderLister list = [session =
                             *sftp](const std::string& folder) -> awaitable<std::optional<std::vector<WalkEntry>>> {
        auto read = co_await read_remote_dir(*session, folder, kWalkFolderLimit);
        if (!read) co_return std::nullopt;
        std::vector<WalkEntry> entries;
        entries.reserve(read->size());
        for (auto& entry : *read) {
            if (!is_joinable_name(entry.name)) continue;  // as in a listing: it would address another path
            // The top four bits of the mode hold the file type: 0x41ED, a folder with mode 0755,
            // gives 0x4000. A symbolic link has 0xA000 there and is not entered, nor is an entry
            // sent without permissions.
            const bool is_dir = entry.attrs.permissions && (*entry.attrs.permissions & 0xF000) == 0x4000;
            // Joined before the name is moved into the entry on the next line.
            std::string path = sftp_walk_path(folder, entry.name);
            entries.push_back({std::move(entry.name), std::move(path), is_dir, entry.attrs.size.value_or(0)});
        }
        co_return entries;
    };
    co_return co_await walk_listings(run, std::move(list));
}

// The listing brings a path for each entry, so nothing is joined here. The shared pointer in the
// closure keeps the session object alive until the walk ends.
awaitable<std::vector<RemoteSearchMatch>> ftp_walk(const SearchRun& run, std::shared_ptr<FtpSession> ftp) {
    FolderLister list = [ftp](const std::string& folder) -> awaitable<std::optional<std::vector<WalkEntry>>> {
        auto listing = co_await ftp_list_reconnecting(*ftp, folder);
        if (!listing) co_return std::nullopt;
        std::vector<WalkEntry> entries;
        entries.reserve(listing->entries.size());
        for (auto& entry : listing->entries.entries())
            entries.push_back({std::move(entry.name), std::move(entry.path), entry.is_dir, entry.size});
        co_return entries;
    };
    co_return co_await walk_listings(run, std::move(list));
}

awaitable<Result<std::vector<RemoteSearchMatch>>> command_search(const SearchRun& run, SshSession& ssh) {
    const bool content = is_content_search(run.query);
    // No line holds a line feed, and grep would read each line of such a query as a pattern.
    if (content && run.query.query.find('\n') != std::string::npos) co_return std::vector<RemoteSearchMatch>{};
    // Asked before the command is built, so a search cancelled early starts nothing on the server.
    if (run.cancelled()) co_return std::vector<RemoteSearchMatch>{};
    ExecReading reading;
    reading.stdout_only = true;
    reading.until_eof = true;
    reading.max_output = kSearchOutputCap;
    reading.max_lines = run.limits.results;  // "head -n" on our side too: the walk behind it may go on
    // The id is copied because the callback travels away with the reading; the state is held by
    // reference and has to outlive the command.
    reading.stop_requested = [&state = run.state, id = run.query.search_id] {
        return id && state.is_search_cancelled(*id);
    };
    std::string command = build_remote_search_command(run.query, run.base, run.limits);
    auto result = co_await exec_remote(ssh, std::move(command), ssh_timings().search_command, std::move(reading));
    if (!result || result->refused) {
        // A content search has no other way; saying nothing would pass for "no hits".
        if (content && result) co_return fail(needs_command_text("Content search"));
        // Reached only when there is no result at all, so there is an error to read; a refusal has
        // already returned above.
        if (content) co_return fail(content_search_refused(result.error()));
        co_return co_await sftp_walk(run, ssh);
    }
    // The exit status is not consulted: the shell reports that of head, not that of find or grep,
    // and a search without hits is simply an empty list.
    co_return parse_search_output(result->output, content, command_operand(run.base), run.limits.results);
}

// Takes the search's id out of the cancelled set on every way out.
struct CancelClearer {
    AppState& state;
    const std::optional<std::string>& id;
    ~CancelClearer() {
        if (id) state.clear_search_cancel(*id);
    }
};

}  // namespace

awaitable<Result<std::vector<RemoteSearchMatch>>> search_remote_task(AppState& state, RemoteSearchQuery query) {
    // An empty query would match every name, so a blank one gets an empty list before the session
    // is even looked up.
    if (trim_unicode_space(query.query).empty()) co_return std::vector<RemoteSearchMatch>{};
    const SearchRun run{state, query, search_base(query.base_path), effective_search_limits(query)};
    // A local of this coroutine, so the id is cleared only after the awaited search has ended,
    // whether it failed or not. Clearing it earlier would take away the flag the search polls.
    CancelClearer clearer{state, query.search_id};
    if (auto ssh = co_await state.get_ssh_session(query.session_id)) co_return co_await command_search(run, *ssh);
    if (auto ftp = co_await state.get_ftp_session(query.session_id)) {
        // FTP offers listings but no command to look inside files, so this succeeds with no hits,
        // while an SSH server that refuses the command gives an error.
        if (is_content_search(query)) co_return std::vector<RemoteSearchMatch>{};
        co_return co_await ftp_walk(run, std::move(ftp));
    }
    co_return fail(fmt::format("Session '{}' not connected", query.session_id));
}

}  // namespace quillora
