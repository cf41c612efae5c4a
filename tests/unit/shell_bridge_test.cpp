// The host side of the page bridge: what the page may call and show, how events and replies are
// packed for it, the page policy and the window description.
#include <glib.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/events.hpp"
#include "shell/glib_log.hpp"
#include "shell/icon.hpp"
#include "webext/navigation.hpp"

namespace quillora::shell {
namespace {

// Compares the bridge's helpers with exact expected results: addresses the window may show,
// scripts and answers that carry events, byte lists, Base64, the page policy, versions, log levels
// and the icon. Most are plain calls without a window. The queue test is different: it takes over
// GLib's default main context, pushes events from its own and other threads, and turns the loop by
// hand to see which batches come out. The policy and window tests build their context from the
// embedded assets.
TEST(ShellBridge, OnlyOurOwnPagesAreShown) {
    const std::pair<std::string_view, bool> cases[] = {
        {"quillora://localhost/", true},
        {"quillora://localhost", true},
        {"quillora://localhost/route?x=1#y", true},
        {"quillora://localhost.example/", false},
        {"quillora://localhost:8080/", false},
        {"quillora://other/", false},
        {"https://example.com/", false},
        {"http://localhost/", false},
        {"file:///etc/passwd", false},
        {"about:blank", true},
        {"blob:quillora://localhost/5b2c", true},
        {"blob:https://example.com/5b2c", false},
        {"data:text/plain,hi", true},
        {"javascript:alert(1)", false},
    };
    // The host must match in full, so a longer name or an added port is refused, and a blob
    // address is judged by the origin inside it.
    for (auto [uri, allowed] : cases) EXPECT_EQ(navigation_allowed(uri), allowed) << uri;
    // Being shown is not the same as being our own page: blank and data pages pass the check above
    // but fail this one.
    EXPECT_FALSE(is_own_page("about:blank"));
    EXPECT_FALSE(is_own_page("data:text/html,x"));
    EXPECT_TRUE(is_own_page("quillora://localhost/index.html"));
}

TEST(ShellBridge, EventsKeepTheirOrderInOneScript) {
    EXPECT_EQ(build_event_script({}), "");
    // Covers a name with quotes that need escaping, a name that occurs twice without being merged,
    // and an empty payload, which becomes null.
    std::vector<PendingEvent> events{{"a", R"({"n":1})"}, {"ssh:stdout:\"x\"", R"("text")"}, {"a", ""}};
    EXPECT_EQ(
        build_event_script(events),
        R"(window.__quilloraDeliver&&window.__quilloraDeliver([["a",{"n":1}],["ssh:stdout:\"x\"","text"],["a",null]]);)");
}

// The main loop of the test thread, which owns it as the window's thread does.
struct MainLoop {
    // Null means the default context. A thread must own a context to run its turns, and the
    // release has to come from the same thread.
    MainLoop() { g_main_context_acquire(nullptr); }
    ~MainLoop() { g_main_context_release(nullptr); }

    // Runs turns until `done`, or gives up after a long while.
    template <class F>
    void run_until(F done) {
        bool gave_up = false;
        // The turns below block until some source is ready, so without this timer an event that
        // never arrived would hang the test. It holds the address of a local variable, so it must
        // be gone before the function returns.
        guint watchdog = g_timeout_add_seconds(
            30,
            +[](gpointer flag) -> gboolean {
                *static_cast<bool*>(flag) = true;
                return G_SOURCE_REMOVE;
            },
            &gave_up);
        while (!done() && !gave_up) g_main_context_iteration(nullptr, TRUE);
        // A timer that fired has already removed itself, and removing its id again would make GLib
        // complain.
        if (!gave_up) g_source_remove(watchdog);
        EXPECT_FALSE(gave_up);
    }
};

std::vector<std::string> names(const std::vector<PendingEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event);
    return out;
}

