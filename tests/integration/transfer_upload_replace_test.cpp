// An upload over a remote file that is already there replaces it only once the new content is
// whole, over SFTP and over FTP: a cancel, a cut connection or a full disk leaves the old file as
// it was, and a finished one keeps its mode. A new file is written where it goes, so what came
// stays for a "resume", which appends to it. No sibling stays behind, whatever the ending: one a
// cut connection kept on an SSH server goes at the account's next connect.
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "support/ftp_disk_server.hpp"
#include "support/hostile_sftp.hpp"
#include "support/local_tools.hpp"
#include "support/tcp_relay.hpp"
#include "support/whole_file_writers.hpp"

namespace quillora::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const char* kCancelled = "Transfer cancelled by user";

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
}

std::uint64_t size_or_zero(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    return ec ? 0 : size;
}

// The upload command as the window calls it, on any session.
class Uploads {
public:
    Uploads(AppState& state, quillora::testing::RecordingApp& app) : state_(state), app_(app) {}

    CommandReply upload(const std::string& session, const std::string& transfer, const fs::path& local,
                        const std::string& remote, const std::optional<std::string>& conflict = std::nullopt) {
        json::object args{
            {"sessionId", session}, {"transferId", transfer}, {"localPath", local.string()}, {"remotePath", remote}};
        if (conflict) args["conflictAction"] = *conflict;
        return invoke(state_, app_, "sftp_upload", json::serialize(args));
    }

    // Cancels `transfer` through the command at its first progress event, as a user would.
    void cancel_at_first_event(const std::string& transfer) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        app_.on_event([this, transfer, done](const quillora::testing::RecordedEvent& e) {
            if (e.event != "sftp:progress:" + transfer || done->exchange(true)) return;
            invoke(state_, app_, "sftp_cancel_transfer", json::serialize(json::object{{"transferId", transfer}}));
        });
    }
    void cancel(const std::string& transfer) {
        invoke(state_, app_, "sftp_cancel_transfer", json::serialize(json::object{{"transferId", transfer}}));
    }
    void stop_watching() { app_.on_event({}); }

private:
    AppState& state_;
    quillora::testing::RecordingApp& app_;
};

class SftpUploadReplace : public RemoteFixture {
protected:
    void SetUp() override {
        RemoteFixture::SetUp();
        fs::create_directories(dir_ / "local");
    }
    void TearDown() override {
        uploads_.stop_watching();
        RemoteFixture::TearDown();
    }

    fs::path local_file(const std::string& name, const std::string& bytes) {
        const fs::path file = dir_ / "local" / name;
        write_text(file, bytes);
        return file;
    }
    // A file of the server's, owned by the SSH user with this mode.
    fs::path remote_file(const fs::path& file, const std::string& bytes, mode_t mode) {
        write_text(file, bytes);
        give_to_user(file);
        EXPECT_EQ(::chmod(file.c_str(), mode), 0);
        return file;
    }

    fs::path folder() const { return remote_dir_; }

    Uploads uploads_{state_, app_};
};

// Over the peers' sshd: a finished upload replaces the file, with its mode, in one WRITE, on one
// channel and on several; a cancel leaves it as it was.
TEST_F(SftpUploadReplace, AnExistingFileIsReplacedOnlyByAWholeUpload) {
    struct Case {
        const char* name;
        std::uint64_t size;
        mode_t mode;
        bool cancel;
    } cases[] = {
        {"one-write", 1000, 0640, false},
        {"whole", 3 * kMiB + 11, 0604, false},
        {"whole-striped", 40 * kMiB + 7, 0600, false},
        {"cancelled", 3 * kMiB, 0640, true},
        {"cancelled-striped", 50 * kMiB, 0600, true},
    };
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = random_bytes(c.size, seed++);
        const fs::path local = local_file(c.name, bytes);
        const std::string old = random_bytes(5000, seed++);
        const fs::path target = remote_file(folder() / c.name, old, c.mode);
        const ino_t before = stat_of(target).st_ino;
        if (c.cancel) uploads_.cancel_at_first_event(c.name);

        const auto reply = uploads_.upload(id_, c.name, local, target.string());
        uploads_.stop_watching();
        if (c.cancel) {
            EXPECT_EQ(reply.error, kCancelled);
            EXPECT_TRUE(read_text(target) == old) << "the old file was changed";
            EXPECT_EQ(stat_of(target).st_ino, before);
        } else {
            ASSERT_TRUE(reply.ok) << reply.error;
            EXPECT_TRUE(read_text(target) == bytes);
            const struct stat after = stat_of(target);
            EXPECT_EQ(after.st_mode & 07777, c.mode);
            EXPECT_EQ(after.st_uid, ssh_uid_);
            EXPECT_NE(after.st_ino, before);  // replaced, not rewritten
        }
        EXPECT_EQ(siblings_left(folder()), std::vector<std::string>{});
    }
}

