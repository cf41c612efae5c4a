// One owner per SSH connection: a thread of its own that alone calls libssh for that connection.
// Everything else posts work to it and awaits the answer. Parties that hold channels on the
// connection (the shell pump; SFTP and exec channels) are ChannelOwners serviced by the loop on
// every turn, so incoming data, window changes and their own deadlines reach them there.
#pragma once
#include <libssh/libssh.h>
#include <sys/types.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/oneshot.hpp"

namespace quillora {

class SshLoop;

// The text of work that reaches a loop whose connection has ended.
inline constexpr const char* kConnectionClosed = "connection closed";

class ChannelOwner {
public:
    using Clock = std::chrono::steady_clock;
    virtual ~ChannelOwner() = default;
    // Runs on every loop turn: after incoming packets were handled (its channel callbacks have run)
    // and after any wake(). Answers when it must run again at the latest; nothing means "on the
    // next event".
    virtual std::optional<Clock::time_point> service(SshLoop& loop) = 0;
    // True once the owner has released its channels; the loop then lets go of it.
    virtual bool done() const = 0;
    // The connection ends, lost or closed on request: release the channels now, while the
    // session still exists (libssh frees every channel at disconnect).
    virtual void shutdown(SshLoop& loop, bool connection_lost) = 0;
    // True while the server owes the owner answers: the loop then polls a moment before it sleeps.
    virtual bool awaits_answers() const { return false; }
};

class SshLoop : public std::enable_shared_from_this<SshLoop> {
public:
    using Clock = std::chrono::steady_clock;
    // A job gets the loop, or null when the loop ended before it could run.
    using Job = std::function<void(SshLoop*)>;

    // Starts the thread; `peer` ("host:port") names the connection in log lines.
    static std::shared_ptr<SshLoop> start(std::string peer);
    ~SshLoop();

    // --- any thread ---
    void post(Job job);
    // Runs job on the loop and awaits its result; "connection closed" when the loop has ended.
    // Cancelling the awaiting coroutine abandons the answer, not the job.
    template <class T>
    awaitable<Result<T>> call(std::function<Result<T>(SshLoop&)> job);
    // Makes the loop service its owners soon (new work in an owner's own queue).
    void wake();
    // Ends the connection: owners shut down, the server is told goodbye (when `polite` and still
    // connected), the session is freed. Returns at once.
    void stop(bool polite);
    // False once the connection has ended or a stop was asked for.
    bool running() const;

    // --- loop thread only ---
    ssh_session session() const { return session_; }
    // Hands libssh a connected socket for the transport (see transport_socket.hpp); the loop
    // closes it in the one case libssh leaves it open, the goodbye of a polite stop.
    Status adopt_socket(int fd);
    void add_owner(std::shared_ptr<ChannelOwner> owner);
    // After authentication: from now on incoming packets are read, owners serviced, keep-alive sent.
    void start_session_io();
    // Writes as much as the remote window takes now, without waiting: the count, or libssh's error.
    Result<std::size_t> write_available(ssh_channel channel, std::span<const std::uint8_t> bytes);
    const std::string& peer() const { return peer_; }

private:
    explicit SshLoop(std::string peer);
    void run();
    void run_jobs();
    void service_owners();
    void keep_alive(Clock::time_point now);
    void end_connection(bool lost);
    int poll_timeout_ms(Clock::time_point now) const;
    int wait_for_events(int timeout_ms);
    static int on_wake(socket_t fd, int revents, void* self);

    std::string peer_;
    int wake_fd_ = -1;
    ssh_session session_ = nullptr;
    ssh_event event_ = nullptr;
    int adopted_fd_ = -1;
    std::pair<dev_t, ino_t> adopted_identity_{};
    std::vector<std::shared_ptr<ChannelOwner>> owners_;
    std::vector<Clock::time_point> owner_deadlines_;
    bool answers_awaited_ = false;  // some owner awaits the server's answers
    bool io_started_ = false;
    bool ended_ = false;

    // Keep-alive: liveness is anything heard from the server since the previous tick.
    Clock::time_point next_keepalive_{};
    Clock::time_point last_keepalive_{};
    bool keepalive_sent_ = false;
    int unanswered_ = 0;

    mutable std::mutex mutex_;
    std::deque<Job> jobs_;
    bool stop_requested_ = false;
    bool stop_polite_ = false;
    bool finished_ = false;
    std::atomic<bool> attention_{false};
};

template <class T>
awaitable<Result<T>> SshLoop::call(std::function<Result<T>(SshLoop&)> job) {
    auto reply = std::make_shared<Oneshot<Result<T>>>(co_await asio::this_coro::executor, 1);
    post([reply, job = std::move(job)](SshLoop* loop) mutable {
        Result<T> outcome = fail(kConnectionClosed);
        if (loop) {
            try {
                outcome = job(*loop);
            } catch (...) {
                outcome = fail(describe_exception(std::current_exception()));
            }
        }
        reply->try_send(boost::system::error_code{}, std::move(outcome));
    });
    auto [ec, outcome] = co_await reply->async_receive(asio::as_tuple(use_awaitable));
    if (ec) co_return fail(kConnectionClosed);
    co_return std::move(outcome);
}

// Loops, and pump clean-ups still running; tests wait for none before they tear their state down.
void ssh_activity_begin();
void ssh_activity_end();
bool wait_for_ssh_idle(std::chrono::milliseconds timeout);

// The exit: every connection loop still running is stopped, and waited for, so that no thread is
// inside libssh or libcrypto when the process's exit clean-up frees their state.
bool stop_all_ssh_loops(std::chrono::milliseconds timeout);

}  // namespace quillora
