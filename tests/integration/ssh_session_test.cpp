// SSH connect, host-key trust and the terminal, against the real sshd of tests/peers (and, where
// the server's own key must change, a private sshd started here).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "support/ssh_teardown.hpp"
#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "platform/folders.hpp"
#include "ssh/loop.hpp"
#include "ssh/timings.hpp"
#include "support/peers_env.hpp"
#include "support/recording_app.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillora::test::peer;

std::string run_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// "SHA256:..." as ssh-keygen prints it for a public key file.
std::string keygen_fingerprint(const fs::path& public_key) {
    std::istringstream words(run_output("ssh-keygen -lf '" + public_key.string() + "' -E sha256"));
    std::string bits, fingerprint;
    words >> bits >> fingerprint;
    return fingerprint;
}

std::string quote(std::string_view text) { return json::serialize(json::string(text)); }

std::string config_json(const std::string& host, const std::string& port, const std::string& password) {
    return "{\"config\":{\"host\":" + quote(host) + ",\"port\":" + port + ",\"username\":" + quote(peer("SSH_USER")) +
           ",\"auth\":{\"type\":\"Password\",\"value\":" + quote(password) + "}}}";
}

class SshPeer : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("quillora-ssh-" + std::to_string(::getpid()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        platform::set_data_dir_override(dir_);
        saved_timings_ = ssh_timings();
        // A loaded machine must not fail tests that are not about the budget; those set it back.
        ssh_timings().connect_budget = 60s;
        // The log of a failed test tells where a connect stood.
        static bool logging = [] {
            LogOptions options;
            options.console = stderr;
            return init_logging(options).has_value();
        }();
        (void)logging;
    }
    void TearDown() override {
        EXPECT_TRUE(test::disconnect_all_ssh(state_, app_));
        ssh_timings() = saved_timings_;
        fs::remove_all(dir_);
    }

    CommandReply call(std::string_view name, const std::string& args) { return invoke(state_, app_, name, args); }

    std::string default_config() const { return config_json(peer("SSH_HOST"), peer("SSH_PORT"), peer("SSH_PASS")); }
    std::string store_key() const { return peer("SSH_HOST") + ":" + peer("SSH_PORT"); }

    // Trusts the peer's key up front, so the connect asks nothing.
    void trust_peer() {
        std::ofstream(dir_ / "known_hosts.json")
            << R"({"hosts":{")" << store_key() << R"(":[{"algorithm":"ssh-ed25519","fingerprint":")"
            << keygen_fingerprint(peer("SSH_HOST_KEY_PUB")) << R"("}]}})";
    }

    std::string connect() {
        auto reply = call("ssh_connect", default_config());
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : std::string();
    }

    // Starts a connect on its own thread; the test answers the questions meanwhile.
    std::future<CommandReply> connect_async(std::string args) {
        return std::async(std::launch::async, [this, args] { return call("ssh_connect", args); });
    }

    json::object prompt(std::size_t n = 1) {
        EXPECT_TRUE(app_.wait_for_event("ssh:host_key_prompt", n, 20s));
        auto payloads = app_.payloads("ssh:host_key_prompt");
        return payloads.size() >= n ? json::parse(payloads[n - 1]).as_object() : json::object();
    }

    bool respond(const json::object& question, bool accept) {
        auto reply = call("ssh_host_key_respond", "{\"requestId\":" + json::serialize(question.at("request_id")) +
                                                      ",\"accept\":" + (accept ? "true" : "false") + "}");
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.json == "true";
    }

    std::vector<std::string> connect_log() const {
        std::vector<std::string> lines;
        for (const auto& p : app_.payloads("ssh:connect_log")) lines.emplace_back(json::parse(p).as_string());
        return lines;
    }

    // The connect log's last line; empty when the connect logged nothing (a failed call).
    std::string last_connect_line() const {
        const auto lines = connect_log();
        return lines.empty() ? std::string{} : lines.back();
    }

    CommandReply write(const std::string& id, const std::string& text) {
        return call("ssh_write_stdin", "{\"sessionId\":" + quote(id) + ",\"data\":" + quote(text) + "}");
    }

    std::string history(const std::string& id) {
        auto reply = call("ssh_get_history", "{\"sessionId\":" + quote(id) + "}");
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : std::string();
    }

    bool history_contains(const std::string& id, const std::string& needle, std::chrono::seconds limit = 15s) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            if (history(id).find(needle) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::string channel_text(std::uint64_t channel) const {
        auto bytes = app_.channel_bytes(channel);
        return std::string(bytes.begin(), bytes.end());
    }

    bool channel_contains(std::uint64_t channel, const std::string& needle, std::chrono::seconds limit = 15s) {
        return app_.wait_until([&](const auto&) { return channel_text(channel).find(needle) != std::string::npos; },
                               limit);
    }

    std::vector<json::object> sessions() {
        auto reply = call("ssh_list_sessions", "{}");
        EXPECT_TRUE(reply.ok) << reply.error;
        std::vector<json::object> out;
        json::value listed = json::parse(reply.ok ? reply.json : "[]");
        for (auto& v : listed.as_array()) out.push_back(v.as_object());
        return out;
    }

    fs::path dir_;
    AppState state_;
    testing::RecordingApp app_;
    SshTimings saved_timings_;
};

