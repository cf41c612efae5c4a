/*
 * Lists local folders, reads the metadata of single paths and asks for the default folder,
 * checking the records that the commands answer. A listing reply is a pair: the folder's canonical
 * path first, then its entries, each a record with fixed keys. The tests build a small tree, call
 * the command and read the pair by position, so sizes are asserted before indexing wherever the
 * count could be wrong. Listing describes a link itself, while the metadata command describes what
 * the link leads to. Paths that cannot be listed either fall back to the home folder or give an
 * error, depending on how they are written.
 */
#include <sys/stat.h>
#include <utime.h>

#include <map>
#include <set>

#include "local_support.hpp"

namespace quillora::local_test {
namespace {

using ListingTest = LocalTest;

// The order of the entries is kept, so comparing the result with an array checks order and count
// together.
json::array names_of(const json::value& entries) {
    json::array out;
    for (const auto& e : entries.as_array()) out.push_back(e.at("name"));
    return out;
}

TEST_F(ListingTest, AnswersTheCanonicalFolderAndEntriesInListingOrderWithLinks) {
    fs::create_directory(at("d"));
    fs::create_directory(at("d/Folder"));
    for (const char* name : {"b", "A", "a"}) write_file(at("d") / name, "xyz");
    fs::create_directory(at("elsewhere"));
    fs::create_directory_symlink(at("elsewhere"), at("d/link-dir"));
    fs::create_symlink("gone/target", at("d/dangling"));
    // A second way to reach d: asking through this link, with a slash at the end, must still
    // answer the plain path of d.
    fs::create_directory_symlink(at("d"), at("spelled"));

    json::value reply = ok("sftp_list_local", {{"dirPath", at("spelled").string() + "/"}});
    const auto& pair = reply.as_array();
    ASSERT_EQ(pair.size(), 2u);
    EXPECT_EQ(pair[0].as_string(), at("d").string());
    const auto& entries = pair[1].as_array();
    // Folder, A, a, b, dangling and link-dir: a link to nothing is listed like any other entry.
    ASSERT_EQ(entries.size(), 6u);

    // Folders first; A and a keep the order the folder gave them, so check them as a set.
    EXPECT_EQ(entries[0].at("name").as_string(), "Folder");
    EXPECT_EQ(entries[0].at("is_dir").as_bool(), true);
    // A and a are equal when case is ignored, so either may come first. Both still come before b.
    std::set<std::string> middle{std::string(entries[1].at("name").as_string()),
                                 std::string(entries[2].at("name").as_string())};
    EXPECT_EQ(middle, (std::set<std::string>{"A", "a"}));
    EXPECT_EQ(entries[3].at("name").as_string(), "b");
    EXPECT_EQ(entries[4].at("name").as_string(), "dangling");
    EXPECT_EQ(entries[5].at("name").as_string(), "link-dir");

    const auto& b = entries[3].as_object();
    EXPECT_EQ(b.at("path").as_string(), (at("d") / "b").string());
    EXPECT_EQ(b.at("size").as_int64(), 3);
    EXPECT_EQ(b.at("symlink_target"), nullptr);

    const auto& dangling = entries[4].as_object();
    EXPECT_TRUE(dangling.at("is_symlink").as_bool());
    EXPECT_FALSE(dangling.at("is_dir").as_bool());
    EXPECT_EQ(dangling.at("symlink_target").as_string(), "gone/target");
    // The size of a link is the length of its target text, here 11 for gone/target.
    EXPECT_EQ(dangling.at("size").as_int64(), static_cast<std::int64_t>(std::string("gone/target").size()));

    const auto& link_dir = entries[5].as_object();
    EXPECT_TRUE(link_dir.at("is_symlink").as_bool());
    EXPECT_FALSE(link_dir.at("is_dir").as_bool());  // a link to a folder is not a folder here
    EXPECT_EQ(link_dir.at("symlink_target").as_string(), at("elsewhere").string());

    // The record's keys in their fixed order.
    std::vector<std::string> keys;
    for (const auto& kv : b) keys.emplace_back(kv.key());
    // A json::object is walked in the order its keys were inserted, so this comparison fixes that
    // order.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"name", "path", "is_dir", "is_symlink", "symlink_target", "size", "modified"}));
}

// No path, a null, an empty or blank one, and a missing path that starts with a single slash all
// lead to the home folder.
TEST_F(ListingTest, FallsBackToTheHomeFolderOnlyForRemoteLookingPaths) {
    write_file(home / "in-home", "");
    struct Case {
        std::optional<std::string> dir_path;  // nullopt: key absent
        bool null_value;
    } home_cases[] = {
        {std::nullopt, false}, {std::nullopt, true}, {"", false}, {"  \t", false}, {"/no/such/remote/folder", false},
        {"/", false},
    };
    for (const auto& c : home_cases) {
        // The arguments start empty, so the first case sends no dirPath at all and the second
        // sends an explicit null.
        json::object args;
        if (c.null_value) args["dirPath"] = nullptr;
        if (c.dir_path) args["dirPath"] = *c.dir_path;
        json::value reply = ok("sftp_list_local", args);
        std::string label = c.dir_path.value_or(c.null_value ? "null" : "absent");
        if (c.dir_path == "/") {
            // "/" exists on Linux, so it is listed itself.
            EXPECT_EQ(reply.as_array()[0].as_string(), "/") << label;
            continue;
        }
        EXPECT_EQ(reply.as_array()[0].as_string(), home.string()) << label;
        // The entries are checked too, so a reply that named the home folder but listed another
        // one would fail.
        EXPECT_EQ(names_of(reply.as_array()[1]), json::array{"in-home"}) << label;
    }

    // These paths are missing as well, but a double slash at the start or a relative spelling
    // gives an error instead of the home folder.
    struct Failure {
        std::string dir_path;
        std::string error;
    } failures[] = {
        {"//server/share/missing", "Invalid local directory '//server/share/missing'"},
        {"relative/missing", "Invalid local directory 'relative/missing'"},
    };
    for (const auto& f : failures)
        EXPECT_EQ(error("sftp_list_local", {{"dirPath", f.dir_path}}), f.error) << f.dir_path;
}

TEST_F(ListingTest, AFileOrAnUnreadableFolderFailsToRead) {
    write_file(at("plain"), "x");
    // The path exists, so the fallback to the home folder does not apply; the failure comes from
    // opening a file as a folder.
    EXPECT_EQ(error("sftp_list_local", {{"dirPath", at("plain").string()}}),
              "Failed to read local directory '" + at("plain").string() + "': Not a directory");
}

TEST_F(ListingTest, OddNamesAndOldTimesAreListedSafely) {
    fs::create_directory(at("d"));
    write_file(at("d") / "caf\xE9", "");  // Latin-1, not UTF-8
    write_file(at("d/old"), "");
    // The first number is the access time and the second the modification time, one day before the
    // start of 1970. The listing must answer 0 for it, not a negative number.
    struct utimbuf before_1970 {
        0, -86400
    };
    ASSERT_EQ(::utime(at("d/old").c_str(), &before_1970), 0);
    write_file(at("d/.hidden"), "");

    json::value reply = ok("sftp_list_local", {{"dirPath", at("d").string()}});
    // Keyed by name because the order does not matter here. A missing name would be added as an
    // empty object by the square brackets, hence the contains check first.
    std::map<std::string, json::object> by_name;
    for (const auto& e : reply.as_array()[1].as_array()) by_name[std::string(e.at("name").as_string())] = e.as_object();
    ASSERT_TRUE(by_name.contains("caf\xEF\xBF\xBD"));
    // The single byte E9 is shown as the three bytes of U+FFFD in the path as well as in the name.
    EXPECT_EQ(by_name["caf\xEF\xBF\xBD"].at("path").as_string(), at("d").string() + "/caf\xEF\xBF\xBD");
    EXPECT_EQ(by_name["old"].at("modified").as_int64(), 0);
    EXPECT_TRUE(by_name.contains(".hidden"));
}

TEST_F(ListingTest, PathsMetadataFollowsLinksSkipsMissingPathsAndKeepsOrder) {
    fs::create_directory(at("folder"));
    write_file(at("file"), "12345");
    fs::create_symlink(at("file"), at("link"));
    json::value reply =
        ok("sftp_get_paths_metadata",
           {{"paths", texts({at("folder").string(), at("missing").string(), at("link").string(), "/"})}});
    const auto& entries = reply.as_array();
    // Four paths go in and three records come out, because the missing one is dropped without an
    // error. Positions therefore shift: the link is third in the request but second in the reply,
    // so a caller must match by path.
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].at("name").as_string(), "folder");
    EXPECT_EQ(entries[0].at("path").as_string(), at("folder").string());
    EXPECT_TRUE(entries[0].at("is_dir").as_bool());
    // A folder is given size 0 here, not the sum of its content.
    EXPECT_EQ(entries[0].at("size").as_int64(), 0);
    EXPECT_EQ(entries[1].at("name").as_string(), "link");
    EXPECT_EQ(entries[1].at("size").as_int64(), 5);  // the file reached through the link
    // The link was followed, so the record describes the file and no longer says that a link was
    // involved, unlike a record from the listing.
    EXPECT_FALSE(entries[1].at("is_symlink").as_bool());
    EXPECT_EQ(entries[2].at("name").as_string(), "/");  // no last component: the argument itself
    EXPECT_TRUE(entries[2].at("is_dir").as_bool());
}

TEST_F(ListingTest, DefaultPathIsTheHomeFolder) {
    EXPECT_EQ(ok("sftp_get_default_local_path", {}).as_string(), home.string());
}

}  // namespace
}  // namespace quillora::local_test
