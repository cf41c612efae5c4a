// One whole remote file written from its first byte to its last. The replace writes a sibling
// and renames it over the target once it is whole, so a failure part way (a full disk, a cut
// connection) leaves the old file as it was; it writes into the file itself only where a sibling
// cannot stand in for it.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "core/replace_siblings.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/protocol/file_writer.hpp"
#include "sftp/protocol/session.hpp"

namespace quillora {

// How one kind of write words its failures: "{}" pairs take the target's path and the error,
// except `write` without `write_names_path`, which takes the error alone.
struct RemoteWriteTexts {
    const char* open;
    const char* write;
    bool write_names_path;
    const char* close;
};

struct RemoteFileWrite {
    std::string path;
    // The file's bytes from their start, or why they cannot be had (before anything reaches the
    // server). Asked once more when the write has to start over in place.
    std::function<Result<sftp::WriteSource>()> bytes;
    // An upload: where the file cannot be opened, its parent folder is made and the open tried
    // once more.
    bool make_parent = false;
    RemoteWriteTexts texts;
};

// Each request waits at most sftp_transfer::answer_limit(); one that had no answer ends the write.

// Opens the file emptied (or new) and writes it there: a failure part way leaves it short.
awaitable<Status> write_remote_file_in_place(SftpSession& session, const RemoteFileWrite& write);

// Through a sibling renamed over the target (posix-rename@openssh.com where the server offers
// it), the sibling given the target's permission bits first. In place instead where the target is
// no plain file we may write, where no sibling can be created in its folder, or where the server
// gives the sibling another owner or group than the target's, as a replace would change who owns
// the file; a failure after such a write began says so.
awaitable<Status> replace_remote_file(SftpSession& session, const RemoteFileWrite& write);

// Told of a sibling whose removal failed as the connection had been lost, so it stays on the server.
using StrandedSibling = std::function<void(const std::string& path)>;

// The same rule for a writer that sends its own WRITEs (an upload over an existing file): the
// sibling, open for writing and given the target's permission bits, which the writer fills, closes
// and then puts in place, or drops after a failure or cancel.
struct SiblingWrite {
    std::string target;                     // the file replaced: where a link leads, else the path as given
    std::optional<sftp::Attributes> attrs;  // the target's, as they were
    ReplaceSiblings names;
    std::string handle;        // of names.part
    StrandedSibling stranded;  // told of each sibling that a lost connection kept from being removed
};
// Nothing where the file at `path` is to be written in place, or is not there (any more); a
// request that had no answer within the answer limit fails it.
awaitable<Result<std::optional<SiblingWrite>>> open_sibling_write(SftpSession& session, const std::string& path,
                                                                  StrandedSibling stranded);
// The closed, whole sibling renamed over the target.
awaitable<Status> put_sibling_in_place(SftpSession& session, const SiblingWrite& write);
// The sibling removed; its handle must have been let go.
awaitable<void> drop_sibling(SftpSession& session, const SiblingWrite& write);

}  // namespace quillora
