// FTP transfers through the commands, against real servers: the shared peers (pyftpdlib plain
// and TLS, vsftpd with TLS session reuse required, vsftpd insisting on close_notify) and
// pyftpdlib servers of a test's own where a server habit matters.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "core/dispatcher.hpp"
#include "ftp/local_transfer.hpp"
#include "ftp/session.hpp"
#include "support/ftp_peers.hpp"
#include "support/peers_env.hpp"
#include "support/pyftpd_server.hpp"
#include "support/recording_app.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using quillora::test::peer;
using testing::PyftpdServer;
using testing::read_text_file;
using testing::RecordingApp;
using testing::write_text_file;

// The same size and seed give the same bytes on each call, so a test can generate the expected
// content again instead of keeping a copy. Every byte is the low eight bits of one generator draw.
// A shorter result is therefore a prefix of a longer one with the same seed, and contents that
// must be told apart need different seeds. Size 0 gives an empty string.
std::string pattern_bytes(std::size_t size, unsigned seed = 7) {
    std::string out(size, '\0');
    std::mt19937 gen(seed);
    for (auto& c : out) c = static_cast<char>(gen());
    return out;
}

// A host whose user cancels a transfer at the moment one of its progress events arrives.
class CancellingApp : public RecordingApp {
public:
    // Not owned. The fixture points it at its own state in SetUp, and it must be set before
    // cancel_when is, because emit_json dereferences it without a check.
    AppState* state = nullptr;
    // Gets the parsed payload of a progress event and returns true to cancel that transfer. While
    // it is empty, events are just recorded, which is what all tests but the cancelling one rely
    // on.
    std::function<bool(const json::object&)> cancel_when;
    // The event is recorded before the predicate sees it, so the one that triggers a cancel still
    // shows up in events(). The payload is handed on as a copy because it is parsed again below.
    // The cancel is issued from inside the emit call, before the emitting transfer can go on.
    void emit_json(std::string_view event, std::string payload) override {
        RecordingApp::emit_json(event, payload);
        if (!cancel_when || !event.starts_with("sftp:progress:")) return;
        auto progress = json::parse(payload).as_object();
        // The id comes from the payload, so one predicate serves whichever transfer is running. It
        // may hold for several events of the same transfer, and then the cancel is asked for again
        // each time.
        if (cancel_when(progress)) state->cancel_transfer(std::string(progress.at("transfer_id").as_string()));
    }
};

// One server as the tests see it: how to log in, and where a test's folder lies on disk and
// on the server.
struct Peer {
    std::string name;
    std::uint16_t port;
    std::string user, pass;
    bool secure;
    fs::path disk_root;       // the test's folder on disk
    // Takes three forms: empty for a server of the test's own, so remote("a.bin") gives "/a.bin";
    // a slash and the tag for the shared pyftpdlib; and the full disk path for vsftpd.
    std::string remote_root;  // the same folder as the server names it
    uid_t owner = 0;          // who must own what the server writes into

    fs::path disk(const std::string& rel) const { return disk_root / rel; }
    std::string remote(const std::string& rel) const { return remote_root + "/" + rel; }
    // Writes the file straight to disk, past the server, then hands it over to the server's user.
    // rel must be relative: joining an absolute path would replace disk_root, and the walk below
    // might then never meet its end.
    void put(const std::string& rel, const std::string& content) const {
        write_text_file(disk(rel), content);
        // Climbs from the file up to and including disk_root. For rel "a/b.txt" that is b.txt, a
        // and disk_root, so folders made on the way also belong to the server's user and it can
        // create files beside this one.
        for (fs::path p = disk(rel); p != disk_root.parent_path(); p = p.parent_path())
            (void)::chown(p.c_str(), owner, owner);
    }
};

// Runs the real commands through invoke() on one state and one recording app. connect() gives the
// session id that the transfers need, and a transfer's id leads to its progress events. Tests then
// compare four things: the command's reply, the files on both disks, the events, and the log of
// commands a server of their own received.
struct FtpTransfers : ::testing::Test {
    AppState state;
    CancellingApp app;
    // The process id keeps two runs at the same time out of each other's folders on the shared
    // servers. Tests within one process use the same name, so each depends on the TearDown before
    // it having emptied the folder.
    const std::string tag = "ftp-xfer-" + std::to_string(::getpid());
    fs::path local = fs::temp_directory_path() / ("ftp-xfer-local-" + std::to_string(::getpid()));
    std::atomic<int> next_id = 0;  // two threads start transfers at once

    // The CA file has to be in the environment before the first TLS login, since the peers'
    // certificates are signed for the tests and not by a CA the system knows. The app gets its
    // state here too, before any command can emit progress.
    void SetUp() override {
        app.state = &state;
        ::setenv("SSL_CERT_FILE", peer("FTP_CA").c_str(), 1);
        fs::create_directories(local);
    }
    // Runs after a failed ASSERT as well, so a broken test leaves no files for the next one. The
    // error_code overloads keep a failed removal from throwing, and a folder that was never made
    // counts as nothing to remove.
    void TearDown() override {
        ::unsetenv("SSL_CERT_FILE");
        std::error_code ec;
        fs::remove_all(local, ec);
        fs::remove_all(fs::path(peer("FTP_VSFTPD_HOME")) / tag, ec);
        fs::remove_all(fs::path(peer("FTP_PYFTPD_ROOT")) / tag, ec);
    }

