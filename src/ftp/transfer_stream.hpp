// The FTP transfer routines of one user transfer: one file between the local disk and the server
// over a control connection the caller holds alone, with progress events and cancellation.
// Blocking; every failure keeps the client's kind, so callers can tell a lost connection.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/conflict_action.hpp"
#include "core/replace_siblings.hpp"
#include "core/app_state.hpp"
#include "core/patterns.hpp"
#include "core/remote_files.hpp"
#include "core/transfer_steps.hpp"
#include "ftp/connection.hpp"
#include "ftp/error.hpp"

namespace quillora {

// The command's job with its transfer mode read.
struct FtpTransferJob : FileTransferJob {
    FtpTransferMode mode = FtpTransferMode::Auto;
};

// Each runs the transfer skeleton `run` over the FTP steps, on this thread, sending TYPE where the
// connection is not in the type the file needs.
FtpStatus ftp_download_stream(FtpConnection& connection, const FtpTransferJob& job, const DownloadRun& run);
// The sibling an upload over an existing file writes (ftp_replace_file): named once per upload, so
// a try on another connection writes the same one; `stored` once a STOR to it was taken.
struct FtpUploadSibling {
    ReplaceSiblings names;
    bool stored = false;
};
FtpStatus ftp_upload_stream(FtpConnection& connection, const AppState& state, const FtpTransferJob& job,
                            FtpUploadSibling& sibling, const UploadRun& run);

// Creates the folders above remote_path: the whole parent in one MKD, else level by level from
// the top, every answer ignored.
void ftp_make_parent_dirs(FtpConnection& connection, std::string_view remote_path);

// Line ends of TYPE A: CRLF on the wire, LF on disk. The decoder keeps a CR that ends a chunk
// until it knows whether LF follows.
class AsciiDecoder {
public:
    // Writes `in` decoded into `out` (room for in.size() + 1); answers the length.
    std::size_t decode(std::string_view in, char* out);
    // A CR held back at the end of the stream.
    bool pending_cr() const { return pending_cr_; }

private:
    bool pending_cr_ = false;
};
// Writes `in` with every LF as CRLF into `out` (room for 2 * in.size()); answers the length.
std::size_t ascii_encode(std::string_view in, char* out);

}  // namespace quillora
