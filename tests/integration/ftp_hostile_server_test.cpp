// FTP and FTPS against a server that misbehaves on purpose (tests/tools/hostile_ftpd.py): passive
// replies that lie, listings without end, replies that never end, downloads cut short or left
// hanging, TLS refused halfway. Each fails cleanly and in bounded memory, and nothing cut short
// is taken as whole.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/dispatcher.hpp"
#include "core/log.hpp"
#include "core/walk_limits.hpp"
#include "support/ftp_peers.hpp"
#include "support/peers_env.hpp"
#include "support/pyftpd_server.hpp"
#include "support/recording_app.hpp"
#include "support/resident_memory.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using quillora::test::peer;
using testing::kHostileFtpd;
using testing::names_in;
using testing::pattern_bytes;
using testing::PyftpdServer;
using testing::read_text_file;
using testing::RecordingApp;
using testing::write_text_file;

// The names of a listing reply: [folder, [entries]].
std::vector<std::string> listed_names(const CommandReply& reply) {
    std::vector<std::string> names;
    const json::value listing = json::parse(reply.json);
    for (const auto& e : listing.as_array().at(1).as_array()) names.emplace_back(e.at("name").as_string());
    return names;
}

// Whether a connected TCP socket of this process has its send buffer full: a writer on it waits.
bool a_send_buffer_is_full() {
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        if (!fs::read_symlink(it->path(), ec).string().starts_with("socket:")) continue;
        const int fd = std::stoi(it->path().filename().string());
        int type = 0, listening = 0;
        socklen_t length = sizeof type;
        if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM) continue;
        length = sizeof listening;
        if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &length) != 0 || listening) continue;
        pollfd probe{fd, POLLOUT, 0};
        if (::poll(&probe, 1, 0) == 0) return true;
    }
    return false;
}

// Peak memory of this process so far.
std::size_t peak_rss_bytes() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<std::size_t>(usage.ru_maxrss) * 1024;
}

// This process's resident memory, sampled every half second while the object lives.
class ResidentMemory {
public:
    ResidentMemory()
        : sampler_([this] {
              std::unique_lock lock(mutex_);
              while (!done_) {
                  highest_ = std::max(highest_, now());
                  woken_.wait_for(lock, std::chrono::milliseconds(500));
              }
          }) {}
    ~ResidentMemory() {
        {
            std::lock_guard guard(mutex_);
            done_ = true;
        }
        woken_.notify_all();
        sampler_.join();
    }
    std::size_t highest() {
        std::lock_guard guard(mutex_);
        highest_ = std::max(highest_, now());
        return highest_;
    }

private:
    static std::size_t now() {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
        return 0;
    }
    std::mutex mutex_;
    std::condition_variable woken_;
    bool done_ = false;
    std::size_t highest_ = 0;
    std::thread sampler_;
};

struct FtpHostileServer : ::testing::Test {
    AppState state;
    RecordingApp app;
    fs::path local = fs::temp_directory_path() / ("ftp-hostile-" + std::to_string(::getpid()));
    int next_transfer = 0;

    void SetUp() override { fs::create_directories(local); }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(local, ec);
    }

    static std::unique_ptr<PyftpdServer> server(std::vector<std::string> options, bool tls = false) {
        return std::make_unique<PyftpdServer>(std::move(options), tls, kHostileFtpd);
    }

    CommandReply call(const char* command, json::object args) {
        return invoke(state, app, command, json::serialize(args));
    }
    CommandReply connect_reply(const PyftpdServer& s, bool secure = false, bool allow_invalid = true) {
        return call("ftp_connect", {{"host", "127.0.0.1"},
                                    {"port", s.port()},
                                    {"username", PyftpdServer::user()},
                                    {"password", PyftpdServer::password()},
                                    {"secure", secure},
                                    {"allowInvalidCerts", allow_invalid}});
    }
    std::string connect(const PyftpdServer& s, bool secure = false) {
        auto reply = connect_reply(s, secure);
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : "";
    }
    CommandReply list(const std::string& session, const std::string& path = "/") {
        return call("sftp_list_remote", {{"sessionId", session}, {"path", path}});
    }
    CommandReply download(const std::string& session, const std::string& remote, const fs::path& to,
                          std::string transfer_id = {}) {
        if (transfer_id.empty()) transfer_id = fmt::format("t{}", ++next_transfer);
        return call(
            "sftp_download",
            {{"sessionId", session}, {"transferId", transfer_id}, {"remotePath", remote}, {"localPath", to.string()}});
    }
};

