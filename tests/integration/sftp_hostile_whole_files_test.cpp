// One-off reads and writes of whole remote files against servers that answer late or not at all,
// each a private sshd whose sftp subsystem is tests/tools/hostile_sftp_server.py: a created or
// written file is answered only once its CLOSE is, a failing CLOSE fails the command, and a read
// the server stops answering gives up after the answer limit, naming the file.
#include "sftp/ops/files.hpp"
#include "sftp/ops/size_checksum.hpp"
#include "sftp/ops/timings.hpp"
#include "sftp/sessions.hpp"
#include "support/hostile_sftp.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::run_task;

class HostileWholeFiles : public test::HostileSftpFixture {
protected:
    void TearDown() override {
        sftp_transfer::sftp_transfer_timings() = {};
        HostileSftpFixture::TearDown();
    }

    std::shared_ptr<SftpSession> primary() {
        auto opened = run_task(primary_sftp(*session(id_)));
        EXPECT_TRUE(opened) << opened.error();
        return opened ? *opened : nullptr;
    }
};

// The server makes a new file only at its CLOSE, and takes its time there; or it fails the CLOSE.
// The answer waits for the CLOSE: the file is there when the command succeeds, and a failing
// CLOSE is the command's failure.
TEST_F(HostileWholeFiles, AOneOffWriteAnswersAfterItsClose) {
    const struct Case {
        const char* behaviour;
        const char* command;
        json::object extra;
        bool fails;
    } cases[] = {
        {"create-at-close=500", "sftp_create_remote_file", {}, false},
        {"create-at-close=500", "sftp_create_remote_file", {{"overwrite", true}}, false},
        {"create-at-close=500", "sftp_write_file_text", {{"content", "written"}}, false},
        {"close-fails", "sftp_create_remote_file", {}, true},
        {"close-fails", "sftp_create_remote_file", {{"overwrite", true}}, true},
        {"close-fails", "sftp_write_file_text", {{"content", "written"}}, true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.behaviour) + " " + c.command + " " + json::serialize(c.extra));
        serve(c.behaviour);
        const fs::path file = remote() / ("new-" + std::to_string(++n) + ".txt");
        json::object args = c.extra;
        args["path"] = file.string();
        const auto reply = remote_call(c.command, args);
        if (c.fails) {
            EXPECT_EQ(error_of(reply), "Failed to close remote file '" + file.string() + "': close failed");
        } else {
            EXPECT_EQ(error_of(reply), "");
            EXPECT_TRUE(fs::exists(file));
            EXPECT_EQ(read_text(file), c.extra.contains("content") ? "written" : "");
        }
        ASSERT_TRUE(test::disconnect_all_ssh(state_, app_));
    }
}

// A server that never answers an OPEN for reading, or a READ: each whole-file read gives up after
// the answer limit (shortened here) and names the file; the connection stays usable.
TEST_F(HostileWholeFiles, AWholeFileReadGivesUpOnAServerThatStopsAnswering) {
    sftp_transfer::sftp_transfer_timings().answer_limit = 1s;
    const fs::path file = remote() / "unread.txt";
    const std::string at = "'" + file.string() + "'";
    const struct Case {
        const char* behaviour;
        std::string read;      // the editor's reads and the digest
        std::string download;  // into a local file
    } cases[] = {
        {"read-open-unanswered", "Failed to open remote file " + at + ": SFTP request timed out",
         "Failed to open remote file " + at + ": SFTP request timed out"},
        {"stall-after=0", "Failed to read remote file: SFTP request timed out on " + at,
         "Failed to stream remote file " + at + ": SFTP request timed out"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.behaviour);
        serve(c.behaviour);
        test::write_text(file, "never read");
        give_to_server(remote());
        for (const char* command : {"sftp_read_file_text", "sftp_read_file_binary"})
            EXPECT_EQ(error_of(remote_call(command, {{"path", file.string()}})), c.read) << command;
        auto sftp = primary();
        ASSERT_TRUE(sftp);
        auto downloaded = run_task(download_remote_file_to_local(*sftp, file.string(), dir_ / "staged.txt"));
        EXPECT_EQ(downloaded ? std::string() : downloaded.error(), c.download);
        auto digest = run_task(sftp_file_digest(*sftp, file.string(), true));
        EXPECT_EQ(digest ? std::string() : digest.error(), c.read);

        auto listed = remote_call("sftp_list_remote", {{"path", remote().string()}});
        EXPECT_TRUE(listed.ok) << listed.error;
        ASSERT_TRUE(test::disconnect_all_ssh(state_, app_));
    }
}

}  // namespace
}  // namespace quillora
