// The one way local programs start: an argument vector (never a shell line), standard input from
// /dev/null, a session of their own (so no controlling terminal, and a deadline can end the whole
// process group), no descriptor of ours beyond the three standard ones.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace quillora::platform {

struct ProcessSpec {
    // argv[0] is looked up on PATH unless it holds a "/".
    std::vector<std::string> argv;
    // The child's current folder; ours when empty.
    std::optional<std::filesystem::path> working_dir;
};

struct ProcessExit {
    std::optional<int> exit_code;  // none when a signal ended it
    int signal = 0;
    bool timed_out = false;  // the deadline passed: the process group was killed
    std::string out;         // raw bytes, as the program wrote them
    std::string err;

    bool succeeded() const { return exit_code == 0 && !timed_out; }
};

// Runs the program to its end, draining both output pipes together, and answers how it ended.
// Blocks: call it on the blocking pool. Once the program has ended, output still held open by a
// descendant it left behind is not waited for. The failure is the system's text for why the
// program could not start (not found, not executable, no such working folder).
Result<ProcessExit> run_process(const ProcessSpec& spec,
                                std::optional<std::chrono::steady_clock::duration> deadline = std::nullopt);

// Starts the program without waiting for it; all three standard streams are /dev/null. It is
// reaped when it ends, so it never lingers as a zombie. Answers its process id, or the system's
// text for why it could not start.
Result<pid_t> start_detached(const ProcessSpec& spec);

// Sets a variable for this process and what it loads itself (the toolkit, the web engine and the
// processes it starts), unless the user set it already. Programs started here get the environment
// without it: our own tuning is not theirs. Call at start-up, before other threads run.
void set_own_environment(const char* name, const char* value);

}  // namespace quillora::platform
