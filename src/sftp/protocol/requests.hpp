// The outstanding requests of one SFTP session: request ids, the completion each reply goes to,
// and per-request deadlines. No I/O and no locking: the connection's owner loop alone uses it,
// feeding it replies from the framer and the current time from its timer.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "sftp/protocol/codec.hpp"

namespace quillora::sftp {

class PendingRequests {
public:
    using Clock = std::chrono::steady_clock;
    using Completion = std::move_only_function<void(Result<ServerPacket>)>;

    enum class Delivery {
        Delivered,  // the waiting request got it
        Late,       // its request had timed out or was abandoned; dropped
        Unknown,    // no request ever had this id, or the packet has none: the stream is not to be trusted
    };

    explicit PendingRequests(std::uint32_t first_id = 1) : next_id_(first_id) {}

    // Records a request and answers the id to send it with. An id is never reused while its
    // request, or a late reply to it, may still be outstanding.
    std::uint32_t add(Completion done, std::optional<Clock::time_point> deadline = std::nullopt);

    // Hands a reply to the request it names. The completion runs after the request has left the
    // table, so it may add new requests.
    Delivery complete(ServerPacket reply);

    // Fails every request whose deadline is at or before `now` with `error`; their late replies
    // are dropped. Answers how many expired.
    std::size_t expire(Clock::time_point now, const std::string& error);
    std::optional<Clock::time_point> next_deadline() const;

    // Forgets a request whose caller is gone, without running its completion.
    void abandon(std::uint32_t id);

    // Fails every outstanding request (the channel closed or the session ends).
    void fail_all(const std::string& error);

    std::size_t size() const { return pending_.size(); }

private:
    struct Entry {
        Completion done;
        std::optional<Clock::time_point> deadline;
    };
    void forget_deadline(std::uint32_t id, const Entry& entry);

    std::uint32_t next_id_;
    std::unordered_map<std::uint32_t, Entry> pending_;
    std::set<std::pair<Clock::time_point, std::uint32_t>> deadlines_;
    std::unordered_set<std::uint32_t> abandoned_;  // ids whose reply may still come
};

}  // namespace quillora::sftp
