// A server that gives each connection one session channel (the peers' sshd with MaxSessions 1):
// the terminal takes it, and the file work rides on a second connection to the same server with
// the same login, which must show the key trusted for the first. A disconnect ends both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <sstream>

#include "ssh/client.hpp"
#include "support/local_tools.hpp"
#include "support/port_child.hpp"
#include "support/ssh_fixture.hpp"
#include "support/window_transfers.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using test::peer;
using test::random_bytes;
using test::read_text;

// This process's established TCP connections to `port` (each test runs in a process of its own).
std::size_t connections_to(std::uint16_t port) {
    std::set<std::string> sockets;
    std::error_code error;
    for (const auto& fd : fs::directory_iterator("/proc/self/fd", error)) {
        const std::string target = fs::read_symlink(fd.path(), error).string();
        if (!error && target.starts_with("socket:[")) sockets.insert(target.substr(8, target.size() - 9));
    }
    std::istringstream table(read_text("/proc/self/net/tcp"));
    std::string line;
    std::getline(table, line);  // the heading
    std::size_t count = 0;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
        fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
        const auto colon = remote.find(':');
        if (state == "01" && colon != std::string::npos && std::stoul(remote.substr(colon + 1), nullptr, 16) == port &&
            sockets.contains(inode))
            ++count;
    }
    return count;
}

// Sets an environment variable for one test and takes it away again.
struct ScopedEnv {
    const char* name;
    ScopedEnv(const char* n, const std::string& value) : name(n) { ::setenv(name, value.c_str(), 1); }
    ~ScopedEnv() { ::unsetenv(name); }
};

struct Login {
    const char* name;
    std::string auth;
};

class OneSessionServer : public test::SshFixture {
protected:
    static std::vector<Login> password_and_key() {
        return {{"password", password_auth()}, {"key file", key_file_auth(peer("SSH_KEY"))}};
    }

    void SetUp() override {
        SshFixture::SetUp();
        local_ = dir_ / "local";
        fs::create_directories(local_);
    }

    std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(peer("SSH_ONESESSION_PORT"))); }

    std::string connected(const std::string& auth, const std::string& at = peer("SSH_ONESESSION_PORT")) {
        return SshFixture::connected(auth, at);
    }
    std::string history(const std::string& id) {
        auto reply = on(id, "ssh_get_history", {});
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : std::string();
    }
    // A key pair of this test that the peers' sshds accept.
    fs::path authorized_key(const std::string& name, const std::string& passphrase) {
        const fs::path key = dir_ / name;
        test::run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", passphrase, "-C", "one-session", "-f", key.string()});
        test::authorize_key(key.string() + ".pub");
        return key;
    }

    // A front that hands the first connection to the peers' one-session sshd and every later one
    // to the server at `second`; its port is trusted with the peers' key.
    std::unique_ptr<test::PortChild> front_to(std::uint16_t second) {
        auto front = std::make_unique<test::PortChild>(
            std::vector<std::string>{"python3", std::string(QUILLORA_SOURCE_DIR) + "/tests/tools/odd_ssh_front.py",
                                     "second-to=" + std::to_string(second), peer("SSH_ONESESSION_PORT")});
        EXPECT_FALSE(front->port().empty()) << "odd_ssh_front.py did not start";
        if (!front->port().empty()) trust_port(front->port());
        return front;
    }

    fs::path local_;
    test::WindowTransfers moves_{
        [this](std::string_view command, json::object args) { return call(command, json::serialize(args)); }};
};

TEST_F(OneSessionServer, PasswordAndKeyLoginsDoAllFileWorkBesideTheTerminal) {
    const std::string content = random_bytes(3 * 1024 * 1024 + 5, 17);
    test::write_text(local_ / "up.bin", content);
    const fs::path tree = local_ / "tree";
    for (int f = 0; f < 24; ++f)
        test::write_text(tree / ("d" + std::to_string(f % 3)) / ("f" + std::to_string(f)), random_bytes(301 * f, f));
    test::write_text(tree / ".dot/inner.conf", "dot");
    const auto cases = password_and_key();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path mine = remote() / c.name;
        fs::create_directories(mine);
        test::write_text(mine / "here.conf", "listed");
        give_to_server(remote());
        const std::string id = connected(c.auth);
        ASSERT_FALSE(id.empty());

        EXPECT_EQ(remote_names(id, mine.string()), (std::set<std::string>{"here.conf"}));
        auto sent = transfer(id, "sftp_upload", (mine / "up.bin").string(), local_ / "up.bin");
        ASSERT_TRUE(sent.ok) << sent.error;
        EXPECT_EQ(read_text(mine / "up.bin"), content);
        const fs::path down = local_ / (std::string("down-") + c.name);
        auto fetched = transfer(id, "sftp_download", (mine / "up.bin").string(), down);
        ASSERT_TRUE(fetched.ok) << fetched.error;
        EXPECT_EQ(read_text(down), content);

        moves_.upload_tree(id, tree, mine, 25);
        EXPECT_EQ(test::tree_of(mine / "tree"), test::tree_of(tree));
        const fs::path back = local_ / (std::string("back-") + c.name);
        moves_.download_tree(id, mine / "tree", back, 25);
        EXPECT_EQ(test::tree_of(back / "tree"), test::tree_of(tree));

        auto found = call("sftp_search_remote",
                          json::serialize(json::object{{"query", json::object{{"session_id", id},
                                                                              {"base_path", mine.string()},
                                                                              {"query", ".conf"},
                                                                              {"search_type", "name"},
                                                                              {"case_sensitive", true}}}}));
        ASSERT_TRUE(found.ok) << found.error;
        std::set<std::string> hits;
        const json::value found_value = json::parse(found.json);
        for (const auto& m : found_value.as_array()) hits.emplace(m.at("path").as_string());
        EXPECT_EQ(hits,
                  (std::set<std::string>{(mine / "here.conf").string(), (mine / "tree/.dot/inner.conf").string()}));

        auto sum =
            on(id, "sftp_calculate_remote_checksum", {{"path", (mine / "up.bin").string()}, {"algorithm", "sha256"}});
        ASSERT_TRUE(sum.ok) << sum.error;
        EXPECT_EQ(json::parse(sum.json).as_string(), test::shell_output("sha256sum < '" + (local_ / "up.bin").string() +
                                                                        "' | cut -d' ' -f1 | tr -d '\\n'"));

        // The terminal kept its connection all along.
        ASSERT_TRUE(on(id, "ssh_write_stdin", {{"data", "echo one-$((6*7))\n"}}).ok);
        EXPECT_TRUE(test::eventually([&] { return history(id).find("one-42") != std::string::npos; }));
        EXPECT_EQ(connections_to(port()), 2u);
        EXPECT_EQ(on(id, "ssh_disconnect", {}).json, "null");
        EXPECT_TRUE(test::eventually([&] { return connections_to(port()) == 0; })) << connections_to(port());
    }
}

