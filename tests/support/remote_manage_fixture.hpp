#pragma once
// Helpers of the remote-pane tests that change the server's files: trees built directly on the
// shared file system and handed to the SSH user, and a private sshd beside the shared peers (same
// users and host key, its own port and extra config lines) that a test may freeze or stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ssh_fixture.hpp"

extern char** environ;

namespace quillora::test {

namespace fs = std::filesystem;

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

// Extra config lines of private sshds for accounts that are locked down.
inline const std::vector<std::string> kSftpOnlyAccount{"ForceCommand internal-sftp", "PermitTTY no"};
inline const std::vector<std::string> kNoTerminalAccount{"PermitTTY no"};

// A private sshd of the peers' kind on a port of its own. Extra lines go at the end of its config.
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
            for (std::string line; std::getline(shared, line);) {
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

class RemoteManageFixture : public SshFixture {
protected:
    // Hands a tree built by the test to the SSH user, so the server may change it.
    void give_to_server(const fs::path& path) {
        shell_output("chown -hR \"$(stat -c %u '" + peer("SSH_HOME") + "'):$(stat -c %g '" + peer("SSH_HOME") +
                     "')\" '" + path.string() + "'");
    }

    fs::path remote() const { return remote_dir_; }

    // Connects to a private sshd, whose key is the peers' own.
    std::string connect_private(const PrivateSshd& server) {
        trust_port(std::to_string(server.port()));
        return connect_at(std::to_string(server.port()));
    }

    // A call's error text, or "" when it succeeded.
    std::string error_of(const CommandReply& reply) { return reply.ok ? std::string() : reply.error; }
};

}  // namespace quillora::test
