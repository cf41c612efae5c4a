// Connects by password to servers that are not the peers' plain sshd: ones that take passwords
// only through keyboard-interactive prompts or not at all, that send a banner or messages full of
// terminal escapes, that talk before their version line or hang up early, and that allow only a
// few algorithms. What the user sees must say what happened, and nothing the server wrote may
// reach an event or the log raw.
#include <gtest/gtest.h>

#include "support/port_child.hpp"
#include "support/refusing_ssh_server.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::peer;
using Round = test::RefusingSshServer::PromptRound;

// tests/tools/odd_ssh_front.py with one behaviour, in front of the peers' sshd.
class OddFront {
public:
    // The behaviour goes to the script as one argument, with the port of the sshd to stand in
    // front of after it. A constructor cannot use ASSERT, so a front that does not start is only
    // recorded here: the test runs on with an empty port and its connect fails as well.
    explicit OddFront(const std::string& behaviour)
        : child_({"python3", std::string(QUILLORA_SOURCE_DIR) + "/tests/tools/odd_ssh_front.py", behaviour,
                  peer("SSH_PORT")}) {
        EXPECT_FALSE(child_.port().empty()) << "odd_ssh_front.py did not start";
    }
    const std::string& port() const { return child_.port(); }

private:
    test::PortChild child_;
};

class SshOddServer : public test::SshFixture {
protected:
    // Makes one password login to a port. What app_ holds from an earlier attempt is cleared
    // before the connect, not after, so that what this attempt reports stays there for the checks
    // that follow.
    CommandReply connect_password(const std::string& port, const std::string& password = peer("SSH_PASS")) {
        app_.clear();
        // The JSON is put together by hand, so the password has to go through json_quote: a quote
        // or backslash in it would otherwise break the request.
        return connect_with("{\"type\":\"Password\",\"value\":" + test::json_quote(password) + "}", port);
    }

    // Every event this test saw and the run's log file, with no escape character and no password.
    void expect_nothing_raw_or_secret(const std::string& password = peer("SSH_PASS")) {
        for (const auto& event : app_.events()) {
            EXPECT_EQ(event.payload_json.find('\x1b'), std::string::npos) << event.payload_json;
            EXPECT_EQ(event.payload_json.find("\\u001b"), std::string::npos) << event.payload_json;
            // The failure message gives the event's name and not its payload, so a leaked password
            // is not printed again in the test output.
            EXPECT_EQ(event.payload_json.find(password), std::string::npos) << event.event;
        }
        const std::string log = test::read_text(console_log_path());
        EXPECT_EQ(log.find('\x1b'), std::string::npos);
        EXPECT_EQ(log.find(password), std::string::npos);
    }

    // Builds the HOST:PORT part of the client's connect error, so it must keep the form that
    // message uses.
    std::string host_port(const std::string& port) const { return peer("SSH_HOST") + ":" + port; }
};

TEST_F(SshOddServer, ServersThatDoNotTakeThePasswordAsSuch) {
    test::PrivateSshd keys_only({"PasswordAuthentication no"}, "keys-only");
    // In sshd's configuration the comma means both methods, in that order: the right password is
    // accepted and still does not finish the login.
    test::PrivateSshd password_then_key({"AuthenticationMethods password,publickey"}, "password-then-key");
    struct Case {
        const char* name;
        std::uint16_t port;
        std::string error;
    } cases[] = {
        {"only public keys", keys_only.port(),
         "Authentication failed: the server does not take passwords; it accepts only publickey"},
        {"a key after the password", password_then_key.port(),
         "Authentication failed: the server took the password but also requires publickey"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each server has its own port, known only once it runs, so trust is set here for each
        // case and before the connect.
        trust_port(std::to_string(c.port));
        auto reply = connect_password(std::to_string(c.port));
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, c.error);
        EXPECT_EQ(connect_log().back(), c.error);
    }
    expect_nothing_raw_or_secret();
}

