// The conflict check on both sides and the ping of an SSH session, whose server a private sshd
// plays so the test may freeze and stop it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>

#include "sftp/ops/conflict.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora::test {
namespace {

using namespace std::chrono_literals;

// Checks what the conflict command reports about a path locally and over SFTP, and how a ping
// answers as its server freezes, resumes and stops. The conflict test sets up one group of files
// and asks for each of them twice, through the local branch and through the remote one, comparing
// whole JSON replies. The ping test needs a private server, since it halts the process that serves
// the session.
class SftpConflictPingTest : public SshFixture {
protected:
    static void set_mtime(const fs::path& path, long seconds) {
        // utimes takes the access time first and the modification time second; both get the same
        // value.
        timeval times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
    }

    // session_json is a raw piece of JSON ending in its own comma, so a caller can send an id,
    // send null, or pass "" to leave the key out.
    CommandReply check(const std::string& session_json, const std::string& path, bool remote) {
        return call("sftp_check_conflict", "{" + session_json + "\"path\":" + json_quote(path) +
                                               ",\"isRemote\":" + (remote ? "true" : "false") + "}");
    }
};

TEST_F(SftpConflictPingTest, ConflictCheckOnBothSides) {
    const std::string id = connect();
    write_text(remote() / "file.txt", "12345");
    set_mtime(remote() / "file.txt", 1'700'000'000);
    write_text(remote() / "old.txt", "old");
    // One day before the epoch. Locally this is reported as 0; over SFTP it wraps to 4294967296 -
    // 86400 = 4294880896.
    set_mtime(remote() / "old.txt", -86'400);
    write_text(remote() / "blank ", "b");
    set_mtime(remote() / "blank ", 1'600'000'000);
    // A link to nothing is expected as absent on both sides, so the check looks at the target and
    // not at the link itself.
    fs::create_symlink(remote() / "missing", remote() / "broken");
    fs::create_directories(remote() / "folder");
    give_to_server(remote());
    struct stat folder {};
    // Read after the files are made and handed over, as either could change the folder. Its size
    // depends on the file system, so it is measured and not written down.
    ASSERT_EQ(::stat((remote() / "folder").c_str(), &folder), 0);
    const std::string folder_reply = "{\"exists\":true,\"size\":" + std::to_string(folder.st_size) +
                                     ",\"modified\":" + std::to_string(folder.st_mtime) + "}";
    const std::string absent = R"({"exists":false,"size":0,"modified":0})";

    struct Case {
        const char* name;
        std::string local;
        std::string remote;  // as the SFTP server tells it
    };
    for (const Case& c : std::vector<Case>{
             {"file.txt", R"({"exists":true,"size":5,"modified":1700000000})",
              R"({"exists":true,"size":5,"modified":1700000000})"},
             {"missing", absent, absent},
             {"broken", absent, absent},
             {"folder", folder_reply, folder_reply},
             // The protocol's times are unsigned 32-bit: the server sends a time before 1970 wrapped.
             {"old.txt", R"({"exists":true,"size":3,"modified":0})",
              R"({"exists":true,"size":3,"modified":4294880896})"},
             {"blank ", R"({"exists":true,"size":1,"modified":1600000000})",
              R"({"exists":true,"size":1,"modified":1600000000})"},
         }) {
        const std::string path = (remote() / c.name).string();
        auto local = check("\"sessionId\":null,", path, false);
        ASSERT_TRUE(local.ok) << local.error;
        // "blank " locally: the interface's path is trimmed first, and the trimmed name is not there.
        EXPECT_EQ(local.json, std::string(c.name) == "blank " ? absent : c.local) << c.name;
        auto remote_reply = check("\"sessionId\":" + json_quote(id) + ",", path, true);
        ASSERT_TRUE(remote_reply.ok) << remote_reply.error;
        // The remote path is used untrimmed: "blank " is found here although the local check of
        // the same path reports it absent.
        EXPECT_EQ(remote_reply.json, c.remote) << c.name;
    }

    EXPECT_TRUE(check("", (remote() / "file.txt").string(), false).ok);
    EXPECT_EQ(error_of(check("", "/x", true)), "No session ID provided for remote check");
    // A null id and a left-out id get the same answer, and both differ from an id that is not
    // known.
    EXPECT_EQ(error_of(check("\"sessionId\":null,", "/x", true)), "No session ID provided for remote check");
    EXPECT_EQ(error_of(check("\"sessionId\":\"nope\",", "/x", true)), "Session 'nope' not found");
}

TEST_F(SftpConflictPingTest, PingAnswersWhileTheServerAnswers) {
    PrivateSshd server({}, "ping");
    const std::string id = connect_private(server);
    // The call itself must succeed even when the answer is false: a silent server is a result and
    // not an error.
    auto ping = [&] {
        auto reply = call("sftp_ping", "{\"sessionId\":" + json_quote(id) + "}");
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.json == "true";
    };
    EXPECT_TRUE(ping());

    // A frozen server gives no reply, so false has to come from the ping giving up. The time this
    // takes is printed and not checked.
    server.freeze();
    auto frozen_at = std::chrono::steady_clock::now();
    EXPECT_FALSE(ping());
    std::printf("a frozen server was answered false after %lld ms\n",
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - frozen_at)
                        .count()));
    server.thaw();
    // The same session works again after the thaw, so an unanswered ping must not close it.
    EXPECT_TRUE(ping());

    server.stop();
    EXPECT_FALSE(ping());

    auto unknown = call("sftp_ping", "{\"sessionId\":\"nope\"}");
    ASSERT_TRUE(unknown.ok) << unknown.error;
    // Unlike the conflict check, a ping of an unknown session answers false and not an error.
    EXPECT_EQ(unknown.json, "false");
}

}  // namespace
}  // namespace quillora::test
