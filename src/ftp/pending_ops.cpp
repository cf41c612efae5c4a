/*
 * Ends each call at once with a fixed failure through co_return, so a caller that awaits it gets
 * an ordinary error result, and neither the session nor the path is touched.
 */
#include "ftp/pending_ops.hpp"

namespace quillora {

awaitable<Status> ftp_copy_via_temp(const FtpSession&, std::string, std::string) {
    co_return fail("FTP copy is not available yet");
}

awaitable<Status> ftp_remove_dir(const FtpSession&, std::string) {
    co_return fail("FTP deletion is not available yet");
}

awaitable<Status> ftp_remove_file(const FtpSession&, std::string) {
    co_return fail("FTP deletion is not available yet");
}

awaitable<Status> ftp_set_permissions(const FtpSession&, std::string, std::uint32_t, bool, std::optional<std::string>) {
    co_return fail("FTP permission changes are not available yet");
}

awaitable<Result<std::string>> ftp_file_checksum(const FtpSession&, std::string, bool) {
    co_return fail("FTP checksums are not available yet");
}

// Answers an error and not a ConflictInfo, so a caller can't take it for "no conflict".
awaitable<Result<ConflictInfo>> ftp_conflict_info(const FtpSession&, std::string) {
    co_return fail("FTP conflict check is not available yet");
}

}  // namespace quillora
