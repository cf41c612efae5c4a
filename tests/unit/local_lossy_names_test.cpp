// Names that are not valid UTF-8 reach the interface in their shown form (U+FFFD for the bad
// bytes) and come back that way: every local command must then act on the real item, or refuse
// when the shown name fits more than one item, and never touch a look-alike.
#include <cstdio>

#include "core/paths.hpp"
#include "local_support.hpp"

namespace quillora::local_test {
namespace {

constexpr const char* kShown = "caf\xEF\xBF\xBD";  // what "caf\xE9" and "caf\xE8" both show as

struct LossyNamesTest : LocalTest {
    fs::path folder;
    void SetUp() override {
        LocalTest::SetUp();
        folder = at("d");
        fs::create_directory(folder);
    }
    std::string shown(std::string_view name) const { return folder.string() + "/" + std::string(name); }
};

TEST_F(LossyNamesTest, ListingShowsTheNameAndItsPathListsAndReadsTheRealItem) {
    fs::create_directory(folder / "dir\xFF");
    write_file(folder / "dir\xFF" / "inner\xFE", "inside");

    json::value outer = ok("sftp_list_local", {{"dirPath", folder.string()}});
    ASSERT_EQ(outer.as_array()[1].as_array().size(), 1u);
    const std::string dir_path(outer.as_array()[1].as_array()[0].at("path").as_string());
    EXPECT_EQ(dir_path, shown("dir\xEF\xBF\xBD"));

    // The shown path of the folder opens the real folder.
    json::value inner = ok("sftp_list_local", {{"dirPath", dir_path}});
    EXPECT_EQ(inner.as_array()[0].as_string(), dir_path);
    ASSERT_EQ(inner.as_array()[1].as_array().size(), 1u);
    const std::string file_path(inner.as_array()[1].as_array()[0].at("path").as_string());
    EXPECT_EQ(ok("sftp_read_local_file_text", {{"path", file_path}}).as_string(), "inside");
    EXPECT_EQ(ok("sftp_calculate_local_checksum", {{"path", file_path}, {"algorithm", "md5"}}).as_string(),
              "335cf4508dd597be4bfc9caa3e08b901");  // md5 of "inside"
}

TEST_F(LossyNamesTest, ASaveThroughTheShownPathReplacesTheRealFile) {
    write_file(folder / "caf\xE9", "old");
    ok("sftp_write_local_file_text", {{"path", shown(kShown)}, {"content", "new"}});
    EXPECT_EQ(read_file(folder / "caf\xE9"), "new");
    EXPECT_FALSE(fs::exists(folder / kShown)) << "a second file was made beside the real one";
}

TEST_F(LossyNamesTest, RemoveRenameAndCopyActOnTheRealItem) {
    write_file(folder / "caf\xE9", "data");
    fs::create_directory(at("out"));
    ok("sftp_copy_local_paths",
       {{"paths", json::array{json::value(shown(kShown))}}, {"targetDir", at("out").string()}});
    EXPECT_EQ(read_file(at("out") / "caf\xE9"), "data");  // the copy keeps the real bytes

    ok("sftp_rename_local", {{"oldPath", shown(kShown)}, {"newPath", shown("plain")}});
    EXPECT_EQ(read_file(folder / "plain"), "data");
    EXPECT_FALSE(fs::exists(folder / "caf\xE9"));

    ok("sftp_remove_local", {{"path", at("out").string() + "/" + kShown}});
    EXPECT_FALSE(fs::exists(at("out") / "caf\xE9"));
}

TEST_F(LossyNamesTest, AShownNameIsArchivedUnderItsRealName) {
    write_file(folder / "caf\xE9", "data");
    ok("sftp_compress_local_archive",
       {{"parentDir", folder.string()}, {"items", json::array{json::value(kShown)}}, {"archiveName", "pack.tar"}});
    const std::string list = "bsdtar -tf '" + (folder / "pack.tar").string() + "'";
    std::string names;
    if (FILE* out = ::popen(list.c_str(), "r")) {
        char buffer[256];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, out)) names.append(buffer, n);
        ::pclose(out);
    }
    EXPECT_EQ(names, "caf\\351\n");  // the listing writes the byte 0xE9 as an octal escape
}

// Each pair shows as one name: no command may pick either of them.
TEST_F(LossyNamesTest, AShownNameThatFitsSeveralItemsIsRefusedAndTouchesNone) {
    const char* pairs[][2] = {{"caf\xE9", "caf\xE8"}, {"caf\xE9", kShown}};
    for (const auto& pair : pairs) {
        fs::remove_all(folder);
        fs::create_directory(folder);
        write_file(folder / pair[0], "first");
        write_file(folder / pair[1], "second");
        const std::string path = shown(kShown);
        struct Call {
            const char* name;
            json::object args;
        } calls[] = {
            {"sftp_remove_local", {{"path", path}}},
            {"sftp_rename_local", {{"oldPath", path}, {"newPath", shown("renamed")}}},
            {"sftp_write_local_file_text", {{"path", path}, {"content", "overwritten"}}},
            {"sftp_read_local_file_text", {{"path", path}}},
            {"sftp_move_local_paths", {{"paths", json::array{json::value(path)}}, {"targetDir", at("out").string()}}},
            {"sftp_list_local", {{"dirPath", path}}},
        };
        for (const auto& c : calls)
            EXPECT_NE(error(c.name, c.args).find("is ambiguous"), std::string::npos) << c.name << " " << pair[1];
        EXPECT_EQ(read_file(folder / pair[0]), "first");
        EXPECT_EQ(read_file(folder / pair[1]), "second");
        EXPECT_FALSE(fs::exists(folder / "renamed"));
    }
}

// A new name typed with U+FFFD is created as typed, never over a look-alike that exists.
TEST_F(LossyNamesTest, NewNamesAreTakenAsTypedBesideALookAlike) {
    write_file(folder / "caf\xE9", "keep");
    write_file(folder / "src", "moved");
    ok("sftp_rename_local", {{"oldPath", shown("src")}, {"newPath", shown(kShown)}});
    ok("sftp_create_local_file", {{"path", shown("new\xEF\xBF\xBD")}, {"overwrite", true}});
    EXPECT_EQ(read_file(folder / "caf\xE9"), "keep");
    EXPECT_EQ(read_file(folder / kShown), "moved");
    EXPECT_TRUE(fs::exists(folder / "new\xEF\xBF\xBD"));

    // A shown name that fits nothing names what is written.
    fs::create_directory(folder / "sub\xFF");
    ok("sftp_create_local_dir", {{"path", shown("sub\xEF\xBF\xBD") + "/inner"}});
    EXPECT_TRUE(fs::is_directory(folder / "sub\xFF" / "inner")) << "the existing folder holds the new one";
}

TEST_F(LossyNamesTest, TheUploadPlanOfAFolderHoldingOneLeadsBackToTheRealFile) {
    fs::create_directory(folder / "up");
    write_file(folder / "up" / "caf\xE9", "12345");
    json::value plan = ok("sftp_crawl_local_paths",
                          {{"paths", json::array{json::value((folder / "up").string())}}, {"targetRemoteDir", "/srv"}});
    const auto& files = plan.at("files").as_array();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].at("file_name").as_string(), kShown);
    EXPECT_EQ(files[0].at("size").as_int64(), 5);
    const std::string local(files[0].at("local_path").as_string());
    EXPECT_EQ(normalize_local_path(local), folder / "up" / "caf\xE9");
}

}  // namespace
}  // namespace quillora::local_test
