// Where a download the page starts is saved: the suggested name as one safe segment, and a free
// name beside files that already exist.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/downloads.hpp"

namespace quillora::shell {
namespace {

namespace fs = std::filesystem;

TEST(ShellDownloads, SuggestedNamesBecomeOneSafeSegment) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"quillora-active-transfers-1700000000000.txt", "quillora-active-transfers-1700000000000.txt"},
        {"../../.bashrc", "bashrc"},
        {"/etc/passwd", "passwd"},
        {"..\\..\\win.ini", "win.ini"},
        {"..", "download"},
        {"", "download"},
        {"a\nb\tc\x7f.txt", "abc.txt"},
        {" . hidden", "hidden"},
        {"ünïcødé ✓.txt", "ünïcødé ✓.txt"},
    };
    for (auto [in, out] : cases) EXPECT_EQ(safe_download_name(in), out) << in;
    // A long name is cut at 255 bytes, never inside a character.
    std::string long_name;
    for (int i = 0; i < 200; ++i) long_name += "é";
    const std::string cut = safe_download_name(long_name);
    EXPECT_LE(cut.size(), 255u);
    EXPECT_EQ(cut.size() % 2, 0u);
}

TEST(ShellDownloads, ExistingFilesAreNeverOverwritten) {
    const fs::path dir = fs::temp_directory_path() / ("quillora-downloads-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    EXPECT_EQ(free_download_path(dir, "list.txt"), dir / "list.txt");
    std::ofstream(dir / "list.txt") << "x";
    EXPECT_EQ(free_download_path(dir, "list.txt"), dir / "list (1).txt");
    std::ofstream(dir / "list (1).txt") << "x";
    EXPECT_EQ(free_download_path(dir, "list.txt"), dir / "list (2).txt");
    // A dangling link counts as taken: writing through it would land elsewhere.
    fs::create_symlink(dir / "nowhere", dir / "link.txt");
    EXPECT_EQ(free_download_path(dir, "link.txt"), dir / "link (1).txt");
    EXPECT_EQ(free_download_path(dir, "noext"), dir / "noext");
    fs::remove_all(dir);
}

}  // namespace
}  // namespace quillora::shell
