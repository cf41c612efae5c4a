// The walks over SFTP against a server whose trees never end (tests/tools/endless_sftp_server.py):
// a folder whose READDIR never ends, and folders that are their own children. Every walk answers
// within its bound while this process stays small.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/walk_limits.hpp"
#include "support/port_child.hpp"
#include "support/ssh_fixture.hpp"

namespace quillora {
namespace {

using namespace std::chrono_literals;
using test::peer;

constexpr std::uint64_t kMostResidentBytes = 1536ull * 1024 * 1024;
// Far beyond what any walk here needs on a loaded machine; a walk without end never answers.
constexpr auto kAnswerBound = 200s;

std::uint64_t resident_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    statm >> size >> resident;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// The largest resident size seen, every half second, while it lives.
class ResidentSampler {
public:
    ResidentSampler()
        : thread_([this] {
              while (!done_) {
                  most_ = std::max<std::uint64_t>(most_, resident_bytes());
                  std::unique_lock lock(mutex_);
                  wake_.wait_for(lock, 500ms, [this] { return done_.load(); });
              }
          }) {}
    ~ResidentSampler() { stop(); }
    std::uint64_t stop() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
        return std::max<std::uint64_t>(most_, resident_bytes());
    }

private:
    std::atomic<bool> done_{false};
    std::atomic<std::uint64_t> most_{0};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::thread thread_;
};

// One walk over one of the server's trees.
struct Walk {
    const char* name;
    const char* command;
    json::object args;
    std::vector<std::string> server_options{};
};

// Test names stay the same from one build to the next.
void PrintTo(const Walk& walk, std::ostream* out) { *out << walk.name; }

// Small names, many to a READDIR answer: the count of entries is passed first.
const std::vector<std::string> kManySmallNames = {"--name-bytes", "13",  "--long-name-bytes", "0",
                                                  "--per-reply",  "5000"};
// Long names: the bytes are.
const std::vector<std::string> kFewLongNames = {"--name-bytes", "200",         "--long-name-bytes",
                                                "3800",         "--per-reply", "60"};

class EndlessTree : public test::SshFixture, public ::testing::WithParamInterface<Walk> {
protected:
    void SetUp() override {
        SshFixture::SetUp();
        std::vector<std::string> args{
            "/usr/bin/python3", std::string(QUILLORA_SOURCE_DIR) + "/tests/tools/endless_sftp_server.py",
            "--host-key",       peer("PEERS_DIR") + "/ssh/host_ed25519",
            "--user",           peer("SSH_USER"),
            "--password",       peer("SSH_PASS")};
        args.insert(args.end(), GetParam().server_options.begin(), GetParam().server_options.end());
        server_.emplace(args);
        ASSERT_FALSE(server_->port().empty()) << "endless_sftp_server.py did not start";
        id_ = connect_port(server_->port_number());
        ASSERT_FALSE(id_.empty());
    }
    void TearDown() override {
        SshFixture::TearDown();
        server_.reset();
    }

    struct Outcome {
        std::optional<CommandReply> reply;  // none: no answer within the bound
        std::uint64_t most_resident = 0;
    };

    // The walk's command as the window sends it, with this process's resident size watched
    // meanwhile. A command that does not answer is left behind: the test fails and its process ends.
    Outcome run() {
        json::object args = GetParam().args;
        args["sessionId"] = id_;
        if (auto* query = args.if_contains("query")) query->as_object()["session_id"] = id_;
        auto task = std::make_shared<std::packaged_task<CommandReply()>>(
            [this, name = std::string(GetParam().command), text = json::serialize(args)] { return call(name, text); });
        auto answer = task->get_future();
        ResidentSampler sampler;
        std::thread([task] { (*task)(); }).detach();
        Outcome outcome;
        if (answer.wait_for(kAnswerBound) == std::future_status::ready) outcome.reply = answer.get();
        outcome.most_resident = sampler.stop();
        return outcome;
    }

