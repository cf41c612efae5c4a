// The remote pane and its transfers, through the commands as the window sends them, against an SSH
// server that is not OpenSSH (tests/tools/other_sftp_server.py): its own banner, window and packet
// size, SFTP version 3 with none of OpenSSH's extensions, its own status texts and handles,
// listings a few names per reply, no terminal, shell or command, and with a limit on the session
// channels of a connection. Its whole file system is a folder of the test's own, compared here
// directly.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <random>
#include <set>

#include "support/local_tools.hpp"
#include "support/other_sftp_server.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::json_quote;
using test::peer;
using test::read_text;

constexpr std::uint64_t kMiB = 1024 * 1024;

std::string random_bytes(std::uint64_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::independent_bits_engine<std::mt19937, 8, unsigned> random(seed);
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<char>(random()); });
    return bytes;
}

void write_random(const fs::path& path, std::uint64_t size, std::uint32_t seed) {
    test::write_text(path, random_bytes(size, seed));
}

class OtherServer : public test::SshFixture {
protected:
    void SetUp() override {
        SshFixture::SetUp();
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        base_ = fs::temp_directory_path() / ("quillora-other-" + name + "-" + std::to_string(::getpid()));
        fs::remove_all(base_);
        fs::create_directories(base_ / "local");
    }

    void TearDown() override {
        SshFixture::TearDown();
        server_.reset();
        fs::remove_all(base_);
    }

    // A fresh server with these options, and a session on it by password as `id_`.
    void serve(const std::vector<std::string>& options = {}) {
        start(options);
        id_ = connect_port(server_->port());
        ASSERT_FALSE(id_.empty());
    }

    void start(const std::vector<std::string>& options) {
        server_.reset();
        server_ = std::make_unique<test::OtherSftpServer>(base_ / "root", options);
    }

    // What the server holds at a path of its own ("/a/b").
    fs::path on_server(const std::string& path) const { return server_->root() / path.substr(1); }
    fs::path local(const std::string& name) const { return base_ / "local" / name; }

    CommandReply on(const std::string& session, std::string_view command, json::object args) {
        args["sessionId"] = session;
        return call(command, json::serialize(args));
    }
    CommandReply remote(std::string_view command, json::object args = {}) { return on(id_, command, std::move(args)); }

    static json::object file_args(const std::string& transfer, const std::string& remote_path,
                                  const fs::path& local_path, std::optional<std::uint64_t> size = std::nullopt) {
        json::object args{{"transferId", transfer}, {"remotePath", remote_path}, {"localPath", local_path.string()}};
        if (size) args["fileSize"] = *size;
        return args;
    }
    CommandReply upload(const std::string& transfer, const fs::path& from, const std::string& to) {
        return remote("sftp_upload", file_args(transfer, to, from, fs::file_size(from)));
    }
    CommandReply download(const std::string& transfer, const std::string& from, const fs::path& to) {
        return remote("sftp_download", file_args(transfer, from, to));
    }

    // The names of a remote folder as the pane lists them.
    std::set<std::string> names_in(const std::string& folder) {
        auto reply = remote("sftp_list_remote", {{"path", folder}});
        EXPECT_TRUE(reply.ok) << reply.error;
        std::set<std::string> names;
        if (!reply.ok) return names;
        const auto listing = json::parse(reply.json);
        for (const auto& entry : listing.as_array().at(1).as_array())
            names.emplace(entry.as_object().at("name").as_string());
        return names;
    }

    // The channels the server opened `path` on.
    std::set<std::string> channels_that_opened(const std::string& path) const {
        std::set<std::string> channels;
        const std::string marker = "open " + path + " on channel ";
        for (const auto& line : server_->log_lines(marker)) {
            auto at = line.find(marker) + marker.size();
            channels.insert(line.substr(at, line.find(' ', at) - at));
        }
        return channels;
    }

    // The files of a folder batch through its gate, `width` at a time, as the window sends them.
    json::array gate_run(const std::string& gate, std::string_view command, json::array files, int width = 3) {
        auto reply = call(
            "transfer_gate_run",
            json::serialize(json::object{{"gate", gate}, {"width", width}, {"command", command}, {"files", files}}));
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? json::parse(reply.json).as_array() : json::array{};
    }

