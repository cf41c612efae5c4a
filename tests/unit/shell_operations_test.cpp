// The table of shell operations the page calls: the program's grants decide, window operations wait
// for the window, and what each answers.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/log.hpp"
#include "shell/app_context.hpp"
#include "shell/shell_operations.hpp"

namespace quillora::shell {
namespace {

// Joins the grants built from the embedded assets with a few recording handlers. The lambdas
// capture this, so a Table must stay where it was constructed.
struct Table {
    Table() : context(build_app_context(EmbeddedAssetTable(embedded_asset_data()))) {
        add_app_operations(operations, "1.0.5", [this](std::uint64_t id) { closed.push_back(id); });
        operations.add_window_operation("window.minimize", [this](const json::object&) -> Result<std::string> {
            ++minimized;
            return "null";
        });
        // Registered, yet the program grants it to no page.
        operations.add("window.set_title", [](const json::object&) -> Result<std::string> { return "null"; });
    }

    // Folds the result into one string, with "error: " before a failure, so success and refusal
    // compare in the same table. args must parse to a JSON object.
    std::string call(std::string_view op, std::string_view args = "{}") {
        auto answer = operations.call(op, json::parse(args).as_object());
        return answer ? *answer : "error: " + answer.error();
    }

    ApplicationContext context;
    bool window_open = true;
    // Grants are looked up for "main". The second callback reads window_open on demand, so a test
    // closes the window by flipping the flag.
    ShellOperations operations{[this](std::string_view op) { return context.is_granted(op, "main"); },
                               [this] { return window_open; }};
    std::vector<std::uint64_t> closed;
    int minimized = 0;
};

TEST(ShellOperations, GrantsDecideAndWindowOperationsNeedTheWindow) {
    Table t;
    const std::pair<std::string_view, std::string_view> open[] = {
        {"app.version", R"("1.0.5")"},
        {"app.ready", "null"},
        {"window.minimize", "null"},
        {"window.set_title", "error: Shell operation 'window.set_title' is not allowed"},
        {"window.fly", "error: Shell operation 'window.fly' is not allowed"},
        // Granted, but nothing answers it here.
        {"window.close", "error: Shell operation 'window.close' is not allowed"},
    };
    for (auto [op, expected] : open) EXPECT_EQ(t.call(op), expected) << op;
    EXPECT_EQ(t.minimized, 1);

    // With the window gone, minimize is refused before its handler runs, so the count stays at 1.
    // app.version does not depend on the window and still answers.
    t.window_open = false;
    EXPECT_EQ(t.call("window.minimize"), "error: The window is gone");
    EXPECT_EQ(t.minimized, 1);
    EXPECT_EQ(t.call("app.version"), R"("1.0.5")");
    EXPECT_EQ(t.call("window.set_title"), "error: Shell operation 'window.set_title' is not allowed");
}

TEST(ShellOperations, OnlyAChannelNumberTheCallNamesIsClosed) {
    Table t;
    // Each call answers null, but only 4 and 0 reach the closer: a negative number, a string and a
    // missing id are ignored without an error, and 0 is a valid channel number.
    for (std::string_view args : {R"({"id":4})", R"({"id":-1})", R"({"id":"5"})", "{}", R"({"id":0})"})
        EXPECT_EQ(t.call("channel.close", args), "null") << args;
    EXPECT_EQ(t.closed, (std::vector<std::uint64_t>{4, 0}));
}

// The ready line carries the page's start-up marks: plain names with numbers, at most sixteen; a name
// or value of any other kind never reaches the log.
TEST(ShellOperations, TheReadyLineCarriesOnlyThePagesPlainMarks) {
    std::string eighteen_marks = R"({"marks":{)", kept;
    // Builds the marks aa=0 to rr=17; kept expects the first sixteen, " aa=0.0" to " pp=15.0", in
    // the order they were sent.
    for (char c = 'a'; c < 'a' + 18; ++c) {
        eighteen_marks += fmt::format(R"({}"{}{}":{})", c == 'a' ? "" : ",", c, c, c - 'a');
        if (c < 'a' + 16) kept += fmt::format(" {}{}={}.0", c, c, c - 'a');
    }
    eighteen_marks += "}}";
    // Marks that are not an object count as absent, and numbers print with one decimal: 12.34
    // becomes 12.3 and 480 becomes 480.0. In the mixed row a newline, a capital, an empty or
    // overlong name, a string value and an object value each drop only their own mark, leaving
    // paint.
    const std::pair<std::string, std::string> cases[] = {
        {"{}", "The page is interactive\n"},
        {R"({"marks":[1,2]})", "The page is interactive\n"},
        {R"({"marks":{"origin":1797461227921.3,"html":12.34,"ready":480}})",
         "The page is interactive (ms: origin=1797461227921.3 html=12.3 ready=480.0)\n"},
        {R"({"marks":{"evil\nline":1,"Html":2,"ok":"7","":3,"nested":{"a":1},"waytoolongnameofamark":4,"paint":3}})",
         "The page is interactive (ms: paint=3.0)\n"},
        {R"({"marks":{"ok":"7"}})", "The page is interactive\n"},
        {eighteen_marks, "The page is interactive (ms:" + kept + ")\n"},
    };
    for (const auto& [args, line] : cases) {
        std::FILE* console = std::tmpfile();
        ASSERT_NE(console, nullptr);
        ASSERT_TRUE(init_logging(LogOptions{std::nullopt, console}).has_value());
        Table t;
        EXPECT_EQ(t.call("app.ready", args), "null") << args;
        // Logging is shut down before the file is read, so the line is complete, and each row
        // starts logging afresh on its own temporary file.
        shutdown_logging();
        std::rewind(console);
        std::string text;
        for (int c; (c = std::fgetc(console)) != EOF;) text.push_back(static_cast<char>(c));
        std::fclose(console);
        EXPECT_TRUE(text.ends_with(line)) << args << "\n" << text;
        // A single newline shows that the one inside the "evil\nline" name did not split the log
        // line.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
    }
}

TEST(ShellOperations, ResizeEdgesReadByTheirNames) {
    const std::pair<std::string_view, ResizeEdge> names[] = {
        {"North", ResizeEdge::North},         {"South", ResizeEdge::South},
        {"East", ResizeEdge::East},           {"West", ResizeEdge::West},
        {"NorthEast", ResizeEdge::NorthEast}, {"NorthWest", ResizeEdge::NorthWest},
        {"SouthEast", ResizeEdge::SouthEast}, {"SouthWest", ResizeEdge::SouthWest},
    };
    for (auto [name, edge] : names) {
        json::object args{{"edge", name}};
        EXPECT_EQ(read_resize_edge(args), edge) << name;
    }
    // Names match exactly, including case and spaces. An edge that is missing or not a string
    // reads as an empty name, which is why the message quotes nothing.
    const std::pair<std::string_view, std::string_view> bad[] = {
        {R"({"edge":"north"})", "Unknown resize edge 'north'"},
        {R"({"edge":"North "})", "Unknown resize edge 'North '"},
        {R"({"edge":3})", "Unknown resize edge ''"},
        {"{}", "Unknown resize edge ''"},
    };
    for (auto [args, text] : bad) EXPECT_EQ(read_resize_edge(json::parse(args).as_object()).error(), text) << args;
}

}  // namespace
}  // namespace quillora::shell
