// The key a local file takes in the transfer queue: every spelling of one file gives one key, so
// that two transfers to it take turns; other files never share it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "commands/transfer_targets.hpp"
#include "support/local_tools.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

std::string key_of(const fs::path& path) { return local_target(path, TargetQueue::Use::Write).key; }

TEST(LocalTargets, EverySpellingOfOneFileIsOneKeyAndOtherFilesAreNot) {
    test::TempDir tmp;
    const fs::path folder = tmp.path / "folder";
    fs::create_directories(folder / "inner");
    std::ofstream(folder / "file.bin") << "x";
    std::ofstream(folder / "other.bin") << "y";
    fs::create_directory_symlink(folder, tmp.path / "folder-link");
    fs::create_symlink(folder / "file.bin", folder / "file-link");
    fs::create_directory_symlink(folder / "inner", tmp.path / "inner-link");

    const std::string file = key_of(folder / "file.bin");
    const fs::path same[] = {
        folder / "." / "file.bin",
        tmp.path / "folder-link" / "file.bin",  // through a linked folder
        folder / "file-link",                   // a link to the file
        folder / "inner" / ".." / "file.bin",
        tmp.path / "inner-link" / ".." / "file.bin",  // ".." from a link's target, not lexically
    };
    for (const auto& path : same) EXPECT_EQ(key_of(path), file) << path;
    EXPECT_NE(key_of(tmp.path / "inner-link" / ".." / "folder" / "file.bin"), file);  // no such file
    EXPECT_NE(key_of(folder / "other.bin"), file);
    EXPECT_NE(key_of(folder / "inner" / "file.bin"), file);

    // A download's file that is not there yet: by its folder, which every spelling shares.
    EXPECT_EQ(key_of(folder / "new.bin"), key_of(tmp.path / "folder-link" / "new.bin"));
    // Nor its folder: by the path, "." pieces and all spellings of the part that is there aside.
    EXPECT_EQ(key_of(folder / "missing" / "new.bin"), key_of(tmp.path / "folder-link" / "missing" / "." / "new.bin"));
    EXPECT_NE(key_of(folder / "missing" / "new.bin"), key_of(folder / "missing" / "other.bin"));
}

TEST(LocalTargets, AFilesKeyStaysWhenItsFolderIsCreated) {
    // A download takes its key, then makes the folder: a transfer that comes later must wait for it.
    test::TempDir tmp;
    fs::create_directory_symlink(tmp.path, tmp.path.string() + "-link");
    const fs::path spellings[] = {tmp.path / "fresh" / "deeper" / "file.bin",
                                  tmp.path.string() + "-link/fresh/./deeper/file.bin"};
    std::vector<std::string> before;
    for (const auto& path : spellings) before.push_back(key_of(path));
    fs::create_directories(tmp.path / "fresh" / "deeper");
    for (std::size_t i = 0; i < std::size(spellings); ++i) {
        EXPECT_EQ(before[i], before[0]) << spellings[i];
        EXPECT_EQ(key_of(spellings[i]), before[0]) << spellings[i];
    }
    fs::remove(tmp.path.string() + "-link");
}

}  // namespace
}  // namespace quillora