// ---------------------------------------------------------------- host keys

TEST_F(SshPeer, FirstConnectAsksAboutTheKeyAndTheSecondDoesNot) {
    auto pending = connect_async(default_config());
    auto question = prompt();
    EXPECT_EQ(question.at("host").as_string(), peer("SSH_HOST"));
    EXPECT_EQ(question.at("port").to_number<int>(), std::stoi(peer("SSH_PORT")));
    EXPECT_EQ(question.at("algorithm").as_string(), "ssh-ed25519");
    EXPECT_EQ(question.at("fingerprint").as_string(), keygen_fingerprint(peer("SSH_HOST_KEY_PUB")));
    EXPECT_EQ(question.at("status").as_string(), "unknown");
    EXPECT_TRUE(question.at("old_fingerprint").is_null());
    EXPECT_TRUE(respond(question, true));
    auto reply = pending.get();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_FALSE(respond(question, true));  // already answered

    EXPECT_EQ(read_file(dir_ / "known_hosts.json"), "{\n  \"hosts\": {\n    \"" + store_key() +
                                                        "\": [\n      {\n        \"algorithm\": \"ssh-ed25519\",\n"
                                                        "        \"fingerprint\": \"" +
                                                        keygen_fingerprint(peer("SSH_HOST_KEY_PUB")) +
                                                        "\"\n      }\n    ]\n  }\n}");

    connect();
    EXPECT_EQ(app_.payloads("ssh:host_key_prompt").size(), 1u);
}

// The user's own OpenSSH known-hosts file, whatever its lines say of this server (hashed, with a
// port, revoked, a certificate authority), neither trusts nor refuses its key: our store decides.
TEST_F(SshPeer, TheUsersOpenSshKnownHostsFileIsNotConsulted) {
    fs::path home = dir_ / "home";
    fs::create_directories(home / ".ssh");
    const std::string key =
        read_file(peer("SSH_HOST_KEY_PUB")).substr(0, read_file(peer("SSH_HOST_KEY_PUB")).rfind(' '));
    const fs::path known = home / ".ssh" / "known_hosts";
    std::ofstream(known) << "[" << peer("SSH_HOST") << "]:" << peer("SSH_PORT") << " " << key << "\n";
    run_output("ssh-keygen -q -H -f '" + known.string() + "' 2>&1");
    std::ofstream(known, std::ios::app) << "[" << peer("SSH_HOST") << "]:" << peer("SSH_PORT") << " " << key << "\n"
                                        << "@revoked * " << key << "\n@cert-authority * " << key << "\n";
    ASSERT_NE(read_file(known).find("|1|"), std::string::npos) << read_file(known);
    const char* saved_home = std::getenv("HOME");
    const std::string saved = saved_home ? saved_home : "";
    ::setenv("HOME", home.c_str(), 1);

    auto pending = connect_async(default_config());
    auto question = prompt();
    EXPECT_EQ(question.at("status").as_string(), "unknown");
    EXPECT_TRUE(respond(question, true));
    auto reply = pending.get();
    EXPECT_TRUE(reply.ok) << reply.error;
    if (saved_home)
        ::setenv("HOME", saved.c_str(), 1);
    else
        ::unsetenv("HOME");
}

