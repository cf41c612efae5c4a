#include "remote/client_copy.hpp"

#include <fmt/format.h>

#include <functional>
#include <optional>

#include "core/remote_paths.hpp"
#include "core/text.hpp"
#include "core/transfer_progress.hpp"
#include "core/uuid.hpp"
#include "core/walk_limits.hpp"
#include "remote/remote_context.hpp"
#include "sftp/ops/common.hpp"
#include "sftp/ops/copy.hpp"
#include "sftp/ops/links.hpp"
#include "sftp/ops/listing.hpp"
#include "sftp/ops/symlink.hpp"
#include "sftp/ops/timings.hpp"
#include "sftp/sessions.hpp"
#include "ssh/session.hpp"

namespace quillora {

namespace {

// A copy within a server is no transfer of the queue: nobody listens to its progress.
class NoEvents final : public AppHandle {
public:
    void emit_json(std::string_view, std::string) override {}
    bool send_channel(std::uint64_t, std::span<const std::uint8_t>) override { return false; }
    void request_exit(int) override {}
};

struct ClientCopy {
    AppState& state;
    std::string session_id;
    SftpSession& sftp;                                  // the primary session: attributes, folders and links
    std::string transfer_id = "copy-" + new_uuid_v4();  // no "del-": a cancel-all stops it
    NoEvents events{};