// A new file keeps what a cancel left for a "resume", which appends to it rather than replacing
// it; a "skip" finds nothing there and writes the file where it goes.
TEST_F(SftpUploadReplace, ANewFileKeepsItsPartialAndAResumeAppendsToIt) {
    const std::string bytes = random_bytes(3 * kMiB + 5, 7);
    const fs::path local = local_file("resumed.bin", bytes);
    const fs::path target = folder() / "resumed.bin";
    uploads_.cancel_at_first_event("fresh");
    EXPECT_EQ(uploads_.upload(id_, "fresh", local, target.string()).error, kCancelled);
    uploads_.stop_watching();
    // The cancel may come before the OPEN (a busy machine): then there is rightly nothing; else
    // the name holds the start of the file, kept for a resume.
    if (fs::exists(target)) {
        EXPECT_TRUE(bytes.starts_with(read_text(target)));
    }

    // A partial of an earlier upload, as the server holds it.
    remote_file(target, bytes.substr(0, kMiB), 0644);
    const ino_t before = stat_of(target).st_ino;
    const auto resumed = uploads_.upload(id_, "resume", local, target.string(), "resume");
    ASSERT_TRUE(resumed.ok) << resumed.error;
    EXPECT_TRUE(read_text(target) == bytes);
    EXPECT_EQ(stat_of(target).st_ino, before);

    const fs::path skipped = folder() / "skipped.bin";
    const auto written = uploads_.upload(id_, "skip", local, skipped.string(), "skip");
    ASSERT_TRUE(written.ok) << written.error;
    EXPECT_TRUE(read_text(skipped) == bytes);
    EXPECT_EQ(siblings_left(folder()), std::vector<std::string>{});
}

// The server has gone quiet midway, with part of the new content written: a cancel then leaves
// the file that was there as it was, and a new file with what came.
class SftpUploadReplaceStalled : public HostileSftpFixture {};

TEST_F(SftpUploadReplaceStalled, ACancelMidwayLeavesTheOldFileOrTheNewPartial) {
    serve("stall-after=1048576");
    fs::create_directories(dir_ / "local");
    const std::string bytes = random_bytes(4 * kMiB, 9);
    const fs::path local = dir_ / "local" / "stalls.bin";
    write_text(local, bytes);
    Uploads uploads(state_, app_);
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "over a file" : "a new file");
        const fs::path target = remote() / (existing ? "over.bin" : "new.bin");
        const std::string old = random_bytes(7000, 10);
        if (existing) {
            write_text(target, old);
            give_to_server(target);
        }
        // Partway: the server holds the first MiB of the new content somewhere in the folder.
        auto partway = [&] {
            if (!existing) return size_or_zero(target) >= kMiB;
            for (const auto& name : siblings_left(remote()))
                if (size_or_zero(remote() / name) >= kMiB) return true;
            return false;
        };
        const std::string transfer = existing ? "over" : "new";
        auto running =
            std::async(std::launch::async, [&] { return uploads.upload(id_, transfer, local, target.string()); });
        for (int i = 0; i < 3000 && !partway(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(partway()) << "the upload never got as far as the stall";
        uploads.cancel(transfer);
        EXPECT_EQ(running.get().error, kCancelled);
        if (existing) {
            EXPECT_TRUE(read_text(target) == old) << "the old file was changed";
        } else {
            const std::string kept = read_text(target);
            EXPECT_GE(kept.size(), kMiB);
            EXPECT_TRUE(kept == bytes.substr(0, kept.size()));
        }
        EXPECT_EQ(siblings_left(remote()), std::vector<std::string>{});
    }
}