TEST_F(SshPeer, AnswerGivenAfterTheConnectBudgetStillConnects) {
    ssh_timings().connect_budget = 3s;
    auto pending = connect_async(default_config());
    auto question = prompt();
    // Twice the budget with the question open: a budget that went on counting would end the connect.
    EXPECT_EQ(pending.wait_for(2 * ssh_timings().connect_budget), std::future_status::timeout);
    EXPECT_TRUE(respond(question, true));
    auto reply = pending.get();
    EXPECT_TRUE(reply.ok) << reply.error;
}

TEST_F(SshPeer, UnansweredQuestionFailsTheConnect) {
    ssh_timings().host_key_answer = 1s;
    auto pending = connect_async(default_config());
    auto question = prompt();
    auto reply = pending.get();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Host key verification failed: the server's key was not accepted.");
    EXPECT_FALSE(respond(question, true));
    EXPECT_FALSE(fs::exists(dir_ / "known_hosts.json"));
}

// A throw-away sshd whose host key this test owns, so it can change between connects. Its log
// shows whether the client ever tried to log in.
class PrivateSshd {
public:
    explicit PrivateSshd(fs::path dir) : dir_(std::move(dir)) {
        fs::create_directories(dir_ / "run" / "sshd");
        fs::permissions(dir_ / "run", fs::perms(0755));
        fs::permissions(dir_ / "run" / "sshd", fs::perms(0755));
        int probe = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
        ::close(probe);
        regenerate_key();
    }
    ~PrivateSshd() { stop(); }

    void regenerate_key() {
        fs::remove(key());
        fs::remove(key().string() + ".pub");
        run_output("ssh-keygen -q -t ed25519 -N '' -f '" + key().string() + "'");
    }

