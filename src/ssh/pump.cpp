#include "ssh/pump.hpp"

#include <fmt/format.h>

#include "core/app.hpp"
#include "core/log.hpp"
#include "ssh/channel_request.hpp"
#include "ssh/library_error.hpp"

namespace quillora {

namespace {

constexpr const char* kTarget = "app_lib::ssh::session";

// Off the loop: these take async locks and touch files, and the loop never waits on either.
awaitable<void> clean_up_session(AppState* state, std::string session_id, std::shared_ptr<SftpSlot> slot,
                                 std::shared_ptr<TransferChannels> transfers) {
    try {
        {
            auto guard = co_await lock_mutex(slot->mutex);
            slot->session.reset();
        }
        slot->second.close();
        {
            auto guard = co_await lock_mutex(transfers->mutex);
            transfers->channels.clear();
        }
        co_await stop_session_work(*state, session_id);
    } catch (const std::exception& e) {
        log_error(kTarget, "Clean-up of session {} failed: {}", session_id, e.what());
    }
    ssh_activity_end();
}

}  // namespace

ShellPump::ShellPump(PumpParts parts, ssh_channel channel) : parts_(std::move(parts)), channel_(channel) {
    callbacks_.userdata = this;
    callbacks_.channel_data_function = &ShellPump::on_data;
    callbacks_.channel_eof_function = &ShellPump::on_eof;
    callbacks_.channel_close_function = &ShellPump::on_close;
    ssh_callbacks_init(&callbacks_);
    ssh_set_channel_callbacks(channel_, &callbacks_);
}

ShellPump::~ShellPump() {
    // Only a pump whose shell never started still holds its channel here (on the loop thread).
    if (channel_) release_channel(channel_, &callbacks_, false);
}

void ShellPump::begin() {
    started_ = true;
    if (!coalescer_.empty()) flush();
}

int ShellPump::on_data(ssh_session, ssh_channel, void* data, std::uint32_t length, int, void* self) {
    auto* pump = static_cast<ShellPump*>(self);
    if (pump->finished_) return static_cast<int>(length);
    // Taking nothing leaves the bytes in the channel, whose window then holds the server back.
    if (pump->held_) return 0;
    std::span<const std::uint8_t> chunk(static_cast<const std::uint8_t*>(data), length);
    if (pump->coalescer_.add(chunk, Clock::now()) && pump->started_) pump->flush();
    return static_cast<int>(length);
}

void ShellPump::on_eof(ssh_session, ssh_channel, void* self) { static_cast<ShellPump*>(self)->shell_ended_ = true; }

void ShellPump::on_close(ssh_session, ssh_channel, void* self) { static_cast<ShellPump*>(self)->shell_ended_ = true; }

std::optional<ChannelOwner::Clock::time_point> ShellPump::service(SshLoop& loop) {
    if (finished_ || !channel_) return std::nullopt;
    if (held_ && started_) resume(loop);
    if (step_ != Step::Done) {
        if (auto failure = advance_requests(loop)) {
            log_debug(kTarget, "The shell of {} did not start: {}", parts_.session_id, *failure);
            shell_ended_ = true;
        }
    }
    if (!started_) return std::nullopt;
    if (coalescer_.deadline_passed(Clock::now())) flush();
    // The shell's end waits for its last output to reach the page, after which it reports.
    if (shell_ended_ && !held_) {
        on_shell_end(loop);
        return std::nullopt;
    }
    take_control(loop);
    if (finished_ || !channel_) return std::nullopt;
    return coalescer_.deadline();
}

void ShellPump::shutdown(SshLoop& loop, bool connection_lost) {
    if (!connection_lost) return finish(loop, End::Closed);
    // A server that hangs up right after the shell's own end (some do once their last channel
    // closes) ended the shell, not the connection: that end arrived first.
    finish(loop, shell_ended_ && terminal_granted_ ? End::ShellExited : End::ConnectionLost);
}

void ShellPump::on_shell_end(SshLoop& loop) {
    if (terminal_granted_) return finish(loop, End::ShellExited);
    // Without a terminal the connection serves on; its own end finishes the pump.
    end_shell(true, false);
}

void ShellPump::take_control(SshLoop& loop) {
    if (step_ != Step::Done) return;
    while (!finished_ && channel_) {
        if (batch_) {
            if (!write_batch(loop) || batch_) return;  // ended, or waiting for the remote window
            continue;
        }
        auto message = parts_.control->try_receive();
        if (!message) return;
        if (auto* input = std::get_if<StdinControl>(&*message))
            start_batch(std::move(input->bytes));
        else
            apply_resize(std::get<ResizeControl>(*message));
    }
}

void ShellPump::start_batch(std::vector<std::uint8_t> bytes) {
    batch_.emplace();
    batch_->bytes = std::move(bytes);
    while (batch_->bytes.size() < kStdinBatch) {
        auto message = parts_.control->try_receive();
        if (!message) break;
        if (auto* input = std::get_if<StdinControl>(&*message))
            batch_->bytes.insert(batch_->bytes.end(), input->bytes.begin(), input->bytes.end());
        else
            batch_->resize = std::get<ResizeControl>(*message);
    }
}

bool ShellPump::write_batch(SshLoop& loop) {
    auto& batch = *batch_;
    while (batch.written < batch.bytes.size()) {
        auto written = loop.write_available(channel_, std::span(batch.bytes).subspan(batch.written));
        if (!written) {
            log_debug(kTarget, "Writing to the shell of {} failed: {}", parts_.session_id, written.error());
            batch_.reset();
            // Failed because the server went away: the loop ends the connection next.
            if (!ssh_is_connected(loop.session()))
                finish(loop, End::ConnectionLost);
            else
                on_shell_end(loop);
            return false;
        }
        if (*written == 0) return true;
        batch.written += *written;
    }
    auto resize = batch.resize;
    batch_.reset();
    if (resize) apply_resize(*resize);
    return true;
}

std::optional<std::string> ShellPump::send_shell_requests(SshLoop& loop, ShellRequest request) {
    loop_ = loop.weak_from_this();
    request_ = std::move(request);
    step_ = Step::Terminal;
    return advance_requests(loop);
}

int ShellPump::send_current_request() {
    switch (step_) {
        case Step::Terminal:
            return ssh_channel_request_pty_size(channel_, request_.term.c_str(), request_.cols, request_.rows);
        case Step::Environment: return ssh_channel_request_env(channel_, "COLORTERM", "truecolor");
        case Step::Shell: return ssh_channel_request_shell(channel_);
        case Step::Done: break;
    }
    return SSH_OK;
}

// Calling the pending request's function again only reads its reply.
std::optional<std::string> ShellPump::advance_requests(SshLoop& loop) {
    ssh_session session = loop.session();
    while (step_ != Step::Done) {
        auto reply = request_without_waiting(session, [this] { return send_current_request(); });
        if (reply == RequestReply::Pending) return std::nullopt;
        switch (step_) {
            case Step::Terminal:
                if (reply == RequestReply::Failed) {
                    step_ = Step::Done;
                    return fmt::format("Failed to request PTY: {}", ssh_error_text(session));
                }
                // A server that grants no terminal (SFTP-only accounts) still serves SFTP and commands.
                terminal_granted_ = reply == RequestReply::Granted;
                if (!terminal_granted_)
                    log_warn(kTarget, "{} refused a terminal ({}); going on without one", loop.peer(),
                             ssh_error_text(session));
                step_ = Step::Environment;
                break;
            case Step::Environment:
                // Servers may refuse environment variables; the shell works without it.
                step_ = Step::Shell;
                break;
            case Step::Shell:
                step_ = Step::Done;
                if (reply == RequestReply::Failed)
                    return fmt::format("Failed to request shell: {}", ssh_error_text(session));
                // No shell reads the channel, whether or not the server closes it: the shell has ended.
                if (reply == RequestReply::Refused) {
                    log_warn(kTarget, "{} refused a shell for session {}", loop.peer(), parts_.session_id);
                    shell_ended_ = true;
                } else {
                    parts_.terminal_channel->store(TerminalChannel::Kept);
                }
                break;
            case Step::Done: break;
        }
    }
    return std::nullopt;
}

void ShellPump::apply_resize(const ResizeControl& resize) {
    // The size goes out as the protocol's 32-bit fields; libssh takes them as int.
    ssh_channel_change_pty_size(channel_, static_cast<int>(resize.cols), static_cast<int>(resize.rows));
}

void ShellPump::flush() {
    // Held output goes first; nothing newer overtakes it.
    if (coalescer_.empty() || held_) return;
    held_ =
        flush_terminal_output(*parts_.output, parts_.terminal, parts_.session_id, coalescer_.take(), wake_on_room());
}

std::function<void()> ShellPump::wake_on_room() {
    return [loop = loop_] {
        if (auto live = loop.lock()) live->wake();
    };
}

void ShellPump::resume(SshLoop& loop) {
    held_ = offer_held_output(*parts_.output, parts_.terminal, std::move(*held_), wake_on_room());
    if (held_) return;
    // What the channel kept while paused, read without waiting (a read also reopens the window).
    static thread_local std::vector<std::uint8_t> scratch(OutputCoalescer::kForceFlushBytes);
    ssh_set_blocking(loop.session(), 0);
    for (int is_stderr = 0; is_stderr < 2 && !held_ && channel_; ++is_stderr) {
        while (!held_ && channel_) {
            const int got = ssh_channel_read_timeout(channel_, scratch.data(),
                                                     static_cast<std::uint32_t>(scratch.size()), is_stderr, 0);
            if (got <= 0) break;
            if (coalescer_.add(std::span(scratch.data(), static_cast<std::size_t>(got)), Clock::now())) flush();
        }
    }
    ssh_set_blocking(loop.session(), 1);
}

void ShellPump::finish(SshLoop& loop, End end) {
    if (finished_) return;
    finished_ = true;
    end_shell(end == End::ShellExited, true);
    // Even after a shell that ended on its own (no terminal): the connection is what the page reconnects.
    if (end == End::ConnectionLost) parts_.terminal.connection_lost(parts_.session_id);
    parts_.closed->store(true);
    ssh_activity_begin();
    spawn_task(clean_up_session(parts_.state, parts_.session_id, parts_.sftp_slot, parts_.transfer_channels));
}

void ShellPump::end_shell(bool announce_exit, bool mark_closed) {
    if (!channel_) return;
    // Held output is in the history; the page, which had no room for it, does not get it now.
    held_.reset();
    flush();
    if (mark_closed) parts_.closed->store(true);
    // Input sent after the page saw the exit must fail, never vanish.
    parts_.control->close();
    if (announce_exit) parts_.terminal.exited(parts_.session_id);
    {
        std::lock_guard guard(parts_.output->mutex);
        parts_.output->output_channel.reset();
    }
    release_channel(channel_, &callbacks_, true);
    parts_.terminal_channel->store(TerminalChannel::GivenBack);
}

}  // namespace quillora
