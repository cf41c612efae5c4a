// One remote file into one local file: the SFTP steps of the transfer skeleton. READs go out
// pipelined, and for a large file from an OpenSSH server over several transfer channels of the
// connection at once; the bytes reach the local file strictly in order, so whatever ends the
// transfer, the file holds a prefix of the remote one and can be resumed.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "core/log.hpp"
#include "core/transfer_steps.hpp"
#include "sftp/ops/pipeline.hpp"
#include "sftp/ops/replies.hpp"
#include "sftp/protocol/file_reader.hpp"
#include "sftp/sessions.hpp"
#include "sftp/transfer/common.hpp"
#include "sftp/transfer/stripes.hpp"
#include "sftp/transfer/transfer.hpp"

namespace quillora {

using namespace sftp_transfer;

namespace {

// READs in flight per channel, each of the session's read size.
constexpr std::size_t kReadsInFlight = 64;

constexpr TransferVoice kVoice{.log_target = kTarget,
                               .routine = "[download_file]",
                               .logs_steps = true,
                               .failure_event = true,
                               .name_separators = "/\\"};
constexpr DownloadLocalSide kLocalSide{.resumes = true,
                                       .buffer = 262'144,
                                       .create_failed = "Failed to create local file '{}': {}",
                                       .write_failed = "Write error during download: {}",
                                       .resume_failed = "Failed to open local file for resume '{}': {}"};

class SftpDownloadSteps final : public DownloadSteps {
public:
    SftpDownloadSteps(SshSession& ssh, std::shared_ptr<SftpSession> channel, const FileTransferJob& job)
        : ssh_(ssh), channel_(std::move(channel)), job_(job), known_size_(job.file_size) {}

    const TransferVoice& voice() const override { return kVoice; }
    const DownloadLocalSide& local_side() const override { return kLocalSide; }

    awaitable<Result<std::optional<std::uint64_t>>> remote_size() override {
        const auto asked = std::chrono::steady_clock::now();
        auto attrs = co_await remote_attributes(*channel_, job_.remote_path);
        timed(asked);
        if (attrs && attrs->size) known_size_ = server_size_ = attrs->size;
        co_return server_size_;
    }

    awaitable<Status> open() override {
        const auto asked = std::chrono::steady_clock::now();
        auto handle = co_await open_remote(*channel_, job_.remote_path, sftp::open_flags::kRead);
        timed(asked);
        if (!handle)
            co_return fail(fmt::format("Failed to open remote file '{}': {}", job_.remote_path, handle.error()));
        stripes_.push_back({channel_, std::move(*handle)});
        co_return Status{};
    }

    awaitable<TransferEnd> receive(std::uint64_t offset, std::uint64_t total, DownloadSink& sink) override {
        if (total > offset && total - offset > kStripeAbove) {
            co_await add_file_stripes(ssh_, job_.remote_path, sftp::open_flags::kRead, stripes_for(round_trip_),
                                      stripes_);
        }
        log_debug(kTarget, "[download_file] Reading over {} channel(s): transfer_id='{}'", stripes_.size(),
                  job_.transfer_id);
        SftpSession& sftp = *channel_;
        // The remote times are asked for beside the reads rather than in a round trip after them.
        times_reply_ = co_await sftp::make_reply_channel(1);
        sftp::Encoder fstat = [h = stripes_.front().handle](std::uint32_t request) {
            return sftp::encode_fstat(request, h);
        };
        sftp.send(std::move(fstat), answer_limit(), sftp::numbered_reply(times_reply_, 0));

        sftp::ReadPipeline options;
        options.chunk = sftp.read_chunk();
        options.size_hint = known_size_;
        options.bytes_in_flight = kReadsInFlight * options.chunk;
        options.stop = [&sink] { return sink.cancelled(); };  // also while the server sends nothing
        options.silence_limit = answer_limit();
        sftp::ReadSink to_file = [&sink](std::span<const std::uint8_t> bytes) { return sink.write(bytes); };
        std::vector<sftp::ReadStripe> readers;
        for (const auto& stripe : stripes_) readers.push_back({stripe.session.get(), stripe.handle});
        auto read =
            co_await sftp::read_file_striped(std::move(readers), offset, std::nullopt, std::move(to_file), options);
        if (sink.stopped_by_cancel() || (!read && read.error() == sftp::kReadStopped))
            co_return TransferEnd::cancelled();
        if (!read && sink.write_failed()) co_return TransferEnd::failed(std::move(read.error()));
        if (!read) {
            (void)sink.flush();  // what came in order is kept for a resume
            co_return TransferEnd::failed(fmt::format("Read error during download: {}", read.error()));
        }
        co_return TransferEnd::done();
    }

    // The end of file came before the size the open file had is no whole copy; a file that grew
    // meanwhile was read to its new end.
    awaitable<Result<std::optional<std::int64_t>>> finish(std::uint64_t received) override {
        auto [no_times, times] = co_await times_reply_->async_receive(asio::as_tuple(use_awaitable));
        auto attrs = no_times ? Result<sftp::Attributes>(fail("")) : sftp::expect_attrs(times.packet);
        if (const auto opened_size = attrs && attrs->size ? attrs->size : server_size_;
            opened_size && received < *opened_size)
            co_return fail(
                fmt::format("Read error during download: the server sent {} of {} bytes", received, *opened_size));
        std::optional<std::int64_t> mtime;
        if (attrs && attrs->times) mtime = attrs->times->mtime;
        co_return mtime;
    }

    void release() override {
        for (auto& stripe : stripes_) sftp::release_handle(*stripe.session, stripe.handle);
        stripes_.clear();
    }

private:
    // The quickest metadata answer is the link's round trip, as far as it matters here.
    void timed(std::chrono::steady_clock::time_point asked) {
        round_trip_ = std::min(round_trip_, std::chrono::steady_clock::now() - asked);
    }

    SshSession& ssh_;
    std::shared_ptr<SftpSession> channel_;
    const FileTransferJob& job_;
    std::optional<std::uint64_t> known_size_;
    std::optional<std::uint64_t> server_size_;  // as the server reported it, before the open
    std::chrono::steady_clock::duration round_trip_ = std::chrono::steady_clock::duration::max();
    std::vector<FileStripe> stripes_;
    std::shared_ptr<sftp::ReplyChannel> times_reply_;
};

}  // namespace

awaitable<Status> sftp_download_file(SshSession& ssh, FileTransferJob job, DownloadRun run) {
    auto channel = co_await get_transfer_channel(ssh);
    if (!channel) co_return fail(channel.error());
    SftpDownloadSteps steps(ssh, std::move(*channel), job);
    co_return co_await run(steps);
}

}  // namespace quillora