TEST_F(FtpHostileServer, PassiveRepliesWithoutAUsablePortFailTheTransferCleanly) {
    struct Case {
        std::vector<std::string> options;
    };
    const std::vector<Case> cases = {
        {{"--epsv-reply", "refuse", "--pasv-reply", "Entering Passive Mode (127,0,0,1,0,0)"}},
        {{"--epsv-reply", "refuse", "--pasv-reply", "Entering Passive Mode (127,0,0,1,256,{p2})"}},
        {{"--epsv-reply", "refuse", "--pasv-reply", "Entering Passive Mode"}},
        {{"--epsv-reply", "Entering Extended Passive Mode (|||0|)"}},
        {{"--epsv-reply", "Entering Extended Passive Mode (|||70000|)"}},
        {{"--epsv-reply", "Entering Extended Passive Mode (|||{port}"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.back());
        auto s = server(c.options);
        write_text_file(s->root() / "f.bin", "content");
        const std::string id = connect(*s);
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto down = download(id, "/f.bin", local / "f.bin");
            EXPECT_FALSE(down.ok);
            EXPECT_TRUE(down.error.starts_with("Failed to retrieve file: Invalid address")) << down.error;
        }
        EXPECT_FALSE(fs::exists(local / "f.bin"));
    }
}

TEST_F(FtpHostileServer, ListingNamesThatAreNoSingleNameAreLeftOut) {
    const std::string line = "-rw-r--r-- 1 u g 6 Jan 01 2024 ";
    std::string text;
    const std::vector<std::string> names = {
        ".",     "..",      "a/b",       "../../x", "/etc/passwd", std::string("nul\0x", 5),
        "cr\rx", "bad\xff", "..\\..\\y", "ok.txt"};
    for (const auto& name : names) text += line + name + "\r\n";
    const fs::path listing = local / "listing";
    write_text_file(listing, text);
    auto s = server({"--listing", listing.string()});
    const std::string id = connect(*s);
    auto listed = list(id);
    ASSERT_TRUE(listed.ok) << listed.error;
    // a name holding "\" is left out too: every command reads it as a separator
    EXPECT_EQ(listed_names(listed), (std::vector<std::string>{"bad\xef\xbf\xbd", "cr\rx", "ok.txt"}));

    // a folder download plans every file inside the chosen folder, and a name with a "\" in it
    // nowhere: it could read as a way up
    const fs::path target = local / "dl";
    auto crawled = call("sftp_crawl_remote_paths",
                        {{"sessionId", id}, {"paths", json::array{"/r"}}, {"targetLocalDir", target.string()}});
    ASSERT_TRUE(crawled.ok) << crawled.error;
    std::vector<std::string> planned;
    const json::value plan = json::parse(crawled.json);
    for (const auto& f : plan.at("files").as_array()) planned.emplace_back(f.at("local_path").as_string());
    std::sort(planned.begin(), planned.end());
    const std::string r = (target / "r").string();
    EXPECT_EQ(planned, (std::vector<std::string>{r + "/bad\xef\xbf\xbd", r + "/cr\rx", r + "/ok.txt"}));
}

