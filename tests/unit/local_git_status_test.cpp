// Git status: the porcelain parser by its cases, and the local command on real repositories.
#include <cstdlib>

#include "local/git_status.hpp"
#include "local_support.hpp"
#include "platform/process.hpp"
#include "support/local_tools.hpp"

namespace quillora::local_test {
namespace {

using Files = std::unordered_map<std::string, std::string>;
using test::not_a_repo;

// The first character is the index column of a porcelain code, the second the working tree column.
// Mixed codes show which rule wins: AD stays staged although its second column says deleted, MD
// stays modified, but RD comes out as deleted. Codes with no word of their own, such as C, T and
// !!, end as modified.
TEST(GitStatusWord, ExactCodesThenTheRules) {
    struct Case {
        const char* code;
        const char* word;
    } cases[] = {
        {"??", "untracked"}, {" M", "modified"}, {"M ", "modified"}, {"MM", "modified"}, {"AM", "modified"},
        {"A ", "staged"},    {"D ", "deleted"},  {" D", "deleted"},  {"R ", "renamed"},  {"RM", "renamed"},
        {" R", "renamed"},   {"UU", "conflict"}, {"AA", "conflict"}, {"DD", "conflict"}, {"AU", "conflict"},
        {"UA", "conflict"},  {"DU", "conflict"}, {"UD", "conflict"}, {"AD", "staged"},   {"MD", "modified"},
        {"RD", "deleted"},   {"C ", "modified"}, {"!!", "modified"}, {" T", "modified"}, {"T ", "modified"},
    };
    // Quotes around the code keep its leading or trailing space visible in a failure message.
    for (const auto& c : cases) EXPECT_EQ(git_status_word(c.code[0], c.code[1]), c.word) << "'" << c.code << "'";
}

// An entry can give three keys: the path relative to the root, the root joined to that path, and
// the bare file name. With root /r, src/readme.md gives src/readme.md, /r/src/readme.md and
// readme.md. A root that ends in a slash gains no second one, and an empty root or / adds no
// joined key. A bare name never replaces a key that is already there, while a relative path does
// replace a bare name, whatever the order of the lines.
TEST(ParseGitStatus, KeysEachPathByItsRelativeJoinedAndBareName) {
    struct Case {
        std::string name;
        std::string output;
        std::string root;
        Files files;
    } cases[] = {
        {"untracked at the top: the name is the relative key",
         "?? notes.txt\n",
         "C:/work/repo",
         {{"notes.txt", "untracked"}, {"C:/work/repo/notes.txt", "untracked"}}},
        {"a rename keys its new path only",
         "R  old/a.txt -> new/b.txt\n",
         "/srv/repo/",
         {{"new/b.txt", "renamed"}, {"/srv/repo/new/b.txt", "renamed"}, {"b.txt", "renamed"}}},
        {"the first name key wins",
         " M src/readme.md\r\nD  doc/readme.md\n",
         "/r",
         {{"src/readme.md", "modified"},
          {"/r/src/readme.md", "modified"},
          {"readme.md", "modified"},
          {"doc/readme.md", "deleted"},
          {"/r/doc/readme.md", "deleted"}}},
        {"a relative key replaces a name key",
         " M src/readme.md\n?? readme.md\n",
         "/r",
         {{"src/readme.md", "modified"},
          {"/r/src/readme.md", "modified"},
          {"readme.md", "untracked"},
          {"/r/readme.md", "untracked"}}},
        {"a root of / joins nothing",
         "?? a/b.c\nUU x.h",
         "/",
         {{"a/b.c", "untracked"}, {"b.c", "untracked"}, {"x.h", "conflict"}}},
        {"short, blank and split lines give nothing", "?? \nM \n?\xc3\xa9x\n\n\r\n??  \t \n", "/r", {}},
        {"quoted names are unquoted",
         "?? \"a b\"\n?? \"q\\\"x\"\n?? \"t\\tab\"\n?? \"back\\\\s\"\n",
         "",
         {{"a b", "untracked"},
          {"q\"x", "untracked"},
          {"t\tab", "untracked"},
          {"back/s", "untracked"},
          {"s", "untracked"}}},
        {"octal escapes are the name's bytes", "?? \"\\303\\251t\\303\\251.txt\"\n", "", {{"été.txt", "untracked"}}},
        {"a quoted name may hold the arrow", "?? \"x -> y\"\n", "", {{"x -> y", "untracked"}}},
        {"renames between quoted and plain names",
         "R  \"a b\" -> \"c d\"\nR  plain -> \"e f\"\nR  \"g h\" -> i\n",
         "",
         {{"c d", "renamed"}, {"e f", "renamed"}, {"i", "renamed"}}},
        {"an unclosed quote is only stripped", "?? \"open\n", "", {{"open", "untracked"}}},
        {"non-ASCII names as git writes them unquoted",
         "?? dir/naïve.txt\n",
         "/r",
         {{"dir/naïve.txt", "untracked"}, {"/r/dir/naïve.txt", "untracked"}, {"naïve.txt", "untracked"}}},
        {"ignored entries count as modified",
         "!! build/out.o\n",
         "",
         {{"build/out.o", "modified"}, {"out.o", "modified"}}},
    };
    // Whole maps are compared, so a surplus key fails as surely as a missing one. In the quoted
    // cases the name back\s is keyed as back/s, and since that now has a folder part, s is keyed
    // as well.
    for (const auto& c : cases) EXPECT_EQ(parse_git_status(c.output, c.root), c.files) << c.name;
}

// A repository under the test's folder, built with the real git.
struct GitTest : LocalTest {
    fs::path repo;