    // Describes one of the shared servers and makes the test's folder there. Any name but "pyftpd"
    // means vsftpd. With pyftpdlib, secure selects another port; vsftpd takes plain and TLS logins
    // on the same port, and "vsftpd-strict" changes the port alone.
    Peer shared(const std::string& which, bool secure) {
        Peer p;
        p.name = which + (secure ? " (TLS)" : "");
        p.secure = secure;
        if (which == "pyftpd") {
            p.port = std::stoi(peer(secure ? "FTP_PYFTPD_TLS_PORT" : "FTP_PYFTPD_PORT"));
            p.user = peer("FTP_PYFTPD_USER");
            p.pass = peer("FTP_PYFTPD_PASS");
            p.disk_root = fs::path(peer("FTP_PYFTPD_ROOT")) / tag;
            // The login sees FTP_PYFTPD_ROOT as "/", so the folder that lies at root/tag on disk
            // is "/tag" on the server.
            p.remote_root = "/" + tag;
        } else {
            p.port = std::stoi(peer(which == "vsftpd-strict" ? "FTP_VSFTPD_STRICT_PORT" : "FTP_VSFTPD_PORT"));
            p.user = peer("FTP_VSFTPD_USER");
            p.pass = peer("FTP_VSFTPD_PASS");
            p.disk_root = fs::path(peer("FTP_VSFTPD_HOME")) / tag;
            // vsftpd names files by their full path on disk, so both sides use the same string
            // here.
            p.remote_root = p.disk_root.string();
            struct stat home {};
            ::stat(peer("FTP_VSFTPD_HOME").c_str(), &home);
            // The test process creates the folders, but the server writes as its login user.
            // Taking the owner of that user's home gives the right id without looking the user up
            // by name.
            p.owner = home.st_uid;
        }
        fs::create_directories(p.disk_root);
        (void)::chown(p.disk_root.c_str(), p.owner, p.owner);
        return p;
    }
    // The server's root is its "/", hence the empty remote_root. The secure flag is not read from
    // the server, so it must match the one the server was built with. The Peer holds plain copies
    // and does not keep the server running, so the server has to outlive its use.
    static Peer own(const PyftpdServer& server, bool secure = false) {
        return {
            "own pyftpd", server.port(), PyftpdServer::user(), PyftpdServer::password(), secure, server.root(), "", 0};
    }

    // Uses EXPECT because a function that returns a value cannot hold an ASSERT. A refused login
    // therefore marks the test as failed but lets it run on with an empty session id.
    std::string connect(const Peer& p) {
        json::object args{
            {"host", "127.0.0.1"}, {"port", p.port}, {"username", p.user}, {"password", p.pass}, {"secure", p.secure}};
        auto reply = invoke(state, app, "ftp_connect", json::serialize(args));
        EXPECT_TRUE(reply.ok) << p.name << ": " << reply.error;
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : "";
    }

    // id is the transfer id sent with the command, and events(id) finds the progress of this
    // transfer by it.
    struct Transfer {
        std::string id;
        CommandReply reply;
    };
    // Blocks until the command has answered, so tests that want two transfers at once start their
    // own threads. The id comes from a single atomic increment: the first transfer of a test is
    // "t1", the next "t2", and two threads cannot draw the same one.
    Transfer transfer(const char* command, const std::string& session, const std::string& remote,
                      const fs::path& local_path, json::object extra = {}) {
        Transfer t{fmt::format("t{}", ++next_id), {}};
        json::object args{
            {"sessionId", session}, {"transferId", t.id}, {"remotePath", remote}, {"localPath", local_path.string()}};
        // Written after the fixed arguments, so an extra with the same key replaces the default
        // one.
        for (auto& [k, v] : extra) args[k] = v;
        t.reply = invoke(state, app, command, json::serialize(args));
        return t;
    }
    Transfer download(const std::string& session, const std::string& remote, const fs::path& to,
                      json::object extra = {}) {
        return transfer("sftp_download", session, remote, to, std::move(extra));
    }
    // Takes source before target, as download() does, which puts the local path first here.
    // transfer() wants the remote path first in both directions, so the two are swapped on the
    // way.
    Transfer upload(const std::string& session, const fs::path& from, const std::string& remote,
                    json::object extra = {}) {
        return transfer("sftp_upload", session, remote, from, std::move(extra));
    }
    // Two downloads of `size` bytes started at once on one session of `server`; both arrive whole.
    void download_two_at_once(const PyftpdServer& server, std::size_t size) {
        const Peer p = own(server);
        // Different seeds make the two files differ from the start, so bytes that went to the
        // wrong transfer show up as a mismatch even though the sizes are equal.
        p.put("a.bin", pattern_bytes(size, 1));
        p.put("b.bin", pattern_bytes(size, 2));
        const std::string session = connect(p);
        Transfer a, b;
        std::thread first([&] { a = download(session, "/a.bin", local / "a.bin"); });
        std::thread second([&] { b = download(session, "/b.bin", local / "b.bin"); });
        // Each thread writes its own Transfer, and neither is read before both joins, so no lock
        // is needed. The ASSERTs must come after the joins too: an early return with a thread
        // still joinable would end the whole process.
        first.join();
        second.join();
        ASSERT_TRUE(a.reply.ok) << a.reply.error;
        ASSERT_TRUE(b.reply.ok) << b.reply.error;
        EXPECT_EQ(read_text_file(local / "a.bin"), pattern_bytes(size, 1));
        EXPECT_EQ(read_text_file(local / "b.bin"), pattern_bytes(size, 2));
    }
    // Tests read the front as the start of the transfer and the back as its end. The result is
    // empty when a transfer failed before it emitted anything, so check that before calling
    // front() or back().
    std::vector<json::object> events(const std::string& transfer_id) {
        std::vector<json::object> out;
        for (const auto& p : app.payloads("sftp:progress:" + transfer_id)) out.push_back(json::parse(p).as_object());
        return out;
    }
    // Nothing but the user's own files in a folder: no hidden download left behind.
    static std::vector<std::string> names_in(const fs::path& folder) {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
        // A directory iterator gives entries in no particular order; sorting lets tests compare
        // against a fixed list.
        std::sort(names.begin(), names.end());
        return names;
    }
};

