#include "ssh/loop.hpp"

#include <libssh/callbacks.h>
#include <libssh/server.h>  // ssh_send_keepalive is declared here, and works for clients
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <stdexcept>
#include <thread>

#include "core/app.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "ssh/library_error.hpp"
#include "ssh/timings.hpp"

namespace quillora {

namespace {

constexpr const char* kTarget = "app_lib::ssh::session";
constexpr const char* kLibsshTarget = "libssh";

// libcrypto frees its state in an exit handler of its own, while the detached connection and
// blocking threads may still be ending: their thread-local clean-up then reads freed memory and
// the exit crashes. Set before anything uses libcrypto; the end of the process frees it anyway.
[[maybe_unused]] const bool crypto_kept_until_exit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

// libssh's own "warnings" are mostly routine (its real failures come back to us as return values
// and are reported there), and its protocol level logs every window adjustment: keep the rare
// records, at Debug.
constexpr int kLibsshLogLevel = SSH_LOG_WARNING;

// Polls in a row, at most, before the owners are served.
constexpr int kPollsPerTurn = 16;

// How long the loop goes on polling without sleeping while answers are owed. On a busy connection
// the next answer usually comes sooner than a sleeping thread is woken again (tens of
// microseconds, several times that on virtual machines), and every answer waits for the loop.
constexpr auto kAnswerSpin = std::chrono::microseconds(200);

void route_libssh_log(int priority, const char*, const char* text, void*) {
    log_record(priority <= SSH_LOG_PROTOCOL ? LogLevel::Debug : LogLevel::Trace, kLibsshTarget,
               printable_text(text ? text : ""));
}

struct Activity {
    std::mutex mutex;
    std::condition_variable idle;
    std::size_t count = 0;
    std::vector<std::weak_ptr<SshLoop>> loops;  // every loop started, for the exit
};

Activity& activity() {
    static Activity* a = new Activity;  // never destroyed: loop threads may outlive static clean-up
    return *a;
}

// Time since the server last sent us any data, as the kernel saw it; libssh does not tell.
std::optional<std::chrono::milliseconds> since_last_data(ssh_session session) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (getsockopt(ssh_get_fd(session), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) return std::nullopt;
    return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

}  // namespace

SshTimings& ssh_timings() {
    static SshTimings timings;
    return timings;
}

void ssh_activity_begin() {
    std::lock_guard guard(activity().mutex);
    ++activity().count;
}

void ssh_activity_end() {
    {
        std::lock_guard guard(activity().mutex);
        --activity().count;
    }
    activity().idle.notify_all();
}

bool wait_for_ssh_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(activity().mutex);
    return activity().idle.wait_for(lock, timeout, [] { return activity().count == 0; });
}

SshLoop::SshLoop(std::string peer) : peer_(std::move(peer)) {
    wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake_fd_ < 0) throw std::runtime_error("eventfd failed");
}