    void start() {
        std::ofstream(dir_ / "sshd_config")
            << "Port " << port_ << "\nListenAddress 127.0.0.1\nHostKey " << key().string() << "\nPidFile "
            << (dir_ / "sshd.pid").string()
            << "\nUsePAM no\nPasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
               "LogLevel DEBUG1\n";
        std::string script = "mount --bind '" + (dir_ / "run").string() + "' /run && exec /usr/sbin/sshd -D -e -f '" +
                             (dir_ / "sshd_config").string() + "' 2>>'" + log().string() + "'";
        const char* argv[] = {"unshare", "-m", "--propagation", "private", "bash", "-c", script.c_str(), nullptr};
        ASSERT_EQ(::posix_spawnp(&pid_, "unshare", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        for (int i = 0; i < 100; ++i) {
            int s = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port_);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bool up = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            ::close(s);
            if (up) return;
            std::this_thread::sleep_for(50ms);
        }
        FAIL() << "private sshd did not start: " << read_file(log());
    }

    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    // Until the server has no connection left: sshd serves each in a process of its own, which
    // has written its log lines when it ends.
    bool wait_until_no_connection() const {
        const fs::path children = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/children";
        for (int i = 0; i < 2000; ++i) {
            if (read_file(children).find_first_not_of(' ') == std::string::npos) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

    std::string port() const { return std::to_string(port_); }
    fs::path key() const { return dir_ / "host_ed25519"; }
    fs::path log() const { return dir_ / "sshd.log"; }

private:
    fs::path dir_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

TEST_F(SshPeer, RegeneratedServerKeyIsAChangedKey) {
    PrivateSshd server(dir_ / "private-sshd");
    server.start();
    const std::string args = config_json("127.0.0.1", server.port(), "not-the-password");

    // Refused: the connect ends before any credential is sent.
    auto refused = connect_async(args);
    auto first = prompt(1);
    EXPECT_EQ(first.at("status").as_string(), "unknown");
    EXPECT_TRUE(respond(first, false));
    auto reply = refused.get();
    EXPECT_EQ(reply.error, "Host key verification failed: the server's key was not accepted.");
    EXPECT_EQ(last_connect_line(), "Host key verification failed: the server's key was not accepted.");
    EXPECT_TRUE(server.wait_until_no_connection()) << read_file(server.log());
    EXPECT_EQ(read_file(server.log()).find("userauth"), std::string::npos) << read_file(server.log());

    // Accepted: the key is stored (the login itself fails on this server).
    auto accepted = connect_async(args);
    auto second = prompt(2);
    const std::string old_fingerprint(second.at("fingerprint").as_string());
    EXPECT_EQ(old_fingerprint, keygen_fingerprint(server.key().string() + ".pub"));
    EXPECT_TRUE(respond(second, true));
    EXPECT_EQ(accepted.get().error, "Authentication failed: invalid password");

    server.stop();
    server.regenerate_key();
    server.start();
    auto changed = connect_async(args);
    auto third = prompt(3);
    EXPECT_EQ(third.at("status").as_string(), "changed");
    EXPECT_EQ(third.at("old_fingerprint").as_string(), old_fingerprint);
    EXPECT_EQ(third.at("fingerprint").as_string(), keygen_fingerprint(server.key().string() + ".pub"));
    EXPECT_TRUE(respond(third, false));
    EXPECT_EQ(changed.get().error, "Host key verification failed: the server's key has changed and was not accepted.");
    // The refusal leaves the trusted key as it was.
    auto known = json::parse(read_file(dir_ / "known_hosts.json")).at("hosts").at("127.0.0.1:" + server.port());
    ASSERT_EQ(known.as_array().size(), 1u);
    EXPECT_EQ(known.as_array()[0].at("fingerprint").as_string(), old_fingerprint);
}

// ---------------------------------------------------------------- connect steps

TEST_F(SshPeer, ConnectLogOfAGoodAndABadPassword) {
    trust_peer();
    const std::string at = peer("SSH_HOST") + ":" + peer("SSH_PORT");
    const std::string authenticating = "Authenticating as '" + peer("SSH_USER") + "' (password)...";

    auto bad = call("ssh_connect", config_json(peer("SSH_HOST"), peer("SSH_PORT"), "wrong"));
    EXPECT_EQ(bad.error, "Authentication failed: invalid password");
    EXPECT_EQ(connect_log(), (std::vector<std::string>{"Connecting to SSH server at " + at + "...",
                                                       "Establishing TCP socket & SSH transport handshake...",
                                                       authenticating, "Authentication failed: invalid password"}));
    app_.clear();

    std::string id = connect();
    EXPECT_EQ(connect_log(),
              (std::vector<std::string>{"Connecting to SSH server at " + at + "...",
                                        "Establishing TCP socket & SSH transport handshake...", authenticating,
                                        "Authentication verified. Opening channel & requesting PTY shell...",
                                        "PTY Shell ready. Connection established."}));
    EXPECT_TRUE(
        std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
}

TEST_F(SshPeer, ListenerThatNeverAnswersTimesOut) {
    ssh_timings().connect_budget = 2s;  // short here; the text names the product's own 10 s
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);  // the kernel completes the handshake; nobody ever speaks
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));

    auto reply = call("ssh_connect", config_json("127.0.0.1", port, "x"));
    EXPECT_EQ(reply.error, "Connection to 127.0.0.1:" + port + " timed out after 10 seconds");
    EXPECT_EQ(last_connect_line(), "Establishing TCP socket & SSH transport handshake...");
    ::close(listener);
}

TEST_F(SshPeer, RefusedPortNamesTheLibraryError) {
    PrivateSshd unused(dir_ / "unused");  // a free port nobody listens on
    auto reply = call("ssh_connect", config_json("127.0.0.1", unused.port(), "x"));
    EXPECT_TRUE(reply.error.starts_with("Failed to connect to 127.0.0.1:" + unused.port() + ": ")) << reply.error;
}

// Sockets this process holds open.
std::size_t open_sockets() {
    std::size_t count = 0;
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
        if (fs::read_symlink(it->path(), ec).string().starts_with("socket:")) ++count;
    return count;
}

// Each connect opens its transport socket itself: whether the login is refused, the host key is
// refused or the session ends by a disconnect, the socket is closed once the connection is over.
TEST_F(SshPeer, ConnectsThatEndAnyWayLeaveNoSocketOpen) {
    trust_peer();
    ASSERT_TRUE(wait_for_ssh_idle(20s));
    const std::size_t before = open_sockets();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        EXPECT_FALSE(call("ssh_connect", config_json(peer("SSH_HOST"), peer("SSH_PORT"), "wrong")).ok);
        std::string id = connect();
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(call("ssh_disconnect", "{\"sessionId\":" + quote(id) + "}").json, "null");
    }
    {
        PrivateSshd server(dir_ / "untrusted");
        server.start();
        auto pending = connect_async(config_json("127.0.0.1", server.port(), peer("SSH_PASS")));
        EXPECT_TRUE(respond(prompt(), false));
        EXPECT_FALSE(pending.get().ok);
    }
    ASSERT_TRUE(wait_for_ssh_idle(20s));
    EXPECT_EQ(open_sockets(), before);
}

// ---------------------------------------------------------------- the terminal

TEST_F(SshPeer, AttachAnswersTheHistoryThenStreams) {
    trust_peer();
    std::string id = connect();
    ASSERT_TRUE(write(id, "echo h''i\n").ok);
    ASSERT_TRUE(history_contains(id, "hi\r\n"));

    auto attached = call("ssh_attach_stdout", "{\"sessionId\":" + quote(id) + ",\"onData\":{\"__channel\":5}}");
    ASSERT_TRUE(attached.ok) << attached.error;
    ASSERT_TRUE(attached.raw);
    std::string snapshot(attached.raw->begin(), attached.raw->end());
    EXPECT_NE(snapshot.find("hi\r\n"), std::string::npos);
    const auto events_before = app_.payloads("ssh:stdout:" + id).size();

    std::vector<std::uint8_t> input{'e', 'c', 'h', 'o', ' ', 'b', 'y', '\'', '\'', 't', 'e', 's', '\n'};
    std::string bytes_args = "{\"sessionId\":" + quote(id) + ",\"data\":[";
    for (std::size_t i = 0; i < input.size(); ++i) bytes_args += (i ? "," : "") + std::to_string(input[i]);
    ASSERT_TRUE(call("ssh_write_stdin_bytes", bytes_args + "]}").ok);
    EXPECT_TRUE(channel_contains(5, "bytes\r\n"));
    EXPECT_EQ(app_.payloads("ssh:stdout:" + id).size(), events_before);
    // Snapshot and stream together hold every byte, once, when compared after the shell's last
    // output (its next prompt may still be on the way, so each look compares what it read once).
    const auto end = std::chrono::steady_clock::now() + 15s;
    std::string streamed = snapshot + channel_text(5), kept = history(id);
    while (streamed != kept && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(20ms);
        streamed = snapshot + channel_text(5);
        kept = history(id);
    }
    EXPECT_EQ(streamed, kept);
}

TEST_F(SshPeer, ResizeReachesTheRemoteTerminal) {
    trust_peer();
    std::string id = connect();
    ASSERT_TRUE(call("ssh_resize_pty", "{\"sessionId\":" + quote(id) + ",\"cols\":100,\"rows\":30}").ok);
    ASSERT_TRUE(write(id, "stty size\n").ok);
    EXPECT_TRUE(history_contains(id, "30 100\r\n")) << history(id);
}

TEST_F(SshPeer, MegabyteOfOutputLeavesTheHistoryBounded) {
    trust_peer();
    std::string id = connect();
    ASSERT_TRUE(write(id, "head -c 1048576 /dev/zero | tr '\\0' a; echo; echo EN''D\n").ok);
    ASSERT_TRUE(history_contains(id, "END\r\n", 30s));
    std::string text = history(id);
    EXPECT_LE(text.size(), 327'680u);
    EXPECT_GE(text.size(), 327'680u - 65'536u);
}

TEST_F(SshPeer, ShellExitEndsTheSessionOnce) {
    trust_peer();
    std::string id = connect();
    std::string other = connect();
    ASSERT_TRUE(write(id, "exit\n").ok);
    ASSERT_TRUE(app_.wait_for_event("ssh:exit:" + id));
    EXPECT_EQ(app_.payloads("ssh:exit:" + id), std::vector<std::string>{"null"});

    EXPECT_EQ(write(id, "x").error, "Failed to send STDIN: channel closed");
    EXPECT_EQ(call("ssh_resize_pty", "{\"sessionId\":" + quote(id) + ",\"cols\":1,\"rows\":1}").error,
              "Failed to resize PTY: channel closed");
    auto listed = sessions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("session_id").as_string(), other);
    EXPECT_EQ(json::serialize(listed[0]), "{\"session_id\":\"" + other + "\",\"host\":\"" + peer("SSH_HOST") +
                                              "\",\"port\":" + peer("SSH_PORT") + ",\"username\":\"" +
                                              peer("SSH_USER") + "\",\"protocol\":\"sftp\"}");
    // The ended session keeps its history until it is disconnected.
    auto attached = call("ssh_attach_stdout", "{\"sessionId\":" + quote(id) + ",\"onData\":{\"__channel\":3}}");
    EXPECT_TRUE(attached.ok && attached.raw && !attached.raw->empty());

    EXPECT_EQ(call("ssh_disconnect", "{\"sessionId\":" + quote(id) + "}").json, "null");
    EXPECT_EQ(write(id, "x").error, "Session '" + id + "' not found");
    ASSERT_TRUE(call("ssh_disconnect", "{\"sessionId\":" + quote(other) + "}").ok);
    ASSERT_TRUE(wait_for_ssh_idle(20s));  // no loop left that could send more
    EXPECT_EQ(app_.payloads("ssh:exit:" + id).size(), 1u);
    EXPECT_TRUE(app_.channel_bytes(3).empty());
}

TEST_F(SshPeer, DisconnectEndsTheSessionWithoutAnExitEvent) {
    trust_peer();
    std::string id = connect();
    ASSERT_TRUE(write(id, "echo still-here\n").ok);
    ASSERT_EQ(sessions().size(), 1u);
    EXPECT_EQ(call("ssh_disconnect", "{\"sessionId\":" + quote(id) + "}").json, "null");
    EXPECT_TRUE(sessions().empty());
    EXPECT_TRUE(wait_for_ssh_idle(20s));
    EXPECT_TRUE(app_.payloads("ssh:exit:" + id).empty());
    EXPECT_EQ(call("ssh_disconnect", "{\"sessionId\":" + quote(id) + "}").json, "null");
    EXPECT_EQ(call("ssh_get_history", "{\"sessionId\":" + quote(id) + "}").error, "Session '" + id + "' not found");
}

TEST_F(SshPeer, SessionListHoldsSshBeforeFtpAndDisconnectEndsEither) {
    trust_peer();
    auto ftp = call("ftp_connect", "{\"host\":" + quote(peer("FTP_HOST")) + ",\"port\":" + peer("FTP_PYFTPD_PORT") +
                                       ",\"username\":" + quote(peer("FTP_PYFTPD_USER")) +
                                       ",\"password\":" + quote(peer("FTP_PYFTPD_PASS")) + ",\"secure\":false}");
    ASSERT_TRUE(ftp.ok) << ftp.error;
    std::string ftp_id(json::parse(ftp.json).as_string());
    std::string first = connect();
    std::string second = connect();

    auto listed = sessions();
    ASSERT_EQ(listed.size(), 3u);
    std::set<std::string> ssh_ids{std::string(listed[0].at("session_id").as_string()),
                                  std::string(listed[1].at("session_id").as_string())};
    EXPECT_EQ(ssh_ids, (std::set<std::string>{first, second}));
    EXPECT_EQ(listed[0].at("protocol").as_string(), "sftp");
    EXPECT_EQ(listed[2].at("session_id").as_string(), ftp_id);
    EXPECT_EQ(listed[2].at("protocol").as_string(), "ftp");

    EXPECT_EQ(call("ssh_disconnect", "{\"sessionId\":" + quote(ftp_id) + "}").json, "null");
    EXPECT_EQ(call("ssh_disconnect", "{\"sessionId\":" + quote(first) + "}").json, "null");
    listed = sessions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("session_id").as_string(), second);
}

