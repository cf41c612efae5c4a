#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>

#include "platform/process.hpp"

extern char** environ;

namespace quillora::platform {
namespace {

using Clock = std::chrono::steady_clock;

std::string system_text(int error) { return std::generic_category().message(error); }

class Descriptor {
public:
    Descriptor() = default;
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { reset(); }
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Descriptor read;
    Descriptor write;
};

Status open_pipe(Pipe& pipe) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(system_text(errno));
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    return {};
}

class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

// The variables set_own_environment set, which children do not inherit.
struct OwnEnvironment {
    std::mutex mutex;
    std::vector<std::string> names;
};
OwnEnvironment& own_environment() {
    static OwnEnvironment own;
    return own;
}

// Our environment without the variables we set for ourselves; the pointers are environ's own.
std::vector<char*> child_environment() {
    OwnEnvironment& own = own_environment();
    std::lock_guard guard(own.mutex);
    std::vector<char*> env;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view text(*entry);
        const bool ours = std::ranges::any_of(own.names, [&](const std::string& name) {
            return text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=';
        });
        if (!ours) env.push_back(*entry);
    }
    env.push_back(nullptr);
    return env;
}

// Standard output and error go to these descriptors, or to /dev/null when negative.
Result<pid_t> spawn(const ProcessSpec& spec, int out_fd, int err_fd) {
    if (spec.argv.empty() || spec.argv.front().empty()) return fail(system_text(ENOENT));
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    const int outputs[2] = {out_fd, err_fd};
    for (int target = 1; target <= 2; ++target) {
        int source = outputs[target - 1];
        if (source >= 0)
            posix_spawn_file_actions_adddup2(&setup.actions, source, target);
        else
            posix_spawn_file_actions_addopen(&setup.actions, target, "/dev/null", O_WRONLY, 0);
    }
    // Descriptors other libraries opened without close-on-exec stay ours.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (spec.working_dir) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.working_dir->c_str());

    // A session of its own: no controlling terminal, and one process group to end at a deadline.
    // Signal dispositions and the mask we run with are not the child's business.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.reserve(spec.argv.size() + 1);
    for (const auto& arg : spec.argv) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    std::vector<char*> env = child_environment();
    int error = ::posix_spawnp(&pid, argv[0], &setup.actions, &setup.attributes, argv.data(), env.data());
    if (error != 0) return fail(system_text(error));
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return status;
}

// Reads what is there now; false once the pipe has reached its end (or failed).
bool drain(Descriptor& fd, std::string& into) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n > 0) {
            into.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
        fd.reset();
        return false;
    }
}

int poll_timeout(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
}

}  // namespace

Result<ProcessExit> run_process(const ProcessSpec& spec, std::optional<Clock::duration> deadline) {
    Pipe out, err;
    if (auto opened = open_pipe(out); !opened) return fail(opened.error());
    if (auto opened = open_pipe(err); !opened) return fail(opened.error());
    std::optional<Clock::time_point> ends;
    if (deadline) ends = Clock::now() + *deadline;

    auto pid = spawn(spec, out.write.get(), err.write.get());
    if (!pid) return fail(pid.error());
    out.write.reset();
    err.write.reset();
    ::fcntl(out.read.get(), F_SETFL, O_NONBLOCK);
    ::fcntl(err.read.get(), F_SETFL, O_NONBLOCK);
    // Tells when the program itself has ended, whoever else still holds the pipes.
    Descriptor exited(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));

    ProcessExit result;
    Descriptor* pipes[2] = {&out.read, &err.read};
    std::string* sinks[2] = {&result.out, &result.err};
    for (bool ended = false; !ended;) {
        pollfd watched[3];
        nfds_t count = 0;
        for (Descriptor* fd : pipes)
            if (fd->get() >= 0) watched[count++] = {fd->get(), POLLIN, 0};
        if (exited.get() >= 0) watched[count++] = {exited.get(), POLLIN, 0};
        if (count == 0) break;  // no way to watch its end: the wait below blocks until it comes
        int ready = ::poll(watched, count, poll_timeout(ends));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            ::kill(-*pid, SIGKILL);
            result.timed_out = true;
            break;
        }
        for (int i = 0; i < 2; ++i)
            if (pipes[i]->get() >= 0) drain(*pipes[i], *sinks[i]);
        // Everything it wrote came before its end, and has just been read.
        if (exited.get() >= 0 && watched[count - 1].revents) ended = true;
    }
    int status = wait_for(*pid);
    if (WIFEXITED(status))
        result.exit_code = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

void set_own_environment(const char* name, const char* value) {
    if (std::getenv(name)) return;
    if (::setenv(name, value, 0) != 0) return;
    OwnEnvironment& own = own_environment();
    std::lock_guard guard(own.mutex);
    own.names.emplace_back(name);
}

Result<pid_t> start_detached(const ProcessSpec& spec) {
    auto pid = spawn(spec, -1, -1);
    if (!pid) return fail(pid.error());
    try {
        std::thread([child = *pid] { wait_for(child); }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the child stays a zombie until we exit, which is all it costs.
    }
    return *pid;
}

}  // namespace quillora::platform