    bool cancelled() const { return state.is_transfer_cancelled(transfer_id); }
};

// Each answer a copy waits for has the transfers' bound.
awaitable<Result<sftp::ServerPacket>> ask(SftpSession& sftp, sftp::Encoder encode) {
    co_return co_await sftp.request(std::move(encode), sftp_transfer::answer_limit());
}

// Modes and times as the source has them, as cp -p keeps them; a server that refuses keeps its own.
awaitable<void> keep_attributes(SftpSession& sftp, std::string path, const sftp::Attributes& source) {
    sftp::Attributes kept;
    if (source.permissions) kept.permissions = *source.permissions & 07777;
    kept.times = source.times;
    if (!kept.permissions && !kept.times) co_return;
    sftp::Encoder setstat = [path = std::move(path), kept](std::uint32_t id) {
        return sftp::encode_setstat(id, path, kept);
    };
    (void)co_await ask(sftp, std::move(setstat));
}

awaitable<Status> copy_file(ClientCopy& run, std::string source, std::string destination, sftp::Attributes attrs) {
    const std::uint64_t size = attrs.size.value_or(0);
    ProgressReporter::Options events{run.transfer_id,
                                     transfer_file_name(source),
                                     kDirectionUpload,
                                     size,
                                     ProgressReporter::UnknownTotal::AsZero,
                                     {}};
    RemoteTransferContext ctx{run.state,        run.session_id, run.session_id,
                              run.transfer_id,  source,         destination,
                              ConflictAction{}, size,           ProgressReporter(run.events, std::move(events))};
    auto copied = co_await streamed_copy(ctx);
    if (!copied) co_return copied;
    co_await keep_attributes(run.sftp, std::move(destination), attrs);
    co_return Status{};
}

awaitable<Status> copy_link(ClientCopy& run, std::string source, std::string destination) {
    sftp::Encoder readlink = [source](std::uint32_t id) { return sftp::encode_readlink(id, source); };
    auto target = sftp::expect_first_name(co_await ask(run.sftp, std::move(readlink)));
    if (!target) co_return fail(fmt::format("Failed to read link '{}': {}", source, target.error()));
    auto made = co_await sftp_symlink(run.sftp, std::move(*target), destination);
    if (made) co_return Status{};
    // A server that makes no links gets the file the link leads to, as a plain cp copies it.
    auto led_to = sftp::expect_attrs(co_await sftp_stat(run.sftp, source, sftp_transfer::answer_limit()));
    if (led_to && led_to->is_regular())
        co_return co_await copy_file(run, std::move(source), std::move(destination), std::move(*led_to));
    co_return fail(fmt::format("Failed to create link '{}': {}", destination, made.error()));
}

// `listed`: the item's attributes as its folder's listing gave them, else none.
awaitable<Status> copy_item(ClientCopy& run, std::string source, std::string destination, std::size_t depth,
                            std::optional<sftp::Attributes> listed = std::nullopt);

// Into a folder that is there already, as cp copies; the folder's own mode last, so that a
// read-only one still takes its contents.
awaitable<Status> copy_folder(ClientCopy& run, std::string source, std::string destination, sftp::Attributes attrs,
                              std::size_t depth) {
    if (walk_too_deep(depth, destination)) co_return fail(walk_too_deep_text(source));
    sftp::Encoder mkdir = [destination](std::uint32_t id) { return sftp::encode_mkdir(id, destination); };
    auto made = sftp::expect_ok(co_await ask(run.sftp, std::move(mkdir)));
    if (!made) {
        auto there = sftp::expect_attrs(co_await sftp_lstat(run.sftp, destination, sftp_transfer::answer_limit()));
        if (!there || !there->is_dir())
            co_return fail(fmt::format("Failed to create folder '{}': {}", destination, made.error()));
    }
    auto entries = co_await read_remote_dir(run.sftp, source, sftp_transfer::answer_limit());
    if (!entries)
        co_return fail(fmt::format("Failed to read remote directory '{}': {}", source, entries.error().message));
    for (auto& entry : *entries) {
        // The listing's own word on each entry: some servers' LSTAT follows a link.
        std::optional<sftp::Attributes> listed;
        if (entry.attrs.permissions) listed = std::move(entry.attrs);
        auto copied = co_await copy_item(run, join_remote_path(source, entry.name),
                                         join_remote_path(destination, entry.name), depth + 1, std::move(listed));
        if (!copied) co_return copied;
    }
    co_await keep_attributes(run.sftp, std::move(destination), attrs);
    co_return Status{};
}

awaitable<Status> copy_item(ClientCopy& run, std::string source, std::string destination, std::size_t depth,
                            std::optional<sftp::Attributes> listed) {
    if (run.cancelled()) co_return fail(std::string(kTransferCancelled));
    Result<sftp::Attributes> attrs = fail("");
    if (listed)
        attrs = std::move(*listed);
    else
        attrs = sftp::expect_attrs(co_await sftp_lstat(run.sftp, source, sftp_transfer::answer_limit()));
    if (!attrs) co_return fail(fmt::format("Failed to read '{}': {}", source, attrs.error()));
    if (attrs->is_symlink()) co_return co_await copy_link(run, std::move(source), std::move(destination));
    if (attrs->is_dir())
        co_return co_await copy_folder(run, std::move(source), std::move(destination), std::move(*attrs), depth);
    co_return co_await copy_file(run, std::move(source), std::move(destination), std::move(*attrs));
}

// What cp refuses before it copies: a file onto itself, a folder into itself, also when a link
// or a spelling leads there. A link is copied as a link, whatever it leads to.
awaitable<Status> check_as_the_server_names(SftpSession& sftp, const std::string& source,
                                            const std::string& destination) {
    auto own = sftp::expect_attrs(co_await sftp_lstat(sftp, source, sftp_transfer::answer_limit()));
    if (!own || own->is_symlink()) co_return Status{};
    auto from = co_await canonical_remote_path(sftp, source);
    auto to = co_await canonical_remote_path(sftp, destination);
    if (!from || !to) co_return Status{};
    if (*from == *to) co_return fail(fmt::format("'{}' and '{}' are the same file", source, destination));
    if (to->starts_with(*from == "/" ? *from : *from + "/"))
        co_return fail(fmt::format("Cannot copy '{}' into its own subdirectory '{}'", source, destination));
    co_return Status{};
}

awaitable<Status> copy_through_client(ClientCopy& run, std::string source, std::string destination) {
    auto checked = co_await check_as_the_server_names(run.sftp, source, destination);
    if (!checked) co_return checked;
    co_return co_await copy_item(run, std::move(source), std::move(destination), 0);
}

// The server's cp did it, or said it runs no commands: then `copy` does it through the client,
// its failure behind `prefix`.
awaitable<Status> unless_the_server_copied(AppState& state, std::string session_id, SshSession& ssh,
                                           Result<ServerCopy> server, std::string_view prefix,
                                           std::function<awaitable<Status>(ClientCopy&)> copy) {
    if (!server) co_return fail(std::move(server.error()));
    if (*server == ServerCopy::Done) co_return Status{};
    auto sftp = co_await primary_sftp(ssh);
    if (!sftp) co_return fail(fmt::format("{}{}", prefix, sftp.error()));
    ClientCopy run{state, std::move(session_id), **sftp};
    auto copied = co_await copy(run);
    if (!copied) co_return fail(fmt::format("{}{}", prefix, copied.error()));
    co_return Status{};
}

}  // namespace

awaitable<Status> copy_remote_paths_on_ssh(AppState& state, std::string session_id, std::shared_ptr<SshSession> ssh,
                                           std::vector<std::string> paths, std::string target_folder) {
    auto server = co_await copy_remote_paths_ssh(*ssh, paths, target_folder);
    // The items of the cp line, in its order: blank paths are left out.
    std::function<awaitable<Status>(ClientCopy&)> copy = [&paths,
                                                          &target_folder](ClientCopy& run) -> awaitable<Status> {
        for (const auto& path : paths) {
            if (trim_unicode_space(path).empty()) continue;
            const std::string source = remote_folder_form(path);
            auto name = remote_item_name(source);
            if (!name) co_return fail(fmt::format("'{}' names no item to copy", path));
            auto copied = co_await copy_through_client(run, source, destination_in_folder(target_folder, *name));
            if (!copied) co_return copied;
        }
        co_return Status{};
    };
    co_return co_await unless_the_server_copied(state, std::move(session_id), *ssh, std::move(server),
                                                kCopyFailedPrefix, std::move(copy));
}

awaitable<Status> duplicate_remote_path_on_ssh(AppState& state, std::string session_id, std::shared_ptr<SshSession> ssh,
                                               std::string source, std::string destination) {
    auto server = co_await duplicate_remote_path_ssh(*ssh, source, destination);
    std::function<awaitable<Status>(ClientCopy&)> copy = [&source, &destination](ClientCopy& run) {
        return copy_through_client(run, remote_folder_form(source), destination);
    };
    co_return co_await unless_the_server_copied(state, std::move(session_id), *ssh, std::move(server),
                                                kDuplicateFailedPrefix, std::move(copy));
}

}  // namespace quillora
