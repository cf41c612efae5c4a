#include "sftp/transfer/growing_upload.hpp"

#include <fmt/format.h>

#include "core/side_by_side.hpp"
#include "local/transfer_file.hpp"
#include "sftp/ops/files.hpp"
#include "sftp/ops/pipeline.hpp"
#include "sftp/protocol/file_writer.hpp"
#include "sftp/transfer/common.hpp"
#include "sftp/transfer/stripes.hpp"

namespace quillora {

namespace {

namespace fs = std::filesystem;

// Writes in flight at once on the destination, by count and by bytes.
constexpr std::size_t kMostWrites = 256;
constexpr std::size_t kMostWriteBytes = 8u << 20;
// The sessions that carry the file.
constexpr std::size_t kRelaySessions = 2;

struct Stripes {
    GrowingFile& growing;
    const fs::path& local;
    const std::string& remote;
    WriteStripeParts parts{0, std::nullopt, write_stripe_part(kRelaySessions), kWriteStripeAhead};
};

// Bytes [from, until) of the local file at the same offset, with many WRITEs in flight.
awaitable<Status> write_range(SftpSession& session, const std::string& handle, LocalFile& file, std::uint64_t from,
                              std::uint64_t until, const std::string& remote, sftp::WriteProgress acknowledged) {
    if (auto sought = file.seek(from); !sought)
        co_return fail(fmt::format("Failed to stream file to '{}': {}", remote, sought.error()));
    std::uint64_t read = from;
    sftp::WriteSource pieces = [&file, &read, until](std::span<std::uint8_t> room) -> Result<std::size_t> {
        room = room.first(std::min<std::uint64_t>(room.size(), until - read));
        if (room.empty()) return 0;
        auto got = file.read(room);
        if (!got) return fail(std::move(got.error()));
        // Shorter than the download said: a new attempt emptied the file meanwhile.
        if (*got == 0) return fail(kDownloadStartedOver);
        read += *got;
        return *got;
    };
    sftp::WritePipeline options;
    options.most_requests = kMostWrites;
    options.bytes_in_flight = kMostWriteBytes;
    auto end =
        co_await sftp::write_file_pipelined(session, handle, from, std::move(pieces), std::move(acknowledged), options);
    if (end.stop == sftp::WriteEnd::Stop::Done) co_return Status{};
    if (end.error == kDownloadStartedOver) co_return fail(kDownloadStartedOver);
    co_return fail(fmt::format("Failed to stream file to '{}': {}", remote, end.error));
}

// One session's share: parts, each written as the download brings it, until the parts reach the
// file's end. The handle is closed on every way out.
awaitable<Status> upload_stripe(SftpSession& session, std::string handle, Stripes& stripes) {
    Status outcome;
    auto file = LocalFile::open_read(stripes.local);
    if (!file) outcome = fail(fmt::format("Failed to open local file '{}': {}", stripes.local.string(), file.error()));
    while (outcome) {
        const auto part = co_await stripes.parts.next();
        if (!part) break;
        sftp::WriteProgress acknowledged = [&stripes, part = *part](std::uint64_t bytes) {
            stripes.parts.acknowledged(part, bytes);
        };
        for (std::uint64_t at = part->from; at < part->until;) {
            const auto seen = co_await stripes.growing.async_wait_past(at, std::min(kFollowBatch, part->until - at));
            if (seen.stops_upload()) {
                outcome = seen.upload_stop();
                break;
            }
            if (seen.ended) stripes.parts.ends_at(seen.written);  // no part starts past it
            if (seen.written <= at) break;                        // the whole file is there and ends before this
            const std::uint64_t until = std::min(seen.written, part->until);
            outcome = co_await write_range(session, handle, *file, at, until, stripes.remote, acknowledged);
            if (!outcome) break;
            at = until;
        }
    }
    if (!outcome) {
        stripes.parts.stop();
        sftp::release_handle(session, std::move(handle));
        co_return outcome;
    }
    if (auto closed = co_await sftp_transfer::close_remote(session, std::move(handle)); !closed)
        co_return fail(fmt::format("Failed to close remote file '{}': {}", stripes.remote, closed.error()));
    co_return Status{};
}

}  // namespace

awaitable<Status> upload_growing_file(SshSession& ssh, std::shared_ptr<SftpSession> first, const fs::path& local,
                                      const std::string& remote, GrowingFile& growing, std::atomic<bool>& began) {
    auto handle = co_await open_remote_for_upload(*first, remote, sftp_transfer::answer_limit());
    if (!handle) co_return fail(std::move(handle.error()));
    began = true;
    Stripes stripes{growing, local, remote};
    // A second session of the connection with the file open too, when one can be had.
    std::vector<FileStripe> sessions{{std::move(first), std::move(*handle)}};
    co_await add_file_stripes(ssh, remote, sftp::open_flags::kWrite, kRelaySessions, sessions);
    if (sessions.size() == 1) co_return co_await upload_stripe(*sessions[0].session, sessions[0].handle, stripes);
    auto one = upload_stripe(*sessions[0].session, sessions[0].handle, stripes);
    auto other = upload_stripe(*sessions[1].session, sessions[1].handle, stripes);
    auto [a, b] = co_await both(std::move(one), std::move(other));
    co_return a ? b : a;
}

}  // namespace quillora
