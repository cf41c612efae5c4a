#pragma once
// The one base of the SSH integration tests: a private data folder whose known-hosts file trusts
// the peers' sshd, a folder of the test's own on the server (the same file system, handed to the
// SSH user), the log read back, connects by password or any auth value, programs run by argument
// vector, keys authorised on the peer, and a private sshd beside the shared peers for tests that
// need other server settings or must freeze or stop their server. RemoteFixture adds a session
// connected up front and the remote file commands on it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "platform/folders.hpp"
#include "sftp/protocol/session.hpp"
#include "sftp/sessions.hpp"
#include "ssh/loop.hpp"
#include "ssh/session.hpp"
#include "ssh/timings.hpp"
#include "support/peers_env.hpp"
#include "support/recording_app.hpp"
#include "support/ssh_teardown.hpp"

extern char** environ;

namespace quillora::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs a task on the runtime's workers and waits for its value.
template <class T>
T run_task(awaitable<T> task) {
    return asio::co_spawn(Runtime::get().workers(), std::move(task), asio::use_future).get();
}

inline std::string shell_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

inline std::string json_quote(std::string_view text) { return json::serialize(json::string(text)); }

inline std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_text(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every entry below a folder (not the folder itself); links are not followed.
inline std::size_t count_entries(const fs::path& folder) {
    std::error_code error;
    std::size_t n = 0;
    for (fs::recursive_directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) ++n;
    return n;
}

struct ProgramRun {
    int status = -1;
    std::string output;  // standard output and standard error
};

// Runs a program with these arguments (no shell), and waits for it.
inline ProgramRun run_program(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid = -1;
    int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ProgramRun run;
    char buffer[4096];
    for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) run.output.append(buffer, n);
    ::close(pipe_fds[0]);
    if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// As run_program, failing the test when the program fails.
inline std::string run_ok(const std::vector<std::string>& args) {
    ProgramRun run = run_program(args);
    EXPECT_EQ(run.status, 0) << args[0] << ": " << run.output;
    return run.output;
}

// Lets the peer's sshd accept a public key. Tests of one run append at the same time: each key
// goes in as one whole line, under a lock.
inline void authorize_key(const fs::path& public_key) {
    std::string line = read_text(public_key);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    line += '\n';
    fs::path file = fs::path(peer("SSH_HOME")) / ".ssh" / "authorized_keys";
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0) << file;
    ::flock(fd, LOCK_EX);
    ASSERT_EQ(::write(fd, line.data(), line.size()), static_cast<ssize_t>(line.size()));
    ::flock(fd, LOCK_UN);
    ::close(fd);
}

// Extra config lines of private sshds for accounts that are locked down.
inline const std::vector<std::string> kSftpOnlyAccount{"ForceCommand internal-sftp", "PermitTTY no"};
inline const std::vector<std::string> kNoTerminalAccount{"PermitTTY no"};

// A private sshd of the peers' kind on a port of its own. Extra lines go at the end of its config;
// one whose keyword the shared config has already replaces that line, as sshd keeps the first.

