#include "sftp/ops/file_replace.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/replace_siblings.hpp"
#include "sftp/ops/common.hpp"
#include "sftp/ops/files.hpp"
#include "sftp/ops/folders.hpp"
#include "sftp/ops/pipeline.hpp"

namespace quillora {

namespace {

namespace flags = sftp::open_flags;
constexpr std::uint32_t kCreateOnly = flags::kWrite | flags::kCreate | flags::kExclusive;
constexpr const char* kPosixRename = "posix-rename@openssh.com";

// Writes in flight at once, by count and by bytes.
constexpr std::size_t kMostWrites = 256;
constexpr std::size_t kMostWriteBytes = 8u << 20;

// The longest wait for one answer; none: no deadline.
using AnswerLimit = std::optional<SftpSession::Clock::duration>;

awaitable<Result<std::string>> open_file(SftpSession& session, std::string path, std::uint32_t open_flags,
                                         AnswerLimit limit = std::nullopt) {
    sftp::Encoder open = [path = std::move(path), open_flags](std::uint32_t id) {
        return sftp::encode_open(id, path, open_flags);
    };
    co_return sftp::expect_handle(co_await session.request(std::move(open), limit));
}

awaitable<Status> close_file(SftpSession& session, std::string handle) {
    sftp::Encoder close = [handle = std::move(handle)](std::uint32_t id) { return sftp::encode_close(id, handle); };
    co_return sftp::expect_ok(co_await session.request(std::move(close)));
}

awaitable<Status> remove_path(SftpSession& session, std::string path, AnswerLimit limit = std::nullopt) {
    sftp::Encoder remove = [path = std::move(path)](std::uint32_t id) { return sftp::encode_remove(id, path); };
    co_return sftp::expect_ok(co_await session.request(std::move(remove), limit));
}

awaitable<Status> rename_path(SftpSession& session, std::string from, std::string to, bool posix, AnswerLimit limit) {
    sftp::Encoder rename = [from = std::move(from), to = std::move(to), posix](std::uint32_t id) {
        return posix ? sftp::encode_posix_rename(id, from, to) : sftp::encode_rename(id, from, to);
    };
    co_return sftp::expect_ok(co_await session.request(std::move(rename), limit));
}

awaitable<Result<sftp::Attributes>> handle_attributes(SftpSession& session, std::string handle, AnswerLimit limit) {
    sftp::Encoder fstat = [handle = std::move(handle)](std::uint32_t id) { return sftp::encode_fstat(id, handle); };
    co_return sftp::expect_attrs(co_await session.request(std::move(fstat), limit));
}

awaitable<Status> set_handle_mode(SftpSession& session, std::string handle, std::uint32_t mode, AnswerLimit limit) {
    sftp::Attributes attrs;
    attrs.permissions = mode;
    sftp::Encoder fsetstat = [handle = std::move(handle), attrs](std::uint32_t id) {
        return sftp::encode_fsetstat(id, handle, attrs);
    };
    co_return sftp::expect_ok(co_await session.request(std::move(fsetstat), limit));
}

bool is_status(const Result<sftp::ServerPacket>& reply, sftp::StatusCode code) {
    if (!reply) return false;
    const auto* status = std::get_if<sftp::StatusReply>(&*reply);
    return status && status->code == static_cast<std::uint32_t>(code);
}

// WRITEs the pieces at increasing offsets with several in flight, and waits for every answer, so
// nothing of this call is still queued when it returns.
awaitable<Status> write_pieces(SftpSession& session, const std::string& handle, sftp::WriteSource source) {
    sftp::WritePipeline options;
    options.most_requests = kMostWrites;
    options.bytes_in_flight = kMostWriteBytes;
    auto end = co_await sftp::write_file_pipelined(session, handle, 0, std::move(source), {}, options);
    if (end.stop != sftp::WriteEnd::Stop::Done) co_return fail(std::move(end.error));
    co_return Status{};
}

std::string write_failure(const RemoteFileWrite& write, const std::string& error) {
    return write.texts.write_names_path ? fmt::format(fmt::runtime(write.texts.write), write.path, error)
                                        : fmt::format(fmt::runtime(write.texts.write), error);
}

// Writes the whole source into the open file and closes it; the texts name the target.
awaitable<Status> fill_and_close(SftpSession& session, std::string handle, sftp::WriteSource source,
                                 const RemoteFileWrite& write) {
    if (auto written = co_await write_pieces(session, handle, std::move(source)); !written) {
        sftp::release_handle(session, std::move(handle));
        co_return fail(write_failure(write, written.error()));
    }
    // Every WRITE was answered, so the server holds the bytes: there is nothing left to flush.
    if (auto closed = co_await close_file(session, std::move(handle)); !closed)
        co_return fail(fmt::format(fmt::runtime(write.texts.close), write.path, closed.error()));
    co_return Status{};
}

awaitable<Result<std::string>> open_emptied(SftpSession& session, const RemoteFileWrite& write) {
    if (write.make_parent) co_return co_await open_remote_for_upload(session, write.path);
    auto handle = co_await open_file(session, write.path, flags::kReplace);
    if (!handle) co_return fail(fmt::format(fmt::runtime(write.texts.open), write.path, handle.error()));
    co_return handle;
}

enum class Existing { No, Yes, Unknown };

// In place after the replace could not be used. Once the file has been emptied a failure says so,
// and a file this write created is not left behind short, where it would pass for whole.
awaitable<Status> write_in_place_instead(SftpSession& session, const RemoteFileWrite& write, Existing existing) {
    auto source = write.bytes();
    if (!source) co_return fail(std::move(source.error()));
    auto handle = co_await open_emptied(session, write);
    if (!handle) co_return fail(std::move(handle.error()));
    auto written = co_await fill_and_close(session, std::move(*handle), std::move(*source), write);
    if (written) co_return written;
    if (existing == Existing::No) (void)co_await remove_path(session, write.path);
    co_return fail(in_place_failure(written.error()));
}

// The file a replace stands in for.
struct Target {
    std::string path;  // the file itself: where a link leads, else the path as given
    std::optional<sftp::Attributes> attrs;  // none: there is no file yet
};

Target target_of(const SiblingWrite& write) { return {write.target, write.attrs}; }

// What the replace would put a sibling beside, or nothing where only an in-place write fits: a
// folder or device, a link that leads to no plain file, a file the server does not let us open
// for writing (the in-place write then fails as it always did), or one it will not describe.
awaitable<std::optional<Target>> replaceable_target(SftpSession& session, const std::string& path,
                                                    AnswerLimit limit = std::nullopt) {
    auto seen = co_await sftp_lstat(session, path, limit);
    if (is_status(seen, sftp::StatusCode::NoSuchFile)) co_return Target{path, std::nullopt};
    auto attrs = sftp::expect_attrs(seen);
    if (!attrs) co_return std::nullopt;
    Target target{path, std::move(*attrs)};
    if (target.attrs->is_symlink()) {
        // The link stays a link: the file it leads to is the one replaced.
        sftp::Encoder realpath = [path](std::uint32_t id) { return sftp::encode_realpath(id, path); };
        auto real = sftp::expect_first_name(co_await session.request(std::move(realpath), limit));
        if (!real || *real == path) co_return std::nullopt;
        auto real_attrs = sftp::expect_attrs(co_await sftp_lstat(session, *real, limit));
        if (!real_attrs) co_return std::nullopt;
        target = Target{std::move(*real), std::move(*real_attrs)};
    }
    if (!target.attrs->is_regular()) co_return std::nullopt;
    // A rename would get past a file we may not write: the open without emptying asks first.
    auto probe = co_await open_file(session, target.path, flags::kWrite, limit);
    if (!probe) co_return std::nullopt;
    sftp::release_handle(session, std::move(*probe));
    co_return target;
}

// A replace must not change who owns the file: a target whose owner is known needs a sibling
// shown with the same owner and group.
bool same_owner(const sftp::Attributes& target, const sftp::Attributes& sibling) {
    return !target.owner || sibling.owner == target.owner;
}

// A new sibling, ready to be written, or nothing when the replace cannot use one.
awaitable<std::optional<std::string>> start_sibling(SftpSession& session, const RemoteFileWrite& write,
                                                    const Target& target, const std::string& part,
                                                    AnswerLimit limit = std::nullopt) {
    auto handle = co_await open_file(session, part, kCreateOnly, limit);
    if (!handle && write.make_parent && !target.attrs) {
        const std::string parent = remote_parent_folder(write.path);
        if (!parent.empty() && parent != "." && parent != "/") {
            co_await create_remote_dir(session, parent);
            handle = co_await open_file(session, part, kCreateOnly);
        }
    }
    if (!handle) co_return std::nullopt;
    if (!target.attrs) co_return std::move(*handle);
    auto given = co_await handle_attributes(session, *handle, limit);
    bool usable = given && same_owner(*target.attrs, *given);
    if (usable && target.attrs->permissions) {
        const std::uint32_t mode = *target.attrs->permissions & 07777;
        if (!given->permissions || (*given->permissions & 07777) != mode)
            usable = static_cast<bool>(co_await set_handle_mode(session, *handle, mode, limit));
    }
    if (usable) co_return std::move(*handle);
    sftp::release_handle(session, std::move(*handle));
    (void)co_await remove_path(session, part, limit);
    co_return std::nullopt;
}

// Renames the whole sibling over the target. Without posix-rename the protocol's RENAME may refuse
// an existing name: the old file then steps aside first and comes back should the new one fail to
// take its name, so one of the two always holds it.
awaitable<Status> move_into_place(SftpSession& session, const Target& target, const ReplaceSiblings& names,
                                  AnswerLimit limit = std::nullopt) {
    const bool posix = session.version().supports(kPosixRename);
    auto renamed = co_await rename_path(session, names.part, target.path, posix, limit);
    if (renamed) co_return renamed;
    if (posix || !target.attrs) {
        (void)co_await remove_path(session, names.part, limit);
        co_return fail(replace_failure(target.path, renamed.error()));
    }
    if (auto aside = co_await rename_path(session, target.path, names.old, false, limit); !aside) {
        (void)co_await remove_path(session, names.part, limit);
        co_return fail(replace_failure(target.path, aside.error()));
    }
    if (auto in = co_await rename_path(session, names.part, target.path, false, limit); !in) {
        if (auto back = co_await rename_path(session, names.old, target.path, false, limit); !back)
            co_return fail(replace_stranded(target.path, names.old, names.part, in.error()));
        (void)co_await remove_path(session, names.part, limit);
        co_return fail(replace_failure(target.path, in.error()));
    }
    (void)co_await remove_path(session, names.old, limit);
    co_return Status{};
}

}  // namespace

awaitable<Status> write_remote_file_in_place(SftpSession& session, const RemoteFileWrite& write) {
    auto source = write.bytes();
    if (!source) co_return fail(std::move(source.error()));
    auto handle = co_await open_emptied(session, write);
    if (!handle) co_return fail(std::move(handle.error()));
    co_return co_await fill_and_close(session, std::move(*handle), std::move(*source), write);
}

awaitable<Status> replace_remote_file(SftpSession& session, const RemoteFileWrite& write) {
    auto source = write.bytes();
    if (!source) co_return fail(std::move(source.error()));
    auto target = co_await replaceable_target(session, write.path);
    if (!target) co_return co_await write_in_place_instead(session, write, Existing::Unknown);
    const Existing existing = target->attrs ? Existing::Yes : Existing::No;
    const ReplaceSiblings names = replace_siblings(target->path);
    auto handle = co_await start_sibling(session, write, *target, names.part);
    if (!handle) co_return co_await write_in_place_instead(session, write, existing);
    if (auto written = co_await fill_and_close(session, std::move(*handle), std::move(*source), write); !written) {
        (void)co_await remove_path(session, names.part);
        co_return written;
    }
    co_return co_await move_into_place(session, *target, names);
}

awaitable<std::optional<SiblingWrite>> open_sibling_write(SftpSession& session, const std::string& path,
                                                          AnswerLimit limit) {
    auto target = co_await replaceable_target(session, path, limit);
    if (!target || !target->attrs) co_return std::nullopt;
    ReplaceSiblings names = replace_siblings(target->path);
    // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
    const RemoteFileWrite write{path, {}, false, {}};
    auto handle = co_await start_sibling(session, write, *target, names.part, limit);
    if (!handle) co_return std::nullopt;
    SiblingWrite opened{std::move(target->path), std::move(target->attrs), std::move(names), std::move(*handle), limit};
    co_return opened;
}

awaitable<Status> put_sibling_in_place(SftpSession& session, const SiblingWrite& write) {
    co_return co_await move_into_place(session, target_of(write), write.names, write.limit);
}

awaitable<void> drop_sibling(SftpSession& session, const SiblingWrite& write) {
    (void)co_await remove_path(session, write.names.part, write.limit);
}

}  // namespace quillora