TEST_F(FtpHostileServer, ListingsWithoutEndFailInBoundedMemory) {
    const fs::path listing = local / "listing";
    write_text_file(listing, "-rw-r--r-- 1 u g 6 Jan 01 2024 a.txt\r\n");
    for (const char* endless : {"--endless-line", "--endless-listing"}) {
        SCOPED_TRACE(endless);
        auto s = server({"--listing", listing.string(), endless});
        const std::string id = connect(*s);
        auto listed = list(id);
        EXPECT_FALSE(listed.ok);
        EXPECT_NE(listed.error.find("The server's listing is too large"), std::string::npos) << listed.error;
        EXPECT_LT(peak_rss_bytes(), quillora::testing::resident_bound(std::size_t{1536} << 20));
    }
}

// A folder that lists names of their own without end: the pane's listing, then a download crawl
// of it in the same process, each stopped at the bound, by LIST and by MLSD, this process never
// holding more than 600 MB.
TEST_F(FtpHostileServer, AListingStoppedAtItsBoundStaysUnder600MB) {
    const fs::path listing = local / "listing";
    write_text_file(listing,
                    "-rw-r--r-- 1 owner group 1048576 Jan 01 2024 a-longer-name-as-folders-of-exports-have\r\n");
    const fs::path facts = local / "facts";
    write_text_file(
        facts,
        "type=file;size=1048576;modify=20240101000000;UNIX.mode=0644; a-longer-name-as-folders-of-exports-have\r\n");
    ResidentMemory memory;
    for (const auto& options : {std::vector<std::string>{"--listing", listing.string()},
                                std::vector<std::string>{"--listing", listing.string(), "--mlsd", facts.string()}}) {
        SCOPED_TRACE(options.size() == 2 ? "LIST" : "MLSD");
        auto args = options;
        args.push_back("--numbered-listing");
        auto s = server(args);
        const std::string id = connect(*s);
        auto listed = list(id, "/exports");
        EXPECT_FALSE(listed.ok);
        EXPECT_NE(listed.error.find(listing_too_large_text()), std::string::npos) << listed.error;
        auto crawled =
            call("sftp_crawl_remote_paths",
                 {{"sessionId", id}, {"paths", json::array{"/exports"}}, {"targetLocalDir", (local / "dl").string()}});
        EXPECT_NE((crawled.ok ? crawled.json : crawled.error).find(listing_too_large_text()), std::string::npos)
            << crawled.error;
        EXPECT_LT(memory.highest(), quillora::testing::resident_bound(600'000'000));
    }
}

TEST_F(FtpHostileServer, AnOverlongListingLineIsLeftOutAndTheRestListed) {
    const fs::path listing = local / "listing";
    write_text_file(listing, "-rw-r--r-- 1 u g 6 Jan 01 2024 first.txt\r\n-rw-r--r-- 1 u g 6 Jan 01 2024 " +
                                 std::string(1 << 20, 'n') + "\r\n-rw-r--r-- 1 u g 6 Jan 01 2024 last.txt");
    auto s = server({"--listing", listing.string()});
    const std::string id = connect(*s);
    auto listed = list(id);
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(listed_names(listed), (std::vector<std::string>{"first.txt", "last.txt"}));
}

TEST_F(FtpHostileServer, RepliesOutOfStepEndTheConnectionAndTheSessionRecovers) {
    // SIZE answered by a reply without end, by one line of megabytes, by preliminary replies
    // without end, by a code that does not belong: the check answers "absent" and the next
    // listing still lists, on a fresh connection where the old one lost its place.
    for (const char* kind : {"endless-multiline", "mega-line", "endless-1xx", "wrong-code"}) {
        SCOPED_TRACE(kind);
        const fs::path listing = local / "listing";
        write_text_file(listing, "-rw-r--r-- 1 u g 6 Jan 01 2024 a.txt\r\n");
        auto s = server({"--listing", listing.string(), "--flood", "SIZE", kind});
        const std::string id = connect(*s);
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto conflict = call("sftp_check_conflict", {{"sessionId", id}, {"path", "/a.txt"}, {"isRemote", true}});
            ASSERT_TRUE(conflict.ok) << conflict.error;
            EXPECT_FALSE(json::parse(conflict.json).at("exists").as_bool());
            auto listed = list(id);
            ASSERT_TRUE(listed.ok) << listed.error;
            EXPECT_EQ(listed_names(listed), std::vector<std::string>{"a.txt"});
        }
    }
}

