// The remote pane's listing and path lookup over SFTP against the peers' sshd.
#include <sys/stat.h>
#include <sys/time.h>

#include <set>

#include "sftp/ops/listing.hpp"
#include "sftp/ops/timings.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using test::peer;
using test::run_task;

// Checks the listing and canonicalize commands by building folders directly on the disk the server
// reads, asking for them over SFTP, and comparing the reply with what was put there. Tests create
// entries under `path(...)`, hand them to the login user where ownership matters, and then go
// through `remote(...)` or the `list` helper, which splits a successful reply into folder and
// entries. Expected values are either literals or are read back from the file system. The time
// limits in `sftp_op_timings()` are shared by all tests of the process, so the fixture puts them
// back after each one.
class SftpListing : public test::RemoteFixture {
protected:
    void TearDown() override {
        // Runs even when an ASSERT has left the test early, so a shortened listing limit cannot
        // leak into the next test.
        sftp_op_timings() = SftpOpTimings{};
        RemoteFixture::TearDown();
    }

    // [folder, entries] of a successful listing.
    std::pair<std::string, json::array> list(const std::string& where) {
        auto reply = remote("sftp_list_remote", {{"path", where}});
        EXPECT_TRUE(reply.ok) << reply.error;
        // EXPECT_TRUE only records the failure and goes on, so this return keeps a failed reply
        // from being parsed. The caller then sees an empty folder name and no entries.
        if (!reply.ok) return {};
        auto value = json::parse(reply.json).as_array();
        EXPECT_EQ(value.size(), 2u);
        return {std::string(value.at(0).as_string()), value.at(1).as_array()};
    }

    // Uses lutimes, which sets the time of a link itself; utimes would follow "to_dir" and change
    // Zeta instead. The ASSERT leaves only this helper, so the calling test carries on after a
    // failure.
    static void set_mtime(const std::string& p, time_t when) {
        const timeval times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(::lutimes(p.c_str(), times), 0) << p;
    }
};

std::vector<std::string> names_of(const json::array& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.emplace_back(e.as_object().at("name").as_string());
    return names;
}

// The result refers into `entries`, so the array must outlive it: keep the listing in a variable
// rather than passing a temporary. A missing name throws, which gtest reports as a failure of the
// test.
const json::object& entry_named(const json::array& entries, std::string_view name) {
    for (const auto& e : entries)
        if (e.as_object().at("name").as_string() == name) return e.as_object();
    throw std::runtime_error("no entry " + std::string(name));
}