// Runs the coroutine on the runtime's workers and blocks the calling thread until it ends; an
// exception thrown inside comes out of get(). Call it from the test's thread, since a worker that
// waits here is missing from the pool that has to run the task.
template <class T>
T sync_wait(awaitable<T> task) {
    return asio::co_spawn(Runtime::get().workers(), std::move(task), asio::use_future).get();
}

// Parsed JSON stores small positive numbers as signed, so to_number is used to convert either
// kind. It throws when the value does not fit, and at() throws when the key is missing.
std::uint64_t u64(const json::object& o, const char* key) { return o.at(key).to_number<std::uint64_t>(); }

TEST_F(FtpTransfers, MovesFilesOfEverySizeBothWaysOnEveryServer) {
    // Nothing at all, exactly 128 KiB, one byte more, and 1 MiB. The middle pair sits on both
    // sides of the limit where a transfer begins to announce itself with a zero-byte event.
    const std::size_t sizes[] = {0, 131'072, 131'073, 1 << 20};
    for (const Peer& p :
         {shared("pyftpd", false), shared("pyftpd", true), shared("vsftpd", true), shared("vsftpd", false)}) {
        const std::string session = connect(p);
        for (std::size_t size : sizes) {
            for (bool give_size : {false, true}) {
                SCOPED_TRACE(fmt::format("{} size {} fileSize {}", p.name, size, give_size));
                const std::string content = pattern_bytes(size, static_cast<unsigned>(size));
                const std::string name = fmt::format("f{}-{}.bin", size, give_size);
                p.put(name, content);
                json::object extra;
                if (give_size) extra["fileSize"] = size;
                auto down = download(session, p.remote(name), local / name, extra);
                ASSERT_TRUE(down.reply.ok) << down.reply.error;
                EXPECT_EQ(down.reply.json, "null");
                EXPECT_EQ(read_text_file(local / name), content);
                auto got = events(down.id);
                ASSERT_FALSE(got.empty());
                // Both sides are booleans: an opening event with zero bytes must be there exactly
                // when the file is larger than 131072. An empty file shows why is_complete is
                // looked at: its first event also has zero bytes, but it is already the final one,
                // so the left side is false as expected.
                EXPECT_EQ(u64(got.front(), "bytes_transferred") == 0 && !got.front().at("is_complete").as_bool(),
                          size > 131'072);
                EXPECT_EQ(got.back().at("is_complete"), true);
                EXPECT_EQ(u64(got.back(), "bytes_transferred"), size);
                EXPECT_EQ(u64(got.back(), "total_bytes"), size);
                EXPECT_TRUE(got.back().at("error").is_null());
                EXPECT_EQ(got.back().at("direction"), "download");
                EXPECT_EQ(got.back().at("file_name").as_string(), name);

                const std::string back = "up-" + name;
                // Sends up the file that just came down, under another name, so the server's copy
                // of the original cannot pass for the upload.
                auto up = upload(session, local / name, p.remote(back));
                ASSERT_TRUE(up.reply.ok) << up.reply.error;
                EXPECT_EQ(read_text_file(p.disk(back)), content);
                got = events(up.id);
                ASSERT_FALSE(got.empty());
                EXPECT_EQ(u64(got.front(), "bytes_transferred") == 0 && !got.front().at("is_complete").as_bool(),
                          size > 131'072);
                EXPECT_EQ(got.back().at("is_complete"), true);
                EXPECT_EQ(got.back().at("direction"), "upload");
                EXPECT_EQ(u64(got.back(), "bytes_transferred"), size);
                EXPECT_EQ(u64(got.back(), "total_bytes"), size);
            }
        }
        // Four sizes, each with and without fileSize, make eight names. Every server reuses the
        // same eight in the local folder, so the count stays at eight after each round, and one
        // more entry would be a leftover.
        EXPECT_TRUE(names_in(local).size() == std::size(sizes) * 2) << "a hidden sibling stayed behind";
    }
}

TEST_F(FtpTransfers, WithoutSizeTheEventsCountTheBytesMoved) {
    // SIZE is refused so that the total is unknown, and the throttle stretches the transfer:
    // 1048576 bytes at 300000 a second take about three and a half seconds.
    PyftpdServer server({"--refuse", "SIZE", "--throttle", "300000"});
    const Peer p = own(server);
    const std::string content = pattern_bytes(1 << 20);
    p.put("big.bin", content);
    const std::string session = connect(p);
    auto down = download(session, "/big.bin", local / "big.bin");
    ASSERT_TRUE(down.reply.ok) << down.reply.error;
    EXPECT_EQ(read_text_file(local / "big.bin"), content);
    auto got = events(down.id);
    ASSERT_GE(got.size(), 2u) << "a throttled megabyte takes long enough for progress events";
    // With no size to go by, each event reports what has moved so far as the total as well, so the
    // two counts must agree in every event and not just in the last.
    for (const auto& e : got) EXPECT_EQ(u64(e, "total_bytes"), u64(e, "bytes_transferred"));
    EXPECT_EQ(u64(got.back(), "bytes_transferred"), content.size());
    EXPECT_EQ(server.commands_starting("SIZE").size(), 1u);

    // a fileSize that is wrong: the last event still counts what arrived
    auto sized = download(session, "/big.bin", local / "sized.bin", {{"fileSize", 1000}});
    ASSERT_TRUE(sized.reply.ok) << sized.reply.error;
    got = events(sized.id);
    EXPECT_EQ(u64(got.back(), "bytes_transferred"), content.size());
    // The given 1000 is far below the 1048576 that arrive. The final event has to correct the
    // total, or the progress would end above its own maximum.
    EXPECT_EQ(u64(got.back(), "total_bytes"), content.size());
    EXPECT_EQ(server.commands_starting("SIZE").size(), 1u) << "no SIZE when the size is given";

    // "skip" cannot learn that the remote file exists: it is replaced
    const std::string other = pattern_bytes(200'000, 9);
    write_text_file(local / "other.bin", other);
    auto up = upload(session, local / "other.bin", "/big.bin", {{"conflictAction", "skip"}});
    ASSERT_TRUE(up.reply.ok) << up.reply.error;
    EXPECT_EQ(read_text_file(p.disk("big.bin")), other);
    got = events(up.id);
    EXPECT_TRUE(got.back().at("error").is_null());
    EXPECT_EQ(u64(got.back(), "bytes_transferred"), other.size());
    EXPECT_EQ(u64(got.back(), "total_bytes"), other.size());
}

TEST_F(FtpTransfers, SkipSendsNoRetrOrStor) {
    PyftpdServer server;
    const Peer p = own(server);
    p.put("there.txt", "remote side, 22 bytes.");
    // The two texts differ in length, 22 bytes on the server and 33 here, so the counts in a skip
    // event tell which side was measured.
    write_text_file(local / "there.txt", "local, longer than the remote one");
    const std::string session = connect(p);

    auto down = download(session, "/there.txt", local / "there.txt", {{"conflictAction", "skip"}});
    ASSERT_TRUE(down.reply.ok) << down.reply.error;
    EXPECT_EQ(read_text_file(local / "there.txt"), "local, longer than the remote one");
    auto got = events(down.id);
    ASSERT_EQ(got.size(), 1u);
    // A skip is reported as a success in the reply, and the notice travels in the error field of a
    // single event.
    EXPECT_EQ(got[0].at("error"), "Skipped (file exists)");
    EXPECT_EQ(u64(got[0], "bytes_transferred"), 22u);  // the server's size
    EXPECT_EQ(u64(got[0], "total_bytes"), 22u);

    auto up = upload(session, local / "there.txt", "/there.txt", {{"conflictAction", "skip"}});
    ASSERT_TRUE(up.reply.ok) << up.reply.error;
    EXPECT_EQ(read_text_file(p.disk("there.txt")), "remote side, 22 bytes.");
    got = events(up.id);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].at("error"), "Skipped (file exists)");
    EXPECT_EQ(u64(got[0], "bytes_transferred"), 33u);  // the local size, both counts
    EXPECT_EQ(u64(got[0], "total_bytes"), 33u);
    // Has to be checked before the last download below, which does send a RETR.
    EXPECT_TRUE(server.commands_starting("RETR").empty());
    EXPECT_TRUE(server.commands_starting("STOR").empty());

    // "Skip" is no skip: the file is replaced
    auto replaced = download(session, "/there.txt", local / "there.txt", {{"conflictAction", "Skip"}});
    ASSERT_TRUE(replaced.reply.ok) << replaced.reply.error;
    EXPECT_EQ(read_text_file(local / "there.txt"), "remote side, 22 bytes.");
}

TEST_F(FtpTransfers, UploadMakesMissingFoldersWhateverTheRefusalQuotes) {
    for (bool echo : {false, true}) {
        PyftpdServer server(echo ? std::vector<std::string>{"--echo-path-in-550"} : std::vector<std::string>{});
        const Peer p = own(server);
        const std::string session = connect(p);
        write_text_file(local / "f.txt", "folders first");
        // The second and third paths hold words that a lost connection's message might contain:
        // "eof", "closed" and "421", with "eof" also hidden inside "geofence". When the server
        // quotes the path in its 550, a refusal must still be taken as a refusal and lead to
        // making the folders.
        const char* paths[] = {"/a/b/c/f.txt", "/eof closed 421/d/f.txt", "/srv/geofence/e/f.txt"};
        for (const char* path : paths) {
            SCOPED_TRACE(fmt::format("{} echo {}", path, echo));
            auto up = upload(session, local / "f.txt", path);
            ASSERT_TRUE(up.reply.ok) << up.reply.error;
            // relative_path() drops the leading slash; joined as it is, the absolute path would
            // replace disk_root.
            EXPECT_EQ(read_text_file(p.disk_root / fs::path(path).relative_path()), "folders first");
        }
        // The first four belong to the first path: the whole folder is tried at once, that fails
        // because its parents are missing, and then each level is made from the top down.
        auto mkd = server.commands_starting("MKD");
        EXPECT_EQ(std::vector<std::string>(mkd.begin(), mkd.begin() + 4),
                  (std::vector<std::string>{"MKD /a/b/c", "MKD /a", "MKD /a/b", "MKD /a/b/c"}));
        if (echo) {
            // the refusal really quoted the path
            EXPECT_GE(server.commands_starting("STOR /srv/geofence/e/f.txt").size(), 2u);
        }
    }
}

TEST_F(FtpTransfers, RefusedUploadsTellBothRefusals) {
    PyftpdServer server({"--refuse", "STOR"});
    const Peer p = own(server);
    write_text_file(local / "f.txt", "refused");
    const std::string session = connect(p);
    // STOR is refused both before and after the folders are made, so the same answer appears twice
    // in the final message.
    const std::string refusal = "Invalid response: [502] Command not implemented.";
    struct Case {
        const char* remote;
        std::vector<std::string> mkd;
    } cases[] = {
        {"file.txt", {}},  // a bare name: no folder to make
        {"/x/y/f.txt", {"MKD /x/y", "MKD /x", "MKD /x/y"}},
        // the answer names "eof": still a refusal, not tried again on another connection
        {"/srv/geofence/f.txt", {"MKD /srv/geofence", "MKD /srv", "MKD /srv/geofence"}},
    };
    p.put("warm.txt", "w");
    for (const auto& c : cases) {
        // the upload finds an idle pooled connection, the one place a failure may be retried
        ASSERT_TRUE(download(session, "/warm.txt", local / "warm.txt").reply.ok);
        // The server's log grows over all cases, so each case compares against the counts taken
        // just before its upload.
        const std::size_t before = server.commands_starting("MKD").size();
        const std::size_t logins = server.commands_starting("USER").size();
        auto up = upload(session, local / "f.txt", c.remote);
        ASSERT_FALSE(up.reply.ok);
        EXPECT_EQ(up.reply.error, fmt::format("Failed to initiate FTP upload for '{}' (initial error: {}): {}",
                                              c.remote, refusal, refusal));
        auto mkd = server.commands_starting("MKD");
        EXPECT_EQ(std::vector<std::string>(mkd.begin() + before, mkd.end()), c.mkd) << c.remote;
        EXPECT_TRUE(events(up.id).empty());
        // One STOR before the folders are made and one after. The bare name gets its second try as
        // well, although there was nothing to create.
        EXPECT_EQ(server.commands_starting("STOR " + std::string(c.remote)).size(), 2u) << c.remote;
        EXPECT_EQ(server.commands_starting("USER").size(), logins) << c.remote;
    }
    // a local file that cannot be opened never reaches the server
    auto missing = upload(session, local / "no-such-file", "/z.txt");
    EXPECT_EQ(missing.reply.error, "Failed to open local source file: No such file or directory");
    EXPECT_TRUE(server.commands_starting("STOR /z.txt").empty());
    // and a download makes the folders its target needs
    p.put("d.txt", "deep");
    auto deep = download(session, "/d.txt", local / "new" / "deeper" / "d.txt");
    ASSERT_TRUE(deep.reply.ok) << deep.reply.error;
    EXPECT_EQ(read_text_file(local / "new" / "deeper" / "d.txt"), "deep");
}

TEST_F(FtpTransfers, AutomaticTypeFollowsNameAndContent) {
    // one login only: every transfer runs on the session connection
    PyftpdServer server({"--max-logins", "1"});
    const Peer p = own(server);
    const std::string text = "line one\nline two\n\nlast line\n";
    p.put("readme.txt", text);
    p.put("index.php", "<?php echo 1;\r\n");
    // Both files end in .php, so the name cannot decide between them: plain source goes up as
    // text, while the one that starts with an encoder-like comment must go up as binary. The
    // downloaded index.php is plain source too, yet it is expected in binary.
    write_text_file(local / "plain.php", "<?php echo 'plain';\n");
    write_text_file(local / "encoded.php", "<?php //1a2b3c\nopaque");
    const std::string session = connect(p);

    struct Case {
        bool is_download;
        std::string remote;
        fs::path local_path;
        bool ascii;
    } cases[] = {
        {true, "/readme.txt", local / "readme.txt", true},       {true, "/index.php", local / "index.php", false},
        {false, "/plain.php", local / "plain.php", true},        {false, "/encoded.php", local / "encoded.php", false},
        {false, "/readme-back.txt", local / "readme.txt", true},
    };
    // The order matters: the last case uploads the readme.txt that the first one downloaded.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote);
        const std::size_t before = server.commands().size();
        auto t = c.is_download ? download(session, c.remote, c.local_path) : upload(session, c.local_path, c.remote);
        ASSERT_TRUE(t.reply.ok) << t.reply.error;
        auto all = server.commands();
        std::vector<std::string> sent;
        // A log line starts with the connection it came in on. Cutting up to the first space
        // leaves the bare command, such as "TYPE A".
        for (std::size_t i = before; i < all.size(); ++i) sent.push_back(all[i].substr(all[i].find(' ') + 1));
        const std::string verb = (c.is_download ? "RETR " : "STOR ") + c.remote;
        auto at = std::find(sent.begin(), sent.end(), verb);
        ASSERT_NE(at, sent.end());
        // pyftpdlib refuses "TYPE A N" and takes the bare "TYPE A"
        EXPECT_EQ(std::find(sent.begin(), at, "TYPE A") != at, c.ascii);
        // the session connection is back in image type afterwards
        EXPECT_EQ(std::find(at, sent.end(), "TYPE I") != sent.end(), c.ascii);
        // progress counts the bytes on the local disk, not the CRLFs on the wire
        const std::uint64_t local_size = fs::file_size(c.local_path);
        // For readme.txt this is 29 bytes. Its four line ends travel as CRLF in text mode, so 33
        // bytes cross the wire, and counting those would give the wrong figure.
        EXPECT_EQ(u64(events(t.id).back(), "bytes_transferred"), local_size);
    }
    // a text with LF line ends round-trips byte for byte through TYPE A
    EXPECT_EQ(read_text_file(local / "readme.txt"), text);
    EXPECT_EQ(read_text_file(p.disk("readme-back.txt")), text);
    EXPECT_EQ(read_text_file(local / "index.php"), "<?php echo 1;\r\n");
    EXPECT_EQ(read_text_file(p.disk("encoded.php")), "<?php //1a2b3c\nopaque");
}

