#include "sftp/ops/file_replace.hpp"

#include <fmt/format.h>

#include <optional>

#include "core/replace_siblings.hpp"
#include "sftp/ops/common.hpp"
#include "sftp/ops/files.hpp"
#include "sftp/ops/folders.hpp"
#include "sftp/ops/pipeline.hpp"
#include "sftp/ops/replies.hpp"
#include "sftp/ops/timings.hpp"

namespace quillora {

namespace {

namespace flags = sftp::open_flags;
constexpr std::uint32_t kCreateOnly = flags::kWrite | flags::kCreate | flags::kExclusive;
constexpr const char* kPosixRename = "posix-rename@openssh.com";

// Writes in flight at once, by count and by bytes.
constexpr std::size_t kMostWrites = 256;
constexpr std::size_t kMostWriteBytes = 8u << 20;

// Every request of a write waits at most as long as a transfer's: a server that does not answer
// one will not.
std::chrono::milliseconds limit() { return sftp_transfer::answer_limit(); }

bool timed_out(const std::string& error) { return error == sftp::kRequestTimedOut; }
template <class T>
bool timed_out(const Result<T>& result) {
    return !result && timed_out(result.error());
}

awaitable<Result<std::string>> open_file(SftpSession& session, std::string path, std::uint32_t open_flags) {
    sftp::Encoder open = [path = std::move(path), open_flags](std::uint32_t id) {
        return sftp::encode_open(id, path, open_flags);
    };
    co_return sftp::expect_handle(co_await session.request(std::move(open), limit()));
}

awaitable<Status> close_file(SftpSession& session, std::string handle) {
    sftp::Encoder close = [handle = std::move(handle)](std::uint32_t id) { return sftp::encode_close(id, handle); };
    co_return sftp::expect_ok(co_await session.request(std::move(close), limit()));
}

sftp::Encoder remove_request(std::string path) {
    return [path = std::move(path)](std::uint32_t id) { return sftp::encode_remove(id, path); };
}

awaitable<Status> remove_path(SftpSession& session, std::string path) {
    co_return sftp::expect_ok(co_await session.request(remove_request(std::move(path)), limit()));
}

// A sibling removed; one the lost connection kept there is told to `stranded`.
awaitable<void> remove_sibling(SftpSession& session, const std::string& path, const StrandedSibling& stranded) {
    auto removed = co_await remove_path(session, path);
    if (!removed && stranded && !session.is_open()) stranded(path);
}

awaitable<Status> rename_path(SftpSession& session, std::string from, std::string to, bool posix) {
    sftp::Encoder rename = [from = std::move(from), to = std::move(to), posix](std::uint32_t id) {
        return posix ? sftp::encode_posix_rename(id, from, to) : sftp::encode_rename(id, from, to);
    };
    co_return sftp::expect_ok(co_await session.request(std::move(rename), limit()));
}

awaitable<Result<sftp::Attributes>> handle_attributes(SftpSession& session, std::string handle) {
    sftp::Encoder fstat = [handle = std::move(handle)](std::uint32_t id) { return sftp::encode_fstat(id, handle); };
    co_return sftp::expect_attrs(co_await session.request(std::move(fstat), limit()));
}

awaitable<Status> set_handle_mode(SftpSession& session, std::string handle, std::uint32_t mode) {
    sftp::Attributes attrs;
    attrs.permissions = mode;
    sftp::Encoder fsetstat = [handle = std::move(handle), attrs](std::uint32_t id) {
        return sftp::encode_fsetstat(id, handle, attrs);
    };
    co_return sftp::expect_ok(co_await session.request(std::move(fsetstat), limit()));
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
    options.silence_limit = limit();
    auto end = co_await sftp::write_file_pipelined(session, handle, 0, std::move(source), {}, options);
    if (end.stop != sftp::WriteEnd::Stop::Done) co_return fail(std::move(end.error));
    co_return Status{};
}

// A server that stopped answering is named with the file, as the text alone would not name it.
std::string write_failure(const RemoteFileWrite& write, const std::string& error) {
    if (write.texts.write_names_path) return fmt::format(fmt::runtime(write.texts.write), write.path, error);
    std::string text = fmt::format(fmt::runtime(write.texts.write), error);
    if (timed_out(error)) text += fmt::format(" on '{}'", write.path);
    return text;
}

std::string open_failure(const RemoteFileWrite& write, const std::string& error) {
    return fmt::format(fmt::runtime(write.texts.open), write.path, error);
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
    if (write.make_parent) co_return co_await open_remote_for_upload(session, write.path, limit());
    auto handle = co_await open_file(session, write.path, flags::kReplace);
    if (!handle) co_return fail(open_failure(write, handle.error()));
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
    std::string path;                       // the file itself: where a link leads, else the path as given
    std::optional<sftp::Attributes> attrs;  // none: there is no file yet
};

Target target_of(const SiblingWrite& write) { return {write.target, write.attrs}; }

// The replace's way, or a request that had no answer in time, which ends the write there: the
// in-place write would empty the file on a server that may yet carry out what it was sent.
using Way = Result<std::optional<Target>>;

// What the replace would put a sibling beside, or nothing where only an in-place write fits: a
// folder or device, a link that leads to no plain file, a file the server does not let us open
// for writing (the in-place write then fails as it always did), or one it will not describe.
awaitable<Way> replaceable_target(SftpSession& session, const std::string& path) {
    auto seen = co_await sftp_lstat(session, path, limit());
    if (is_status(seen, sftp::StatusCode::NoSuchFile)) co_return Target{path, std::nullopt};
    auto attrs = sftp::expect_attrs(seen);
    if (timed_out(attrs)) co_return fail(std::move(attrs.error()));
    if (!attrs) co_return std::nullopt;
    Target target{path, std::move(*attrs)};
    if (target.attrs->is_symlink()) {
        // The link stays a link: the file it leads to is the one replaced.
        sftp::Encoder realpath = [path](std::uint32_t id) { return sftp::encode_realpath(id, path); };
        auto real = sftp::expect_first_name(co_await session.request(std::move(realpath), limit()));
        if (timed_out(real)) co_return fail(std::move(real.error()));
        if (!real || *real == path) co_return std::nullopt;
        auto real_attrs = sftp::expect_attrs(co_await sftp_lstat(session, *real, limit()));
        if (timed_out(real_attrs)) co_return fail(std::move(real_attrs.error()));
        if (!real_attrs) co_return std::nullopt;
        target = Target{std::move(*real), std::move(*real_attrs)};
    }
    if (!target.attrs->is_regular()) co_return std::nullopt;
    // A rename would get past a file we may not write: the open without emptying asks first.
    auto probe = co_await open_file(session, target.path, flags::kWrite);
    if (timed_out(probe)) co_return fail(std::move(probe.error()));
    if (!probe) co_return std::nullopt;
    sftp::release_handle(session, std::move(*probe));
    co_return target;
}

// A replace must not change who owns the file: a target whose owner is known needs a sibling
// shown with the same owner and group.
bool same_owner(const sftp::Attributes& target, const sftp::Attributes& sibling) {
    return !target.owner || sibling.owner == target.owner;
}

// A sibling OPEN that had no answer in time: the server may still carry it out, so a REMOVE
// follows it there, not awaited.
std::unexpected<std::string> open_timed_out(SftpSession& session, const std::string& part, std::string error) {
    session.send(remove_request(part), limit(), [](Result<sftp::ServerPacket>) {});
    return fail(std::move(error));
}

// A new sibling, ready to be written, or nothing when the replace cannot use one.
awaitable<Result<std::optional<std::string>>> start_sibling(SftpSession& session, const RemoteFileWrite& write,
                                                            const Target& target, const std::string& part,
                                                            const StrandedSibling& stranded = {}) {
    auto handle = co_await open_file(session, part, kCreateOnly);
    if (!handle && !timed_out(handle) && write.make_parent && !target.attrs) {
        const std::string parent = remote_parent_folder(write.path);
        if (!parent.empty() && parent != "." && parent != "/") {
            co_await create_remote_dir(session, parent, limit());
            handle = co_await open_file(session, part, kCreateOnly);
        }
    }
    if (timed_out(handle)) co_return open_timed_out(session, part, std::move(handle.error()));
    if (!handle) co_return std::nullopt;
    if (!target.attrs) co_return std::move(*handle);
    auto given = co_await handle_attributes(session, *handle);
    Status usable = given ? Status{} : Status(fail(given.error()));
    if (usable && !same_owner(*target.attrs, *given)) usable = fail("the sibling has another owner");
    if (usable && target.attrs->permissions) {
        const std::uint32_t mode = *target.attrs->permissions & 07777;
        if (!given->permissions || (*given->permissions & 07777) != mode)
            usable = co_await set_handle_mode(session, *handle, mode);
    }
    if (usable) co_return std::move(*handle);
    sftp::release_handle(session, std::move(*handle));
    co_await remove_sibling(session, part, stranded);
    if (timed_out(usable.error())) co_return fail(std::move(usable.error()));
    co_return std::nullopt;
}

// Renames the whole sibling over the target. Without posix-rename the protocol's RENAME may refuse
// an existing name: the old file then steps aside first and comes back should the new one fail to
// take its name, so one of the two always holds it.
awaitable<Status> move_into_place(SftpSession& session, const Target& target, const ReplaceSiblings& names,
                                  const StrandedSibling& stranded = {}) {
    const bool posix = session.version().supports(kPosixRename);
    auto renamed = co_await rename_path(session, names.part, target.path, posix);
    if (renamed) co_return renamed;
    if (posix || !target.attrs) {
        co_await remove_sibling(session, names.part, stranded);
        co_return fail(replace_failure(target.path, renamed.error()));
    }
    if (auto aside = co_await rename_path(session, target.path, names.old, false); !aside) {
        co_await remove_sibling(session, names.part, stranded);
        co_return fail(replace_failure(target.path, aside.error()));
    }
    if (auto in = co_await rename_path(session, names.part, target.path, false); !in) {
        if (auto back = co_await rename_path(session, names.old, target.path, false); !back)
            co_return fail(replace_stranded(target.path, names.old, names.part, in.error()));
        co_await remove_sibling(session, names.part, stranded);
        co_return fail(replace_failure(target.path, in.error()));
    }
    co_await remove_sibling(session, names.old, stranded);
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
    if (!target) co_return fail(open_failure(write, target.error()));
    if (!*target) co_return co_await write_in_place_instead(session, write, Existing::Unknown);
    const Existing existing = (*target)->attrs ? Existing::Yes : Existing::No;
    const ReplaceSiblings names = replace_siblings((*target)->path);
    auto handle = co_await start_sibling(session, write, **target, names.part);
    if (!handle) co_return fail(open_failure(write, handle.error()));
    if (!*handle) co_return co_await write_in_place_instead(session, write, existing);
    if (auto written = co_await fill_and_close(session, std::move(**handle), std::move(*source), write); !written) {
        (void)co_await remove_path(session, names.part);
        co_return written;
    }
    co_return co_await move_into_place(session, **target, names);
}

awaitable<Result<std::optional<SiblingWrite>>> open_sibling_write(SftpSession& session, const std::string& path,
                                                                  StrandedSibling stranded) {
    auto target = co_await replaceable_target(session, path);
    if (!target) co_return fail(std::move(target.error()));
    if (!*target || !(*target)->attrs) co_return std::nullopt;
    ReplaceSiblings names = replace_siblings((*target)->path);
    // Named, not a temporary in the co_await: g++ 12 destroys such temporaries twice.
    const RemoteFileWrite write{path, {}, false, {}};
    auto handle = co_await start_sibling(session, write, **target, names.part, stranded);
    if (!handle) co_return fail(std::move(handle.error()));
    if (!*handle) co_return std::nullopt;
    SiblingWrite opened{std::move((*target)->path), std::move((*target)->attrs), std::move(names), std::move(**handle),
                        std::move(stranded)};
    co_return opened;
}

awaitable<Status> put_sibling_in_place(SftpSession& session, const SiblingWrite& write) {
    co_return co_await move_into_place(session, target_of(write), write.names, write.stranded);
}

awaitable<void> drop_sibling(SftpSession& session, const SiblingWrite& write) {
    co_await remove_sibling(session, write.names.part, write.stranded);
}

}  // namespace quillora
