// What the commands do to a server's files, whatever protocol the session speaks. Each engine
// answers it with an adapter (src/sftp, src/ftp); src/remote resolves a session id to one, so the
// choice between the protocols is made once.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "core/conflict_action.hpp"
#include "core/conflict_info.hpp"
#include "core/crawl_records.hpp"
#include "core/json_reply.hpp"
#include "core/read_limits.hpp"
#include "core/remote_streams.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/symlink_info.hpp"
#include "core/text.hpp"
#include "core/transfer_steps.hpp"

namespace quillora {

inline constexpr const char* kDirSizeFailed = "Failed to calculate remote directory size";
inline constexpr const char* kFtpDirSizeFailed = "Folder size needs a command: FTP servers do not run commands";
inline constexpr const char* kNoFtpSymlinks = "Symlink creation is not supported on FTP sessions";

// The digest a checksum asks for: MD5 for "md5" in any ASCII case; SHA-256 for everything else.
inline bool is_md5_choice(std::string_view algorithm) { return ascii_lower(algorithm) == "md5"; }

// What a server can do beyond plain file requests, for the callers that choose their road by it.
struct RemoteCapabilities {
    bool runs_commands = false;     // programs run on the server (an SSH connection)
    bool copies_on_server = false;  // a copy within the server need not pass its data through here
    bool resumes = false;           // a transfer continues a partial file
};

// One file between this machine and the server, either way, as the transfer commands ask it.
struct FileTransferJob {
    std::string transfer_id;
    std::string remote_path;
    std::string local_path;  // interface form, "/" separated
    ConflictAction conflict_action;
    std::optional<std::uint64_t> file_size;  // downloads only
    std::optional<std::string> ftp_mode;     // "auto", "binary" or "ascii"; FTP only
};

class RemoteFiles {
public:
    virtual ~RemoteFiles() = default;

    // The SSH connection, for the commands that are SSH by nature (archives run over a command);
    // none where the session has no shell (FTP). Every other caller asks capabilities().
    virtual std::shared_ptr<SshSession> shell() const = 0;

    // Whether the connection still answers (an FTP one is logged in again when it does not);
    // never fails.
    virtual awaitable<bool> ping() = 0;

    // The folder's listing reply, written as it is made.
    virtual awaitable<Result<std::shared_ptr<JsonSource>>> list_json(std::string path) = 0;
    // The path as the server names it ("", "." and blanks: where the session stands).
    virtual awaitable<Result<std::string>> resolve_path(std::string path) = 0;
    // Where a link leads; `listed_target` is what the listing said it points to.
    virtual awaitable<Result<SymlinkInfo>> resolve_link(std::string path, std::optional<std::string> listed_target) = 0;

    // A whole file, at most `limit` bytes where the engine has no bound of its own (`too_large`
    // then says it was bigger).
    virtual awaitable<Result<std::vector<std::uint8_t>>> read_file(std::string path, std::size_t limit,
                                                                   const char* too_large) = 0;
    // Replaces the file whole with `content`, which the caller keeps until the call ends.
    virtual awaitable<Status> write_file(std::string path, std::span<const std::uint8_t> content) = 0;
    // An empty file; without `overwrite` an existing one is refused, never emptied.
    virtual awaitable<Status> create_empty_file(std::string path, bool overwrite) = 0;

    // Whether the path exists, with its size and time; a check the server could not answer reads
    // as an absent file.
    virtual awaitable<Result<ConflictInfo>> conflict_info(std::string path) = 0;
    // `scope` "dirs" changes only folders, "files" only the rest, anything else every item;
    // `cancel` stops a long recursive change where the engine polls it.
    virtual awaitable<Status> set_permissions(std::string path, std::uint32_t permissions, bool recursive,
                                              std::optional<std::string> scope, CancelFlag cancel) = 0;

    // Every file and folder below the selected items, for a download into `job.target_local_dir`.
    virtual awaitable<Result<RemoteCrawlResult>> download_crawl(CrawlSink sink, DownloadCrawlJob job) = 0;

    // The file's digest in hex: MD5 with `md5`, else SHA-256.
    virtual awaitable<Result<std::string>> checksum(std::string path, bool md5) = 0;

    // A file, or a folder with everything below it, under the deletion deadlines. Dropped before
    // it ends (a cancelled deletion), it stops and sends nothing more. `fast` asks for the
    // server's own removal of a folder where there is one; `deletion_id`, when given, is polled
    // by a walk that can see it.
    virtual awaitable<Status> remove(std::string path, bool folder, bool fast, AppState& state,
                                     std::optional<std::string> deletion_id) = 0;

    // ---- what the server is, and the changes made within it ----------------------------------

    virtual RemoteCapabilities capabilities() const = 0;
    // The server's account (its identity and the user) as a key of the transfer queue: no two
    // accounts share one, and two sessions of one account do.
    virtual std::string account_key() const = 0;

    // The server decides whether an existing `new_path` is replaced or refused.
    virtual awaitable<Status> rename(std::string old_path, std::string new_path) = 0;
    // One item of a move, onto `destination` in another folder of the same server; the caller has
    // refused a folder into itself. An existing destination is the server's to replace or refuse.
    virtual awaitable<Status> move(std::string source, std::string destination) = 0;
    // Each item into `target_folder` (its folder form), in order; the first failure ends the copy
    // and the items before it stay copied.
    virtual awaitable<Status> copy_into(AppState& state, std::vector<std::string> paths, std::string target_folder) = 0;
    // A copy of `source` named `name` in the folder `parent`, answered with the path it was made
    // at: a numbered form of `name` where the engine looks for a free one.
    virtual awaitable<Result<std::string>> duplicate(AppState& state, std::string source, std::string parent,
                                                     std::string name) = 0;
    virtual awaitable<Status> symlink(std::string target, std::string link_path) = 0;
    // The bytes below the folder; kFtpDirSizeFailed where the server runs no commands.
    virtual awaitable<Result<std::uint64_t>> folder_size(std::string path) = 0;
    // A local file that stands for the remote one (an edited or watched file) streamed up whole.
    // `watched_parent` is the directory watcher's: the remote folder above the file (empty: none)
    // is made first where the engine's upload does not make it itself.
    virtual awaitable<Status> upload_local_file(std::filesystem::path local_path, std::string remote_path,
                                                std::optional<std::string> watched_parent) = 0;

    // The file transfers: each reaches the server and runs the transfer skeleton `run`
    // (src/remote/file_transfer) over the engine's steps.
    virtual awaitable<Status> download(AppState& state, FileTransferJob job, DownloadRun run) = 0;
    virtual awaitable<Status> upload(AppState& state, FileTransferJob job, UploadRun run) = 0;

    virtual awaitable<Status> make_dir(std::string path) = 0;
    // Each folder with its missing parents.
    virtual awaitable<Status> make_dirs(std::vector<std::string> paths) = 0;

    // The ends of a copy between servers (core/remote_streams.hpp), each opened on a transfer
    // connection of its own where the engine has them.
    // Whether a copy between two sessions of this engine streams straight from one into the
    // other (StreamedWrite::copy_from); else it goes through a local file.
    virtual bool streams_straight() const = 0;
    // Whether the session carries one transfer at a time, so that a copy onto itself runs its
    // two ends one after the other.
    virtual bool one_transfer_at_a_time() const = 0;
    virtual awaitable<Result<std::unique_ptr<StreamedRead>>> open_streamed_read(std::string path) = 0;
    virtual awaitable<Result<std::unique_ptr<StreamedWrite>>> open_streamed_write(std::string path) = 0;
};

}  // namespace quillora
