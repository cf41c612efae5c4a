// Key-file and agent logins against the peers' sshd. Key files are made here, by ssh-keygen and
// puttygen; agents are ssh-agent processes of this test.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <optional>

#include "support/ssh_fixture.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::json_quote;
using test::peer;
using test::run_ok;

// Sets an environment variable for one test and puts the old value back.
class EnvVar {
public:
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name)) saved_ = old;
        set(value);
    }
    ~EnvVar() { set(saved_); }
    void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv(name_, value->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> saved_;
};

// Whether something listens on the Unix socket: the socket file appears before its server
// listens, and a busy machine may keep a starting server a long time from either.
bool accepting(const fs::path& socket, std::chrono::seconds bound = 60s) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socket.string();
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto deadline = std::chrono::steady_clock::now() + bound;
    for (;;) {
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool listening = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        if (fd >= 0) ::close(fd);
        if (listening) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(25ms);
    }
}

// An ssh-agent of this test, on its own socket.
class Agent {
public:
    explicit Agent(fs::path socket) : socket_(std::move(socket)) {
        std::string path = socket_.string();
        const char* argv[] = {"ssh-agent", "-D", "-a", path.c_str(), nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        EXPECT_EQ(::posix_spawnp(&pid_, "ssh-agent", &actions, nullptr, const_cast<char**>(argv), environ), 0);
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_TRUE(accepting(socket_)) << "ssh-agent did not start";
    }
    ~Agent() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    void add(const std::vector<fs::path>& keys) {
        std::vector<std::string> args{"env", "SSH_AUTH_SOCK=" + socket_.string(), "ssh-add", "-q"};
        for (const auto& k : keys) args.push_back(k.string());
        run_ok(args);
    }
    const fs::path& socket() const { return socket_; }

private:
    fs::path socket_;
    pid_t pid_ = -1;
};

class SshAuth : public test::SshFixture {
protected:
    fs::path keys() {
        fs::path folder = dir_ / "keys";
        fs::create_directories(folder);
        return folder;
    }

    // A new key pair by ssh-keygen; answers the private key's path.
    fs::path keygen(const std::string& file, std::vector<std::string> options, const std::string& passphrase = "",
                    const std::string& comment = "quillora test") {
        fs::path path = keys() / file;
        std::vector<std::string> args{"ssh-keygen", "-q", "-N", passphrase, "-C", comment, "-f", path.string()};
        args.insert(args.end(), options.begin(), options.end());
        run_ok(args);
        return path;
    }

    // The same key as a PuTTY file of the given format version.
    fs::path puttygen(const fs::path& openssh_key, const std::string& file, int version,
                      const std::string& passphrase) {
        fs::path out = keys() / file;
        std::vector<std::string> args{
            "puttygen", openssh_key.string(), "-O",          "private",
            "-o",       out.string(),         "--ppk-param", "version=" + std::to_string(version)};
        if (!passphrase.empty()) {
            fs::path secret = keys() / (file + ".passphrase");
            std::ofstream(secret) << passphrase << "\n";
            args.insert(args.end(), {"--new-passphrase", secret.string()});
        }
        run_ok(args);
        return out;
    }

    static std::string key_file_auth(const std::string& path, const std::optional<std::string>& passphrase) {
        return "{\"type\":\"KeyFile\",\"value\":{\"path\":" + json_quote(path) +
               ",\"passphrase\":" + (passphrase ? json_quote(*passphrase) : "null") + "}}";
    }

    // Connects with the key file; answers the command's reply, leaving the session registered.
    CommandReply connect_key(const std::string& path, const std::optional<std::string>& passphrase = std::nullopt) {
        app_.clear();
        return connect_with(key_file_auth(path, passphrase));
    }

    CommandReply connect_agent() {
        app_.clear();
        return connect_with("{\"type\":\"Agent\"}");
    }

