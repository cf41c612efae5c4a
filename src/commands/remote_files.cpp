// Whole remote files: read as bytes or text, save a text, create an empty file.
#include <span>

#include "commands/common_args.hpp"
#include "core/command.hpp"
#include "core/text.hpp"
#include "remote/remote_session.hpp"

namespace quillora {
namespace {

struct WriteRemoteTextArgs {
    std::string sessionId;
    std::string path;
    std::string content;
};
// A field added to the struct must be listed here too, since Boost.Describe sees only the members
// named in this list.
BOOST_DESCRIBE_STRUCT(WriteRemoteTextArgs, (), (sessionId, path, content))

struct CreateRemoteFileArgs {
    std::string sessionId;
    std::string path;
    // Absent counts as false: create_remote_file_body passes value_or(false) on.
    std::optional<bool> overwrite;
};
BOOST_DESCRIBE_STRUCT(CreateRemoteFileArgs, (), (sessionId, path, overwrite))

// Within `limit`, or the engine's own bound where it has one.
awaitable<Result<std::vector<std::uint8_t>>> read_whole_file(AppState& state, const SessionPathArgs& args,
                                                             std::size_t limit, const char* too_large) {
    // Both parameters are references held across suspension points, so the caller has to keep them
    // alive until this finishes. The two read commands do so by awaiting it directly, with `args`
    // in their own coroutine frame.
    auto files = co_await resolve_remote_files(state, args.sessionId);
    if (!files) co_return fail(files.error());
    co_return co_await (*files)->read_file(args.path, limit, too_large);
}

awaitable<Result<Reply>> read_file_binary_body(CommandContext ctx, SessionPathArgs args) {
    auto bytes = co_await read_whole_file(ctx.state, args, kBinaryReadLimit, kBinaryLimitText);
    if (!bytes) co_return fail(bytes.error());
    // The buffer can be as large as the limit allows and is not used again here, so it is moved.
    co_return Reply::byte_list(std::move(*bytes));
}

awaitable<Result<Reply>> read_file_text_body(CommandContext ctx, SessionPathArgs args) {
    auto bytes = co_await read_whole_file(ctx.state, args, kTextReadLimit, kTextLimitText);
    if (!bytes) co_return fail(bytes.error());
    // A view, not a copy: `bytes` must stay alive and unchanged until the text has been built from
    // it.
    const std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    // A remote file can hold any bytes, while a text reply needs valid UTF-8. The text returned
    // may therefore differ from the file; a caller that needs the exact bytes uses the binary
    // command.
    co_return Reply::value(sanitize_utf8(raw));
}

awaitable<Result<Reply>> write_file_text_body(CommandContext ctx, WriteRemoteTextArgs args) {
    auto files = co_await resolve_remote_files(ctx.state, args.sessionId);
    if (!files) co_return fail(files.error());
    // This local lives in the coroutine frame, so the span made from it stays valid while
    // write_file is suspended. The span's length counts bytes, not characters: "é" in UTF-8 takes
    // two.
    const std::string content = args.content;
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    auto saved = co_await (*files)->write_file(args.path, bytes);
    if (!saved) co_return fail(saved.error());
    co_return Reply::null();
}

awaitable<Result<Reply>> create_remote_file_body(CommandContext ctx, CreateRemoteFileArgs args) {
    auto files = co_await resolve_remote_files(ctx.state, args.sessionId);
    if (!files) co_return fail(files.error());
    auto created = co_await (*files)->create_empty_file(args.path, args.overwrite.value_or(false));
    if (!created) co_return fail(created.error());
    co_return Reply::null();
}

// Initialising this constant is what registers the commands, so it happens at program start
// without a call from elsewhere. The unnamed namespace lets the other command files use the same
// name.
const bool registered = [] {
    register_command<SessionPathArgs>("sftp_read_file_binary", read_file_binary_body);
    register_command<SessionPathArgs>("sftp_read_file_text", read_file_text_body);
    register_command<WriteRemoteTextArgs>("sftp_write_file_text", write_file_text_body);
    register_command<CreateRemoteFileArgs>("sftp_create_remote_file", create_remote_file_body);
    return true;
}();

}  // namespace
}  // namespace quillora
