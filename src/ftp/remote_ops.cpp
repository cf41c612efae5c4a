#include "ftp/remote_ops.hpp"

#include <fmt/format.h>

namespace quillora {

namespace {
constexpr const char* kNoFolderCreation = "FTP folder creation is not available yet";
}  // namespace

awaitable<Result<std::string>> ftp_resolve_path(const FtpSession&, const std::string&) {
    co_return fail("FTP pwd failed: FTP path resolution is not available yet");
}

awaitable<Result<SymlinkInfo>> ftp_resolve_link(const FtpSession&, const std::string&, std::optional<std::string>) {
    co_return fail("FTP link resolution is not available yet");
}

awaitable<Result<std::vector<std::uint8_t>>> ftp_read_file_reconnecting(const FtpSession&, const std::string& path) {
    co_return fail(fmt::format("Failed to retrieve file '{}': FTP file reading is not available yet", path));
}

awaitable<Status> ftp_write_file_reconnecting(const FtpSession&, const std::string& path, std::vector<std::uint8_t>) {
    co_return fail(fmt::format("Failed to save file '{}': FTP file saving is not available yet", path));
}

awaitable<Status> ftp_create_empty_file(const FtpSession&, const std::string& path, bool) {
    co_return fail(fmt::format("Failed to create file '{}': FTP file creation is not available yet", path));
}

awaitable<Status> ftp_create_dir(const FtpSession&, const std::string&) {
    co_return fail(kNoFolderCreation);
}

awaitable<Status> ftp_batch_create_dirs(const FtpSession&, std::vector<std::string>) {
    co_return fail(kNoFolderCreation);
}

awaitable<Status> ftp_rename(const FtpSession&, const std::string&, const std::string&) {
    co_return fail("Failed to rename item: FTP rename is not available yet");
}

}  // namespace quillora
