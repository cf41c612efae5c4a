#include "sftp/protocol/session.hpp"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>

#include <deque>
#include <mutex>
#include <vector>

#include "ssh/channel_request.hpp"
#include "ssh/library_error.hpp"
#include "ssh/loop.hpp"
#include "core/oneshot.hpp"
#include "sftp/protocol/requests.hpp"
#include "sftp/protocol/server_traits.hpp"

namespace quillora::sftp {

namespace {

// Our own framer's ceiling for a DATA reply: the packet limit less the reply's header.
constexpr std::uint32_t kLargestRead = kMaxPacketLength - 64;
constexpr std::uint32_t kDefaultChunk = 32 * 1024;
// Bytes handed to libssh per write; it cuts them into channel packets itself.
constexpr std::size_t kWriteSlice = 1 << 20;
constexpr std::size_t kCoalesceLimit = 64 * 1024;
// The receive window each SFTP channel keeps open: enough for a fast link with latency.
constexpr std::uint32_t kReceiveWindow = 8u << 20;
constexpr const char* kSubsystemRefused = "the server refused the SFTP subsystem";

using OpenOutcome = std::expected<void, OpenFailure>;

}  // namespace

class SftpChannel : public ChannelOwner, public std::enable_shared_from_this<SftpChannel> {
public:
    using OpenDone = std::move_only_function<void(OpenOutcome)>;

    SftpChannel(Clock::duration start_limit, OpenDone opened) : start_limit_(start_limit), opened_(std::move(opened)) {}
    ~SftpChannel() override = default;

    // --- loop thread ---
    void begin(SshLoop& loop) {
        const char* banner = ssh_get_serverbanner(loop.session());
        traits = server_traits(banner ? banner : "");
        channel_ = ssh_channel_new(loop.session());
        if (!channel_) {
            fail_open({OpenFailure::Step::Channel, ssh_error_text(loop.session())});
            finish(kConnectionClosed, false);
            return;
        }
        callbacks_.userdata = this;
        callbacks_.channel_data_function = &SftpChannel::on_data;
        callbacks_.channel_eof_function = &SftpChannel::on_end;
        callbacks_.channel_close_function = &SftpChannel::on_end;
        ssh_callbacks_init(&callbacks_);
        ssh_set_channel_callbacks(channel_, &callbacks_);
        loop.add_owner(shared_from_this());
        loop.wake();
    }

    std::optional<Clock::time_point> service(SshLoop& loop) override {
        if (state_ == State::Ready) widen_window(loop);
        if (state_ == State::Opening) open_step(loop);
        if (state_ == State::Starting) start_step(loop);
        if (state_ == State::Ready) take_submissions();
        if (state_ != State::Ended && !stream_error_.empty()) end_stream(loop);
        if (state_ == State::Ended) return std::nullopt;
        flush(loop);
        if (state_ == State::Ended) return std::nullopt;
        const auto now = Clock::now();
        pending_.expire(now, kRequestTimedOut);
        std::optional<Clock::time_point> next = pending_.next_deadline();
        if (state_ != State::Ready && (!next || start_deadline_ < *next)) next = start_deadline_;
        return next;
    }

    bool done() const override { return state_ == State::Ended; }

    bool awaits_answers() const override { return state_ != State::Ended && pending_.size() > 0; }

    void shutdown(SshLoop&, bool) override { finish(kConnectionClosed, false); }

    // The last session holder is gone: close the channel politely.
    void close(SshLoop&) { finish("SFTP session closed", true); }

    // --- any thread ---
    void submit(std::vector<SftpSession::Request> requests, std::optional<Clock::duration> timeout,
                const std::shared_ptr<SshLoop>& loop) {
        bool taken = false;
        bool loop_told = false;
        {
            std::lock_guard guard(submit_mutex_);
            if (!end_reason_) {
                for (auto& request : requests)
                    submissions_.push_back({std::move(request.encode), timeout, std::move(request.done)});
                taken = true;
                loop_told = std::exchange(loop_told_, true);
            }
        }
        if (!taken) {
            const std::string reason = ended_text();
            for (auto& request : requests) request.done(fail(reason));
            return;
        }
        if (!loop) {
            // The connection is gone; its loop's shutdown has failed, or will fail, the queue.
            return;
        }
        // One wake until the loop takes the queue: a pipeline submits a request per reply.
        if (!loop_told) loop->wake();
    }

    bool is_open() const { return open_.load(); }

