#pragma once
// Folders and files moved as the window moves them, over any session: the file commands of a
// transfer, a crawl's plan with its folders made first, and the files run through the transfer
// gate `width` at a time.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "core/dispatcher.hpp"
#include "core/json.hpp"

namespace quillora::test {

struct WindowTransfers {
    // Runs one command with these arguments through the dispatcher.
    std::function<CommandReply(std::string_view command, json::object args)> call;
    int next_transfer = 0;

    // An upload's arguments carry the size of the local file, a download's none.
    json::object file_args(const std::string& id, const std::filesystem::path& remote,
                           const std::filesystem::path& local_path) {
        json::object args{{"sessionId", id},
                          {"transferId", fmt::format("kinds-{}", ++next_transfer)},
                          {"remotePath", remote.string()},
                          {"localPath", local_path.string()}};
        if (std::filesystem::exists(local_path)) args["fileSize"] = std::filesystem::file_size(local_path);
        return args;
    }
    // The file commands of a crawl's plan, for the transfer gate.
    json::array planned_files(const std::string& id, const json::value& plan) {
        json::array files;
        for (const auto& f : plan.at("files").as_array())
            files.push_back(file_args(id, std::string(f.at("remote_path").as_string()),
                                      std::string(f.at("local_path").as_string())));
        return files;
    }
    json::array gate_run(const std::string& gate, std::string_view command, json::array files, int width) {
        auto reply = call("transfer_gate_run",
                          {{"gate", gate}, {"width", width}, {"command", command}, {"files", std::move(files)}});
        EXPECT_TRUE(reply.ok) << reply.error;
        return reply.ok ? json::parse(reply.json).as_array() : json::array{};
    }
    static void expect_all_ended_well(const json::array& ends, std::size_t count) {
        EXPECT_EQ(ends.size(), count);
        for (const auto& end : ends) EXPECT_TRUE(end.as_object().at("error").is_null()) << json::serialize(end);
    }

    // A local folder into the remote folder `into`, as a drop on the remote pane sends it.
    void upload_tree(const std::string& id, const std::filesystem::path& tree, const std::filesystem::path& into,
                     std::size_t file_count) {
        auto crawled =
            call("sftp_crawl_local_paths",
                 {{"paths", json::array{tree.string()}}, {"targetRemoteDir", into.string()}, {"crawlId", "up"}});
        ASSERT_TRUE(crawled.ok) << crawled.error;
        const json::value plan = json::parse(crawled.json);
        json::array folders;
        for (const auto& d : plan.at("directories").as_array()) folders.push_back(d.at("remote_path"));
        auto made = call("sftp_batch_create_remote_dirs", {{"sessionId", id}, {"paths", folders}});
        ASSERT_TRUE(made.ok) << made.error;
        expect_all_ended_well(gate_run("up", "sftp_upload", planned_files(id, plan), 10), file_count);
    }
    // A remote folder into the local folder `into`, as a drop on the local pane sends it.
    void download_tree(const std::string& id, const std::filesystem::path& tree, const std::filesystem::path& into,
                       std::size_t file_count) {
        auto crawled = call("sftp_crawl_remote_paths", {{"sessionId", id},
                                                        {"paths", json::array{tree.string()}},
                                                        {"targetLocalDir", into.string()},
                                                        {"crawlId", "down"}});
        ASSERT_TRUE(crawled.ok) << crawled.error;
        const json::value plan = json::parse(crawled.json);
        json::array folders;
        for (const auto& d : plan.at("directories").as_array()) folders.push_back(d.at("local_path"));
        auto made = call("sftp_batch_create_local_dirs", {{"paths", folders}});
        ASSERT_TRUE(made.ok) << made.error;
        expect_all_ended_well(gate_run("down", "sftp_download", planned_files(id, plan), 10), file_count);
    }
};

}  // namespace quillora::test