TEST_F(SftpListing, FixtureTreeInListingOrderWithEveryField) {
    fs::create_directory(path("Zeta"));
    write_file("alpha", "hello");
    write_file("Beta", "");
    write_file(".hidden", "x");
    std::ofstream(path("root-owned")) << "abc";  // stays root's
    fs::create_symlink("Zeta", path("to_dir"));
    fs::create_symlink("alpha", path("to_file"));
    fs::create_symlink("nowhere", path("gone"));
    give_to_user(path("Zeta"));
    for (const char* link : {"to_dir", "to_file", "gone"}) give_to_user(path(link));
    fs::permissions(path("alpha"), fs::perms(0640));
    set_mtime(path("alpha"), 1'700'000'000);
    set_mtime(path("to_dir"), 1'600'000'000);

    // With blanks around it and a trailing "/", the folder is used as given.
    auto [folder, entries] = list("  " + remote_dir_ + "/ ");
    EXPECT_EQ(folder, remote_dir_ + "/");
    // Folders come first, then everything else without regard to case: "alpha" precedes "Beta",
    // which plain byte order would reverse. "to_dir" stands among the files although it points to
    // a folder.
    EXPECT_EQ(names_of(entries), (std::vector<std::string>{"Zeta", ".hidden", "alpha", "Beta", "gone", "root-owned",
                                                           "to_dir", "to_file"}));

    const std::string uid = std::to_string(ssh_uid_), gid = std::to_string(ssh_gid_);
    const auto& alpha = entry_named(entries, "alpha");
    // Comparing serialized text also pins the order of the members and fails on an extra one. The
    // path has a single "/" although the folder was given with a trailing one. The mode is the
    // full st_mode: 0100000 for a regular file plus the 0640 set above.
    EXPECT_EQ(json::serialize(alpha), json::serialize(json::object{
                                          {"name", "alpha"},
                                          {"path", remote_dir_ + "/alpha"},
                                          {"is_dir", false},
                                          {"is_symlink", false},
                                          {"symlink_target", nullptr},
                                          {"size", 5},
                                          {"modified", 1'700'000'000},
                                          {"permissions", 0100640},
                                          {"owner", uid},
                                          {"group", gid},
                                      }));
    const auto& zeta = entry_named(entries, "Zeta");
    EXPECT_TRUE(zeta.at("is_dir").as_bool());
    // The mask 0170000 keeps only the file type bits, and 0040000 is a directory. The access bits
    // depend on the umask and are left out.
    EXPECT_EQ(zeta.at("permissions").to_number<std::uint32_t>() & 0170000, 0040000u);

    const auto& root_owned = entry_named(entries, "root-owned");
    EXPECT_EQ(root_owned.at("owner").as_string(), "root");
    EXPECT_EQ(root_owned.at("group").as_string(), "root");

    // Links are never folders; each carries its raw target, a dangling one too.
    const auto& to_dir = entry_named(entries, "to_dir");
    EXPECT_FALSE(to_dir.at("is_dir").as_bool());
    EXPECT_TRUE(to_dir.at("is_symlink").as_bool());
    EXPECT_EQ(to_dir.at("symlink_target").as_string(), "Zeta");
    EXPECT_EQ(to_dir.at("modified").to_number<std::uint64_t>(), 1'600'000'000u);  // the link's own time
    EXPECT_EQ(entry_named(entries, "to_file").at("symlink_target").as_string(), "alpha");
    EXPECT_EQ(entry_named(entries, "gone").at("symlink_target").as_string(), "nowhere");
    EXPECT_TRUE(entry_named(entries, "alpha").at("symlink_target").is_null());
}

// The reply for a folder of odd names is, byte for byte, the record writer's text for the entries
// the server's file system holds, each field read here with lstat and readlink.
TEST_F(SftpListing, ReplyIsTheRecordWritersTextOfTheFolder) {
    // Mixes names that need JSON escapes, pairs that differ only in case, and bytes that are not
    // valid UTF-8: a lone 0xFF, a lead byte cut off from its continuation, and an encoded
    // surrogate. "bad\xFF" and "byte" are separate literals because the "b" would otherwise be
    // read as another digit of the hex escape.
    const std::vector<std::string> names = {"plain.txt",
                                            "Upper.TXT",
                                            "\xC3\xA9t\xC3\xA9",
                                            "\xC3\x89T\xC3\x89",
                                            "quote\"d",
                                            "back\\slash",
                                            "tab\there",
                                            "nl\nx",
                                            "ctl\x01\x1f\x7f",
                                            "bad\xFF"
                                            "byte",
                                            "cut\xC3",
                                            "\xED\xA0\x80",
                                            "README",
                                            "readme",
                                            std::string(255, 'L'),
                                            "sep \xE2\x80\xA8 \xF0\x9F\x93\x81 \xCE\x91\xCE\xA3"};
    fs::create_directory(path("odd"));
    fs::create_directory(path("odd/Sub \xC3\x89"));
    // Each file is as long as its index, from 0 bytes for "plain.txt" to 15 for the last name, so
    // a size attached to the wrong name shows up.
    for (std::size_t i = 0; i < names.size(); ++i) write_file("odd/" + names[i], std::string(i, 'x'));
    fs::create_symlink("plain.txt", path("odd/link \"q\""));
    fs::create_symlink("\xC3\xA9t\xC3\xA9\xFF", path("odd/dangling"));
    give_to_user(path("odd"));

    // Both spellings must list the same entries. The reply repeats the folder as spelled, while
    // the entry paths are joined with one "/" in either case.
    for (const std::string& folder : {path("odd"), path("odd") + "/"}) {
        std::vector<RemoteFileEntry> expected;
        for (const auto& item : fs::directory_iterator(path("odd"))) {
            struct stat st {};
            // With lstat a link is described by its own size, time and mode, and the dangling one
            // can be read at all; stat would fail on it.
            ASSERT_EQ(::lstat(item.path().c_str(), &st), 0);
            RemoteFileEntry e;
            e.name = item.path().filename().string();
            e.path = (folder.ends_with('/') ? folder : folder + "/") + e.name;
            e.is_dir = S_ISDIR(st.st_mode);
            e.is_symlink = S_ISLNK(st.st_mode);
            if (e.is_symlink) e.symlink_target = fs::read_symlink(item.path()).string();
            e.size = static_cast<std::uint64_t>(st.st_size);
            e.modified = static_cast<std::uint64_t>(st.st_mtime);
            e.permissions = st.st_mode;
            // Only id 0 is expected by name; other owners and groups are expected as decimal
            // numbers.
            e.owner = st.st_uid == 0 ? "root" : std::to_string(st.st_uid);
            e.group = st.st_gid == 0 ? "root" : std::to_string(st.st_gid);
            expected.push_back(std::move(e));
        }
        // directory_iterator gives no particular order, so the expected entries need the filter
        // and the sort before they can match byte for byte. The order itself is pinned by the
        // literal list in FixtureTreeInListingOrderWithEveryField.
        drop_unjoinable_entries(expected);
        sort_listing(expected);
        auto reply = remote("sftp_list_remote", {{"path", folder}});
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.json, write_remote_listing(folder, expected));
    }
}

TEST_F(SftpListing, PathsTheServerResolves) {
    fs::create_directory(path("sub"));
    write_file("sub/inner", "1");
    give_to_user(path("sub"));
    const std::string home = peer("SSH_HOME");

    for (const char* blank : {"", "   "}) {
        auto [folder, entries] = list(blank);
        EXPECT_EQ(folder, home) << "'" << blank << "'";
        auto names = names_of(entries);
        // The home may hold other things too, so only the presence of the test's own folder is
        // checked.
        EXPECT_NE(std::find(names.begin(), names.end(), fs::path(remote_dir_).filename().string()), names.end());
    }
    // A relative path, and one with a ".." component, come back in the server's form.
    const std::string relative = fs::path(remote_dir_).filename().string() + "/sub";
    // A relative path is resolved against the login home, so this relies on `remote_dir_` lying
    // directly inside it.
    EXPECT_EQ(list(relative).first, remote_dir_ + "/sub");
    EXPECT_EQ(list(remote_dir_ + "/sub/../sub").first, remote_dir_ + "/sub");

    // What the server cannot resolve (a missing folder on the way) is read as given.
    auto missing = remote("sftp_list_remote", {{"path", "no-such-folder/sub"}});
    EXPECT_FALSE(missing.ok);
    // The message quotes the path as it was typed, not an absolute form of it.
    EXPECT_EQ(missing.error, "Failed to read remote directory 'no-such-folder/sub': No such file");

    auto canonical = [&](const std::string& p) {
        auto reply = remote("sftp_canonicalize_remote", {{"path", p}});
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? std::string(json::parse(reply.json).as_string()) : std::string();
    };
    EXPECT_EQ(canonical(""), home);
    // Contains "/.", so the shortcut for plain absolute paths does not apply and the ".." is
    // really resolved.
    EXPECT_EQ(canonical(remote_dir_ + "/sub/.."), remote_dir_);
    // Absolute and free of "/.": answered without asking, so a missing folder comes back as it is.
    EXPECT_EQ(canonical(" /no/such/place "), "/no/such/place");
    // The "/." rules out the shortcut here, yet the path cannot be resolved because "/no" is
    // missing. The text comes back unchanged instead of an error.
    EXPECT_EQ(canonical("/no/such/./place"), "/no/such/./place");
}

TEST_F(SftpListing, LargeFolderIsReadWholeAndRunsOutOfTime) {
    constexpr int kFiles = 10'000;  // a hundred READDIR answers and more
    fs::create_directory(path("many"));
    // Each stream is a temporary that closes at the end of its statement, so ten thousand files do
    // not use up the descriptors.
    for (int i = 0; i < kFiles; ++i) std::ofstream(path("many/f" + std::to_string(i)));
    give_to_user(path("many"));

    auto [folder, entries] = list(path("many"));
    ASSERT_EQ(entries.size(), static_cast<std::size_t>(kFiles));
    // The count alone would miss one entry lost and another repeated, which still makes 10,000;
    // the set would then hold fewer names.
    std::set<std::string> unique;
    for (const auto& name : names_of(entries)) unique.insert(name);
    EXPECT_EQ(unique.size(), static_cast<std::size_t>(kFiles));
    // Plain byte comparison is enough because the names are all "f" and digits, with no difference
    // in case; "f10" comes before "f2".
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end(), [](const json::value& a, const json::value& b) {
        return a.as_object().at("name").as_string() < b.as_object().at("name").as_string();
    }));

    sftp_op_timings().listing_limit = std::chrono::milliseconds(1);
    auto late = remote("sftp_list_remote", {{"path", path("many")}});
    EXPECT_FALSE(late.ok);
    // The text says 15s although the limit in force is 1 ms: the number in the message does not
    // follow `listing_limit`.
    EXPECT_EQ(late.error, "Listing remote directory '" + path("many") + "' timed out after 15s");

    // The session is still fine afterwards.
    sftp_op_timings() = SftpOpTimings{};
    // Needs the limits restored first, or this listing would run into the 1 ms limit as well. A
    // full count shows that the abandoned listing left nothing behind that disturbs the next one.
    EXPECT_EQ(list(path("many")).second.size(), static_cast<std::size_t>(kFiles));
}

TEST_F(SftpListing, EmptyFolderAndUnknownSession) {
    fs::create_directory(path("empty"));
    give_to_user(path("empty"));
    auto reply = remote("sftp_list_remote", {{"path", path("empty")}});
    ASSERT_TRUE(reply.ok) << reply.error;
    // An empty folder gives an empty array as the second element, not null or an error.
    EXPECT_EQ(reply.json, "[" + json::serialize(json::string(path("empty"))) + ",[]]");

    for (const char* command : {"sftp_list_remote", "sftp_canonicalize_remote"}) {
        // Goes through `call` with the whole argument text written out, so that the session id can
        // be one that does not exist.
        auto unknown = call(command, R"({"sessionId":"nope","path":"/"})");
        EXPECT_FALSE(unknown.ok);
        EXPECT_EQ(unknown.error, "Session 'nope' not found");
    }
}

// A caller's own record type for the crawl task: `remote_path` names the folder to read, and
// `depth` is a value the test expects to get back untouched.
struct CrawlFolder {
    std::string remote_path;
    int depth = 0;
};

TEST_F(SftpListing, CrawlTaskHandsBackItsRecord) {
    write_file("a", "1");
    auto sftp = primary();
    ASSERT_TRUE(sftp);
    auto [record, entries] = run_task(read_remote_dir_task(sftp, CrawlFolder{remote_dir_, 3}));
    EXPECT_EQ(record.depth, 3);
    ASSERT_TRUE(entries) << entries.error();
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ(entries->front().name, "a");

    // A failure hands the record back too, so a caller can tell which folder it belongs to. The
    // error is the bare status text, without the "Failed to read remote directory" prefix that the
    // listing command puts before it.
    auto [missing, failed] = run_task(read_remote_dir_task(sftp, CrawlFolder{path("none"), 1}));
    EXPECT_EQ(missing.remote_path, path("none"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "No such file");
}

}  // namespace
}  // namespace quillora