    // The file commands' arguments for the files of a crawl's plan.
    json::array planned_files(const json::object& plan, const std::string& prefix) const {
        json::array files;
        for (const auto& f : plan.at("files").as_array()) {
            auto args = file_args(prefix + std::string(f.at("remote_path").as_string()),
                                  std::string(f.at("remote_path").as_string()),
                                  std::string(f.at("local_path").as_string()), f.at("size").to_number<std::uint64_t>());
            args["sessionId"] = id_;
            files.push_back(args);
        }
        return files;
    }

    static void expect_all_ended_well(const json::array& ends, std::size_t count) {
        EXPECT_EQ(ends.size(), count);
        for (const auto& end : ends) EXPECT_TRUE(end.as_object().at("error").is_null()) << json::serialize(end);
    }

    fs::path base_;
    std::unique_ptr<test::OtherSftpServer> server_;
    std::string id_;
};

TEST_F(OtherServer, ConnectsByPasswordAndKeyAndTheShellItRefusesEnds) {
    start({});
    trust_port(std::to_string(server_->port()));
    struct Case {
        const char* name;
        std::string auth;
        const char* logged;
    } cases[] = {
        {"password", password_auth(), "login by password"},
        {"key file",
         "{\"type\":\"KeyFile\",\"value\":{\"path\":" + json_quote(peer("SSH_KEY")) + ",\"passphrase\":null}}",
         "login by key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_.clear();
        auto reply = connect_with(c.auth, std::to_string(server_->port()));
        ASSERT_TRUE(reply.ok) << reply.error;
        const std::string id(json::parse(reply.json).as_string());
        EXPECT_EQ(connect_log().back(), "PTY Shell ready. Connection established.");
        EXPECT_EQ(server_->log_lines(c.logged).size(), 1u);
        // No shell: the terminal ends, the session serves on.
        EXPECT_TRUE(app_.wait_for_event("ssh:exit:" + id));
        auto home = on(id, "sftp_list_remote", {{"path", ""}});
        ASSERT_TRUE(home.ok) << home.error;
        EXPECT_EQ(json::parse(home.json).as_array().at(0).as_string(), "/");
        EXPECT_TRUE(call("ssh_list_sessions", "{}").json.find(json_quote(id)) != std::string::npos);
    }
    EXPECT_EQ(server_->log_lines("shell refused").size(), 2u);
}

// A key that is not the one trusted for the port is a changed key; refused, no credential goes.
// Unknown, it is asked about and, accepted, trusted.
TEST_F(OtherServer, TheHostKeyIsChecked) {
    const fs::path key = base_ / "host_ed25519";
    test::run_ok({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key.string()});
    std::istringstream words(test::shell_output("ssh-keygen -lf '" + key.string() + ".pub' -E sha256"));
    std::string bits, fingerprint;
    words >> bits >> fingerprint;
    server_ = std::make_unique<test::OtherSftpServer>(base_ / "root", std::vector<std::string>{}, key.string());
    const std::string port = std::to_string(server_->port());
    auto prompt = [&](std::size_t n) {
        EXPECT_TRUE(app_.wait_for_event("ssh:host_key_prompt", n, 20s));
        auto payloads = app_.payloads("ssh:host_key_prompt");
        return payloads.size() >= n ? json::parse(payloads[n - 1]).as_object() : json::object{};
    };
    auto respond = [&](const json::object& question, bool accept) {
        auto reply = call("ssh_host_key_respond", "{\"requestId\":" + json::serialize(question.at("request_id")) +
                                                      ",\"accept\":" + (accept ? "true" : "false") + "}");
        EXPECT_EQ(reply.json, "true") << reply.error;
    };

    trust_port(port);  // the peers' key, which this server does not have
    auto changed = std::async(std::launch::async, [&] { return connect_reply(port); });
    auto first = prompt(1);
    EXPECT_EQ(first.at("status").as_string(), "changed");
    EXPECT_EQ(first.at("fingerprint").as_string(), fingerprint);
    EXPECT_EQ(first.at("old_fingerprint").as_string(), host_key_fingerprint_);
    respond(first, false);
    EXPECT_EQ(changed.get().error, "Host key verification failed: the server's key has changed and was not accepted.");
    EXPECT_TRUE(server_->log_lines("login").empty());
    EXPECT_TRUE(server_->log_lines("password refused").empty());

    std::ofstream(dir_ / "known_hosts.json") << R"({"hosts":{}})";
    auto unknown = std::async(std::launch::async, [&] { return connect_reply(port); });
    auto second = prompt(2);
    EXPECT_EQ(second.at("status").as_string(), "unknown");
    EXPECT_EQ(second.at("fingerprint").as_string(), fingerprint);
    respond(second, true);
    auto reply = unknown.get();
    ASSERT_TRUE(reply.ok) << reply.error;
    auto known = json::parse(read_text(dir_ / "known_hosts.json")).at("hosts").at(peer("SSH_HOST") + ":" + port);
    EXPECT_EQ(known.as_array().at(0).at("fingerprint").as_string(), fingerprint);
}

// Listings come a few names per reply, in any of the long-name forms servers send (or none).
TEST_F(OtherServer, ListsTheHomeAndFoldersWhateverTheLongNames) {
    for (const char* kind : {"ls", "dos", "none"}) {
        SCOPED_TRACE(kind);
        serve({"--long-names", kind});
        fs::create_directories(on_server("/many/sub"));
        std::set<std::string> expected{"sub"};
        for (int i = 0; i < 50; ++i) {
            const std::string name = "file-" + std::to_string(i) + ".txt";
            write_random(on_server("/many/" + name), i, i);
            expected.insert(name);
        }
        EXPECT_EQ(names_in(""), std::set<std::string>{"many"});
        EXPECT_EQ(names_in("/many"), expected);
        auto reply = remote("sftp_list_remote", {{"path", "/many"}});
        ASSERT_TRUE(reply.ok) << reply.error;
        const auto listing = json::parse(reply.json);
        for (const auto& value : listing.as_array().at(1).as_array()) {
            const auto& entry = value.as_object();
            const std::string name(entry.at("name").as_string());
            EXPECT_EQ(entry.at("is_dir").as_bool(), name == "sub") << name;
            if (name != "sub") {
                EXPECT_EQ(entry.at("size").to_number<std::uint64_t>(), fs::file_size(on_server("/many/" + name)))
                    << name;
            }
        }
        EXPECT_TRUE(call("ssh_disconnect", "{\"sessionId\":" + json_quote(id_) + "}").ok);
        fs::remove_all(on_server("/many"));
    }
}

TEST_F(OtherServer, StatMkdirRenameAndDelete) {
    serve();
    write_random(on_server("/a.txt"), 1000, 1);
    struct stat info {};
    ASSERT_EQ(::stat(on_server("/a.txt").c_str(), &info), 0);
    auto conflict = remote("sftp_check_conflict", {{"path", "/a.txt"}, {"isRemote", true}});
    EXPECT_EQ(conflict.json, "{\"exists\":true,\"size\":1000,\"modified\":" + std::to_string(info.st_mtime) + "}")
        << conflict.error;
    EXPECT_EQ(remote("sftp_check_conflict", {{"path", "/none.txt"}, {"isRemote", true}}).json,
              "{\"exists\":false,\"size\":0,\"modified\":0}");

    // A folder that is there already is made; a file in its place is not.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(remote("sftp_create_remote_dir", {{"path", "/made"}}).ok) << i;
    EXPECT_TRUE(fs::is_directory(on_server("/made")));
    EXPECT_FALSE(remote("sftp_create_remote_dir", {{"path", "/a.txt"}}).ok);

    // The protocol's own rename: onto a free name it moves, onto a taken one it fails and both stay.
    const std::string original = read_text(on_server("/a.txt"));
    auto renamed = remote("sftp_rename_remote", {{"oldPath", "/a.txt"}, {"newPath", "/made/b.txt"}});
    ASSERT_TRUE(renamed.ok) << renamed.error;
    EXPECT_EQ(read_text(on_server("/made/b.txt")), original);
    EXPECT_FALSE(fs::exists(on_server("/a.txt")));
    test::write_text(on_server("/other.txt"), "other");
    auto onto = remote("sftp_rename_remote", {{"oldPath", "/other.txt"}, {"newPath", "/made/b.txt"}});
    EXPECT_FALSE(onto.ok);
    EXPECT_EQ(read_text(on_server("/made/b.txt")), original);
    EXPECT_EQ(read_text(on_server("/other.txt")), "other");

    ASSERT_TRUE(remote("sftp_remove_remote_file", {{"path", "/other.txt"}}).ok);
    EXPECT_FALSE(fs::exists(on_server("/other.txt")));
    EXPECT_FALSE(remote("sftp_remove_remote_file", {{"path", "/other.txt"}}).ok);

    // A tree of more entries than one listing reply holds, with the server running no commands.
    for (int d = 0; d < 3; ++d)
        for (int f = 0; f < 20; ++f)
            test::write_text(on_server("/made/d" + std::to_string(d) + "/f" + std::to_string(f)), "x");
    for (bool fast : {true, false}) {
        SCOPED_TRACE(fast ? "fast" : "walk");
        fs::create_directories(on_server("/tree/inner/deeper"));
        for (int f = 0; f < 40; ++f) test::write_text(on_server("/tree/inner/f" + std::to_string(f)), "x");
        auto removed =
            remote("sftp_remove_remote_dir", {{"path", "/tree"}, {"deletionId", nullptr}, {"useFastRm", fast}});
        EXPECT_TRUE(removed.ok) << removed.error;
        EXPECT_FALSE(fs::exists(on_server("/tree")));
    }
    auto removed = remote("sftp_remove_remote_dir", {{"path", "/made"}, {"deletionId", nullptr}, {"useFastRm", false}});
    EXPECT_TRUE(removed.ok) << removed.error;
    EXPECT_FALSE(fs::exists(on_server("/made")));
}

// Up and back down, byte for byte; a large file goes over one channel, as a server that is not
// OpenSSH may take a file only in order.
TEST_F(OtherServer, FilesGoUpAndComeBackWhole) {
    serve();
    for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{4096}, 40 * kMiB}) {
        const std::string name = "file-" + std::to_string(size) + ".bin";
        SCOPED_TRACE(name);
        write_random(local(name), size, static_cast<std::uint32_t>(size));
        auto up = upload("up-" + name, local(name), "/up-" + name);
        ASSERT_TRUE(up.ok) << up.error;
        EXPECT_EQ(read_text(on_server("/up-" + name)), read_text(local(name)));
        EXPECT_EQ(channels_that_opened("/up-" + name).size(), 1u);

        fs::copy_file(local(name), on_server("/down-" + name));
        auto down = download("down-" + name, "/down-" + name, local("back-" + name));
        ASSERT_TRUE(down.ok) << down.error;
        EXPECT_EQ(read_text(local("back-" + name)), read_text(local(name)));
        EXPECT_EQ(channels_that_opened("/down-" + name).size(), 1u);
    }
}

