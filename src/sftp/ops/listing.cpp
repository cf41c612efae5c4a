/*
 * Reads remote folders by keeping several READDIR requests in flight on one handle and putting the
 * answers back in order by number. read_remote_dir_batches does the protocol work and passes
 * filtered batches to a sink; read_remote_dir collects them into one vector, while list_remote_dir
 * packs them for the pane. The pane's path first goes through resolve_listing_path, and link
 * targets are read and entries sorted once the folder is complete. Sinks capture locals of the
 * calling coroutine by reference, so they must not outlive the read that the caller awaits.
 */
#include "sftp/ops/listing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "core/crawl_paths.hpp"
#include "core/text.hpp"
#include "core/walk_limits.hpp"
#include "sftp/ops/pipeline.hpp"
#include "core/remote_paths.hpp"
#include "sftp/ops/replies.hpp"
#include "sftp/ops/timings.hpp"

namespace quillora {

namespace {

using Clock = std::chrono::steady_clock;

// READDIRs in flight on one handle: the server answers them in order, each with the next batch.
// A small folder needs two (its names, then the end); the window doubles while names keep coming.
constexpr std::size_t kFirstReaddirWindow = 2;
constexpr std::size_t kMostReaddirs = 32;
constexpr std::size_t kMostReadlinks = 64;

// One fixed end time for a whole read, so OPENDIR and the READDIRs draw on the same budget. With a
// 10 s limit and an OPENDIR that takes 4 s, the first READDIRs get about 6 s, not 10 s again.
class Deadline {
public:
    explicit Deadline(std::optional<Clock::duration> limit) {
        if (limit) at_ = Clock::now() + *limit;
    }
    bool passed() const { return at_ && Clock::now() >= *at_; }
    // The time left for one request; none when there is no deadline.
    std::optional<Clock::duration> left() const {
        if (!at_) return std::nullopt;
        // Clamped at zero, because the end time can pass between a passed() check and this call
        // and a request must not get a negative limit.
        return std::max(Clock::duration::zero(), *at_ - Clock::now());
    }
    bool bounded() const { return at_.has_value(); }

private:
    std::optional<Clock::time_point> at_;
};

// The attributes carry numeric ids without names: 0 becomes "root", 1000 becomes "1000". Group ids
// go through here as well, so group 0 also shows as "root".
std::optional<std::string> owner_name(std::uint32_t id) { return id == 0 ? std::string("root") : std::to_string(id); }

// A name that is not one path segment is left out, as drop_unjoinable_entries leaves it out.
void add_entry(PackedRemoteEntries& entries, const sftp::NameEntry& item) {
    if (!is_joinable_name(item.name)) return;
    const sftp::Attributes& attrs = item.attrs;
    std::optional<std::string> owner, group;
    if (attrs.owner) {
        owner = owner_name(attrs.owner->uid);
        group = owner_name(attrs.owner->gid);
    }
    // Attributes the server left out become 0, so an unknown size looks the same as an empty file.
    // Owner and group stay unset together when the ids are missing.
    entries.add(item.name, {.is_dir = attrs.is_dir(),
                            .is_symlink = attrs.is_symlink(),
                            .size = attrs.size.value_or(0),
                            .modified = attrs.times ? attrs.times->mtime : 0,
                            .permissions = attrs.permissions.value_or(0),
                            .owner = owner,
                            .group = group});
}

// READLINK of every link entry, several at once; a link whose target cannot be read keeps none.
awaitable<void> read_link_targets(SftpSession& session, PackedRemoteEntries& entries) {
    // Positions in entries, which also serve as the reply numbers. Entries must therefore not be
    // added, removed or sorted until this function is done.
    std::vector<std::size_t> links;
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (entries.is_symlink(i)) links.push_back(i);
    if (links.empty()) co_return;
    auto replies = co_await sftp::make_reply_channel(kMostReadlinks);
    std::size_t next = 0, in_flight = 0;
    for (;;) {
        // Tops the requests up to the limit after each reply. With 100 links, 64 go out at once
        // and the other 36 follow one by one as answers arrive.
        for (; next < links.size() && in_flight < kMostReadlinks; ++next, ++in_flight) {
            // The path is copied into the encoder, which receives the request id as its argument
            // and so holds no reference to the entries.
            sftp::Encoder readlink = [path = entries.path(links[next])](std::uint32_t id) {
                return sftp::encode_readlink(id, path);
            };
            session.send(std::move(readlink), std::nullopt, sftp::numbered_reply(replies, links[next]));
        }
        if (in_flight == 0) break;
        // as_tuple hands back a channel error as ec instead of throwing it; the targets read so
        // far are then kept.
        auto [ec, reply] = co_await replies->async_receive(asio::as_tuple(use_awaitable));
        if (ec) break;
        --in_flight;
        if (auto target = sftp::expect_first_name(reply.packet))
            entries.set_symlink_target(reply.number, std::move(*target));
    }
}

}  // namespace

// Relies on the is_safe_segment flag the entry already carries and does not inspect the name
// again. The batch shrinks in place and keeps its order.
void keep_listable(DirEntries& batch) {
    std::erase_if(batch, [](const sftp::NameEntry& entry) { return !entry.is_safe_segment; });
}

awaitable<std::expected<void, DirReadFailure>> read_remote_dir_batches(SftpSession& session, std::string path,
                                                                       std::optional<Clock::duration> limit,
                                                                       DirBatchSink sink) {
    using Failed = std::unexpected<DirReadFailure>;
    const Deadline deadline(limit);
    // A timeout counts as timed_out only when the caller set a limit. Without one it is reported
    // as an ordinary failure with the same text.
    const auto failure_of = [&](const Result<sftp::ServerPacket>& reply, std::string message) {
        return DirReadFailure{deadline.bounded() && sftp::is_timeout(reply), std::move(message)};
    };
    // A limit of zero ends here, before a handle is opened that would need closing.
    if (deadline.passed()) co_return Failed(DirReadFailure{true, sftp::kRequestTimedOut});

    sftp::Encoder opendir = [path](std::uint32_t id) { return sftp::encode_opendir(id, path); };
    // The raw reply is kept beside the handle because failure_of needs it to tell a timeout from a
    // refusal.
    const auto opened = co_await session.request(std::move(opendir), deadline.left());
    auto handle = sftp::expect_handle(opened);
    if (!handle) co_return Failed(failure_of(opened, handle.error()));

    // The reply handlers share ownership of the channel, so a READDIR answered after an early exit
    // from the loop still has somewhere to go.
    auto replies = co_await sftp::make_reply_channel(kMostReaddirs);
    std::map<std::size_t, DirEntries> early;  // batches ahead of the next one to hand on
    // sent numbers the requests from 0, and handed is the number of the next batch due at the
    // sink. in_flight counts requests without a reply, and window caps it.
    std::size_t sent = 0, handed = 0, in_flight = 0, window = kFirstReaddirWindow;
    std::optional<std::size_t> end_at;  // the number of the first READDIR answered with the end
    std::optional<DirReadFailure> failure;
    std::size_t entries = 0, bytes = 0;  // what the server has sent, kept or not
    for (;;) {
        // Once an end was seen nothing more is sent, and the loop only collects what is still in
        // flight. At the start requests 0 and 1 go out; after one batch of names the window is 4
        // with one request open, so 2, 3 and 4 follow.
        for (; !end_at && in_flight < window; ++sent, ++in_flight) {
            if (deadline.passed()) {
                failure = DirReadFailure{true, sftp::kRequestTimedOut};
                break;
            }
            sftp::Encoder readdir = [h = *handle](std::uint32_t id) { return sftp::encode_readdir(id, h); };
            session.send(std::move(readdir), deadline.left(), sftp::numbered_reply(replies, sent));
        }
        // Without a failure, in_flight can be 0 here only after the end was seen, since the loop
        // above otherwise fills the window.
        if (failure || in_flight == 0) break;
        auto [ec, reply] = co_await replies->async_receive(asio::as_tuple(use_awaitable));
        if (ec) {
            failure = DirReadFailure{false, sftp::kChannelClosed};
            break;
        }
        --in_flight;
        if (reply.packet) {
            if (auto* names = std::get_if<sftp::NameReply>(&*reply.packet)) {
                // A folder that never ends must not grow this process without end.
                entries += names->entries.size();
                // Counted before filtering, so names that keep_listable drops still use up the
                // allowance.
                for (const auto& entry : names->entries) bytes += entry.name.size() + entry.long_name.size();
                if (listing_too_large(entries, bytes)) {
                    failure = DirReadFailure{false, listing_too_large_text()};
                    break;
                }
                // If batch 1 arrives before batch 0, it waits in the map; when 0 comes, the loop
                // below hands on 0 and then 1.
                early.emplace(reply.number, std::move(names->entries));
                // Grows 2, 4, 8, 16, 32 and stays there, within the room the reply channel was
                // made with.
                window = std::min(window * 2, kMostReaddirs);
                // The server is busy with the next batches meanwhile.
                for (auto it = early.begin(); it != early.end() && it->first == handed;
                     it = early.erase(it), ++handed) {
                    keep_listable(it->second);
                    // The sink may move the entries out, as the batch is erased from the map right
                    // afterwards.
                    sink(it->second);
                }
                continue;
            }
            auto* status = std::get_if<sftp::StatusReply>(&*reply.packet);
            if (status && status->code == static_cast<std::uint32_t>(sftp::StatusCode::Eof)) {
                // The end is not a failure: requests sent ahead of it are still outstanding, and
                // their replies have to be counted off before the loop can stop.
                end_at = std::min(end_at.value_or(reply.number), reply.number);
                continue;
            }
        }
        // Reached by a transport error, a status other than the end, or a reply of another type.
        failure = failure_of(reply.packet, sftp::failure_text(reply.packet));
        break;
    }
    // Every way out of the loop comes through here, so the opened handle is closed after a failure
    // too.
    sftp::release_handle(session, *handle);
    if (failure) co_return Failed(std::move(*failure));
    co_return std::expected<void, DirReadFailure>{};
}

awaitable<std::expected<DirEntries, DirReadFailure>> read_remote_dir(SftpSession& session, std::string path,
                                                                     std::optional<Clock::duration> limit) {
    DirEntries entries;
    DirBatchSink collect = [&entries](DirEntries& batch) {
        // The first batch that holds entries is taken over whole, so a folder answered in one
        // batch needs no element-wise move.
        if (entries.empty()) {
            entries = std::move(batch);
            return;
        }
        entries.insert(entries.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
    };
    auto read = co_await read_remote_dir_batches(session, std::move(path), limit, std::move(collect));
    if (!read) co_return std::unexpected<DirReadFailure>(std::move(read.error()));
    co_return entries;
}

awaitable<std::string> resolve_listing_path(SftpSession& session, std::string path) {
    std::string trimmed(trim_unicode_space(path));
    if (trimmed.empty()) trimmed = ".";
    // "/srv/data" is returned without a request. "/srv/../etc" goes to the server, and so does
    // "/home/.cache", because the search also matches hidden names.
    if (trimmed.starts_with('/') && trimmed.find("/.") == std::string::npos) co_return trimmed;
    sftp::Encoder realpath = [trimmed](std::uint32_t id) { return sftp::encode_realpath(id, trimmed); };
    const auto reply = co_await session.request(std::move(realpath), sftp_op_timings().path_request);
    auto resolved = sftp::expect_first_name(reply);
    // A refusal, a timeout and an empty name all fall back to the trimmed text, so a bad path
    // shows up later, when the folder is opened.
    if (!resolved || resolved->empty()) co_return trimmed;
    co_return std::move(*resolved);
}

awaitable<Result<RemoteListing>> list_remote_dir(SftpSession& session, std::string path) {
    RemoteListing listing;
    listing.folder = co_await resolve_listing_path(session, std::move(path));
    listing.entries = PackedRemoteEntries(join_remote_path(listing.folder, ""));
    DirBatchSink build = [&listing](DirEntries& batch) {
        for (const auto& item : batch) add_entry(listing.entries, item);
    };
    // The sink has already filled part of listing when a read fails midway; that part is dropped
    // and the caller gets only the error.
    auto read =
        co_await read_remote_dir_batches(session, listing.folder, sftp_op_timings().listing_limit, std::move(build));
    if (!read) {
        if (read.error().timed_out)
            co_return fail(fmt::format("Listing remote directory '{}' timed out after 15s", listing.folder));
        co_return fail(fmt::format("Failed to read remote directory '{}': {}", listing.folder, read.error().message));
    }
    // Has to finish before sort(), because replies are matched to entries by position.
    co_await read_link_targets(session, listing.entries);
    listing.entries.sort();
    co_return listing;
}

}  // namespace quillora
