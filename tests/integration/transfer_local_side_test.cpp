// The local end of single-file transfers on both roads (the peers' sshd and pyftpdlib) when the
// local file is odd: it changes while it is sent, it is a FIFO, the user replaces it midway, or
// its shown name stands for two files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include "support/ssh_fixture.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using test::json_quote;
using test::peer;
using test::read_text;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const char* kReplacement = "\xEF\xBF\xBD";

void write_bytes(const fs::path& path, std::uint64_t size, char fill = 'q') {
    fs::create_directories(path.parent_path());
    std::string block(kMiB, fill);
    for (std::size_t i = 0; i < block.size(); i += 97) block[i] = static_cast<char>(i);
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t left = size; left > 0;) {
        const auto n = std::min<std::uint64_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// One road as the tests see it: its session, and a file of the test's own folder as the server
// names it and as it lies on this machine's disk.
struct Road {
    std::string name;
    std::string session;
    std::function<std::string(const std::string&)> remote;
    std::function<fs::path(const std::string&)> disk;
};

class LocalSideTransfer : public test::SshFixture {
protected:
    void SetUp() override {
        SshFixture::SetUp();
        const std::string tag = "local-side-" + std::to_string(::getpid());
        ftp_root_ = fs::path(peer("FTP_PYFTPD_ROOT")) / tag;
        fs::create_directories(ftp_root_);
        fs::create_directories(dir_ / "local");
        const std::string sftp = connect();
        json::object login{{"host", "127.0.0.1"},
                           {"port", std::stoi(peer("FTP_PYFTPD_PORT"))},
                           {"username", peer("FTP_PYFTPD_USER")},
                           {"password", peer("FTP_PYFTPD_PASS")},
                           {"secure", false}};
        auto ftp = call("ftp_connect", json::serialize(login));
        ASSERT_TRUE(ftp.ok) << ftp.error;
        roads_ = {{"sftp", sftp, [this](const std::string& rel) { return remote_dir_ + "/" + rel; },
                   [this](const std::string& rel) { return remote() / rel; }},
                  {"ftp", std::string(json::parse(ftp.json).as_string()),
                   [tag](const std::string& rel) { return "/" + tag + "/" + rel; },
                   [this](const std::string& rel) { return ftp_root_ / rel; }}};
    }
    void TearDown() override {
        app_.on_event({});
        std::error_code ec;
        fs::remove_all(ftp_root_, ec);
        SshFixture::TearDown();
    }

    fs::path local(const std::string& name) const { return dir_ / "local" / name; }

    // The server's own file, as one it had made itself.
    void remote_bytes(const Road& road, const std::string& rel, std::uint64_t size) {
        write_bytes(road.disk(rel), size);
        if (road.name == "sftp") give_to_server(remote());
    }

    CommandReply transfer(const char* command, const Road& road, const std::string& id, const std::string& local_path,
                          const std::string& remote_path) {
        return call(command, "{\"sessionId\":" + json_quote(road.session) + ",\"transferId\":" + json_quote(id) +
                                 ",\"remotePath\":" + json_quote(remote_path) +
                                 ",\"localPath\":" + json_quote(local_path) + "}");
    }

    std::vector<json::object> events(const std::string& id) const {
        std::vector<json::object> out;
        for (const auto& p : app_.payloads("sftp:progress:" + id)) out.push_back(json::parse(p).as_object());
        return out;
    }

    // What the user does when the first progress event of `id` shows, once (the app copies the
    // watcher for every event, so the mark is shared, and runs it on whichever thread emits).
    void at_first_event(const std::string& id, std::function<void()> act) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        app_.on_event([id, act = std::move(act), done](const testing::RecordedEvent& e) {
            if (e.event != "sftp:progress:" + id || done->exchange(true)) return;
            act();
        });
    }

    fs::path ftp_root_;
    std::vector<Road> roads_;
};

