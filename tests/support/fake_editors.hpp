#pragma once
// Editors that only record what they were asked to open: a private runtime folder (where
// external edits are staged, so the staging folders of parallel tests never meet), and in it a
// bin folder first on PATH with fake "code", "zed" and "xdg-open" that append their arguments
// to a log of their own. Construct it before the first edit starts; it puts PATH back and
// removes the folder when it goes.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/json.hpp"
#include "support/recording_app.hpp"

namespace quillora::test {

// The statuses the external edits announced, in order.
inline std::vector<std::string> edit_statuses(const quillora::testing::RecordingApp& app) {
    std::vector<std::string> out;
    for (const auto& p : app.payloads("external-edit:status"))
        out.emplace_back(json::parse(p).as_object().at("status").as_string());
    return out;
}

// Waits, generously, until the edits announced `count` statuses.
inline bool wait_for_edit_statuses(const quillora::testing::RecordingApp& app, std::size_t count) {
    return app.wait_until([&](const auto& a) { return edit_statuses(a).size() >= count; }, std::chrono::seconds(20));
}

struct FakeEditors {
    std::filesystem::path runtime, bin;
    std::string saved_path;
    std::size_t opened = 0;  // the edits open_and_save started

    explicit FakeEditors(const std::string& tag)
        : runtime(std::filesystem::temp_directory_path() / (tag + "-" + std::to_string(::getpid()))),
          bin(runtime / "bin"),
          saved_path(std::getenv("PATH") ? std::getenv("PATH") : "") {
        std::filesystem::remove_all(runtime);
        std::filesystem::create_directories(bin);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
        for (const char* editor : {"code", "zed", "xdg-open"}) add(editor);
        ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    }
    ~FakeEditors() {
        ::setenv("PATH", saved_path.c_str(), 1);
        std::error_code ec;
        std::filesystem::remove_all(runtime, ec);
    }
    FakeEditors(const FakeEditors&) = delete;
    FakeEditors& operator=(const FakeEditors&) = delete;

    void add(const std::string& name) const {
        const auto script = bin / name;
        std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << (runtime / (name + ".log")).string()
                              << "'\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }

    // Opens a remote file in the fake "code" as the remote pane does, checks the staged copy
    // holds `before` and saves `after` over it in one write, as an editor saves; the edit's
    // record once its upload ended, or null. The statuses seen so far are cleared first.
    json::value open_and_save(const std::function<CommandReply(std::string_view, json::object)>& call,
                              quillora::testing::RecordingApp& app, const std::string& session,
                              const std::string& remote, const std::string& before, const std::string& after) {
        app.clear();
        auto started = call("sftp_start_external_edit",
                            {{"sessionId", session}, {"remotePath", remote}, {"preferredEditor", "code"}});
        EXPECT_TRUE(started.ok) << started.error;
        if (!started.ok) return nullptr;
        json::value record = json::parse(started.json);
        const std::filesystem::path copy(std::string(record.at("local_path").as_string()));
        std::ifstream in(copy, std::ios::binary);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), before);
        EXPECT_TRUE(log("code", ++opened).ends_with(copy.string() + "\n"));
        std::ofstream(copy, std::ios::binary | std::ios::trunc) << after;
        const bool ended = wait_for_edit_statuses(app, 2);
        EXPECT_TRUE(ended);
        EXPECT_EQ(edit_statuses(app), (std::vector<std::string>{"syncing", "synced"}));
        return ended ? record : nullptr;
    }

    // The arguments the editor got, one line per start, waited for until it started `starts` times.
    std::string log(const std::string& name, std::size_t starts) const {
        auto read = [&] {
            std::ifstream in(runtime / (name + ".log"), std::ios::binary);
            return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        };
        for (int i = 0; i < 200; ++i) {
            std::string text = read();
            if (static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= starts) return text;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return read();
    }
};

}  // namespace quillora::test
