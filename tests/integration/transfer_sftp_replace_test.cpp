// An SFTP download over a local file that is already there replaces it only once the new content
// is whole: a cancel, a full disk or a server that sends less than its file leaves the user's file
// as it was, and a finished one keeps its mode. A download that ends before the size the server
// gave at the open is no success, while a file that grows as it is read arrives whole. No hidden
// sibling stays behind, whatever the ending.
#include <sys/mount.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <atomic>
#include <cstring>
#include <future>
#include <random>
#include <set>

#include "support/hostile_sftp.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::json_quote;
using test::read_text;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr const char* kCancelled = "Transfer cancelled by user";

std::string random_bytes(std::uint64_t size, std::uint32_t seed) {
    std::mt19937_64 random(seed);
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < bytes.size(); i += 8) {
        const std::uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, bytes.size() - i));
    }
    return bytes;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::int64_t mtime_of(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

std::set<std::string> names_in(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// A local file of the user's, with its own bytes and mode.
struct UsersFile {
    fs::path path;
    std::string bytes;
    mode_t mode;

    void write() const {
        test::write_text(path, bytes);
        ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    }
    // Still as the user left it.
    void expect_intact() const {
        EXPECT_TRUE(read_text(path) == bytes) << path << " was changed";
        EXPECT_EQ(mode_of(path), mode);
    }
};

class SftpReplace : public test::HostileSftpFixture {
protected:
    void SetUp() override {
        HostileSftpFixture::SetUp();
        fs::create_directories(local_dir());
    }
    void TearDown() override {
        app_.on_event({});
        HostileSftpFixture::TearDown();
    }

    fs::path local_dir() const { return dir_ / "local"; }
    fs::path remote_file(const std::string& name) const { return remote() / name; }

    // A file of the server's own, with its own modification time.
    std::string remote_random(const std::string& name, std::uint64_t size, std::uint32_t seed) {
        std::string bytes = random_bytes(size, seed);
        test::write_text(remote_file(name), bytes);
        struct timespec times[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
        ::utimensat(AT_FDCWD, remote_file(name).c_str(), times, 0);
        give_to_server(remote());
        return bytes;
    }

    CommandReply download(const std::string& transfer, const fs::path& remote_path, const fs::path& local_path) {
        return call("sftp_download", "{\"sessionId\":" + json_quote(id_) + ",\"transferId\":" + json_quote(transfer) +
                                         ",\"remotePath\":" + json_quote(remote_path.string()) +
                                         ",\"localPath\":" + json_quote(local_path.string()) + "}");
    }

    std::string last_error(const std::string& transfer) const {
        auto payloads = app_.payloads("sftp:progress:" + transfer);
        if (payloads.empty()) return "(no event)";
        const auto event = json::parse(payloads.back()).as_object();
        return event.at("error").is_null() ? std::string() : std::string(event.at("error").as_string());
    }

    // Cancels `transfer` through the command at its first event, as a user would, and answers the
    // modes of the files that were new in `folder` then.
    std::shared_ptr<std::vector<mode_t>> cancel_at_first_event(const std::string& transfer, const fs::path& folder) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        auto new_modes = std::make_shared<std::vector<mode_t>>();
        auto watch = [this, transfer, done, new_modes, folder,
                      before = names_in(folder)](const testing::RecordedEvent& e) {
            if (e.event != "sftp:progress:" + transfer || done->exchange(true)) return;
            for (const auto& name : names_in(folder))
                if (!before.contains(name)) new_modes->push_back(mode_of(folder / name));
            invoke(state_, app_, "sftp_cancel_transfer", "{\"transferId\":" + json_quote(transfer) + "}");
        };
        app_.on_event(std::move(watch));
        return new_modes;
    }

    // The folder holds what it held before the download and nothing else.
    void expect_no_sibling(const fs::path& folder, const std::set<std::string>& before) {
        EXPECT_EQ(names_in(folder), before) << folder << " changed: a sibling stayed, or the file went";
    }
};

// Over the peers' sshd: a finished download replaces the file (through a link, the file the link
// names) and keeps its mode; a cancel, on one channel or on several, leaves it as it was.
TEST_F(SftpReplace, AnExistingFileIsReplacedOnlyByAWholeDownload) {
    id_ = connect();
    struct Case {
        const char* name;
        std::uint64_t size;
        mode_t mode;
        bool cancel;
        bool through_link;
    };
    const Case cases[] = {
        {"whole", 3 * kMiB + 11, 0640, false, false},
        {"whole-striped", 40 * kMiB + 7, 0604, false, false},
        {"private", 200'000, 0600, false, false},
        {"through-link", 1 * kMiB, 0640, false, true},
        {"cancelled", 3 * kMiB, 0640, true, false},
        {"cancelled-striped", 50 * kMiB, 0600, true, false},
        {"cancelled-through-link", 3 * kMiB, 0640, true, true},
    };
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = c.name;
        const std::string remote_bytes = remote_random(name, c.size, seed++);
        const fs::path folder = local_dir() / name;
        fs::create_directories(folder);
        const UsersFile mine{folder / (c.through_link ? "real.bin" : "mine.bin"), random_bytes(5000, seed++), c.mode};
        mine.write();
        fs::path target = mine.path;
        if (c.through_link) {
            target = folder / "link.bin";
            fs::create_symlink("real.bin", target);
        }
        const auto before = names_in(folder);
        auto new_modes = c.cancel ? cancel_at_first_event(name, folder) : nullptr;

        const auto reply = download(name, remote_file(name), target);
        app_.on_event({});
        if (c.cancel) {
            EXPECT_EQ(reply.error, kCancelled);
            EXPECT_EQ(last_error(name), kCancelled);
            mine.expect_intact();
            // While it was written, the new content was the owner's alone.
            EXPECT_EQ(*new_modes, std::vector<mode_t>{0600});
        } else {
            ASSERT_TRUE(reply.ok) << reply.error;
            EXPECT_TRUE(read_text(mine.path) == remote_bytes);
            EXPECT_EQ(mode_of(mine.path), c.mode);
            EXPECT_EQ(mtime_of(mine.path), 1'500'000'000);
        }
        if (c.through_link) {
            EXPECT_TRUE(fs::is_symlink(target)) << "the link was replaced by a file";
        }
        expect_no_sibling(folder, before);
    }
}

// A local disk that fills up partway: the file there keeps its bytes, and the new partial goes.
TEST_F(SftpReplace, AFullDiskLeavesTheExistingFileAsItWas) {
    id_ = connect();
    const fs::path small = local_dir() / "small-disk";
    fs::create_directories(small);
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (needs root): " << std::strerror(errno);
    const UsersFile mine{small / "mine.bin", random_bytes(300'000, 3), 0640};
    mine.write();
    const auto before = names_in(small);
    remote_random("big.bin", 1 * kMiB + 1000, 4);
    const auto reply = download("full", remote_file("big.bin"), mine.path);
    EXPECT_TRUE(reply.error.starts_with("Write error during download: ")) << reply.error;
    EXPECT_EQ(last_error("full"), reply.error);
    mine.expect_intact();
    expect_no_sibling(small, before);
    ::umount2(small.c_str(), MNT_DETACH);
}

// A cancel while the server has gone quiet midway, with part of the new content on the disk.
TEST_F(SftpReplace, ACancelMidwayLeavesTheExistingFileAsItWas) {
    serve("stall-after=1048576");
    remote_random("stalls.bin", 4 * kMiB, 5);
    const fs::path folder = local_dir() / "midway";
    fs::create_directories(folder);
    const UsersFile mine{folder / "mine.bin", random_bytes(7000, 6), 0640};
    mine.write();
    const auto before = names_in(folder);
    // Partway: a file beside the user's holds the first MiB of the new content.
    auto partway = [&] {
        for (const auto& name : names_in(folder)) {
            std::error_code ec;
            if (!before.contains(name) && fs::file_size(folder / name, ec) >= kMiB) return true;
        }
        return false;
    };
    auto running =
        std::async(std::launch::async, [&] { return download("midway", remote_file("stalls.bin"), mine.path); });
    for (int i = 0; i < 3000 && !partway(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(partway()) << "the download never got as far as the stall";
    call("sftp_cancel_transfer", "{\"transferId\":\"midway\"}");
    EXPECT_EQ(running.get().error, kCancelled);
    mine.expect_intact();
    expect_no_sibling(folder, before);
}

// A server whose reads end at half the size it gave for the open file: the download fails saying
// so. A new file keeps what came, a true prefix, for a resume; a file that was there stays as it
// was. On one channel and on several.
TEST_F(SftpReplace, AFileThatEndsShortOfItsSizeFailsTheDownload) {
    serve("early-eof");
    for (const std::uint64_t size : {3 * kMiB + 5, 40 * kMiB + 3}) {
        for (const bool existing : {false, true}) {
            const std::string name = std::to_string(size) + (existing ? "-over" : "-new");
            SCOPED_TRACE(name);
            const std::string bytes = remote_random(name, size, static_cast<std::uint32_t>(size));
            const fs::path folder = local_dir() / name;
            fs::create_directories(folder);
            const UsersFile mine{folder / "file.bin", random_bytes(9000, 8), 0640};
            if (existing) mine.write();
            const auto before = names_in(folder);

            const auto reply = download(name, remote_file(name), mine.path);
            ASSERT_FALSE(reply.ok);
            EXPECT_EQ(last_error(name), reply.error);
            if (existing) {
                EXPECT_TRUE(reply.error.starts_with("Read error during download: the server sent ")) << reply.error;
                EXPECT_TRUE(reply.error.ends_with(fmt::format(" of {} bytes", size))) << reply.error;
                mine.expect_intact();
                expect_no_sibling(folder, before);
            } else {
                const std::string kept = read_text(mine.path);
                EXPECT_EQ(reply.error,
                          fmt::format("Read error during download: the server sent {} of {} bytes", kept.size(), size));
                EXPECT_GE(kept.size(), size / 2);
                EXPECT_LT(kept.size(), size);
                EXPECT_TRUE(kept == bytes.substr(0, kept.size()));
                expect_no_sibling(folder, {"file.bin"});
            }
        }
    }
}

// A file that grows after the server gave its size, before its first read is answered: it is
// read to its new end, over a new file and over one that was there, on one channel and on
// several.
TEST_F(SftpReplace, AFileThatGrowsWhileItIsReadArrivesWhole) {
    serve("grow-at-first-read=300007");
    for (const std::uint64_t size : {1 * kMiB + 3, 40 * kMiB + 1}) {
        for (const bool existing : {false, true}) {
            const std::string name = std::to_string(size) + (existing ? "-over" : "-new");
            SCOPED_TRACE(name);
            remote_random(name, size, static_cast<std::uint32_t>(size) + 1);
            const fs::path folder = local_dir() / name;
            fs::create_directories(folder);
            const UsersFile mine{folder / "file.bin", random_bytes(9000, 8), 0604};
            if (existing) mine.write();

            const auto reply = download(name, remote_file(name), mine.path);
            ASSERT_TRUE(reply.ok) << reply.error;
            const std::string grown = read_text(remote_file(name));
            ASSERT_EQ(grown.size(), size + 300'007) << "the server did not grow the file";
            EXPECT_TRUE(read_text(mine.path) == grown);
            if (existing) {
                EXPECT_EQ(mode_of(mine.path), 0604u);
            }
            const auto events = app_.payloads("sftp:progress:" + name);
            ASSERT_FALSE(events.empty());
            const auto last = json::parse(events.back()).as_object();
            EXPECT_EQ(last.at("bytes_transferred").to_number<std::uint64_t>(), grown.size());
            expect_no_sibling(folder, {"file.bin"});
        }
    }
}

}  // namespace
}  // namespace quillora
