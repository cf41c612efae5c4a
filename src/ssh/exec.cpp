#include "ssh/exec.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <algorithm>
#include <optional>

#include "core/text.hpp"
#include "ssh/channel_request.hpp"
#include "ssh/library_error.hpp"
#include "ssh/loop.hpp"
#include "core/oneshot.hpp"
#include "ssh/session.hpp"

namespace quillora {

namespace {

using Clock = std::chrono::steady_clock;

struct Collected {
    std::string output;        // raw bytes
    std::string error_output;  // raw bytes, the first kErrorOutputKept of standard error
    bool any_stdout = false;   // something came on standard output
    std::optional<std::uint32_t> exit_status;
    bool finished = false;  // the channel closed (or the connection ended) before the deadline
    bool refused = false;
    bool cut_short = false;
};

// Enough of standard error to recognise a refusal and name it.
constexpr std::size_t kErrorOutputKept = 4096;

using Reply = Oneshot<Result<Collected>>;

std::string open_failed(std::string_view reason) { return fmt::format("Failed to open exec channel: {}", reason); }

std::optional<Clock::time_point> deadline_after(Clock::time_point now, Clock::duration timeout) {
    if (timeout > Clock::time_point::max() - now) return std::nullopt;
    return now + timeout;
}

// One command's channel, owned by the connection's loop. Opening and the exec request never
// wait on the server: each step is retried on the loop's turns until libssh has its answer.
class ExecChannel : public ChannelOwner, public std::enable_shared_from_this<ExecChannel> {
public:
    ExecChannel(std::string command, Clock::duration timeout, ExecReading reading, std::shared_ptr<Reply> reply)
        : command_(std::move(command)), timeout_(timeout), reading_(std::move(reading)), reply_(std::move(reply)) {
        callbacks_.userdata = this;
        callbacks_.channel_data_function = &ExecChannel::on_data;
        callbacks_.channel_eof_function = &ExecChannel::on_eof;
        callbacks_.channel_exit_status_function = &ExecChannel::on_exit_status;
        callbacks_.channel_close_function = &ExecChannel::on_close;
        ssh_callbacks_init(&callbacks_);
    }
    ExecChannel(const ExecChannel&) = delete;
    ExecChannel& operator=(const ExecChannel&) = delete;

    // Loop job; null when the loop had already ended.
    void start(SshLoop* loop) {
        if (!loop) {
            stage_ = Stage::Done;
            return deliver_open_failure(kConnectionClosed);
        }
        ssh_session session = loop->session();
        channel_ = ssh_channel_new(session);
        if (!channel_) {
            stage_ = Stage::Done;
            return deliver_open_failure(ssh_error_text(session));
        }
        ssh_set_channel_callbacks(channel_, &callbacks_);
        loop->add_owner(shared_from_this());
        advance(*loop);
        loop->wake();  // so that the loop takes our deadline into account
    }

    // The caller stopped waiting. A channel still opening is closed once it is open.
    void abandon(SshLoop& loop) {
        abandoned_ = true;
        if (stage_ == Stage::Collecting) {
            release(loop, true);
            stage_ = Stage::Done;
        }
    }

    std::optional<Clock::time_point> service(SshLoop& loop) override {
        if (stage_ == Stage::Opening) advance(loop);
        if (stage_ != Stage::Collecting) return std::nullopt;
        if (reply_pending_) read_exec_reply(loop);
        const auto now = Clock::now();
        switch (collect_exec_output(now)) {
            case Collection::Running: return next_check(now);
            case Collection::Finished: finish(loop, true, false); break;
            case Collection::TimedOut: finish(loop, false, false); break;
            case Collection::Cut: finish(loop, false, true); break;
        }
        return std::nullopt;
    }

    bool done() const override { return stage_ == Stage::Done; }
    // After the reply: no channel could be had, the command never left.
    bool failed_to_open() const { return failed_to_open_; }

    // The message stream ends with the connection: what came so far is the command's output.
    void shutdown(SshLoop& loop, bool connection_lost) override {
        if (stage_ == Stage::Opening) {
            release(loop, !connection_lost);
            deliver_open_failure(kConnectionClosed);
        } else if (stage_ == Stage::Collecting) {
            release(loop, !connection_lost);
            deliver(Collected{std::move(output_), std::move(error_output_), any_stdout_, exit_status_, true, refused_,
                              false});
        }
        stage_ = Stage::Done;
    }

private:
    enum class Stage { Opening, Collecting, Done };
    enum class Collection { Running, Finished, TimedOut, Cut };

    // The collection, as the channel's messages left it: data and extended data of any type went
    // into the output as they came, a later exit status replaced an earlier one, end of file and
    // other messages were ignored. Only the close ends it, or the server's refusal to run the
    // command (some servers keep such a channel open); the deadline cuts it short, and so do the
    // caller's reading limits.
    Collection collect_exec_output(Clock::time_point now) const {
        if (closed_ || refused_ || (reading_.until_eof && eof_)) return Collection::Finished;
        if (output_.size() > reading_.max_output || lines_ >= reading_.max_lines) return Collection::Cut;
        if (reading_.stop_requested && reading_.stop_requested()) return Collection::Cut;
        if (deadline_ && now >= *deadline_) return Collection::TimedOut;
        return Collection::Running;
    }

