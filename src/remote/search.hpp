// Remote search by file name or by content, from a folder of an SSH or FTP session: one find or
// grep command on the server, or a breadth-first walk of listings where no command can run.
// Cancellation, the time limit, the output cap and unreadable folders end a search with the hits
// found so far, never with an error.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quillora {

class AppState;

struct RemoteSearchQuery {
    std::optional<std::string> search_id;  // without one the search cannot be cancelled
    std::string session_id;
    std::string base_path;
    std::string query;
    std::string search_type;  // "content" searches inside files; anything else by name
    bool case_sensitive = false;
    std::optional<std::uint64_t> max_depth;
    std::optional<std::uint64_t> max_results;
};
BOOST_DESCRIBE_STRUCT(RemoteSearchQuery, (),
                      (search_id, session_id, base_path, query, search_type, case_sensitive, max_depth, max_results))

// Reads the query in its object form (snake_case keys, others ignored) or as an array of the
// eight values in order. The error is the reader's text ("missing field `case_sensitive`").
Result<RemoteSearchQuery> read_remote_search_query(const json::value& value);

struct RemoteSearchMatch {
    std::string path;
    std::string filename;
    std::optional<std::uint64_t> line_number;
    std::optional<std::string> line_content;
    bool is_dir = false;
    std::optional<std::uint64_t> size;  // known only for hits of a listing walk
};
BOOST_DESCRIBE_STRUCT(RemoteSearchMatch, (), (path, filename, line_number, line_content, is_dir, size))

inline constexpr std::size_t kSearchOutputCap = 1'048'576;

struct SearchLimits {
    std::uint64_t results = 200;  // at most 500
    std::uint64_t depth = 5;      // at most 15
};
SearchLimits effective_search_limits(const RemoteSearchQuery& query);

// The folder searched: trimmed, "/" when empty, "\" turned into "/"; a trailing "/" stays.
std::string search_base(std::string_view base_path);

bool is_content_search(const RemoteSearchQuery& query);

// The one shell line of a search; the base enters it as a command operand ("./" before a base
// that does not begin with "/"), so it is never read as an option or an expression.
std::string build_remote_search_command(const RemoteSearchQuery& query, std::string_view base,
                                        const SearchLimits& limits);

// The matches in the command's output (UTF-8 already checked), at most `limit` of them. Every hit
// line begins with the searched operand, so a line that does not continues the name of the hit
// before it (a file name holding a line feed); such a line before any hit is not a hit.
std::vector<RemoteSearchMatch> parse_search_output(std::string_view output, bool content, std::string_view operand,
                                                   std::uint64_t limit);

// The body of `sftp_search_remote`. Fails only with "Session '{}' not connected", "SFTP not
// available for session '{}'", and for a content search on a server that runs no commands.
awaitable<Result<std::vector<RemoteSearchMatch>>> search_remote_task(AppState& state, RemoteSearchQuery query);

}  // namespace quillora
