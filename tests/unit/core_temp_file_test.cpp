// Private temporary files: each its own, 0600 in the private folder, gone with its owner.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/folders.hpp"
#include "platform/temp_file.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

TEST(TempFile, IsPrivateDistinctAndRemovedWithItsOwner) {
    // Declared outside the block so that the paths outlive the owners and can be checked after
    // both files should be gone.
    fs::path first_path, second_path;
    {
        auto first = platform::TempFile::create("quillora-test-");
        auto second = platform::TempFile::create("quillora-test-");
        ASSERT_TRUE(first && second) << (first ? second.error() : first.error());
        first_path = first->path();
        second_path = second->path();
        EXPECT_NE(first_path, second_path);
        EXPECT_EQ(first_path.parent_path(), platform::temp_dir());
        EXPECT_TRUE(first_path.filename().string().starts_with("quillora-test-"));
        struct stat st {};
        // lstat does not follow links, so a symbolic link at this path would fail the regular-file
        // check.
        ASSERT_EQ(::lstat(first_path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        // Written through the descriptor and measured through the path, which shows that both
        // refer to the same file.
        EXPECT_EQ(::write(first->fd(), "abc", 3), 3);
        EXPECT_EQ(fs::file_size(first_path), 3u);

        platform::TempFile moved = std::move(*second);  // one owner: removed once, by the new one
        EXPECT_EQ(moved.path(), second_path);
        EXPECT_TRUE(fs::exists(second_path));
    }
    // The block has ended: first and moved have removed their files, and the moved-from second had
    // none left to remove.
    EXPECT_FALSE(fs::exists(first_path));
    EXPECT_FALSE(fs::exists(second_path));
}

}  // namespace
}  // namespace quillora