    std::optional<Clock::time_point> next_check(Clock::time_point now) const {
        if (!reading_.stop_requested) return deadline_;
        auto poll = now + reading_.stop_poll;
        return deadline_ ? std::min(*deadline_, poll) : poll;
    }

    static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t length, int is_stderr, void* self) {
        auto& channel = *static_cast<ExecChannel*>(self);
        std::string_view bytes(static_cast<const char*>(data), length);
        if (is_stderr) {
            auto room = kErrorOutputKept - std::min(kErrorOutputKept, channel.error_output_.size());
            channel.error_output_.append(bytes.substr(0, room));
            if (channel.reading_.stdout_only) return static_cast<int>(length);
        } else if (length > 0) {
            channel.any_stdout_ = true;
        }
        // Standard error (and any other extended data) joins standard output in arrival order.
        channel.output_.append(bytes);
        channel.lines_ += static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), '\n'));
        return static_cast<int>(length);
    }
    static void on_eof(ssh_session, ssh_channel, void* self) { static_cast<ExecChannel*>(self)->eof_ = true; }
    static void on_exit_status(ssh_session, ssh_channel, int status, void* self) {
        // The protocol's value is unsigned 32-bit; libssh hands it over as int.
        static_cast<ExecChannel*>(self)->exit_status_ = static_cast<std::uint32_t>(status);
    }
    static void on_close(ssh_session, ssh_channel, void* self) { static_cast<ExecChannel*>(self)->closed_ = true; }

    void advance(SshLoop& loop) {
        ssh_session session = loop.session();
        ssh_set_blocking(session, 0);
        int rc = ssh_channel_open_session(channel_);
        ssh_set_blocking(session, 1);
        if (rc == SSH_AGAIN) return;
        if (rc != SSH_OK) {
            std::string error = ssh_error_text(session);
            release(loop, false);
            stage_ = Stage::Done;
            return deliver_open_failure(error);
        }
        opened_ = true;
        if (abandoned_) {
            release(loop, true);
            stage_ = Stage::Done;
            return;
        }
        // The reply to the request is not waited for; it is read on the loop's turns.
        auto reply =
            request_without_waiting(session, [this] { return ssh_channel_request_exec(channel_, command_.c_str()); });
        if (reply == RequestReply::Failed) {
            std::string error = ssh_error_text(session);
            release(loop, false);
            stage_ = Stage::Done;
            return deliver(fail(fmt::format("Failed to send command: {}", error)));
        }
        refused_ = reply == RequestReply::Refused;
        reply_pending_ = reply == RequestReply::Pending;
        stage_ = Stage::Collecting;
        deadline_ = deadline_after(Clock::now(), timeout_);
    }

    // Calling the request again while its reply is pending only reads that reply.
    void read_exec_reply(SshLoop& loop) {
        auto reply = request_without_waiting(loop.session(),
                                             [this] { return ssh_channel_request_exec(channel_, command_.c_str()); });
        if (reply == RequestReply::Pending) return;
        reply_pending_ = false;
        refused_ = reply == RequestReply::Refused;
    }

    void finish(SshLoop& loop, bool finished, bool cut_short) {
        release(loop, true);
        stage_ = Stage::Done;
        deliver(Collected{std::move(output_), std::move(error_output_), any_stdout_, exit_status_, finished, refused_,
                          cut_short});
    }

    // A channel the server closed gets our close in return, which lets the server free it; at the
    // deadline the close is ours to start. Either way without waiting for the server.
    void release(SshLoop& loop, bool polite) {
        if (!channel_) return;
        release_channel(channel_, &callbacks_, polite && opened_ && ssh_is_connected(loop.session()));
    }

    void deliver(Result<Collected> outcome) { reply_->try_send(boost::system::error_code{}, std::move(outcome)); }
    void deliver_open_failure(std::string_view reason) {
        failed_to_open_ = true;
        deliver(fail(open_failed(reason)));
    }

    std::string command_;
    Clock::duration timeout_;
    ExecReading reading_;
    std::shared_ptr<Reply> reply_;
    ssh_channel channel_ = nullptr;
    ssh_channel_callbacks_struct callbacks_{};
    Stage stage_ = Stage::Opening;
    bool opened_ = false;
    bool abandoned_ = false;
    bool failed_to_open_ = false;
    bool closed_ = false;
    bool reply_pending_ = false;
    bool refused_ = false;
    bool eof_ = false;
    bool any_stdout_ = false;
    std::optional<Clock::time_point> deadline_;
    std::string output_;
    std::string error_output_;
    std::size_t lines_ = 0;
    std::optional<std::uint32_t> exit_status_;
};

