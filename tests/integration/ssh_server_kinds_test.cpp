// SSH servers other than OpenSSH through the commands as the window sends them: Dropbear (with
// OpenSSH's sftp-server; it lists no rsa-sha2-512 signatures), ProFTPD's mod_sftp (SFTP alone,
// no commands), and a server that takes every command and answers it with an error on standard
// error only (tests/tools/other_sftp_server.py --commands-unimplemented).
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "support/other_sftp_server.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using test::json_quote;
using test::peer;
using test::read_text;

std::string key_file_auth(const std::string& path) {
    return "{\"type\":\"KeyFile\",\"value\":{\"path\":" + json_quote(path) + ",\"passphrase\":null}}";
}

std::string random_bytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::independent_bits_engine<std::mt19937, 8, unsigned> random(seed);
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<char>(random()); });
    return bytes;
}

struct SshPeer {
    const char* name;
    const char* port_key;
};
const SshPeer kPeers[] = {{"Dropbear", "DROPBEAR_PORT"}, {"ProFTPD mod_sftp", "PROFTPD_SFTP_PORT"}};

class SshServerKinds : public test::SshFixture {
protected:
    void SetUp() override {
        SshFixture::SetUp();
        for (const auto& p : kPeers) trust_port(peer(p.port_key));
        local_ = dir_ / "local";
        fs::create_directories(local_);
    }

    std::string connected(const std::string& auth, const std::string& port) {
        auto reply = connect_with(auth, port);
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : std::string();
    }
    CommandReply on(const std::string& id, std::string_view command, json::object args) {
        args["sessionId"] = id;
        return call(command, json::serialize(args));
    }
    CommandReply transfer(const std::string& id, const char* command, const std::string& remote_path,
                          const fs::path& local_path) {
        json::object args{{"transferId", "kinds-" + std::to_string(++next_transfer_)},
                          {"remotePath", remote_path},
                          {"localPath", local_path.string()}};
        if (std::string_view(command) == "sftp_upload") args["fileSize"] = fs::file_size(local_path);
        return on(id, command, std::move(args));
    }
    std::set<std::string> names_in(const std::string& id, const std::string& folder) {
        auto reply = on(id, "sftp_list_remote", {{"path", folder}});
        EXPECT_TRUE(reply.ok) << reply.error;
        std::set<std::string> names;
        if (!reply.ok) return names;
        const json::value reply_value = json::parse(reply.json);
        for (const auto& e : reply_value.as_array().at(1).as_array()) names.emplace(e.at("name").as_string());
        return names;
    }

    fs::path local_;
    int next_transfer_ = 0;
};

TEST_F(SshServerKinds, PasswordAndKeyLogInAndFilesComeBackWhole) {
    const std::vector<std::string> awkward{"  lead", ".hidden", "ünïcødé.txt", "quo'te\"d", "-dash"};
    for (const auto& name : awkward) test::write_text(remote() / "names" / name, name);
    fs::create_symlink("ünïcødé.txt", remote() / "names/link");
    give_to_server(remote());
    std::set<std::string> every(awkward.begin(), awkward.end());
    every.insert("link");
    const std::string content = random_bytes(5 * 1024 * 1024 + 3, 7);
    test::write_text(local_ / "up.bin", content);
    for (const auto& p : kPeers) {
        SCOPED_TRACE(p.name);
        for (const std::string& auth : {password_auth(), key_file_auth(peer("SSH_KEY"))}) {
            const std::string id = connected(auth, peer(p.port_key));
            ASSERT_FALSE(id.empty());
            EXPECT_EQ(names_in(id, (remote() / "names").string()), every);
            // by the find command where the server runs it, else by walking the folders
            auto found = call("sftp_search_remote",
                              json::serialize(json::object{{"query", json::object{{"session_id", id},
                                                                                  {"base_path", remote().string()},
                                                                                  {"query", "lead"},
                                                                                  {"search_type", "name"},
                                                                                  {"case_sensitive", true}}}}));
            ASSERT_TRUE(found.ok) << found.error;
            std::vector<std::string> hits;
            const json::value found_value = json::parse(found.json);
            for (const auto& m : found_value.as_array()) hits.emplace_back(m.at("path").as_string());
            EXPECT_EQ(hits, (std::vector<std::string>{(remote() / "names/  lead").string()}));
            const std::string up = (remote() / (std::string(p.port_key) + ".bin")).string();
            auto sent = transfer(id, "sftp_upload", up, local_ / "up.bin");
            ASSERT_TRUE(sent.ok) << sent.error;
            EXPECT_EQ(read_text(up), content);
            fs::remove(local_ / "down.bin");
            auto fetched = transfer(id, "sftp_download", up, local_ / "down.bin");
            ASSERT_TRUE(fetched.ok) << fetched.error;
            EXPECT_EQ(read_text(local_ / "down.bin"), content);
            EXPECT_TRUE(on(id, "ssh_disconnect", {}).ok);
        }
    }
}