TEST(ShellBridge, QueuedEventsLeaveInOrderOncePerTurnFromAnyThread) {
    MainLoop loop;
    std::vector<std::vector<std::string>> batches;
    EventQueue queue([&](std::vector<PendingEvent> batch) { batches.push_back(names(batch)); });
    // Joins the thread before returning, so pushes from different threads still happen in a known
    // order.
    auto from_worker = [&](std::string name) { std::thread([&] { queue.push(name, "1"); }).join(); };

    // A backend event waits; the window's next event leaves with it on the next turn.
    from_worker("a");
    from_worker("b");
    queue.push("c", "");
    from_worker("d");
    // Does not block, so the batch arrives only if the window thread's own push has already made a
    // delivery ready.
    g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"a", "b", "c", "d"}}));

    // What an answer takes is not delivered again, and later events still leave.
    queue.push("e", "");
    // Empties the queue. The wake-up that "e" asked for may still be pending, but it must not
    // produce an empty batch, as the exact list at the end shows.
    EXPECT_EQ(names(queue.take()), (std::vector<std::string>{"e"}));
    queue.push("f", "");
    g_main_context_iteration(nullptr, FALSE);
    from_worker("g");
    // No event from the window's thread hurries "g" along, so the loop runs until the third batch
    // arrives instead of for a single turn.
    loop.run_until([&] { return batches.size() == 3; });
    EXPECT_EQ(batches, (std::vector<std::vector<std::string>>{{"a", "b", "c", "d"}, {"f"}, {"g"}}));
}

TEST(ShellBridge, AnAnswerCarriesTheEventsAheadOfItInOrder) {
    std::vector<PendingEvent> events{{"sftp:progress:t1", R"({"n":1})"}, {"b", ""}};
    // The events are added as a last field inside the answer's object, and an empty payload again
    // becomes null.
    EXPECT_EQ(with_events(R"({"ok":true,"value":null})", events),
              R"({"ok":true,"value":null,"events":[["sftp:progress:t1",{"n":1}],["b",null]]})");
    EXPECT_EQ(with_events(R"({"ok":false,"error":"x"})", {{"a", "2"}}),
              R"({"ok":false,"error":"x","events":[["a",2]]})");
    // Without events the answer stays exactly as it was, with no empty list added.
    EXPECT_EQ(with_events(R"({"ok":true,"value":1})", {}), R"({"ok":true,"value":1})");
}

TEST(ShellBridge, OnlyCompactListsOfByteValuesTakeTheByteListShortcut) {
    using Bytes = std::vector<std::uint8_t>;
    // An empty list is a valid result, distinct from the missing one that refused texts give.
    EXPECT_EQ(parse_byte_list("[]"), Bytes{});
    EXPECT_EQ(parse_byte_list("[0,7,10,255]"), (Bytes{0, 7, 10, 255}));
    // Among the refused are valid JSON texts, such as one with a blank after the comma, a fraction
    // or a nested list, as well as numbers above 255.
    for (std::string_view other : {"", "[", "[256]", "[1,]", "[,1]", "[01]", "[1.5]", "[-1]", "[1, 2]", "[\"a\"]",
                                   "{\"a\":1}", "[1000]", "null", "[[1]]"})
        EXPECT_FALSE(parse_byte_list(other)) << other;
}

TEST(ShellBridge, Base64MatchesGlib) {
    std::vector<std::uint8_t> all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<std::uint8_t>(i));
    // Base64 works in groups of three bytes, so lengths 0 to 5 cover each remainder twice: 3 needs
    // no padding, 4 needs two signs and 5 needs one. Length 256 takes in every byte value.
    for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 5u, 255u, 256u}) {
        std::string ours;
        append_base64(ours, std::span(all).first(n));
        gchar* theirs = g_base64_encode(all.data(), n);
        EXPECT_EQ(ours, theirs) << n;
        g_free(theirs);
    }
}

