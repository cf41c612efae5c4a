/*
 * Carries out FTP file and folder operations as blocking functions on an FtpConnection, wrapped in
 * coroutines that run them on the session's connection. Whole-file reads and writes are
 * additionally wrapped in ftp_reconnecting, so their work is packaged as an attempt that can be
 * repeated. Batch folder creation differs: it prefers a pooled or fresh connection and locks the
 * session's own as a last resort. Code that changes the working directory to probe a path goes
 * back afterwards, because later relative paths depend on it.
 */
#include "ftp/remote_ops.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "core/text.hpp"
#include "ftp/blocking.hpp"
#include "ftp/file_replace.hpp"
#include "ftp/listing_parser.hpp"
#include "ftp/ops.hpp"
#include "ftp/streams.hpp"
#include "ftp/tree_walk.hpp"

namespace quillora {

namespace {

// The three texts are positional and stand for opening, streaming and finalizing; each takes the
// path first and the error second.
constexpr FtpStreamTexts kWriteTexts{"Failed to save file '{}': {}", "Failed to stream save file '{}': {}",
                                     "Failed to finalize FTP save file '{}': {}"};
constexpr FtpStreamTexts kCreateTexts{"Failed to create file '{}': {}", "Failed to stream create file '{}': {}",
                                      "Failed to finalize FTP create file '{}': {}"};

bool is_unsupported_command(const FtpError& error) { return refuses_command(error); }

std::string trimmed_trailing_slashes(std::string_view path) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    return std::string(path);
}

// Trailing slashes do not count, so "/a/" equals "/a". The root is reduced to an empty string,
// which makes "/" and "//" equal as well.
bool same_path(std::string_view a, std::string_view b) {
    return trimmed_trailing_slashes(a) == trimmed_trailing_slashes(b);
}

// ---- reads and writes -------------------------------------------------------------------

FtpResult<std::vector<std::uint8_t>> read_file_blocking(FtpConnection& connection, const std::string& path) {
    std::vector<std::uint8_t> bytes;
    bool over_limit = false;
    // Beyond the limit the rest is drained, so the control connection stays in step.
    auto keep = [&](std::string_view piece) -> FtpStatus {
        // Room is counted up to one byte past the limit, and that extra byte is what reveals an
        // oversized file. With a limit of 10, 8 bytes held and a piece of 5, room is 3: the buffer
        // grows to 11 and over_limit is set. Later pieces find room 0 and are dropped, so memory
        // stays bounded while the transfer runs on.
        const std::size_t room = FTP_MEMORY_READ_LIMIT + 1 - std::min(bytes.size(), FTP_MEMORY_READ_LIMIT + 1);
        const std::size_t taken = std::min(room, piece.size());
        bytes.insert(bytes.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(taken));
        over_limit = over_limit || bytes.size() > FTP_MEMORY_READ_LIMIT;
        return {};
    };
    auto read = ftp_retrieve(connection, path, keep);
    // Checked before the transfer's own error, so an oversized file is reported as too large even
    // if the stream failed later.
    if (over_limit) return ftp_fail(other_error(kFtpFileTooLarge));
    if (!read) return ftp_fail(describe_stream_failure(read.error(), kFtpReadTexts, path));
    return bytes;
}

// The content as one piece; `content` must outlive the source.
FtpPieceSource whole_content(const std::vector<std::uint8_t>& content) {
    // An empty view marks the end of the data, so the second call ends the transfer. The source is
    // spent after one pass, and a retry needs a new one. Empty content gives an empty view on the
    // first call already.
    return [&content, sent = false]() mutable -> FtpResult<std::string_view> {
        if (sent) return std::string_view();
        sent = true;
        return std::string_view(reinterpret_cast<const char*>(content.data()), content.size());
    };
}

FtpStatus write_file_blocking(FtpConnection& connection, const std::string& path,
                              const std::vector<std::uint8_t>& content, const FtpStreamTexts& texts) {
    auto stored = ftp_store(connection, path, whole_content(content));
    if (!stored) return ftp_fail(describe_stream_failure(stored.error(), texts, path));
    return {};
}

// Whether `path` names an entry of its parent's listing: for servers without SIZE. Nothing when
// the listing cannot tell.
std::optional<bool> listed_in_parent(FtpConnection& connection, const std::string& path) {
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Three cases: "a.txt" has no parent and lists the working directory, "/a.txt" has the parent
    // "/", and "/x/a.txt" has "/x". The root needs its own case because cutting at slash 0 would
    // leave an empty string, which here means the working directory.
    const std::string parent = slash == std::string::npos ? std::string() : slash == 0 ? "/" : path.substr(0, slash);
    // A path ending in a slash leaves no name to look for, so the answer is unknown, not false.
    if (name.empty()) return std::nullopt;
    bool found = false;
    auto look = [&](std::string_view line) {
        if (auto entry = parse_list_line(line, parent.empty() ? "." : parent); entry && entry->name == name)
            found = true;
    };
    auto listed = parent.empty() ? connection->list(std::nullopt, look) : connection->list(parent, look);
    // A failed listing proves nothing about the file, hence no answer even if some lines had
    // arrived.
    if (!listed) return std::nullopt;
    return found;
}

// Without `overwrite` this asks for the size first and stores nothing unless the file is taken to
// be absent. With it, the check is skipped and the store goes ahead directly.
FtpStatus create_file_blocking(FtpConnection& connection, const std::string& path, bool overwrite) {
    if (!overwrite) {
        (void)connection->set_type_image();
        // Asked in image type, since servers may refuse SIZE in ASCII type, where the length
        // depends on line-end conversion.
        auto size = connection->size(path);
        std::optional<bool> exists = size ? std::optional<bool>(true) : std::optional<bool>(false);
        // A server that does not support SIZE has said nothing about the file, so the parent's
        // listing decides. Any other SIZE failure keeps the value false and counts as "not there".
        if (!size && is_unsupported_command(size.error())) exists = listed_in_parent(connection, path);
        if (!exists)
            return ftp_fail(size.error().with_text(fmt::format(
                "Failed to create file '{}': the server cannot tell whether it exists ({})", path, size.error().text)));
        if (*exists) return ftp_fail(other_error(fmt::format("File '{}' already exists on remote server", path)));
    }
    // Storing zero bytes is what creates the file.
    return write_file_blocking(connection, path, {}, kCreateTexts);
}

// ---- folders --------------------------------------------------------------------------

FtpStatus send_mkd(FtpConnection& connection, const std::string& folder) {
    // Both codes count as created. Servers commonly refuse MKD for a folder that exists, so a
    // failure here does not prove that the folder is missing.
    auto made = connection->command(fmt::format("MKD {}", folder), {257, 250});
    if (!made) return ftp_fail(made.error());
    return {};
}

// The pooled connection of a batch, back to the pool when done; the session connection when
// neither a pooled nor a fresh one can be had.
FtpStatus batch_create_blocking(std::vector<std::string> paths, const FtpConnectParams& params, FtpConnectionSlot& slot,
                                FtpConnectionPool& pool) {
    // A parent's path is shorter than its child's, so parents come first: "/a" is sent before
    // "/a/b", and the child's MKD then usually works at the first try.
    std::stable_sort(paths.begin(), paths.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });

