// One remote file into one local file. READs go out pipelined, and for a large file from an OpenSSH
// server over several transfer channels of the connection at once; the bytes reach the local file
// strictly in order, so whatever ends the transfer, the file holds a prefix of the remote one and
// can be resumed.
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/transfer_progress.hpp"
#include "local/fs_util.hpp"
#include "sftp/ops/pipeline.hpp"
#include "sftp/ops/replies.hpp"
#include "sftp/protocol/file_reader.hpp"
#include "sftp/sessions.hpp"
#include "sftp/transfer/common.hpp"
#include "sftp/transfer/local_file.hpp"
#include "sftp/transfer/stripes.hpp"
#include "sftp/transfer/transfer.hpp"

namespace quillora {

using namespace sftp_transfer;

namespace {

constexpr std::size_t kFullBuffer = 262'144;
// READs in flight per channel, each of the session's read size.
constexpr std::size_t kReadsInFlight = 64;

std::size_t buffer_size(std::uint64_t total) {
    if (total == 0 || total >= kFullBuffer) return kFullBuffer;
    return static_cast<std::size_t>(std::max<std::uint64_t>(total, 4096));
}

std::unexpected<std::string> local_create_failure(const std::string& shown, const std::string& error) {
    auto message = fmt::format("Failed to create local file '{}': {}", shown, error);
    log_error(kTarget, "[download_file] {}", message);
    return fail(std::move(message));
}

Result<LocalFile> create_local_file(const std::filesystem::path& native, const std::string& shown) {
    auto created = LocalFile::create(native);
    if (!created && errno == ENOENT && native.has_parent_path()) {
        std::error_code ec;
        std::filesystem::create_directories(native.parent_path(), ec);
        if (ec)
            log_warn(kTarget, "[download_file] Warning creating parent dir '{}': {}", native.parent_path().string(),
                     ec.message());
        created = LocalFile::create(native);
    }
    if (!created) return local_create_failure(shown, created.error());
    return created;
}

// Over a file that is there the bytes go to a hidden sibling, renamed over it once whole: until
// then the user's file stays as it was, whatever ends the download. A new file is written in
// place, and its partial kept for a resume.
Result<LocalFile> create_local_side(const std::filesystem::path& native, const std::string& shown) {
    if (auto there = local::stat_follow(native); !there || !S_ISREG(there->st_mode))
        return create_local_file(native, shown);
    auto created = LocalFile::create_replacing(native);
    if (!created) return local_create_failure(shown, created.error());
    return created;
}

// The bytes on their way to the local file: kept until a whole buffer is there, written, then
// counted and the cancellation asked.
class LocalSink {
public:
    LocalSink(LocalFile& file, ProgressReporter& progress, CancelPoll& poll, std::size_t size)
        : file_(file), progress_(progress), poll_(poll) {
        buffer_.reserve(size);
    }

    Status take(std::span<const std::uint8_t> bytes) {
        while (!bytes.empty()) {
            if (buffer_.empty() && bytes.size() >= buffer_.capacity() / 2) {
                // A large reply goes to the file as it came, sparing a copy through the buffer.
                if (auto written = write_out(bytes); !written) return written;
                bytes = {};
            } else {
                const auto room = buffer_.capacity() - buffer_.size();
                const auto part = bytes.first(std::min(room, bytes.size()));
                buffer_.insert(buffer_.end(), part.begin(), part.end());
                bytes = bytes.subspan(part.size());
                if (buffer_.size() < buffer_.capacity()) break;
                if (auto written = flush(); !written) return written;
            }
            if (poll_.cancelled_at(progress_.bytes())) {
                cancelled_ = true;
                return fail(std::string(kTransferCancelled));
            }
        }
        return {};
    }

    // Writes what is held; the count grows only by what reached the file.
    Status flush() {
        if (buffer_.empty()) return {};
        if (auto written = write_out(buffer_); !written) return written;
        buffer_.clear();
        return {};
    }

