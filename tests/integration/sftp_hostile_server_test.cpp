// The remote commands against servers no honest one resembles, each a private sshd whose sftp
// subsystem is tests/tools/hostile_sftp_server.py: other protocol versions and lying packets fail
// with a clear text, names that would leave a folder are neither listed, planned nor removed, and
// absurd attributes change nothing but what is shown.
#include "support/hostile_sftp.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using test::read_text;

class HostileSftpServer : public test::HostileSftpFixture {
protected:
    json::array listing(const fs::path& folder) {
        auto reply = remote_call("sftp_list_remote", {{"path", folder.string()}});
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? json::parse(reply.json).as_array().at(1).as_array() : json::array{};
    }
};

std::vector<std::string> names_of(const json::array& entries, std::string_view key = "name") {
    std::vector<std::string> names;
    for (const auto& e : entries) names.emplace_back(e.as_object().at(key).as_string());
    return names;
}

// The session ends at the first such packet; the command says why, and the next one, on a session
// opened afresh, says so again rather than hanging or crashing.
TEST_F(HostileSftpServer, OtherVersionsAndLyingPacketsFailWithTheirCause) {
    const std::pair<std::string, std::string> cases[] = {
        {"version=2", "the server speaks SFTP version 2, not 3"},
        {"version=6", "the server speaks SFTP version 6, not 3"},
        {"huge-packet", "SFTP packet of 4026531840 bytes exceeds the limit"},
        {"huge-count", "malformed SFTP NAME packet"},
    };
    for (const auto& [behaviour, cause] : cases) {
        SCOPED_TRACE(behaviour);
        serve(behaviour);
        for (int attempt = 0; attempt < 2; ++attempt) {
            auto reply = remote_call("sftp_list_remote", {{"path", remote().string()}});
            EXPECT_FALSE(reply.ok);
            EXPECT_NE(reply.error.find(cause), std::string::npos) << reply.error;
        }
        ASSERT_TRUE(test::disconnect_all_ssh(state_, app_));
    }
}

// A folder that lists ".", "..", "a/b", "../../escaped", "/etc", a NUL and more beside its real
// entries: only single segments are listed and planned (odd ones too: a line feed, 255 bytes,
// bad UTF-8, a name twice), and removing the folder removes exactly its real entries.
TEST_F(HostileSftpServer, NamesThatLeaveTheFolderAreNeitherListedPlannedNorRemoved) {
    serve("hostile-names");
    const fs::path top = remote() / "a";
    const fs::path folder = top / "b" / "hostile";
    for (const char* outside : {"a/escaped", "a/b/escaped", "a/escaped-dir/keep", "a/b/hostile/sub/real"})
        test::write_text(remote() / outside, "outside");
    test::write_text(folder / "real.txt", "real");
    // A real name too, but every command reads "\" in a remote path as "/".
    test::write_text(folder / "..\\..\\escaped", "real");
    give_to_server(remote());

    const std::string bad_utf8 = "bad-\xEF\xBF\xBD\xEF\xBF\xBD-utf8";  // as shown: each bad byte replaced
    const std::string long_name(255, 'n');                             // the longest a real file system holds
    EXPECT_EQ(names_of(listing(folder)),
              (std::vector<std::string>{"sub", bad_utf8, "dup", "dup", "line\nfeed", long_name, "real.txt"}));

    const std::string target = (dir_ / "dl").string();
    auto crawl =
        remote_call("sftp_crawl_remote_paths", {{"paths", json::array{folder.string()}}, {"targetLocalDir", target}});
    ASSERT_TRUE(crawl.ok) << crawl.error;
    const auto plan = json::parse(crawl.json).as_object();
    const std::string in = target + "/hostile/";
    EXPECT_EQ(names_of(plan.at("files").as_array(), "local_path"),
              (std::vector<std::string>{in + "real.txt", in + "line\nfeed", in + long_name, in + "dup", in + "dup",
                                        in + bad_utf8, in + "sub/real"}));
    EXPECT_EQ(names_of(plan.at("directories").as_array(), "local_path"),
              (std::vector<std::string>{target + "/hostile", target + "/hostile/sub"}));

    auto removed = remote_call("sftp_remove_remote_dir", {{"path", folder.string()}, {"useFastRm", false}});
    ASSERT_TRUE(removed.ok) << removed.error;
    EXPECT_FALSE(fs::exists(folder));
    for (const char* outside : {"a/escaped", "a/b/escaped", "a/escaped-dir/keep"})
        EXPECT_EQ(read_text(remote() / outside), "outside") << outside;
}

// The largest size, times and mode bits a server can state: listed as they are; a download reads
// what the file holds, however large it was said to be, and says it fell short of the stated size.
TEST_F(HostileSftpServer, AbsurdAttributesAreShownAndTheDownloadTakesTheRealFile) {
    serve("absurd-attrs");
    test::write_text(remote() / "f.txt", "the real bytes");
    const auto entries = listing(remote());
    ASSERT_EQ(entries.size(), 1u);
    const auto& entry = entries.at(0).as_object();
    EXPECT_EQ(entry.at("size").to_number<std::uint64_t>(), UINT64_MAX);
    EXPECT_EQ(entry.at("modified").to_number<std::uint64_t>(), UINT32_MAX);
    EXPECT_EQ(entry.at("permissions").to_number<std::uint64_t>(), 0107777u);

    const fs::path local = dir_ / "f.txt";
    auto got = remote_call(
        "sftp_download",
        {{"transferId", "absurd"}, {"remotePath", (remote() / "f.txt").string()}, {"localPath", local.string()}});
    EXPECT_EQ(got.error, fmt::format("Read error during download: the server sent 14 of {} bytes", UINT64_MAX));
    EXPECT_EQ(read_text(local), "the real bytes");  // kept for a resume
}

}  // namespace
}  // namespace quillora
