// A file replaced whole through a hidden sibling: what the sibling is while it is written, what the
// replaced file keeps, and the targets that are no file to replace.
#include <sys/stat.h>
#include <unistd.h>

#include "local/replacement.hpp"
#include "local_support.hpp"

namespace quillora::local_test {
namespace {

using ReplacementTest = LocalTest;

// The keyword is needed because stat is also the name of a function. Links are followed, and a
// failed call is recorded and gives a zeroed struct.
struct stat stat_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st;
}

// Hidden entries count too, so a sibling left behind shows up as one too many.
std::size_t entries_in(const fs::path& folder) {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Writes `content` through a replacement of `target` and puts it in place.
void replace_with(const fs::path& target, std::string_view content) {
    // The order matters: create the sibling, write it, take over the mode while the descriptor is
    // open, close it, and only then put it in place.
    auto created = local::create_replacement(target);
    ASSERT_TRUE(created) << local::os_error_text(created.error());
    auto& [fd, replacement] = *created;
    // While it stands in for an existing file the sibling is private to its owner, whatever mode
    // that file has. A new file gets 0644, which is 0666 less a umask of 022.
    EXPECT_EQ(stat_of(replacement.sibling).st_mode & 07777, replacement.replaced ? 0600u : 0644u);
    // In the same folder the two are on one file system, so a rename can put the sibling in place.
    EXPECT_EQ(replacement.sibling.parent_path(), replacement.target.parent_path());
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    local::take_replaced_mode(fd, replacement);
    ASSERT_EQ(::close(fd), 0);
    ASSERT_TRUE(local::put_replacement_in_place(replacement));
}

TEST_F(ReplacementTest, TheReplacedFileKeepsItsModeButNotItsSetIdBits) {
    // The expected 0644 depends on the umask, so it is fixed here and restored at the end.
    const mode_t saved = ::umask(022);
    // Mode before and after. The sticky bit of 01644 stays, while set-user-id and set-group-id go:
    // 04755 becomes 0755, and 02750 becomes 0750.
    const std::pair<mode_t, mode_t> cases[] = {
        {0640, 0640}, {0600, 0600}, {0755, 0755}, {01644, 01644}, {04755, 0755}, {02750, 0750},
    };
    for (const auto& [before, after] : cases) {
        SCOPED_TRACE(before);
        // to_string writes decimal, so mode 0640 gives the folder "mode-416"; the names only have
        // to differ.
        const fs::path folder = at("mode-" + std::to_string(before));
        fs::create_directory(folder);
        write_file(folder / "f", "old");
        ASSERT_EQ(::chmod((folder / "f").c_str(), before), 0);
        replace_with(folder / "f", "new");
        EXPECT_EQ(read_file(folder / "f"), "new");
        EXPECT_EQ(stat_of(folder / "f").st_mode & 07777, after);
        // One entry means that the sibling has taken the target's name and is not lying beside it.
        EXPECT_EQ(entries_in(folder), 1u);
    }
    // Nothing there: a new file as any other, its folders made.
    replace_with(at("new/sub/f"), "fresh");
    EXPECT_EQ(read_file(at("new/sub/f")), "fresh");
    EXPECT_EQ(stat_of(at("new/sub/f")).st_mode & 07777, 0644u);
    EXPECT_EQ(entries_in(at("new/sub")), 1u);
    ::umask(saved);
}

TEST_F(ReplacementTest, TheReplacedFileKeepsItsOwnerWhereTheSystemAllows) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root may give a file to another user";
    write_file(at("theirs"), "old");
    // Owner and group are plain numbers to the system, so no such account has to exist.
    ASSERT_EQ(::chown(at("theirs").c_str(), 12345, 23456), 0);
    replace_with(at("theirs"), "new");
    EXPECT_EQ(stat_of(at("theirs")).st_uid, 12345u);
    EXPECT_EQ(stat_of(at("theirs")).st_gid, 23456u);
}

TEST_F(ReplacementTest, AFolderOrASpecialFileIsNoFileToReplaceAndADiscardLeavesTheTarget) {
    fs::create_directory(at("folder"));
    ASSERT_EQ(::mkfifo(at("fifo").c_str(), 0644), 0);
    // A folder gives a system error number, while a special file gives the module's own code, so
    // callers must expect both kinds.
    const std::pair<const char*, int> refused[] = {{"folder", EISDIR}, {"fifo", local::kSpecialFile}};
    for (const auto& [name, error] : refused) {
        SCOPED_TRACE(name);
        auto created = local::create_replacement(at(name));
        ASSERT_FALSE(created);
        EXPECT_EQ(created.error(), error);
    }
    // The refusal came before any sibling was created inside the folder.
    EXPECT_EQ(entries_in(at("folder")), 0u);

    write_file(at("kept"), "old");
    auto created = local::create_replacement(at("kept"));
    ASSERT_TRUE(created);
    ::close(created->first);
    // Discarding is given only the replacement and not the descriptor, so the caller closes that
    // itself.
    local::discard_replacement(created->second);
    EXPECT_EQ(read_file(at("kept")), "old");
    EXPECT_FALSE(fs::exists(created->second.sibling));
}

}  // namespace
}  // namespace quillora::local_test