    bool cancelled() const { return cancelled_; }
    bool write_failed() const { return write_failed_; }

private:
    // The count grows by what reached the file, also when the write failed partway.
    Status write_out(std::span<const std::uint8_t> bytes) {
        std::size_t reached = 0;
        auto written = file_.write_all(bytes, &reached);
        progress_.advance(reached);
        if (!written) {
            write_failed_ = true;
            return fail(fmt::format("Write error during download: {}", written.error()));
        }
        return {};
    }

    LocalFile& file_;
    ProgressReporter& progress_;
    CancelPoll& poll_;
    std::vector<std::uint8_t> buffer_;
    bool cancelled_ = false;
    bool write_failed_ = false;
};

}  // namespace

awaitable<Status> sftp_download_file(AppState& state, AppHandle& app, SshSession& ssh, SftpTransferJob job) {
    auto channel = co_await get_transfer_channel(ssh);
    if (!channel) co_return fail(channel.error());
    SftpSession& sftp = **channel;
    const std::string& id = job.transfer_id;
    log_info(kTarget, "[download_file] Started: remote='{}' -> local='{}' (transfer_id='{}', conflict='{}', size='{}')",
             job.remote_path, job.local_path, id, debug_optional(job.conflict_action.given), debug_optional(job.file_size));
    if (state.is_transfer_cancelled(id)) co_return fail(std::string(kTransferCancelled));

    // The quickest metadata answer is the link's round trip, as far as it matters here.
    auto round_trip = std::chrono::steady_clock::duration::max();
    auto timed = [&round_trip](std::chrono::steady_clock::time_point asked) {
        round_trip = std::min(round_trip, std::chrono::steady_clock::now() - asked);
    };
    std::optional<std::uint64_t> known_size = job.file_size;
    std::optional<std::uint64_t> server_size;  // as the server reported it, before the open
    if (!known_size) {
        const auto asked = std::chrono::steady_clock::now();
        auto attrs = co_await remote_attributes(sftp, job.remote_path);
        timed(asked);
        if (attrs && attrs->size) known_size = server_size = attrs->size;
    }
    const std::uint64_t total = known_size.value_or(0);
    const auto native = normalize_local_path(job.local_path);
    const ConflictAction& action = job.conflict_action;
    ProgressReporter progress(app, {id, transfer_file_name(job.remote_path, "/\\"), kDirectionDownload, total});

    if (action.skip() && local_stat(native)) {
        log_info(kTarget, "[download_file] Skipping existing local file: '{}'", job.local_path);
        progress.skipped(total);
        co_return Status{};
    }
    if (state.is_transfer_cancelled(id)) co_return fail(std::string(kTransferCancelled));

    const auto open_asked = std::chrono::steady_clock::now();
    auto handle = co_await open_remote(sftp, job.remote_path, sftp::open_flags::kRead);
    timed(open_asked);
    if (!handle) {
        auto message = fmt::format("Failed to open remote file '{}': {}", job.remote_path, handle.error());
        log_error(kTarget, "[download_file] {}", message);
        co_return fail(std::move(message));
    }
    std::vector<FileStripe> stripes{{*channel, *handle}};
    auto release_all = [&] {
        for (auto& stripe : stripes) sftp::release_handle(*stripe.session, stripe.handle);
    };

    std::uint64_t offset = 0;
    if (action.resume()) {
        if (auto local = local_stat(native); local && local->size != 0) offset = local->size;
    }
    Result<LocalFile> local = fail("");
    if (offset == 0) {
        local = create_local_side(native, job.local_path);
    } else if (total != 0 && offset >= total) {
        progress.complete_at(total);
        release_all();
        co_return Status{};
    } else {
        local = LocalFile::open_append(native);
        if (!local) {
            auto message = fmt::format("Failed to open local file for resume '{}': {}", job.local_path, local.error());
            log_error(kTarget, "[download_file] {}", message);
            release_all();
            co_return fail(std::move(message));
        }
    }
    if (!local) {
        release_all();
        co_return fail(local.error());
    }

    if (total > offset && total - offset > kStripeAbove) {
        co_await add_file_stripes(ssh, job.remote_path, sftp::open_flags::kRead, stripes_for(round_trip), stripes);
    }
    log_debug(kTarget, "[download_file] Reading over {} channel(s): transfer_id='{}'", stripes.size(), id);

    const std::size_t unit = buffer_size(total);
    CancelPoll poll(state, id, unit);
    LocalSink sink(*local, progress, poll, unit);
    progress.start(offset);
    auto cancel = [&]() -> Status {
        log_info(kTarget, "[download_file] Cancelled by user: transfer_id='{}'", id);
        if (offset != 0) (void)sink.flush();  // a resumed file keeps every byte that came
        // A file the user put there since stays.
        if (offset == 0 && !local->replacing()) local->remove_if_still_at(native);
        local->discard();
        progress.cancelled();
        release_all();
        return fail(std::string(kTransferCancelled));
    };
    // A new file keeps its partial for a resume; a sibling goes, leaving the file it was to replace.
    auto failure = [&](std::string message) -> Status {
        log_error(kTarget, "[download_file] {}", message);
        local->discard();
        progress.failed(message);
        release_all();
        return fail(std::move(message));
    };
    if (poll.cancelled_at(0)) co_return cancel();

    // The remote times are asked for beside the reads rather than in a round trip after them.
    auto times_reply = co_await sftp::make_reply_channel(1);
    sftp::Encoder fstat = [h = *handle](std::uint32_t request) { return sftp::encode_fstat(request, h); };
    sftp.send(std::move(fstat), answer_limit(), sftp::numbered_reply(times_reply, 0));

    sftp::ReadPipeline options;
    options.chunk = sftp.read_chunk();
    options.size_hint = known_size;
    options.bytes_in_flight = kReadsInFlight * options.chunk;
    options.stop = [&poll] { return poll.cancelled_now(); };  // also while the server sends nothing
    options.silence_limit = answer_limit();
    sftp::ReadSink to_file = [&sink](std::span<const std::uint8_t> bytes) { return sink.take(bytes); };
    std::vector<sftp::ReadStripe> readers;
    for (const auto& stripe : stripes) readers.push_back({stripe.session.get(), stripe.handle});
    auto read = co_await sftp::read_file_striped(std::move(readers), offset, std::nullopt, std::move(to_file), options);
    if (sink.cancelled() || (!read && read.error() == sftp::kReadStopped)) co_return cancel();
    if (!read && sink.write_failed()) co_return failure(read.error());
    if (!read) {
        (void)sink.flush();  // what came in order is kept for a resume
        co_return failure(fmt::format("Read error during download: {}", read.error()));
    }
    // The tail still buffered must reach the disk.
    if (auto flushed = sink.flush(); !flushed) co_return failure(flushed.error());

    // The end of file came before the size the open file had is no whole copy; a file that grew
    // meanwhile was read to its new end.
    auto [no_times, times] = co_await times_reply->async_receive(asio::as_tuple(use_awaitable));
    auto attrs = no_times ? Result<sftp::Attributes>(fail("")) : sftp::expect_attrs(times.packet);
    if (const auto opened_size = attrs && attrs->size ? attrs->size : server_size;
        opened_size && progress.bytes() < *opened_size)
        co_return failure(fmt::format("Read error during download: the server sent {} of {} bytes", progress.bytes(),
                                      *opened_size));

    // What the system held back must reach the disk too.
    if (auto closed = local->replacing() ? local->put_in_place() : local->close(); !closed)
        co_return failure(fmt::format("Write error during download: {}", closed.error()));
    release_all();
    if (attrs && attrs->times) (void)set_local_mtime(native, attrs->times->mtime);
    log_info(kTarget, "[download_file] Finished successfully: '{}' ({} bytes)", job.remote_path, progress.bytes());
    progress.complete();
    co_return Status{};
}

}  // namespace quillora
