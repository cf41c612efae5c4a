// The shell pump: the one party that reads from and writes to a session's shell channel. It runs on
// the connection's loop, gathers output into the history and on to the page, writes queued input,
// applies resizes, and tears the session's background state down when the shell ends. It never
// waits for the page: while the page's queue is full it stops reading the shell's channel (the
// server then stops at the channel's window) and the connection's other channels go on.
#pragma once
#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/sinks.hpp"
#include "ssh/loop.hpp"
#include "ssh/session.hpp"
#include "ssh/terminal_output.hpp"

namespace quillora {

// What the shell channel asks of the server, in this order, once the pump owns it.
struct ShellRequest {
    std::string term;
    int cols = 0;
    int rows = 0;
};

struct PumpParts {
    TerminalSink terminal;
    AppState* state = nullptr;
    std::string session_id;
    std::shared_ptr<ControlQueue> control;
    std::shared_ptr<TerminalOutput> output;
    std::shared_ptr<std::atomic<bool>> closed;
    std::shared_ptr<SftpSlot> sftp_slot;
    std::shared_ptr<TransferChannels> transfer_channels;
    std::shared_ptr<std::atomic<TerminalChannel>> terminal_channel;
};

class ShellPump : public ChannelOwner {
public:
    static constexpr std::size_t kStdinBatch = 32'768;

    // Takes the channel; installs its callbacks at once so no output of the shell is missed.
    ShellPump(PumpParts parts, ssh_channel channel);
    ~ShellPump() override;
    ShellPump(const ShellPump&) = delete;
    ShellPump& operator=(const ShellPump&) = delete;

    // Output is held back until the session is announced; from then on it flows.
    void begin();
    // Sends the terminal, environment and shell requests, each once the server has answered the
    // one before (libssh holds one request per channel); nothing waits for a reply. The failure
    // text when one could not be sent.
    std::optional<std::string> send_shell_requests(SshLoop& loop, ShellRequest request);

    std::optional<Clock::time_point> service(SshLoop& loop) override;
    bool done() const override { return finished_; }
    void shutdown(SshLoop& loop, bool connection_lost) override;

private:
    struct StdinBatch {
        std::vector<std::uint8_t> bytes;
        std::size_t written = 0;
        std::optional<ResizeControl> resize;
    };

    static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t length, int is_stderr, void* self);
    static void on_eof(ssh_session, ssh_channel, void* self);
    static void on_close(ssh_session, ssh_channel, void* self);

    void take_control(SshLoop& loop);
    void start_batch(std::vector<std::uint8_t> bytes);
    // False when the write failed and the shell has ended.
    bool write_batch(SshLoop& loop);
    void apply_resize(const ResizeControl& resize);
    std::optional<std::string> advance_requests(SshLoop& loop);
    int send_current_request();
    void flush();
    // Paused on held output: offers it again, and once it is taken reads what the channel kept.
    void resume(SshLoop& loop);
    // What the page's wake-up calls: a later turn of this loop.
    std::function<void()> wake_on_room();
    // How the session ends, and what is reported: the shell's own end (exited), the connection's
    // loss (connection lost, the session can be reconnected), or a close on request (nothing).
    enum class End { ShellExited, ConnectionLost, Closed };
    // The shell ended by itself (end of file, close, a failed write).
    void on_shell_end(SshLoop& loop);
    // Ends the pump: the shell ended, `closed` set, background state of the session stopped.
    void finish(SshLoop& loop, End end);
    // Ends the shell once: output flushed, `closed` set when asked, input refused from now on,
    // the exit reported when announced, channel released.
    void end_shell(bool announce_exit, bool mark_closed);

    PumpParts parts_;
    ssh_channel channel_;
    ssh_channel_callbacks_struct callbacks_{};
    OutputCoalescer coalescer_;
    // Output the page had no room for; while it waits, the channel is not read.
    std::optional<HeldOutput> held_;
    std::weak_ptr<SshLoop> loop_;
    std::optional<StdinBatch> batch_;
    enum class Step { Terminal, Environment, Shell, Done };
    ShellRequest request_;
    // Input and resizes wait until the shell's reply came: some servers drop the whole
    // connection over input to a channel that runs nothing.
    Step step_ = Step::Done;
    // Until the server grants a terminal (SFTP-only accounts never do) the session is its
    // connection: the shell's end is announced but neither closes the session nor stops its work.
    bool terminal_granted_ = false;
    bool started_ = false;
    bool shell_ended_ = false;
    bool finished_ = false;
};

}  // namespace quillora
