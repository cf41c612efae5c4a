// One local file into one remote file: the SFTP steps of the transfer skeleton. WRITEs go out
// pipelined on one channel, whose server takes them in order, so the remote file always holds a
// prefix of the local one; a large new file goes over several channels at once (see
// StripedUpload). The upload counts as flushed only once every WRITE is acknowledged.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <mutex>
#include <vector>

#include "core/log.hpp"
#include "core/oneshot.hpp"
#include "core/paths.hpp"
#include "core/transfer_progress.hpp"
#include "local/transfer_file.hpp"
#include "sftp/ops/file_replace.hpp"
#include "sftp/ops/files.hpp"
#include "sftp/ops/pipeline.hpp"
#include "sftp/ops/replies.hpp"
#include "sftp/protocol/file_writer.hpp"
#include "sftp/sessions.hpp"
#include "sftp/stranded_siblings.hpp"
#include "sftp/transfer/common.hpp"
#include "sftp/transfer/stripes.hpp"
#include "sftp/transfer/transfer.hpp"

namespace quillora {

using namespace sftp_transfer;

namespace {

namespace flags = sftp::open_flags;
constexpr std::size_t kFullBuffer = 65'536;
constexpr std::size_t kWritesInFlight = 64;
// A new file's OPEN fails where a file is already there, which is then replaced whole or not at
// all; a server that ignores EXCL empties it, as it always did.
constexpr std::uint32_t kCreateNew = flags::kReplace | flags::kExclusive;

std::size_t buffer_size(std::uint64_t total) {
    if (total == 0 || total >= kFullBuffer) return kFullBuffer;
    return static_cast<std::size_t>(std::max<std::uint64_t>(total, 4096));
}

awaitable<Result<std::string>> open_fresh(SftpSession& sftp, const std::string& remote) {
    auto handle = co_await open_remote(sftp, remote, flags::kReplace);
    if (!handle) co_return fail(fmt::format("Failed to create remote file '{}': {}", remote, handle.error()));
    co_return handle;
}

// The local file's times, to copy onto the remote one; none when they cannot be read.
std::optional<sftp::Attributes> local_times(const std::filesystem::path& native) {
    auto meta = local_stat(native);
    if (!meta || meta->mtime < 0) return std::nullopt;
    sftp::Attributes times;
    times.times = sftp::Attributes::Times{static_cast<std::uint32_t>(std::max<std::int64_t>(meta->atime, 0)),
                                          static_cast<std::uint32_t>(meta->mtime)};
    return times;
}

constexpr TransferVoice kVoice{
    .log_target = kTarget, .routine = "[upload_file]", .logs_steps = true, .failure_event = true};
constexpr UploadLocalSide kLocalSide{.resumes = true,
                                     .open_failed = "Failed to open local file '{}': {}",
                                     .size_failed = "Failed to read local file metadata for '{}': {}"};

// A file that fits one WRITE is read whole before anything is sent: one byte more than expected
// shows a file that grew, which then goes through the pipeline from its start (nothing here).
Result<std::optional<std::vector<std::uint8_t>>> read_small_file(UploadSource& local, std::uint64_t total) {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(total) + 1);
    std::size_t got = 0;
    while (got < bytes.size()) {
        auto read = local.read(std::span(bytes).subspan(got));
        if (!read) return fail(fmt::format("Read error during upload: {}", read.error()));
        if (*read == 0) break;
        got += *read;
    }
    if (got > total) return std::optional<std::vector<std::uint8_t>>{};
    bytes.resize(got);
    return std::optional(std::move(bytes));
}

// The answers of a small file: its OPEN's handle, then the WRITE's (when there are bytes), the
// CLOSE's and the SETSTAT's, each in its slot. The waiting task wakes once, when the last is in.
struct OneWriteAnswers {
    Result<std::string> handle = fail(std::string(sftp::kChannelClosed));
    std::vector<Result<sftp::ServerPacket>> packets;
    bool writes = false;
    bool cancelled = false;  // seen between the OPEN's answer and the WRITE
    std::atomic<std::size_t> left{0};
    std::shared_ptr<Oneshot<bool>> all_in;

