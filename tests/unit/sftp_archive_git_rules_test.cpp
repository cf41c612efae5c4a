// The shell lines of remote archives and git status, and how the git line's output is read.
#include <gtest/gtest.h>

#include "sftp/ops/archive.hpp"
#include "sftp/ops/git_status.hpp"
#include "core/remote_paths.hpp"

namespace quillora {
namespace {

// The folder is what stands before the last separator, slash or backslash. The whole run of
// separators before the name is dropped but earlier runs stay, so /srv//in//a.zip gives /srv//in.
// A trailing slash is passed over first, which makes /srv/in/ the entry in of /srv. With no folder
// part the answer is a dot.
TEST(RemoteArchiveRules, TheDefaultTargetIsTheArchivesFolder) {
    struct Case {
        const char* archive;
        const char* folder;
    } cases[] = {
        {"/srv/in/a.zip", "/srv/in"},
        {"/a.zip", "/"},
        {"a.zip", "."},
        {"", "."},
        {"/", "."},
        {"dir/a.zip", "dir"},
        {"/srv//in//a.zip", "/srv//in"},
        {"/srv/in/", "/srv"},
        {"C:\\x\\a.zip", "C:\\x"},
        {"\\a.zip", "\\"},
    };
    for (const auto& c : cases) EXPECT_EQ(archive_folder(c.archive), c.folder) << c.archive;
}

// Without the prefix a tool would read -rf as options. Absolute and empty paths pass unchanged.
// Nothing is quoted at this step: the quotes appear only in the finished command lines below.
TEST(RemoteArchiveRules, RelativeOperandsStartWithDotSlash) {
    struct Case {
        const char* path;
        const char* operand;
    } cases[] = {{"/abs", "/abs"}, {"-rf", "./-rf"}, {"a b", "./a b"}, {".", "./."}, {"", ""}, {"~", "./~"}};
    for (const auto& c : cases) EXPECT_EQ(command_operand(c.path), c.operand) << c.path;
}

// The ending is compared without regard to case and picks the tool. Zip and 7z lines chain
// alternatives with ||, so the next one runs when a tool is absent or fails, and an ending without
// its own flag, such as .gz or .rar, goes to plain tar -xf. A quote inside a name closes the
// quoting, adds an escaped quote and opens it again.
TEST(RemoteArchiveRules, ExtractionLinesByEnding) {
    struct Case {
        const char* archive;
        std::string target;
        std::string line;
    } cases[] = {
        {"/srv/it's.ZIP", "/out",
         "mkdir -p -- '/out' && (unzip -q -o '/srv/it'\\''s.ZIP' -d '/out' 2>&1 || tar -xf '/srv/it'\\''s.ZIP' -C "
         "'/out' "
         "2>&1 || python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' "
         "'/srv/it'\\''s.ZIP' '/out' 2>&1 || python -c 'import sys, zipfile; "
         "zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])' '/srv/it'\\''s.ZIP' '/out' 2>&1)"},
        {"-a.Tar.Gz", ".", "mkdir -p -- './.' && tar -xzf './-a.Tar.Gz' -C './.' 2>&1"},
        {"/x.TBZ2", "/", "mkdir -p -- '/' && tar -xjf '/x.TBZ2' -C '/' 2>&1"},
        {"/x.txz", "t", "mkdir -p -- './t' && tar -xJf '/x.txz' -C './t' 2>&1"},
        {"/x.7z", "/o", "mkdir -p -- '/o' && (7z x -y -o'/o' -- '/x.7z' 2>&1 || 7za x -y -o'/o' -- '/x.7z' 2>&1)"},
        {"/x.gz", "/o", "mkdir -p -- '/o' && tar -xf '/x.gz' -C '/o' 2>&1"},
        {"/x.rar", "/o", "mkdir -p -- '/o' && tar -xf '/x.rar' -C '/o' 2>&1"},
    };
    for (const auto& c : cases) EXPECT_EQ(remote_extract_command(c.archive, c.target), c.line) << c.archive;

    // Values trimmed; a blank target is the archive's folder.
    EXPECT_EQ(remote_extract_command(" /in/a.tar ", std::string("  ")),
              "mkdir -p -- '/in' && tar -xf '/in/a.tar' -C '/in' 2>&1");
    // The folder of a.tar is a dot, which the operand rule turns into ./. in the line.
    EXPECT_EQ(remote_extract_command("a.tar", std::nullopt), "mkdir -p -- './.' && tar -xf './a.tar' -C './.' 2>&1");
    EXPECT_EQ(remote_extract_command("/a.tar", std::string(" /o ")),
              "mkdir -p -- '/o' && tar -xf '/a.tar' -C '/o' 2>&1");
}

// The ending is judged on the name with its blanks, while the path in the line is trimmed. So
// p.zip followed by a space gets plain tar and still writes ./p.zip.
TEST(RemoteArchiveRules, CompressionLinesByTheNameAsReceived) {
    const std::vector<std::string> items{"a b", "-c", "/abs", "it's"};
    const std::string list = "'./a b' './-c' '/abs' './it'\\''s'";
    struct Case {
        const char* name;
        std::string line;
    } cases[] = {
        {"p.zip", "cd -- '/srv' && (zip -r -q './p.zip' -- " + list + " 2>&1 || python3 -m zipfile -c './p.zip' " +
                      list + " 2>&1 || bsdtar --format=zip -cf './p.zip' -- " + list + " 2>&1)"},
        {"p.tgz", "cd -- '/srv' && tar -czf './p.tgz' -- " + list + " 2>&1"},
        {"p.tar.bz2", "cd -- '/srv' && tar -cjf './p.tar.bz2' -- " + list + " 2>&1"},
        {" /o/p.TXZ", "cd -- '/srv' && tar -cJf '/o/p.TXZ' -- " + list + " 2>&1"},
        {"p.7z", "cd -- '/srv' && tar -cf './p.7z' -- " + list + " 2>&1"},
        {"p.zip ", "cd -- '/srv' && tar -cf './p.zip' -- " + list + " 2>&1"},
    };
    for (const auto& c : cases) EXPECT_EQ(remote_compress_command(" /srv ", items, c.name), c.line) << c.name;
    EXPECT_EQ(remote_compress_command("  ", items, "x.tar"), "cd -- './.' && tar -cf './x.tar' -- " + list + " 2>&1");
}

TEST(RemoteGitRules, EveryGitCallRunsWithTheSafetyOptions) {
    // The first option keeps git from taking locks it can do without, the second from using a file
    // system monitor set in the configuration. The third prints non-ASCII names as raw bytes
    // instead of octal escapes.
    const std::string git = "git --no-optional-locks -c core.fsmonitor=false -c core.quotePath=false";
    // Status is skipped when a filter.* setting comes from a scope other than system, global or
    // command: grep -qv succeeds on such a line and the : branch prints nothing. The separator is
    // already out by then, so the answer reads as a repository without listed files.
    EXPECT_EQ(remote_git_status_command("/srv/it's"),
              "cd -- '/srv/it'\\''s' 2>/dev/null && " + git + " rev-parse --show-toplevel 2>/dev/null && " + git +
                  " branch --show-current 2>/dev/null && echo '---QUILLORA_GIT_SEPARATOR---' && if " + git +
                  " config --show-scope --name-only --get-regexp '^filter\\.' 2>/dev/null | grep -qv -e '^system' -e "
                  "'^global' -e '^command'; then :; else " +
                  git + " status --porcelain=v1 -uall 2>/dev/null; fi");
    EXPECT_TRUE(remote_git_status_command("-P").starts_with("cd -- './-P' 2>/dev/null && "));
}

// Root and branch stand before the first separator, status lines after it. A file is entered as
// git printed it, joined to the root, and by its last name: d/n.txt in /srv/repo gives three keys.
TEST(RemoteGitRules, TheOutputIsReadUpToWhatTheDeadlineLetThrough) {
    using Files = std::unordered_map<std::string, std::string>;
    struct Case {
        std::string name;
        std::string output;
        bool cut;
        GitStatus status;
    } cases[] = {
        {"a whole answer",
         "/srv/repo\nmain\n---QUILLORA_GIT_SEPARATOR---\n M a.c\n?? d/n.txt\n",
         false,
         {true, "/srv/repo", "main",
          Files{{"a.c", "modified"},
                {"/srv/repo/a.c", "modified"},
                {"d/n.txt", "untracked"},
                {"/srv/repo/d/n.txt", "untracked"},
                {"n.txt", "untracked"}}}},
        {"a detached head prints no branch",
         "/srv/repo\n\n---QUILLORA_GIT_SEPARATOR---\n",
         false,
         {true, "/srv/repo", std::nullopt, {}}},
        {"a root of / joins nothing",
         "/\r\nmain\r\n---QUILLORA_GIT_SEPARATOR---\r\n?? x\r\n",
         false,
         {true, "/", "main", Files{{"x", "untracked"}}}},
        {"the status failed after the separator",
         "/r\nmain\n---QUILLORA_GIT_SEPARATOR---\n",
         false,
         {true, "/r", "main", {}}},
        {"no separator: not a working tree", "/r\n", false, {}},
        {"an empty header", "\n  \n---QUILLORA_GIT_SEPARATOR---\n?? x\n", false, {}},
        {"a finished unterminated last line counts",
         "/r\nmain\n---QUILLORA_GIT_SEPARATOR---\n?? a\n?? bc",
         false,
         {true, "/r", "main",
          Files{{"a", "untracked"}, {"/r/a", "untracked"}, {"bc", "untracked"}, {"/r/bc", "untracked"}}}},
        {"a cut last line is dropped",
         "/r\nmain\n---QUILLORA_GIT_SEPARATOR---\n?? a\n?? long-name.t",
         true,
         {true, "/r", "main", Files{{"a", "untracked"}, {"/r/a", "untracked"}}}},
        {"a cut inside the separator", "/r\nmain\n---QUILLORA_GIT_SEP", true, {}},
        {"further separators are ignored",
         "/r\nb\n---QUILLORA_GIT_SEPARATOR---\n?? a\n---QUILLORA_GIT_SEPARATOR---\n?? z\n",
         false,
         {true, "/r", "b", Files{{"a", "untracked"}, {"/r/a", "untracked"}}}},
    };
    for (const auto& c : cases) {
        GitStatus got = parse_remote_git_output(c.output, c.cut);
        EXPECT_EQ(got.is_repo, c.status.is_repo) << c.name;
        EXPECT_EQ(got.root, c.status.root) << c.name;
        EXPECT_EQ(got.branch, c.status.branch) << c.name;
        EXPECT_EQ(got.files, c.status.files) << c.name;
    }
}

}  // namespace
}  // namespace quillora
