/*
 * Looks up the operations a page asks for by name, runs them and answers with JSON text or an
 * error. Handlers are registered in a map first, and call then checks the grant, the entry and,
 * where the entry asks for it, the window before it runs the handler. Arguments come from the
 * page, so their types are checked before use, and a value that does not fit is skipped or
 * answered with an error.
 */
#include "shell/shell_operations.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/log.hpp"
#include "shell/events.hpp"

namespace quillora::shell {

namespace {

constexpr const char* kTarget = "app_lib::shell";
constexpr std::size_t kMostStartMarks = 16;
constexpr std::size_t kLongestMarkName = 16;

// One to 16 letters from a to z: "paint" passes, "firstPaint" and "a1" do not.
bool plain_mark_name(std::string_view name) {
    if (name.empty() || name.size() > kLongestMarkName) return false;
    for (char c : name)
        if (c < 'a' || c > 'z') return false;
    return true;
}

// The page's start-up marks as " name=milliseconds" pairs: a few plain names with numbers, the rest
// left out, so a page can never write arbitrary text into the log.
std::string start_marks(const json::object& args) {
    const json::value* given = args.if_contains("marks");
    if (!given || !given->is_object()) return {};
    std::string out;
    std::size_t kept = 0;
    for (const auto& [name, value] : given->get_object()) {
        // Only kept marks count, so skipped entries do not use up the 16 places.
        if (kept == kMostStartMarks) break;
        if (!plain_mark_name(name) || !value.is_number()) continue;
        // A mark "load" of 12.34 becomes " load=12.3"; the leading space separates the pairs.
        out += fmt::format(" {}={:.1f}", std::string_view(name), value.to_number<double>());
        ++kept;
    }
    return out;
}

}  // namespace

ShellOperations::ShellOperations(std::function<bool(std::string_view op)> granted, std::function<bool()> has_window)
    : granted_(std::move(granted)), has_window_(std::move(has_window)) {}

void ShellOperations::add(std::string_view op, Handler handler) { entries_[std::string(op)] = {std::move(handler)}; }

void ShellOperations::add_window_operation(std::string_view op, Handler handler) {
    entries_[std::string(op)] = {std::move(handler), true};
}

Result<std::string> ShellOperations::call(std::string_view op, const json::object& args) const {
    auto entry = entries_.find(op);
    // A name that is not granted and one that is not registered get the same answer.
    if (!granted_(op) || entry == entries_.end()) return fail(fmt::format("Shell operation '{}' is not allowed", op));
    if (entry->second.needs_window && !has_window_()) return fail("The window is gone");
    return entry->second.handler(args);
}

void add_app_operations(ShellOperations& operations, std::string version_text,
                        std::function<void(std::uint64_t local_id)> close_channel) {
    // Quoted once at registration; each call returns a copy of that JSON text.
    operations.add("app.version", [version = json_quote(version_text)](const json::object&) -> Result<std::string> {
        return version;
    });
    operations.add("app.ready", [](const json::object& args) -> Result<std::string> {
        // Once per page load: start-up measurements read this line and the page's marks in it.
        const std::string marks = start_marks(args);
        if (marks.empty())
            log_info(kTarget, "The page is interactive");
        else
            log_info(kTarget, "The page is interactive (ms:{})", marks);
        return "null";
    });
    operations.add("channel.close",
                   [close = std::move(close_channel)](const json::object& args) -> Result<std::string> {
                       const json::value* id = args.if_contains("id");
                       // The sign is checked before the cast, which would turn -1 into the largest
                       // 64-bit number. A missing or unfit id closes nothing and is still answered
                       // with null.
                       if (id && id->is_int64() && id->get_int64() >= 0)
                           close(static_cast<std::uint64_t>(id->get_int64()));
                       return "null";
                   });
}

Result<ResizeEdge> read_resize_edge(const json::object& args) {
    static constexpr std::pair<std::string_view, ResizeEdge> kEdges[] = {
        {"North", ResizeEdge::North},         {"South", ResizeEdge::South},
        {"East", ResizeEdge::East},           {"West", ResizeEdge::West},
        {"NorthEast", ResizeEdge::NorthEast}, {"NorthWest", ResizeEdge::NorthWest},
        {"SouthEast", ResizeEdge::SouthEast}, {"SouthWest", ResizeEdge::SouthWest},
    };
    const json::value* given = args.if_contains("edge");
    // A missing edge, or one that is not a string, matches no entry and ends in the error below.
    // Case counts: "north" is unknown.
    const std::string_view name = given && given->is_string() ? std::string_view(given->get_string()) : "";
    for (const auto& [edge_name, edge] : kEdges)
        if (edge_name == name) return edge;
    return fail(fmt::format("Unknown resize edge '{}'", name));
}

}  // namespace quillora::shell
