// Local paths holding a NUL, which the system reads only up to it: every command that takes a local
// path, in any of its path arguments (lists and nested records too), refuses such a path with one
// error before it touches anything; and the folder-size walk ends even when handed one.
#include "core/paths.hpp"
#include "local/local_files.hpp"
#include "local_support.hpp"
#include "support/local_tools.hpp"

namespace quillora::local_test {
namespace {

// Built by count because a literal "\0" would be read as an empty C string and add nothing when
// joined.
const std::string kNul(1, '\0');

struct NulPathTest : LocalTest {
    // Taken in SetUp before PATH is changed and put back in TearDown, so that later tests in the
    // same process do not find the stub.
    std::string saved_path;
    // Kept as strings rather than paths so that the cases can append a NUL and more text to them
    // directly.
    std::string box, keep, victim;

    void SetUp() override {
        LocalTest::SetUp();
        // A stub opener, so that a file opened by mistake shows in the tree.
        saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        // This folder goes in front of the old PATH: the stub is found before a real xdg-open,
        // while tools such as touch can still be found behind it.
        fs::create_directory(at("bin"));
        write_file(at("bin/xdg-open"), "#!/bin/sh\ntouch '" + at("opened").string() + "'\n");
        fs::permissions(at("bin/xdg-open"), fs::perms::owner_all);
        ::setenv("PATH", (at("bin").string() + ":" + saved_path).c_str(), 1);

        box = at("box").string();
        keep = box + "/keep.txt";
        victim = box + "/victim";
        fs::create_directories(at("box/victim"));
        fs::create_directories(at("box/sub"));
        write_file(at("box/keep.txt"), "precious");
        write_file(at("box/victim/only-this.txt"), "one");
        write_file(at("box/victim/other.txt"), "two");
    }
    // PATH is restored before the base class tears down, so nothing after this point looks for
    // programs in the stub's folder.
    void TearDown() override {
        ::setenv("PATH", saved_path.c_str(), 1);
        LocalTest::TearDown();
    }
};

// What the system would read shows why this matters: victim, a NUL and /only-this.txt is read as
// victim alone, so removing that one file would remove the whole folder with other.txt in it.
TEST_F(NulPathTest, EveryLocalPathArgumentWithANulIsRefusedBeforeAnythingIsTouched) {
    // Used twice, as a case of its own and behind the transfer gate below. No test here opens a
    // session called gone, so the path has to be refused before the session is looked up, or the
    // error would be a different one.
    const json::object download{{"sessionId", "gone"},
                                {"transferId", "t1"},
                                {"remotePath", "/r.txt"},
                                {"localPath", box + "/down.txt" + kNul + "x"}};
    // Wraps a path as the key file of a connection, two objects deep inside config, to check that
    // nested records are searched too.
    auto key_file = [](std::string path) {
        return json::object{{"host", "127.0.0.1"},
                            {"port", 1},
                            {"username", "u"},
                            {"auth", json::object{{"type", "KeyFile"},
                                                  {"value", json::object{{"path", path}, {"passphrase", nullptr}}}}}};
    };
    // Where a command takes several paths, each gets a case with the others valid. Some lists put
    // a good path first: the batch case would create box/made if each path were checked only when
    // its turn came, and the comparison of the trees would show it.
    const struct Case {
        const char* command;
        json::object args;
    } cases[] = {
        {"sftp_list_local", {{"dirPath", victim + kNul + "x"}}},
        {"sftp_get_paths_metadata", {{"paths", texts({keep, keep + kNul + ".new"})}}},
        {"sftp_read_local_file_text", {{"path", keep + kNul + ".new"}}},
        {"sftp_read_local_file_binary", {{"path", keep + kNul + ".new"}}},
        {"sftp_write_local_file_text", {{"path", keep + kNul + ".new"}, {"content", "new"}}},
        {"sftp_create_local_dir", {{"path", box + "/fresh" + kNul + "/x"}}},
        {"sftp_batch_create_local_dirs", {{"paths", texts({box + "/made", box + "/fresh" + kNul + "/x"})}}},
        {"sftp_create_local_file", {{"path", keep + kNul + ".new"}, {"overwrite", true}}},
        {"sftp_create_local_symlink", {{"target", keep + kNul + "x"}, {"linkPath", box + "/link"}}},
        {"sftp_create_local_symlink", {{"target", keep}, {"linkPath", box + "/link" + kNul + "x"}}},
        {"sftp_remove_local", {{"path", victim + kNul + "/only-this.txt"}}},
        {"sftp_rename_local", {{"oldPath", keep + kNul + ".old"}, {"newPath", box + "/renamed"}}},
        {"sftp_rename_local", {{"oldPath", keep}, {"newPath", box + "/renamed" + kNul + "x"}}},
        {"sftp_move_local_paths", {{"paths", texts({box + "/sub/none", keep + kNul + "x"})}, {"targetDir", victim}}},
        {"sftp_move_local_paths", {{"paths", texts({keep})}, {"targetDir", box + "/sub" + kNul + "x"}}},
        {"sftp_copy_local_paths", {{"paths", texts({victim + kNul + "x"})}, {"targetDir", box + "/sub"}}},
        {"sftp_copy_local_paths", {{"paths", texts({keep})}, {"targetDir", box + "/sub" + kNul + "x"}}},
        {"sftp_duplicate_local_path", {{"path", victim + kNul + "x"}}},
        {"sftp_duplicate_local_path", {{"path", keep}, {"newName", "copy" + kNul + "x"}}},
        {"sftp_resolve_local_symlink", {{"path", keep + kNul + "x"}}},
        {"sftp_get_local_dir_size", {{"path", victim + kNul + "x"}}},
        {"sftp_open_in_default_app", {{"path", keep + kNul + "x"}}},
        {"sftp_calculate_local_checksum", {{"path", keep + kNul + "x"}, {"algorithm", "md5"}}},
        {"sftp_get_git_status", {{"path", box + kNul + "x"}}},
        {"sftp_extract_local_archive", {{"archivePath", keep + kNul + ".zip"}}},
        {"sftp_extract_local_archive", {{"archivePath", keep}, {"targetDir", box + "/out" + kNul + "x"}}},
        {"sftp_compress_local_archive",
         {{"parentDir", box + kNul + "x"}, {"items", texts({"keep.txt"})}, {"archiveName", "out.zip"}}},
        {"sftp_compress_local_archive",
         {{"parentDir", box}, {"items", texts({"victim", "keep.txt" + kNul + "x"})}, {"archiveName", "out.zip"}}},
        {"sftp_compress_local_archive",
         {{"parentDir", box}, {"items", texts({"keep.txt"})}, {"archiveName", "out.zip" + kNul + "x"}}},
        {"sftp_check_conflict", {{"path", keep + kNul + "x"}, {"isRemote", false}}},
        {"sftp_download", download},
        {"sftp_upload",
         {{"sessionId", "gone"}, {"transferId", "t2"}, {"localPath", keep + kNul + "x"}, {"remotePath", "/r.txt"}}},
        {"sftp_crawl_local_paths", {{"paths", texts({keep, victim + kNul + "x"})}, {"targetRemoteDir", "/r"}}},
        {"sftp_crawl_remote_paths",
         {{"sessionId", "gone"}, {"paths", texts({"/r"})}, {"targetLocalDir", box + kNul + "x"}}},
        {"sftp_start_dir_watcher", {{"sessionId", "gone"}, {"localDir", box + kNul + "x"}, {"remoteDir", "/r"}}},
        {"ssh_connect", {{"config", key_file(keep + kNul + "x")}}},
    };
    for (const auto& c : cases) {
        // Several commands appear more than once, so a failure prints the arguments along with the
        // name.
        SCOPED_TRACE(std::string(c.command) + " " + json::serialize(c.args));
        // Taken anew for each case, so a change made by one failing case is not blamed on those
        // after it.
        const auto before = test::tree_of(root);
        EXPECT_EQ(error(c.command, c.args), kNulInLocalPath);
        EXPECT_EQ(test::tree_of(root), before);
    }

    // A file command behind a transfer gate is read as the command itself.
    json::object gated{{"gate", "g"}, {"width", 1}, {"command", "sftp_download"}, {"files", json::array{download}}};
    // The gate's own call succeeds; the refusal is reported in the entry of the file it concerns,
    // here the first and only one.
    const auto ends = ok("transfer_gate_run", gated);
    ASSERT_TRUE(ends.is_array());
    const json::value& end_error = ends.as_array().at(0).as_object().at("error");
    // An error that is not a string is serialized, so the test fails with a readable text. The
    // is_string check must come first because get_string does not check the type itself.
    EXPECT_EQ(end_error.is_string() ? std::string(end_error.get_string()) : json::serialize(end_error),
              kNulInLocalPath);

    // A remote path is the server's to judge.
    EXPECT_NE(error("sftp_check_conflict", {{"sessionId", "gone"}, {"path", "/r" + kNul + "x"}, {"isRemote", true}}),
              kNulInLocalPath);
    // The calls above that follow the loop are not covered by its tree comparisons, so the content
    // of the file and the folder are looked at once more.
    EXPECT_EQ(read_file(at("box/keep.txt")), "precious");
    EXPECT_TRUE(fs::exists(at("box/victim/other.txt")));
}

// The walk opens folders by path: one the system reads as another (its parent, here) is gone
// through once, not again at every level below it.
TEST_F(NulPathTest, TheFolderSizeWalkEndsOnAPathTheSystemReadsOtherwise) {
    // Two more levels give the walk something to go down into. With paths read only up to the NUL,
    // the folder at each level would be victim again.
    fs::create_directories(at("box/victim/deeper/deepest"));
    write_file(at("box/victim/deeper/deepest/far.txt"), "far");
    // Called directly because the command refuses such a path before any walk begins.
    const auto size = local::local_dir_size(victim + kNul + "x");
    ASSERT_TRUE(size.has_value()) << size.error();
    // Three bytes from only-this.txt and three from other.txt. The path of deeper is also cut at
    // the NUL and read as victim, which has been visited, so far.txt is never reached.
    EXPECT_EQ(*size, 6u);  // the files of box/victim itself, each once
    // Without the NUL the walk reaches far.txt as well, and its three bytes bring the sum to 9.
    EXPECT_EQ(*local::local_dir_size(victim), 9u);
}

}  // namespace
}  // namespace quillora::local_test
