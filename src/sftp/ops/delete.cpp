#include "sftp/ops/delete.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/walk_limits.hpp"
#include "sftp/ops/common.hpp"
#include "sftp/ops/listing.hpp"
#include "ssh/exec.hpp"
#include "ssh/session.hpp"
#include "ssh/shell_quote.hpp"

namespace quillora {

namespace {

constexpr const char* kCommandTarget = "app_lib::commands::sftp";
constexpr const char* kWalkTarget = "app_lib::sftp";
constexpr const char* kRefusedWalkPath = "Cannot delete root or special directory";

bool cancelled(const AppState& state, const std::optional<std::string>& deletion_id) {
    return deletion_id && state.is_deletion_cancelled(*deletion_id);
}

awaitable<Result<sftp::ServerPacket>> rmdir_request(SftpSession& sftp, const std::string& path,
                                                    SftpClock::duration timeout) {
    sftp::Encoder encode = [path](std::uint32_t id) { return sftp::encode_rmdir(id, path); };
    co_return co_await sftp.request(std::move(encode), timeout);
}

awaitable<Result<sftp::ServerPacket>> remove_request(SftpSession& sftp, const std::string& path,
                                                     SftpClock::duration timeout) {
    sftp::Encoder encode = [path](std::uint32_t id) { return sftp::encode_remove(id, path); };
    co_return co_await sftp.request(std::move(encode), timeout);
}

// An item the walk listed may be gone by the time its turn comes (another deletion, or an
// "rm -rf" still ending on the server): that is what was wanted.
bool vanished(const Result<sftp::ServerPacket>& reply, bool listed) {
    if (!listed || !reply) return false;
    const auto* status = std::get_if<sftp::StatusReply>(&*reply);
    return status && status->code == static_cast<std::uint32_t>(sftp::StatusCode::NoSuchFile);
}

// A REMOVE of the walk, with its texts.
awaitable<Status> remove_entry(SftpSession& sftp, const std::string& path, bool listed) {
    auto reply = co_await remove_request(sftp, path, deletion_timings().entry_remove);
    if (sftp::is_timeout(reply)) co_return fail(fmt::format("Timed out removing remote file '{}'", path));
    if (vanished(reply, listed)) co_return Status{};
    auto done = sftp::expect_ok(reply);
    if (!done) co_return fail(fmt::format("Failed to remove remote file '{}': {}", path, done.error()));
    co_return Status{};
}

std::string describe(const Result<ExecResult>& result) { return result ? to_string(*result) : result.error(); }

bool exited_with_zero(const Result<ExecResult>& result) {
    if (!result) return false;
    const auto* exited = std::get_if<ExecExited>(&result->outcome);
    return exited && exited->status == 0;
}

// Whether the fast path removed the folder; false sends the deletion on to the walk.
awaitable<bool> fast_rm(const std::string& path, SshSession& ssh, SftpSession& sftp) {
    log_info(kCommandTarget, "Attempting fast rm -rf for remote directory '{}'", path);
    auto result = co_await exec_remote(ssh, fast_rm_command(path), deletion_timings().fast_rm);
    if (!exited_with_zero(result)) {
        log_warn(kCommandTarget, "Fast rm -rf failed ({}); falling back to recursive SFTP deletion", describe(result));
        co_return false;
    }
    // Anything but attributes (no such file, a time-out) counts as gone.
    auto check = co_await sftp_stat(sftp, path, deletion_timings().fast_rm_check);
    if (sftp::expect_attrs(check)) {
        log_warn(kCommandTarget,
                 "rm -rf executed but directory '{}' still exists; falling back to recursive SFTP deletion", path);
        co_return false;
    }
    log_info(kCommandTarget, "Fast rm -rf succeeded for '{}'", path);
    co_return true;
}

}  // namespace

std::string fast_rm_command(std::string_view folder_path) {
    // Descriptor 3 keeps the real standard input for the watcher: a background job's own input
    // is /dev/null.
    return fmt::format(
        "exec 3<&0; rm -rf -- {} & p=$!; {{ while read -r line; do :; done; kill $p; }} <&3 >/dev/null 2>&1 & "
        "w=$!; exec 3<&-; wait $p; s=$?; kill $w 2>/dev/null; exit $s",
        shell_quote(folder_path));
}

awaitable<Status> delete_remote_command(bool use_fast_rm, std::string folder_path, SshSession& ssh, SftpSession& sftp,
                                        AppState& state, std::optional<std::string> deletion_id) {
    // A link to a folder goes by itself: the walk would list, and empty, the folder it points to.
    auto own = sftp::expect_attrs(co_await sftp_lstat(sftp, folder_path, deletion_timings().link_check));
    if (own && own->is_symlink()) co_return co_await remove_entry(sftp, folder_path, false);

    if (use_fast_rm && co_await fast_rm(folder_path, ssh, sftp)) co_return Status{};
    co_return co_await remove_remote_recursive(sftp, std::move(folder_path), state, std::move(deletion_id));
}

namespace {

// `listed`: the folder was found by the walk's own listing, so its vanishing counts as removed.
// `depth`: levels below the folder the removal was asked for.
awaitable<Status> walk(SftpSession& sftp, std::string path, AppState& state,
                       const std::optional<std::string>& deletion_id, bool listed, std::size_t depth) {
    path = remote_folder_form(path);
    if (is_refused_deletion_path(path)) co_return fail(kRefusedWalkPath);
    const DeletionTimings& timings = deletion_timings();

    if (cancelled(state, deletion_id)) co_return fail(kDeletionCancelled);
    // An empty folder goes at once; any refusal only means there is more to do.
    if (sftp::expect_ok(co_await rmdir_request(sftp, path, timings.first_rmdir))) co_return Status{};

    if (cancelled(state, deletion_id)) co_return fail(kDeletionCancelled);
    // Too deep is one more folder that cannot be read: it is left, and so is everything above it.
    Result<DirEntries> listing = fail(walk_too_deep_text(path));
    if (!walk_too_deep(depth, path)) {
        auto read = co_await read_remote_dir(sftp, path, timings.listing);
        if (!read && read.error().timed_out)
            co_return fail(fmt::format("Timed out reading remote directory '{}'", path));
        listing = read ? Result<DirEntries>(std::move(*read)) : fail(read.error().message);
    }
    if (!listing) {
        log_warn(kWalkTarget, "Failed to read remote directory '{}': {}", path, listing.error());
        auto reply = co_await rmdir_request(sftp, path, timings.last_rmdir);
        if (sftp::is_timeout(reply)) co_return fail(fmt::format("Timed out removing remote directory '{}'", path));
        if (vanished(reply, listed)) co_return Status{};
        auto removed = sftp::expect_ok(reply);
        if (!removed)
            co_return fail(fmt::format("Failed to remove remote directory '{}': {} (read error: {})", path,
                                       removed.error(), listing.error()));
        co_return Status{};
    }

    for (const auto& entry : *listing) {
        if (cancelled(state, deletion_id)) co_return fail(kDeletionCancelled);
        if (entry.name == "." || entry.name == "..") continue;
        // A name no honest server sends ("a/../b") would lead out of the folder: leave it, and the
        // folder then fails to go.
        if (!entry.is_safe_segment) continue;
        std::string child = path + "/" + entry.name;
        // The listed attributes are the entry's own: a link never counts as a folder.
        Status done;
        if (entry.attrs.is_dir())
            done = co_await walk(sftp, child, state, deletion_id, true, depth + 1);
        else
            done = co_await remove_entry(sftp, child, true);
        if (!done) co_return done;
    }

    if (cancelled(state, deletion_id)) co_return fail(kDeletionCancelled);
    auto reply = co_await rmdir_request(sftp, path, timings.last_rmdir);
    if (sftp::is_timeout(reply)) co_return fail(fmt::format("Timed out removing remote directory '{}'", path));
    if (vanished(reply, listed)) co_return Status{};
    auto removed = sftp::expect_ok(reply);
    if (!removed) co_return fail(fmt::format("Failed to remove remote directory '{}': {}", path, removed.error()));
    co_return Status{};
}

}  // namespace

awaitable<Status> remove_remote_recursive(SftpSession& sftp, std::string path, AppState& state,
                                          std::optional<std::string> deletion_id) {
    co_return co_await walk(sftp, std::move(path), state, deletion_id, false, 0);
}

awaitable<Status> remove_remote_file(SftpSession& sftp, std::string path) {
    path = clean_remote_path(path);
    auto reply = co_await remove_request(sftp, path, deletion_timings().file_remove);
    if (sftp::is_timeout(reply)) co_return fail(fmt::format("Timed out after 15s removing remote file '{}'", path));
    auto done = sftp::expect_ok(reply);
    if (!done) co_return fail(fmt::format("Failed to remove remote file '{}': {}", path, done.error()));
    co_return Status{};
}

}  // namespace quillora
