// Whole remote files: read as bytes or text, save a text, create an empty file.
#include <span>

#include "commands/remote_routing.hpp"
#include "core/command.hpp"
#include "core/text.hpp"
#include "ftp/remote_ops.hpp"
#include "sftp/ops/files.hpp"
#include "sftp/sessions.hpp"

namespace quillora {
namespace {

// The SSH side reads within `limit`; the FTP side always applies its own 25 MB limit.
awaitable<Result<std::vector<std::uint8_t>>> read_whole_file(AppState& state, const CommandArgs& args,
                                                             std::size_t limit, const char* too_large) {
    auto session = co_await resolve_remote_session(state, args.text("sessionId"));
    if (!session) co_return fail(session.error());
    if (session->ftp) co_return co_await ftp_read_file_reconnecting(*session->ftp, args.text("path"));
    auto sftp = co_await primary_sftp(*session->ssh);
    if (!sftp) co_return fail(sftp.error());
    co_return co_await read_remote_file_bounded(**sftp, args.text("path"), limit, too_large);
}

awaitable<Result<Reply>> read_file_binary_body(CommandContext ctx, CommandArgs args) {
    auto bytes = co_await read_whole_file(ctx.state, args, kBinaryReadLimit, kBinaryLimitText);
    if (!bytes) co_return fail(bytes.error());
    co_return Reply::byte_list(std::move(*bytes));
}

awaitable<Result<Reply>> read_file_text_body(CommandContext ctx, CommandArgs args) {
    auto bytes = co_await read_whole_file(ctx.state, args, kTextReadLimit, kTextLimitText);
    if (!bytes) co_return fail(bytes.error());
    const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    co_return Reply::value(sanitize_utf8(raw));
}

awaitable<Result<Reply>> write_file_text_body(CommandContext ctx, CommandArgs args) {
    auto session = co_await resolve_remote_session(ctx.state, args.text("sessionId"));
    if (!session) co_return fail(session.error());
    const std::string path = args.text("path");
    const std::string content = args.text("content");
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    Status saved;
    if (session->ftp) {
        std::vector<std::uint8_t> copy(bytes.begin(), bytes.end());
        saved = co_await ftp_write_file_reconnecting(*session->ftp, path, std::move(copy));
    } else {
        auto sftp = co_await primary_sftp(*session->ssh);
        if (!sftp) co_return fail(sftp.error());
        saved = co_await write_remote_file(**sftp, path, bytes);
    }
    if (!saved) co_return fail(saved.error());
    co_return Reply::null();
}

awaitable<Result<Reply>> create_remote_file_body(CommandContext ctx, CommandArgs args) {
    auto session = co_await resolve_remote_session(ctx.state, args.text("sessionId"));
    if (!session) co_return fail(session.error());
    const std::string path = args.text("path");
    const bool overwrite = args.opt_bool("overwrite").value_or(false);
    Status created;
    if (session->ftp) {
        created = co_await ftp_create_empty_file(*session->ftp, path, overwrite);
    } else {
        auto sftp = co_await primary_sftp(*session->ssh);
        if (!sftp) co_return fail(sftp.error());
        created = co_await create_remote_file(**sftp, path, overwrite);
    }
    if (!created) co_return fail(created.error());
    co_return Reply::null();
}

const bool registered = [] {
    register_command("sftp_read_file_binary", read_file_binary_body);
    register_command("sftp_read_file_text", read_file_text_body);
    register_command("sftp_write_file_text", write_file_text_body);
    register_command("sftp_create_remote_file", create_remote_file_body);
    return true;
}();

}  // namespace
}  // namespace quillora