    VersionReply version;
    Limits limits;
    ServerTraits traits;  // of the connection's server, known before the session opens

private:
    enum class State { Opening, Starting, Ready, Ended };
    struct Submission {
        Encoder encode;
        std::optional<Clock::duration> timeout;
        ReplyHandler done;
    };

    std::string ended_text() {
        std::lock_guard guard(submit_mutex_);
        return end_reason_ ? *end_reason_ : std::string(kChannelClosed);
    }

    static int on_data(ssh_session, ssh_channel, void* data, std::uint32_t length, int is_stderr, void* self) {
        auto* me = static_cast<SftpChannel*>(self);
        if (!is_stderr) me->since_widened_ += length;
        if (is_stderr || me->state_ == State::Ended || !me->stream_error_.empty()) return static_cast<int>(length);
        me->framer_.feed({static_cast<const std::uint8_t*>(data), length});
        me->take_packets();
        return static_cast<int>(length);
    }

    static void on_end(ssh_session, ssh_channel, void* self) {
        auto* me = static_cast<SftpChannel*>(self);
        me->remote_closed_ = true;
        if (me->stream_error_.empty()) me->stream_error_ = kChannelClosed;
    }

    // Runs inside libssh's callbacks: decodes and hands out replies, but never frees the channel.
    void take_packets() {
        while (stream_error_.empty()) {
            auto next = framer_.next_packet();
            if (!next) {
                stream_error_ = next.error();
                return;
            }
            if (!*next) return;
            ServerPacket& packet = **next;
            if (state_ == State::Starting && !version_received_) {
                auto accepted = accept_version(std::move(packet));
                if (!accepted) {
                    stream_error_ = accepted.error();
                    return;
                }
                version = std::move(*accepted);
                version_received_ = true;
                continue;
            }
            if (pending_.complete(std::move(packet)) == PendingRequests::Delivery::Unknown) {
                stream_error_ = "SFTP reply to a request that was never sent";
                return;
            }
        }
    }

    void open_step(SshLoop& loop) {
        ssh_set_blocking(loop.session(), 0);
        int rc = ssh_channel_open_session(channel_);
        ssh_set_blocking(loop.session(), 1);
        if (rc == SSH_AGAIN) return;
        if (rc != SSH_OK) {
            fail_open({OpenFailure::Step::Channel, ssh_error_text(loop.session())});
            finish(kChannelClosed, false);
            return;
        }
        rc = poll_subsystem(loop);
        if (rc == SSH_ERROR) {
            // On a fast link the refusal may already be in; then the request did go out.
            if (!ssh_channel_is_open(channel_) || !ssh_is_connected(loop.session())) {
                fail_open({OpenFailure::Step::Subsystem, ssh_error_text(loop.session())});
                finish(kChannelClosed, false);
                return;
            }
            stream_error_ = kSubsystemRefused;
        }
        state_ = State::Starting;
        start_deadline_ = Clock::now() + start_limit_;
        // A channel whose subsystem was refused gets no SFTP bytes.
        if (stream_error_.empty()) queue(encode_init());
    }

    // Sends the subsystem request on the first call and afterwards looks for the server's answer,
    // never waiting: SSH_AGAIN while it is outstanding.
    int poll_subsystem(SshLoop& loop) {
        ssh_set_blocking(loop.session(), 0);
        int rc = ssh_channel_request_subsystem(channel_, "sftp");
        ssh_set_blocking(loop.session(), 1);
        if (rc != SSH_AGAIN) subsystem_answered_ = true;
        return rc;
    }

    void start_step(SshLoop& loop) {
        if (!subsystem_answered_ && poll_subsystem(loop) == SSH_ERROR && stream_error_.empty())
            stream_error_ = kSubsystemRefused;
        if (!stream_error_.empty()) {
            fail_open({OpenFailure::Step::Start, stream_error_});
            finish(stream_error_, !remote_closed_);
            return;
        }
        if (Clock::now() >= start_deadline_) {
            fail_open({OpenFailure::Step::TimedOut, {}});
            finish(kRequestTimedOut, true);
            return;
        }
        if (!version_received_ || limits_requested_) return;
        if (!version.supports("limits@openssh.com")) {
            become_ready();
            return;
        }
        limits_requested_ = true;
        auto self = shared_from_this();
        std::uint32_t id = pending_.add([self](Result<ServerPacket> reply) {
            // A server that names the extension but cannot answer it just gives no limits.
            if (reply) {
                if (auto* extended = std::get_if<ExtendedReply>(&*reply)) {
                    if (auto decoded = decode_limits_reply(extended->data)) self->limits = *decoded;
                }
            }
            self->become_ready();
        });
        queue(encode_limits(id));
    }