// A disk that fills up partway: the old file keeps its bytes and the partial sibling goes.
TEST_F(SftpUploadReplace, AFullDiskLeavesTheOldFileAsItWas) {
    const fs::path small = folder() / "small disk";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root): " << std::strerror(errno);
    struct Unmount {
        fs::path at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{small};
    give_to_user(small);
    // A server started now sees the small disk in its own mount namespace.
    PrivateSshd server({}, "upload-full");
    const std::string full = connect_private(server);
    ASSERT_FALSE(full.empty());

    const std::string old = random_bytes(16 * 1024, 11);
    const fs::path target = remote_file(small / "file.bin", old, 0640);
    const fs::path local = local_file("big.bin", random_bytes(512 * 1024, 12));  // more than the disk holds
    const auto reply = uploads_.upload(full, "full", local, target.string());
    EXPECT_FALSE(reply.ok);
    EXPECT_TRUE(reply.error.starts_with("Write error during upload: ") ||
                reply.error.starts_with("Failed to flush remote file '"))
        << reply.error;
    EXPECT_TRUE(read_text(target) == old) << "the old file was changed";
    EXPECT_EQ(siblings_left(small), std::vector<std::string>{});
    call("ssh_disconnect", "{\"sessionId\":" + json_quote(full) + "}");
}

