// The walk of a remote folder tree over one control connection (CWD, PWD, then MLSD or LIST),
// for the recursive removal and the recursive permission change.
#pragma once
#include <atomic>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

#include "ftp/connection.hpp"
#include "ftp/error.hpp"

namespace quillora {

struct FtpWalkedFolder {
    std::string path;    // as the walk took it: the root as given, sub-folders by their listed path
    std::string listed;  // the server's form (PWD), or `path` when PWD failed
};

struct FtpTree {
    std::vector<FtpWalkedFolder> folders;  // in the order read; the root first
    std::vector<std::string> files;        // in the order found
    // Folders that could not be entered or read, with the failure: what they hold was not reached.
    std::vector<std::pair<std::string, FtpError>> unread;
    bool stopped = false;               // the stop flag was raised during the walk
    std::vector<std::string> too_deep;  // folders left unread past the walks' depth bound
};

struct FtpWalkOptions {
    bool links_as_files = true;  // false: links are skipped altogether
    const std::atomic<bool>* stop = nullptr;
    // The session's MLSD memo: folders are read as ftp_read_folder reads them.
    std::atomic<std::uint8_t>* mlsd_memo = nullptr;
};

// Depth first, in the stack's order. A folder that cannot be entered is skipped; one that cannot
// be listed keeps its contents unknown; both are named in `unread`. One too deep
// (core/walk_limits.hpp) is not read either, and is noted in `too_deep`. A sub-folder whose server
// form does not lie below its parent's (the server followed a link) is neither read nor recorded.
FtpTree ftp_walk_tree(FtpConnection& connection, const std::string& root, const FtpWalkOptions& options);

// The server's folder, or "/" when PWD fails.
std::string ftp_pwd_or_root(FtpConnection& connection);

}  // namespace quillora