class PrivateSshd {
public:
    explicit PrivateSshd(const std::vector<std::string>& extra_lines, const std::string& name) {
        const std::string peers_dir = peer("PEERS_DIR");
        folder_ = fs::temp_directory_path() / ("quillora-sshd-" + name + "-" + std::to_string(::getpid()));
        const fs::path& folder = folder_;
        fs::remove_all(folder);
        fs::create_directories(folder);
        for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
            port_ = free_port();
            std::istringstream shared(read_text(peers_dir + "/ssh/sshd.conf"));
            std::ofstream config(folder / "sshd.conf");
            auto keyword = [](const std::string& line) { return line.substr(0, line.find(' ')); };
            for (std::string line; std::getline(shared, line);) {
                if (std::ranges::any_of(extra_lines,
                                        [&](const auto& extra) { return keyword(extra) == keyword(line); }))
                    continue;
                if (line.starts_with("Port ")) line = "Port " + std::to_string(port_);
                if (line.starts_with("PidFile ")) line = "PidFile " + (folder / "sshd.pid").string();
                config << line << "\n";
            }
            for (const auto& line : extra_lines) config << line << "\n";
            config.close();
            launch(peers_dir, folder);
            if (!greets()) stop();
        }
        if (pid_ <= 0) ADD_FAILURE() << "the private sshd did not start: " << read_text(folder / "sshd.log");
    }
    ~PrivateSshd() {
        stop();
        std::error_code ignored;
        fs::remove_all(folder_, ignored);
    }
    PrivateSshd(const PrivateSshd&) = delete;
    PrivateSshd& operator=(const PrivateSshd&) = delete;

    std::uint16_t port() const { return port_; }
    // What the server has logged so far, and how many of its lines hold `needle`.
    std::string log() const { return read_text(folder_ / "sshd.log"); }
    std::size_t log_count(std::string_view needle) const {
        std::istringstream lines(log());
        std::size_t n = 0;
        for (std::string line; std::getline(lines, line);) n += line.find(needle) != std::string::npos;
        return n;
    }
    void freeze() { signal_all(SIGSTOP); }
    void thaw() { signal_all(SIGCONT); }
    // The listener and every connection it serves.
    void stop() {
        if (pid_ <= 0) return;
        auto all = processes();
        for (pid_t p : all) ::kill(p, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    static std::uint16_t free_port() {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
        ::close(fd);
        return ntohs(address.sin_port);
    }

    void launch(const std::string& peers_dir, const fs::path& folder) {
        // The test users exist only in the peers' copies of passwd and shadow.
        const std::string script =
            "mount --bind \"$0/etc/passwd\" /etc/passwd && mount --bind \"$0/etc/shadow\" /etc/shadow && "
            "mount --bind \"$0/run\" /run && exec \"$@\"";
        std::vector<std::string> args{"unshare",
                                      "-m",
                                      "--propagation",
                                      "private",
                                      "bash",
                                      "-c",
                                      script,
                                      peers_dir,
                                      "/usr/sbin/sshd",
                                      "-D",
                                      "-e",
                                      "-f",
                                      (folder / "sshd.conf").string()};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, (folder / "sshd.log").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                         0600);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        pid_t pid = -1;
        if (::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        pid_ = pid;
    }

    bool greets() const {
        for (int i = 0; i < 200 && pid_ > 0; ++i) {
            int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port_);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
                char greeting[8] = {};
                ssize_t n = ::recv(fd, greeting, sizeof greeting, MSG_WAITALL);
                ::close(fd);
                return n == 8 && std::string(greeting, 8) == "SSH-2.0-";
            }
            ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }

    // The listener and its descendants (one monitor and one session process per connection).
    std::vector<pid_t> processes() const {
        std::map<pid_t, std::vector<pid_t>> children;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::string stat = read_text(entry.path() / "stat");
            auto close = stat.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream fields(stat.substr(close + 2));
            char state = 0;
            pid_t parent = 0;
            fields >> state >> parent;
            children[parent].push_back(std::stoi(name));
        }
        std::vector<pid_t> found{pid_};
        for (std::size_t i = 0; i < found.size(); ++i)
            for (pid_t child : children[found[i]]) found.push_back(child);
        return found;
    }

    void signal_all(int signal) {
        for (pid_t p : processes()) ::kill(p, signal);
    }

    fs::path folder_;
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

class SshFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir_ = std::filesystem::temp_directory_path() / ("quillora-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        platform::set_data_dir_override(dir_);
        saved_timings_ = ssh_timings();
        ssh_timings().connect_budget = std::chrono::seconds(60);  // a loaded machine is not a failure here
        (void)console_log_path();
        remote_dir_ = peer("SSH_HOME") + "/" + name + "-" + std::to_string(::getpid());
        shell_output("rm -rf '" + remote_dir_ + "' && mkdir -p '" + remote_dir_ + "' && chown \"$(stat -c %u '" +
                     peer("SSH_HOME") + "')\" '" + remote_dir_ + "'");
        trust_peer();
    }

    void TearDown() override {
        EXPECT_TRUE(test::disconnect_all_ssh(state_, app_));
        ssh_timings() = saved_timings_;
        std::filesystem::remove_all(dir_);
        shell_output("rm -rf '" + remote_dir_ + "'");
    }

    // The process's log records also go to a log file the test reads back (each test runs in a
    // process of its own, well below the file's size limit).
    static const std::filesystem::path& console_log_path() {
        static const std::filesystem::path path = [] {
            auto folder = std::filesystem::temp_directory_path() / ("quillora-test-log-" + std::to_string(::getpid()));
            std::filesystem::remove_all(folder);
            LogOptions options;
            options.console = stderr;
            options.log_dir = folder;
            (void)init_logging(options);
            return folder / "quillora.log";
        }();
        return path;
    }

    // Log lines that contain `needle`.
    std::size_t log_count(std::string_view needle) {
        std::ifstream in(console_log_path());
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
        return n;
    }

    CommandReply call(std::string_view name, const std::string& args) { return invoke(state_, app_, name, args); }

    void trust_peer() {
        std::istringstream words(shell_output("ssh-keygen -lf '" + peer("SSH_HOST_KEY_PUB") + "' -E sha256"));
        std::string bits, fingerprint;
        words >> bits >> fingerprint;
        // The same key serves every sshd of the peers (and the private ones tests start).
        std::ofstream(dir_ / "known_hosts.json") << R"({"hosts":{}})";
        host_key_fingerprint_ = fingerprint;
        for (const char* port_key : kSshdPortKeys) trust_port(peer(port_key));
    }

    // Trusts the peers' host key on another port of the peers' host.
    void trust_port(const std::string& port) {
        auto known = json::parse(read_text(dir_ / "known_hosts.json")).as_object();
        known["hosts"].as_object()[peer("SSH_HOST") + ":" + port] =
            json::array{json::object{{"algorithm", "ssh-ed25519"}, {"fingerprint", host_key_fingerprint_}}};
        std::ofstream(dir_ / "known_hosts.json") << json::serialize(known);
    }

    // ssh_connect to the peer (or another port of this host) with this auth value ({"type":...}).
    CommandReply connect_with(const std::string& auth_json, const std::string& port = peer("SSH_PORT")) {
        return call("ssh_connect", "{\"config\":{\"host\":" + json_quote(peer("SSH_HOST")) + ",\"port\":" + port +
                                       ",\"username\":" + json_quote(peer("SSH_USER")) + ",\"auth\":" + auth_json +
                                       "}}");
    }

    static std::string password_auth() {
        return "{\"type\":\"Password\",\"value\":" + json_quote(peer("SSH_PASS")) + "}";
    }

    static std::string key_file_auth(const std::string& path,
                                     const std::optional<std::string>& passphrase = std::nullopt) {
        return "{\"type\":\"KeyFile\",\"value\":{\"path\":" + json_quote(path) +
               ",\"passphrase\":" + (passphrase ? json_quote(*passphrase) : "null") + "}}";
    }

    // Connects with this auth value to a port of the peers' host; the session id, or "" after a
    // failed expectation.
    std::string connected(const std::string& auth, const std::string& port) {
        auto reply = connect_with(auth, port);
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : std::string();
    }

    // A command on session `id`; `args` holds everything but the session id.
    CommandReply on(const std::string& id, std::string_view command, json::object args) {
        args["sessionId"] = id;
        return call(command, json::serialize(args));
    }

    // An upload or download of one file on session `id`, as the window sends it.
    CommandReply transfer(const std::string& id, std::string_view command, const std::string& remote_path,
                          const fs::path& local_path) {
        json::object args{{"transferId", "t-" + std::to_string(++next_transfer_)},
                          {"remotePath", remote_path},
                          {"localPath", local_path.string()}};
        if (command == "sftp_upload") args["fileSize"] = fs::file_size(local_path);
        return on(id, command, std::move(args));
    }

    // The names a listing of `folder` on session `id` shows.
    std::set<std::string> remote_names(const std::string& id, const std::string& folder) {
        auto reply = on(id, "sftp_list_remote", {{"path", folder}});
        EXPECT_TRUE(reply.ok) << reply.error;
        std::set<std::string> names;
        if (!reply.ok) return names;
        const json::value listed = json::parse(reply.json);
        for (const auto& e : listed.as_array().at(1).as_array()) names.emplace(e.at("name").as_string());
        return names;
    }

    // ssh_connect by password to a port of the peers' host: the command's reply.
    CommandReply connect_reply(const std::string& port) { return connect_with(password_auth(), port); }

    // Connects by password; the session id, or "" after a failed expectation.
    std::string connect(const std::string& port_key = "SSH_PORT") { return connect_at(peer(port_key)); }

    std::string connect_at(const std::string& port) {
        auto reply = connect_reply(port);
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : std::string();
    }

    // Connects by password to another port of this host that reaches a server with the peers' key
    // (a private sshd, a relay), trusting the key there too.
    std::string connect_port(std::uint16_t port) {
        trust_port(std::to_string(port));
        return connect_at(std::to_string(port));
    }

    std::string connect_private(const PrivateSshd& server) { return connect_port(server.port()); }

    CommandReply disconnect(const CommandReply& connected) {
        return call("ssh_disconnect", "{\"sessionId\":" + connected.json + "}");
    }

    std::vector<std::string> connect_log() const {
        std::vector<std::string> lines;
        for (const auto& p : app_.payloads("ssh:connect_log")) lines.emplace_back(json::parse(p).as_string());
        return lines;
    }

    // The connect-log lines every connect to the peer begins with, up to authentication.
    std::vector<std::string> log_start(std::string_view method) const {
        return {"Connecting to SSH server at " + peer("SSH_HOST") + ":" + peer("SSH_PORT") + "...",
                "Establishing TCP socket & SSH transport handshake...",
                "Authenticating as '" + peer("SSH_USER") + "' (" + std::string(method) + ")..."};
    }

    static std::vector<std::string> log_end() {
        return {"Authentication verified. Opening channel & requesting PTY shell...",
                "PTY Shell ready. Connection established."};
    }

    static std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b,
                                           const std::vector<std::string>& c = {}) {
        a.insert(a.end(), b.begin(), b.end());
        a.insert(a.end(), c.begin(), c.end());
        return a;
    }

    // Hands a tree built by the test to the SSH user, so the server may change it.
    void give_to_server(const fs::path& path) {
        shell_output("chown -hR \"$(stat -c %u '" + peer("SSH_HOME") + "'):$(stat -c %g '" + peer("SSH_HOME") +
                     "')\" '" + path.string() + "'");
    }

    fs::path remote() const { return remote_dir_; }

    // A call's error text, or "" when it succeeded.
    std::string error_of(const CommandReply& reply) { return reply.ok ? std::string() : reply.error; }

    std::shared_ptr<SshSession> session(const std::string& id) { return state_.get_ssh_session_blocking(id); }

    std::filesystem::path dir_;
    std::string remote_dir_;  // this test's own folder on the server (the same file system)
    AppState state_;
    quillora::testing::RecordingApp app_;
    SshTimings saved_timings_;
    std::string host_key_fingerprint_;
    int next_transfer_ = 0;
};

