// One-off reads and writes of whole remote files against servers that answer late or not at all,
// each a private sshd whose sftp subsystem is tests/tools/hostile_sftp_server.py: a created or
// written file is answered only once its CLOSE is, a failing CLOSE fails the command, and a read
// or a write the server stops answering gives up after the answer limit, naming the file.
#include <future>
#include <thread>

#include "sftp/ops/files.hpp"
#include "sftp/ops/size_checksum.hpp"
#include "sftp/ops/timings.hpp"
#include "sftp/sessions.hpp"
#include "support/hostile_sftp.hpp"
#include "support/whole_file_writers.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_text;
using test::run_task;
using test::siblings_left;

// Far beyond the answer limit the tests set: an answer that does not come within it never will.
constexpr auto kAnswerBound = 30s;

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

    // The error text of `step` ("" for none). One still running after kAnswerBound is a failure:
    // the connections are then cut, which ends it.
    std::string bounded(std::function<std::string()> step) {
        auto task = std::make_shared<std::packaged_task<std::string()>>(std::move(step));
        auto answer = task->get_future();
        std::thread([task] { (*task)(); }).detach();
        if (answer.wait_for(kAnswerBound) != std::future_status::ready) {
            ADD_FAILURE() << "no answer within " << kAnswerBound.count() << " s";
            EXPECT_TRUE(test::disconnect_all_ssh(state_, app_));
        }
        return answer.get();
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

// A server that never answers an OPEN for writing, a WRITE or a CLOSE of a file written: a
// whole-file write (the editor's save, and the upload of a watched or edited file) gives up after
// the answer limit (shortened here) and names the file. A file that was there keeps its content,
// and no sibling stays.
TEST_F(HostileWholeFiles, AWholeFileWriteGivesUpOnAServerThatStopsAnswering) {
    sftp_transfer::sftp_transfer_timings().answer_limit = 1s;
    const struct Case {
        const char* behaviour;
        bool existing;
        const char* save;  // "{}": the file's path
        const char* upload;
    } cases[] = {
        {"open-unanswered", true, "Failed to create/open remote file '{}': SFTP request timed out",
         "Failed to create remote file '{}': SFTP request timed out"},
        {"open-unanswered", false, "Failed to create/open remote file '{}': SFTP request timed out",
         "Failed to create remote file '{}': SFTP request timed out"},
        {"stall-after=0", true, "Failed to write content to remote file: SFTP request timed out on '{}'",
         "Failed to stream file to '{}': SFTP request timed out"},
        {"close-unanswered", true, "Failed to close remote file '{}': SFTP request timed out",
         "Failed to close remote file '{}': SFTP request timed out"},
        {"close-unanswered", false, "Failed to close remote file '{}': SFTP request timed out",
         "Failed to close remote file '{}': SFTP request timed out"},
    };
    const fs::path local = dir_ / "edited.txt";
    test::write_text(local, "the new content");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.behaviour) + (c.existing ? " over a file" : " a new file"));
        serve(c.behaviour);
        const fs::path file = remote() / "written.txt";
        std::error_code ignored;
        fs::remove(file, ignored);
        if (c.existing) test::write_text(file, "the old content");
        give_to_server(remote());
        const std::string path = file.string();

        const std::string saved = bounded([&] {
            return error_of(remote_call("sftp_write_file_text", {{"path", path}, {"content", "the new content"}}));
        });
        EXPECT_EQ(saved, fmt::format(fmt::runtime(c.save), path));
        const std::string uploaded = bounded([&] {
            auto ssh = session(id_);
            if (!ssh) return session_not_found(id_);
            auto sftp = run_task(primary_sftp(*ssh));
            if (!sftp) return sftp.error();
            auto written = run_task(save_local_file_to_remote(**sftp, local, path));
            return written ? std::string() : written.error();
        });
        EXPECT_EQ(uploaded, fmt::format(fmt::runtime(c.upload), path));

        if (c.existing) {
            EXPECT_EQ(read_text(file), "the old content");
        } else {
            EXPECT_FALSE(fs::exists(file));
        }
        EXPECT_EQ(siblings_left(remote()), std::vector<std::string>{});
        ASSERT_TRUE(test::disconnect_all_ssh(state_, app_));
    }
}

}  // namespace
}  // namespace quillora
