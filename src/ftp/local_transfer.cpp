#include "ftp/local_transfer.hpp"

#include <fmt/format.h>

#include <memory>
#include <vector>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "ftp/blocking.hpp"
#include "ftp/local_file.hpp"
#include "ftp/ops.hpp"
#include "ftp/transfer_stream.hpp"

namespace quillora {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogTarget = "app_lib::ftp";
constexpr std::size_t kChunk = 65'536;

FtpError wrapped(const FtpError& error, std::string text) { return error.with_text(std::move(text)); }

}  // namespace

FtpStatus ftp_download_to_local(FtpConnectionSlot& slot, const std::string& remote_path, const fs::path& local_path) {
    auto guard = lock_mutex_blocking(slot.mutex);
    FtpConnection& connection = slot.connection;
    if (!connection.client) return ftp_fail(closed_error());
    std::error_code ignored;
    fs::create_directories(local_path.parent_path(), ignored);
    LocalFd file(::open(local_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!file)
        return ftp_fail(local_error(
            fmt::format("Failed to create local file '{}': {}", to_display_path(local_path), system_text(errno))));
    if (auto set = connection->set_type_image(); !set)
        return ftp_fail(wrapped(set.error(), fmt::format("FTP failed to set binary mode: {}", set.error().text)));
    auto opened = connection->open_data("RETR " + remote_path);
    if (!opened)
        return ftp_fail(wrapped(opened.error(),
                                fmt::format("Failed to retrieve file '{}': {}", remote_path, opened.error().text)));
    std::unique_ptr<FtpDataStream> stream = std::move(*opened);
    std::vector<char> buffer(kChunk);
    for (;;) {
        auto n = stream->read_some(buffer);
        if (!n) {
            connection->abandon_data(std::move(stream));
            return ftp_fail(wrapped(n.error(), fmt::format("Failed to stream file '{}': {}", remote_path, n.error().text)));
        }
        if (*n == 0) break;
        if (int error = write_fully(file.get(), buffer.data(), *n)) {
            connection->abandon_data(std::move(stream));
            return ftp_fail(local_error(fmt::format("Failed to stream file '{}': {}", remote_path, system_text(error))));
        }
    }
    if (auto finished = connection->finish_data(std::move(stream)); !finished)
        return ftp_fail(wrapped(finished.error(), fmt::format("Failed to finalize FTP download: {}", finished.error().text)));
    if (int error = file.close())
        return ftp_fail(local_error(fmt::format("Failed to stream file '{}': {}", remote_path, system_text(error))));
    return {};
}

FtpStatus ftp_upload_from_local(FtpConnectionSlot& slot, const fs::path& local_path, const std::string& remote_path) {
    auto guard = lock_mutex_blocking(slot.mutex);
    FtpConnection& connection = slot.connection;
    if (!connection.client) return ftp_fail(closed_error());
    LocalFd file(::open(local_path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file)
        return ftp_fail(local_error(
            fmt::format("Failed to open local file '{}': {}", to_display_path(local_path), system_text(errno))));
    ftp_make_parent_dirs(connection, remote_path);
    if (auto set = connection->set_type_image(); !set)
        return ftp_fail(wrapped(set.error(), fmt::format("FTP failed to set binary mode: {}", set.error().text)));
    auto opened = connection->open_data("STOR " + remote_path);
    if (!opened)
        return ftp_fail(wrapped(opened.error(),
                                fmt::format("Failed to upload file '{}': {}", remote_path, opened.error().text)));
    std::unique_ptr<FtpDataStream> stream = std::move(*opened);
    std::vector<char> buffer(kChunk);
    for (;;) {
        const ssize_t n = read_retrying(file.get(), buffer.data(), buffer.size());
        if (n < 0) {
            const int error = errno;
            connection->abandon_data(std::move(stream));
            return ftp_fail(
                local_error(fmt::format("Failed to stream upload file '{}': {}", remote_path, system_text(error))));
        }
        if (n == 0) break;
        if (auto written = stream->write_all(std::string_view(buffer.data(), static_cast<std::size_t>(n))); !written) {
            connection->abandon_data(std::move(stream));
            return ftp_fail(wrapped(written.error(), fmt::format("Failed to stream upload file '{}': {}", remote_path,
                                                                 written.error().text)));
        }
    }
    if (auto finished = connection->finish_data(std::move(stream)); !finished)
        return ftp_fail(wrapped(finished.error(), fmt::format("Failed to finalize FTP upload file '{}': {}", remote_path,
                                                              finished.error().text)));
    return {};
}

awaitable<FtpStatus> run_ftp_download(const FtpSession& session, std::string remote_path, std::string local_path) {
    auto work = [slot = session.connection, remote = std::move(remote_path), local = fs::path(std::move(local_path))] {
        return ftp_download_to_local(*slot, remote, local);
    };
    co_return co_await run_ftp_blocking(std::move(work), "Worker thread error: {}");
}

awaitable<FtpStatus> run_ftp_upload(const FtpSession& session, std::string local_path, std::string remote_path) {
    auto work = [slot = session.connection, local = fs::path(std::move(local_path)), remote = std::move(remote_path)] {
        return ftp_upload_from_local(*slot, local, remote);
    };
    co_return co_await run_ftp_blocking(std::move(work), "Worker thread error: {}");
}

namespace {

// The wrappers' one rule, for either direction.
template <class Run>
awaitable<Status> reconnecting(const FtpSession& session, const char* operation, Run& run) {
    FtpStatus first = co_await run();
    if (first) co_return Status{};
    if (is_lost_connection(first.error())) {
        log_info(kLogTarget, "[ftp] Connection dropped during {}, reconnecting...", operation);
        if (co_await ftp_reconnect(session)) {
            FtpStatus second = co_await run();
            if (second) co_return Status{};
            co_return fail(second.error().text);
        }
    }
    // Renewed after every failure, whatever its cause.
    (void)co_await ftp_reconnect(session);
    co_return fail(first.error().text);
}

}  // namespace

awaitable<Status> ftp_download_reconnecting(const FtpSession& session, const std::string& remote_path,
                                            const std::string& local_path) {
    auto run = [&] { return run_ftp_download(session, remote_path, local_path); };
    co_return co_await reconnecting(session, "download_to_local_file", run);
}

awaitable<Status> ftp_upload_reconnecting(const FtpSession& session, const std::string& local_path,
                                          const std::string& remote_path) {
    auto run = [&] { return run_ftp_upload(session, local_path, remote_path); };
    co_return co_await reconnecting(session, "upload_from_local_file", run);
}

}  // namespace quillora