// The local port of this process's one connection to the peer; empty when there is none.
std::string our_local_port() {
    std::string ours = run_output("ss -Htnp state established dst 127.0.0.1:" + peer("SSH_PORT"));
    std::smatch match;
    std::regex local_port(R"(127\.0\.0\.1:(\d+)\s+127\.0\.0\.1:\d+\s+users:\(\(.*pid=)" + std::to_string(::getpid()) +
                          ",");
    return std::regex_search(ours, match, local_port) ? match[1].str() : std::string();
}

// What the server's side of that connection shows: "Recv-Q Send-Q local peer users:((...pid=...))".
std::string server_side_line() {
    const std::string port = our_local_port();
    if (port.empty()) return {};
    return run_output("ss -Htnp state established src 127.0.0.1:" + peer("SSH_PORT") + " dst 127.0.0.1:" + port);
}

// Bytes that reached the server's side of our connection and that it has not read yet.
std::size_t unread_by_the_server() {
    std::istringstream line(server_side_line());
    std::size_t unread = 0;
    line >> unread;
    return unread;
}

// The sshd processes that serve this process's one connection to the peer.
std::vector<pid_t> server_side_of_our_connection() {
    std::string theirs = server_side_line();
    std::vector<pid_t> pids;
    std::regex pid(R"(pid=(\d+))");
    for (auto it = std::sregex_iterator(theirs.begin(), theirs.end(), pid); it != std::sregex_iterator(); ++it)
        pids.push_back(std::stoi((*it)[1].str()));
    return pids;
}

