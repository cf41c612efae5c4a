// The profile list's reader and writer: exact file bytes, and the refusals with their place.
#include <gtest/gtest.h>

#include "keychain/profile.hpp"

namespace quillora::keychain {
namespace {

// Pins the JSON form of saved profiles in both directions. This sample sets each field to
// something other than its default, so a field lost in writing or reading shows up. The writer
// test compares exact bytes and reads them back; the reader tests then cover what is tolerated and
// the exact text and position of refusals. The last test applies the record rules to values
// already parsed, where no position exists.
SavedConnectionProfile sample() {
    SavedConnectionProfile p;
    p.id = "p-1";
    p.name = "Prod \"eu\" \\ Zürich ✓";
    p.group = "Work";
    p.protocol = "ftps";
    p.host = "ftp.example.com";
    p.port = 990;
    p.username = "ops";
    p.auth_type = "KeyFile";
    p.key_path = "/home/ops/.ssh/id_ed25519";
    p.has_saved_secret = true;
    p.default_remote_path = "/srv";
    p.allow_invalid_certs = true;
    // The largest 64-bit unsigned value, which would change if it passed through a double or a
    // signed integer on the way.
    p.created_at = 18446744073709551615ull;
    return p;
}

TEST(ProfileWriter, WritesTheExactFileBytes) {
    // Only the fields a record cannot do without get meaningful values, so the second half of the
    // expected text shows the defaults, with null for absent optional fields.
    SavedConnectionProfile second;
    second.id = std::string("ctl\n\t\x01\x1f\x7f", 8) + std::string(1, '\0') + "end";
    second.host = "h";
    second.username = "u";
    const std::string expected =
        "[\n"
        "  {\n"
        "    \"id\": \"p-1\",\n"
        "    \"name\": \"Prod \\\"eu\\\" \\\\ Zürich ✓\",\n"
        "    \"group\": \"Work\",\n"
        "    \"protocol\": \"ftps\",\n"
        "    \"host\": \"ftp.example.com\",\n"
        "    \"port\": 990,\n"
        "    \"username\": \"ops\",\n"
        "    \"auth_type\": \"KeyFile\",\n"
        "    \"key_path\": \"/home/ops/.ssh/id_ed25519\",\n"
        "    \"has_saved_secret\": true,\n"
        "    \"default_remote_path\": \"/srv\",\n"
        "    \"allow_invalid_certs\": true,\n"
        "    \"created_at\": 18446744073709551615\n"
        "  },\n"
        "  {\n"
        "    \"id\": \"ctl\\n\\t\\u0001\\u001f\x7f\\u0000end\",\n"
        "    \"name\": \"\",\n"
        "    \"group\": null,\n"
        "    \"protocol\": \"sftp\",\n"
        "    \"host\": \"h\",\n"
        "    \"port\": 22,\n"
        "    \"username\": \"u\",\n"
        "    \"auth_type\": \"Password\",\n"
        "    \"key_path\": null,\n"
        "    \"has_saved_secret\": false,\n"
        "    \"default_remote_path\": null,\n"
        "    \"allow_invalid_certs\": false,\n"
        "    \"created_at\": 0\n"
        "  }\n"
        "]";
    ProfileList list{sample(), second};
    EXPECT_EQ(write_profile_list(list), expected);
    // An empty list has no line breaks inside its brackets, unlike the indented form above.
    EXPECT_EQ(write_profile_list({}), "[]");

    auto back = read_profile_list(expected);
    ASSERT_TRUE(back) << back.error();
    // Reading the text back must give equal records, including the NUL in the id and the largest
    // created_at.
    EXPECT_EQ(*back, list);
}

TEST(ProfileReader, FillsDefaultsSkipsUnknownKeysAndKeepsValuesUnchanged) {
    // The keys come in another order than the writer's, and the unknown "extra" holds an "id" of
    // its own, which must be skipped with it and not taken as the profile's id.
    auto read = read_profile_list(
        " \r\n\t[{\"username\":\"  u \",\"extra\":{\"deep\":[1,2.5,{\"x\":null}],\"id\":\"ignored\"},"
        "\"host\":\"h\",\"id\":\"a\",\"Port\":1,\"protocol\":\"SCP\",\"group\":null,"
        "\"name\":\"\\u00e9\\ud83d\\ude00\\/\"}]\n ");
    ASSERT_TRUE(read) << read.error();
    ASSERT_EQ(read->size(), 1u);
    const SavedConnectionProfile& p = read->front();
    EXPECT_EQ(p.id, "a");
    // Blanks around the name survive, and the unlisted-looking protocol "SCP" below is neither
    // lower-cased nor refused.
    EXPECT_EQ(p.username, "  u ");
    EXPECT_EQ(p.protocol, "SCP");
    EXPECT_EQ(p.port, 22);  // "Port" is another key
    EXPECT_EQ(p.auth_type, "Password");
    EXPECT_EQ(p.name, "é😀/");
    EXPECT_FALSE(p.group);
    EXPECT_EQ(p.created_at, 0u);

    auto empty = read_profile_list("[ ]");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(ProfileReader, RefusesWithTheRecordMessageAndThePlace) {
    // An open record of 36 characters, so the expected columns can be counted from it. For
    // ",\"port\":22.0" the number fills columns 45 to 48 and the error is placed at 49, just after
    // it; 65536 ends at 49 and is reported at 50.
    const std::string head = "[{\"id\":\"a\",\"host\":\"h\",\"username\":\"u\"";
    struct Case {
        std::string text;
        // Empty when the text must be accepted, as for an unknown key given twice; a known key
        // given twice is refused.
        std::string error;
    } cases[] = {
        {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
        {"[\n  {\"id\":\"a\",\"host\":\"h\"}\n]", "missing field `username` at line 2 column 24"},
        {"[{\"host\":\"h\",\"username\":\"u\"}]", "missing field `id` at line 1 column 29"},
        {"[{\"ID\":\"a\",\"host\":\"h\",\"username\":\"u\"}]", "missing field `id` at line 1 column 38"},
        {head + ",\"id\":\"b\"}]", "duplicate field `id` at line 1 column 42"},
        {head + ",\"extra\":1,\"extra\":2}]", ""},
        {"[]x", "trailing characters at line 1 column 3"},
        {"[] \n ]", "trailing characters at line 2 column 2"},
        {head + ",\"port\":22.0}]", "invalid type: floating point `22.0`, expected u16 at line 1 column 49"},
        {head + ",\"port\":65536}]", "invalid value: integer `65536`, expected u16 at line 1 column 50"},
        {head + ",\"port\":-1}]", "invalid value: integer `-1`, expected u16 at line 1 column 47"},
        {head + ",\"created_at\":\"5\"}]", "invalid type: string \"5\", expected u64 at line 1 column 54"},
        {head + ",\"has_saved_secret\":1}]", "invalid type: integer `1`, expected a boolean at line 1 column 58"},
        {head + ",\"group\":5}]", "invalid type: integer `5`, expected a string at line 1 column 47"},
        {head + ",\"name\":null}]", "invalid type: null, expected a string at line 1 column 49"},
        {"{}", "invalid type: map, expected a sequence at line 1 column 1"},
        {"[\"x\"]", "invalid type: string \"x\", expected struct SavedConnectionProfile at line 1 column 5"},
        {"[{\"id\":\"a\"", "EOF while parsing an object at line 1 column 11"},
        {"[" + head.substr(1) + "},]", "trailing comma at line 1 column 39"},
        {"[{\"id\":\"a\tb\"}]", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 10"},
        {"", "EOF while parsing a value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        auto read = read_profile_list(c.text);
        if (c.error.empty()) {
            EXPECT_TRUE(read) << c.text << ": " << read.error();
            continue;
        }
        // Stops the test when the text was accepted, because error() may be asked only of a failed
        // result.
        ASSERT_FALSE(read) << c.text;
        EXPECT_EQ(read.error(), c.error) << c.text;
    }
}

TEST(ProfileReader, ArgumentRecordsFollowTheSameRulesWithoutAPlace) {
    // Starts from a parsed value instead of text, the form in which a record arrives as a command
    // argument.
    auto ok = read_profile_value(json::parse(R"({"id":"a","host":"h","username":"u","port":2222,"x":[1]})"));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->port, 2222);

    // The messages match the text reader's but carry no line or column. A fraction is shown in the
    // form 2.25E1, since the characters it was written with are gone after parsing; the text
    // reader above repeats 22.0 as written.
    struct Case {
        const char* json;
        const char* error;
    } cases[] = {
        {R"({"id":"a","host":"h"})", "missing field `username`"},
        {R"({"id":"a","host":"h","username":"u","port":22.5})", "invalid type: floating point `2.25E1`, expected u16"},
        {R"({"id":7,"host":"h","username":"u"})", "invalid type: integer `7`, expected a string"},
        {R"([])", "invalid type: sequence, expected struct SavedConnectionProfile"},
    };
    for (const auto& c : cases) {
        auto read = read_profile_value(json::parse(c.json));
        ASSERT_FALSE(read) << c.json;
        EXPECT_EQ(read.error(), c.error) << c.json;
    }
    // One bad record refuses the whole list, though the first is complete. The second lacks both
    // host and username, and the error names host, the first of the two.
    auto list = read_profile_list_value(json::parse(R"([{"id":"a","host":"h","username":"u"},{"id":"b"}])"));
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "missing field `host`");
}

}  // namespace
}  // namespace quillora::keychain
