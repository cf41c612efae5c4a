// SSH servers other than OpenSSH through the commands as the window sends them: Dropbear (with
// OpenSSH's sftp-server; it lists no rsa-sha2-512 signatures), ProFTPD's mod_sftp (SFTP alone,
// no commands), and a server that takes every command and answers it with an error on standard
// error only (tests/tools/other_sftp_server.py --commands-unimplemented).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <set>

#include "support/fake_editors.hpp"
#include "support/local_tools.hpp"
#include "support/other_sftp_server.hpp"
#include "support/ssh_fixture.hpp"
#include "support/window_transfers.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using test::json_quote;
using test::peer;
using test::random_bytes;
using test::read_text;

struct SshPeer {
    const char* name;
    const char* port_key;
    bool runs_commands;  // else SFTP alone: what a command would do is walked over SFTP
};
const SshPeer kPeers[] = {{"Dropbear", "DROPBEAR_PORT", true}, {"ProFTPD mod_sftp", "PROFTPD_SFTP_PORT", false}};

// Names that trip a listing or a command line up: blanks in front, a dot-file, UTF-8, quotes, a
// leading dash.
const std::vector<std::string> kAwkwardFiles{"  lead", ".hidden", "ünïcødé.txt", "quo'te\"d", "-dash"};

class SshServerKinds : public test::SshFixture {
protected:
    void SetUp() override {
        SshFixture::SetUp();
        for (const auto& p : kPeers) trust_port(peer(p.port_key));
        local_ = dir_ / "local";
        fs::create_directories(local_);
    }

    // A folder of this peer's own below the test's, handed to the SSH user.
    fs::path folder_for(const SshPeer& p, const std::string& name) {
        const fs::path folder = remote() / p.port_key / name;
        fs::create_directories(folder);
        give_to_server(remote());
        return folder;
    }
    json::array search(const std::string& id, const fs::path& base, const std::string& text, const char* type,
                       std::string* error = nullptr) {
        auto reply = call("sftp_search_remote",
                          json::serialize(json::object{{"query", json::object{{"session_id", id},
                                                                              {"base_path", base.string()},
                                                                              {"query", text},
                                                                              {"search_type", type},
                                                                              {"case_sensitive", false}}}}));
        if (error) *error = reply.ok ? std::string() : reply.error;
        EXPECT_TRUE(reply.ok || error) << reply.error;
        return reply.ok ? json::parse(reply.json).as_array() : json::array{};
    }

    fs::path local_;
    test::WindowTransfers moves_{
        [this](std::string_view command, json::object args) { return call(command, json::serialize(args)); }};
};

