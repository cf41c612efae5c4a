/*
 * Matches replies to requests by id and runs each request's completion once, with the reply or
 * with an error. `pending_` holds the waiting requests and `deadlines_` orders those with a time
 * limit, so both must change together. Ids given up on stay in `abandoned_` until their late reply
 * comes.
 */
#include "sftp/protocol/requests.hpp"

#include <vector>

namespace quillora::sftp {

std::uint32_t PendingRequests::add(Completion done, std::optional<Clock::time_point> deadline) {
    std::uint32_t id = next_id_++;
    while (pending_.contains(id) || abandoned_.contains(id)) id = next_id_++;
    if (deadline) deadlines_.emplace(*deadline, id);
    pending_.emplace(id, Entry{std::move(done), deadline});
    return id;
}

void PendingRequests::forget_deadline(std::uint32_t id, const Entry& entry) {
    if (entry.deadline) deadlines_.erase({*entry.deadline, id});
}

PendingRequests::Delivery PendingRequests::complete(ServerPacket reply) {
    std::optional<std::uint32_t> id = reply_id(reply);
    if (!id) return Delivery::Unknown;
    auto it = pending_.find(*id);
    if (it == pending_.end()) return abandoned_.erase(*id) ? Delivery::Late : Delivery::Unknown;
    Entry entry = std::move(it->second);
    pending_.erase(it);
    forget_deadline(*id, entry);
    // Runs after the entry has left both tables, so a completion that adds or abandons requests
    // finds them consistent.
    entry.done(std::move(reply));
    return Delivery::Delivered;
}

std::size_t PendingRequests::expire(Clock::time_point now, const std::string& error) {
    std::vector<Completion> expired;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
        std::uint32_t id = deadlines_.begin()->second;
        deadlines_.erase(deadlines_.begin());
        auto it = pending_.find(id);
        expired.push_back(std::move(it->second.done));
        pending_.erase(it);
        abandoned_.insert(id);
    }
    // Completions wait until the loop is over, because one that changed the tables could disturb
    // the walk.
    for (Completion& done : expired) done(fail(error));
    return expired.size();
}

std::optional<PendingRequests::Clock::time_point> PendingRequests::next_deadline() const {
    if (deadlines_.empty()) return std::nullopt;
    return deadlines_.begin()->first;
}

void PendingRequests::abandon(std::uint32_t id) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    forget_deadline(id, it->second);
    pending_.erase(it);
    abandoned_.insert(id);
}

void PendingRequests::fail_all(const std::string& error) {
    // Moved out first, so a request added by a completion lands in the emptied table and not in
    // the one being walked.
    auto all = std::move(pending_);
    pending_.clear();
    deadlines_.clear();
    for (auto& [id, entry] : all) {
        abandoned_.insert(id);
        entry.done(fail(error));
    }
}

}  // namespace quillora::sftp
