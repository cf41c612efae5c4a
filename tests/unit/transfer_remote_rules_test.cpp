// The pure rules of the remote-to-remote transfer: how its paths are cleaned, and the one shell
// command of the copy by the server, run here by a real shell on awkward names.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "remote/remote_to_remote.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

TEST(RemoteTransferPaths, TrimsBlanksAndTurnsBackslashesOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"  \\srv\\data\\a.txt ", "/srv/data/a.txt"},
        {"\t/a b/c.txt\n", "/a b/c.txt"},
        {"/x//y/./z/../w", "/x//y/./z/../w"},  // nothing else changes
        {"\u3000/wide\u3000", "/wide"},        // Unicode blanks too
        {"   ", ""},
    };
    for (auto [given, expected] : cases) EXPECT_EQ(normalize_transfer_path(given), expected) << given;
}

TEST(ServerCopyCommand, MakesTheFolderOnlyWhenThePathNamesOneBelowTheRoot) {
    EXPECT_EQ(server_copy_command("/s/a", "/d/e/b"),
              "mkdir -p -- '/d/e' && (cp -RPp -- '/s/a' '/d/e/b' || cp -r -- '/s/a' '/d/e/b')");
    EXPECT_EQ(server_copy_command("/s/a", "/b"), "cp -RPp -- '/s/a' '/b' || cp -r -- '/s/a' '/b'");
    EXPECT_EQ(server_copy_command("a", "b"), "cp -RPp -- 'a' 'b' || cp -r -- 'a' 'b'");
    EXPECT_EQ(server_copy_command("/it's", "/d/x'y"),
              "mkdir -p -- '/d' && (cp -RPp -- '/it'\\''s' '/d/x'\\''y' || cp -r -- '/it'\\''s' '/d/x'\\''y')");
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The command as a login shell runs it, on names a shell would otherwise split, expand or read
// as options.
TEST(ServerCopyCommand, CopiesAwkwardNamesIntactUnderARealShell) {
    const fs::path root = fs::temp_directory_path() / ("quillora-server-copy-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root);
    const char* names[] = {"it's a file.txt", "-rf", "$(touch pwned)", "star * and ; semi", "back\\slash"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const fs::path src = root / "src" / name;
        fs::create_directories(src.parent_path());
        std::ofstream(src, std::ios::binary) << "bytes of " << name;
        const fs::path dest = root / "new dir" / name / name;
        const std::string command = "cd '" + root.string() + "' && " + server_copy_command(src.string(), dest.string());
        const int status = std::system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << command;
        EXPECT_EQ(read_all(dest), read_all(src));
    }
    EXPECT_FALSE(fs::exists(root / "pwned"));
    fs::remove_all(root);
}

}  // namespace
}  // namespace quillora
