// The local pane's commands: read the arguments, run the file operation on the blocking pool, shape
// the reply.
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <fmt/format.h>

#include "commands/common_args.hpp"
#include "core/command.hpp"
#include "core/deletion_timings.hpp"
#include "core/oneshot.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "local/local_files.hpp"
#include "platform/default_app.hpp"
#include "platform/wsl.hpp"

namespace quillora {
namespace {

// Serves the local pane's file commands. File work is packed into a job that owns its arguments
// and runs on a blocking worker, through on_pool when the operation returns a Result and straight
// through run_blocking when it returns a plain value. The outcome then becomes null, a value,
// ready JSON text or a byte list. Removal goes its own way: it posts its task itself and waits for
// a limited time. Looking up the default path and opening a file in its default app happen
// directly in the coroutine.
constexpr const char* kTarget = "app_lib::commands::sftp";

struct ListLocalArgs {
    // An absent folder reaches list_local as nullopt, so the choice of a folder is made there.
    std::optional<LocalPath> dirPath;
};
BOOST_DESCRIBE_STRUCT(ListLocalArgs, (), (dirPath))

struct WriteLocalTextArgs {
    LocalPath path;
    std::string content;
};
BOOST_DESCRIBE_STRUCT(WriteLocalTextArgs, (), (path, content))

struct CreateLocalFileArgs {
    LocalPath path;
    std::optional<bool> overwrite;
};
BOOST_DESCRIBE_STRUCT(CreateLocalFileArgs, (), (path, overwrite))

struct LocalSymlinkArgs {
    LocalPath target;
    LocalPath linkPath;
};
BOOST_DESCRIBE_STRUCT(LocalSymlinkArgs, (), (target, linkPath))

struct RenameLocalArgs {
    LocalPath oldPath;
    LocalPath newPath;
};
BOOST_DESCRIBE_STRUCT(RenameLocalArgs, (), (oldPath, newPath))

// Items moved or copied into one folder.
struct LocalItemsToFolderArgs {
    LocalPaths paths;
    LocalPath targetDir;
};
BOOST_DESCRIBE_STRUCT(LocalItemsToFolderArgs, (), (paths, targetDir))

struct DuplicateLocalArgs {
    LocalPath path;
    std::optional<LocalPath> newName;
};
BOOST_DESCRIBE_STRUCT(DuplicateLocalArgs, (), (path, newName))

struct LocalChecksumArgs {
    LocalPath path;
    std::string algorithm;
};
BOOST_DESCRIBE_STRUCT(LocalChecksumArgs, (), (path, algorithm))

template <class T>
Result<T> flatten(Result<Result<T>> outcome) {
    // The outer failure means the job gave no result; the inner one is the operation's own. After
    // this step callers see one Result and need one check.
    if (!outcome) return fail(std::move(outcome.error()));
    return std::move(*outcome);
}

// Runs fn on the blocking pool; its Result is the command's. Results are awaited into named
// locals: g++ 12 mishandles temporaries around a co_await inside a larger expression.
template <class Fn>
auto on_pool(Fn fn) -> awaitable<std::invoke_result_t<Fn>> {
    auto outcome = co_await run_blocking(std::move(fn));
    co_return flatten(std::move(outcome));
}

// For operations whose success carries nothing: the caller gets null, or the error text.
Result<Reply> null_reply(Status status) {
    if (!status) return fail(std::move(status.error()));
    return Reply::null();
}

// The counterpart for operations that yield something, such as a checksum or a folder size.
template <class T>
Result<Reply> value_reply(Result<T> result) {
    if (!result) return fail(std::move(result.error()));
    return Reply::value(*result);
}

// A result in the notation the removal log line uses: Ok(()) or Err("...").
std::string debug_notation(const Status& result) {
    return result ? "Ok(())" : "Err(" + debug_quoted(result.error()) + ")";
}

// The removal keeps running after the limit; only the wait for it ends.
awaitable<Status> remove_within_limit(std::string path) {
    // The channel is shared because either side may finish first: after a timeout this coroutine
    // is gone, yet the task still needs a channel to send to. The capacity of 1 lets the task
    // leave its result even when nobody is receiving at that moment.
    auto done = std::make_shared<Oneshot<Status>>(co_await asio::this_coro::executor, 1);
    // path is copied, not moved, because the timeout message below still needs it.
    asio::post(Runtime::get().blocking(), [done, path] {
        Status result;
        // An exception that left this task would skip the send, and the waiter would learn nothing
        // until the limit ran out. It is turned into a failed Status so that a result is sent on
        // this path too.
        try {
            result = local::remove_local_path(path);
        } catch (...) {
            result = fail("background task failed");
        }
        // try_send does not wait, so the worker is released at once. After a timeout the stored
        // result is dropped with the last owner of the channel.
        done->try_send(boost::system::error_code{}, std::move(result));
    });
    auto finished = co_await receive_within<Status>(*done, deletion_timings().local_remove);
    // An empty result means the limit passed, not that the removal failed. The caller may get this
    // error and still find the item gone later.
    if (!finished) co_return fail(fmt::format("Timed out removing local item '{}'", path));
    co_return std::move(*finished);
}

awaitable<Result<Reply>> list_local_body(CommandContext, ListLocalArgs args) {
    auto job = [dir = std::move(args.dirPath)] { return local::list_local(dir); };
    auto listed = co_await on_pool(std::move(job));
    if (!listed) co_return fail(std::move(listed.error()));
    // list_local already returns finished JSON, so the text is moved into the reply and not
    // converted again.
    co_return Reply::json_text(std::move(*listed));
}

awaitable<Result<Reply>> paths_metadata_body(CommandContext, LocalPathsArgs args) {
    auto job = [paths = std::move(args.paths)] { return local::paths_metadata(paths); };
    // This operation returns plain entries, not a Result, so there is no inner layer to flatten
    // and the only error checked is the worker's.
    auto entries = co_await run_blocking(std::move(job));
    if (!entries) co_return fail(std::move(entries.error()));
    co_return Reply::json_text(write_local_entries(*entries));
}

awaitable<Result<Reply>> default_local_path_body(CommandContext, NoArgs) {
    co_return Reply::value(default_local_path());
}

awaitable<Result<Reply>> read_text_body(CommandContext, LocalPathArgs args) {
    auto job = [path = std::move(args.path)] { return local::read_text_file(path); };
    auto text = co_await on_pool(std::move(job));
    co_return value_reply(std::move(text));
}

awaitable<Result<Reply>> read_binary_body(CommandContext, LocalPathArgs args) {
    auto job = [path = std::move(args.path)] { return local::read_binary_file(path); };
    auto bytes = co_await on_pool(std::move(job));
    if (!bytes) co_return fail(std::move(bytes.error()));
    // The bytes take their own reply form, not the one for text and values, and are moved to avoid
    // copying a whole file.
    co_return Reply::byte_list(std::move(*bytes));
}

awaitable<Result<Reply>> write_text_body(CommandContext, WriteLocalTextArgs args) {
    auto job = [path = std::move(args.path), content = std::move(args.content)] {
        return local::write_text_file(path, content);
    };
    auto saved = co_await on_pool(std::move(job));
    co_return null_reply(std::move(saved));
}

awaitable<Result<Reply>> create_dir_body(CommandContext, LocalPathArgs args) {
    auto job = [path = std::move(args.path)] { return local::create_dir(path); };
    auto made = co_await on_pool(std::move(job));
    co_return null_reply(std::move(made));
}

awaitable<Result<Reply>> batch_create_dirs_body(CommandContext, LocalPathsArgs args) {
    auto paths = std::move(args.paths);
    // An empty list succeeds at once and occupies no worker. The test reads the local vector,
    // since args.paths has already been moved from.
    if (paths.empty()) co_return Reply::null();
    auto job = [paths = std::move(paths)]() -> Status {
        try {
            return local::batch_create_dirs(paths);
        } catch (const std::exception& e) {
            return fail(fmt::format("Local directory worker error: {}", e.what()));
        }
    };
    auto made = co_await on_pool(std::move(job));
    co_return null_reply(std::move(made));
}

awaitable<Result<Reply>> create_file_body(CommandContext, CreateLocalFileArgs args) {
    // An absent overwrite counts as false, so replacing a file has to be asked for explicitly.
    auto job = [path = std::move(args.path), overwrite = args.overwrite.value_or(false)] {
        return local::create_file(path, overwrite);
    };
    auto made = co_await on_pool(std::move(job));
    co_return null_reply(std::move(made));
}

awaitable<Result<Reply>> remove_body(CommandContext, LocalPathArgs args) {
    std::string path = std::move(args.path);
    log_debug(kTarget, "sftp_remove_local: path='{}'", path);
    // The result is needed twice, for the log line and for the reply, so it is moved only at the
    // last use. A timeout is logged like any other failure.
    Status result = co_await remove_within_limit(path);
    log_debug(kTarget, "sftp_remove_local result: {}", debug_notation(result));
    co_return null_reply(std::move(result));
}

awaitable<Result<Reply>> rename_body(CommandContext, RenameLocalArgs args) {
    // Both paths have the same type, so swapping them would still compile; the old path must come
    // first.
    auto job = [from = std::move(args.oldPath), to = std::move(args.newPath)] { return local::rename_local(from, to); };
    auto renamed = co_await on_pool(std::move(job));
    co_return null_reply(std::move(renamed));
}

awaitable<Result<Reply>> move_body(CommandContext, LocalItemsToFolderArgs args) {
    // Moving and copying share one argument record, and the whole list goes to a single job. One
    // Status therefore answers for all items together.
    auto job = [paths = std::move(args.paths), target = std::move(args.targetDir)] {
        return local::move_local_paths(paths, target);
    };
    auto moved = co_await on_pool(std::move(job));
    co_return null_reply(std::move(moved));
}

awaitable<Result<Reply>> copy_body(CommandContext, LocalItemsToFolderArgs args) {
    auto job = [paths = std::move(args.paths), target = std::move(args.targetDir)] {
        return local::copy_local_paths(paths, target);
    };
    auto copied = co_await on_pool(std::move(job));
    co_return null_reply(std::move(copied));
}

awaitable<Result<Reply>> duplicate_body(CommandContext, DuplicateLocalArgs args) {
    // An absent name is passed on as nullopt, which leaves the naming to duplicate_local_path. Its
    // value is sent back in the reply.
    auto job = [path = std::move(args.path), name = std::move(args.newName)] {
        return local::duplicate_local_path(path, name);
    };
    auto copy = co_await on_pool(std::move(job));
    co_return value_reply(std::move(copy));
}

awaitable<Result<Reply>> create_symlink_body(CommandContext, LocalSymlinkArgs args) {
    // The existing item comes first and the new link second, as in the argument record. The
    // compiler cannot catch a swap here either.
    auto job = [target = std::move(args.target), link = std::move(args.linkPath)] {
        return local::create_local_symlink(target, link);
    };
    auto made = co_await on_pool(std::move(job));
    co_return null_reply(std::move(made));
}

awaitable<Result<Reply>> resolve_symlink_body(CommandContext, LocalPathArgs args) {
    auto job = [path = std::move(args.path)] { return local::resolve_local_symlink(path); };
    auto info = co_await on_pool(std::move(job));
    co_return value_reply(std::move(info));
}

awaitable<Result<Reply>> dir_size_body(CommandContext, LocalPathArgs args) {
    // No limit is set on this wait, unlike the removal's, so a large tree keeps the caller waiting
    // until the job ends.
    auto job = [path = std::move(args.path)] { return local::local_dir_size(path); };
    auto size = co_await on_pool(std::move(job));
    co_return value_reply(std::move(size));
}

awaitable<Result<Reply>> checksum_body(CommandContext, LocalChecksumArgs args) {
    auto job = [path = std::move(args.path), algorithm = std::move(args.algorithm)] {
        // The algorithm is passed on as the text received; its meaning is decided in
        // local_checksum.
        return local::local_checksum(path, algorithm);
    };
    auto digest = co_await on_pool(std::move(job));
    co_return value_reply(std::move(digest));
}

awaitable<Result<Reply>> wsl_distros_body(CommandContext, NoArgs) {
    // The function itself is the job, as it takes no arguments. A failed run answers an empty
    // list, so the caller cannot tell it from a system without distributions.
    auto names = co_await run_blocking(platform::list_wsl_distributions);
    co_return Reply::value(names ? *names : std::vector<std::string>{});
}

// Started here and never waited for: the opener outlives the call.
awaitable<Result<Reply>> open_in_default_app_body(CommandContext, LocalPathArgs args) {
    // The path is normalized first, and the opener is started without a worker. An error here
    // concerns the start only; what the opened program does later is not reported.
    auto opened = platform::open_with_default_app(normalize_local_path(args.path));
    if (!opened) co_return fail(fmt::format("Failed to open file: {}", opened.error()));
    co_return Reply::null();
}

// The strings are the names callers use, so changing one breaks its callers. The template argument
// must match the second parameter of the body, because that type decides how the arguments are
// read.
const bool registered = [] {
    register_command<ListLocalArgs>("sftp_list_local", list_local_body);
    register_command<LocalPathsArgs>("sftp_get_paths_metadata", paths_metadata_body);
    register_command<NoArgs>("sftp_get_default_local_path", default_local_path_body);
    register_command<LocalPathArgs>("sftp_read_local_file_text", read_text_body);
    register_command<LocalPathArgs>("sftp_read_local_file_binary", read_binary_body);
    register_command<WriteLocalTextArgs>("sftp_write_local_file_text", write_text_body);
    register_command<LocalPathArgs>("sftp_create_local_dir", create_dir_body);
    register_command<LocalPathsArgs>("sftp_batch_create_local_dirs", batch_create_dirs_body);
    register_command<CreateLocalFileArgs>("sftp_create_local_file", create_file_body);
    register_command<LocalPathArgs>("sftp_remove_local", remove_body);
    register_command<RenameLocalArgs>("sftp_rename_local", rename_body);
    register_command<LocalItemsToFolderArgs>("sftp_move_local_paths", move_body);
    register_command<LocalItemsToFolderArgs>("sftp_copy_local_paths", copy_body);
    register_command<DuplicateLocalArgs>("sftp_duplicate_local_path", duplicate_body);
    register_command<LocalSymlinkArgs>("sftp_create_local_symlink", create_symlink_body);
    register_command<LocalPathArgs>("sftp_resolve_local_symlink", resolve_symlink_body);
    register_command<LocalPathArgs>("sftp_get_local_dir_size", dir_size_body);
    register_command<LocalChecksumArgs>("sftp_calculate_local_checksum", checksum_body);
    register_command<NoArgs>("sftp_get_wsl_distros", wsl_distros_body);
    register_command<LocalPathArgs>("sftp_open_in_default_app", open_in_default_app_body);
    return true;
}();

}  // namespace
}  // namespace quillora