SshLoop::~SshLoop() {
    if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::shared_ptr<SshLoop> SshLoop::start(std::string peer) {
    static std::once_flag init;
    std::call_once(init, [] {
        ssh_init();
        // The exit ends within 2 s: the loops get one of them to close their connections.
        add_exit_step([] { stop_all_ssh_loops(std::chrono::seconds(1)); });
    });
    std::shared_ptr<SshLoop> loop(new SshLoop(std::move(peer)));
    {
        std::lock_guard guard(activity().mutex);
        std::erase_if(activity().loops, [](const auto& weak) { return weak.expired(); });
        activity().loops.push_back(loop);
    }
    ssh_activity_begin();
    std::thread([loop] {
        loop->run();
        ssh_activity_end();
    }).detach();
    return loop;
}

bool stop_all_ssh_loops(std::chrono::milliseconds timeout) {
    std::vector<std::shared_ptr<SshLoop>> running;
    {
        std::lock_guard guard(activity().mutex);
        for (auto& weak : activity().loops)
            if (auto loop = weak.lock()) running.push_back(std::move(loop));
    }
    for (auto& loop : running) loop->stop(true);
    running.clear();
    return wait_for_ssh_idle(timeout);
}

void SshLoop::post(Job job) {
    {
        std::lock_guard guard(mutex_);
        if (!finished_) {
            jobs_.push_back(std::move(job));
            job = nullptr;
        }
    }
    if (job) {
        job(nullptr);
        return;
    }
    wake();
}

void SshLoop::wake() {
    attention_.store(true);
    std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

void SshLoop::stop(bool polite) {
    {
        std::lock_guard guard(mutex_);
        if (!stop_requested_) stop_polite_ = polite;
        stop_requested_ = true;
    }
    wake();
}

bool SshLoop::running() const {
    std::lock_guard guard(mutex_);
    return !stop_requested_ && !finished_;
}

int SshLoop::on_wake(socket_t fd, int, void*) {
    std::uint64_t count;
    [[maybe_unused]] auto read = ::read(fd, &count, sizeof count);
    return 0;
}

void SshLoop::add_owner(std::shared_ptr<ChannelOwner> owner) { owners_.push_back(std::move(owner)); }

void SshLoop::start_session_io() {
    if (io_started_ || !session_) return;
    ssh_event_add_session(event_, session_);
    io_started_ = true;
    auto now = Clock::now();
    last_keepalive_ = now;
    next_keepalive_ = now + ssh_timings().keepalive_interval;
}

Result<std::size_t> SshLoop::write_available(ssh_channel channel, std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return 0;
    const auto length = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), 1u << 20));
    ssh_set_blocking(session_, 0);
    int written = ssh_channel_write(channel, bytes.data(), length);
    ssh_set_blocking(session_, 1);
    if (written == SSH_ERROR) return fail(ssh_error_text(session_));
    if (written == SSH_AGAIN) return 0;
    return static_cast<std::size_t>(written);
}

void SshLoop::run_jobs() {
    for (;;) {
        std::deque<Job> batch;
        {
            std::lock_guard guard(mutex_);
            batch.swap(jobs_);
        }
        if (batch.empty()) return;
        for (auto& job : batch) job(this);
    }
}

void SshLoop::service_owners() {
    owner_deadlines_.clear();
    answers_awaited_ = false;
    auto owners = owners_;
    for (auto& owner : owners) {
        if (auto next = owner->service(*this)) owner_deadlines_.push_back(*next);
        answers_awaited_ = answers_awaited_ || owner->awaits_answers();
    }
    std::erase_if(owners_, [](const auto& owner) { return owner->done(); });
}

// One wait for the socket or a wake(), as ssh_event_dopoll answers it; while answers are owed it
// first polls without sleeping for kAnswerSpin, which a wake() cuts short.
int SshLoop::wait_for_events(int timeout_ms) {
    if (timeout_ms != 0 && answers_awaited_) {
        const auto until = Clock::now() + kAnswerSpin;
        do {
            const int rc = ssh_event_dopoll(event_, 0);
            if (rc != SSH_AGAIN || attention_.load()) return rc;
        } while (Clock::now() < until);
    }
    return ssh_event_dopoll(event_, timeout_ms);
}

int SshLoop::poll_timeout_ms(Clock::time_point now) const {
    std::optional<Clock::time_point> next;
    for (auto deadline : owner_deadlines_)
        if (!next || deadline < *next) next = deadline;
    if (io_started_ && !ended_ && (!next || next_keepalive_ < *next)) next = next_keepalive_;
    if (!next) return -1;
    if (*next <= now) return 0;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now);
    return static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), 60'000));
}

