// The remote pane on the usual SFTP-only hosting account (the peers' sshd with ForceCommand
// internal-sftp and no terminal): every file command with an SFTP way works as on the ordinary
// sshd, checksums, deletions, links and copies take theirs at once, and the commands that need
// the server's shell fail saying that the server runs none.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "sftp/ops/delete.hpp"
#include "ssh/shell_quote.hpp"
#include "support/local_tools.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using test::json_quote;
using test::shell_output;

// Runs the remote file commands against the SFTP-only server and checks what each one left behind.
// A test prepares items under the remote folder, sends a command through remote(), then looks at
// the same paths with plain local file calls, since the server's files lie on this machine. A
// wrong result therefore cannot hide behind a reply that merely says ok. Items the account must
// change are handed over with give_to_user() after they are built and before the command runs.
class SftpOnlyAccount : public test::RemoteFixture {
protected:
    // The override is what sets these tests apart from those on the ordinary sshd; the rest of the
    // fixture is used as it stands.
    const char* port_key() const override { return "SSH_SFTPONLY_PORT"; }

    // Expects rather than asserts, so a failed step does not end the test. The label is needed
    // because a failure is reported at this line, not at the caller's.
    void expect_ok(const CommandReply& reply, const char* what) {
        EXPECT_TRUE(reply.ok) << what << ": " << reply.error;
    }
};

// One file is carried through the steps, so their order matters: notes.txt is edited, renamed to
// renamed.txt, moved into folder, and only there given its new mode.
TEST_F(SftpOnlyAccount, FileCommandsWorkOverSftp) {
    write_file("notes.txt", "hello");
    auto listing = remote("sftp_list_remote", {{"path", remote_dir_}});
    ASSERT_TRUE(listing.ok) << listing.error;
    // The quotes are part of the search, so a longer name that merely contains notes.txt does not
    // match.
    EXPECT_NE(listing.json.find("\"notes.txt\""), std::string::npos) << listing.json;
    auto text = remote("sftp_read_file_text", {{"path", path("notes.txt")}});
    EXPECT_EQ(text.json, "\"hello\"") << text.error;
    auto bytes = remote("sftp_read_file_binary", {{"path", path("notes.txt")}});
    EXPECT_EQ(bytes.json, "[104,101,108,108,111]") << bytes.error;

    expect_ok(remote("sftp_write_file_text", {{"path", path("notes.txt")}, {"content", "edited"}}), "write");
    EXPECT_EQ(read_local(path("notes.txt")), "edited");
    expect_ok(remote("sftp_create_remote_file", {{"path", path("new.txt")}}), "create");
    EXPECT_TRUE(fs::is_regular_file(path("new.txt")));
    expect_ok(remote("sftp_create_remote_dir", {{"path", path("folder")}}), "folder");
    EXPECT_TRUE(fs::is_directory(path("folder")));
    expect_ok(remote("sftp_rename_remote", {{"oldPath", path("notes.txt")}, {"newPath", path("renamed.txt")}}),
              "rename");
    expect_ok(
        remote("sftp_move_remote_paths", {{"paths", json::array{path("renamed.txt")}}, {"targetDir", path("folder")}}),
        "move");
    // Asserted, because the permission and conflict steps below work on the file at this place.
    ASSERT_EQ(read_local(path("folder/renamed.txt")), "edited");
    // The mode travels as a plain number: octal 0600 is 384 in the JSON.
    expect_ok(remote("sftp_set_permissions", {{"path", path("folder/renamed.txt")},
                                              {"permissions", 0600},
                                              {"recursive", false},
                                              {"targetType", nullptr}}),
              "permissions");
    struct stat info {};
    ASSERT_EQ(::stat(path("folder/renamed.txt").c_str(), &info), 0);
    // The mask drops the file type bits, so a regular file's 0100600 compares as 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u);

    auto conflict = remote("sftp_check_conflict", {{"path", path("folder/renamed.txt")}, {"isRemote", true}});
    // Size 6 is the length of "edited", which shows that the content written earlier survived the
    // rename and the move.
    EXPECT_EQ(conflict.json, "{\"exists\":true,\"size\":6,\"modified\":" + std::to_string(info.st_mtime) + "}")
        << conflict.error;
    EXPECT_EQ(remote("sftp_ping", {}).json, "true");
}

TEST_F(SftpOnlyAccount, ChecksumsTakeTheSftpWay) {
    std::string content(300'000, '\0');
    // The pattern repeats every 251 bytes. As 251 divides no power of two, a block read from an
    // offset wrong by, say, 32768 gives other bytes (32768 % 251 is 138) and so another checksum.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7919 % 251);
    write_file("data.bin", content);
    for (const char* algorithm : {"sha256", "md5"}) {
        SCOPED_TRACE(algorithm);
        const std::string tool = std::string(algorithm) + "sum";
        // The reference value comes from the system's own sha256sum or md5sum, which prints the
        // digest, blanks and the path; the next line keeps what stands before the first blank.
        std::string expected = shell_output(tool + " -- " + shell_quote(path("data.bin")));
        expected = expected.substr(0, expected.find(' '));
        auto reply = remote("sftp_calculate_remote_checksum", {{"path", path("data.bin")}, {"algorithm", algorithm}});
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.json, "\"" + expected + "\"");
    }
}

