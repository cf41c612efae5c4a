/*
 * Checks two readers: one turns the JSON of a connect request into a typed config or an error
 * text, the other splits a host as typed into name and port. The JSON tests cover the object and
 * array forms, the defaults and the three ways to log in. Refusals are compared by their full
 * message, so a change of wording fails here too. The readers differ on bad ports: the JSON one
 * refuses 70000, while the typed one falls back to the port it was given.
 */
#include <gtest/gtest.h>

#include "ssh/connect_config.hpp"

namespace quillora {
namespace {

Result<SshConnectConfig> read(std::string_view text) { return read_ssh_connect_config(json::parse(text)); }

TEST(SshConnectConfig, DefaultsApplyOnlyToAbsentKeys) {
    // The unknown key `extra` is ignored, and the missing port, cols, rows and term take their
    // defaults.
    auto config = read(R"({"host":"h","username":"u","auth":{"type":"Agent"},"extra":1})");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->host, "h");
    EXPECT_EQ(config->port, 22);
    EXPECT_EQ(config->cols, 80u);
    EXPECT_EQ(config->rows, 24u);
    EXPECT_EQ(config->term, "xterm-256color");
    EXPECT_TRUE(std::holds_alternative<SshAgentAuth>(config->auth));

    // Zero and the empty string are values, not gaps, so no default replaces them. Auth is given
    // in its array form, a pair of type and value in which Agent still needs the null.
    auto zeros = read(R"({"host":"h","port":0,"username":"u","auth":["Agent",null],"cols":0,"rows":0,"term":""})");
    ASSERT_TRUE(zeros) << zeros.error();
    EXPECT_EQ(zeros->port, 0);
    EXPECT_EQ(zeros->cols, 0u);
    EXPECT_EQ(zeros->term, "");
}

TEST(SshConnectConfig, PositionalFormMayEndEarlyAfterAuth) {
    // The array order is host, port, username, auth, cols, rows, term. The last three may be left
    // out, but an array that ends before auth is refused, as the table of refusals shows for
    // length 3.
    auto config = read(R"(["h", 2222, "u", {"type":"Password","value":"pw"}])");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(config->port, 2222);
    EXPECT_EQ(std::get<SshPasswordAuth>(config->auth).password, "pw");
    EXPECT_EQ(config->term, "xterm-256color");
}

TEST(SshConnectConfig, AuthVariants) {
    // The value comes before its type here, so the reader cannot depend on the order of the keys.
    // The extra key `x` is ignored.
    auto key = read(R"({"host":"h","username":"u","auth":{"value":{"path":"/k","x":1},"type":"KeyFile"}})");
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(std::get<SshKeyFileAuth>(key->auth).path, "/k");
    EXPECT_FALSE(std::get<SshKeyFileAuth>(key->auth).passphrase);

    // An empty passphrase is kept apart from a missing one: the optional holds an empty string
    // here and held nothing above.
    auto empty_pass =
        read(R"({"host":"h","username":"u","auth":{"type":"KeyFile","value":{"path":"/k","passphrase":""}}})");
    ASSERT_TRUE(empty_pass) << empty_pass.error();
    EXPECT_EQ(std::get<SshKeyFileAuth>(empty_pass->auth).passphrase, "");

    auto agent_null = read(R"({"host":"h","username":"u","auth":{"type":"Agent","value":null}})");
    ASSERT_TRUE(agent_null) << agent_null.error();
    EXPECT_TRUE(std::holds_alternative<SshAgentAuth>(agent_null->auth));
}

TEST(SshConnectConfig, RefusalsNameWhatIsWrong) {
    struct Case {
        const char* json;
        const char* error;
    };
    // A port has to fit 16 bits, so 70000 and -1 are reported as bad values, while 22.5 is a bad
    // type. Variant names are case-sensitive, which makes `password` unknown. Agent accepts a null
    // value but no string.
    const Case cases[] = {
        {R"({"username":"u","auth":{"type":"Agent"}})", "missing field `host`"},
        {R"({"host":"h","auth":{"type":"Agent"}})", "missing field `username`"},
        {R"({"host":"h","username":"u"})", "missing field `auth`"},
        {R"({"host":"h","port":70000,"username":"u","auth":{"type":"Agent"}})",
         "invalid value: integer `70000`, expected u16"},
        {R"({"host":"h","port":-1,"username":"u","auth":{"type":"Agent"}})",
         "invalid value: integer `-1`, expected u16"},
        {R"({"host":"h","port":22.5,"username":"u","auth":{"type":"Agent"}})",
         "invalid type: floating point `22.5`, expected u16"},
        {R"({"host":"h","username":"u","auth":{"type":"Agent"},"term":null})", "invalid type: null, expected a string"},
        {R"({"host":1,"username":"u","auth":{"type":"Agent"}})", "invalid type: integer `1`, expected a string"},
        {R"({"host":"h","username":"u","auth":{"type":"File","value":"x"}})",
         "unknown variant `File`, expected one of `Password`, `KeyFile`, `Agent`"},
        {R"({"host":"h","username":"u","auth":{"type":"password","value":"x"}})",
         "unknown variant `password`, expected one of `Password`, `KeyFile`, `Agent`"},
        {R"({"host":"h","username":"u","auth":{"value":"x"}})", "missing field `type`"},
        {R"({"host":"h","username":"u","auth":{"type":"Password"}})", "missing field `value`"},
        {R"({"host":"h","username":"u","auth":{"type":"Password","value":null}})",
         "invalid type: null, expected a string"},
        {R"({"host":"h","username":"u","auth":{"type":"KeyFile","value":{}}})", "missing field `path`"},
        {R"({"host":"h","username":"u","auth":{"type":"Agent","value":"x"}})",
         "invalid type: string \"x\", expected unit variant SshAuthMethod::Agent"},
        {R"({"host":"h","username":"u","auth":["Agent"]})",
         "invalid length 1, expected adjacently tagged enum SshAuthMethod"},
        {R"(["h", 22, "u"])", "invalid length 3, expected struct SshConnectConfig with 7 elements"},
        {R"(["h", 22, "u", ["Agent", null], 80, 24, "t", 1])", "invalid length 8, expected fewer elements in array"},
        {R"("h")", "invalid type: string \"h\", expected struct SshConnectConfig"},
    };
    for (const auto& c : cases) {
        auto config = read(c.json);
        // ASSERT ends the test at the first text that was accepted, because there would be no
        // error to compare on the next line.
        ASSERT_FALSE(config) << c.json;
        EXPECT_EQ(config.error(), c.error) << c.json;
    }
}

TEST(SshHostInput, NormalisesWhatTheUserTyped) {
    struct Case {
        const char* typed;
        const char* host;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"  ssh://root@example.com:2222/ ", "example.com", 2222},
        {"[fe80::1]:2200", "fe80::1", 2200},
        {"[fe80::1]", "fe80::1", 22},
        {"[fe80::1]x", "fe80::1", 22},
        {"[fe80::1]:", "fe80::1", 22},
        {"fe80::1", "fe80::1", 22},
        {"host:", "host", 22},
        {"host:abc", "host", 22},
        {"host:-1", "host", 22},
        {"host:70000", "host", 22},
        {"host:+2022", "host", 2022},
        {"host:0", "host", 0},
        {"SSH://host", "SSH", 22},
        {"a@b@host", "host", 22},
        {"host/path//", "host/path", 22},
        {"", "", 22},
    };
    for (const auto& c : cases) {
        // 22 is the fallback when no port is typed or the typed one is not a number that fits; a
        // typed 0 does fit and is returned.
        auto [host, port] = parse_host_input(c.typed, 22);
        EXPECT_EQ(host, c.host) << c.typed;
        EXPECT_EQ(port, c.port) << c.typed;
    }
}

}  // namespace
}  // namespace quillora