    std::vector<std::string> key_login_log(const std::string& label) const {
        return joined(
            log_start("private key"),
            {"Attempting public key authentication (" + label + ")...", "Authentication verified (" + label + ")."},
            log_end());
    }
};

// ---------------------------------------------------------------- key files

TEST_F(SshAuth, EveryKeyFileKindLogsIn) {
    const std::string pass = "fixture pass \xC3\xA9";
    fs::path plain_ed25519 = keygen("ed25519", {"-t", "ed25519"});
    fs::path plain_rsa = keygen("rsa", {"-t", "rsa", "-b", "2048"});
    fs::path plain_ecdsa = keygen("ecdsa", {"-t", "ecdsa", "-b", "384"});
    struct Case {
        const char* name;
        fs::path key;
        std::optional<std::string> passphrase;
        const char* first_line;  // what the file is, so the table cannot drift from its names
        const char* label;
    } cases[] = {
        {"ed25519", plain_ed25519, std::nullopt, "-----BEGIN OPENSSH PRIVATE KEY-----", "ssh-ed25519"},
        {"rsa", plain_rsa, std::nullopt, "-----BEGIN OPENSSH PRIVATE KEY-----", "rsa-sha2-512"},
        {"ecdsa", plain_ecdsa, std::nullopt, "-----BEGIN OPENSSH PRIVATE KEY-----", "ecdsa-sha2-nistp384"},
        {"openssh with passphrase", keygen("ed25519-pass", {"-t", "ed25519"}, pass), pass,
         "-----BEGIN OPENSSH PRIVATE KEY-----", "ssh-ed25519"},
        {"PEM PKCS#1", keygen("pkcs1", {"-t", "rsa", "-b", "2048", "-m", "PEM"}), std::nullopt,
         "-----BEGIN RSA PRIVATE KEY-----", "rsa-sha2-512"},
        {"PEM PKCS#1 with passphrase", keygen("pkcs1-pass", {"-t", "rsa", "-b", "2048", "-m", "PEM"}, pass), pass,
         "-----BEGIN RSA PRIVATE KEY-----", "rsa-sha2-512"},
        {"PEM SEC1", keygen("sec1", {"-t", "ecdsa", "-m", "PEM"}), std::nullopt, "-----BEGIN EC PRIVATE KEY-----",
         "ecdsa-sha2-nistp256"},
        {"PKCS#8", keygen("pkcs8", {"-t", "ecdsa", "-b", "521", "-m", "PKCS8"}), std::nullopt,
         "-----BEGIN PRIVATE KEY-----", "ecdsa-sha2-nistp521"},
        {"PKCS#8 encrypted", keygen("pkcs8-pass", {"-t", "rsa", "-b", "2048", "-m", "PKCS8"}, pass), pass,
         "-----BEGIN ENCRYPTED PRIVATE KEY-----", "rsa-sha2-512"},
        {"ppk v2 with passphrase", puttygen(plain_ed25519, "v2.ppk", 2, pass), pass,
         "PuTTY-User-Key-File-2: ssh-ed25519", "ssh-ed25519"},
        {"ppk v3 with passphrase", puttygen(plain_rsa, "v3.ppk", 3, pass), pass, "PuTTY-User-Key-File-3: ssh-rsa",
         "rsa-sha2-512"},
        {"ppk v3 ecdsa", puttygen(plain_ecdsa, "v3-ecdsa.ppk", 3, pass), pass,
         "PuTTY-User-Key-File-3: ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384"},
    };
    // Every private key has its .pub beside it, except the .ppk files, made from keys that do.
    for (const auto& c : cases)
        if (c.key.extension() != ".ppk") test::authorize_key(c.key.string() + ".pub");

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(test::read_text(c.key).starts_with(c.first_line)) << test::read_text(c.key).substr(0, 60);
        auto reply = connect_key(c.key.string(), c.passphrase);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(connect_log(), key_login_log(c.label));
        EXPECT_EQ(disconnect(reply).json, "null");
    }
}

