// Remote search against the peers: find and grep on the ordinary sshd, cancellation of a running
// search, the SFTP-only account (a name search walks the folders, a content search says why it
// cannot run), and a name search that walks pyftpdlib's listings.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <future>
#include <thread>

#include "support/ftp_peers.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

json::array parse_matches(const CommandReply& reply) {
    EXPECT_TRUE(reply.ok) << reply.error;
    if (!reply.ok) return {};
    return json::parse(reply.json).as_array();
}

std::vector<std::string> sorted_field(const json::array& matches, const char* key) {
    std::vector<std::string> out;
    for (const auto& m : matches) out.emplace_back(m.as_object().at(key).as_string());
    std::sort(out.begin(), out.end());
    return out;
}

json::object query_of(const std::string& session, const std::string& base, const std::string& text, const char* type,
                      bool case_sensitive = false) {
    return {{"session_id", session},
            {"base_path", base},
            {"query", text},
            {"search_type", type},
            {"case_sensitive", case_sensitive}};
}

class SearchOverSsh : public test::RemoteFixture {
protected:
    void make_tree() {
        fs::create_directories(path("etc/deep/.git"));
        fs::create_directories(path("node_modules"));
        write_file("etc/app.conf", "port = 22\nname: it's here\n");
        write_file("etc/deep/db.conf", "user=admin\n");
        write_file("etc/deep/.git/hidden.conf", "it's here\n");
        write_file("node_modules/mod.conf", "it's here\n");
        write_file("etc/notes.txt", "nothing\n");
        give_to_user(path("etc"));
        give_to_user(path("node_modules"));
    }

    CommandReply search(json::object query) {
        return call("sftp_search_remote", json::serialize(json::object{{"query", query}}));
    }
};

TEST_F(SearchOverSsh, FindAndGrepFindTheFixture) {
    make_tree();
    auto names = parse_matches(search(query_of(id_, remote_dir_, "*.conf", "name")));
    EXPECT_EQ(sorted_field(names, "path"), (std::vector<std::string>{path("etc/app.conf"), path("etc/deep/db.conf")}));
    for (const auto& m : names) {
        EXPECT_TRUE(m.as_object().at("size").is_null());
        EXPECT_FALSE(m.as_object().at("is_dir").as_bool());
    }
    EXPECT_EQ(json::serialize(names.empty() ? json::value() : names[0]).find("\"path\""), 1u)
        << "keys keep their order";

    // A quote in the query reaches grep inside its argument; pruned folders are not read.
    auto lines = parse_matches(search(query_of(id_, remote_dir_ + "/", "it's HERE", "content")));
    ASSERT_EQ(lines.size(), 1u) << json::serialize(lines);
    const auto& hit = lines[0].as_object();
    EXPECT_EQ(hit.at("path").as_string(), path("etc/app.conf"));
    EXPECT_EQ(hit.at("filename").as_string(), "app.conf");
    EXPECT_EQ(hit.at("line_number").as_int64(), 2);
    EXPECT_EQ(hit.at("line_content").as_string(), "name: it's here");

    EXPECT_TRUE(parse_matches(search(query_of(id_, remote_dir_, "it's HERE", "content", true))).empty());
    auto limited = query_of(id_, remote_dir_, "conf", "name");
    limited["max_results"] = 1;
    EXPECT_EQ(parse_matches(search(limited)).size(), 1u);
    limited["max_results"] = 0;
    EXPECT_TRUE(parse_matches(search(limited)).empty());
    // grep would read each line of a query as a pattern of its own: "port\nuser" matches no line.
    EXPECT_TRUE(parse_matches(search(query_of(id_, remote_dir_, "port\nuser", "content"))).empty());
}

TEST_F(SearchOverSsh, SessionChecksAndBlankQueries) {
    EXPECT_TRUE(parse_matches(search(query_of("nope", "/", "  ", "name"))).empty());
    auto unknown = search(query_of("nope", "/", "x", "name"));
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.error, "Session 'nope' not connected");
    auto ill_formed =
        call("sftp_search_remote", json::serialize(json::object{{"query", json::object{{"session_id", id_}}}}));
    EXPECT_FALSE(ill_formed.ok);
}