TEST_F(OtherServer, AFolderTreeGoesUpAndComesBackEqual) {
    serve();
    const fs::path tree = local("tree");
    for (int d = 0; d < 4; ++d)
        for (int f = 0; f < 6; ++f)
            write_random(tree / ("d" + std::to_string(d)) / "inner" / ("f" + std::to_string(f)), 1000u * f + d,
                         d * 10 + f);
    fs::create_directories(tree / "empty");

    auto crawled = call("sftp_crawl_local_paths", json::serialize(json::object{{"paths", json::array{tree.string()}},
                                                                               {"targetRemoteDir", "/"},
                                                                               {"ignorePatterns", json::array{}},
                                                                               {"crawlId", "up"}}));
    ASSERT_TRUE(crawled.ok) << crawled.error;
    const auto up_plan = json::parse(crawled.json).as_object();
    json::array folders;
    for (const auto& d : up_plan.at("directories").as_array()) folders.push_back(d.at("remote_path"));
    ASSERT_TRUE(remote("sftp_batch_create_remote_dirs", {{"paths", folders}}).ok);
    expect_all_ended_well(gate_run("up", "sftp_upload", planned_files(up_plan, "up-")), 24);
    EXPECT_EQ(test::tree_of(on_server("/tree")), test::tree_of(tree));

    const fs::path back = local("back");
    auto listed = remote("sftp_crawl_remote_paths",
                         {{"paths", json::array{"/tree"}}, {"targetLocalDir", back.string()}, {"crawlId", "down"}});
    ASSERT_TRUE(listed.ok) << listed.error;
    const auto down_plan = json::parse(listed.json).as_object();
    json::array local_folders;
    for (const auto& d : down_plan.at("directories").as_array()) local_folders.push_back(d.at("local_path"));
    ASSERT_TRUE(call("sftp_batch_create_local_dirs", json::serialize(json::object{{"paths", local_folders}})).ok);
    expect_all_ended_well(gate_run("down", "sftp_download", planned_files(down_plan, "down-")), 24);
    EXPECT_EQ(test::tree_of(back / "tree"), test::tree_of(tree));
}