    std::optional<PooledFtpConnection> pooled = pool.take_idle();
    // take_idle has already counted this connection as in use, so a dead one must be discarded to
    // take it off the count; otherwise waiters would go on expecting its return.
    if (pooled && !pooled->connection->noop()) {
        ftp_pool_discard(pool);  // stale: dropped without QUIT
        pooled.reset();
    }
    if (!pooled) {
        if (auto fresh = ftp_open_connection(params)) {
            // Counts the new connection as in use, which balances the decrement when it is
            // returned to the pool below.
            pool.register_fresh();
            pooled = PooledFtpConnection{std::move(fresh->connection)};
        }
    }
    // Declared outside the `if` so that the lock lasts until the function returns. It is taken
    // solely for the session's connection; with a pooled one the session stays free for other
    // work.
    std::optional<MutexGuard> session_guard;
    if (!pooled) session_guard.emplace(lock_mutex_blocking(slot.mutex));
    FtpConnection& connection = pooled ? pooled->connection : slot.connection;

    std::unordered_set<std::string> created;
    for (const auto& path : paths) {
        const std::string folder = normalize_ftp_dir_path(path);
        // An empty name comes from a blank path or the root, and there is nothing to create for
        // either. Duplicates are skipped, including folders already tried as a prefix of another
        // path.
        if (folder.empty() || created.contains(folder)) continue;
        if (send_mkd(connection, folder)) {
            created.insert(folder);
            continue;
        }
        for (const auto& prefix : ftp_dir_prefixes(folder)) {
            // A prefix is recorded before its MKD and whatever the result, so it is tried once in
            // this loop. For "/a/b/c" after a successful "/a", the direct MKD fails, "/a" is
            // skipped, then "/a/b" and "/a/b/c" are sent.
            if (!created.insert(prefix).second) continue;
            (void)send_mkd(connection, prefix);
        }
    }
    // Moves the connection that `connection` refers to, so this has to stay after its last use.
    if (pooled) ftp_pool_return(pool, std::move(*pooled));
    return {};
}