// The kernel dates the last received data in its own clock ticks, so an answer that came right
// after its keepalive can look older than the keepalive; a live server must never be dropped for that.
// An interval just short of a whole number of 4 ms kernel ticks gives long runs of such answers.
TEST_F(SshPeer, AnIdleLiveServerKeepsItsSessionThroughManyKeepalives) {
    ssh_timings().keepalive_interval = 51ms;
    // Room for a loaded machine to leave the server unscheduled for a quarter second; such runs
    // still reach that length.
    ssh_timings().keepalive_max_unanswered = 5;
    trust_peer();
    std::string id = connect();
    ASSERT_FALSE(id.empty());
    // A keep-alive window: over a hundred keepalives, none of which may end the session.
    std::this_thread::sleep_for(6s);
    EXPECT_TRUE(app_.payloads("ssh:exit:" + id).empty());
    EXPECT_EQ(sessions().size(), 1u);
}

TEST_F(SshPeer, FrozenServerIsFoundByTheKeepalive) {
    ssh_timings().keepalive_interval = 1s;
    trust_peer();
    std::string id = connect();
    ASSERT_TRUE(write(id, "echo al''ive\n").ok);
    ASSERT_TRUE(history_contains(id, "alive\r\n"));
    // A live server answers: several intervals pass without the session ending (a keep-alive window).
    std::this_thread::sleep_for(4500ms);
    EXPECT_TRUE(app_.payloads("ssh:exit:" + id).empty());

    auto frozen = server_side_of_our_connection();
    ASSERT_FALSE(frozen.empty());
    for (pid_t p : frozen) ::kill(p, SIGSTOP);
    // A lost connection, not the shell's end: the window offers to reconnect it.
    bool ended = app_.wait_for_event("ssh:connection_lost:" + id, 1, 20s);
    for (pid_t p : frozen) {
        ::kill(p, SIGCONT);
        ::kill(p, SIGTERM);
    }
    EXPECT_TRUE(ended);
    EXPECT_TRUE(app_.payloads("ssh:exit:" + id).empty());
    EXPECT_TRUE(sessions().empty());
    EXPECT_EQ(write(id, "x").error, "Failed to send STDIN: channel closed");
}