TEST_F(FtpHostileServer, AListingCutByAResetFailsWithTheServersFinalReplyAndTheConnectionListsOn) {
    // The reset data connection is followed by a further 1xx and then the 426: every reply up to
    // the final one is read, so the failure is the server's word and the same connection, not a
    // new one, lists next with replies of its own.
    const fs::path listing = local / "listing";
    write_text_file(listing, "-rw-r--r-- 1 u g 6 Jan 01 2024 a.txt\r\n");
    auto s = server({"--listing", listing.string(), "--reset-first-listing"});
    const std::string id = connect(*s);
    auto cut = list(id);
    EXPECT_FALSE(cut.ok);
    EXPECT_EQ(cut.error, "Failed to list directory: Invalid response: [426] Connection reset; transfer aborted.");
    auto listed = list(id);
    ASSERT_TRUE(listed.ok) << listed.error;
    EXPECT_EQ(listed_names(listed), std::vector<std::string>{"a.txt"});
    EXPECT_EQ(s->commands_starting("PASS").size(), 1u) << "the connection lost its place and was replaced";
}

TEST_F(FtpHostileServer, ADownloadCutShortIsNeverTakenAsWhole) {
    const std::string content = pattern_bytes(300'000);
    struct Case {
        const char* retr;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"short", "Failed to finalize FTP download: the server sent 150000 of 300000 bytes"},
        {"426", "Failed to finalize FTP download: Invalid response: [426] Connection closed; transfer aborted."},
        {"451", "Failed to finalize FTP download: Invalid response: [451] Local error in processing."},
    };
    for (const auto& c : cases) {
        for (bool size_known : {false, true}) {
            SCOPED_TRACE(fmt::format("{} {}", c.retr, size_known ? "size from the listing" : "size from SIZE"));
            auto s = server({"--retr", c.retr});
            write_text_file(s->root() / "f.bin", content);
            write_text_file(local / "f.bin", "the user's old copy");
            const std::string id = connect(*s);
            json::object args{{"sessionId", id},
                              {"transferId", "cut"},
                              {"remotePath", "/f.bin"},
                              {"localPath", (local / "f.bin").string()}};
            if (size_known) args["fileSize"] = content.size();
            auto down = call("sftp_download", args);
            EXPECT_FALSE(down.ok);
            EXPECT_EQ(down.error, c.error);
            EXPECT_EQ(read_text_file(local / "f.bin"), "the user's old copy");
            EXPECT_EQ(names_in(local), std::vector<std::string>{"f.bin"});
        }
    }
    // the whole-file reads (the editor's, checksums, copies between servers) likewise
    auto s = server({"--retr", "short"});
    write_text_file(s->root() / "f.bin", content);
    const std::string id = connect(*s);
    auto read = call("sftp_read_file_binary", {{"sessionId", id}, {"path", "/f.bin"}});
    EXPECT_EQ(read.error, "Failed to read file '/f.bin': the server sent 150000 of 300000 bytes");
    auto digest = call("sftp_calculate_remote_checksum", {{"sessionId", id}, {"path", "/f.bin"}, {"algorithm", "md5"}});
    EXPECT_TRUE(digest.error.starts_with("Failed to read file '/f.bin': the server sent 150000 of 300000 bytes"))
        << digest.error;
}

