// The bridge's wire: which page texts become calls and which are refused with what, the page's
// channel numbers in arguments, and the envelopes the page decodes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "shell/bridge_wire.hpp"

namespace quillora::shell {
namespace {

constexpr std::string_view kToken = "tok";
constexpr std::string_view kRefused = "refused: Calls are accepted only from the application's own page";

// One line per outcome, so a table can say what each text becomes.
std::string outcome(const Result<PageRequest>& request) {
    if (!request) return "refused: " + request.error();
    if (auto* c = std::get_if<CommandRequest>(&*request))
        return fmt::format("command {} #{} {}", c->name, c->number, json::serialize(c->args));
    auto& op = std::get<OperationRequest>(*request);
    return fmt::format("shell {} {}", op.op, json::serialize(op.args));
}

TEST(ShellBridgeWire, PageTextsBecomeCallsOrAreRefused) {
    struct Case {
        std::string_view text;
        bool from_own_page;
        std::string_view expected;
    };
    const Case cases[] = {
        {R"({"kind":"command","cmd":"list_dir","id":7,"args":{"path":"/"},"token":"tok"})", true,
         R"(command list_dir #7 {"path":"/"})"},
        {R"({"kind":"shell","op":"window.start_resize_dragging","id":8,"args":{"edge":"North"},"token":"tok"})", true,
         R"(shell window.start_resize_dragging {"edge":"North"})"},
        // The name is read from the field of the call's kind.
        {R"({"kind":"shell","cmd":"window.minimize","token":"tok"})", true, "shell  {}"},
        {R"({"kind":"command","op":"list_dir","token":"tok"})", true, "command  #0 {}"},
        // Arguments that are not an object read as none; so does a number that is not a call's.
        {R"({"kind":"command","cmd":"a","id":0,"args":[1,2],"token":"tok"})", true, "command a #0 {}"},
        {R"({"kind":"command","cmd":"a","id":-3,"args":"x","token":"tok"})", true, "command a #0 {}"},
        {R"({"kind":"command","cmd":"a","id":"9","args":null,"token":"tok"})", true, "command a #0 {}"},
        {R"({"kind":"other","token":"tok"})", true, "refused: Unknown kind of bridge call 'other'"},
        {R"({"token":"tok"})", true, "refused: Unknown kind of bridge call ''"},
        // No token, another token, another page, or text that is no call object.
        {R"({"kind":"command","cmd":"a","args":{}})", true, kRefused},
        {R"({"kind":"command","cmd":"a","args":{},"token":"forged"})", true, kRefused},
        {R"({"kind":"command","cmd":"a","args":{},"token":7})", true, kRefused},
        {R"({"kind":"command","cmd":"a","args":{},"token":"tok"})", false, kRefused},
        {R"({"kind":"command","token":"tok")", true, kRefused},
        {R"(["tok"])", true, kRefused},
        {"", true, kRefused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(outcome(read_page_call(c.text, kToken, c.from_own_page)), c.expected) << c.text;
}

TEST(ShellBridgeWire, OnlyTopLevelChannelArgumentsGetProgramWideIds) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"onData":{"__channel":3},"path":"/x"})", R"({"onData":{"__channel":1003},"path":"/x"})"},
        {R"({"a":{"__channel":1},"b":{"__channel":2}})", R"({"a":{"__channel":1001},"b":{"__channel":1002}})"},
        {R"({"a":{"__channel":9223372036854775808}})", R"({"a":{"__channel":9223372036854776808}})"},
        // Not a reference: another key beside it, no number, nested, or not an object at all.
        {R"({"a":{"__channel":3,"b":1}})", R"({"a":{"__channel":3,"b":1}})"},
        {R"({"a":{"__channel":-1}})", R"({"a":{"__channel":-1}})"},
        {R"({"a":{"__channel":"3"}})", R"({"a":{"__channel":"3"}})"},
        {R"({"a":[{"__channel":3}],"b":{"c":{"__channel":3}}})",
         R"({"a":[{"__channel":3}],"b":{"c":{"__channel":3}}})"},
        {R"([{"__channel":3}])", R"([{"__channel":3}])"},
    };
    for (auto [given, expected] : cases) {
        json::value args = json::parse(given);
        rewrite_channel_refs(args, [](std::uint64_t local) { return local + 1000; });
        EXPECT_EQ(json::serialize(args), expected) << given;
    }
}

TEST(ShellBridgeWire, EnvelopesAreWhatThePageDecodes) {
    const std::vector<std::uint8_t> bytes{0, 1, 255};
    std::string long_list = "[";
    std::string long_list_base64;
    for (int i = 0; i < 33000; ++i) long_list += i ? ",7" : "7";
    for (int i = 0; i < 11000; ++i) long_list_base64 += "BwcH";
    long_list += ']';
    const std::pair<std::string, std::string> cases[] = {
        {ok_envelope(R"({"a":1})"), R"({"ok":true,"value":{"a":1}})"},
        {error_envelope("Session \"x\" not found\n"), R"({"ok":false,"error":"Session \"x\" not found\n"})"},
        {value_envelope("[0,1,255]"), R"({"ok":true,"value":[0,1,255]})"},
        {value_envelope(long_list), R"({"ok":true,"list":")" + long_list_base64 + "\"}"},
        {bytes_envelope(bytes, false), R"({"ok":true,"raw":"AAH/"})"},
        {bytes_envelope(bytes, true), R"({"ok":true,"list":"AAH/"})"},
        {stream_envelope(70000, true), R"({"ok":true,"stream":{"length":70000,"list":true}})"},
        {stream_envelope(0, false), R"({"ok":true,"stream":{"length":0,"list":false}})"},
    };
    for (const auto& [made, expected] : cases) EXPECT_EQ(made, expected);
    ASSERT_GE(long_list.size(), kByteListShortcut);
}

}  // namespace
}  // namespace quillora::shell
