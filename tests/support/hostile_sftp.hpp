#pragma once
// A private sshd whose sftp subsystem is tests/tools/hostile_sftp_server.py, misbehaving as the
// behaviours ask (see the script), and a fixture connected to one.
#include <memory>
#include <string>
#include <vector>

#include "support/ssh_fixture.hpp"

namespace quillora::test {

inline std::vector<std::string> hostile_sftp_subsystem(const std::string& behaviours) {
    return {"Subsystem sftp /usr/bin/python3 " + std::string(QUILLORA_SOURCE_DIR) +
            "/tests/tools/hostile_sftp_server.py " + behaviours};
}

class HostileSftpFixture : public SshFixture {
protected:
    // A fresh server, connected to as `id_`; the one before goes first, as its folder is the next one's.
    void serve(const std::string& behaviours) {
        server_.reset();
        server_ = std::make_unique<PrivateSshd>(hostile_sftp_subsystem(behaviours), "hostile");
        id_ = connect_private(*server_);
        ASSERT_FALSE(id_.empty());
    }

    CommandReply remote_call(std::string_view name, json::object args) {
        args["sessionId"] = id_;
        return call(name, json::serialize(args));
    }

    std::unique_ptr<PrivateSshd> server_;
    std::string id_;
};

}  // namespace quillora::test
