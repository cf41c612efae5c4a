/*
 * Adapts whole-file FTP transfers to the two ends of a copy between servers. The reading end
 * downloads the remote file into a local one; the writing end uploads a local file, either
 * complete or while it is still growing. Each end shares ownership of its session, so the session
 * object lasts as long as the end does. The calls that would stream straight answer a fixed
 * failure, which leaves the local file as the working route.
 */
#include "ftp/remote_streams.hpp"

#include "ftp/local_transfer.hpp"
#include "ftp/manage_ops.hpp"

namespace quillora {
namespace {

constexpr const char* kNotStraight = "FTP copies between servers go through a local file";

class FtpStreamedRead final : public StreamedRead {
public:
    FtpStreamedRead(std::shared_ptr<FtpSession> session, std::string path)
        : session_(std::move(session)), path_(std::move(path)) {}

    awaitable<Status> to_local_file(std::filesystem::path local, std::function<void(std::uint64_t)> grew) override {
        co_return co_await ftp_download_reconnecting(*session_, path_, local.string(), std::move(grew));
    }

    awaitable<Status> open() override { co_return fail(kNotStraight); }
    void release() override {}

private:
    std::shared_ptr<FtpSession> session_;
    std::string path_;
};

class FtpStreamedWrite final : public StreamedWrite {
public:
    FtpStreamedWrite(std::shared_ptr<FtpSession> session, std::string path)
        : session_(std::move(session)), path_(std::move(path)) {}

    awaitable<Status> from_local_file(std::filesystem::path local) override {
        co_return co_await ftp_upload_reconnecting(*session_, local.string(), path_);
    }

    // The STOR reads on at the file's end as long as the download brings more.
    awaitable<Status> follow_local_file(std::filesystem::path local, GrowingFile& growing,
                                        std::atomic<bool>& began) override {
        // `growing` and `began` are captured by reference, so the caller must keep both alive
        // until this task has finished. `began` turns true the first time the upload asks for
        // more, not when the task starts.
        LocalFileEnd at_end = [&growing, &began](std::uint64_t read) {
            began = true;
            return growing.more_after(read, kFollowBatch);
        };
        co_return co_await ftp_upload_reconnecting(*session_, local.string(), path_, std::move(at_end));
    }

    awaitable<void> remove() override {
        // This flag is never raised, so nothing cancels the removal through it. The outcome is
        // dropped because the interface has no way to report it.
        FtpStopFlag never = std::make_shared<std::atomic<bool>>(false);
        (void)co_await ftp_remove_file(*session_, path_, std::move(never));
    }

    awaitable<void> make_folder(std::string) override { co_return; }
    awaitable<std::optional<std::uint64_t>> size() override { co_return std::nullopt; }
    awaitable<Status> open(std::uint64_t) override { co_return fail(kNotStraight); }
    awaitable<StreamCopyEnd> copy_from(StreamedRead&, std::uint64_t, StreamCopyPace) override {
        co_return StreamCopyEnd{StreamCopyEnd::Stop::Write, 0, kNotStraight};
    }
    awaitable<Status> close() override { co_return fail(kNotStraight); }
    void release() override {}

private:
    std::shared_ptr<FtpSession> session_;
    std::string path_;
};

}  // namespace

std::unique_ptr<StreamedRead> ftp_streamed_read(std::shared_ptr<FtpSession> session, std::string path) {
    return std::make_unique<FtpStreamedRead>(std::move(session), std::move(path));
}

std::unique_ptr<StreamedWrite> ftp_streamed_write(std::shared_ptr<FtpSession> session, std::string path) {
    return std::make_unique<FtpStreamedWrite>(std::move(session), std::move(path));
}

}  // namespace quillora