    void answered() {
        if (left.fetch_sub(1, std::memory_order_acq_rel) == 1) all_in->try_send(boost::system::error_code{}, true);
    }
};

// The WRITE, CLOSE and SETSTAT of one small file, which leave together.
std::vector<SftpSession::Request> one_write_requests(const std::shared_ptr<OneWriteAnswers>& answers,
                                                     const std::string& handle, std::vector<std::uint8_t> bytes,
                                                     const std::string& remote,
                                                     const std::optional<sftp::Attributes>& times) {
    std::vector<SftpSession::Request> requests;
    answers->writes = !bytes.empty();
    if (answers->writes) {
        requests.push_back({[packet = sftp::encode_write(0, handle, 0, bytes)](std::uint32_t request) mutable {
                                sftp::renumber_request(packet, request);
                                return std::move(packet);
                            },
                            nullptr});
    }
    requests.push_back({[handle](std::uint32_t request) { return sftp::encode_close(request, handle); }, nullptr});
    if (times) {
        requests.push_back(
            {[remote, times = *times](std::uint32_t request) { return sftp::encode_setstat(request, remote, times); },
             nullptr});
    }
    answers->packets.assign(requests.size(), fail(std::string(sftp::kChannelClosed)));
    answers->left.fetch_add(requests.size(), std::memory_order_acq_rel);
    for (std::size_t slot = 0; slot < requests.size(); ++slot) {
        requests[slot].done = [answers, slot](Result<sftp::ServerPacket> packet) {
            answers->packets[slot] = std::move(packet);
            answers->answered();
        };
    }
    return requests;
}

// Sends a small new file's OPEN, and from its answer, on the connection's loop thread, the WRITE,
// CLOSE and SETSTAT: this task wakes once, when the last answer is in, rather than once per round
// trip. A transfer cancelled before the OPEN's answer only has its handle closed. Nothing when
// the wait ended without the answers.
awaitable<std::shared_ptr<OneWriteAnswers>> open_and_write(const std::shared_ptr<SftpSession>& sftp,
                                                           const AppState& state, const std::string& id,
                                                           const std::string& remote, std::vector<std::uint8_t> bytes,
                                                           std::optional<sftp::Attributes> times) {
    auto answers = std::make_shared<OneWriteAnswers>();
    answers->all_in = std::make_shared<Oneshot<bool>>(co_await asio::this_coro::executor, 1);
    answers->left.store(1);
    auto on_open = [answers, session = std::weak_ptr<SftpSession>(sftp), &state, id, remote, times,
                    bytes = std::move(bytes)](Result<sftp::ServerPacket> packet) mutable {
        answers->handle = sftp::expect_handle(packet);
        auto open = session.lock();
        if (answers->handle && !open) answers->handle = fail(std::string(sftp::kChannelClosed));
        if (answers->handle) {
            if (state.is_transfer_cancelled(id)) {
                answers->cancelled = true;
                sftp::release_handle(*open, *answers->handle);
            } else {
                // Counted before this OPEN's own answer is, so the task cannot wake in between.
                open->send_together(one_write_requests(answers, *answers->handle, std::move(bytes), remote, times),
                                    answer_limit());
            }
        }
        answers->answered();
    };
    sftp->send([remote](std::uint32_t request) { return sftp::encode_open(request, remote, kCreateNew); },
               answer_limit(), std::move(on_open));
    auto [ec, all_in] = co_await receive_next(*answers->all_in);
    (void)all_in;
    if (ec) co_return nullptr;
    co_return answers;
}

// What the answers of a file sent in one WRITE mean for the transfer.
TransferEnd settle_one_write(const OneWriteAnswers& answers, ProgressReporter& progress, const std::string& remote,
                             std::uint64_t bytes) {
    if (answers.writes) {
        if (auto written = sftp::expect_ok(answers.packets[0]); !written)
            return TransferEnd::failed(fmt::format("Failed to flush remote file '{}': {}", remote, written.error()));
        progress.advance(bytes);
    }
    if (auto closed = sftp::expect_ok(answers.packets[answers.writes ? 1 : 0]); !closed)
        return TransferEnd::failed(fmt::format("Failed to finalize remote file '{}': {}", remote, closed.error()));
    return TransferEnd::done();
}

// A fresh upload of a large file over several sessions, each with the remote file open, taking its
// parts in turn (WriteStripeParts): a cut leaves gaps only within kWriteStripeAhead below the
// remote file's size, which a resume sends again, and the file's last WRITE goes out only behind
// every other one. A failure or cancel with the connection up cuts the remote file back to its
// acknowledged prefix before it is answered, so it holds a true prefix of the local file, unless
// the file written is a sibling that goes anyway (`keeps_prefix` false). `written` is the path
// written, `remote` the one the texts name.
class StripedUpload {
public:
    StripedUpload(const std::string& id, ProgressReporter& progress, CancelPoll& poll, const UploadSource& local,
                  const std::filesystem::path& native, const std::string& remote, const std::string& written,
                  bool keeps_prefix, std::vector<FileStripe> stripes, std::uint64_t size)
        : id_(id),
          progress_(progress),
          poll_(poll),
          local_(local),
          native_(native),
          remote_(remote),
          written_(written),
          keeps_prefix_(keeps_prefix),
          stripes_(std::move(stripes)),
          size_(size),
          chunk_(smallest_chunk(stripes_)),
          parts_(0, size, write_stripe_part(stripes_.size()), kWriteStripeAhead, chunk_),
          unanswered_(stripes_.size(), 0) {}