TEST_F(SshAuth, KeyFilePathsAsTheUserGivesThem) {
    fs::path home = dir_ / "home";
    fs::create_directories(home / "my keys");
    EnvVar home_var("HOME", home.string());
    fs::path key = home / "my keys" / "id";
    run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "paths", "-f", key.string()});
    test::authorize_key(key.string() + ".pub");
    fs::copy_file(key.string() + ".pub", key.string() + ".PUB");

    // Quotes and blanks around the path, and "~/" for the home folder.
    auto reply = connect_key("  \"'~/my keys/id'\" ");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(connect_log(), key_login_log("ssh-ed25519"));

    // The public half chosen: its private partner is used, in any letter case of the extension.
    for (std::string chosen : {key.string() + ".pub", key.string() + ".PUB"}) {
        reply = connect_key(chosen);
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(
            connect_log(),
            joined(log_start("private key"),
                   {"Selected key had .pub extension; using matching private key '" + key.string() + "'",
                    "Attempting public key authentication (ssh-ed25519)...", "Authentication verified (ssh-ed25519)."},
                   log_end()));
    }
}

TEST_F(SshAuth, KeyFilesThatCannotBeUsed) {
    const std::string pass = "right";
    fs::path protected_key = keygen("protected", {"-t", "ed25519"}, pass);
    fs::path plain = keygen("plain", {"-t", "ed25519"});
    fs::path ppk_v2 = puttygen(plain, "v2.ppk", 2, pass);
    fs::path ppk_v3 = puttygen(plain, "v3.ppk", 3, "");
    // One changed comment: the file's MAC no longer matches.
    std::string text = test::read_text(ppk_v3);
    auto at = text.find("Comment: quillora test");
    ASSERT_NE(at, std::string::npos);
    text.replace(at, 22, "Comment: quillora best");
    fs::path tampered = keys() / "tampered.ppk";
    std::ofstream(tampered, std::ios::binary) << text;
    // A ".pub.pub" file whose ".pub" partner exists: the partner is chosen and is no private key.
    fs::path double_pub = keys() / "plain.pub.pub";
    fs::copy_file(plain.string() + ".pub", double_pub);
    fs::path lonely = keys() / "lonely.pub";
    fs::copy_file(plain.string() + ".pub", lonely);

    const std::string load_failed = "Failed to load private key '";
    struct Case {
        const char* name;
        std::string path;
        std::optional<std::string> passphrase;
        std::string error;
        std::vector<std::string> extra_lines;
    } cases[] = {
        {"empty path", " \"\" ", std::nullopt, "No private key path provided", {}},
        {"missing file",
         (keys() / "missing").string(),
         std::nullopt,
         load_failed + (keys() / "missing").string() + "': No such file or directory",
         {}},
        {"wrong passphrase",
         protected_key.string(),
         "wrong",
         load_failed + protected_key.string() + "': wrong passphrase or damaged key file",
         {}},
        {"no passphrase",
         protected_key.string(),
         std::nullopt,
         load_failed + protected_key.string() + "': the key is protected by a passphrase, but none was given",
         {}},
        {"empty passphrase is none",
         protected_key.string(),
         "",
         load_failed + protected_key.string() + "': the key is protected by a passphrase, but none was given",
         {}},
        {"ppk v2, wrong passphrase",
         ppk_v2.string(),
         "wrong",
         load_failed + ppk_v2.string() + "': wrong passphrase or damaged key file (MAC check failed)",
         {}},
        {"ppk v3, tampered",
         tampered.string(),
         std::nullopt,
         load_failed + tampered.string() + "': damaged key file (MAC check failed)",
         {}},
        {"public key without partner",
         lonely.string(),
         std::nullopt,
         "Selected file '" + lonely.string() + "' is a public key (.pub), and no matching private key was found at '" +
             (keys() / "lonely").string() + "'. Please select your private key file (without .pub).",
         {}},
        {"partner that is a public key",
         double_pub.string(),
         std::nullopt,
         "Failed to load private key: '" + plain.string() +
             ".pub' is a public key (.pub). Please select the matching private key file (without the .pub extension).",
         {"Selected key had .pub extension; using matching private key '" + plain.string() + ".pub'"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = connect_key(c.path, c.passphrase);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, c.error);
        // Nothing was offered to the server.
        EXPECT_EQ(connect_log(), joined(log_start("private key"), c.extra_lines));
    }
    EXPECT_TRUE(state_.ssh_sessions.map.empty());
}

TEST_F(SshAuth, EveryOpenSshKeyTypeWithAndWithoutItsPassphrase) {
    const std::string pass = "matrix pass";
    struct Type {
        const char* name;
        std::vector<std::string> options;
        const char* label;
    } types[] = {
        {"ed25519", {"-t", "ed25519"}, "ssh-ed25519"},
        {"ecdsa-256", {"-t", "ecdsa", "-b", "256"}, "ecdsa-sha2-nistp256"},
        {"ecdsa-384", {"-t", "ecdsa", "-b", "384"}, "ecdsa-sha2-nistp384"},
        {"ecdsa-521", {"-t", "ecdsa", "-b", "521"}, "ecdsa-sha2-nistp521"},
        {"rsa-2048", {"-t", "rsa", "-b", "2048"}, "rsa-sha2-512"},
        {"rsa-4096", {"-t", "rsa", "-b", "4096"}, "rsa-sha2-512"},
    };
    for (const auto& type : types) {
        SCOPED_TRACE(type.name);
        fs::path plain = keygen(std::string(type.name) + "-plain", type.options);
        fs::path locked = keygen(std::string(type.name) + "-locked", type.options, pass);
        test::authorize_key(plain.string() + ".pub");
        test::authorize_key(locked.string() + ".pub");
        for (const auto& [key, passphrase] :
             {std::pair{plain, std::optional<std::string>()}, std::pair{locked, std::optional<std::string>(pass)}}) {
            auto reply = connect_key(key.string(), passphrase);
            ASSERT_TRUE(reply.ok) << reply.error;
            EXPECT_EQ(connect_log(), key_login_log(type.label));
            EXPECT_EQ(disconnect(reply).json, "null");
        }
        const std::string failed = "Failed to load private key '" + locked.string() + "': ";
        EXPECT_EQ(connect_key(locked.string(), "not " + pass).error, failed + "wrong passphrase or damaged key file");
        EXPECT_EQ(connect_key(locked.string()).error,
                  failed + "the key is protected by a passphrase, but none was given");
        // A passphrase given for a plain key is not needed, and does no harm.
        EXPECT_TRUE(connect_key(plain.string(), pass).ok);
    }
    for (const auto& event : app_.events()) EXPECT_EQ(event.payload_json.find(pass), std::string::npos);
    EXPECT_EQ(log_count(pass), 0u);
}

TEST_F(SshAuth, FilesThatAreNoKeyFiles) {
    fs::path key = keygen("loose", {"-t", "ed25519"});
    test::authorize_key(key.string() + ".pub");
    fs::path folder = keys() / "folder";
    fs::create_directories(folder);
    fs::path empty = keys() / "empty";
    std::ofstream(empty).close();
    fs::path huge = keys() / "huge";
    std::ofstream(huge).close();
    fs::resize_file(huge, 50u << 20);
    fs::path fifo = keys() / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::path certified = keygen("certified", {"-t", "ed25519"});
    run_ok({"ssh-keygen", "-q", "-s", key.string(), "-I", "quillora", "-n", peer("SSH_USER"),
            certified.string() + ".pub"});
    const fs::path certificate = certified.string() + "-cert.pub";
    ASSERT_TRUE(fs::exists(certificate));
    fs::permissions(key, fs::perms(0644));

    auto load_failed = [](const fs::path& path, const std::string& why) {
        return "Failed to load private key '" + path.string() + "': " + why;
    };
    struct Case {
        const char* name;
        fs::path path;
        std::string error;
    } cases[] = {
        {"a folder", folder, load_failed(folder, "Is a directory")},
        {"an empty file", empty, load_failed(empty, "unrecognised key file format")},
        {"a 50 MB file", huge, load_failed(huge, "the file is too large to be a key file")},
        {"a named pipe nobody writes", fifo, load_failed(fifo, "not a regular file")},
        {"a device", "/dev/zero", load_failed("/dev/zero", "not a regular file")},
        {"a certificate", certificate,
         "Selected file '" + certificate.string() +
             "' is a public key (.pub), and no matching private key was found at '" +
             (keys() / "certified-cert").string() + "'. Please select your private key file (without .pub)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reply = connect_key(c.path.string());
        EXPECT_EQ(reply.error, c.error);
        EXPECT_EQ(connect_log(), log_start("private key"));
    }
    // Key files readable by others work as they are; the file's permissions are the user's business.
    auto reply = connect_key(key.string());
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(connect_log(), key_login_log("ssh-ed25519"));
}

TEST_F(SshAuth, RefusedRsaKeyIsOfferedWithEverySignature) {
    fs::path stranger = keygen("stranger", {"-t", "rsa", "-b", "2048"});
    auto reply = connect_key(stranger.string());
    EXPECT_EQ(reply.error, "Authentication failed: private key rejected");
    EXPECT_EQ(connect_log(),
              joined(log_start("private key"), {"Attempting public key authentication (rsa-sha2-512)...",
                                                "Attempting public key authentication (rsa-sha2-256)...",
                                                "Attempting public key authentication (ssh-rsa)...",
                                                "Authentication failed: private key rejected by server"}));

    fs::path other = keygen("other", {"-t", "ed25519"});
    reply = connect_key(other.string());
    EXPECT_EQ(reply.error, "Authentication failed: private key rejected");
    EXPECT_EQ(connect_log(),
              joined(log_start("private key"), {"Attempting public key authentication (ssh-ed25519)...",
                                                "Authentication failed: private key rejected by server"}));
}

// ---------------------------------------------------------------- agents

TEST_F(SshAuth, AgentWithOneIdentity) {
    fs::path key = keygen("one", {"-t", "ed25519"}, "", "  one key  ");
    test::authorize_key(key.string() + ".pub");
    Agent agent(dir_ / "agent.sock");
    agent.add({key});
    EnvVar sock("SSH_AUTH_SOCK", " " + agent.socket().string() + "  ");

    auto reply = connect_agent();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(connect_log(), joined(log_start("SSH agent"),
                                    {"Connected to SSH agent via SSH_AUTH_SOCK (" + agent.socket().string() + ").",
                                     "Found 1 identity in SSH agent. Negotiating authentication...",
                                     "Trying SSH agent key ssh-ed25519 (one key)...",
                                     "Authentication verified via SSH agent (ssh-ed25519 (one key))."},
                                    log_end()));
}

TEST_F(SshAuth, AgentWithThreeIdentitiesTriesEachInTurn) {
    fs::path blank = keygen("blank", {"-t", "ed25519"}, "", "   ");
    fs::path ecdsa = keygen("ecdsa", {"-t", "ecdsa"}, "", " ec ");
    fs::path rsa = keygen("rsa", {"-t", "rsa", "-b", "2048"}, "", "rsa key");
    test::authorize_key(rsa.string() + ".pub");
    Agent agent(dir_ / "agent.sock");
    agent.add({blank, ecdsa, rsa});
    EnvVar sock("SSH_AUTH_SOCK", agent.socket().string());

    // The RSA key is signed with SHA-512, which the agent makes only when asked for it.
    auto reply = connect_agent();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(
        connect_log(),
        joined(log_start("SSH agent"),
               {"Connected to SSH agent via SSH_AUTH_SOCK (" + agent.socket().string() + ").",
                "Found 3 identities in SSH agent. Negotiating authentication...", "Trying SSH agent key ssh-ed25519...",
                "Trying SSH agent key ecdsa-sha2-nistp256 (ec)...", "Trying SSH agent key rsa-sha2-512 (rsa key)...",
                "Authentication verified via SSH agent (rsa-sha2-512 (rsa key))."},
               log_end()));
}

TEST_F(SshAuth, AgentCertificateIsOfferedAsACertificate) {
    fs::path ca = keygen("ca", {"-t", "ed25519"});
    fs::path stranger = keygen("stranger", {"-t", "ed25519"}, "", "cert");
    run_ok(
        {"ssh-keygen", "-q", "-s", ca.string(), "-I", "quillora", "-n", peer("SSH_USER"), stranger.string() + ".pub"});
    fs::path known = keygen("known", {"-t", "ed25519"}, "", "known");
    test::authorize_key(known.string() + ".pub");
    Agent agent(dir_ / "agent.sock");
    agent.add({stranger, known});  // the certificate beside the first key goes in with it
    EnvVar sock("SSH_AUTH_SOCK", agent.socket().string());

    auto reply = connect_agent();
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(connect_log(), joined(log_start("SSH agent"),
                                    {"Connected to SSH agent via SSH_AUTH_SOCK (" + agent.socket().string() + ").",
                                     "Found 3 identities in SSH agent. Negotiating authentication...",
                                     "Trying SSH agent key ssh-ed25519 (cert)...",
                                     "Trying SSH agent certificate ssh-ed25519 (cert)...",
                                     "Trying SSH agent key ssh-ed25519 (known)...",
                                     "Authentication verified via SSH agent (ssh-ed25519 (known))."},
                                    log_end()));
}

TEST_F(SshAuth, AgentThatCannotLogIn) {
    Agent empty(dir_ / "empty.sock");
    Agent strangers(dir_ / "strangers.sock");
    strangers.add({keygen("stranger", {"-t", "ed25519"}, "", "stranger")});
    const std::string connected_empty = "Connected to SSH agent via SSH_AUTH_SOCK (" + empty.socket().string() + ").";
    const std::string connected_strangers =
        "Connected to SSH agent via SSH_AUTH_SOCK (" + strangers.socket().string() + ").";
    const std::string no_agent = "Failed to query identities from SSH agent: no SSH agent found ";
    struct Case {
        const char* name;
        std::optional<std::string> socket;
        std::string error;  // a prefix where the system's text follows
        std::vector<std::string> lines;
    } cases[] = {
        {"no variable", std::nullopt, no_agent + "(SSH_AUTH_SOCK is not set)", {}},
        {"blank variable", " \t ", no_agent + "(SSH_AUTH_SOCK is not set)", {}},
        {"no socket there",
         (dir_ / "nothing.sock").string(),
         no_agent + "(cannot connect to '" + (dir_ / "nothing.sock").string() + "': No such file or directory)",
         {}},
        {"empty agent",
         empty.socket().string(),
         "SSH agent is running but holds no keys. Add a key with 'ssh-add' or unlock your SSH agent.",
         {connected_empty, "SSH agent is running, but no identities are loaded."}},
        {"no key accepted",
         strangers.socket().string(),
         "Authentication failed: none of the keys in your SSH agent were accepted by the server",
         {connected_strangers, "Found 1 identity in SSH agent. Negotiating authentication...",
          "Trying SSH agent key ssh-ed25519 (stranger)...",
          "Authentication failed: none of the SSH agent keys were accepted by server."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnvVar sock("SSH_AUTH_SOCK", c.socket);
        auto reply = connect_agent();
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, c.error);
        EXPECT_EQ(connect_log(), joined(log_start("SSH agent"), c.lines));
    }
}

// The agent exits when first asked for a signature. That failure is the answer: nothing more is
// offered through the agent that is gone, which would only replace it with a failure of its own.
TEST_F(SshAuth, AgentThatDiesWhenAskedToSign) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::vector<std::string>>> keys;  // name, ssh-keygen options
        std::string tried;                                                   // the one offer the connect log shows
    };
    const Case cases[] = {
        {"one key", {{"right", {"-t", "ed25519"}}}, "ssh-ed25519 (right)"},
        {"an RSA key, which has more signatures to try",
         {{"right", {"-t", "rsa", "-b", "2048"}}},
         "rsa-sha2-512 (right)"},
        {"two keys the server accepts",
         {{"right", {"-t", "ed25519"}}, {"also-right", {"-t", "ed25519"}}},
         "ssh-ed25519 (right)"},
    };
    const std::string script = std::string(QUILLORA_SOURCE_DIR) + "/tests/tools/dying_ssh_agent.py";
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path folder = dir_ / ("dying-" + std::to_string(++round));
        fs::create_directories(folder);
        std::vector<fs::path> keys;
        for (const auto& [name, options] : c.keys) {
            keys.push_back(keygen(std::to_string(round) + "-" + name, options, "", name));
            test::authorize_key(keys.back().string() + ".pub");
        }
        Agent real(folder / "real.sock");
        real.add(keys);
        const fs::path dying = folder / "dying.sock";
        const char* argv[] = {"python3", script.c_str(), dying.c_str(), real.socket().c_str(), nullptr};
        pid_t pid = -1;
        ASSERT_EQ(::posix_spawnp(&pid, "python3", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        const bool started = accepting(dying);
        EnvVar sock("SSH_AUTH_SOCK", dying.string());

        auto reply = started ? connect_agent() : CommandReply{};
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ASSERT_TRUE(started) << "the dying agent did not start";
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, "Failed to sign with the SSH agent: the agent closed the connection");
        EXPECT_EQ(connect_log(),
                  joined(log_start("SSH agent"),
                         {"Connected to SSH agent via SSH_AUTH_SOCK (" + dying.string() + ").",
                          fmt::format("Found {} identit{} in SSH agent. Negotiating authentication...", keys.size(),
                                      keys.size() == 1 ? "y" : "ies"),
                          "Trying SSH agent key " + c.tried + "...",
                          "Authentication failed: none of the SSH agent keys were accepted by server."}));
    }
}

// The server hangs up at its limit of tries; that is what the user is told, at once.
TEST_F(SshAuth, MoreOffersThanTheServerAllowsTries) {
    test::PrivateSshd server({"MaxAuthTries 2"}, "max-auth-tries");
    trust_port(std::to_string(server.port()));
    std::vector<fs::path> strangers;
    for (const char* name : {"first", "second", "third"})
        strangers.push_back(keygen(name, {"-t", "ed25519"}, "", name));
    fs::path right = keygen("right", {"-t", "ed25519"}, "", "right");
    test::authorize_key(right.string() + ".pub");
    Agent agent(dir_ / "agent.sock");
    strangers.push_back(right);
    agent.add(strangers);
    EnvVar sock("SSH_AUTH_SOCK", agent.socket().string());

    app_.clear();
    auto reply = connect_with("{\"type\":\"Agent\"}", std::to_string(server.port()));
    EXPECT_FALSE(reply.ok);
    EXPECT_NE(reply.error.find("Too many authentication failures"), std::string::npos) << reply.error;
    auto lines = connect_log();
    // The server hung up: nothing more was offered on the dead connection.
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Trying"); }),
              2)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "Authentication failed: none of the SSH agent keys were accepted by server.");

    // An RSA key is offered with one signature after another.
    fs::path stranger = keygen("stranger-rsa", {"-t", "rsa", "-b", "2048"});
    app_.clear();
    reply = connect_with(key_file_auth(stranger.string(), std::nullopt), std::to_string(server.port()));
    EXPECT_NE(reply.error.find("Too many authentication failures"), std::string::npos) << reply.error;
    lines = connect_log();
    EXPECT_EQ(
        std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("Attempting"); }), 2)
        << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "Authentication failed: private key rejected by server");
}

}  // namespace
}  // namespace quillora