// A file that shrinks, grows or is rewritten in place while it goes up is no whole copy: the
// upload fails saying so, and no event claims it complete. A grown file is sent only as far as
// its size at the start.
TEST_F(LocalSideTransfer, AnUploadOfAFileThatChangesMidwayFails) {
    constexpr std::uint64_t size = 16 * kMiB;
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::string reason;
    };
    const std::vector<Case> cases{
        {"shrunk", [](const fs::path& p) { fs::resize_file(p, kMiB); },
         "the local file changed while it was sent (16777216 bytes at the start, 1048576 now)"},
        {"grown",
         [](const fs::path& p) { std::ofstream(p, std::ios::app | std::ios::binary) << std::string(kMiB, 'g'); },
         "the local file changed while it was sent (16777216 bytes at the start, 17825792 now)"},
        {"rewritten",
         [](const fs::path& p) {
             const int fd = ::open(p.c_str(), O_WRONLY);
             ASSERT_GE(fd, 0);
             ASSERT_EQ(::pwrite(fd, "changed", 7, 4096), 7);
             ::close(fd);
         },
         "the local file changed while it was sent (it was modified)"},
    };
    for (const Road& road : roads_) {
        for (const Case& c : cases) {
            SCOPED_TRACE(road.name + " " + c.name);
            const std::string id = road.name + "-" + c.name;
            const fs::path source = local(id + ".bin");
            write_bytes(source, size);
            // An old time, so that the change is seen whatever the clock's grain.
            struct timespec old_times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
            ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), old_times, 0), 0);
            at_first_event(id, [&] { c.change(source); });
            auto reply = transfer("sftp_upload", road, id, source.string(), road.remote(id + ".bin"));
            app_.on_event({});
            ASSERT_FALSE(reply.ok) << "a changed file was reported sent";
            const std::string prefix =
                road.name == "sftp" ? "Read error during upload: " : "Failed to read from local file: ";
            EXPECT_EQ(reply.error, prefix + c.reason);
            for (const auto& e : events(id)) EXPECT_FALSE(e.at("is_complete").as_bool() && e.at("error").is_null());
            if (road.name == "sftp") {
                EXPECT_EQ(events(id).back().at("error").as_string(), reply.error);
            }
            if (fs::exists(road.disk(id + ".bin"))) {
                EXPECT_LE(fs::file_size(road.disk(id + ".bin")), size);
            }
        }
    }
}

// A FIFO on either end would block the transfer for ever: it is refused at once, and a download
// onto one opens nothing local.
TEST_F(LocalSideTransfer, AFifoIsRefusedOnEitherEnd) {
    const fs::path fifo = local("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    struct Case {
        const char* road;
        const char* command;
        std::string error;
    };
    const std::string shown = fifo.string();
    const std::vector<Case> cases{
        {"sftp", "sftp_upload", "Failed to open local file '" + shown + "': Not a regular file"},
        {"sftp", "sftp_download", "Failed to create local file '" + shown + "': Not a regular file"},
        {"ftp", "sftp_upload", "Failed to open local source file: Not a regular file"},
        {"ftp", "sftp_download", "Failed to create local destination file: Not a regular file"},
    };
    for (const Road& road : roads_) remote_bytes(road, "there.bin", 300'000);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.road) + " " + c.command);
        const Road& road = roads_[std::string(c.road) == "sftp" ? 0 : 1];
        const std::string remote_path =
            road.remote(std::string(c.command) == "sftp_upload" ? "from-pipe.bin" : "there.bin");
        auto reply = transfer(c.command, road, std::string(c.road) + "-" + c.command, shown, remote_path);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, c.error);
        struct stat st {};
        ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    }
    EXPECT_FALSE(fs::exists(roads_[0].disk("from-pipe.bin")));
}