    awaitable<TransferEnd> run() {
        log_debug(kTarget, "[upload_file] Writing over {} channel(s): transfer_id='{}'", stripes_.size(), id_);
        progress_.start(0);
        // Each session's share on a task of its own; all have ended once `ended` holds a word of each.
        auto executor = co_await asio::this_coro::executor;
        auto ended = std::make_shared<Ended>(executor, stripes_.size());
        for (std::size_t i = 0; i < stripes_.size(); ++i) {
            auto share = write_stripe(i);
            // A task that ended by an exception fails the upload and stops the others, which could
            // wait on its part (their stops then read as its failure, not as a cancel).
            auto done = [this, ended](std::exception_ptr thrown) {
                if (thrown) {
                    not_written_whole();
                    parts_.stop();
                }
                ended->try_send(boost::system::error_code{});
            };
            asio::co_spawn(executor, std::move(share), std::move(done));
        }
        for (std::size_t i = 0; i < stripes_.size(); ++i) {
            auto [ec] = co_await ended->async_receive(asio::as_tuple(use_awaitable));
            (void)ec;
        }
        if (parts_.prefix() != size_) not_written_whole();  // never answered as done
        if (cancelled_ || stop_) co_return co_await answer_stop();
        co_return co_await finish();
    }

private:
    void not_written_whole() {
        std::lock_guard guard(mutex_);
        if (stop_ || cancelled_) return;
        stop_.emplace();
        stop_->stop = sftp::WriteEnd::Stop::Source;
        stop_->error = "Write error during upload: the file was not written whole";
    }

    using Ended = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

    static std::uint32_t smallest_chunk(const std::vector<FileStripe>& stripes) {
        std::uint32_t chunk = stripes.front().session->write_chunk();
        for (const auto& stripe : stripes) chunk = std::min(chunk, stripe.session->write_chunk());
        return chunk;
    }

    // One session's parts, until none is left or the upload stops.
    awaitable<void> write_stripe(std::size_t index) {
        FileStripe& stripe = stripes_[index];
        while (auto part = co_await parts_.next()) {
            std::uint64_t at = part->from;
            sftp::WriteSource source = [this, &at,
                                        until = part->until](std::span<std::uint8_t> room) -> Result<std::size_t> {
                return read_part(at, until, room);
            };
            sftp::WriteProgress acknowledged = [this, part = *part](std::uint64_t bytes) {
                if (const auto grew = parts_.acknowledged(part, bytes)) {
                    std::lock_guard guard(mutex_);
                    progress_.advance(grew);
                }
            };
            sftp::WritePipeline options;
            options.chunk = chunk_;
            options.most_requests = kWritesInFlight;
            options.bytes_in_flight = kWritesInFlight * chunk_;
            options.stop = [this] { return poll_.cancelled_now() || parts_.stopped(); };
            options.silence_limit = answer_limit();
            auto end = co_await sftp::write_file_pipelined(*stripe.session, stripe.handle, part->from,
                                                           std::move(source), std::move(acknowledged), options);
            unanswered_[index] = end.unanswered;
            if (end.stop == sftp::WriteEnd::Stop::Done) continue;
            {
                std::lock_guard guard(mutex_);
                if (!stop_ && !cancelled_) {
                    stop_ = std::move(end);
                    stopped_in_tail_ = part->until == size_;
                }
            }
            parts_.stop();
            co_return;
        }
    }

