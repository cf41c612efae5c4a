#pragma once
// tests/tools/other_sftp_server.py: an SSH server that is not OpenSSH, serving a folder of the
// test's own as its whole file system, for the peers' user and password and the peers' test key,
// with the peers' host key (so the fixture's known hosts trust it once its port is added). One per
// test, on a port of its own; it goes with the object, and its log is the test's alone.
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/port_child.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora::test {

class OtherSftpServer {
public:
    // `options` are the script's own (--max-sessions 1, --window 65536, ...).
    OtherSftpServer(const std::filesystem::path& root, const std::vector<std::string>& options,
                    const std::string& host_key = peer("PEERS_DIR") + "/ssh/host_ed25519")
        : root_(root), log_(root.string() + ".log") {
        std::filesystem::create_directories(root_);
        std::filesystem::remove(log_);
        std::vector<std::string> args{"/usr/bin/python3",
                                      std::string(QUILLORA_SOURCE_DIR) + "/tests/tools/other_sftp_server.py",
                                      root_.string(),
                                      "--host-key",
                                      host_key,
                                      "--user",
                                      peer("SSH_USER"),
                                      "--password",
                                      peer("SSH_PASS"),
                                      "--authorized-key",
                                      peer("SSH_KEY") + ".pub",
                                      "--log",
                                      log_.string()};
        args.insert(args.end(), options.begin(), options.end());
        child_.emplace(args);
        if (child_->port().empty()) ADD_FAILURE() << "other_sftp_server.py did not start";
    }
    OtherSftpServer(const OtherSftpServer&) = delete;
    OtherSftpServer& operator=(const OtherSftpServer&) = delete;

    std::uint16_t port() const { return child_->port_number(); }
    const std::filesystem::path& root() const { return root_; }

    // The server's log lines that contain `needle`.
    std::vector<std::string> log_lines(std::string_view needle) const {
        std::vector<std::string> found;
        std::istringstream lines(read_text(log_));
        for (std::string line; std::getline(lines, line);)
            if (line.find(needle) != std::string::npos) found.push_back(line);
        return found;
    }

private:
    std::filesystem::path root_;
    std::filesystem::path log_;
    std::optional<PortChild> child_;
};

}  // namespace quillora::test
