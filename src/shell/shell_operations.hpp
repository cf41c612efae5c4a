// The operations the page calls on its window and on the shell, by name: granted ones only, window
// ones only while the window is there. The window's own handlers are registered by the window.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/result.hpp"

namespace quillora::shell {

class ShellOperations {
public:
    // The answer as JSON text, or the error text.
    using Handler = std::function<Result<std::string>(const json::object& args)>;

    ShellOperations(std::function<bool(std::string_view op)> granted, std::function<bool()> has_window);

    void add(std::string_view op, Handler handler);
    // Answered "The window is gone" once the window is.
    void add_window_operation(std::string_view op, Handler handler);

    Result<std::string> call(std::string_view op, const json::object& args) const;

private:
    struct Entry {
        Handler handler;
        bool needs_window = false;
    };
    std::function<bool(std::string_view)> granted_;
    std::function<bool()> has_window_;
    std::map<std::string, Entry, std::less<>> entries_;
};

// The operations that need no window: the program's version, the page's start-up mark and the
// page closing one of its channels (its own number).
void add_app_operations(ShellOperations& operations, std::string version_text,
                        std::function<void(std::uint64_t local_id)> close_channel);

enum class ResizeEdge { North, South, East, West, NorthEast, NorthWest, SouthEast, SouthWest };

// The edge in args {edge}, by its name ("NorthEast").
Result<ResizeEdge> read_resize_edge(const json::object& args);

}  // namespace quillora::shell
