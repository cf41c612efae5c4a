#pragma once
// An SSH test connected once, calling the remote file commands on its session. Fixture files are
// made directly on the server's file system under remote_dir_ and handed to the SSH user, as
// the server would have made them.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/json.hpp"
#include "sftp/protocol/session.hpp"
#include "ssh/sftp_sessions.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora::test {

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
