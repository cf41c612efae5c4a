/*
 * Finds where a remote path or link leads, and whether a link ends at a folder, through REALPATH,
 * READLINK and STAT. A failed or blank name reply counts as no answer and moves on to the next way
 * of finding one. For a link, a path is settled on first and only then checked with STAT.
 */
#include "sftp/ops/links.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "core/remote_paths.hpp"
#include "sftp/ops/replies.hpp"
#include "sftp/ops/timings.hpp"

namespace quillora {

namespace {

// The limit holds for each request, so a lookup that falls back several times can take several
// times as long.
awaitable<Result<sftp::ServerPacket>> path_request(SftpSession& session, sftp::Encoder encode) {
    co_return co_await session.request(std::move(encode), sftp_op_timings().path_request);
}

awaitable<Result<sftp::ServerPacket>> stat_path(SftpSession& session, std::string path) {
    sftp::Encoder stat = [path = std::move(path)](std::uint32_t id) { return sftp::encode_stat(id, path); };
    co_return co_await path_request(session, std::move(stat));
}

// A non-blank answer of REALPATH or READLINK.
awaitable<std::optional<std::string>> ask_name(SftpSession& session, sftp::Encoder encode) {
    auto name = sftp::expect_first_name(co_await path_request(session, std::move(encode)));
    if (!name || trim_unicode_space(*name).empty()) co_return std::nullopt;
    co_return std::move(*name);
}

// Never fails, so the result is a candidate that the caller must still check. REALPATH comes
// first, then the target already known, which saves a READLINK, and last the link's own path.
awaitable<std::string> find_resolved_path(SftpSession& session, const std::string& link,
                                          const std::optional<std::string>& symlink_target) {
    sftp::Encoder realpath = [link](std::uint32_t id) { return sftp::encode_realpath(id, link); };
    if (auto resolved = co_await ask_name(session, std::move(realpath))) co_return std::move(*resolved);
    if (symlink_target && !trim_unicode_space(*symlink_target).empty())
        co_return resolve_symlink_target(link, *symlink_target);
    sftp::Encoder readlink = [link](std::uint32_t id) { return sftp::encode_readlink(id, link); };
    if (auto target = co_await ask_name(session, std::move(readlink))) co_return resolve_symlink_target(link, *target);
    co_return link;
}

// Only a folder counts: sockets, devices and other types that share the folder bit do not.
bool names_folder(const sftp::Attributes& attrs) { return attrs.is_dir(); }

awaitable<std::optional<std::string>> realpath_of(SftpSession& session, std::string path) {
    sftp::Encoder realpath = [path = std::move(path)](std::uint32_t id) { return sftp::encode_realpath(id, path); };
    co_return co_await ask_name(session, std::move(realpath));
}

}  // namespace

// Where REALPATH refuses the whole path, as it may for a file not made yet, only its folder is
// resolved: if "/srv/link" leads to "/data", "/srv/link/new.txt" becomes "/data/new.txt".
awaitable<std::optional<std::string>> canonical_remote_path(SftpSession& session, std::string path) {
    if (auto whole = co_await realpath_of(session, path)) co_return whole;
    while (path.size() > 1 && path.ends_with('/')) path.pop_back();
    const auto cut = path.rfind('/');
    const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
    // "." and ".." name no entry that could be appended to a resolved folder.
    if (name.empty() || name == "." || name == "..") co_return std::nullopt;
    // A bare name is looked up in ".", and "/name" in "/", where the plain substring would be
    // empty.
    std::string folder = cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
    auto resolved = co_await realpath_of(session, std::move(folder));
    if (!resolved) co_return std::nullopt;
    co_return join_remote_path(*resolved, name);
}

awaitable<Result<SymlinkInfo>> resolve_remote_symlink(SftpSession& session, std::string link_path,
                                                      std::optional<std::string> symlink_target) {
    const std::string link(trim_unicode_space(link_path));
    if (link.empty()) co_return fail(kEmptySymlinkPath);
    SymlinkInfo info;
    info.resolved_path = co_await find_resolved_path(session, link, symlink_target);

    const auto first = co_await stat_path(session, info.resolved_path);
    if (auto attrs = sftp::expect_attrs(first)) {
        info.is_dir = names_folder(*attrs);
        co_return info;
    }
    // A server that did not answer gets no second STAT.
    if (sftp::is_timeout(first)) co_return fail(fmt::format("Timed out resolving symbolic link '{}'", link));
    const auto unreachable =
        fmt::format("Target '{}' is missing or inaccessible: {}", info.resolved_path, sftp::failure_text(first));
    // Here a second STAT would only repeat the first one.
    if (info.resolved_path == link) co_return fail(unreachable);
    // The path found may be wrong while the link itself still leads somewhere.
    auto second = sftp::expect_attrs(co_await stat_path(session, link));
    if (!second) co_return fail(unreachable);
    // Only the type comes from the link; resolved_path stays the path found before, even though
    // its own STAT failed.
    info.is_dir = names_folder(*second);
    co_return info;
}

}  // namespace quillora