TEST_F(FtpTransfers, ADroppedDataConnectionKeepsTheOldFile) {
    PyftpdServer server({"--drop-retr-after", "300000"});
    const Peer p = own(server);
    p.put("big.bin", pattern_bytes(1 << 20));
    write_text_file(local / "big.bin", "the user's old copy");
    const std::string session = connect(p);
    auto down = download(session, "/big.bin", local / "big.bin");
    ASSERT_FALSE(down.reply.ok);
    // A data connection that closes early looks like the end of the file to the reader. The break
    // shows up in the server's final reply, which is why the failure comes from the finishing step
    // and why that reply must be read before the old file is replaced.
    EXPECT_TRUE(down.reply.error.starts_with("Failed to finalize FTP download: Invalid response: [426]"))
        << down.reply.error;
    EXPECT_EQ(read_text_file(local / "big.bin"), "the user's old copy");
    EXPECT_EQ(names_in(local), std::vector<std::string>{"big.bin"});
    // a failure on a pooled connection is answered without a second attempt
    EXPECT_EQ(server.commands_starting("RETR").size(), 1u);
}

TEST_F(FtpTransfers, AFolderAsTheSourceLeavesTheRemoteFileAsItWas) {
    PyftpdServer server;
    const Peer p = own(server);
    p.put("notes.txt", "the server's copy");
    fs::create_directories(local / "folder");
    const std::string session = connect(p);
    auto up = upload(session, local / "folder", "/notes.txt");
    ASSERT_FALSE(up.reply.ok);
    EXPECT_TRUE(up.reply.error.starts_with("Failed to open local source file:")) << up.reply.error;
    // On Linux a folder can be opened for reading and fails at the first read. By then a STOR
    // would already have emptied the remote file, so the source has to be turned down before
    // anything is sent.
    EXPECT_TRUE(server.commands_starting("STOR").empty());
    EXPECT_EQ(read_text_file(server.root() / "notes.txt"), "the server's copy");
}