    // libssh tops a channel's receive window up to 1,280,000 bytes only once it has fallen below
    // half of that, so on a link with latency one channel carries little more than 600 KB per round
    // trip. A read that asks for more than the window first widens the window to its size. Nothing
    // waits in the channel's own buffer (the data callback takes every byte), so the read, which
    // does not wait, normally finds nothing; what it does find goes where the callback sends it.
    // Each widening is a packet both sides handle, so it waits until half the window was used.
    void widen_window(SshLoop& loop) {
        if (since_widened_ < kReceiveWindow / 2) return;
        since_widened_ = 0;
        // As large as the read may be; its pages are touched only if something was there.
        static thread_local std::unique_ptr<std::uint8_t[]> scratch(new std::uint8_t[kReceiveWindow]);
        ssh_set_blocking(loop.session(), 0);
        const int got = ssh_channel_read_timeout(channel_, scratch.get(), kReceiveWindow, 0, 0);
        ssh_set_blocking(loop.session(), 1);
        if (got > 0 && state_ != State::Ended) {
            framer_.feed({scratch.get(), static_cast<std::size_t>(got)});
            take_packets();
        }
    }

    void become_ready() {
        if (state_ != State::Starting) return;
        state_ = State::Ready;
        open_.store(true);
        if (opened_) std::exchange(opened_, nullptr)(OpenOutcome{});
    }

    void take_submissions() {
        std::vector<Submission> batch;
        {
            std::lock_guard guard(submit_mutex_);
            batch.swap(submissions_);
            loop_told_ = false;
        }
        if (batch.empty()) return;
        const auto now = Clock::now();
        for (auto& item : batch) {
            std::optional<Clock::time_point> deadline;
            if (item.timeout) deadline = now + *item.timeout;
            std::uint32_t id = pending_.add(std::move(item.done), deadline);
            queue(item.encode(id));
        }
    }

    // Small packets (requests) join the one before them, so they leave in few channel writes;
    // large ones (WRITE data) are kept whole, so sending never moves the bytes still queued.
    void queue(Packet packet) {
        if (!outgoing_.empty() && outgoing_.back().size() + packet.size() <= kCoalesceLimit)
            outgoing_.back().insert(outgoing_.back().end(), packet.begin(), packet.end());
        else
            outgoing_.push_back(std::move(packet));
    }

    void flush(SshLoop& loop) {
        while (!outgoing_.empty()) {
            const Packet& front = outgoing_.front();
            std::span<const std::uint8_t> rest(front.data() + out_offset_, front.size() - out_offset_);
            auto written = loop.write_available(channel_, rest.first(std::min(rest.size(), kWriteSlice)));
            if (!written) {
                stream_error_ = written.error().empty() ? std::string(kChannelClosed) : written.error();
                end_stream(loop);
                return;
            }
            if (*written == 0) break;  // the remote window is full: the next turn goes on
            out_offset_ += *written;
            if (out_offset_ == front.size()) {
                outgoing_.pop_front();
                out_offset_ = 0;
            }
        }
    }

    void end_stream(SshLoop& loop) {
        std::string reason = stream_error_;
        if (state_ != State::Ready) fail_open({OpenFailure::Step::Start, reason});
        finish(reason, !remote_closed_);
    }

    void fail_open(OpenFailure failure) {
        if (opened_) std::exchange(opened_, nullptr)(std::unexpected(std::move(failure)));
    }

    // Ends the session: every waiting request fails with `reason`, the channel is released.
    void finish(const std::string& reason, bool send_close) {
        if (state_ == State::Ended) return;
        state_ = State::Ended;
        open_.store(false);
        std::vector<Submission> orphans;
        {
            std::lock_guard guard(submit_mutex_);
            end_reason_ = reason;
            orphans.swap(submissions_);
        }
        fail_open({OpenFailure::Step::Start, reason});
        pending_.fail_all(reason);
        for (auto& item : orphans) item.done(fail(reason));
        if (channel_) release_channel(channel_, &callbacks_, send_close && ssh_channel_is_open(channel_));
    }