// A search cancelled while its command runs answers what it has, and its id leaves the set. The
// searched folder is a pipe that grep waits on, so only the cancel can end the search (its own
// deadline is set far beyond the test's run time).
TEST_F(SearchOverSsh, CancelEndsARunningSearch) {
    ssh_timings().search_command = std::chrono::seconds(3600);
    const std::string fifo = path("pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    give_to_user(fifo);
    auto query = query_of(id_, fifo, "anything", "content");
    query["search_id"] = "search-1";
    auto running = std::async(std::launch::async, [this, query] { return search(query); });
    int writer = -1;
    while (writer < 0 && running.wait_for(50ms) == std::future_status::timeout)
        writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // succeeds once grep has the pipe open
    ASSERT_GE(writer, 0) << "the search ended before grep read the pipe";
    auto cancel = call("sftp_cancel_search", R"({"searchId":"search-1"})");
    EXPECT_EQ(cancel.json, "null");
    auto reply = running.get();
    ::close(writer);  // lets grep on the server end
    EXPECT_EQ(parse_matches(reply).size(), 0u);
    EXPECT_FALSE(state_.is_search_cancelled("search-1"));

    // A cancel for no running search only records the id; a later search with it stops at once
    // and takes the id out again.
    make_tree();
    EXPECT_EQ(call("sftp_cancel_search", R"({"searchId":"early"})").json, "null");
    EXPECT_TRUE(state_.is_search_cancelled("early"));
    auto early = query_of(id_, remote_dir_, "conf", "name");
    early["search_id"] = "early";
    EXPECT_TRUE(parse_matches(search(early)).empty());
    EXPECT_FALSE(state_.is_search_cancelled("early"));
    EXPECT_EQ(parse_matches(search(early)).size(), 2u);
}

// A server that allows two sessions per connection has room for the shell and the SFTP session
// only: the search's command channel is refused, and a name search walks the folders instead.
TEST_F(SearchOverSsh, WithTwoSessionsPerConnectionANameSearchWalks) {
    test::PrivateSshd server({"MaxSessions 2"}, "two-sessions");
    const std::string two = connect_private(server);
    ASSERT_FALSE(two.empty());
    make_tree();
    ASSERT_TRUE(call("sftp_list_remote", json::serialize(json::object{{"sessionId", two}, {"path", remote_dir_}})).ok);
    auto names = parse_matches(search(query_of(two, remote_dir_, ".conf", "name")));  // a walk has no wildcards
    EXPECT_EQ(sorted_field(names, "path"), (std::vector<std::string>{path("etc/app.conf"), path("etc/deep/db.conf")}));
    for (const auto& m : names) EXPECT_FALSE(m.as_object().at("size").is_null()) << "sizes come from the walk";
}

class SearchOnSftpOnlyAccount : public SearchOverSsh {
protected:
    const char* port_key() const override { return "SSH_SFTPONLY_PORT"; }
};

TEST_F(SearchOnSftpOnlyAccount, NamesWalkTheFoldersAndContentSaysWhy) {
    make_tree();
    auto names = parse_matches(search(query_of(id_, remote_dir_, ".CONF", "name")));
    EXPECT_EQ(sorted_field(names, "path"), (std::vector<std::string>{path("etc/app.conf"), path("etc/deep/db.conf")}));
    for (const auto& m : names) {
        const auto& hit = m.as_object();
        EXPECT_EQ(hit.at("size").as_int64(),
                  static_cast<std::int64_t>(fs::file_size(hit.at("path").as_string().c_str())));
        EXPECT_FALSE(hit.at("is_dir").as_bool());
    }
    auto folders = parse_matches(search(query_of(id_, remote_dir_, "dee", "name")));
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(folders[0].as_object().at("is_dir").as_bool());
    auto shallow = query_of(id_, remote_dir_, "conf", "name");
    shallow["max_depth"] = 0;
    EXPECT_TRUE(parse_matches(search(shallow)).empty()) << "depth 0 reads only the base's own entries";
    shallow["max_depth"] = 1;
    EXPECT_EQ(sorted_field(parse_matches(search(shallow)), "filename"), std::vector<std::string>{"app.conf"});

    auto content = search(query_of(id_, remote_dir_, "port", "content"));
    ASSERT_FALSE(content.ok) << content.json;
    EXPECT_EQ(content.error, "Content search needs a command: the server does not run commands");
}

using SearchOverFtp = testing::FtpPeerTest;

TEST_F(SearchOverFtp, NamesWalkTheListings) {
    fs::create_directories(pyftpd_root() / "conf.d" / "vendor");
    std::ofstream(pyftpd_root() / "conf.d" / "site.CONF") << "abc";
    std::ofstream(pyftpd_root() / "conf.d" / "vendor" / "lib.conf") << "x";
    std::ofstream(pyftpd_root() / "readme") << "x";
    const std::string id = connected(testing::pyftpd, false);
    ASSERT_FALSE(id.empty());
    const std::string base = "/" + tag;
    auto query = [&](const char* text, const char* type) {
        return call("sftp_search_remote", json::object{{"query", query_of(id, base, text, type)}});
    };
    auto names = parse_matches(query("conf", "name"));
    ASSERT_EQ(names.size(), 2u) << json::serialize(names);
    EXPECT_EQ(names[0].as_object().at("path").as_string(), base + "/conf.d");
    EXPECT_TRUE(names[0].as_object().at("is_dir").as_bool());
    EXPECT_EQ(names[1].as_object().at("path").as_string(), base + "/conf.d/site.CONF");
    EXPECT_EQ(names[1].as_object().at("size").as_int64(), 3);
    EXPECT_TRUE(parse_matches(query("abc", "content")).empty());
}

// As in a listing: a hit whose name holds "\" would address another path.
TEST_F(SearchOverFtp, NamesHoldingABackslashAreLeftOut) {
    fs::create_directories(pyftpd_root());
    for (const char* name : {"ok.conf", "..\\..\\escaped.conf"}) std::ofstream(pyftpd_root() / name) << "x";
    const std::string id = connected(testing::pyftpd, false);
    ASSERT_FALSE(id.empty());
    auto names =
        parse_matches(call("sftp_search_remote", json::object{{"query", query_of(id, "/" + tag, "conf", "name")}}));
    EXPECT_EQ(sorted_field(names, "filename"), std::vector<std::string>{"ok.conf"});
}

}  // namespace
}  // namespace quillora