TEST(ShellBridge, ThePolicyListsItsDirectivesInOrderAndTakesThePageHashes) {
    auto context = build_app_context(EmbeddedAssetTable(embedded_asset_data()));
    const std::string& p = context.content_security_policy;
    EXPECT_TRUE(p.starts_with("default-src 'self' ")) << p;
    std::size_t at = 0;
    for (std::string_view d : {"default-src", "script-src 'self';", "style-src 'self' 'unsafe-inline';", "img-src",
                               "media-src", "frame-src 'self' blob: data:;", "font-src 'self' data:;", "connect-src",
                               "worker-src 'self' blob:;", "object-src 'none';", "base-uri 'self'"}) {
        // Searches from the last match onward, so a directive that is present but out of order is
        // not found.
        auto found = p.find(d, at);
        ASSERT_NE(found, std::string::npos) << d;
        at = found;
    }
    EXPECT_TRUE(p.ends_with("base-uri 'self'"));
    const std::string_view extra[] = {"'sha256-a'", "'sha256-b'"};
    const std::string with = policy_with_script_sources(p, extra);
    // The neighbouring directives are part of the searched text, which shows that the hashes went
    // into script-src, after 'self', and nowhere between it and style-src.
    EXPECT_NE(with.find("; script-src 'self' 'sha256-a' 'sha256-b'; style-src"), std::string::npos) << with;
}

TEST(ShellBridge, TheWindowAndTheIdentity) {
    auto context = build_app_context(EmbeddedAssetTable(embedded_asset_data()));
    EXPECT_EQ(context.identifier, "com.quillora.desktop");
    EXPECT_EQ(context.product_name, "quillora");
    ASSERT_EQ(context.windows.size(), 1u);
    const WindowDescription& w = *context.window("main");
    EXPECT_EQ(w.title, "Quillora");
    EXPECT_EQ(std::pair(w.width, w.height), std::pair(1440, 900));
    EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(420, 320));
    EXPECT_TRUE(w.centred && w.resizable && w.visible);
    EXPECT_FALSE(w.decorated);
    EXPECT_EQ(context.window("other"), nullptr);
    EXPECT_TRUE(context.is_granted("window.start_resize_dragging", "main"));
    // A grant depends on both the operation and the window, so a known window is still refused an
    // operation it was not given.
    EXPECT_FALSE(context.is_granted("window.set_title", "main"));
    EXPECT_FALSE(context.is_granted("window.minimize", "other"));
}

TEST(ShellBridge, VersionsParseStrictly) {
    auto v = parse_semantic_version("1.0.5");
    ASSERT_TRUE(v);
    EXPECT_EQ(std::tuple(v->major, v->minor, v->patch), std::tuple(1u, 0u, 5u));
    // Exactly three plain numbers are accepted; even a pre-release suffix is refused.
    for (std::string_view bad : {"", "1", "1.0", "1.0.5.1", "1.x.5", "1.0.5-rc"})
        EXPECT_FALSE(parse_semantic_version(bad)) << bad;
}

TEST(ShellBridge, GlibLevelsMapToOurs) {
    EXPECT_EQ(log_level_for(G_LOG_LEVEL_CRITICAL), LogLevel::Error);
    EXPECT_EQ(log_level_for(G_LOG_LEVEL_WARNING), LogLevel::Warn);
    EXPECT_EQ(log_level_for(G_LOG_LEVEL_MESSAGE), LogLevel::Info);
    EXPECT_EQ(log_level_for(G_LOG_LEVEL_INFO), LogLevel::Info);
    EXPECT_EQ(log_level_for(G_LOG_LEVEL_DEBUG), LogLevel::Debug);
}

TEST(ShellBridge, TheIconIs128SquareRgbaWithAnOpaqueMiddleAndClearCorners) {
    auto px = window_icon_rgba();
    ASSERT_EQ(px.size(), 128u * 128u * 4u);
    // Pixels lie row by row, four bytes each with alpha last: (64, 20) is pixel 2624, so its alpha
    // is byte 10499.
    auto alpha = [&](int x, int y) { return px[(y * 128 + x) * 4 + 3]; };
    EXPECT_EQ(alpha(0, 0), 0);
    EXPECT_EQ(alpha(127, 127), 0);
    EXPECT_EQ(alpha(64, 20), 255);
}

}  // namespace
}  // namespace quillora::shell
