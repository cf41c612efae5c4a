#pragma once
// Helpers of the tests around local programs: a scratch folder, a condition waited for, whole
// trees compared, and repositories built with the real git.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "platform/process.hpp"

namespace quillora::test {

// A fresh folder of the test's own, removed with everything in it at the end.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillora-test-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TempDir() { std::filesystem::remove_all(path); }
};

// `size` bytes that a seed always makes the same.
inline std::string random_bytes(std::size_t size, std::uint32_t seed) {
    std::string bytes(size, '\0');
    std::independent_bits_engine<std::mt19937, 8, unsigned> random(seed);
    std::generate(bytes.begin(), bytes.end(), [&] { return static_cast<char>(random()); });
    return bytes;
}

// Waits, generously, for what another process brings about.
template <class Fn>
bool eventually(Fn condition) {
    for (int i = 0; i < 600; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// Relative path -> content of a whole tree: "<dir>" for a folder, "-> target" for a link.
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::map<std::string, std::string> tree;
    std::error_code error;
    for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        // lexically: fs::relative would follow a link and file it under what it points to
        std::string& entry = tree[it->path().lexically_relative(folder).string()];
        if (it->is_symlink()) {
            entry = "-> " + fs::read_symlink(it->path()).string();
        } else if (it->is_directory()) {
            entry = "<dir>";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            entry.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    }
    return tree;
}

// git in `repo` with a fixed identity; a failure fails the test unless it is expected.
inline platform::ProcessExit run_git(const std::filesystem::path& repo, const std::vector<std::string>& args,
                                     bool must_succeed = true) {
    std::vector<std::string> argv{"git", "-c", "user.name=Test", "-c", "user.email=test@example.invalid"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto ran = platform::run_process({argv, repo});
    EXPECT_TRUE(ran) << ran.error();
    if (must_succeed && ran) {
        EXPECT_TRUE(ran->succeeded()) << args.front() << ": " << ran->err;
    }
    return ran ? *ran : platform::ProcessExit{};
}

// The git status of a folder outside any working tree.
inline json::object not_a_repo() {
    return {{"is_repo", false}, {"root", nullptr}, {"branch", nullptr}, {"files", json::object()}};
}

}  // namespace quillora::test
