#pragma once
// A helper program of the tests that prints the port it listens on as its first line and serves
// until killed: it runs while this object lives and is killed with it.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

extern char** environ;

namespace quillora::test {

class PortChild {
public:
    // `args[0]` is the program, looked up on PATH when it names no folder. Its standard input is
    // /dev/null; its standard error stays the test's. An empty port() says it did not start.
    explicit PortChild(const std::vector<std::string>& args) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int out[2];
        if (args.empty() || ::pipe(out) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (::posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        if (pid_ > 0)
            for (char c; ::read(out[0], &c, 1) == 1 && c != '\n';) port_ += c;
        ::close(out[0]);
    }
    ~PortChild() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    PortChild(const PortChild&) = delete;
    PortChild& operator=(const PortChild&) = delete;

    const std::string& port() const { return port_; }
    std::uint16_t port_number() const { return port_.empty() ? 0 : static_cast<std::uint16_t>(std::stoi(port_)); }
    void signal(int number) const {
        if (pid_ > 0) ::kill(pid_, number);
    }

private:
    pid_t pid_ = -1;
    std::string port_;
};

}  // namespace quillora::test
