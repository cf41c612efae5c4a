// The font list: the name rules, the registry-line rules kept for Windows, and fontconfig here.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/dispatcher.hpp"
#include "platform/fonts.hpp"
#include "support/recording_app.hpp"

namespace quillora::platform {
namespace {

// Checks the font list from its naming rules up to the command that returns it. The FontRules
// tests work on given strings, so they need no installed fonts: they cover the monospace guess,
// the merged and sorted list, and the family names taken from registry text. The FontList test
// then reads the real list through fontconfig and needs DejaVu Sans Mono to be installed.
TEST(FontRules, MonospaceByName) {
    // Only the name is judged, not the glyphs: Consolas comes out false, while Hackney and
    // Victoria Sans come out true. Capitals make no difference, as MONACO shows.
    struct Case {
        const char* name;
        bool mono;
    } cases[] = {
        {"Consolas", false},     {"Lucida Console", true}, {"Cascadia Code", true}, {"DejaVu Sans Mono", true},
        {"Segoe UI", false},     {"Arial", false},         {"Courier New", true},   {"MONACO", true},
        {"Victoria Sans", true}, {"Hackney", true},        {"Noto Serif", false},   {"ÉCRAN MONOSPACE", true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_monospace_font(c.name), c.mono) << c.name;
}

TEST(FontRules, OnlyTheFixedFamiliesInByteOrderWhenNothingIsInstalled) {
    // With no installed names, the six fixed families still make up the list.
    auto fonts = build_font_list({});
    std::vector<std::pair<std::string, bool>> got;
    for (auto& f : fonts) got.emplace_back(f.name, f.is_monospace);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{{"Arial", false},
                                                              {"Cascadia Code", true},
                                                              {"Cascadia Mono", true},
                                                              {"Consolas", false},
                                                              {"Courier New", true},
                                                              {"Segoe UI", false}}));
    // Arial is given and also fixed but appears once, and the empty name is dropped, so six inputs
    // and six fixed families give ten names. Byte order puts Zeta before abc, and Ärger last
    // because its first UTF-8 byte is above all ASCII; zeta and Zeta both stay.
    auto mixed = build_font_list({"zeta", "Zeta", "", "Arial", "Ärger", "abc"});
    std::vector<std::string> names;
    for (auto& f : mixed) names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Arial", "Cascadia Code", "Cascadia Mono", "Consolas", "Courier New",
                                               "Segoe UI", "Zeta", "abc", "zeta", "Ärger"}));
}

TEST(FontRules, RegistryLinesGiveFamilyNames) {
    using Families = std::vector<std::string>;
    // Style words come off the end but never the last word left, so "Bold Italic" gives Bold and
    // "Thin" stays. Semibold is kept, as is a bracket like "(Bar)". Lines are trimmed before they
    // are split at " & ", so " & A & " has no separator left and stays whole, while the empty
    // piece inside "A &  & B" is dropped.
    struct Case {
        const char* line;
        Families families;
    } cases[] = {
        {"    Arial (TrueType)    REG_SZ    arial.ttf", {"Arial"}},
        {"Cambria & Cambria Math (TrueType)    REG_SZ    cambria.ttc", {"Cambria", "Cambria Math"}},
        {"Arial Black (TrueType)    REG_SZ    ariblk.ttf", {"Arial"}},
        {"Arial Bold Italic (TrueType)    REG_SZ    arialbi.ttf", {"Arial"}},
        {"Segoe UI Semibold (TrueType)    REG_SZ    seguisb.ttf", {"Segoe UI Semibold"}},
        {"Bold Italic (OpenType)\tREG_SZ\tx.otf", {"Bold"}},
        {"Foo (Bar)    REG_SZ    foo.ttf", {"Foo (Bar)"}},
        {"Foo (Bar) (TrueType)    REG_SZ    foo.ttf", {"Foo (Bar)"}},
        {"Courier 10,12,15", {"Courier 10,12,15"}},
        {"Modern (All capabilities)", {"Modern"}},
        {"Thin (TrueType)", {"Thin"}},
        {"A &  & B", {"A", "B"}},
        {" & A & ", {"& A &"}},
        {"HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts", {}},
        {"   \t ", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(registry_line_families(c.line), c.families) << c.line;
}

TEST(FontRules, RegistryOutputIsReadWholeOrNotAtAll) {
    const std::string output =
        "\r\nHKEY_CURRENT_USER\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Fonts\r\n"
        "    Arial (TrueType)    REG_SZ    arial.ttf\r\n"
        "    Arial Bold (TrueType)    REG_SZ    arialbd.ttf\r\n"
        "    Cascadia Code Regular (TrueType)    REG_SZ    C:\\x\\CascadiaCode.ttf";
    // Arial comes twice because repeats are kept at this stage. The last line has no line end and
    // is still read.
    EXPECT_EQ(registry_output_families(output), (std::vector<std::string>{"Arial", "Arial", "Cascadia Code"}));
    // The byte 0xe9 followed by a blank is not valid UTF-8, and that one line empties the result,
    // including the families read well above.
    EXPECT_TRUE(registry_output_families(output + "\n    Caf\xe9 (TrueType)    REG_SZ    c.ttf\n").empty());
}

TEST(FontList, ComesFromFontconfigThroughTheCommand) {
    auto fonts = list_system_fonts();
    auto find = [&](std::string_view name) {
        // Returns an iterator into fonts, or its end when the name is absent, so the vector must
        // not change while a result is in use.
        return std::find_if(fonts.begin(), fonts.end(), [&](const SystemFont& f) { return f.name == name; });
    };
    auto dejavu = find("DejaVu Sans Mono");
    ASSERT_NE(dejavu, fonts.end()) << "fonts-dejavu-core is needed";
    EXPECT_TRUE(dejavu->is_monospace);
    for (const char* fixed : {"Consolas", "Cascadia Code", "Cascadia Mono", "Courier New", "Segoe UI", "Arial"})
        EXPECT_NE(find(fixed), fonts.end()) << fixed;
    EXPECT_TRUE(std::is_sorted(fonts.begin(), fonts.end(),
                               [](const SystemFont& a, const SystemFont& b) { return a.name < b.name; }));
    // Comparing neighbours is enough to find repeats, because the check above has shown that equal
    // names stand together.
    EXPECT_TRUE(std::adjacent_find(fonts.begin(), fonts.end(), [](const SystemFont& a, const SystemFont& b) {
                    return a.name == b.name;
                }) == fonts.end());

    AppState state;
    quillora::testing::RecordingApp app;
    auto reply = quillora::invoke(state, app, "get_system_fonts", std::string_view("{}"));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_NE(reply.json.find(R"({"name":"DejaVu Sans Mono","is_monospace":true})"), std::string::npos);
    // The comma after the object shows that Arial is not the last entry, as the sorted list
    // requires.
    EXPECT_NE(reply.json.find(R"({"name":"Arial","is_monospace":false},)"), std::string::npos);
}

}  // namespace
}  // namespace quillora::platform