// Within one session the server would copy by a command it does not run; between two the bytes
// stream through us.
TEST_F(OtherServer, CopiesFromRemoteToRemote) {
    serve();
    const std::string second = connect_port(server_->port());
    ASSERT_FALSE(second.empty());
    write_random(on_server("/source.bin"), 3 * kMiB + 17, 5);
    const std::string content = read_text(on_server("/source.bin"));
    struct Case {
        const char* name;
        std::string to_session;
    } cases[] = {{"one session", id_}, {"two sessions", second}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dest = std::string("/copy-") + (c.to_session == id_ ? "one" : "two") + ".bin";
        auto copied = call("sftp_transfer_remote_to_remote",
                           json::serialize(json::object{{"srcSessionId", id_},
                                                        {"destSessionId", c.to_session},
                                                        {"transferId", std::string("r2r-") + dest.substr(1)},
                                                        {"srcPath", "/source.bin"},
                                                        {"destPath", dest},
                                                        {"fileSize", content.size()}}));
        ASSERT_TRUE(copied.ok) << copied.error;
        EXPECT_EQ(read_text(on_server(dest)), content);
        if (c.to_session == id_) {
            EXPECT_FALSE(server_->log_lines("command refused").empty());
        }
    }
}

// No command runs there: a link goes over SFTP, its two paths in the order the server's kind reads
// them, the protocol draft's or OpenSSH's reversed one. Sent the other way, the link would be
// refused, or made where the target should be.
TEST_F(OtherServer, LinksAreMadeInTheOrderTheServerReadsThem) {
    const struct {
        const char* banner;
        const char* order;
    } cases[] = {
        {"OtherSftp_4.2", "draft"}, {"OpenSSH_9.2p1 Debian-2+deb12u3", "openssh"}, {"paramiko_3.4.0", "openssh"}};
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.banner);
        serve({"--banner", c.banner, "--symlink-order", c.order});
        const std::string target = fmt::format("notes{}.txt", ++n), link = fmt::format("/link{}", n);
        test::write_text(on_server("/" + target), "notes");
        auto made = remote("sftp_create_remote_symlink", {{"target", target}, {"linkPath", link}});
        ASSERT_TRUE(made.ok) << made.error;
        EXPECT_EQ(fs::read_symlink(on_server(link)), target);
        EXPECT_EQ(read_text(on_server("/" + target)), "notes");
        EXPECT_EQ(server_->log_lines("symlink " + link + " -> " + target).size(), 1u);
        auto listing = remote("sftp_list_remote", {{"path", "/"}});
        ASSERT_TRUE(listing.ok) << listing.error;
        EXPECT_NE(listing.json.find("\"name\":\"link" + std::to_string(n) + "\",\"path\":\"" + link +
                                    "\",\"is_dir\":false,\"is_symlink\":true,\"symlink_target\":\"" + target + "\""),
                  std::string::npos)
            << listing.json;
    }
}

