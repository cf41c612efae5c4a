// One-shot remote commands: one command line on a fresh session channel of an open connection,
// its output collected until the channel closes or the caller's deadline passes. Values placed
// into the command line go through shell_quote (ssh/shell_quote.hpp), and every command that
// takes paths ends its options with "--" before the first one.
#pragma once
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
#include <functional>
#include <limits>
#include <string>
#include <variant>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quillora {

struct SshSession;

// How the command ended.
struct ExecExited {
    std::uint32_t status = 0;
    bool operator==(const ExecExited&) const = default;
};
// The channel closed before the deadline without any exit status.
struct ExecNoStatus {
    bool operator==(const ExecNoStatus&) const = default;
};
// The deadline passed before the channel closed, and no exit status had come.
struct ExecTimedOut {
    bool operator==(const ExecTimedOut&) const = default;
};
using ExecOutcome = std::variant<ExecExited, ExecNoStatus, ExecTimedOut>;

struct ExecResult {
    ExecOutcome outcome;
    // Standard output and standard error merged in arrival order, invalid UTF-8 replaced by U+FFFD.
    std::string output;
    // The server would not run commands: it refused the request, or answered as an SFTP-only
    // account does. The call then ends at once, whether or not the server closes the channel.
    bool refused = false;
    // The caller's reading limits (ExecReading) ended the collection before the channel closed.
    bool cut_short = false;
};

// How a caller that reads only part of a command's output wants it read. The defaults read
// everything, standard error included, until the channel closes.
struct ExecReading {
    // Standard error is dropped from the output (it still serves to recognise a refusal).
    bool stdout_only = false;
    // The server's end of file ends the collection as its close does.
    bool until_eof = false;
    // Collection stops once the output holds more than this many bytes; the chunk that crossed
    // the limit stays.
    std::size_t max_output = std::numeric_limits<std::size_t>::max();
    // Collection stops once the output holds this many line feeds.
    std::size_t max_lines = std::numeric_limits<std::size_t>::max();
    // Asked on the connection's loop at least every `stop_poll`; true ends the collection.
    // It must be cheap and safe to call from another thread.
    std::function<bool()> stop_requested;
    std::chrono::milliseconds stop_poll{150};
};

// Why a command did not do its work, for the caller's failure text: "the server does not run
// commands" when it refused, else what the command printed, else how it ended. Never empty.
std::string exec_failure_cause(const ExecResult& result);

// The failure of an action that only a command does, on a server that runs none:
// "{action} needs a command: the server does not run commands".
std::string needs_command_text(std::string_view action);

// Log forms: "Exited(0)", "NoStatus", "TimedOut"; ExecResult { outcome: Exited(0), output: "..." }.
std::string to_string(const ExecOutcome& outcome);
std::string to_string(const ExecResult& result);

// Runs `command` (passed unchanged to the server's login shell) on its own channel of the
// session's connection. `timeout` bounds the collection of the output, counted from when the
// command was sent; at the deadline the channel is closed. A command the server refuses ends the
// call at once, with no status unless one came (`refused` set). Any number may run at once, beside
// the shell and the SFTP channels; a command the connection has no channel for runs on the
// session's second connection when it has one (SecondConnection). The caller keeps the session
// alive for the call; abandoning the awaiting coroutine releases the channel. `reading` can keep
// standard error apart and end the collection early (end of file, a size or line cap, the
// caller's stop); it then answers what came.
// Failures: "Failed to open exec channel: {}", "Failed to send command: {}" (the library's text).
// The command's own failure is not one: see the outcome and the output.
awaitable<Result<ExecResult>> exec_remote(const SshSession& session, std::string command,
                                          std::chrono::steady_clock::duration timeout, ExecReading reading = {});

}  // namespace quillora

template <>
struct fmt::formatter<quillora::ExecOutcome> : fmt::formatter<std::string_view> {
    auto format(const quillora::ExecOutcome& value, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(quillora::to_string(value), ctx);
    }
};

template <>
struct fmt::formatter<quillora::ExecResult> : fmt::formatter<std::string_view> {
    auto format(const quillora::ExecResult& value, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(quillora::to_string(value), ctx);
    }
};
