// Shared fixture of the local pane tests: a private temporary tree, HOME pointed into it, and
// calls through the in-process command bridge.
#pragma once
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "core/dispatcher.hpp"
#include "core/json.hpp"
#include "support/recording_app.hpp"

namespace quillora::local_test {

namespace fs = std::filesystem;

// Opens every folder of a tree before it is entered, so the whole tree can be removed.
inline void make_tree_writable(const fs::path& folder) {
    ::chmod(folder.c_str(), 0700);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.is_directory(ec) && !entry.is_symlink(ec)) make_tree_writable(entry.path());
}

inline void write_file(const fs::path& path, std::string_view content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct LocalTest : ::testing::Test {
    AppState state;
    testing::RecordingApp app;
    fs::path root;
    fs::path home;

    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quillora-local-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = fs::canonical(pattern);
        home = root / "home";
        fs::create_directory(home);
        ::setenv("HOME", home.c_str(), 1);
    }

    void TearDown() override {
        make_tree_writable(root);
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    fs::path at(std::string_view relative) const { return root / relative; }

    CommandReply call(std::string_view name, const json::object& args) {
        return invoke(state, app, name, json::serialize(args));
    }
    // The reply's value; a failed call fails the test.
    json::value ok(std::string_view name, const json::object& args) {
        CommandReply reply = call(name, args);
        EXPECT_TRUE(reply.ok) << name << ": " << reply.error;
        return reply.ok ? json::parse(reply.json) : json::value();
    }
    // The error text; a successful call fails the test.
    std::string error(std::string_view name, const json::object& args) {
        CommandReply reply = call(name, args);
        EXPECT_FALSE(reply.ok) << name << " answered " << reply.json;
        return reply.error;
    }
};

// A private folder on another device than `near` (a tmpfs beside a disk), when there is one.
inline std::optional<fs::path> folder_on_other_device(const fs::path& near) {
    struct stat here {
    }, shm{};
    if (::stat(near.c_str(), &here) != 0 || ::stat("/dev/shm", &shm) != 0 || here.st_dev == shm.st_dev)
        return std::nullopt;
    std::string pattern = "/dev/shm/quillora-local-XXXXXX";
    if (!::mkdtemp(pattern.data())) return std::nullopt;
    return fs::path(pattern);
}

inline json::array texts(std::initializer_list<std::string> items) {
    json::array out;
    for (const auto& item : items) out.emplace_back(item);
    return out;
}

}  // namespace quillora::local_test
