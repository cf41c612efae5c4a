/*
 * Deletes, changes modes, hashes and copies files on an FTP server with blocking functions run on
 * the session's own connection. The coroutines at the end pack their arguments into a function,
 * hand it to on_session_connection or a reconnecting helper, and turn the outcome into a plain
 * Status or Result. Recursive deletion and recursive mode change share one course: note the
 * working folder, walk the tree, go back, set image type again, then send one command per target
 * with a look at the stop flag before each. A copy passes through one temporary descriptor that
 * both legs rewind.
 */
#include "ftp/manage_ops.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/digest.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/walk_limits.hpp"
#include "ftp/blocking.hpp"
#include "ftp/ops.hpp"
#include "ftp/streams.hpp"
#include "ftp/tree_walk.hpp"
#include "platform/folders.hpp"
#include "platform/temp_file.hpp"

namespace quillora {

namespace {

constexpr const char* kStopped = "Deletion cancelled by user";

FtpStatus stopped_error() { return ftp_fail(other_error(kStopped)); }

// ---- delete -------------------------------------------------------------------------------

FtpStatus send_rmd(FtpConnection& connection, const std::string& folder) {
    auto removed = connection->command(fmt::format("RMD {}", folder), {250});
    if (!removed) return ftp_fail(removed.error());
    return {};
}

using MlsdMemo = std::shared_ptr<std::atomic<std::uint8_t>>;

// Tries the plain RMD first and walks the tree only when that fails. Failures along the way are
// dropped, because anything left behind makes the last RMD fail, and that error is the one
// answered.
FtpStatus remove_dir_blocking(FtpConnection& connection, const std::string& raw_path, const std::atomic<bool>& stop,
                              const MlsdMemo& memo) {
    // The path is brought to one form before it is sent: "pub\old\" becomes "pub/old".
    std::string path(trim_unicode_space(raw_path));
    std::replace(path.begin(), path.end(), '\\', '/');
    while (!path.empty() && path.back() == '/') path.pop_back();

    if (stop) return stopped_error();
    if (send_rmd(connection, path)) return {};  // an empty folder goes in one command

    // The walk moves the connection about, so its place is noted first. Going back and setting
    // image type happen before the stop check, so a stopped walk also leaves the connection as
    // later commands expect it.
    const std::string start = ftp_pwd_or_root(connection);
    // Links are asked for as files, so that they get a DELE of their own instead of being treated
    // as folders to empty.
    FtpTree tree = ftp_walk_tree(connection, path, {.links_as_files = true, .stop = &stop, .mlsd_memo = memo.get()});
    (void)connection->cwd(start);
    (void)connection->set_type_image();
    if (tree.stopped) return stopped_error();
    // Files go before folders, as RMD takes only empty ones. A refused DELE does not end the loop:
    // the rest is still removed.
    for (const auto& file : tree.files) {
        if (stop) return stopped_error();
        (void)connection->command(fmt::format("DELE {}", file), {250});
    }
    // Deepest first: every folder before the folder that holds it; the root comes last.
    for (std::size_t i = tree.folders.size(); i-- > 1;) {
        // With three folders the index runs 2, 1 and stops short of 0, the root, which is removed
        // below where its error can be reported. With one folder or none the loop does not run.
        // The order relies on the walk listing a folder before those inside it.
        if (stop) return stopped_error();
        (void)send_rmd(connection, tree.folders[i].path);
    }
    if (stop) return stopped_error();
    if (auto last = send_rmd(connection, path); !last)
        return ftp_fail(
            last.error().with_text(fmt::format("Failed to remove FTP directory '{}': {}", path, last.error().text)));
    return {};
}

// A single command, so the flag is read once; a DELE already sent is not called back.
FtpStatus remove_file_blocking(FtpConnection& connection, const std::string& path, const std::atomic<bool>& stop) {
    if (stop) return stopped_error();
    auto removed = connection->command(fmt::format("DELE {}", path), {250});
    if (!removed)
        return ftp_fail(removed.error().with_text(fmt::format("Failed to delete file: {}", removed.error().text)));
    return {};
}

// ---- permissions --------------------------------------------------------------------------

FtpStatus change_one(FtpConnection& connection, const std::string& target, std::uint32_t permissions) {
    // The check also builds the command: on success `line` is the text sent to the server. A
    // refused path gets the Input kind, which ends_the_walk takes as final.
    auto line = validate_remote_path(target, permissions);
    if (!line) return ftp_fail(FtpError{FtpErrorKind::Input, 0, line.error()});
    // Either code counts as success, since servers differ in how they answer SITE commands.
    auto changed = connection->command(*line, {200, 250});
    if (!changed)
        return ftp_fail(changed.error().with_text(
            fmt::format("Failed to change permissions on '{}': {}", target, changed.error().text)));
    return {};
}

// Tells failures that end a recursive change from those of a single target. A file the user may
// not change answers false, and the loop goes on to the next one.
bool ends_the_walk(const FtpError& error) {
    if (error.kind == FtpErrorKind::Input || is_lost_connection(error)) return true;
    // The server does not know or does not allow SITE CHMOD: every other target would fail too.
    return refuses_command(error);
}

// The whole tree is listed before the first change, so a new mode cannot hide a folder from the
// walk. `scope` matters only when `recursive` is set.
FtpStatus change_permissions_blocking(FtpConnection& connection, const std::string& path, const std::string& scope,
                                      std::uint32_t permissions, bool recursive, const MlsdMemo& memo,
                                      const std::atomic<bool>& cancel) {
    if (!recursive) return change_one(connection, path, permissions);
    const std::string start = ftp_pwd_or_root(connection);
    // Changing into the path is the test for a folder; a path that refuses it is handled as a
    // single file.
    if (!connection->cwd(path)) {
        (void)connection->cwd(start);
        // A file offers nothing to a change of folders only, so that counts as done; with the
        // other scopes the path itself is the one target.
        if (scope == "dirs") return {};
        return change_one(connection, path, permissions);
    }
    // The server's own name for the folder is preferred as the root of the walk; the path as given
    // serves when PWD fails.
    auto pwd = connection->pwd();
    FtpTree tree = ftp_walk_tree(connection, pwd ? *pwd : path,
                                 {.links_as_files = false, .stop = &cancel, .mlsd_memo = memo.get()});
    (void)connection->cwd(start);
    (void)connection->set_type_image();
    if (tree.stopped) return ftp_fail(local_error(kPermissionChangeCancelled));

    std::vector<std::string> targets;
    if (scope == "all" || scope == "dirs")
        for (const auto& folder : tree.folders) targets.push_back(folder.listed);
    if (scope == "all" || scope == "files") targets.insert(targets.end(), tree.files.begin(), tree.files.end());

    bool any_changed = false;
    std::optional<FtpError> first_failure;
    for (const auto& target : targets) {
        // Targets changed before the flag was raised keep their new mode.
        if (cancel) return ftp_fail(local_error(kPermissionChangeCancelled));
        auto changed = change_one(connection, target, permissions);
        if (changed) {
            any_changed = true;
            continue;
        }
        // Answered at once, even if earlier targets were changed. A lost connection thus reaches
        // ftp_reconnecting, whose second try can repeat the changes, as setting the same mode
        // twice does no harm.
        if (ends_the_walk(changed.error())) return changed;
        if (!first_failure) first_failure = changed.error();
    }
    // What a folder that could not be read holds kept its mode: that is no success.
    if (!tree.unread.empty()) {
        // Looked at only after the loop, so the targets that were found have been tried by now.
        // The first unread folder stands for all of them.
        const auto& [folder, error] = tree.unread.front();
        return ftp_fail(error.with_text(fmt::format("Failed to change permissions on '{}': {}", folder, error.text)));
    }
    // What lies below a folder too deep was never reached: the change is not whole.
    if (!tree.too_deep.empty()) return ftp_fail(local_error(walk_too_deep_text(tree.too_deep.front())));
    // One change is enough for success: if the second of three targets fails and the others pass,
    // the answer is success. The first failure is answered only when no target was changed. An
    // empty list, such as "files" in a folder without any, also succeeds.
    if (any_changed || !first_failure) return {};
    return ftp_fail(*first_failure);
}

// One attempt, which ftp_set_permissions_reconnecting may run twice.
awaitable<FtpStatus> set_permissions_once(const FtpSession& session, const std::string& path, std::uint32_t permissions,
                                          bool recursive, const std::string& scope, const CancelFlag& cancel) {
    // A bad path or mode is refused before the connection is taken. The command text built here is
    // dropped; change_one builds it for each target.
    if (auto refused = validate_remote_path(path, permissions); !refused)
        co_return ftp_fail(FtpError{FtpErrorKind::Input, 0, refused.error()});
    auto change = [path, scope, permissions, recursive, memo = session.mlsd_support, cancel](FtpConnection& c) {
        // Stands for the flag when the caller gave none, so the code below can read one in either
        // case. It is static because only a reference to it is passed on.
        static const std::atomic<bool> never{false};
        return change_permissions_blocking(c, path, scope, permissions, recursive, memo, cancel ? *cancel : never);
    };
    co_return co_await on_session_connection(session, std::move(change));
}

// ---- checksum and copy --------------------------------------------------------------------

FtpResult<std::string> checksum_blocking(FtpConnection& connection, const std::string& path, bool md5) {
    // Made anew in each call and fed piece by piece, so the file is not held in memory and no
    // bytes of an earlier transfer enter the digest.
    HexDigest digest(md5);
    auto feed = [&digest](std::string_view piece) -> FtpStatus {
        digest.update(piece);
        return {};
    };
    // A stream the server cut short (426, 451 at the end) has no digest to answer.
    auto read = ftp_retrieve(connection, path, feed);
    if (!read) return ftp_fail(describe_stream_failure(read.error(), kFtpReadTexts, path));
    return digest.finish();
}

FtpError os_error(int error) { return other_error(std::strerror(error)); }

// A folder, or a link to one, is what the server lets the connection change into; the connection
// goes back to where it stood.
bool is_folder_blocking(FtpConnection& connection, const std::string& path) {
    // A closed connection answers false, not an error, so the copy goes on to the download, whose
    // helper can reconnect.
    if (!connection.client) return false;
    const std::string start = ftp_pwd_or_root(connection);
    if (!connection->cwd(path)) return false;
    (void)connection->cwd(start);
    return true;
}

FtpStatus download_to_fd(FtpConnection& connection, const std::string& remote, int fd) {
    // Both steps are needed before a second try: truncating leaves the offset alone, so after 5000
    // bytes of a broken download the new data would start behind a gap of 5000 zero bytes.
    if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0) return ftp_fail(os_error(errno));
    auto write = [fd](std::string_view piece) -> FtpStatus {
        // A write may take less than it was given: of 8000 bytes it may take 5000, and the next
        // round writes the other 3000.
        while (!piece.empty()) {
            ssize_t n = ::write(fd, piece.data(), piece.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return ftp_fail(os_error(errno));
            piece.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    };
    auto done = ftp_retrieve(connection, remote, write);
    if (!done) return ftp_fail(describe_stream_failure(done.error(), kFtpDownloadTexts, remote));
    return {};
}

FtpStatus upload_from_fd(FtpConnection& connection, int fd, const std::string& remote) {
    // After the download the offset stands at the end of the file, and after a broken upload
    // somewhere inside it; without the rewind the stored file would lack its beginning or be
    // empty.
    if (::lseek(fd, 0, SEEK_SET) != 0) return ftp_fail(os_error(errno));
    std::vector<char> buffer(FTP_READ_BUFFER);
    // Borrows the buffer by reference, which holds because ftp_store is done with it before this
    // function returns. A read of 0 bytes gives the empty piece that ends the upload.
    auto next = [fd, &buffer]() -> FtpResult<std::string_view> {
        for (;;) {
            ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return ftp_fail(os_error(errno));
            return std::string_view(buffer.data(), static_cast<std::size_t>(n));
        }
    };
    auto done = ftp_store(connection, remote, next);
    if (!done) return ftp_fail(describe_stream_failure(done.error(), kFtpUploadTexts, remote));
    return {};
}

}  // namespace

// The function shares ownership of the stop flag, so it stays valid for a removal still running
// after the caller gave up. `stop` must not be null. There is no second try here.
awaitable<Status> ftp_remove_dir(const FtpSession& session, std::string path, FtpStopFlag stop) {
    auto remove = [path = std::move(path), stop, memo = session.mlsd_support](FtpConnection& c) {
        return remove_dir_blocking(c, path, *stop, memo);
    };
    co_return plain_status(co_await on_session_connection(session, std::move(remove)));
}

awaitable<Status> ftp_remove_file(const FtpSession& session, std::string path, FtpStopFlag stop) {
    auto remove = [path = std::move(path), stop](FtpConnection& c) { return remove_file_blocking(c, path, *stop); };
    co_return plain_status(co_await on_session_connection(session, std::move(remove)));
}

awaitable<Status> ftp_set_permissions_reconnecting(const FtpSession& session, std::string path,
                                                   std::uint32_t permissions, bool recursive,
                                                   std::optional<std::string> scope, CancelFlag cancel) {
    const std::string walk_scope = scope.value_or("all");
    // Captures by reference, which holds because the arguments and walk_scope live in this
    // coroutine's frame until the await below is over.
    auto attempt = [&] { return set_permissions_once(session, path, permissions, recursive, walk_scope, cancel); };
    co_return plain_status(co_await ftp_reconnecting(
        session, "[ftp] Connection dropped during set_permissions, reconnecting...", attempt));
}

awaitable<Result<std::string>> ftp_calculate_checksum(const FtpSession& session, std::string path, bool md5) {
    auto hash = [path = std::move(path), md5](FtpConnection& c) { return checksum_blocking(c, path, md5); };
    auto digest = co_await on_session_connection(session, std::move(hash));
    if (digest) co_return std::move(*digest);
    // A worker failure says nothing about the connection; anything else may have left it broken.
    if (digest.error().kind != FtpErrorKind::Other || !digest.error().text.starts_with("Worker thread error: "))
        (void)co_await ftp_reconnect(session);
    // The caller gets the checksum's own error; whether the reconnect worked is not reported.
    co_return fail(digest.error().text);
}

awaitable<Status> ftp_copy_via_temp(const FtpSession& session, std::string source, std::string destination) {
    // Copies `source`, which the refusal text and the download still need.
    auto probe = [source](FtpConnection& c) -> FtpResult<bool> { return is_folder_blocking(c, source); };
    auto folder = co_await on_session_connection(session, std::move(probe));
    if (!folder) co_return fail(folder.error().text);
    if (*folder) co_return fail(fmt::format(fmt::runtime(kFtpFolderCopyRefused), source));
    auto temp = platform::TempFile::create(kFtpCopyTempPrefix);
    if (!temp)
        co_return fail(
            fmt::format("Failed to create local file '{}': {}", platform::temp_dir().string(), temp.error()));
    // Both legs use the bare descriptor, so `temp` must outlive them; as a local of the coroutine
    // it does.
    const int fd = temp->fd();
    auto download = [source, fd](FtpConnection& c) { return download_to_fd(c, source, fd); };
    auto fetched = co_await ftp_whole_file_reconnecting(
        session, "[ftp] Connection dropped during download_to_local_file, reconnecting...", download);
    // The upload starts only with the whole file fetched, so a failed download leaves the
    // destination untouched.
    if (!fetched) co_return fail(fetched.error().text);
    // The upload has its own reconnect and reads the temporary file again, so a connection lost
    // here does not cost a second download.
    auto upload = [destination, fd](FtpConnection& c) { return upload_from_fd(c, fd, destination); };
    co_return plain_status(co_await ftp_whole_file_reconnecting(
        session, "[ftp] Connection dropped during upload_from_local_file, reconnecting...", upload));
}

}  // namespace quillora