class RemoteFixture : public SshFixture {
protected:
    void SetUp() override {
        SshFixture::SetUp();
        struct stat home {};
        ASSERT_EQ(::stat(peer("SSH_HOME").c_str(), &home), 0);
        ssh_uid_ = home.st_uid;
        ssh_gid_ = home.st_gid;
        id_ = connect(port_key());
        ASSERT_FALSE(id_.empty());
    }

    // The peers' sshd the test connects to.
    virtual const char* port_key() const { return "SSH_PORT"; }

    // A remote command on this test's session; `args` holds everything but the session id.
    CommandReply remote(std::string_view name, json::object args = {}) {
        args["sessionId"] = id_;
        return call(name, json::serialize(args));
    }

    std::string path(const std::string& relative) const { return remote_dir_ + "/" + relative; }

    // Hands a fixture to the SSH user, links included, without following them.
    void give_to_user(const std::filesystem::path& p) const {
        ASSERT_EQ(::lchown(p.c_str(), ssh_uid_, ssh_gid_), 0) << p;
        if (!std::filesystem::is_directory(std::filesystem::symlink_status(p))) return;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(p)) {
            ASSERT_EQ(::lchown(entry.path().c_str(), ssh_uid_, ssh_gid_), 0) << entry.path();
        }
    }

    void write_file(const std::string& relative, std::string_view content) const {
        std::ofstream(path(relative), std::ios::binary) << content;
        give_to_user(path(relative));
    }

    static std::string read_local(const std::string& p) {
        std::ifstream in(p, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    // Takes the session out of the map, as if it had closed, and puts it back.
    std::shared_ptr<SshSession> withdraw_session() {
        state_.ssh_sessions.lock.lock_blocking();
        auto held = state_.ssh_sessions.map[id_];
        state_.ssh_sessions.map.erase(id_);
        state_.ssh_sessions.lock.unlock();
        return held;
    }
    void restore_session(std::shared_ptr<SshSession> held) {
        state_.ssh_sessions.lock.lock_blocking();
        state_.ssh_sessions.map[id_] = std::move(held);
        state_.ssh_sessions.lock.unlock();
    }

    std::shared_ptr<SftpSession> primary() {
        auto ssh = session(id_);
        if (!ssh) return nullptr;
        auto opened = run_task(primary_sftp(*ssh));
        EXPECT_TRUE(opened) << opened.error();
        return opened ? *opened : nullptr;
    }

    // The id the primary session gives its next request: the difference of two of these counts
    // the requests sent in between (plus the first probe itself).
    std::uint32_t probe_request_id() {
        auto sftp = primary();
        std::uint32_t seen = 0;
        sftp::Encoder probe = [&seen](std::uint32_t id) {
            seen = id;
            return sftp::encode_realpath(id, ".");
        };
        (void)run_task(sftp->request(std::move(probe)));
        return seen;
    }

    std::string id_;
    uid_t ssh_uid_ = 0;
    gid_t ssh_gid_ = 0;
};

}  // namespace quillora::test