// No cp there: copies go through the client, a folder's links made again in the draft's order.
TEST_F(OtherServer, CopiesAndDuplicatesWithoutCommands) {
    serve();
    for (int f = 0; f < 50; ++f)
        write_random(on_server(fmt::format("/tree/{}f{}.bin", f % 3 ? "" : "deep/", f)), 3'000 * f, f);
    fs::create_symlink("f1.bin", on_server("/tree/link"));
    fs::create_directories(on_server("/into"));
    auto copied = remote("sftp_copy_remote_paths", {{"paths", json::array{"/tree"}}, {"targetDir", "/into"}});
    ASSERT_TRUE(copied.ok) << copied.error;
    EXPECT_EQ(test::tree_of(on_server("/into/tree")), test::tree_of(on_server("/tree")));
    auto duplicated = remote("sftp_duplicate_remote_path", {{"path", "/tree/f1.bin"}});
    ASSERT_TRUE(duplicated.ok) << duplicated.error;
    EXPECT_EQ(duplicated.json, "\"/tree/f1 - Copy.bin\"");
    EXPECT_EQ(read_text(on_server("/tree/f1 - Copy.bin")), read_text(on_server("/tree/f1.bin")));
    EXPECT_FALSE(server_->log_lines("command refused on channel").empty());
}

// No command runs there: a name search walks the folders, a content search says why it cannot run.
TEST_F(OtherServer, SearchWithoutCommands) {
    serve();
    test::write_text(on_server("/etc/app.conf"), "port = 22\n");
    test::write_text(on_server("/etc/deep/db.conf"), "user=admin\n");
    test::write_text(on_server("/etc/notes.txt"), "nothing\n");
    auto search = [&](const char* text, const char* type) {
        json::object query{{"session_id", id_},
                           {"base_path", "/etc"},
                           {"query", text},
                           {"search_type", type},
                           {"case_sensitive", false}};
        return call("sftp_search_remote", json::serialize(json::object{{"query", query}}));
    };
    auto names = search(".conf", "name");
    ASSERT_TRUE(names.ok) << names.error;
    std::set<std::string> found;
    const auto matches = json::parse(names.json);
    for (const auto& m : matches.as_array()) found.emplace(m.at("path").as_string());
    EXPECT_EQ(found, (std::set<std::string>{"/etc/app.conf", "/etc/deep/db.conf"}));
    auto content = search("admin", "content");
    EXPECT_FALSE(content.ok);
    EXPECT_EQ(content.error, "Content search needs a command: the server does not run commands");
    EXPECT_FALSE(server_->log_lines("command refused").empty());
}

// The terminal has nothing to run on: typing into it fails or goes nowhere, and the files stay.
TEST_F(OtherServer, TheTerminalOfAnSftpOnlyServer) {
    serve();
    ASSERT_TRUE(app_.wait_for_event("ssh:exit:" + id_));
    const std::string typed = "{\"sessionId\":" + json_quote(id_) + ",\"data\":\"ls\\n\"}";
    EXPECT_EQ(error_of(call("ssh_write_stdin", typed)), "Failed to send STDIN: channel closed");
    EXPECT_EQ(error_of(call("ssh_resize_pty", "{\"sessionId\":" + json_quote(id_) + ",\"cols\":100,\"rows\":30}")),
              "Failed to resize PTY: channel closed");
    EXPECT_EQ(names_in("/"), std::set<std::string>{});
    EXPECT_TRUE(call("ssh_list_sessions", "{}").json.find(json_quote(id_)) != std::string::npos);
    EXPECT_EQ(app_.payloads("ssh:exit:" + id_).size(), 1u);
}

// A disconnect in the middle of a transfer ends it as failed, never as done, in both directions;
// the server serves the next session.
TEST_F(OtherServer, DisconnectWhileATransferRuns) {
    serve();
    write_random(on_server("/big.bin"), 40 * kMiB, 3);
    write_random(local("big-up.bin"), 40 * kMiB, 4);
    struct Case {
        const char* name;
        std::function<CommandReply()> run;
        fs::path written;
    } cases[] = {
        {"download", [&] { return download("cut-down", "/big.bin", local("big-down.bin")); }, local("big-down.bin")},
        {"upload", [&] { return upload("cut-up", local("big-up.bin"), "/big-up.bin"); }, on_server("/big-up.bin")},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_.clear();
        const std::string transfer = c.name == std::string("download") ? "cut-down" : "cut-up";
        struct Cut {
            std::mutex mutex;
            std::future<CommandReply> disconnect;
            bool started = false;
        };
        auto cut = std::make_shared<Cut>();
        app_.on_event([this, transfer, cut, id = id_](const testing::RecordedEvent& e) {
            if (e.event != "sftp:progress:" + transfer) return;
            const auto event = json::parse(e.payload_json).as_object();
            std::lock_guard guard(cut->mutex);
            if (event.at("bytes_transferred").to_number<std::uint64_t>() < 2 * kMiB ||
                std::exchange(cut->started, true))
                return;
            cut->disconnect = std::async(std::launch::async, [this, id] {
                return call("ssh_disconnect", "{\"sessionId\":" + json_quote(id) + "}");
            });
        });
        auto reply = c.run();
        app_.on_event(nullptr);
        std::future<CommandReply> disconnect;
        {
            std::lock_guard guard(cut->mutex);
            ASSERT_TRUE(cut->started);
            disconnect = std::move(cut->disconnect);
        }
        EXPECT_TRUE(disconnect.get().ok);
        EXPECT_FALSE(reply.ok);
        const auto seen = app_.payloads("sftp:progress:" + transfer);
        ASSERT_FALSE(seen.empty());
        const auto last = json::parse(seen.back()).as_object();
        // The row ends with the failure, short of the whole size.
        EXPECT_FALSE(last.at("error").is_null()) << seen.back();
        EXPECT_LT(last.at("bytes_transferred").to_number<std::uint64_t>(), 40 * kMiB) << seen.back();
        std::error_code ec;
        EXPECT_NE(fs::file_size(c.written, ec), 40 * kMiB);
        id_ = connect_port(server_->port());
        ASSERT_FALSE(id_.empty());
        EXPECT_TRUE(names_in("/").contains("big.bin"));
    }
}

// With one or two session channels a connection may hold, the terminal's refused channel, the
// file commands, a name search's refused command and several transfers at once share what there is.
TEST_F(OtherServer, WithFewSessionChannelsPerConnection) {
    for (const char* most : {"1", "2"}) {
        SCOPED_TRACE(std::string("at most ") + most);
        serve({"--max-sessions", most});
        EXPECT_TRUE(app_.wait_for_event("ssh:exit:" + id_));
        EXPECT_EQ(names_in("/"), std::set<std::string>{});
        json::array uploads;
        for (int i = 0; i < 4; ++i) {
            const std::string name = "f" + std::to_string(i) + ".bin";
            write_random(local(name), (i + 1) * kMiB + i, i);
            auto args =
                file_args(std::string("up-") + most + name, "/" + name, local(name), fs::file_size(local(name)));
            args["sessionId"] = id_;
            uploads.push_back(args);
        }
        write_random(local("big.bin"), 20 * kMiB, 9);
        auto big = file_args(std::string("up-") + most + "big", "/big.bin", local("big.bin"), 20 * kMiB);
        big["sessionId"] = id_;
        uploads.push_back(big);
        expect_all_ended_well(gate_run(std::string("up-") + most, "sftp_upload", uploads), 5);
        for (int i = 0; i < 4; ++i) {
            const std::string name = "f" + std::to_string(i) + ".bin";
            EXPECT_EQ(read_text(on_server("/" + name)), read_text(local(name))) << name;
        }
        EXPECT_EQ(read_text(on_server("/big.bin")), read_text(local("big.bin")));

        json::array downloads;
        for (const auto& value : uploads) {
            auto args = value.as_object();
            args["transferId"] = "down-" + std::string(args["transferId"].as_string());
            args["localPath"] = std::string(args["localPath"].as_string()) + ".back";
            downloads.push_back(args);
        }
        expect_all_ended_well(gate_run(std::string("down-") + most, "sftp_download", downloads), 5);
        for (const auto& value : uploads) {
            const std::string path(value.at("localPath").as_string());
            EXPECT_EQ(read_text(path + ".back"), read_text(path)) << path;
        }

        // The server was asked once for a channel beyond those it holds, not once per file.
        EXPECT_EQ(server_->log_lines("session channels open").size(), 1u);

        json::object query{{"session_id", id_},
                           {"base_path", "/"},
                           {"query", "big"},
                           {"search_type", "name"},
                           {"case_sensitive", false}};
        auto found = call("sftp_search_remote", json::serialize(json::object{{"query", query}}));
        ASSERT_TRUE(found.ok) << found.error;
        EXPECT_NE(found.json.find("\"/big.bin\""), std::string::npos) << found.json;

        // The channel a command would need is refused: the commands with an SFTP way take it, the
        // others answer the refused channel.
        test::write_text(on_server("/tree/inner/file.txt"), "x");
        struct Command {
            const char* name;
            json::object args;
            std::string error_start;  // empty: no error
        } commands[] = {
            {"sftp_remove_remote_dir", {{"path", "/tree"}, {"deletionId", nullptr}, {"useFastRm", true}}, ""},
            {"sftp_calculate_remote_checksum", {{"path", "/f0.bin"}, {"algorithm", "sha256"}}, ""},
            {"sftp_get_remote_dir_size", {{"path", "/"}}, "Failed to open exec channel: "},
            {"sftp_copy_remote_paths",
             {{"paths", json::array{"/f0.bin"}}, {"targetDir", "/"}},
             "Failed to open exec channel: "},
            {"sftp_create_remote_symlink",
             {{"target", "/f0.bin"}, {"linkPath", "/link"}},
             "Failed to open exec channel: "},
        };
        for (const auto& command : commands) {
            SCOPED_TRACE(command.name);
            const std::string error = error_of(remote(command.name, command.args));
            if (command.error_start.empty())
                EXPECT_EQ(error, "");
            else
                EXPECT_TRUE(error.starts_with(command.error_start)) << error;
        }
        EXPECT_FALSE(fs::exists(on_server("/tree")));
        EXPECT_TRUE(call("ssh_disconnect", "{\"sessionId\":" + json_quote(id_) + "}").ok);
        fs::remove_all(server_->root());
        for (const auto& entry : fs::directory_iterator(base_ / "local")) fs::remove_all(entry.path());
    }
}

// A server that holds one session channel: the terminal's refused channel comes back only after
// the connect (here well after it), and whichever of the file commands and transfers comes first
// takes the channel the others then share.
TEST_F(OtherServer, OneSessionChannelServesWhicheverComesFirst) {
    struct Case {
        const char* name;
        bool transfer_first;
    } cases[] = {{"a listing at once", false}, {"a transfer first", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        serve({"--max-sessions", "1", "--slow-terminal", "300"});
        test::write_text(on_server("/a.txt"), "hello");
        if (c.transfer_first) {
            ASSERT_TRUE(app_.wait_for_event("ssh:exit:" + id_));
            auto down = download(std::string("first-") + c.name, "/a.txt", local("a.txt"));
            ASSERT_TRUE(down.ok) << down.error;
            EXPECT_EQ(read_text(local("a.txt")), "hello");
        }
        EXPECT_EQ(names_in("/"), std::set<std::string>{"a.txt"});
        auto renamed = remote("sftp_rename_remote", {{"oldPath", "/a.txt"}, {"newPath", "/b.txt"}});
        EXPECT_TRUE(renamed.ok) << renamed.error;
        write_random(local("up.bin"), 2 * kMiB, 1);
        auto up = upload(std::string("up-") + c.name, local("up.bin"), "/up.bin");
        ASSERT_TRUE(up.ok) << up.error;
        EXPECT_EQ(read_text(on_server("/up.bin")), read_text(local("up.bin")));
        EXPECT_EQ(names_in("/"), (std::set<std::string>{"b.txt", "up.bin"}));
        EXPECT_TRUE(call("ssh_disconnect", "{\"sessionId\":" + json_quote(id_) + "}").ok);
        fs::remove_all(server_->root());
    }
}

// A server that announces no limits gets WRITEs of the length its kind is known to take: ProFTPD's
// mod_sftp works per request, so short ones hold it to half its speed.
TEST_F(OtherServer, WriteLengthFollowsTheServersKind) {
    const std::pair<const char*, std::string> cases[] = {{"OtherSftp_4.2", "32768"}, {"mod_sftp", "261120"}};
    write_random(local("up.bin"), 3 * kMiB + 7, 13);
    for (const auto& [banner, largest] : cases) {
        SCOPED_TRACE(banner);
        serve({"--banner", banner});
        // A new file each time: over one that is there the WRITEs would go to a sibling.
        fs::remove(on_server("/up.bin"));
        auto up = upload(std::string("kind-") + banner, local("up.bin"), "/up.bin");
        ASSERT_TRUE(up.ok) << up.error;
        EXPECT_EQ(read_text(on_server("/up.bin")), read_text(local("up.bin")));
        EXPECT_EQ(server_->log_lines("closed /up.bin largest write"),
                  std::vector<std::string>{"closed /up.bin largest write " + largest});
        EXPECT_TRUE(call("ssh_disconnect", "{\"sessionId\":" + json_quote(id_) + "}").ok);
    }
}

// A channel window and packets far smaller than OpenSSH's.
TEST_F(OtherServer, SmallWindowAndPackets) {
    serve({"--window", "65536", "--max-packet", "8192"});
    write_random(local("up.bin"), 6 * kMiB + 5, 11);
    auto up = upload("small-up", local("up.bin"), "/up.bin");
    ASSERT_TRUE(up.ok) << up.error;
    EXPECT_EQ(read_text(on_server("/up.bin")), read_text(local("up.bin")));
    auto down = download("small-down", "/up.bin", local("down.bin"));
    ASSERT_TRUE(down.ok) << down.error;
    EXPECT_EQ(read_text(local("down.bin")), read_text(local("up.bin")));
}

}  // namespace
}  // namespace quillora