TEST_F(SshOddServer, KeyboardInteractiveLogins) {
    const std::string pass = peer("SSH_PASS");
    // The flag beside a prompt is the protocol's echo flag: false for a hidden answer such as a
    // password, true for one that may be shown, such as the login name.
    const std::pair<std::string, bool> password_prompt{"Password: ", false};
    struct Case {
        const char* name;
        // Each round holds the server's own texts, then its prompts, then the answers it expects.
        // The client sends the peers' password in every case, so "wrong password" is made by a
        // server that expects "something else".
        std::vector<Round> rounds;
        std::string error;  // empty: the login succeeds
    } cases[] = {
        {"one password prompt", {{"", "", {password_prompt}, {pass}}}, ""},
        {"a notice first, then the prompt", {{"", "Welcome", {}, {}}, {"", "", {{"Passwort: ", false}}, {pass}}}, ""},
        {"wrong password",
         {{"", "", {password_prompt}, {"something else"}}},
         "Authentication failed: invalid password"},
        {"the password asked for again",
         {{"", "", {password_prompt}, {pass}}, {"", "", {password_prompt}, {pass}}},
         "Authentication failed: invalid password"},
        {"a code after the password",
         {{"", "", {password_prompt}, {pass}}, {"", "", {{"Verification code: ", false}}, {"123456"}}},
         "Authentication failed: the server asks for more than the password ('Verification code:')"},
        {"user name and password in one round",
         {{"", "", {{"Login: ", true}, password_prompt}, {"user", pass}}},
         "Authentication failed: the server asks for more than the password ('Login:', 'Password:')"},
        {"expired password",
         {{"", "", {password_prompt}, {pass}},
          {"", "You are required to change your password immediately", {{"Current password: ", false}}, {pass}}},
         "Authentication failed: the server requires a new password for this account. Change it with another SSH "
         "client, then connect again."},
        {"escapes in a prompt",
         {{"", "", {password_prompt}, {pass}}, {"", "", {{"\x1b[2J\x1b[31mToken\x1b[0m:", false}}, {"1"}}},
         "Authentication failed: the server asks for more than the password ('\xEF\xBF\xBD[2J\xEF\xBF\xBD[31mToken"
         "\xEF\xBF\xBD[0m:')"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::RefusingSshServer server(peer("PEERS_DIR") + "/ssh/host_ed25519", pass,
                                       test::RefusingSshServer::TerminalAnswer::Refuse, c.rounds);
        trust_port(std::to_string(server.port()));
        auto reply = connect_password(std::to_string(server.port()));
        if (c.error.empty()) {
            // ASSERT leaves the whole test, not just this case: the disconnect below needs a
            // session that exists.
            ASSERT_TRUE(reply.ok) << reply.error;
            EXPECT_EQ(connect_log().back(), "PTY Shell ready. Connection established.");
            EXPECT_EQ(disconnect(reply).json, "null");
        } else {
            // Prompts are quoted without their trailing blank, "Verification code: " as
            // 'Verification code:'. Each escape character becomes U+FFFD (EF BF BD) and the text
            // around it stays, so the three in the Token prompt give three replacements.
            EXPECT_EQ(reply.error, c.error);
            EXPECT_EQ(connect_log().back(), c.error);
        }
    }
    expect_nothing_raw_or_secret();
}

TEST_F(SshOddServer, BannerFullOfEscapesReachesNoEventAndNoLog) {
    const fs::path banner = dir_ / "banner.txt";
    // Holds a clear screen, colour changes and a window title ended by the bell character. The
    // file must exist before the server that is pointed at it takes a connection.
    test::write_text(banner, "\x1b[2J\x1b[31mAuthorised use only\x1b[0m\x1b]0;owned\x07\r\n");
    test::PrivateSshd server({"Banner " + banner.string()}, "banner");
    const std::string id = connect_private(server);
    // Without a login the check below could pass with no banner ever received.
    ASSERT_FALSE(id.empty());
    expect_nothing_raw_or_secret();
}

TEST_F(SshOddServer, TalkBeforeTheVersionLineAndEarlyHangUps) {
    struct Case {
        // The doubled backslash hands the script the four characters \x1b, not the byte itself. In
        // the disconnect case two escapes and one bell are expected back as three U+FFFD.
        const char* behaviour;
        std::string error;  // a prefix after "Failed to connect to HOST:PORT: "; empty: the login succeeds
    } cases[] = {
        {"pre-banner=3,60", ""},
        {"pre-banner=20,1000", ""},
        {"close-after-version", "the server closed the connection"},
        {"disconnect=\\x1b[31mgo away\\x1b]0;title\\x07 now",
         "Received SSH_MSG_DISCONNECT: 2:\xEF\xBF\xBD[31mgo away\xEF\xBF\xBD]0;title\xEF\xBF\xBD now"},
        {"bad-version=HTTP/1.1 400 \\x1b[2J Bad Request", "the server closed the connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        OddFront front(c.behaviour);
        trust_port(front.port());
        auto reply = connect_password(front.port());
        if (c.error.empty()) {
            ASSERT_TRUE(reply.ok) << reply.error;
            EXPECT_EQ(disconnect(reply).json, "null");
        } else {
            EXPECT_FALSE(reply.ok);
            EXPECT_TRUE(reply.error.starts_with("Failed to connect to " + host_port(front.port()) + ": " + c.error))
                << reply.error;
        }
    }
    expect_nothing_raw_or_secret();
}

TEST_F(SshOddServer, ServersWithOnlyAFewAlgorithms) {
    // Each inner list is the configuration of one server. It must not be empty, as its first line
    // names the case. The chacha20-poly1305 cipher authenticates its own packets, so no MACs line
    // goes with it.
    const std::vector<std::vector<std::string>> configs{
        {"Ciphers aes256-ctr", "MACs hmac-sha2-512"},
        {"Ciphers chacha20-poly1305@openssh.com"},
        {"KexAlgorithms curve25519-sha256", "HostKeyAlgorithms ssh-ed25519"},
    };
    for (const auto& lines : configs) {
        SCOPED_TRACE(lines.front());
        test::PrivateSshd server(lines, "algorithms");
        const std::string id = connect_private(server);
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(call("ssh_disconnect", "{\"sessionId\":" + test::json_quote(id) + "}").json, "null");
    }
}

}  // namespace
}  // namespace quillora