// Hands the channel back to the loop when the awaiting coroutine goes before the result came.
struct AbandonGuard {
    std::shared_ptr<SshLoop> loop;
    std::shared_ptr<ExecChannel> channel;
    bool received = false;
    ~AbandonGuard() {
        if (received) return;
        loop->post([channel = channel](SshLoop* l) {
            if (l) channel->abandon(*l);
        });
    }
};

// OpenSSH's answer to any command on an account forced to its built-in SFTP server, on standard
// error; a reader that stops at end of file may not see the exit status that follows.
bool sftp_only_answer(const ExecOutcome& outcome, std::string_view text) {
    return (outcome == ExecOutcome(ExecExited{1}) || !std::holds_alternative<ExecExited>(outcome)) &&
           trim_unicode_space(text) == "This service allows sftp connections only.";
}

// Some servers take any command and answer it with an error on standard error only, such as
// "\"find ...\" not implemented": they run none, as a refused request would say.
bool answered_on_stderr_only(const ExecOutcome& outcome, const Collected& collected) {
    const auto* exited = std::get_if<ExecExited>(&outcome);
    return exited && exited->status != 0 && !collected.any_stdout &&
           !trim_unicode_space(collected.error_output).empty();
}

}  // namespace

namespace {
constexpr std::string_view kNoCommands = "the server does not run commands";
}  // namespace

std::string exec_failure_cause(const ExecResult& result) {
    // Whatever the server said beside its refusal ("This service allows sftp connections only.",
    // "\"du ...\" not implemented") says no more than this.
    if (result.refused) return std::string(kNoCommands);
    std::string_view output = trim_unicode_space(result.output);
    if (!output.empty()) return std::string(output);
    if (const auto* exited = std::get_if<ExecExited>(&result.outcome))
        return fmt::format("the command exited with status {}", exited->status);
    if (std::holds_alternative<ExecNoStatus>(result.outcome)) return "the command ended without an exit status";
    return "the command did not finish in time";
}

std::string needs_command_text(std::string_view action) {
    return fmt::format("{} needs a command: {}", action, kNoCommands);
}

std::string to_string(const ExecOutcome& outcome) {
    if (const auto* exited = std::get_if<ExecExited>(&outcome)) return fmt::format("Exited({})", exited->status);
    if (std::holds_alternative<ExecNoStatus>(outcome)) return "NoStatus";
    return "TimedOut";
}

std::string to_string(const ExecResult& result) {
    std::string out = "ExecResult { outcome: " + to_string(result.outcome) + ", output: ";
    out += debug_quoted(result.output);
    out += " }";
    return out;
}

namespace {

struct Run {
    Result<Collected> collected;
    bool failed_to_open = false;
};

awaitable<Run> run_on(std::shared_ptr<SshLoop> loop, std::string command, Clock::duration timeout,
                      ExecReading reading) {
    if (!loop) co_return Run{fail(open_failed(kConnectionClosed)), true};
    auto reply = std::make_shared<Reply>(co_await asio::this_coro::executor, 1);
    auto channel = std::make_shared<ExecChannel>(std::move(command), timeout, std::move(reading), reply);
    AbandonGuard guard{loop, channel};
    loop->post([channel](SshLoop* on_loop) { channel->start(on_loop); });
    auto [ec, collected] = co_await reply->async_receive(asio::as_tuple(use_awaitable));
    if (ec) co_return Run{fail(open_failed(kConnectionClosed)), true};
    guard.received = true;
    co_return Run{std::move(collected), channel->failed_to_open()};
}

}  // namespace

awaitable<Result<ExecResult>> exec_remote(const SshSession& session, std::string command, Clock::duration timeout,
                                          ExecReading reading) {
    auto run = co_await run_on(session.handle, command, timeout, reading);
    // A server that gives each connection few channels may have room on the session's second one.
    if (run.failed_to_open)
        if (auto second = session.sftp_slot->second.running())
            run = co_await run_on(std::move(second), std::move(command), timeout, std::move(reading));
    auto& collected = run.collected;
    if (!collected) co_return fail(collected.error());

    ExecResult result;
    if (collected->exit_status)
        result.outcome = ExecExited{*collected->exit_status};
    else if (collected->finished || collected->cut_short)
        result.outcome = ExecNoStatus{};
    else
        result.outcome = ExecTimedOut{};
    result.output = sanitize_utf8(collected->output);
    result.cut_short = collected->cut_short;
    result.refused =
        collected->refused || sftp_only_answer(result.outcome, result.output) ||
        (trim_unicode_space(result.output).empty() && sftp_only_answer(result.outcome, collected->error_output)) ||
        answered_on_stderr_only(result.outcome, *collected);
    // A refusal kept apart on standard error still names itself.
    if (result.refused && trim_unicode_space(result.output).empty())
        result.output = sanitize_utf8(collected->error_output);
    co_return result;
}

}  // namespace quillora
