/*
 * Provides the reading and writing ends of a streamed copy, each bound to one path and one channel
 * from get_transfer_channel. For a straight copy both ends are opened, then the writing end's
 * copy_from drives the data from the source's handle to its own. After that, close waits for the
 * server's answer, while release gives the handle up without reporting one. The methods that work
 * with a local file go by path and need no open first.
 */
#include "sftp/remote_streams.hpp"

#include "sftp/ops/delete.hpp"
#include "sftp/ops/files.hpp"
#include "sftp/ops/folders.hpp"
#include "sftp/ops/pipeline.hpp"
#include "sftp/protocol/file_copier.hpp"
#include "sftp/sessions.hpp"
#include "sftp/transfer/common.hpp"
#include "sftp/transfer/growing_upload.hpp"

namespace quillora {
namespace {

namespace flags = sftp::open_flags;

// The handle of an end's open file, closed once.
struct OpenFile {
    // Holding this share also marks the channel as busy: next_in_turn takes a channel that only
    // its list holds for a free one. An end that is kept after its work is done therefore keeps
    // its channel out of that choice.
    std::shared_ptr<SftpSession> channel;
    // Set only while a remote file is open; copy_from, close and release go by its presence.
    std::optional<std::string> handle;

    // Call it only while no handle is held, since a new handle takes the place of the old one
    // without closing it. A failed open leaves the field untouched.
    awaitable<Status> open(const std::string& path, std::uint32_t open_flags) {
        auto opened = co_await sftp_transfer::open_remote(*channel, path, open_flags);
        if (!opened) co_return fail(std::move(opened.error()));
        handle = std::move(*opened);
        co_return Status{};
    }
    void release() {
        if (handle) sftp::release_handle(*channel, std::move(*handle));
        // An optional stays engaged after its value is moved out, so without this reset a second
        // release would send another close with a moved-from handle.
        handle.reset();
    }
};

class SftpStreamedRead final : public StreamedRead {
public:
    SftpStreamedRead(std::shared_ptr<SftpSession> channel, std::string path)
        : file_{std::move(channel), std::nullopt}, path_(std::move(path)) {}

    awaitable<Status> to_local_file(std::filesystem::path local, std::function<void(std::uint64_t)> grew) override {
        co_return co_await download_remote_file_to_local(*file_.channel, path_, std::move(local), std::move(grew));
    }

    awaitable<Status> open() override { co_return co_await file_.open(path_, flags::kRead); }
    void release() override { file_.release(); }

    // Lets copy_from reach the source's channel and handle.
    const OpenFile& file() const { return file_; }

private:
    OpenFile file_;
    std::string path_;
};

class SftpStreamedWrite final : public StreamedWrite {
public:
    SftpStreamedWrite(std::shared_ptr<SshSession> ssh, std::shared_ptr<SftpSession> channel, std::string path)
        : ssh_(std::move(ssh)), file_{std::move(channel), std::nullopt}, path_(std::move(path)) {}

    awaitable<Status> from_local_file(std::filesystem::path local) override {
        co_return co_await upload_local_file_to_remote(*file_.channel, std::move(local), path_);
    }

    // growing and began are references used across the await, so the caller must keep both alive
    // until the upload has ended.
    awaitable<Status> follow_local_file(std::filesystem::path local, GrowingFile& growing,
                                        std::atomic<bool>& began) override {
        co_return co_await upload_growing_file(*ssh_, file_.channel, local, path_, growing, began);
    }

    // The result is dropped on purpose, so a caller cannot tell from this whether the file is
    // gone.
    awaitable<void> remove() override { (void)co_await remove_remote_file(*file_.channel, path_); }

    awaitable<void> make_folder(std::string folder) override {
        co_await create_remote_dir(*file_.channel, std::move(folder));
    }

