/*
 * Both entry points answer at once with a fixed error and use none of the arguments they receive.
 */
#include "sftp/transfer/transfer.hpp"

namespace quillora {

awaitable<Status> sftp_download_file(AppState&, AppHandle&, SshSession&, SftpTransferJob) {
    co_return fail("SFTP downloads are not available yet");
}

awaitable<Status> sftp_upload_file(AppState&, AppHandle&, SshSession&, SftpTransferJob) {
    co_return fail("SFTP uploads are not available yet");
}

}  // namespace quillora