TEST_F(FtpTransfers, CancelMidFileBothWays) {
    // bursts of 200 kB a second; 16 MiB outlast what the socket buffers take in
    PyftpdServer server({"--throttle", "200000"});
    const Peer p = own(server);
    p.put("slow.bin", pattern_bytes(16 << 20));
    write_text_file(local / "slow.bin", "old copy");
    write_text_file(local / "up.bin", pattern_bytes(16 << 20, 3));
    const std::string session = connect(p);
    // Waits for moved bytes, so the opening event with a zero count does not trigger it and the
    // cancel lands in the middle of the data. It stays set for both directions.
    app.cancel_when = [](const json::object& e) { return u64(e, "bytes_transferred") > 0; };

    for (bool is_download : {true, false}) {
        SCOPED_TRACE(is_download ? "download" : "upload");
        auto t = is_download ? download(session, "/slow.bin", local / "slow.bin")
                             : upload(session, local / "up.bin", "/up.bin");
        ASSERT_FALSE(t.reply.ok);
        EXPECT_EQ(t.reply.error, "Transfer cancelled by user");
        auto got = events(t.id);
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.back().at("error"), "Transfer cancelled by user");
        EXPECT_EQ(got.back().at("is_complete"), true);
        EXPECT_EQ(u64(got.back(), "speed_bytes_per_sec"), 0u);
        // Counts the final events: a cancelled transfer must end once, not once for the cancel and
        // again for the broken connection.
        EXPECT_EQ(std::count_if(got.begin(), got.end(), [](auto& e) { return e.at("is_complete").as_bool(); }), 1);
    }
    EXPECT_EQ(read_text_file(local / "slow.bin"), "old copy");
    EXPECT_EQ(names_in(local), (std::vector<std::string>{"slow.bin", "up.bin"}));
    // the partial upload stays on the server
    ASSERT_TRUE(fs::exists(p.disk("up.bin")));
    EXPECT_LT(fs::file_size(p.disk("up.bin")), std::size_t(16) << 20);
}

