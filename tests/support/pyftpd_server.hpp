// A pyftpdlib server of a test's own (tests/peers/pyftpd.py) for a server habit the shared
// peers lack: SIZE refused, paths echoed in 550 replies, extra logins refused, idle connections
// closed, data connections that fail mid-file. It serves a fresh folder, logs every command it
// receives and is stopped when the object goes. The same class starts tests/tools/hostile_ftpd.py
// (kHostileFtpd), which takes the same start-up options and misbehaves in ways pyftpdlib cannot.
#pragma once
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/peers_env.hpp"

extern char** environ;

namespace quillora::testing {

inline constexpr const char* kPyftpd = "tests/peers/pyftpd.py";
inline constexpr const char* kHostileFtpd = "tests/tools/hostile_ftpd.py";

class PyftpdServer {
public:
    // Options of the script beyond the root, port and user, such as {"--refuse", "SIZE"}.
    explicit PyftpdServer(std::vector<std::string> options = {}, bool tls = false, const char* script_path = kPyftpd) {
        char pattern[] = "/tmp/qpyftpd-XXXXXX";
        if (!::mkdtemp(pattern)) throw std::runtime_error("mkdtemp failed");
        dir_ = pattern;
        std::filesystem::create_directories(root());
        const std::string script = std::string(QUILLORA_SOURCE_DIR) + "/" + script_path;
        std::vector<std::string> argv = {"/usr/bin/python3", script, "--root",        root().string(),
                                         "--port",           "0",    "--port-file",   (dir_ / "port").string(),
                                         "--user",           user(), "--command-log", log_path().string()};
        if (tls) {
            const std::string peers = quillora::test::peer("PEERS_DIR");
            argv.insert(argv.end(), {"--tls", quillora::test::peer("FTP_CA"), peers + "/tls/key.pem"});
        }
        argv.insert(argv.end(), options.begin(), options.end());
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        env_text.push_back("FTP_PEER_PASS=" + password());
        std::vector<char*> env;
        for (auto& e : env_text) env.push_back(e.data());
        env.push_back(nullptr);
        if (::posix_spawn(&pid_, raw[0], nullptr, nullptr, raw.data(), env.data()) != 0)
            throw std::runtime_error(std::string("cannot start ") + script_path);
        for (int i = 0; i < 400 && port_ == 0; ++i) {
            std::ifstream in(dir_ / "port");
            if (!(in >> port_)) port_ = 0;
            if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        if (port_ == 0) {
            stop();
            throw std::runtime_error(std::string(script_path) + " did not come up");
        }
    }
    ~PyftpdServer() {
        stop();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }
    PyftpdServer(const PyftpdServer&) = delete;
    PyftpdServer& operator=(const PyftpdServer&) = delete;

    std::uint16_t port() const { return port_; }
    static std::string user() { return "quirky"; }
    static std::string password() { return "quirky-pass"; }
    std::filesystem::path root() const { return dir_ / "root"; }

    // Every command line received so far, each prefixed by its connection's client port and a blank.
    std::vector<std::string> commands() const {
        std::ifstream in(log_path());
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    // The command lines without their connection ids, those that start with `prefix`.
    std::vector<std::string> commands_starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& line : commands()) {
            const auto blank = line.find(' ');
            std::string command = blank == std::string::npos ? line : line.substr(blank + 1);
            if (command.rfind(prefix, 0) == 0) out.push_back(command);
        }
        return out;
    }

private:
    std::filesystem::path log_path() const { return dir_ / "commands.log"; }
    void stop() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

    std::filesystem::path dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
};

}  // namespace quillora::testing
