#include "ftp/transfer.hpp"

namespace quillora {

awaitable<Status> ftp_download_command(AppState&, AppHandle&, std::shared_ptr<FtpSession>, FtpTransferJob) {
    co_return fail("FTP downloads are not available yet");
}

awaitable<Status> ftp_upload_command(AppState&, AppHandle&, std::shared_ptr<FtpSession>, FtpTransferJob) {
    co_return fail("FTP uploads are not available yet");
}

}  // namespace quillora