TEST_F(FtpHostileServer, CancelEndsAnUploadToAServerThatStoppedReading) {
    auto s = server({"--stor", "stall"});
    write_text_file(local / "big.bin", pattern_bytes(64 << 20));
    const std::string id = connect(*s);
    CommandReply up;
    std::thread transfer([&] {
        up = call("sftp_upload", {{"sessionId", id},
                                  {"transferId", "stalled-up"},
                                  {"remotePath", "/big.bin"},
                                  {"localPath", (local / "big.bin").string()}});
    });
    // the socket buffers fill, then the writes wait
    ASSERT_TRUE(app.wait_for_event("sftp:progress:stalled-up", 1, std::chrono::seconds(20)));
    for (int i = 0; i < 2000 && !a_send_buffer_is_full(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(a_send_buffer_is_full());  // the cancel still ends the thread
    state.cancel_transfer("stalled-up");
    transfer.join();
    EXPECT_FALSE(up.ok);
    EXPECT_EQ(up.error, "Transfer cancelled by user");
}

// A store's first bytes go out before the server's answer to it: one that refuses the store, and
// so never reads its data connection, fails in its own words at once, however large the file.
TEST_F(FtpHostileServer, ARefusedStoreFailsInTheServersWordsWhateverWentAhead) {
    auto s = server({"--refuse", "STOR"});
    const std::string id = connect(*s);
    const std::string refusal = "Invalid response: [550] STOR refused here.";
    for (std::size_t size : {std::size_t{0}, std::size_t{4096}, std::size_t{64} << 20}) {
        SCOPED_TRACE(size);
        write_text_file(local / "f.bin", pattern_bytes(size));
        auto up = call("sftp_upload", {{"sessionId", id},
                                       {"transferId", fmt::format("refused-{}", size)},
                                       {"remotePath", "/f.bin"},
                                       {"localPath", (local / "f.bin").string()}});
        EXPECT_FALSE(up.ok);
        EXPECT_EQ(up.error,
                  fmt::format("Failed to initiate FTP upload for '/f.bin' (initial error: {}): {}", refusal, refusal));
        EXPECT_FALSE(fs::exists(s->root() / "f.bin"));
    }
}

TEST_F(FtpHostileServer, CancelEndsADownloadFromAServerThatWentSilent) {
    auto s = server({"--retr", "stall"});
    write_text_file(s->root() / "f.bin", pattern_bytes(2'000'000));
    const std::string id = connect(*s);
    CommandReply down;
    std::thread transfer([&] { down = download(id, "/f.bin", local / "f.bin", "stalled"); });
    // the first half arrives, then nothing more
    auto half_arrived = [&] {
        for (const auto& e : fs::directory_iterator(local))
            if (e.is_regular_file() && e.file_size() == 1'000'000) return true;
        return false;
    };
    for (int i = 0; i < 1000 && !half_arrived(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(half_arrived());
    state.cancel_transfer("stalled");
    transfer.join();
    EXPECT_FALSE(down.ok);
    EXPECT_EQ(down.error, "Transfer cancelled by user");
    EXPECT_TRUE(names_in(local).empty());
}

TEST_F(FtpHostileServer, FtpsNeverFallsBackToPlainText) {
    struct Case {
        std::vector<std::string> options;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {{"--auth-reply", "534 Request denied for policy reasons."},
         "Failed to establish TLS encryption (FTPS): Invalid response: [534]"},
        {{"--auth-reply", "500 AUTH not understood"},
         "Failed to establish TLS encryption (FTPS): Invalid response: [500]"},
        {{"--prot-reply", "536 PROT P not supported"},
         "Failed to establish TLS encryption (FTPS): Invalid response: [536]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options.back());
        auto s = server(c.options, true);
        auto reply = connect_reply(*s, true);
        EXPECT_FALSE(reply.ok);
        EXPECT_TRUE(reply.error.starts_with(c.error_start)) << reply.error;
        EXPECT_TRUE(s->commands_starting("USER").empty());
        EXPECT_TRUE(s->commands_starting("PASS").empty());
    }
    // a certificate nobody vouches for is refused unless the user allows it
    auto s = server({}, true);
    auto refused = connect_reply(*s, true, false);
    EXPECT_FALSE(refused.ok);
    EXPECT_TRUE(refused.error.starts_with("TLS certificate verification failed for '127.0.0.1'")) << refused.error;
    EXPECT_TRUE(s->commands_starting("PASS").empty());
}

// vsftpd out of passive ports leaves TLS to say so in plain text, then hangs up: a transfer
// fails with the server's words, not with the record layer's "wrong version number".
TEST_F(FtpHostileServer, ARefusalInPlainTextPastTlsFailsInTheServersWords) {
    auto s = server({"--passive-ports", "0"}, true);
    write_text_file(s->root() / "a.txt", "content");
    write_text_file(local / "up.txt", "content");
    const std::string id = connect(*s, true);
    auto up = call("sftp_upload", {{"sessionId", id},
                                   {"transferId", "refused-up"},
                                   {"remotePath", "/up.txt"},
                                   {"localPath", (local / "up.txt").string()}});
    auto down = download(id, "/a.txt", local / "a.txt");
    for (const auto* reply : {&up, &down}) {
        EXPECT_FALSE(reply->ok);
        EXPECT_NE(reply->error.find("[500] OOPS: vsf_sysutil_bind"), std::string::npos) << reply->error;
    }
    EXPECT_FALSE(fs::exists(local / "a.txt"));
}

TEST_F(FtpHostileServer, DataLeftInPlainTextUnderProtPIsRefused) {
    const fs::path listing = local / "listing";
    write_text_file(listing, "-rw-r--r-- 1 u g 6 Jan 01 2024 a.txt\r\n");
    auto s = server({"--listing", listing.string(), "--data-plain"}, true);
    write_text_file(s->root() / "a.txt", "secret");
    const std::string id = connect(*s, true);
    auto listed = list(id);
    EXPECT_FALSE(listed.ok);
    auto down = download(id, "/a.txt", local / "a.txt");
    EXPECT_FALSE(down.ok);
    EXPECT_TRUE(down.error.starts_with("Failed to retrieve file: Secure error")) << down.error;
    EXPECT_TRUE(names_in(local) == std::vector<std::string>{"listing"});
}

TEST_F(FtpHostileServer, ThePasswordAppearsInNoErrorOrLog) {
    const fs::path logs = local / "logs";
    ASSERT_TRUE(init_logging({.log_dir = logs, .console = stderr}));
    auto s = server({"--flood", "SIZE", "mega-line"});
    write_text_file(s->root() / "a.txt", "x");
    auto wrong = call("ftp_connect", {{"host", "127.0.0.1"},
                                      {"port", s->port()},
                                      {"username", PyftpdServer::user()},
                                      {"password", "not-the-password-4711"},
                                      {"secure", false}});
    EXPECT_FALSE(wrong.ok);
    EXPECT_EQ(wrong.error.find("4711"), std::string::npos) << wrong.error;
    // and a session that loses its connection and logs in again
    const std::string id = connect(*s);
    (void)call("sftp_check_conflict", {{"sessionId", id}, {"path", "/a.txt"}, {"isRemote", true}});
    EXPECT_TRUE(list(id).ok);
    shutdown_logging();
    std::ifstream log(logs / "quillora.log");
    std::size_t lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
        EXPECT_EQ(line.find("4711"), std::string::npos) << line;
        EXPECT_EQ(line.find(PyftpdServer::password()), std::string::npos) << line;
    }
    EXPECT_GT(lines, 0u);
    for (const auto& e : app.events()) {
        EXPECT_EQ(e.payload_json.find("4711"), std::string::npos) << e.payload_json;
        EXPECT_EQ(e.payload_json.find(PyftpdServer::password()), std::string::npos) << e.payload_json;
    }
}

}  // namespace
}  // namespace quillora