    // The next bytes of the part at `at`, as one channel's source does: the cancel asked once per
    // unit read, and the last WRITE sent only from the file as it was when the upload began.
    Result<std::size_t> read_part(std::uint64_t& at, std::uint64_t until, std::span<std::uint8_t> room) {
        room = room.first(static_cast<std::size_t>(std::min<std::uint64_t>(room.size(), until - at)));
        if (room.empty()) return 0;
        {
            std::lock_guard guard(mutex_);
            if (poll_.cancelled_at(read_)) {
                cancelled_ = true;
                return fail(std::string(kTransferCancelled));
            }
        }
        auto got = local_.read_at(at, room);
        if (got && *got == 0) {
            auto same = local_.unchanged();
            got = fail(same ? std::string("the local file ended early") : same.error());
        }
        if (got && at + *got == size_) {
            if (auto same = local_.unchanged(); !same) got = fail(same.error());
        }
        if (!got) return fail(fmt::format("Read error during upload: {}", got.error()));
        at += *got;
        std::lock_guard guard(mutex_);
        read_ += *got;
        return *got;
    }

    // Cuts the remote file back to what was acknowledged without a gap. A session that left WRITEs
    // unanswered may still write them: it gets its own cut, sent behind them, not awaited. The cut
    // that is awaited goes through a session whose server answered everything, the next one if it fails.
    awaitable<void> cut_to_prefix() {
        const std::uint64_t prefix = parts_.prefix();
        auto truncate_to_prefix = [prefix](const std::string& handle) -> sftp::Encoder {
            sftp::Attributes size;
            size.size = prefix;
            return [handle, size](std::uint32_t request) { return sftp::encode_fsetstat(request, handle, size); };
        };
        for (std::size_t i = 0; i < stripes_.size(); ++i) {
            if (unanswered_[i] == 0 || !stripes_[i].session->is_open()) continue;
            stripes_[i].session->send(truncate_to_prefix(stripes_[i].handle), std::nullopt,
                                      [](Result<sftp::ServerPacket>) {});
        }
        for (std::size_t i = 0; i < stripes_.size(); ++i) {
            if (unanswered_[i] != 0 || !stripes_[i].session->is_open()) continue;
            auto truncate = truncate_to_prefix(stripes_[i].handle);
            auto cut = sftp::expect_ok(co_await stripes_[i].session->request(std::move(truncate), answer_limit()));
            if (cut) co_return;
            log_warn(kTarget, "[upload_file] Could not cut '{}' back to {} bytes: {}", remote_, prefix, cut.error());
        }
    }

    void release_all() {
        for (auto& stripe : stripes_) sftp::release_handle(*stripe.session, stripe.handle);
    }

    awaitable<TransferEnd> answer_stop() {
        if (keeps_prefix_) co_await cut_to_prefix();
        release_all();
        if (cancelled_ || stop_->stop == sftp::WriteEnd::Stop::Stopped) co_return TransferEnd::cancelled();
        std::string message = stop_->error;
        if (stop_->stop == sftp::WriteEnd::Stop::Server)
            message = stop_->source_ended && stopped_in_tail_
                          ? fmt::format("Failed to flush remote file '{}': {}", remote_, stop_->error)
                          : fmt::format("Write error during upload: {}", stop_->error);
        co_return TransferEnd::failed(std::move(message));
    }

