// One remote file moved over several SFTP sessions of a connection at once, each with the file open:
// on a fast link one server process is slower than the link, and on a link with latency each
// session's channel adds a flow-control window. Writes take the file in parts, each session the
// next part in turn.
#pragma once
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime.hpp"
#include "sftp/protocol/session.hpp"
#include "ssh/session.hpp"

namespace quillora {

// The parts of the file, handed out in order. A part starts only while its end lies within `ahead`
// bytes of the acknowledged prefix, so whatever cuts the write, the remote file's gaps lie within
// `ahead` below its size. With a known end, the last `tail` bytes (the file's last WRITE) go out
// only once every byte before them was acknowledged: a remote file as long as the source is whole.
class WriteStripeParts {
public:
    struct Part {
        std::uint64_t from = 0;
        std::uint64_t until = 0;
    };
    WriteStripeParts(std::uint64_t start, std::optional<std::uint64_t> end, std::uint64_t part, std::uint64_t ahead,
                     std::uint64_t tail = 0);

    // The next part once it may start; nothing past the end or once stopped.
    awaitable<std::optional<Part>> next();
    // `bytes` more of `part` acknowledged without a gap from its start (as the pipelined writer
    // counts them): answers how far the prefix of the whole file grew by it.
    std::uint64_t acknowledged(const Part& part, std::uint64_t bytes);
    // The source ends at `at`, inside a part already handed out: no part starts past it.
    void ends_at(std::uint64_t at);
    // No part starts any more; waiting sessions go.
    void stop();
    bool stopped() const;
    // The bytes from the start offset acknowledged without a gap.
    std::uint64_t prefix() const;

private:
    using Doorbell = asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    std::optional<Part> ready_locked() const;
    void advance_locked();
    void wake();

    mutable std::mutex mutex_;
    const std::uint64_t start_;
    std::optional<std::uint64_t> end_;
    const std::uint64_t part_;
    const std::uint64_t ahead_;
    const std::uint64_t tail_;
    std::uint64_t next_;
    std::uint64_t prefix_;
    std::map<std::uint64_t, Part> open_;            // handed out, not yet acknowledged whole, by start
    std::map<std::uint64_t, std::uint64_t> acked_;  // their acknowledged bytes
    std::vector<std::shared_ptr<Doorbell>> waiting_;
    bool stopped_ = false;
};

// How many sessions carry a large file over a link of this round trip. One channel's window carries
// a full link up to about 30 ms; past it every transfer channel is used, each adding a window.
// Below it two: each has a server process of its own, and on a fast link one server process is the
// narrow part; more only add reordering and processes that crowd a busy machine.
std::size_t stripes_for(std::chrono::steady_clock::duration round_trip);

// Above this, the rest of a file is worth the opens of more channels.
inline constexpr std::uint64_t kStripeAbove = 16u << 20;

// How far past the acknowledged prefix a written part may end, and the size of the parts for a
// number of sessions: each with a part in flight, and room for one to move on while another
// finishes.
inline constexpr std::uint64_t kWriteStripeAhead = 48u << 20;
inline constexpr std::uint64_t write_stripe_part(std::size_t sessions) { return kWriteStripeAhead / (sessions + 1); }

// One session with the file open.
struct FileStripe {
    std::shared_ptr<SftpSession> session;
    std::string handle;
};

// More sessions of the connection with `remote` open (`flags`; a WRITE open neither creates nor
// truncates), up to `most` in all: other transfer channels in turn, as long as each turn brings one
// not yet used and the server opens the file there. Only on a server that takes file stripes.
awaitable<void> add_file_stripes(SshSession& ssh, const std::string& remote, std::uint32_t flags, std::size_t most,
                                 std::vector<FileStripe>& stripes);

// Whether the connection's server serves one file on several sessions at once (sftp::server_traits).
awaitable<bool> server_takes_file_stripes(SshSession& ssh);

}  // namespace quillora