    Clock::duration start_limit_;
    OpenDone opened_;
    ssh_channel channel_ = nullptr;
    ssh_channel_callbacks_struct callbacks_{};
    State state_ = State::Opening;
    Clock::time_point start_deadline_{};
    bool subsystem_answered_ = false;
    bool version_received_ = false;
    bool limits_requested_ = false;
    bool remote_closed_ = false;
    std::string stream_error_;  // set inside callbacks, acted on by service()
    PacketFramer framer_;
    // Bytes received since the window was last widened; the first turn widens it at once.
    std::uint64_t since_widened_ = kReceiveWindow;
    PendingRequests pending_;
    std::deque<Packet> outgoing_;
    std::size_t out_offset_ = 0;  // bytes of the front packet already sent
    std::atomic<bool> open_{false};

    std::mutex submit_mutex_;
    std::vector<Submission> submissions_;
    bool loop_told_ = false;  // the loop was woken for what is queued
    std::optional<std::string> end_reason_;
};

}  // namespace quillora::sftp

namespace quillora {

using sftp::SftpChannel;

SftpSession::SftpSession(std::shared_ptr<SftpChannel> channel, std::weak_ptr<SshLoop> loop)
    : channel_(std::move(channel)), loop_(std::move(loop)) {}

SftpSession::~SftpSession() {
    if (auto loop = loop_.lock()) {
        loop->post([channel = channel_](SshLoop* on_loop) {
            if (on_loop) channel->close(*on_loop);
        });
    }
}

void SftpSession::send(sftp::Encoder encode, std::optional<Clock::duration> timeout, sftp::ReplyHandler done) {
    std::vector<Request> one;
    one.push_back({std::move(encode), std::move(done)});
    send_together(std::move(one), timeout);
}

void SftpSession::send_together(std::vector<Request> requests, std::optional<Clock::duration> timeout) {
    channel_->submit(std::move(requests), timeout, loop_.lock());
}

awaitable<Result<sftp::ServerPacket>> SftpSession::request(sftp::Encoder encode,
                                                           std::optional<Clock::duration> timeout) {
    auto reply = std::make_shared<Oneshot<Result<sftp::ServerPacket>>>(co_await asio::this_coro::executor, 1);
    send(std::move(encode), timeout, [reply](Result<sftp::ServerPacket> outcome) {
        reply->try_send(boost::system::error_code{}, std::move(outcome));
    });
    auto [ec, outcome] = co_await reply->async_receive(asio::as_tuple(use_awaitable));
    if (ec) co_return fail(sftp::kChannelClosed);
    co_return std::move(outcome);
}

bool SftpSession::is_open() const { return channel_->is_open(); }
const sftp::VersionReply& SftpSession::version() const { return channel_->version; }
const sftp::Limits& SftpSession::limits() const { return channel_->limits; }
const sftp::ServerTraits& SftpSession::traits() const { return channel_->traits; }

std::uint32_t SftpSession::read_chunk() const {
    auto limit = limits().max_read_length;
    if (limit == 0) return sftp::kDefaultChunk;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, sftp::kLargestRead));
}

std::uint32_t SftpSession::write_chunk() const {
    std::uint64_t limit = limits().max_write_length;
    if (limit == 0) limit = channel_->traits.write_length;
    if (limit == 0) return sftp::kDefaultChunk;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, sftp::kLargestRead));
}

awaitable<std::expected<std::shared_ptr<SftpSession>, sftp::OpenFailure>> start_sftp_session(
    std::shared_ptr<SshLoop> loop, std::chrono::steady_clock::duration start_limit) {
    using Outcome = std::expected<void, sftp::OpenFailure>;
    auto reply = std::make_shared<Oneshot<Outcome>>(co_await asio::this_coro::executor, 1);
    auto channel = std::make_shared<SftpChannel>(
        start_limit, [reply](Outcome outcome) { reply->try_send(boost::system::error_code{}, std::move(outcome)); });
    // Held from here on, so a start whose caller has gone still closes its channel.
    auto session = std::make_shared<SftpSession>(channel, loop);
    loop->post([channel, reply](SshLoop* on_loop) {
        if (on_loop)
            channel->begin(*on_loop);
        else
            reply->try_send(boost::system::error_code{},
                            std::unexpected(sftp::OpenFailure{sftp::OpenFailure::Step::Channel, kConnectionClosed}));
    });
    auto [ec, outcome] = co_await reply->async_receive(asio::as_tuple(use_awaitable));
    if (ec) co_return std::unexpected(sftp::OpenFailure{sftp::OpenFailure::Step::Channel, kConnectionClosed});
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    co_return session;
}

}  // namespace quillora