// The link drops once the upload has begun: the old file stays whole. The partial sibling the
// lost connection kept on the server goes once the account is connected again, by the same way or
// by another address of the server, unless it is no plain file by then (here a link to the old
// file), which stays as it is.
TEST_F(SftpUploadReplace, AnUploadCutByTheNetworkLeavesTheOldFileAsItWas) {
    enum class Again { Directly, ThroughARelay };
    const struct Case {
        const char* name;
        Again again;
        bool linked;  // the sibling made a link before the connect
    } cases[] = {
        {"reconnected directly", Again::Directly, false},
        {"reconnected through a relay", Again::ThroughARelay, false},
        {"a link in the sibling's place", Again::Directly, true},
    };
    std::uint32_t seed = 13;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<TcpRelay> relay(std::in_place, 10ms);
        const std::string cut = connect_port(relay->port());
        ASSERT_FALSE(cut.empty());
        const std::string old = "the old content";
        const std::string name = "cut-" + std::to_string(seed) + ".bin";
        const fs::path target = remote_file(folder() / name, old, 0644);
        const fs::path local = local_file(name, random_bytes(96 * kMiB, seed++));
        auto running =
            std::async(std::launch::async, [&] { return uploads_.upload(cut, name, local, target.string()); });
        std::optional<fs::path> sibling;
        auto writing = [&] {
            for (const auto& left : siblings_left(folder()))
                if (size_or_zero(folder() / left) > 0) sibling = folder() / left;
            return sibling.has_value();
        };
        for (int i = 0; i < 6000 && !writing(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_TRUE(sibling) << "the upload never began writing";
        relay.reset();
        EXPECT_FALSE(running.get().ok);
        EXPECT_EQ(read_text(target), old);
        EXPECT_TRUE(sibling->filename().string().ends_with(".part")) << *sibling;
        if (c.linked) {
            fs::remove(*sibling);
            fs::create_symlink(target, *sibling);
        }

        std::optional<TcpRelay> other;
        if (c.again == Again::ThroughARelay) other.emplace(10ms);
        const std::string again = other ? connect_port(other->port()) : connect();
        ASSERT_FALSE(again.empty());
        const std::string refused = "Could not remove '" + sibling->string() + "'";
        auto settled = [&] {
            std::error_code ignored;
            return c.linked ? log_count(refused) > 0 : !fs::exists(fs::symlink_status(*sibling, ignored));
        };
        for (int i = 0; i < 3000 && !settled(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(settled()) << "the sibling was not removed at the connect";
        if (c.linked) {
            EXPECT_TRUE(fs::is_symlink(*sibling)) << "the link went";
        }
        EXPECT_EQ(read_text(target), old);
        std::error_code ignored;
        fs::remove(*sibling, ignored);
        EXPECT_EQ(siblings_left(folder()), std::vector<std::string>{});
        call("ssh_disconnect", "{\"sessionId\":" + json_quote(again) + "}");
    }
}

// Over FTP, on a scripted server with its files in memory: each ending over a file that is there,
// each on a server and session of its own, so every upload logs in afresh.
class FtpUploadReplace : public ::testing::Test {
protected:
    void SetUp() override { fs::create_directories(local_dir()); }
    void TearDown() override {
        uploads_.stop_watching();
        std::error_code ignored;
        fs::remove_all(local_dir(), ignored);
    }

    fs::path local_dir() const {
        return fs::temp_directory_path() / ("quillora-ftp-upload-replace-" + std::to_string(::getpid()));
    }
    std::string connect(std::uint16_t port) {
        auto reply = invoke(
            state_, app_, "ftp_connect",
            json::serialize(json::object{
                {"host", "127.0.0.1"}, {"port", port}, {"username", "u"}, {"password", "p"}, {"secure", false}}));
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : "";
    }

    AppState state_;
    quillora::testing::RecordingApp app_;
    Uploads uploads_{state_, app_};
};

TEST_F(FtpUploadReplace, AnExistingFileIsReplacedOnlyByAWholeUpload) {
    enum class End { Whole, CutPartWay, NoRoom, ConnectionLost, Cancelled };
    struct Case {
        const char* name;
        End end;
    } cases[] = {
        {"whole", End::Whole},
        {"a store cut part way", End::CutPartWay},
        {"no room for the new file", End::NoRoom},
        {"the connection lost", End::ConnectionLost},
        {"cancelled", End::Cancelled},
    };
    const std::string bytes = random_bytes(1 * kMiB + 3, 21);
    const fs::path local = local_dir() / "new.bin";
    write_text(local, bytes);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeDisk disk;
        if (c.end == End::CutPartWay) disk.cut_stores_after = 1000;
        if (c.end == End::NoRoom) disk.no_room_for_new_files = true;
        if (c.end == End::ConnectionLost) disk.hang_up_stores = 1;
        DiskServer server(disk);
        const std::string id = connect(server.port());
        const std::string path = "/home/u/file.bin";
        disk.files[path] = {"the old content", "quillora", 0640};
        if (c.end == End::Cancelled) uploads_.cancel_at_first_event(c.name);

        const auto reply = uploads_.upload(id, c.name, local, path);
        uploads_.stop_watching();
        auto after = disk.file(path);
        ASSERT_TRUE(after) << "the file went";
        if (c.end == End::Whole) {
            ASSERT_TRUE(reply.ok) << reply.error;
            EXPECT_TRUE(after->content == bytes);
            EXPECT_EQ(after->mode, 0640u);
        } else {
            EXPECT_FALSE(reply.ok);
            if (c.end == End::Cancelled) {
                EXPECT_EQ(reply.error, kCancelled);
            }
            EXPECT_TRUE(after->content == "the old content") << "the old file was changed";
        }
        EXPECT_EQ(disk.siblings(), std::vector<std::string>{});
        (void)invoke(state_, app_, "ssh_disconnect", json::serialize(json::object{{"sessionId", id}}));
    }
}

// A new file is stored where it goes: a cancel leaves what came under its name, and nothing beside.
TEST_F(FtpUploadReplace, ANewFileIsWrittenWhereItGoes) {
    const fs::path local = local_dir() / "new.bin";
    write_text(local, random_bytes(1 * kMiB, 22));
    FakeDisk disk;
    DiskServer server(disk);
    const std::string id = connect(server.port());
    uploads_.cancel_at_first_event("fresh");
    EXPECT_EQ(uploads_.upload(id, "fresh", local, "/home/u/fresh.bin").error, kCancelled);
    uploads_.stop_watching();
    // The cancel may come before the data connection did (a busy machine): then there is rightly
    // nothing; else the name holds the start of the file, kept for a resume.
    if (const auto partial = disk.file("/home/u/fresh.bin")) {
        EXPECT_TRUE(read_text(local).starts_with(partial->content));
    }
    EXPECT_EQ(server.server().count("RNTO "), 0);
    EXPECT_EQ(disk.siblings(), std::vector<std::string>{});
    (void)invoke(state_, app_, "ssh_disconnect", json::serialize(json::object{{"sessionId", id}}));
}

}  // namespace
}  // namespace quillora::test