    // Every byte is acknowledged: the handles close, then the times are set.
    awaitable<TransferEnd> finish() {
        // Every session's CLOSE at once; each ends by its answer, its deadline or the channel's end.
        auto answers = co_await sftp::make_reply_channel(stripes_.size());
        for (std::size_t i = 0; i < stripes_.size(); ++i) {
            sftp::Encoder close = [handle = stripes_[i].handle](std::uint32_t id) {
                return sftp::encode_close(id, handle);
            };
            stripes_[i].session->send(std::move(close), answer_limit(), sftp::numbered_reply(answers, i));
        }
        Status closed;
        for (std::size_t left = stripes_.size(); left > 0; --left) {
            auto [ec, answer] = co_await receive_next(*answers);
            auto done = ec ? Status(fail(std::string(sftp::kChannelClosed))) : sftp::expect_ok(answer.packet);
            if (closed && !done) closed = std::move(done);
        }
        if (!closed)
            co_return TransferEnd::failed(
                fmt::format("Failed to finalize remote file '{}': {}", remote_, closed.error()));
        if (auto times = local_times(native_)) {  // not an upload failure when it cannot be set
            sftp::Encoder setstat = [written = written_, times = *times](std::uint32_t request) {
                return sftp::encode_setstat(request, written, times);
            };
            (void)co_await stripes_.front().session->request(std::move(setstat), answer_limit());
        }
        co_return TransferEnd::done();
    }

    const std::string& id_;
    ProgressReporter& progress_;
    CancelPoll& poll_;
    const UploadSource& local_;
    const std::filesystem::path& native_;
    const std::string& remote_;
    const std::string& written_;
    const bool keeps_prefix_;
    std::vector<FileStripe> stripes_;
    const std::uint64_t size_;
    const std::uint32_t chunk_;
    WriteStripeParts parts_;
    std::vector<std::size_t> unanswered_;
    std::mutex mutex_;  // the progress, the cancel poll and how it stopped, shared by the sessions' tasks
    std::uint64_t read_ = 0;
    bool cancelled_ = false;
    std::optional<sftp::WriteEnd> stop_;
    bool stopped_in_tail_ = false;
};

class SftpUploadSteps final : public UploadSteps {
public:
    SftpUploadSteps(AppState& state, SshSession& ssh, std::shared_ptr<SftpSession> channel, const FileTransferJob& job)
        : state_(state), ssh_(ssh), channel_(std::move(channel)), job_(job) {}

    const TransferVoice& voice() const override { return kVoice; }
    const UploadLocalSide& local_side() const override { return kLocalSide; }

    awaitable<Result<bool>> remote_exists() override {
        co_return (co_await remote_attributes(*channel_, job_.remote_path)).has_value();
    }

    awaitable<std::optional<std::uint64_t>> remote_size() override {
        auto attrs = co_await remote_attributes(*channel_, job_.remote_path);
        co_return attrs ? attrs->size : std::nullopt;
    }

    // A resume of a file an upload may have striped sends again the last kWriteStripeAhead bytes the
    // remote file holds: a striped upload that was cut may have left gaps there. It writes at
    // offsets, so the remote file is then opened without APPEND (which would put those bytes after
    // its end). Any other resume continues at the remote size, appending.
    awaitable<std::uint64_t> resume_from(std::uint64_t remote_size, std::uint64_t total) override {
        // Not `a && co_await b`: GCC 12 loses `this` across an await on the right of && in a member.
        resend_tail_ = false;
        if (total > kStripeAbove) resend_tail_ = co_await server_takes_file_stripes(ssh_);
        const std::uint64_t margin = resend_tail_ ? kWriteStripeAhead : 0;
        co_return remote_size > margin ? remote_size - margin : 0;
    }