// ---- path queries ----------------------------------------------------------------------

// CWD to `target` and the server's form of it; nothing when CWD fails.
std::optional<std::string> enter(FtpConnection& connection, const std::string& target) {
    if (!connection->cwd(target)) return std::nullopt;
    auto pwd = connection->pwd();
    // When PWD fails although CWD worked, the path that was asked for stands in for the server's
    // form.
    return pwd ? *pwd : target;
}

// A path that CWD accepts is a folder. The link is tried first, then the listed target; if neither
// can be entered, SIZE decides whether the target is a file. When all of this fails, the link
// itself comes back as a non-folder.
SymlinkInfo resolve_link_blocking(FtpConnection& connection, const std::string& link,
                                  const std::optional<std::string>& target) {
    auto start = connection->pwd();
    // A target equal to the link would repeat the same CWD and teach nothing new.
    const bool other_target = target && !same_path(*target, link);
    auto answer = [&]() -> SymlinkInfo {
        if (connection->cwd(link)) {
            auto resolved = connection->pwd();
            // A differing PWD means the server followed the link: entering "/site/www" and reading
            // "/var/www" gives the real folder. A server that echoes the link's path hides it, so
            // the listed target is tried next.
            if (resolved && !same_path(*resolved, link)) return {*resolved, true};
            if (other_target)
                if (auto folder = enter(connection, *target)) return {*folder, true};
            return {resolved ? *resolved : link, true};
        }
        if (other_target)
            if (auto folder = enter(connection, *target)) return {*folder, true};
        (void)connection->set_type_image();
        if (target && connection->size(*target)) return {*target, false};
        return {link, false};
    };
    // The probing sits in a lambda so that its many returns all pass through the step below that
    // restores the directory.
    SymlinkInfo info = answer();
    // Later relative paths on the session must resolve as before.
    if (start) (void)connection->cwd(*start);
    return info;
}

}  // namespace

// Tries the full path first, which is enough when the parents exist. Otherwise it sends MKD for
// the prefixes from the top down and ignores failures on the way, since those folders may exist.
// The last prefix is the full path, so the status returned is the one for the folder that was
// asked for.
FtpStatus ftp_create_dir_blocking(FtpConnection& connection, const std::string& normalized) {
    FtpStatus made = send_mkd(connection, normalized);
    if (made) return made;
    for (const auto& prefix : ftp_dir_prefixes(normalized)) made = send_mkd(connection, prefix);
    return made;
}

// ---- whole files --------------------------------------------------------------------------