TEST_F(OneSessionServer, EveryKindOfLoginIsMadeAgainOnTheSecondConnection) {
    const fs::path locked = authorized_key("locked_ed25519", "one session's passphrase");
    ScopedEnv agent("SSH_AUTH_SOCK", peer("SSH_AUTH_SOCK_TEST"));
    const Login cases[] = {{"key with a passphrase", key_file_auth(locked.string(), "one session's passphrase")},
                           {"agent", "{\"type\":\"Agent\"}"}};
    test::write_text(remote() / "seen.txt", "x");
    give_to_server(remote());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = connected(c.auth);
        ASSERT_FALSE(id.empty());
        EXPECT_EQ(remote_names(id, remote().string()), (std::set<std::string>{"seen.txt"}));
        EXPECT_EQ(connections_to(port()), 2u);
        EXPECT_EQ(on(id, "ssh_disconnect", {}).json, "null");
    }
}

// Behind a front, the second connection reaches an sshd with another host key: it is refused
// before any login is sent.
TEST_F(OneSessionServer, ASecondConnectionShowingAnotherKeyIsGivenNoCredential) {
    const fs::path other_key = dir_ / "other_host_ed25519";
    test::run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "other-host", "-f", other_key.string()});
    test::PrivateSshd other({"HostKey " + other_key.string(), "LogLevel DEBUG1"}, "other-key");
    const auto cases = password_and_key();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto front = front_to(other.port());
        // The server's word for a connection that ended before any login.
        auto ended_unheard = [&] {
            return other.log_count("Connection closed by") + other.log_count("Disconnected from");
        };
        const std::size_t keys_shown = other.log_count("KEX done"), ended = ended_unheard();
        const std::string id = connected(c.auth, front->port());
        ASSERT_FALSE(id.empty());

        auto listing = on(id, "sftp_list_remote", {{"path", remote().string()}});
        ASSERT_FALSE(listing.ok) << listing.json;
        EXPECT_NE(listing.error.find(kHostKeyChanged), std::string::npos) << listing.error;
        // The other server saw our key exchange and then the connection end, with no login request.
        EXPECT_TRUE(test::eventually([&] { return ended_unheard() > ended; })) << other.log();
        EXPECT_EQ(other.log_count("KEX done"), keys_shown + 1) << other.log();
        EXPECT_EQ(other.log_count("userauth-request"), 0u) << other.log();
        EXPECT_EQ(other.log_count("Accepted "), 0u) << other.log();
        EXPECT_EQ(other.log_count("Failed "), 0u) << other.log();
        EXPECT_EQ(on(id, "ssh_disconnect", {}).json, "null");
    }
}

// Behind a front, the second connection reaches the peers' usual sshd, which has room for
// commands beside the SFTP session: the commands the first connection has no channel for run there.
TEST_F(OneSessionServer, CommandsWithoutRoomOnTheFirstConnectionRunOnTheSecond) {
    test::write_text(remote() / "data/file.txt", "abcdef");
    give_to_server(remote());
    auto front = front_to(static_cast<std::uint16_t>(std::stoi(peer("SSH_PORT"))));
    const std::string id = connected(password_auth(), front->port());
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(remote_names(id, remote().string()), (std::set<std::string>{"data"}));
    auto size = on(id, "sftp_get_remote_dir_size", {{"path", (remote() / "data").string()}});
    ASSERT_TRUE(size.ok) << size.error;
    EXPECT_EQ(size.json,
              test::shell_output("du -sb -- '" + (remote() / "data").string() + "' | cut -f1 | tr -d '\\n'"));
    EXPECT_EQ(on(id, "ssh_disconnect", {}).json, "null");
}

}  // namespace
}  // namespace quillora
