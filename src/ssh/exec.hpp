// One-shot remote commands: one command line on a fresh session channel of an open connection,
// its output collected until the channel closes or the caller's deadline passes. Values placed
// into the command line go through shell_quote (ssh/shell_quote.hpp), and every command that
// takes paths ends its options with "--" before the first one.
#pragma once
#include <chrono>
#include <cstdint>
#include <fmt/format.h>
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
};

// Why a command did not do its work, for the caller's failure text: the server's refusal, else
// what the command printed, else how it ended. Never empty.
std::string exec_failure_cause(const ExecResult& result);

// Log forms: "Exited(0)", "NoStatus", "TimedOut"; ExecResult { outcome: Exited(0), output: "..." }.
std::string to_string(const ExecOutcome& outcome);
std::string to_string(const ExecResult& result);

// Runs `command` (passed unchanged to the server's login shell) on its own channel of the
// session's connection. `timeout` bounds the collection of the output, counted from when the
// command was sent; at the deadline the channel is closed. A command the server refuses ends the
// call at once, with no status unless one came (`refused` set). Any number may run at once, beside
// the shell and the SFTP channels. The caller keeps the session alive for the call; abandoning
// the awaiting coroutine releases the channel.
// Failures: "Failed to open exec channel: {}", "Failed to send command: {}" (the library's text).
// The command's own failure is not one: see the outcome and the output.
awaitable<Result<ExecResult>> exec_remote(const SshSession& session, std::string command,
                                          std::chrono::steady_clock::duration timeout);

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