awaitable<Result<std::vector<std::uint8_t>>> ftp_read_file_reconnecting(const FtpSession& session,
                                                                        const std::string& path) {
    auto attempt = [&session, &path] {
        return on_session_connection(session, [path](FtpConnection& c) { return read_file_blocking(c, path); });
    };
    // The attempt can be run again after a reconnect because a read starts with a fresh buffer and
    // copies the path into its work.
    auto read = co_await ftp_reconnecting(session, "[ftp] Connection dropped during read_file_binary, reconnecting...",
                                          attempt);
    if (!read) co_return fail(read.error().text);
    co_return std::move(*read);
}

awaitable<Status> ftp_write_file_reconnecting(const FtpSession& session, const std::string& path,
                                              std::vector<std::uint8_t> content) {
    // Makes a new source per call, since one that has been read is spent. It refers to `content`,
    // which lives in this coroutine's frame until the write is over.
    auto bytes = [&content]() -> FtpResult<FtpPieceSource> { return whole_content(content); };
    // Built once outside the attempt, so a retry works with the same sibling names as the first
    // try.
    const FtpFileWrite write{path, bytes, false, kWriteTexts, replace_siblings(path)};
    auto attempt = [&session, &write] {
        return on_session_connection(session, [&write](FtpConnection& c) { return ftp_replace_file(c, write); });
    };
    co_return plain_status(co_await ftp_reconnecting(
        session, "[ftp] Connection dropped during write_file_binary, reconnecting...", attempt));
}

awaitable<Status> ftp_create_empty_file(const FtpSession& session, const std::string& path, bool overwrite) {
    auto create = [path, overwrite](FtpConnection& c) { return create_file_blocking(c, path, overwrite); };
    co_return plain_status(co_await on_session_connection(session, std::move(create)));
}

// ---- folders ------------------------------------------------------------------------------

std::string normalize_ftp_dir_path(std::string_view path) {
    // Trims, turns backslashes into slashes, then drops trailing slashes: "a\b\" becomes "a/b".
    // The root "/" becomes empty, so callers treat an empty result as nothing to create.
    std::string out(trim_unicode_space(path));
    std::replace(out.begin(), out.end(), '\\', '/');
    while (!out.empty() && out.back() == '/') out.pop_back();
    return out;
}

// Lists the path's ancestors from the top down and ends with the path itself: "/a/b" gives "/a"
// and "/a/b", while "a/b" gives "a" and "a/b". Without any segment the list is empty.
std::vector<std::string> ftp_dir_prefixes(const std::string& normalized) {
    std::vector<std::string> prefixes;
    std::string prefix = normalized.starts_with('/') ? "/" : "";
    std::size_t at = 0;
    while (at <= normalized.size()) {
        std::size_t end = normalized.find('/', at);
        if (end == std::string::npos) end = normalized.size();
        // Empty segments from leading or doubled slashes are skipped. In "/a//b" the segments at 0
        // and 3 are empty, which leaves "/a" and "/a/b".
        if (end > at) {
            if (!prefix.empty() && prefix.back() != '/') prefix += '/';
            prefix.append(normalized, at, end - at);
            prefixes.push_back(prefix);
        }
        at = end + 1;
    }
    return prefixes;
}

awaitable<Status> ftp_create_dir(const FtpSession& session, const std::string& path) {
    // The MKD result is dropped on purpose of the cast, so a refused folder still yields success;
    // ftp_make_dir is the variant that reports it.
    auto create = [folder = normalize_ftp_dir_path(path)](FtpConnection& c) -> FtpStatus {
        if (!folder.empty()) (void)ftp_create_dir_blocking(c, folder);
        return {};
    };
    co_return plain_status(co_await on_session_connection(session, std::move(create)));
}