    // Everything written here is committed, so each test starts from a clean tree on main and its
    // status shows only what the test itself changes.
    void SetUp() override {
        LocalTest::SetUp();
        repo = at("repo");
        fs::create_directory(repo);
        // The branch is named outright because git's default depends on the user's configuration,
        // and the tests below check out main and expect it in the answer.
        git({"init", "-q", "-b", "main"});
        write_file(repo / "tracked.txt", "one\n");
        write_file(repo / "to-stage.txt", "s\n");
        write_file(repo / "old name.txt", "moving\n");
        write_file(repo / "conflict.txt", "base\n");
        fs::create_directory(repo / "sub");
        write_file(repo / "sub/deep.txt", "deep\n");
        git({"add", "."});
        git({"commit", "-q", "-m", "base"});
    }

    // Pass false for must_succeed where git is expected to exit with a failure, as in the
    // conflicting merge and the status that trips over a required filter.
    platform::ProcessExit git(const std::vector<std::string>& args, bool must_succeed = true) {
        return test::run_git(repo, args, must_succeed);
    }

    // Returned by value, so the object outlives the temporary reply it is taken from.
    json::object status(const fs::path& path) {
        return ok("sftp_get_git_status", {{"path", path.string()}}).as_object();
    }
};

// Both branches change the one line of conflict.txt away from the same base, which is what makes
// the later merge conflict.
TEST_F(GitTest, ARealRepositoryShowsEveryKindOfChange) {
    git({"checkout", "-q", "-b", "other"});
    write_file(repo / "conflict.txt", "theirs\n");
    git({"commit", "-q", "-am", "theirs"});
    git({"checkout", "-q", "main"});
    write_file(repo / "conflict.txt", "ours\n");
    git({"commit", "-q", "-am", "ours"});
    // The merge stops at the conflict and exits non-zero, hence false. It leaves conflict.txt
    // unmerged as UU and HEAD on main, which is why the branch is still expected to be main.
    git({"merge", "-q", "other"}, false);

    write_file(repo / "tracked.txt", "two\n");
    // Written but not added, so the change is in the working tree alone and the expected word is
    // modified, as for tracked.txt.
    write_file(repo / "to-stage.txt", "staged change\n");
    write_file(repo / "brand new.txt", "n\n");
    git({"add", "brand new.txt"});
    // The content is unchanged, so git pairs the removal with the addition and reports one rename.
    git({"mv", "old name.txt", "new name.txt"});
    write_file(repo / "sub/ünïcode.txt", "u\n");
    write_file(repo / "sub/x -> y", "arrow\n");

    // Asked from a subfolder, the answer still speaks for the whole repository: the root is its
    // top folder and the keys are relative to that, as in sub/x -> y.
    json::object got = status(repo / "sub");
    EXPECT_EQ(got.at("is_repo"), true);
    EXPECT_EQ(got.at("root"), json::value(repo.string()));
    EXPECT_EQ(got.at("branch"), "main");
    const json::object& files = got.at("files").as_object();
    const std::string root = repo.string();
    struct Expect {
        std::string key;
        std::string word;
    } expected[] = {
        {"tracked.txt", "modified"},  {root + "/tracked.txt", "modified"}, {"to-stage.txt", "modified"},
        {"brand new.txt", "staged"},  {root + "/brand new.txt", "staged"}, {"new name.txt", "renamed"},
        {"conflict.txt", "conflict"}, {"sub/ünïcode.txt", "untracked"},    {root + "/sub/ünïcode.txt", "untracked"},
        {"ünïcode.txt", "untracked"}, {"sub/x -> y", "untracked"},         {"x -> y", "untracked"},
    };
    // The key is asserted before it is read because at() throws on a missing one; the message
    // prints the whole map to show what was there instead.
    for (const auto& e : expected) {
        ASSERT_TRUE(files.contains(e.key)) << e.key << " in " << json::serialize(files);
        EXPECT_EQ(files.at(e.key), e.word.c_str()) << e.key;
    }
    EXPECT_FALSE(files.contains("old name.txt"));
    // A parser that split every line at the arrow would take the untracked file x -> y for a
    // rename and leave y as a key.
    EXPECT_FALSE(files.contains("y"));
}

TEST_F(GitTest, AFilePathAsksItsFolderAndADetachedHeadGivesTheShortId) {
    git({"checkout", "-q", "--detach"});
    // The short id is asked of git because its length is git's choice; the newline that ends the
    // output is stripped before the comparison.
    std::string short_id = git({"rev-parse", "--short", "HEAD"}).out;
    while (!short_id.empty() && short_id.back() == '\n') short_id.pop_back();
    json::object got = status(repo / "sub/deep.txt");
    EXPECT_EQ(got.at("is_repo"), true);
    EXPECT_EQ(got.at("root"), json::value(repo.string()));
    EXPECT_EQ(got.at("branch"), short_id.c_str());
    // Nothing was changed since the commit, so the map is empty while is_repo stays true.
    EXPECT_TRUE(got.at("files").as_object().empty());
}

TEST_F(GitTest, OutsideARepositoryOrWithoutGitTheAnswerIsNotARepository) {
    fs::create_directory(at("plain"));
    // This holds only while the test's folder does not itself lie inside a repository, since git
    // searches upwards through the parents.
    EXPECT_EQ(status(at("plain")), not_a_repo());
    EXPECT_EQ(status(at("missing/thing")), not_a_repo());
    const char* saved = std::getenv("PATH");
    // Copied before PATH is changed, because the pointer from getenv may no longer be valid after
    // setenv.
    const std::string path = saved ? saved : "";
    ::setenv("PATH", at("plain").c_str(), 1);
    // The repository is real and PATH names an empty folder, so only the missing git can explain
    // this answer. EXPECT does not leave the test on failure, so PATH is restored either way.
    EXPECT_EQ(status(repo), not_a_repo());
    ::setenv("PATH", path.c_str(), 1);
}

TEST_F(GitTest, ACheckoutsFsmonitorProgramNeverRuns) {
    const fs::path marker = at("fsmonitor-ran");
    const fs::path hook = at("fsmonitor.sh");
    // The script leaves the marker as proof that it ran. Its exit code of 1 tells git that the
    // monitor gave no usable answer, so git falls back to examining the files itself.
    write_file(hook, "#!/bin/sh\ntouch '" + marker.string() + "'\nexit 1\n");
    fs::permissions(hook, fs::perms::owner_all);
    git({"config", "core.fsmonitor", hook.string()});
    write_file(repo / "tracked.txt", "changed\n");

    json::object got = status(repo);
    EXPECT_EQ(got.at("files").as_object().at("tracked.txt"), "modified");
    // Checked before the plain git call below, which creates the marker; after that call its
    // absence could no longer be tested.
    EXPECT_FALSE(fs::exists(marker));
    // The same status by a plain git does run it: the setting is live.
    git({"status", "--porcelain"});
    EXPECT_TRUE(fs::exists(marker));
}

TEST_F(GitTest, FilterDriversTheCheckoutNamesNeverRun) {
    const fs::path marker = at("filter-ran");
    // The touch records that the filter ran, and cat passes the content through unchanged.
    const std::string command = "touch '" + marker.string() + "'; cat";
    write_file(repo / ".gitattributes", "*.txt filter=evil\n*.md filter=a=b\n");
    write_file(repo / "notes.md", "n\n");
    // No driver called evil or a=b is configured yet, so adding and committing run no command and
    // the marker does not exist when the status is asked.
    git({"add", ".gitattributes", "notes.md"});
    git({"commit", "-q", "-m", "attributes"});
    // Named through an include of the checkout's config, and required, as a hostile one would.
    write_file(at("included.cfg"),
               "[filter \"evil\"]\n\tclean = " + command + "\n\tprocess = " + command + "\n\trequired = true\n");
    git({"config", "include.path", at("included.cfg").string()});
    // Both contents are four bytes long, so git has to read the file to see the change, and that
    // read is where a clean filter would run.
    write_file(repo / "tracked.txt", "two\n");  // same size: only the content tells

    json::object got = status(repo);
    EXPECT_EQ(got.at("files").as_object().at("tracked.txt"), "modified");
    EXPECT_FALSE(fs::exists(marker));

    // A name that cannot be switched off on the command line: no status rather than its program.
    git({"config", "filter.a=b.clean", command});
    // With git -c the key ends at the first equals sign, so filter.a=b.clean= would set filter.a
    // to b.clean= and leave the driver as it was. The map then comes back empty although
    // tracked.txt is still changed: an empty map with is_repo true does not prove a clean tree.
    got = status(repo);
    EXPECT_EQ(got.at("is_repo"), true);
    EXPECT_TRUE(got.at("files").as_object().empty());
    EXPECT_FALSE(fs::exists(marker));

    // The same status by a plain git does run it (and then fails on the required filter).
    git({"status", "--porcelain"}, false);
    EXPECT_TRUE(fs::exists(marker));
}

}  // namespace
}  // namespace quillora::local_test