TEST_F(FtpTransfers, SequentialTransfersReuseOnePooledLogin) {
    PyftpdServer server;
    const Peer p = own(server);
    p.put("a.bin", pattern_bytes(1000));
    const std::string session = connect(p);
    // Each download has ended before the next begins, so a single pooled connection can serve all
    // three.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(download(session, "/a.bin", local / fmt::format("a{}.bin", i)).reply.ok);
    EXPECT_EQ(server.commands_starting("USER").size(), 2u);  // the session's and one pooled
    // the pooled connection keeps its type: no TYPE between binary transfers
    EXPECT_EQ(server.commands_starting("TYPE").size(), 2u);  // one per login
}

TEST_F(FtpTransfers, AKilledIdleConnectionIsReplaced) {
    for (bool is_download : {true, false}) {
        SCOPED_TRACE(is_download ? "download" : "upload");
        PyftpdServer server({"--idle-timeout", "1"});
        const Peer p = own(server);
        p.put("a.bin", pattern_bytes(1000));
        const std::string session = connect(p);
        ASSERT_TRUE(download(session, "/a.bin", local / "first.bin").reply.ok);
        // the server drops both idle connections, the session's and the pooled one
        for (int i = 0; i < 200 && server.commands_starting("<closed>").size() < 2; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // The wait gives up after 200 rounds of 50 ms, ten seconds in all. Stopping here keeps a
        // connection that is still open from showing up below as a wrong number of logins.
        ASSERT_EQ(server.commands_starting("<closed>").size(), 2u) << ::testing::PrintToString(server.commands());
        auto again = is_download ? download(session, "/a.bin", local / "second.bin")
                                 : upload(session, local / "first.bin", "/second.bin");
        ASSERT_TRUE(again.reply.ok) << again.reply.error;
        EXPECT_EQ(read_text_file(is_download ? local / "second.bin" : p.disk("second.bin")), pattern_bytes(1000));
        // The session's login, the pooled one that was dropped, and one replacement for it.
        EXPECT_EQ(server.commands_starting("USER").size(), 3u);
    }
}

TEST_F(FtpTransfers, WithoutExtraLoginsTransfersShareTheSessionConnection) {
    PyftpdServer server({"--max-logins", "1", "--throttle", "2000000"});
    ASSERT_NO_FATAL_FAILURE(download_two_at_once(server, 400'000));
    // both ran on the one logged-in connection
    auto all = server.commands();
    // connect() runs before either thread starts, so the first line in the log names the session's
    // connection.
    const std::string session_conn = all.front().substr(0, all.front().find(' '));
    int retr = 0;
    for (const auto& line : all)
        if (line.find(" RETR ") != std::string::npos) {
            ++retr;
            EXPECT_EQ(line.substr(0, line.find(' ')), session_conn);
        }
    EXPECT_EQ(retr, 2);
    // and one after the other: the second began moving data only once the first had ended
    std::vector<std::string> order;
    for (const auto& e : app.events()) {
        if (!e.event.starts_with("sftp:progress:")) continue;
        const std::string id = e.event.substr(std::string_view("sftp:progress:").size());
        // Events in a row from one transfer collapse into a single entry. Two transfers in turn
        // leave two entries, while t1, t2, t1 would leave three.
        if (order.empty() || order.back() != id) order.push_back(id);
    }
    EXPECT_EQ(order.size(), 2u) << "the transfers' events interleave";
}

TEST_F(FtpTransfers, WhenNoMoreLoginsAreLetInTheSecondTransferWaitsForThePooledOne) {
    // room for the session's login and one more; each download outlasts a refused login (3 s)
    PyftpdServer server({"--max-logins", "2", "--throttle", "1000000"});
    // At a million bytes a second each file takes about four seconds, so the first transfer still
    // holds the pooled connection when the second one's login is refused.
    ASSERT_NO_FATAL_FAILURE(download_two_at_once(server, 4'000'000));
    // both on the one pooled connection, none on the session's
    auto all = server.commands();
    const std::string session_conn = all.front().substr(0, all.front().find(' '));
    std::set<std::string> retr_conns;
    for (const auto& line : all)
        if (line.find(" RETR ") != std::string::npos) retr_conns.insert(line.substr(0, line.find(' ')));
    ASSERT_EQ(retr_conns.size(), 1u);
    EXPECT_NE(*retr_conns.begin(), session_conn);
    // The refused login counts as well, because the server logs the USER command whatever it
    // answers.
    EXPECT_EQ(server.commands_starting("USER").size(), 3u);  // the session, the pooled, one refused
}

TEST_F(FtpTransfers, OnlyAFailureOnTheSessionConnectionReconnects) {
    for (bool session_only : {true, false}) {
        SCOPED_TRACE(session_only ? "session connection" : "pooled connection");
        PyftpdServer server(session_only ? std::vector<std::string>{"--max-logins", "1"} : std::vector<std::string>{});
        const Peer p = own(server);
        const std::string session = connect(p);
        auto missing = download(session, "/missing.bin", local / "missing.bin");
        ASSERT_FALSE(missing.reply.ok);
        EXPECT_TRUE(missing.reply.error.starts_with("Failed to retrieve file: Invalid response: [550]"))
            << missing.reply.error;
        // The command leaves no empty file behind when the server has nothing to send, unlike the
        // whole-file download, which does.
        EXPECT_FALSE(fs::exists(local / "missing.bin"));
        // logins by the time the reply came: the session's, the fresh attempt, and the reconnect
        // for the session connection (refused here, as every extra login is)
        auto all = server.commands();
        auto retr = std::find_if(all.begin(), all.end(), [](auto& l) { return l.find(" RETR ") != std::string::npos; });
        ASSERT_NE(retr, all.end());
        // The search starts at the RETR, so the logins made before it do not count. Any USER found
        // from there on is the reconnect after the failure.
        const bool login_after =
            std::any_of(retr, all.end(), [](auto& l) { return l.find(" USER ") != std::string::npos; });
        EXPECT_EQ(login_after, session_only);
    }
}

TEST_F(FtpTransfers, WholeFilesThroughTheSessionConnection) {
    PyftpdServer server({"--idle-timeout", "1"});
    const Peer p = own(server);
    fs::create_directories(p.disk("a"));
    write_text_file(local / "x", "relayed");
    const std::string id = connect(p);
    // Taken from the state directly, because the whole-file functions below work on the session
    // itself and not through a command with progress events.
    auto session = state.get_ftp_session_blocking(id);

    // only /a exists: the whole folder fails, then every level from the top
    auto up = sync_wait(ftp_upload_reconnecting(*session, (local / "x").string(), "/a/b/c/x"));
    ASSERT_TRUE(up) << up.error();
    EXPECT_EQ(read_text_file(p.disk("a/b/c/x")), "relayed");
    // "MKD /a" is refused because the folder exists. The walk has to carry on past that refusal to
    // reach the missing levels.
    EXPECT_EQ(server.commands_starting("MKD"),
              (std::vector<std::string>{"MKD /a/b/c", "MKD /a", "MKD /a/b", "MKD /a/b/c"}));

    // the server dropped the idle session connection: one reconnect, one more try
    for (int i = 0; i < 200 && server.commands_starting("<closed>").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One closed connection is enough here: the whole-file functions use the session's own and put
    // none in the pool.
    ASSERT_EQ(server.commands_starting("<closed>").size(), 1u) << ::testing::PrintToString(server.commands());
    auto down = sync_wait(ftp_download_reconnecting(*session, "/a/b/c/x", (local / "back").string()));
    ASSERT_TRUE(down) << down.error();
    EXPECT_EQ(read_text_file(local / "back"), "relayed");
    // The attempt on the dropped connection did not get as far as a RETR the server could log, so
    // the one seen is from after the reconnect.
    EXPECT_EQ(server.commands_starting("RETR").size(), 1u);

    // a missing remote file: the local file stays empty, the session connection is renewed, and
    // there is no second download
    const std::size_t logins = server.commands_starting("USER").size();
    auto missing = sync_wait(ftp_download_reconnecting(*session, "/nope", (local / "nope").string()));
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().starts_with("Failed to retrieve file '/nope': Invalid response: [550]"))
        << missing.error();
    // The local file is created before the server is asked, so a refusal leaves it there with
    // nothing in it.
    EXPECT_EQ(read_text_file(local / "nope"), "");
    EXPECT_EQ(server.commands_starting("RETR /nope").size(), 1u);
    EXPECT_EQ(server.commands_starting("USER").size(), logins + 1);

    // a local file that cannot be opened sends nothing
    // (the server's own closes of idle connections may be logged meanwhile)
    auto sent = [&server] {
        auto all = server.commands();
        // Counts the log lines other than closes, since the one-second idle timeout may add a
        // close between the two counts.
        return std::count_if(all.begin(), all.end(), [](auto& l) { return l.find(" <closed>") == std::string::npos; });
    };
    const auto before = sent();
    auto unopenable = sync_wait(run_ftp_upload(*session, (local / "nothing-here").string(), "/y"));
    ASSERT_FALSE(unopenable);
    EXPECT_EQ(unopenable.error().text, fmt::format("Failed to open local file '{}': No such file or directory",
                                                   (local / "nothing-here").string()));
    EXPECT_EQ(sent(), before);
}

TEST_F(FtpTransfers, StrictVsftpdAcceptsTlsUploads) {
    const Peer p = shared("vsftpd-strict", true);
    const std::string content = pattern_bytes(300'000);
    write_text_file(local / "strict.bin", content);
    const std::string session = connect(p);
    // This server accepts an upload over TLS when the data connection ends with a proper
    // close_notify. A sender that just drops the socket after its last byte would get an error in
    // place of a success.
    auto up = upload(session, local / "strict.bin", p.remote("strict.bin"));
    ASSERT_TRUE(up.reply.ok) << up.reply.error;
    EXPECT_EQ(read_text_file(p.disk("strict.bin")), content);
    auto down = download(session, p.remote("strict.bin"), local / "strict-back.bin");
    ASSERT_TRUE(down.reply.ok) << down.reply.error;
    EXPECT_EQ(read_text_file(local / "strict-back.bin"), content);
}

TEST_F(FtpTransfers, APassiveReplyNamesOnlyThePort) {
    // The 227 replies name an address that leads nowhere and EPSV is refused: every data
    // connection a transfer opens must go to the control connection's peer. Pooled and fresh
    // connections, the session connection (no second login) and the whole-file forms, each plain
    // and over TLS.
    for (bool secure : {false, true}) {
        for (bool one_login : {false, true}) {
            SCOPED_TRACE(fmt::format("{} {}", secure ? "TLS" : "plain", one_login ? "session connection" : "pool"));
            // Refusing EPSV forces the client onto PASV, whose reply carries an address as well as
            // a port. Following that address would lead to a connection that fails, so a transfer
            // that succeeds has used the control connection's peer.
            std::vector<std::string> options{"--masquerade", "203.0.113.9", "--refuse", "EPSV"};
            if (one_login) options.insert(options.end(), {"--max-logins", "1"});
            PyftpdServer server(options, secure);
            const Peer p = own(server, secure);
            p.put("a.txt", "passive\n");
            const std::string id = connect(p);
            auto down = download(id, "/a.txt", local / "a.txt");
            ASSERT_TRUE(down.reply.ok) << down.reply.error;
            auto up = upload(id, local / "a.txt", "/b.txt");
            ASSERT_TRUE(up.reply.ok) << up.reply.error;
            EXPECT_EQ(read_text_file(p.disk("b.txt")), "passive\n");
            auto session = state.get_ftp_session_blocking(id);
            // From here on the transfers run on the session's own connection, whichever way the
            // two commands above went. The folder /c does not exist yet, so this upload has to
            // make it first.
            auto whole_up = sync_wait(ftp_upload_reconnecting(*session, (local / "a.txt").string(), "/c/d.txt"));
            ASSERT_TRUE(whole_up) << whole_up.error();
            auto whole_down = sync_wait(ftp_download_reconnecting(*session, "/c/d.txt", (local / "d.txt").string()));
            ASSERT_TRUE(whole_down) << whole_down.error();
            EXPECT_EQ(read_text_file(local / "d.txt"), "passive\n");
            // One for each data connection, and the one the download asked for ahead of a next
            // file, which the upload's own request took the place of.
            EXPECT_EQ(server.commands_starting("PASV").size(), 5u);
            EXPECT_EQ(server.commands_starting("USER").size(), one_login ? 3u : 2u);  // one refused
        }
    }
}

}  // namespace
}  // namespace quillora