    awaitable<TransferEnd> send(UploadSource& local, std::uint64_t offset, std::uint64_t total,
                                ProgressReporter& progress) override {
        SftpSession& sftp = *channel_;
        const std::string& id = job_.transfer_id;
        const std::string& remote = job_.remote_path;
        const auto native = normalize_local_path(job_.local_path);

        // A small new file goes out in two round trips that wake this task once; when its OPEN fails,
        // the path below replaces the file in the way, or creates a missing parent folder and words
        // the error.
        std::optional<std::string> first_open_error;
        if (offset == 0 && total <= sftp.write_chunk()) {
            auto small = read_small_file(local, total);
            if (!small) co_return TransferEnd::failed(std::move(small.error()));
            if (*small) {
                const std::uint64_t bytes = (*small)->size();
                auto answers =
                    co_await open_and_write(channel_, state_, id, remote, std::move(**small), local_times(native));
                if (!answers)
                    co_return TransferEnd::failed(
                        fmt::format("Failed to flush remote file '{}': {}", remote, sftp::kChannelClosed));
                if (answers->cancelled) co_return TransferEnd::cancelled();
                if (answers->handle) {
                    progress.start(0);
                    co_return settle_one_write(*answers, progress, remote, bytes);
                }
                first_open_error = std::move(answers->handle.error());
            }
            (void)local.seek(0);
        }

        Result<std::string> handle = fail("");
        std::optional<SiblingWrite> sibling;
        const auto open_asked = std::chrono::steady_clock::now();  // about the link's round trip
        if (offset == 0) {
            if (!first_open_error) {
                handle = co_await open_remote(sftp, remote, kCreateNew);
                if (!handle) first_open_error = std::move(handle.error());
            }
            // A file in the way is written through a sibling where the rule allows; else the
            // failure may be a missing folder, which is made. A sibling a lost connection keeps
            // there goes at the account's next connect.
            if (first_open_error && *first_open_error != sftp::kRequestTimedOut) {
                StrandedSibling stranded = [this](const std::string& path) {
                    remember_stranded_sibling(state_, ssh_, path);
                };
                auto opened = co_await open_sibling_write(sftp, remote, std::move(stranded));
                if (!opened)
                    co_return TransferEnd::refused(
                        fmt::format("Failed to create remote file '{}': {}", remote, opened.error()));
                sibling = std::move(*opened);
            }
            if (sibling)
                handle = sibling->handle;
            else if (first_open_error)
                handle = co_await reopen_remote_for_upload(sftp, remote, std::move(*first_open_error), answer_limit());
        } else if (!local.seek(offset)) {
            offset = 0;
            handle = co_await open_fresh(sftp, remote);
        } else {
            const std::uint32_t resume_flags = resend_tail_ ? flags::kWrite : flags::kWrite | flags::kAppend;
            handle = co_await open_remote(sftp, remote, resume_flags);
            if (!handle) {
                offset = 0;
                (void)local.seek(0);
                handle = co_await open_fresh(sftp, remote);
            }
        }
        if (!handle) co_return TransferEnd::refused(std::move(handle.error()));
        const auto round_trip = std::chrono::steady_clock::now() - open_asked;
        if (!sibling) co_return co_await write_open_file(local, offset, total, progress, *handle, remote, round_trip);

        // The old file stays as it was until the new one is whole; what failed or was cancelled goes.
        auto end = co_await write_open_file(local, 0, total, progress, *handle, sibling->names.part, round_trip);
        if (end.stop != TransferEnd::Stop::Done) {
            co_await drop_sibling(sftp, *sibling);
            co_return end;
        }
        if (auto placed = co_await put_sibling_in_place(sftp, *sibling); !placed)
            co_return TransferEnd::failed(std::move(placed.error()));
        co_return end;
    }

private:
    // Writes the local file from `offset` into the open remote file at `written` (the file itself
    // or its sibling) and closes it; the texts name the job's remote path.
    awaitable<TransferEnd> write_open_file(UploadSource& local, std::uint64_t offset, std::uint64_t total,
                                           ProgressReporter& progress, const std::string& handle,
                                           const std::string& written, std::chrono::steady_clock::duration round_trip) {
        SftpSession& sftp = *channel_;
        const std::string& id = job_.transfer_id;
        const std::string& remote = job_.remote_path;
        const auto native = normalize_local_path(job_.local_path);
        const std::size_t unit = buffer_size(total);
        CancelPoll poll(state_, id, unit);
        const std::uint64_t size = local.opened_size().value_or(0);
        if (offset == 0 && size > kStripeAbove) {
            std::vector<FileStripe> stripes{{channel_, handle}};
            co_await add_file_stripes(ssh_, written, flags::kWrite, stripes_for(round_trip), stripes);
            if (stripes.size() > 1) {
                StripedUpload striped(id, progress, poll, local, native, remote, written, written == remote,
                                      std::move(stripes), size);
                co_return co_await striped.run();
            }
        }
        log_debug(kTarget, "[upload_file] Writing over 1 channel(s): transfer_id='{}'", id);
        const std::size_t chunk = sftp.write_chunk();
        std::uint64_t read_so_far = offset;
        bool cancelled = false;
        sftp::WriteSource source = [&](std::span<std::uint8_t> room) -> Result<std::size_t> {
            if (poll.cancelled_at(read_so_far)) {
                cancelled = true;
                return fail(std::string(kTransferCancelled));
            }
            auto got = local.read(room);
            if (!got) return fail(fmt::format("Read error during upload: {}", got.error()));
            read_so_far += *got;
            return *got;
        };
        sftp::WriteProgress acknowledged = [&progress](std::uint64_t bytes) { progress.advance(bytes); };
        // The CLOSE and then the times go out right behind the last WRITE, and their answers are
        // awaited with the WRITEs': one round trip rather than three. A failed time setting is not an
        // upload failure. Their wait is bounded from the moment the last WRITE was answered, as before
        // it they stand behind a whole window of WRITEs.
        auto answers = co_await sftp::make_reply_channel(2);
        std::size_t awaited = 0;
        auto close_and_set_times = [&] {
            sftp::Encoder close = [h = handle](std::uint32_t request) { return sftp::encode_close(request, h); };
            sftp.send(std::move(close), std::nullopt, sftp::numbered_reply(answers, 0));
            ++awaited;
            if (auto times = local_times(native)) {
                sftp::Encoder setstat = [written, times = *times](std::uint32_t request) {
                    return sftp::encode_setstat(request, written, times);
                };
                sftp.send(std::move(setstat), std::nullopt, sftp::numbered_reply(answers, 1));
                ++awaited;
            }
        };
        sftp::WritePipeline options;
        options.chunk = static_cast<std::uint32_t>(chunk);
        options.most_requests = kWritesInFlight;
        options.bytes_in_flight = kWritesInFlight * chunk;
        options.after_last_write = close_and_set_times;
        options.stop = [&poll] { return poll.cancelled_now(); };  // also while the server acknowledges nothing
        options.silence_limit = answer_limit();
        progress.start(offset);
        auto end = co_await sftp::write_file_pipelined(sftp, handle, offset, std::move(source), std::move(acknowledged),
                                                       options);
        // The CLOSE, once sent, lets go of the handle.
        if (awaited == 0 && end.stop != sftp::WriteEnd::Stop::Done) sftp::release_handle(sftp, handle);
        if (cancelled || end.stop == sftp::WriteEnd::Stop::Stopped) co_return TransferEnd::cancelled();
        if (end.stop == sftp::WriteEnd::Stop::Source) co_return TransferEnd::failed(std::move(end.error));
        if (end.stop == sftp::WriteEnd::Stop::Server) {
            if (end.source_ended)
                co_return TransferEnd::failed(fmt::format("Failed to flush remote file '{}': {}", remote, end.error));
            co_return TransferEnd::failed(fmt::format("Write error during upload: {}", end.error));
        }
        Status closed = fail(std::string(sftp::kRequestTimedOut));
        for (; awaited > 0; --awaited) {
            auto answer = co_await receive_within<sftp::NumberedReply>(*answers, answer_limit());
            if (!answer) break;
            if (answer->number == 0) closed = sftp::expect_ok(answer->packet);
        }
        if (!closed)
            co_return TransferEnd::failed(
                fmt::format("Failed to finalize remote file '{}': {}", remote, closed.error()));
        co_return TransferEnd::done();
    }

    AppState& state_;
    SshSession& ssh_;
    std::shared_ptr<SftpSession> channel_;
    const FileTransferJob& job_;
    bool resend_tail_ = false;
};

}  // namespace

awaitable<Status> sftp_upload_file(AppState& state, SshSession& ssh, SftpTransferJob job, UploadRun run) {
    auto channel = co_await get_transfer_channel(ssh);
    if (!channel) co_return fail(channel.error());
    SftpUploadSteps steps(state, ssh, std::move(*channel), job);
    co_return co_await run(steps);
}

}  // namespace quillora