// A server that hangs up (its session process ended, however) lost the connection: one
// "ssh:connection_lost:" and no "ssh:exit:", which the window reads as the user's own end of the
// shell. The shell's own end is the other way round.
TEST_F(SshPeer, AServerThatHangsUpIsALostConnectionAndAnExitIsTheShellsEnd) {
    trust_peer();
    const struct Case {
        const char* name;
        int signal;  // 0: the user types `exit`
    } cases[] = {{"session process terminated", SIGTERM}, {"session process killed", SIGKILL}, {"exit", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = connect();
        ASSERT_TRUE(write(id, "echo be''fore\n").ok);
        ASSERT_TRUE(history_contains(id, "before\r\n"));
        if (c.signal == 0) {
            ASSERT_TRUE(write(id, "exit\n").ok);
        } else {
            auto serving = server_side_of_our_connection();
            ASSERT_FALSE(serving.empty());
            for (pid_t p : serving) ::kill(p, c.signal);
        }
        const std::string ended = c.signal == 0 ? "ssh:exit:" + id : "ssh:connection_lost:" + id;
        const std::string other = c.signal == 0 ? "ssh:connection_lost:" + id : "ssh:exit:" + id;
        EXPECT_TRUE(app_.wait_for_event(ended, 1, 20s));
        // The last lines stay readable until the window lets the session go.
        EXPECT_NE(history(id).find("before"), std::string::npos);
        EXPECT_EQ(call("ssh_disconnect", "{\"sessionId\":" + quote(id) + "}").json, "null");
        EXPECT_TRUE(wait_for_ssh_idle(20s));
        EXPECT_EQ(app_.payloads(ended), std::vector<std::string>{"null"});
        EXPECT_TRUE(app_.payloads(other).empty());
    }
}

// A reconnect opens a new session to the server, then disconnects the old one whose server stopped
// answering: that disconnect answers at once, and what still waited on the old connection (here
// two SFTP starts, each good for 15 s) fails with it rather than holding the disconnect up.
TEST_F(SshPeer, DisconnectOfASessionWhoseServerStoppedAnsweringDoesNotWait) {
    trust_peer();
    std::string old_id = connect();
    ASSERT_FALSE(old_id.empty());
    auto frozen = server_side_of_our_connection();
    ASSERT_FALSE(frozen.empty());
    for (pid_t p : frozen) ::kill(p, SIGSTOP);
    auto ping = [this](const std::string& id) { return call("sftp_ping", "{\"sessionId\":" + quote(id) + "}").json; };
    auto first_ping = std::async(std::launch::async, ping, old_id);
    auto second_ping = std::async(std::launch::async, ping, old_id);
    // Until a request lies unread at the frozen server: the pings wait on its answer.
    for (int i = 0; i < 2000 && unread_by_the_server() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_GT(unread_by_the_server(), 0u);

    std::string fresh = connect();
    auto disconnected =
        std::async(std::launch::async, [&] { return call("ssh_disconnect", "{\"sessionId\":" + quote(old_id) + "}"); });
    const bool answered = disconnected.wait_for(10s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "the disconnect waited for the frozen server";
    EXPECT_EQ(first_ping.get(), "false");
    EXPECT_EQ(second_ping.get(), "false");
    EXPECT_EQ(disconnected.get().json, "null");
    EXPECT_EQ(ping(fresh), "true");
    auto listed = sessions();
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].at("session_id").as_string(), fresh);
    // Nothing of the old session is left running, though its server is still frozen.
    EXPECT_EQ(call("ssh_disconnect", "{\"sessionId\":" + quote(fresh) + "}").json, "null");
    EXPECT_TRUE(wait_for_ssh_idle(20s));
    EXPECT_TRUE(app_.payloads("ssh:exit:" + old_id).empty());
    for (pid_t p : frozen) {
        ::kill(p, SIGCONT);
        ::kill(p, SIGTERM);
    }
}

}  // namespace
}  // namespace quillora
