// One whole remote file stored from its first byte to its last over a control connection. The
// replace stores a sibling and renames it over the target (RNFR/RNTO) once it is whole, so a
// failure part way (a full disk, a cut connection) leaves the old file as it was; it stores into
// the file itself only where a sibling cannot stand in for it.
#pragma once
#include <functional>
#include <string>

#include "core/replace_siblings.hpp"
#include "ftp/connection.hpp"
#include "ftp/error.hpp"
#include "ftp/streams.hpp"

namespace quillora {

struct FtpFileWrite {
    std::string path;
    // The file's pieces from their start, or why they cannot be had (before anything reaches the
    // server). Asked once more when the write has to start over in place.
    std::function<FtpResult<FtpPieceSource>()> bytes;
    // An upload: the folders above the file are made first.
    bool make_parent = false;
    FtpStreamTexts texts;
    // Chosen once per write, so a try after a reconnect finds what an earlier try left.
    ReplaceSiblings siblings;
    // A writer that stores by its own means (an upload, with its transfer type, progress and
    // cancel) in place of `bytes`: the whole content at the path given, each step's failure worded.
    std::function<FtpStreamStatus(FtpConnection& connection, const std::string& path)> store = {};
};

// Blocking; the caller holds the connection. The sibling gets the target's permission bits first
// (SITE CHMOD). In place instead where the listing cannot describe the target as a plain file,
// where no sibling can be stored, where the server lists the sibling with another owner or group
// than the target's (a replace would change who owns the file), or where it refuses to give it
// the target's permission bits; a failure after such a write began says so. A lost connection is
// answered as it is, for the caller's reconnect.
FtpStatus ftp_replace_file(FtpConnection& connection, const FtpFileWrite& write);

// Whether a file may stand at `path`, so that a write there is to replace it: false only where
// SIZE says none is (a server without SIZE may still hide one). A lost connection is a failure.
// `data_follows`: the passive request of the write's data connection goes out with the SIZE.
FtpResult<bool> ftp_file_may_be_there(FtpConnection& connection, const std::string& path, bool data_follows = false);

}  // namespace quillora