// A cancelled fresh download deletes only the file it made: one the user put at its path
// meanwhile stays.
TEST_F(LocalSideTransfer, ACancelledDownloadLeavesAFileTheUserPutInItsPlace) {
    for (const Road& road : roads_) {
        SCOPED_TRACE(road.name);
        remote_bytes(road, "big.bin", 50 * kMiB);
        const fs::path target = local(road.name + "-big.bin");
        const std::string id = road.name + "-replaced";
        at_first_event(id, [&] {
            fs::remove(target);
            std::ofstream(target) << "the user's own";
            call("sftp_cancel_transfer", "{\"transferId\":" + json_quote(id) + "}");
        });
        auto reply = transfer("sftp_download", road, id, target.string(), road.remote("big.bin"));
        app_.on_event({});
        EXPECT_EQ(reply.error, "Transfer cancelled by user");
        ASSERT_TRUE(fs::exists(target));
        EXPECT_EQ(read_text(target), "the user's own");
    }
}

// A download onto a link to a file replaces the file the link names, on both roads: the link stays
// a link, the file keeps its mode, and no hidden sibling stays behind.
TEST_F(LocalSideTransfer, ADownloadThroughALinkReplacesTheFileItNames) {
    for (const Road& road : roads_) {
        SCOPED_TRACE(road.name);
        remote_bytes(road, "linked.bin", 300'000);
        const fs::path real = local(road.name + "-real.bin");
        const fs::path link = local(road.name + "-link.bin");
        std::ofstream(real) << "the user's own";
        ASSERT_EQ(::chmod(real.c_str(), 0640), 0);
        fs::create_symlink(real.filename(), link);
        auto reply = transfer("sftp_download", road, road.name + "-linked", link.string(), road.remote("linked.bin"));
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_TRUE(fs::is_symlink(link)) << "the link was replaced by a file";
        EXPECT_TRUE(read_text(real) == read_text(road.disk("linked.bin")));
        struct stat st {};
        ASSERT_EQ(::stat(real.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
    }
    EXPECT_EQ(test::count_entries(dir_ / "local"), 2 * roads_.size()) << "a hidden sibling stayed behind";
}

// Shown names stand for the real items on both roads; one that fits two items is refused with
// the local commands' own text, and nothing moves.
TEST_F(LocalSideTransfer, ShownNamesReachTheRealFileOrAreRefusedWhenTheyFitTwo) {
    const fs::path folder = dir_ / "local";
    std::ofstream(folder / "caf\xE9") << "first";
    std::ofstream(folder / "caf\xE8") << "second";
    std::ofstream(folder / "na\xEFve") << "only";
    const std::string two = folder.string() + "/caf" + kReplacement;
    const std::string one = folder.string() + "/na" + kReplacement + "ve";

    auto local_refusal = call("sftp_remove_local", "{\"path\":" + json_quote(two) + "}");
    ASSERT_FALSE(local_refusal.ok);
    EXPECT_NE(local_refusal.error.find("ambiguous"), std::string::npos) << local_refusal.error;
    auto conflict = call("sftp_check_conflict", "{\"path\":" + json_quote(two) + ",\"isRemote\":false}");
    EXPECT_EQ(conflict.error, local_refusal.error);
    auto single = call("sftp_check_conflict", "{\"path\":" + json_quote(one) + ",\"isRemote\":false}");
    ASSERT_TRUE(single.ok) << single.error;
    EXPECT_EQ(json::parse(single.json).at("size").to_number<std::uint64_t>(), 4u);

    for (const Road& road : roads_) {
        SCOPED_TRACE(road.name);
        remote_bytes(road, "down.txt", 10);
        for (const char* command : {"sftp_upload", "sftp_download"}) {
            const std::string rel = std::string(command) == "sftp_upload" ? "up-two.txt" : "down.txt";
            auto reply = transfer(command, road, road.name + command, two, road.remote(rel));
            EXPECT_EQ(reply.error, local_refusal.error) << command;
        }
        EXPECT_FALSE(fs::exists(road.disk("up-two.txt")));
        EXPECT_EQ(read_text(folder / "caf\xE9"), "first");
        EXPECT_EQ(read_text(folder / "caf\xE8"), "second");

        auto sent = transfer("sftp_upload", road, road.name + "-one", one, road.remote("one.txt"));
        ASSERT_TRUE(sent.ok) << sent.error;
        EXPECT_EQ(read_text(road.disk("one.txt")), "only");
    }
}

}  // namespace
}  // namespace quillora