TEST_F(SftpOnlyAccount, DeletionWalksTheTree) {
    // 10 folders of 19 files each, and their parent: 200 entries below the root.
    for (int d = 0; d < 10; ++d) {
        const std::string folder = "tree/d" + std::to_string(d);
        fs::create_directories(path(folder));
        for (int f = 0; f < 19; ++f) std::ofstream(path(folder + "/f" + std::to_string(f))) << "x";
    }
    give_to_user(path("tree"));
    // Counted beforehand and subtracted below, so that only lines logged by this deletion matter.
    const std::size_t fell_back = log_count("falling back to recursive SFTP deletion");
    auto reply = remote("sftp_remove_remote_dir", {{"path", path("tree")}, {"useFastRm", true}});
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_FALSE(fs::exists(path("tree")));
    // Exactly one fallback for the whole tree: the choice is made once, not again for each of the
    // ten subfolders.
    EXPECT_EQ(log_count("falling back to recursive SFTP deletion") - fell_back, 1u);
}

// A link goes over SFTP's own request, in the order OpenSSH's server reads it.
TEST_F(SftpOnlyAccount, LinksAreMadeOverSftp) {
    write_file("item.txt", "x");
    const struct {
        std::string target, link;
    } cases[] = {{"item.txt", "relative"}, {path("item.txt"), "absolute"}, {"missing/elsewhere", "dangling"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // The link path is padded with blanks, yet the link is looked up without them: the command
        // trims it. The target must be stored exactly as given, whether relative, absolute or
        // pointing at nothing.
        auto made =
            remote("sftp_create_remote_symlink", {{"target", c.target}, {"linkPath", " " + path(c.link) + " "}});
        ASSERT_TRUE(made.ok) << made.error;
        EXPECT_EQ(fs::read_symlink(path(c.link)), c.target);
    }
    EXPECT_EQ(read_local(path("item.txt")), "x");
    auto listing = remote("sftp_list_remote", {{"path", remote_dir_}});
    ASSERT_TRUE(listing.ok) << listing.error;
    std::map<std::string, std::string> links;
    const json::value listed = json::parse(listing.json);
    // The reply is an array whose second element holds the entries.
    for (const auto& v : listed.as_array().at(1).as_array()) {
        const auto& e = v.as_object();
        if (e.at("is_symlink").as_bool())
            links[std::string(e.at("name").as_string())] = e.at("symlink_target").as_string();
    }
    // Comparing the whole map makes the order of the listing irrelevant and also fails if the
    // ordinary item.txt is reported as a link.
    EXPECT_EQ(links, (std::map<std::string, std::string>{
                         {"absolute", path("item.txt")}, {"dangling", "missing/elsewhere"}, {"relative", "item.txt"}}));

    // a name already taken: the server's refusal, and the item stays as it was
    auto taken = remote("sftp_create_remote_symlink", {{"target", "elsewhere"}, {"linkPath", path("item.txt")}});
    // Only the command's own prefix is fixed; the rest is the server's wording.
    EXPECT_TRUE(taken.error.starts_with("Failed to create remote symlink: ")) << taken.error;
    EXPECT_EQ(read_local(path("item.txt")), "x");
}

// Without cp, a copy goes through the client: a file, and a folder of 50 files with a subfolder,
// an empty folder and links, come out equal byte for byte, links as links, modes and times kept.
TEST_F(SftpOnlyAccount, CopiesAndDuplicatesGoThroughTheClient) {
    // An odd size, so with any even block size the last block is a short one.
    std::string big(700'001, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7919 % 251);
    write_file("big.bin", big);
    fs::create_directories(path("tree/sub"));
    fs::create_directories(path("tree/empty"));
    // Odd numbers go into sub, even ones stay in tree, 25 each. Sizes run from 0 bytes for f0 to
    // 1813 for f49, so an empty file is covered too.
    for (int f = 0; f < 50; ++f)
        std::ofstream(path(fmt::format("tree/{}f{}.txt", f % 2 ? "sub/" : "", f))) << std::string(37 * f, 'a' + f % 26);
    fs::create_symlink("f0.txt", path("tree/link"));
    fs::create_symlink("../nowhere", path("tree/sub/dangling"));
    // An unusual mode, so a copy that merely took the default one is noticed below.
    fs::permissions(path("tree/sub/f1.txt"), fs::perms(0750));
    fs::create_directories(path("into"));
    give_to_user(path("tree"));
    give_to_user(path("into"));
    struct stat original {};
    ASSERT_EQ(::stat(path("big.bin").c_str(), &original), 0);

    auto duplicated = remote("sftp_duplicate_remote_path", {{"path", path("big.bin")}});
    ASSERT_TRUE(duplicated.ok) << duplicated.error;
    // Without a newName the copy's name is made by putting " - Copy" before the extension; the
    // folder below passes its own name, which is used as given.
    EXPECT_EQ(duplicated.json, json_quote(path("big - Copy.bin")));
    EXPECT_EQ(read_local(path("big - Copy.bin")), big);
    struct stat copy {};
    ASSERT_EQ(::stat(path("big - Copy.bin").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mtime, original.st_mtime);
    EXPECT_EQ(copy.st_mode, original.st_mode);

    auto tree_copy = remote("sftp_duplicate_remote_path", {{"path", path("tree")}, {"newName", "tree2"}});
    ASSERT_TRUE(tree_copy.ok) << tree_copy.error;
    EXPECT_EQ(test::tree_of(path("tree2")), test::tree_of(path("tree")));
    EXPECT_EQ(fs::status(path("tree2/sub/f1.txt")).permissions(), fs::perms(0750));

    auto copied = remote("sftp_copy_remote_paths",
                         {{"paths", json::array{path("big.bin"), path("tree")}}, {"targetDir", path("into")}});
    ASSERT_TRUE(copied.ok) << copied.error;
    EXPECT_EQ(read_local(path("into/big.bin")), big);
    EXPECT_EQ(test::tree_of(path("into/tree")), test::tree_of(path("tree")));
    const auto tree = test::tree_of(path("tree"));
    // 50 files, 2 links and the folders sub and empty make 54. This keeps the comparisons above
    // from passing on two trees that are equal only because entries were missed in both. The
    // listing of keys is built only on failure.
    EXPECT_EQ(tree.size(), 54u) << [&] {
        std::string keys;
        for (const auto& [k, v] : tree) keys += k + " ";
        return keys;
    }();
}

// What cp would refuse, the copy through the client refuses before it writes anything: a file
// onto itself (which would empty it), a folder into itself, also by way of a link.
TEST_F(SftpOnlyAccount, ACopyOntoItselfIsRefusedAndLeavesTheSourceWhole) {
    write_file("item.txt", "keep me");
    fs::create_directories(path("folder/inner"));
    fs::create_symlink(path("folder/inner"), path("way-in"));
    give_to_user(path("folder"));
    give_to_user(path("way-in"));
    // In the first case the target folder is the item's own, so source and destination coincide.
    // In the second, way-in leads to folder/inner, so the copy would land in folder/inner/folder.
    // The two paths share no prefix that shows this, so the link has to be resolved, while the
    // message still names the path as it was given.
    const struct {
        std::string source, target, error;
    } cases[] = {
        {path("item.txt"), remote_dir_ + "/",
         fmt::format("Failed to copy remote files: '{}' and '{}' are the same file", path("item.txt"),
                     path("item.txt"))},
        {path("folder"), path("way-in"),
         fmt::format("Failed to copy remote files: Cannot copy '{}' into its own subdirectory '{}'", path("folder"),
                     path("way-in/folder"))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.source);
        auto reply = remote("sftp_copy_remote_paths", {{"paths", json::array{c.source}}, {"targetDir", c.target}});
        EXPECT_EQ(reply.error, c.error);
    }
    EXPECT_EQ(read_local(path("item.txt")), "keep me");
    // This is where way-in/folder really lies; nothing may have been created there before the
    // refusal.
    EXPECT_FALSE(fs::exists(path("folder/inner/folder")));
}

// Commands with no SFTP way say that they need one the server does not run.
TEST_F(SftpOnlyAccount, CommandsThatNeedTheShellSaySo) {
    // Not a real archive, which does not matter: the expected error is about the missing shell,
    // not about the content.
    write_file("item.zip", "not really");
    struct Case {
        const char* command;
        json::object args;
        const char* error;
    } cases[] = {
        {"sftp_get_remote_dir_size",
         {{"path", remote_dir_}},
         "Folder size needs a command: the server does not run commands"},
        {"sftp_extract_remote_archive",
         {{"archivePath", path("item.zip")}},
         "Archive extraction needs a command: the server does not run commands"},
        {"sftp_compress_remote_archive",
         {{"parentDir", remote_dir_}, {"items", json::array{"item.zip"}}, {"archiveName", "out.zip"}},
         "Archive compression needs a command: the server does not run commands"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto reply = remote(c.command, c.args);
        EXPECT_FALSE(reply.ok);
        // The whole text is compared: the first part names the task that failed, the part after
        // the colon is the same for every command.
        EXPECT_EQ(reply.error, c.error);
    }
    // Built by hand with call(), because this command takes its session id inside the query
    // object, as session_id, next to the search terms.
    auto search =
        call("sftp_search_remote", json::serialize(json::object{{"query", json::object{{"session_id", id_},
                                                                                       {"base_path", remote_dir_},
                                                                                       {"query", "really"},
                                                                                       {"search_type", "content"},
                                                                                       {"case_sensitive", false}}}}));
    EXPECT_EQ(search.error, "Content search needs a command: the server does not run commands");
}

}  // namespace
}  // namespace quillora