    // An empty answer means the attributes could not be had, for whatever reason, not only that
    // the file is missing. Attributes that come without a size count as 0.
    awaitable<std::optional<std::uint64_t>> size() override {
        auto attrs = co_await sftp_transfer::remote_attributes(*file_.channel, path_);
        if (!attrs) co_return std::nullopt;
        co_return attrs->size.value_or(0);
    }

    awaitable<Status> open(std::uint64_t offset) override {
        // Only whether the offset is zero matters here: 0 opens with kReplace, while 4096 opens
        // with kWrite and kAppend together, as | binds tighter than ?:. The position itself is
        // given to copy_from.
        co_return co_await file_.open(path_, offset == 0 ? flags::kReplace : flags::kWrite | flags::kAppend);
    }

    awaitable<StreamCopyEnd> copy_from(StreamedRead& source, std::uint64_t offset, StreamCopyPace pace) override {
        const auto* from = dynamic_cast<const SftpStreamedRead*>(&source);
        // The cast gives null for a source that is not SFTP. That case, and a handle missing on
        // either side, ends the copy as a Read stop with 0 bytes acknowledged, before any request
        // is sent.
        if (!from || !from->file().handle || !file_.handle)
            co_return StreamCopyEnd{StreamCopyEnd::Stop::Read, 0, "No open SFTP file to copy from"};
        sftp::CopyPipeline options;
        options.unit = pace.unit;
        options.stop = std::move(pace.stop);
        options.silence_limit = sftp_transfer::answer_limit();
        // The handles stay with their ends, so neither end may be closed or released until this
        // has returned.
        auto end = co_await sftp::copy_file_pipelined(*from->file().channel, *from->file().handle, *file_.channel,
                                                      *file_.handle, offset, std::move(pace.step), options);
        co_return StreamCopyEnd{stop_of(end.stop), end.acknowledged, std::move(end.error)};
    }

    awaitable<Status> close() override {
        if (!file_.handle) co_return fail("No open SFTP file to close");
        auto handle = std::move(*file_.handle);
        // Cleared before the await, so that a release during or after it, even when the close
        // fails, finds nothing to close a second time.
        file_.handle.reset();
        co_return co_await sftp_transfer::close_remote(*file_.channel, std::move(handle));
    }
    void release() override { file_.release(); }

private:
    static StreamCopyEnd::Stop stop_of(sftp::CopyEnd::Stop stop) {
        switch (stop) {
            case sftp::CopyEnd::Stop::Read: return StreamCopyEnd::Stop::Read;
            case sftp::CopyEnd::Stop::Write: return StreamCopyEnd::Stop::Write;
            case sftp::CopyEnd::Stop::Halted: return StreamCopyEnd::Stop::Halted;
            // Done leaves the switch for the return below. With no default label, a compiler can
            // warn when a new Stop value is not handled here.
            case sftp::CopyEnd::Stop::Done: break;
        }
        return StreamCopyEnd::Stop::Done;
    }

    // Used by follow_local_file, which needs the connection as well as the channel.
    std::shared_ptr<SshSession> ssh_;
    OpenFile file_;
    std::string path_;
};

}  // namespace

awaitable<Result<std::unique_ptr<StreamedRead>>> sftp_streamed_read(std::shared_ptr<SshSession> ssh, std::string path) {
    // The channel is not promised to this end alone: once all extra ones are taken it may be
    // shared with another transfer, and when none can be had it is the primary session.
    auto channel = co_await get_transfer_channel(*ssh);
    if (!channel) co_return fail(std::move(channel.error()));
    co_return std::make_unique<SftpStreamedRead>(std::move(*channel), std::move(path));
}

awaitable<Result<std::unique_ptr<StreamedWrite>>> sftp_streamed_write(std::shared_ptr<SshSession> ssh,
                                                                      std::string path) {
    auto channel = co_await get_transfer_channel(*ssh);
    if (!channel) co_return fail(std::move(channel.error()));
    co_return std::make_unique<SftpStreamedWrite>(std::move(ssh), std::move(*channel), std::move(path));
}

}  // namespace quillora