    std::optional<test::PortChild> server_;
    std::string id_;
};

json::object search_of(const std::string& base, const std::string& query) {
    return {{"query", json::object{{"session_id", ""},
                                   {"base_path", base},
                                   {"query", query},
                                   {"search_type", "name"},
                                   {"case_sensitive", true}}}};
}

std::string walk_name(const ::testing::TestParamInfo<Walk>& info) { return info.param.name; }

// ---- a folder whose READDIR never ends ------------------------------------------------------

class FolderWithoutEnd : public EndlessTree {};

TEST_P(FolderWithoutEnd, StopsAtTheListingBound) {
    const Outcome outcome = run();
    ASSERT_TRUE(outcome.reply) << "no answer within " << kAnswerBound.count() << " s";
    EXPECT_LT(outcome.most_resident, kMostResidentBytes);
    const std::string_view command = GetParam().command;
    // A folder the search cannot read adds no hits: it answers what it found.
    if (command == "sftp_search_remote") {
        EXPECT_TRUE(outcome.reply->ok) << outcome.reply->error;
        return;
    }
    ASSERT_FALSE(outcome.reply->ok);
    const std::string& error = outcome.reply->error;
    if (command == "sftp_get_remote_dir_size") return;  // without a shell there is nothing to read
    EXPECT_NE(error.find("'/endless'"), std::string::npos) << error;
    // The pane listing and the removal read within a time limit of their own, which may come first.
    if (command == "sftp_list_remote" || command == "sftp_remove_remote_dir")
        EXPECT_TRUE(error.find(listing_too_large_text()) != std::string::npos ||
                    error.find("imed out") != std::string::npos)
            << error;
    else
        EXPECT_NE(error.find(listing_too_large_text()), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Walks, FolderWithoutEnd,
    ::testing::Values(Walk{"PaneListing", "sftp_list_remote", {{"path", "/endless"}}, kManySmallNames},
                      Walk{"DownloadCrawl",
                           "sftp_crawl_remote_paths",
                           {{"paths", json::array{"/endless"}}, {"targetLocalDir", "/dl"}},
                           kManySmallNames},
                      Walk{"DownloadCrawlOfLongNames",
                           "sftp_crawl_remote_paths",
                           {{"paths", json::array{"/endless"}}, {"targetLocalDir", "/dl"}},
                           kFewLongNames},
                      Walk{"RecursivePermissions",
                           "sftp_set_permissions",
                           {{"path", "/endless"}, {"permissions", 0755}, {"recursive", true}},
                           kManySmallNames},
                      Walk{"Removal", "sftp_remove_remote_dir", {{"path", "/endless"}}, kManySmallNames},
                      Walk{"FolderSize", "sftp_get_remote_dir_size", {{"path", "/endless"}}, kManySmallNames},
                      Walk{"Search", "sftp_search_remote", search_of("/endless", "f0"), kManySmallNames}),
    walk_name);

// ---- folders that are their own children ----------------------------------------------------

// 256 levels are read below the folder asked for; the next is not.
std::string too_deep_loop() {
    std::string deep = "/loop";
    for (std::size_t level = 0; level <= kMaxWalkDepth; ++level) deep += "/loop";
    return deep;
}
// Long names reach the path bound first.
std::string too_long_path() {
    std::string path = "/long";
    while (path.size() <= kMaxWalkPathBytes) path += "/" + std::string(200, 'x');
    return path;
}

class FolderInsideItself : public EndlessTree {};

TEST_P(FolderInsideItself, EndsWithTheDepthError) {
    const Outcome outcome = run();
    ASSERT_TRUE(outcome.reply) << "no answer within " << kAnswerBound.count() << " s";
    EXPECT_LT(outcome.most_resident, kMostResidentBytes);
    const std::string_view command = GetParam().command;
    if (command == "sftp_search_remote") {  // it goes no deeper than its own limit
        EXPECT_TRUE(outcome.reply->ok) << outcome.reply->error;
        return;
    }
    const json::object& args = GetParam().args;
    const json::value* path = args.if_contains("path");
    const bool long_names = (path ? *path : args.at("paths").as_array().at(0)).as_string() == "/long";
    const std::string unread = long_names ? too_long_path() : too_deep_loop();
    if (command != "sftp_crawl_remote_paths") {
        ASSERT_FALSE(outcome.reply->ok);
        EXPECT_NE(outcome.reply->error.find(walk_too_deep_text(unread)), std::string::npos) << outcome.reply->error;
        return;
    }
    // The crawl plans what it could read, a file on each level, and names the folder it did not.
    ASSERT_TRUE(outcome.reply->ok) << outcome.reply->error;
    const json::value result = json::parse(outcome.reply->json);
    const std::size_t levels = long_names ? (unread.size() - 5) / 201 : kMaxWalkDepth + 1;
    EXPECT_EQ(result.at("files").as_array().size(), levels);
    const auto& folders = result.at("unread_directories").as_array();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_EQ(folders[0].at("remote_path").as_string(), unread);
    EXPECT_EQ(folders[0].at("local_path").as_string(), "/dl" + unread);
    EXPECT_EQ(folders[0].at("error").as_string(), walk_too_deep_text(unread));
}

INSTANTIATE_TEST_SUITE_P(Walks, FolderInsideItself,
                         ::testing::Values(Walk{"DownloadCrawl",
                                                "sftp_crawl_remote_paths",
                                                {{"paths", json::array{"/loop"}}, {"targetLocalDir", "/dl"}}},
                                           Walk{"DownloadCrawlOfLongPaths",
                                                "sftp_crawl_remote_paths",
                                                {{"paths", json::array{"/long"}}, {"targetLocalDir", "/dl"}}},
                                           Walk{"RecursivePermissions",
                                                "sftp_set_permissions",
                                                {{"path", "/loop"}, {"permissions", 0755}, {"recursive", true}}},
                                           Walk{"RecursivePermissionsOfLongPaths",
                                                "sftp_set_permissions",
                                                {{"path", "/long"}, {"permissions", 0755}, {"recursive", true}}},
                                           Walk{"Removal", "sftp_remove_remote_dir", {{"path", "/loop"}}},
                                           Walk{"Search", "sftp_search_remote", search_of("/loop", "f.txt")}),
                         walk_name);

}  // namespace
}  // namespace quillora