TEST_F(SshServerKinds, PasswordAndKeyLogInAndFilesComeBackWhole) {
    const std::vector<std::string>& awkward = kAwkwardFiles;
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
            EXPECT_EQ(remote_names(id, (remote() / "names").string()), every);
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

TEST_F(SshServerKinds, ListingsNameEveryEntryAsItIs) {
    for (const auto& p : kPeers) {
        SCOPED_TRACE(p.name);
        const fs::path folder = folder_for(p, "names");
        for (const auto& name : kAwkwardFiles) test::write_text(folder / name, name);
        fs::create_directories(folder / "sub");
        fs::create_symlink("ünïcødé.txt", folder / "link");
        give_to_server(folder);
        const std::string id = connected(password_auth(), peer(p.port_key));
        ASSERT_FALSE(id.empty());
        auto reply = on(id, "sftp_list_remote", {{"path", folder.string()}});
        ASSERT_TRUE(reply.ok) << reply.error;
        // name -> what the entry says of itself
        std::map<std::string, std::string> seen, expected;
        for (const auto& name : kAwkwardFiles)
            expected[name] = fmt::format("file {} at {}", name.size(), (folder / name).string());
        expected["sub"] = "folder at " + (folder / "sub").string();
        expected["link"] = "link to " + (folder / "ünïcødé.txt").string() + " at " + (folder / "link").string();
        const json::value listed = json::parse(reply.json);
        for (const auto& v : listed.as_array().at(1).as_array()) {
            const auto& e = v.as_object();
            const std::string at = " at " + std::string(e.at("path").as_string());
            std::string& what = seen[std::string(e.at("name").as_string())];
            // ProFTPD reads a link out as an absolute path, OpenSSH's server as it is stored
            if (e.at("is_symlink").as_bool())
                what = "link to " + (folder / std::string(e.at("symlink_target").as_string())).string() + at;
            else if (e.at("is_dir").as_bool())
                what = "folder" + at;
            else
                what = fmt::format("file {}{}", e.at("size").to_number<std::uint64_t>(), at);
        }
        EXPECT_EQ(seen, expected);

        // actions on the names reach those names, not others and not options
        for (const char* name : {"  lead", "-dash"}) {
            auto removed = on(id, "sftp_remove_remote_file", {{"path", (folder / name).string()}});
            ASSERT_TRUE(removed.ok) << name << ": " << removed.error;
            EXPECT_FALSE(fs::exists(folder / name)) << name;
        }
        auto renamed =
            on(id, "sftp_rename_remote",
               {{"oldPath", (folder / "quo'te\"d").string()}, {"newPath", (folder / "sub/quo'te\"d").string()}});
        ASSERT_TRUE(renamed.ok) << renamed.error;
        EXPECT_EQ(read_text(folder / "sub/quo'te\"d"), "quo'te\"d");
        EXPECT_EQ(remote_names(id, folder.string()), (std::set<std::string>{".hidden", "ünïcødé.txt", "sub", "link"}));
        EXPECT_TRUE(on(id, "ssh_disconnect", {}).ok);
    }
}

// A tree of 500 small files goes up as the window sends a folder, comes back the same way, and
// matches the original file for file.
TEST_F(SshServerKinds, AFolderTreeOfFiveHundredFilesGoesUpAndComesBackEqual) {
    const fs::path tree = local_ / "tree";
    for (int d = 0; d < 10; ++d)
        for (int f = 0; f < 50; ++f)
            test::write_text(tree / fmt::format("d{}/{}/f{}.txt", d, f % 5, f), random_bytes(37 * f + d, 50 * d + f));
    fs::create_directories(tree / "empty");
    test::write_text(tree / ".dot/.inner", "dot");  // no listing or walk leaves dot-files out
    for (const auto& p : kPeers) {
        SCOPED_TRACE(p.name);
        const std::string id = connected(password_auth(), peer(p.port_key));
        ASSERT_FALSE(id.empty());
        const fs::path into = folder_for(p, "tree");
        moves_.upload_tree(id, tree, into, 501);
        EXPECT_EQ(test::tree_of(into / "tree"), test::tree_of(tree));
        const fs::path back = local_ / (std::string("back-") + p.port_key);
        moves_.download_tree(id, into / "tree", back, 501);
        EXPECT_EQ(test::tree_of(back / "tree"), test::tree_of(tree));
        EXPECT_TRUE(on(id, "ssh_disconnect", {}).ok);
    }
}

TEST_F(SshServerKinds, RecursiveRemovalAndPermissionsReachDotFiles) {
    for (const auto& p : kPeers) {
        SCOPED_TRACE(p.name);
        const fs::path root = folder_for(p, "tree");
        const std::vector<fs::path> files{root / ".top", root / "  lead", root / "sub/.inner", root / ".dotdir/deep/.x",
                                          root / "-dash/plain.txt"};
        for (const auto& f : files) test::write_text(f, "x");
        fs::create_directories(root / ".emptydot");
        fs::permissions(root / ".dotdir", fs::perms(0750));
        give_to_server(root);
        const std::string id = connected(password_auth(), peer(p.port_key));
        ASSERT_FALSE(id.empty());
        auto changed =
            on(id, "sftp_set_permissions",
               {{"path", root.string()}, {"permissions", 0600}, {"recursive", true}, {"targetType", "files"}});
        ASSERT_TRUE(changed.ok) << changed.error;
        for (const auto& f : files) EXPECT_EQ(fs::status(f).permissions(), fs::perms(0600)) << f;
        EXPECT_EQ(fs::status(root / ".dotdir").permissions(), fs::perms(0750));  // folders were not asked for

        auto removed = on(id, "sftp_remove_remote_dir", {{"path", root.string()}});
        ASSERT_TRUE(removed.ok) << removed.error;
        EXPECT_FALSE(fs::exists(root));
        EXPECT_TRUE(on(id, "ssh_disconnect", {}).ok);
    }
}

// Open in the editor, save there: the saved file reaches the server whole.
TEST_F(SshServerKinds, AnExternalEditUploadsTheSavedFileWhole) {
    test::FakeEditors editors("quillora-kinds-edit");
    for (const auto& p : kPeers) {
        SCOPED_TRACE(p.name);
        const fs::path remote_file = folder_for(p, "edit") / "notes.bin";
        // shorter than what it replaces: a copy written over the old one without cutting it shows
        const std::string before = random_bytes(700'001, 11), after = random_bytes(200'000, 12);
        test::write_text(remote_file, before);
        give_to_server(remote_file);
        const std::string id = connected(password_auth(), peer(p.port_key));
        ASSERT_FALSE(id.empty());
        const json::value record = editors.open_and_save(moves_.call, app_, id, remote_file.string(), before, after);
        ASSERT_FALSE(record.is_null());
        EXPECT_EQ(read_text(remote_file), after);
        EXPECT_TRUE(call("sftp_stop_external_edit", json::serialize(json::object{{"editId", record.at("id")}})).ok);
        EXPECT_TRUE(on(id, "ssh_disconnect", {}).ok);
    }
}

// With a shell the server runs find and grep; with SFTP alone a name search walks the folders
// and a content search says it cannot be done there.
TEST_F(SshServerKinds, SearchesByNameAndByContent) {
    for (const auto& p : kPeers) {
        SCOPED_TRACE(p.name);
        const fs::path base = folder_for(p, "search");
        test::write_text(base / "etc/app.conf", "port = 22\nname: it's here\n");
        test::write_text(base / "etc/deep/DB.Conf", "user=admin\n");
        test::write_text(base / "etc/.git/hidden.conf", "it's here\n");
        test::write_text(base / "etc/.dot.conf", "");
        test::write_text(base / "  lead conf", "it's here, too\n");
        test::write_text(base / "etc/notes.txt", "nothing\n");
        give_to_server(base);
        const std::string id = connected(password_auth(), peer(p.port_key));
        ASSERT_FALSE(id.empty());

        std::set<std::string> names;
        for (const auto& m : search(id, base, "conf", "name")) {
            names.emplace(m.at("path").as_string());
            // find names paths alone; a walk has each entry's size from its listing
            EXPECT_EQ(m.at("size").is_null(), p.runs_commands) << json::serialize(m);
        }
        EXPECT_EQ(names, (std::set<std::string>{(base / "etc/app.conf").string(), (base / "etc/deep/DB.Conf").string(),
                                                (base / "etc/.dot.conf").string(), (base / "  lead conf").string()}));

        std::string refused;
        auto lines = search(id, base, "IT'S HERE", "content", &refused);
        if (p.runs_commands) {
            ASSERT_EQ(refused, "");
            std::set<std::string> hits;
            for (const auto& m : lines)
                hits.emplace(fmt::format("{}:{}:{}", m.at("path").as_string(), m.at("line_number").as_int64(),
                                         m.at("line_content").as_string()));
            EXPECT_EQ(hits, (std::set<std::string>{(base / "etc/app.conf").string() + ":2:name: it's here",
                                                   (base / "  lead conf").string() + ":1:it's here, too"}));
        } else {
            EXPECT_EQ(refused, "Content search needs a command: the server does not run commands");
        }
        EXPECT_TRUE(on(id, "ssh_disconnect", {}).ok);
    }
}

// The entries of two trees (tree_of) that are not the same in both, each with what it holds on
// either side when that is short.
std::vector<std::string> differing(const std::map<std::string, std::string>& a,
                                   const std::map<std::string, std::string>& b) {
    std::set<std::string> keys;
    for (const auto& [k, v] : a) keys.insert(k);
    for (const auto& [k, v] : b) keys.insert(k);
    std::vector<std::string> out;
    const auto shown = [](const std::map<std::string, std::string>& tree, const std::string& k) {
        auto at = tree.find(k);
        if (at == tree.end()) return std::string("(none)");
        return at->second.size() <= 200 ? at->second : fmt::format("({} bytes)", at->second.size());
    };
    for (const auto& k : keys)
        if (!a.contains(k) || !b.contains(k) || a.at(k) != b.at(k))
            out.push_back(k + ": " + shown(a, k) + " | " + shown(b, k));
    return out;
}

// A link made, then a folder with it copied and duplicated: by ln and cp where the server runs
// them, over SFTP (the link in the order the server reads it) and through the client where not.
TEST_F(SshServerKinds, LinksCopiesAndDuplicatesWithOrWithoutCommands) {
    for (const auto& p : kPeers) {
        SCOPED_TRACE(p.name);
        const fs::path folder = folder_for(p, "copies");
        for (int f = 0; f < 50; ++f)
            test::write_text(folder / fmt::format("tree/{}f{}.bin", f % 4 ? "" : "sub/", f),
                             random_bytes(1'000 * f, f));
        fs::create_directories(folder / "into");
        give_to_server(folder);
        const std::string id = connected(password_auth(), peer(p.port_key));
        ASSERT_FALSE(id.empty());
        auto linked =
            on(id, "sftp_create_remote_symlink", {{"target", "f1.bin"}, {"linkPath", (folder / "tree/link").string()}});
        ASSERT_TRUE(linked.ok) << linked.error;
        EXPECT_EQ(fs::read_symlink(folder / "tree/link"), "f1.bin");
        EXPECT_EQ(read_text(folder / "tree/f1.bin"), random_bytes(1'000, 1));
        EXPECT_TRUE(remote_names(id, (folder / "tree").string()).contains("link"));

        // ProFTPD reads a link out as an absolute path: a copy made over SFTP then points there
        auto expected = test::tree_of(folder / "tree");
        if (!p.runs_commands) expected["link"] = "-> " + (folder / "tree/f1.bin").string();
        auto copied =
            on(id, "sftp_copy_remote_paths",
               {{"paths", json::array{(folder / "tree").string()}}, {"targetDir", (folder / "into").string()}});
        ASSERT_TRUE(copied.ok) << copied.error;
        EXPECT_EQ(differing(test::tree_of(folder / "into/tree"), expected), std::vector<std::string>{});
        auto duplicated = on(id, "sftp_duplicate_remote_path", {{"path", (folder / "tree").string()}});
        ASSERT_TRUE(duplicated.ok) << duplicated.error;
        EXPECT_EQ(differing(test::tree_of(folder / "tree - Copy"), expected), std::vector<std::string>{});
        EXPECT_EQ(test::tree_of(folder / "tree").size(), 52u);
        EXPECT_TRUE(on(id, "ssh_disconnect", {}).ok);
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
    auto found =
        call("sftp_search_remote", json::serialize(json::object{{"query", json::object{{"session_id", id},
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
    auto content =
        call("sftp_search_remote", json::serialize(json::object{{"query", json::object{{"session_id", id},
                                                                                       {"base_path", "/"},
                                                                                       {"query", "word"},
                                                                                       {"search_type", "content"},
                                                                                       {"case_sensitive", false}}}}));
    EXPECT_EQ(content.error, "Content search needs a command: the server does not run commands");

    // the folder size has no other way either; a copy goes through the client
    EXPECT_EQ(on("sftp_get_remote_dir_size", {{"path", "/a"}}).error,
              "Folder size needs a command: the server does not run commands");
    auto copied = on("sftp_copy_remote_paths", {{"paths", json::array{"/notes.md"}}, {"targetDir", "/b"}});
    EXPECT_TRUE(copied.ok) << copied.error;
    EXPECT_EQ(read_text(root / "b/notes.md"), "the word is here\n");
    EXPECT_FALSE(server.log_lines("cp -RPp -- '/notes.md'").empty());
}

}  // namespace
}  // namespace quillora