TEST_F(SshServerKinds, AnRsaKeyTheServerRefusesIsSaidToBeRejected) {
    // Dropbear lists rsa-sha2-256 and ssh-rsa but no rsa-sha2-512: that attempt never reaches it,
    // and the server's own refusals of the others are the answer.
    for (const char* port_key : {"DROPBEAR_PORT", "SSH_PORT"}) {
        SCOPED_TRACE(port_key);
        auto reply = connect_with(key_file_auth(peer("SSH_STRANGER_RSA_KEY")), peer(port_key));
        ASSERT_FALSE(reply.ok);
        EXPECT_EQ(reply.error, "Authentication failed: private key rejected");
    }
}

class CommandsAnsweredOnStderr : public test::SshFixture {};

TEST_F(CommandsAnsweredOnStderr, CountAsRefusedCommands) {
    const fs::path root = dir_ / "served";
    test::OtherSftpServer server(root, {"--commands-unimplemented"});
    for (const char* name : {"a/notes.txt", "b/c/notes-old.txt", "notes.md", "other.txt"})
        test::write_text(root / name, "the word is here\n");
    const std::string id = connect_port(server.port());
    ASSERT_FALSE(id.empty());
    auto on = [&](std::string_view command, json::object args) {
        args["sessionId"] = id;
        return call(command, json::serialize(args));
    };

    // a name search walks the folders over SFTP
    auto found = call("sftp_search_remote",
                      json::serialize(json::object{{"query", json::object{{"session_id", id},
                                                                          {"base_path", "/"},
                                                                          {"query", "notes"},
                                                                          {"search_type", "name"},
                                                                          {"case_sensitive", false}}}}));
    ASSERT_TRUE(found.ok) << found.error;
    std::set<std::string> paths;
    const json::value found_value = json::parse(found.json);
    for (const auto& m : found_value.as_array()) paths.emplace(m.at("path").as_string());
    EXPECT_EQ(paths, (std::set<std::string>{"/a/notes.txt", "/b/c/notes-old.txt", "/notes.md"}));
    EXPECT_FALSE(server.log_lines("not implemented on channel").empty());

    // a content search has no other way, and says why rather than answer no hits
    auto content = call("sftp_search_remote",
                        json::serialize(json::object{{"query", json::object{{"session_id", id},
                                                                            {"base_path", "/"},
                                                                            {"query", "word"},
                                                                            {"search_type", "content"},
                                                                            {"case_sensitive", false}}}}));
    ASSERT_FALSE(content.ok);
    EXPECT_TRUE(content.error.starts_with("Content search needs a shell on the server, which did not run the "
                                          "command: the server refused the command (\"grep "))
        << content.error;

    struct Case {
        const char* command;
        json::object args;
        std::string starts;
    } cases[] = {
        {"sftp_get_remote_dir_size", {{"path", "/a"}},
         "Failed to calculate remote directory size: the server refused the command (\"du "},
        {"sftp_copy_remote_paths", {{"paths", json::array{"/notes.md"}}, {"targetDir", "/b"}},
         "Failed to copy remote files: the server refused the command (\"cp "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto reply = on(c.command, c.args);
        ASSERT_FALSE(reply.ok);
        EXPECT_TRUE(reply.error.starts_with(c.starts)) << reply.error;
        EXPECT_TRUE(reply.error.ends_with("\" not implemented)")) << reply.error;
    }
}

}  // namespace
}  // namespace quillora
