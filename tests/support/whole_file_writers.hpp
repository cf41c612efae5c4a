#pragma once
// The three ways a whole file reaches a server as a user makes them, on any session: the editor's
// save (sftp_write_file_text), the upload of an external edit after the editor saved its copy,
// and the upload of a directory watcher after a file of its folder changed. Each answers "" or
// the error the user is shown. External edits start a fake editor that only records its start;
// the private temporary folder keeps this test's staging folders its own.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/dispatcher.hpp"
#include "core/json.hpp"
#include "support/recording_app.hpp"

namespace quillora::test {

enum class Writer { EditorSave, ExternalEdit, DirWatcher };

inline const char* writer_name(Writer writer) {
    switch (writer) {
        case Writer::EditorSave: return "editor save";
        case Writer::ExternalEdit: return "external edit";
        case Writer::DirWatcher: return "directory watcher";
    }
    return "?";
}

// A scratch folder of this test process's own.
inline std::filesystem::path scratch_folder() {
    return std::filesystem::temp_directory_path() / ("quillora-writers-" + std::to_string(::getpid()));
}

inline const std::vector<Writer> kAllWriters{Writer::EditorSave, Writer::ExternalEdit, Writer::DirWatcher};

class WholeFileWriters {
public:
    WholeFileWriters(AppState& state, quillora::testing::RecordingApp& app, std::filesystem::path scratch)
        : state_(state), app_(app), scratch_(std::move(scratch)) {
        std::filesystem::create_directories(scratch_ / "runtime" / "bin");
        ::setenv("XDG_RUNTIME_DIR", (scratch_ / "runtime").c_str(), 1);
        const auto editor = scratch_ / "runtime" / "bin" / "code";
        std::ofstream(editor) << "#!/bin/sh\nexit 0\n";
        std::filesystem::permissions(editor, std::filesystem::perms::owner_all);
        saved_path_ = ::getenv("PATH");
        ::setenv("PATH", ((scratch_ / "runtime" / "bin").string() + ":" + saved_path_).c_str(), 1);
    }
    ~WholeFileWriters() {
        ::setenv("PATH", saved_path_.c_str(), 1);
        std::error_code ignored;
        std::filesystem::remove_all(scratch_, ignored);
    }
    WholeFileWriters(const WholeFileWriters&) = delete;
    WholeFileWriters& operator=(const WholeFileWriters&) = delete;

    // `content` written to `remote` (a path with a folder) the writer's way; "" or the error.
    // `before_wait`, when given, runs once the writer has begun (the local copy is written).
    std::string write(Writer writer, const std::string& session, const std::string& remote, const std::string& content,
                      const std::function<void()>& before_wait = {}) {
        switch (writer) {
            case Writer::EditorSave: {
                auto reply =
                    call("sftp_write_file_text", {{"sessionId", session}, {"path", remote}, {"content", content}});
                return reply.ok ? std::string() : reply.error;
            }
            case Writer::ExternalEdit: return external_edit(session, remote, content, before_wait);
            case Writer::DirWatcher: return dir_watcher(session, remote, content, before_wait);
        }
        return "?";
    }

private:
    CommandReply call(std::string_view name, const json::object& args) {
        return invoke(state_, app_, name, json::serialize(args));
    }

    // The last event of `name` whose `key` is `value` and whose status is one of `ends`, waited for.
    std::optional<json::object> wait_end(const std::string& name, const std::string& key, const std::string& value,
                                         std::size_t seen_before, const std::vector<std::string>& ends) {
        auto ended = [&]() {
            std::vector<json::object> found;
            for (const auto& payload : app_.payloads(name)) {
                auto event = json::parse(payload).as_object();
                if (event.at(key).as_string() != value) continue;
                for (const auto& end : ends)
                    if (event.at("status").as_string() == end) found.push_back(event);
            }
            return found;
        };
        // Generous: a large file over a loaded machine.
        app_.wait_until([&](const auto&) { return ended().size() > seen_before; }, std::chrono::seconds(240));
        auto found = ended();
        if (found.size() <= seen_before) return std::nullopt;
        return found.back();
    }
    std::size_t ends_so_far(const std::string& name, const std::string& key, const std::string& value,
                            const std::vector<std::string>& ends) {
        std::size_t n = 0;
        for (const auto& payload : app_.payloads(name)) {
            auto event = json::parse(payload).as_object();
            if (event.at(key).as_string() != value) continue;
            for (const auto& end : ends) n += event.at("status").as_string() == end;
        }
        return n;
    }

    std::string external_edit(const std::string& session, const std::string& remote, const std::string& content,
                              const std::function<void()>& before_wait) {
        auto started = call("sftp_start_external_edit",
                            {{"sessionId", session}, {"remotePath", remote}, {"preferredEditor", "code"}});
        if (!started.ok) return "start failed: " + started.error;
        auto record = json::parse(started.json).as_object();
        const std::string id(record.at("id").as_string());
        const std::vector<std::string> ends{"synced", "error"};
        const std::size_t before = ends_so_far("external-edit:status", "id", id, ends);
        std::ofstream(std::string(record.at("local_path").as_string()), std::ios::binary) << content;
        if (before_wait) before_wait();
        auto end = wait_end("external-edit:status", "id", id, before, ends);
        (void)call("sftp_stop_external_edit", {{"editId", id}});
        if (!end) return "no upload came";
        if (end->at("status").as_string() == "synced") return "";
        return std::string(end->at("error").as_string());
    }

    std::string dir_watcher(const std::string& session, const std::string& remote, const std::string& content,
                            const std::function<void()>& before_wait) {
        const std::size_t slash = remote.rfind('/');
        const std::string folder = remote.substr(0, slash);
        const std::string name = remote.substr(slash + 1);
        const auto local = scratch_ / ("watched-" + std::to_string(++watchers_));
        std::filesystem::create_directories(local);
        auto started = call("sftp_start_dir_watcher",
                            {{"sessionId", session}, {"localDir", local.string()}, {"remoteDir", folder}});
        if (!started.ok) return "start failed: " + started.error;
        const json::value id = json::parse(started.json).as_object().at("id");
        const std::vector<std::string> ends{"uploaded", "error"};
        const std::size_t before = ends_so_far("dir-watcher:event", "remote_path", remote, ends);
        std::ofstream(local / name, std::ios::binary) << content;
        if (before_wait) before_wait();
        auto end = wait_end("dir-watcher:event", "remote_path", remote, before, ends);
        (void)call("sftp_stop_dir_watcher", {{"watcherId", id}});
        if (!end) return "no upload came";
        if (end->at("status").as_string() == "uploaded") return "";
        return std::string(end->at("error").as_string());
    }

    AppState& state_;
    quillora::testing::RecordingApp& app_;
    std::filesystem::path scratch_;
    std::string saved_path_;
    int watchers_ = 0;
};

// Names in a server's folder that a write put beside its target.
inline std::vector<std::string> siblings_left(const std::filesystem::path& folder) {
    std::vector<std::string> left;
    std::error_code error;
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().string();
        if (name.find(".quillora-") != std::string::npos) left.push_back(name);
    }
    return left;
}

}  // namespace quillora::test
