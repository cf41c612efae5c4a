// Folder paths of FTP folder creation: their normal form and the prefixes the parent walk makes.
#include <gtest/gtest.h>

#include "ftp/remote_ops.hpp"

namespace quillora {
namespace {

TEST(FtpFolderPaths, NormalFormAndPrefixes) {
    struct Case {
        const char* path;
        const char* normal;
        std::vector<std::string> prefixes;
    } cases[] = {
        {"/a/b/c", "/a/b/c", {"/a", "/a/b", "/a/b/c"}},
        {"  dir\\sub\\ ", "dir/sub", {"dir", "dir/sub"}},
        {"a//b/", "a//b", {"a", "a/b"}},
        {"//x///", "//x", {"/x"}},
        {" / ", "", {}},
        {"///", "", {}},
        {"", "", {}},
    };
    for (const auto& c : cases) {
        const std::string normal = normalize_ftp_dir_path(c.path);
        EXPECT_EQ(normal, c.normal) << c.path;
        EXPECT_EQ(ftp_dir_prefixes(normal), c.prefixes) << c.path;
    }
}

}  // namespace
}  // namespace quillora
