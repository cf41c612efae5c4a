// Many disconnects sent at once, alone and among listings and transfers still running on the same
// sessions: every call is answered, and so is the command after them.
#include <fmt/format.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "support/ssh_fixture.hpp"

namespace quillora::test {
namespace {

// Far beyond what a disconnect takes on a loaded machine; a backend that stopped answering never gets there.
constexpr auto kAnswerBound = 30s;

// Calls sent without waiting for each other; their replies gathered as they come.
class CallsInFlight {
public:
    CallsInFlight(AppState& state, AppHandle& app) : state_(state), app_(app) {}

    void send(std::string name, json::object args) {
        {
            std::lock_guard guard(mutex_);
            ++sent_;
        }
        CommandCall call{std::move(name), Payload(json::value(std::move(args))), &state_, &app_,
                         [this](CommandReply reply) {
                             std::lock_guard guard(mutex_);
                             replies_.push_back(std::move(reply));
                             answered_.notify_all();
                         }};
        ASSERT_TRUE(invoke_handler(std::move(call)));
    }

    // How many calls are still unanswered after the bound.
    std::size_t unanswered_after(std::chrono::seconds bound) {
        std::unique_lock guard(mutex_);
        answered_.wait_for(guard, bound, [this] { return replies_.size() == sent_; });
        return sent_ - replies_.size();
    }

    ~CallsInFlight() {
        // The replies write into this object: wait for the stragglers of a failed run.
        std::unique_lock guard(mutex_);
        answered_.wait(guard, [this] { return replies_.size() == sent_; });
    }

private:
    AppState& state_;
    AppHandle& app_;
    std::mutex mutex_;
    std::condition_variable answered_;
    std::size_t sent_ = 0;
    std::vector<CommandReply> replies_;
};

class SshDisconnectStorm : public SshFixture {
protected:
    // Connects `count` sessions, a few at a time (the peer takes only so many logins at once).
    std::vector<std::string> connect_many(int count) {
        std::vector<std::string> ids;
        while (static_cast<int>(ids.size()) < count) {
            const int batch = std::min(8, count - static_cast<int>(ids.size()));
            std::vector<std::future<std::string>> connecting;
            for (int i = 0; i < batch; ++i)
                connecting.push_back(std::async(std::launch::async, [this] { return connect(); }));
            for (auto& c : connecting) {
                std::string id = c.get();
                if (id.empty()) return {};
                ids.push_back(std::move(id));
            }
        }
        return ids;
    }
};

TEST_F(SshDisconnectStorm, EveryDisconnectAndTheNextCommandAreAnswered) {
    struct Case {
        const char* name;
        int sessions;
        bool with_work;  // a listing and a download on each session, sent just before its disconnect
    };
    const std::vector<Case> cases = {
        {"fifty disconnects at once", 50, false},
        {"disconnects among listings and transfers", 20, true},
    };
    const std::string payload = remote_dir_ + "/payload.bin";
    write_text(payload, std::string(4 << 20, 'q'));
    give_to_server(payload);

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ids = connect_many(c.sessions);
        ASSERT_EQ(ids.size(), static_cast<std::size_t>(c.sessions));
        {
            CallsInFlight calls(state_, app_);
            for (std::size_t i = 0; i < ids.size(); ++i) {
                if (c.with_work) {
                    calls.send("sftp_list_remote", {{"sessionId", ids[i]}, {"path", remote_dir_}});
                    calls.send("sftp_download", {{"sessionId", ids[i]},
                                                 {"transferId", fmt::format("storm-{}", i)},
                                                 {"remotePath", payload},
                                                 {"localPath", (dir_ / fmt::format("down-{}.bin", i)).string()}});
                }
                calls.send("ssh_disconnect", {{"sessionId", ids[i]}});
            }
            EXPECT_EQ(calls.unanswered_after(kAnswerBound), 0u);
        }
        CallsInFlight next(state_, app_);
        next.send("ssh_list_sessions", {});
        EXPECT_EQ(next.unanswered_after(kAnswerBound), 0u);
    }
    // The backend still works: a fresh session lists its folder.
    std::string fresh = connect();
    ASSERT_FALSE(fresh.empty());
    auto listed =
        call("sftp_list_remote", "{\"sessionId\":" + json_quote(fresh) + ",\"path\":" + json_quote(remote_dir_) + "}");
    EXPECT_TRUE(listed.ok) << listed.error;
}

}  // namespace
}  // namespace quillora::test