void SshLoop::keep_alive(Clock::time_point now) {
    if (!io_started_ || ended_ || now < next_keepalive_) return;
    const auto since_tick = now - last_keepalive_;
    const auto quiet = since_last_data(session_);
    // The kernel dates data in its own clock ticks (up to 10 ms each): an answer that came right
    // after the last keepalive can look older than that keepalive.
    constexpr auto kernel_tick = std::chrono::milliseconds(20);
    const bool heard = quiet && *quiet < since_tick + kernel_tick;
    if (heard)
        unanswered_ = 0;
    else if (keepalive_sent_)
        ++unanswered_;
    if (unanswered_ >= ssh_timings().keepalive_max_unanswered) {
        log_warn(kTarget, "No answer from {} to {} keepalives; closing the connection", peer_, unanswered_);
        end_connection(true);
        return;
    }
    // Without blocking, the first call only collects the answer to the previous request, so a
    // second one is needed to send the next; while one is still unanswered neither sends.
    ssh_set_blocking(session_, 0);
    ssh_send_keepalive(session_);
    ssh_send_keepalive(session_);
    ssh_set_blocking(session_, 1);
    keepalive_sent_ = true;
    last_keepalive_ = now;
    next_keepalive_ = now + ssh_timings().keepalive_interval;
}

Status SshLoop::adopt_socket(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int error = errno;
        ::close(fd);
        return fail(std::string(std::strerror(error)));
    }
    if (ssh_options_set(session_, SSH_OPTIONS_FD, &fd) != SSH_OK) {
        ::close(fd);
        return fail(ssh_error_text(session_));
    }
    adopted_fd_ = fd;
    adopted_identity_ = {st.st_dev, st.st_ino};
    return {};
}

void SshLoop::end_connection(bool lost) {
    if (ended_) return;
    ended_ = true;
    auto owners = std::move(owners_);
    owners_.clear();
    for (auto& owner : owners) owner->shutdown(*this, lost);
    if (io_started_) ssh_event_remove_session(event_, session_);
    if (ssh_is_connected(session_)) {
        if (!lost && stop_polite_) {
            ssh_disconnect(session_);
            // libssh says goodbye on a socket it was given and then forgets it, unless a failed
            // send closed it meanwhile: then the number may already be another file's.
            struct stat st {};
            if (adopted_fd_ >= 0 && ::fstat(adopted_fd_, &st) == 0 &&
                std::pair(st.st_dev, st.st_ino) == adopted_identity_)
                ::close(adopted_fd_);
        } else {
            ssh_silent_disconnect(session_);
        }
        adopted_fd_ = -1;
    }
}

void SshLoop::run() {
    ssh_set_log_callback(route_libssh_log);
    ssh_set_log_level(kLibsshLogLevel);
    session_ = ssh_new();
    event_ = ssh_event_new();
    if (!session_ || !event_) {
        log_error(kTarget, "Could not create an SSH session for {}", peer_);
        ended_ = true;
    } else {
        ssh_event_add_fd(event_, wake_fd_, POLLIN, &SshLoop::on_wake, this);
    }
    while (true) {
        run_jobs();
        {
            std::lock_guard guard(mutex_);
            if (stop_requested_) break;
        }
        if (ended_) break;
        // A wake-up that came while the owners were served is kept until this turn looks at it:
        // libssh's own polls inside that service may already have drained the wake descriptor.
        const bool woken = attention_.exchange(false);
        int rc = wait_for_events(woken ? 0 : poll_timeout_ms(Clock::now()));
        // libssh reads the socket 4 KiB per poll: while polls find more, they go on before the
        // owners' turn, which costs more than a read.
        for (int more = 0; io_started_ && rc == SSH_OK && more < kPollsPerTurn; ++more)
            rc = ssh_event_dopoll(event_, 0);
        if (io_started_ && (rc == SSH_ERROR || !ssh_is_connected(session_))) {
            log_warn(kTarget, "Connection to {} lost: {}", peer_, ssh_error_text(session_));
            end_connection(true);
            break;
        }
        service_owners();
        keep_alive(Clock::now());
    }
    // Lost connections ended above; this is a stop on request.
    if (session_) end_connection(false);
    std::deque<Job> orphans;
    {
        std::lock_guard guard(mutex_);
        finished_ = true;
        orphans.swap(jobs_);
    }
    for (auto& job : orphans) job(nullptr);
    if (event_) {
        ssh_event_remove_fd(event_, wake_fd_);
        ssh_event_free(event_);
    }
    if (session_) ssh_free(session_);
    session_ = nullptr;
}

}  // namespace quillora