awaitable<Status> ftp_make_dir(const FtpSession& session, const std::string& path) {
    auto make = [folder = normalize_ftp_dir_path(path)](FtpConnection& c) -> FtpStatus {
        if (folder.empty()) return {};
        FtpStatus made = ftp_create_dir_blocking(c, folder);
        if (made) return {};
        // Refused, or there already: only entering it tells.
        const std::string start = ftp_pwd_or_root(c);
        // The result is kept before going back to the starting directory, so both outcomes leave
        // the session where it was.
        const bool exists = c->cwd(folder).has_value();
        (void)c->cwd(start);
        if (exists) return {};
        return ftp_fail(made.error().with_text(
            fmt::format("Failed to create remote directory '{}': {}", folder, made.error().text)));
    };
    co_return plain_status(co_await on_session_connection(session, std::move(make)));
}

awaitable<Status> ftp_batch_create_dirs(const FtpSession& session, std::vector<std::string> paths) {
    // Copies the parameters and the shared pointers, so the blocking work needs no reference to
    // the session and keeps slot and pool alive itself.
    auto batch = [paths = std::move(paths), params = session.connect_params(), slot = session.connection,
                  pool = session.pool]() mutable {
        return batch_create_blocking(std::move(paths), params, *slot, *pool);
    };
    co_return plain_status(co_await run_ftp_blocking(std::move(batch), "Worker thread error: {}"));
}

// ---- path queries -------------------------------------------------------------------------

awaitable<Result<std::string>> ftp_resolve_path(const FtpSession& session, const std::string& path) {
    auto resolve = [path](FtpConnection& c) -> FtpResult<std::string> {
        // A path other than "." or blank is returned exactly as given, untrimmed and without
        // asking the server. The rest means the working directory.
        if (!trim_unicode_space(path).empty() && path != ".") return path;
        auto pwd = c->pwd();
        if (!pwd) return ftp_fail(pwd.error().with_text(fmt::format("FTP pwd failed: {}", pwd.error().text)));
        return sanitize_utf8(*pwd);
    };
    auto resolved = co_await on_session_connection(session, std::move(resolve));
    if (!resolved) co_return fail(resolved.error().text);
    co_return std::move(*resolved);
}

// A failure here comes from running the work on the session's connection; the lookup itself always
// gives an answer, at worst the link as a non-folder.
awaitable<Result<SymlinkInfo>> ftp_resolve_link(const FtpSession& session, const std::string& link_path,
                                                std::optional<std::string> joined_target) {
    auto resolve = [link_path, joined_target](FtpConnection& c) -> FtpResult<SymlinkInfo> {
        return resolve_link_blocking(c, link_path, joined_target);
    };
    auto info = co_await on_session_connection(session, std::move(resolve));
    if (!info) co_return fail(info.error().text);
    co_return std::move(*info);
}

awaitable<Result<ConflictInfo>> ftp_conflict_info(const FtpSession& session, std::string path) {
    auto check = [path = std::move(path)](FtpConnection& c) -> FtpResult<ConflictInfo> {
        (void)c->set_type_image();
        auto size = c->size(path);
        // Any SIZE failure gives the default ConflictInfo, whether the file is absent or the
        // server lacks the command.
        if (!size) return ConflictInfo{};
        // SIZE supplies a length and nothing more, so the last field stays 0.
        return ConflictInfo{true, *size, 0};
    };
    auto info = co_await on_session_connection(session, std::move(check));
    if (!info) co_return fail(info.error().text);
    co_return *info;
}

// ---- rename -------------------------------------------------------------------------------

awaitable<Status> ftp_rename(const FtpSession& session, const std::string& old_path, const std::string& new_path) {
    auto rename = [old_path, new_path](FtpConnection& c) -> FtpStatus {
        // RNFR must be answered with 350, "more needed", before RNTO may follow directly on the
        // same connection, which is why both are sent within one piece of work. If RNFR fails,
        // RNTO is not sent and its error is the one reported.
        auto renamed = c->command(fmt::format("RNFR {}", old_path), {350});
        if (renamed) renamed = c->command(fmt::format("RNTO {}", new_path), {250, 200});
        if (!renamed)
            return ftp_fail(renamed.error().with_text(fmt::format("Failed to rename item: {}", renamed.error().text)));
        return {};
    };
    co_return plain_status(co_await on_session_connection(session, std::move(rename)));
}

}  // namespace quillora
