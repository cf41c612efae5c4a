// What every file the app keeps for itself must survive: whatever an earlier crash or another
// program left at its temporary name. Shared by the stores that write such files.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

namespace quillora::testing_support {

inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline unsigned mode_of(const std::filesystem::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Runs `write` (which must succeed) after each kind of leftover at `temporary`, and checks that the
// store reads back what it wrote (`reads_back`), that the target ends up a regular file of mode 0600
// and that nothing was written where a link led. `elsewhere` is a scratch folder outside the
// target's own.
inline void expect_written_privately_past_leftovers(const std::filesystem::path& target,
                                                    const std::filesystem::path& temporary,
                                                    const std::filesystem::path& elsewhere,
                                                    const std::function<bool()>& write,
                                                    const std::function<bool()>& reads_back) {
    namespace fs = std::filesystem;
    fs::create_directories(elsewhere);
    const fs::path decoy = elsewhere / "decoy";
    const fs::path missing = elsewhere / "would-be-created";
    struct Leftover {
        const char* what;
        std::function<void()> place;
    } leftovers[] = {
        {"a stale world-readable file",
         [&] {
             std::ofstream(temporary, std::ios::binary) << "stale";
             fs::permissions(temporary, fs::perms(0644));
         }},
        {"a link to someone's file",
         [&] {
             std::ofstream(decoy, std::ios::binary) << "decoy";
             fs::permissions(decoy, fs::perms(0644));
             fs::create_symlink(decoy, temporary);
         }},
        {"a link to a file not yet there", [&] { fs::create_symlink(missing, temporary); }},
    };
    for (const auto& leftover : leftovers) {
        SCOPED_TRACE(leftover.what);
        leftover.place();
        ASSERT_TRUE(write());
        EXPECT_FALSE(fs::is_symlink(target));
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(target)));
        EXPECT_EQ(mode_of(target), 0600u);
        EXPECT_TRUE(reads_back());
        EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
        EXPECT_FALSE(fs::exists(missing));
        if (fs::exists(decoy)) {
            EXPECT_EQ(slurp(decoy), "decoy");
            EXPECT_EQ(mode_of(decoy), 0644u);
        }
    }
}

}  // namespace quillora::testing_support
