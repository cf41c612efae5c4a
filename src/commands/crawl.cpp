// The crawl commands: the upload crawl of local items, and the download crawl of remote items
// by the session's engine.
#include <fmt/format.h>

#include "commands/sinks.hpp"
#include "core/command.hpp"
#include "local/crawl.hpp"
#include "remote/remote_session.hpp"

namespace quillora {
namespace {

// Runs the two crawls that precede a transfer, each from a job holding the paths, the target
// folder, the ignore patterns, the crawl id and a shared cancel flag. The local crawl blocks, so
// it goes to a worker; the remote one is awaited on the engine of the session found by id. Both
// get a sink built from the app, and both reply with the crawl's result.
struct CrawlLocalArgs {
    LocalPaths paths;
    std::string targetRemoteDir;
    std::optional<std::vector<std::string>> ignorePatterns;
    std::optional<std::string> crawlId;
};
BOOST_DESCRIBE_STRUCT(CrawlLocalArgs, (), (paths, targetRemoteDir, ignorePatterns, crawlId))

struct CrawlRemoteArgs {
    std::string sessionId;
    std::vector<std::string> paths;
    LocalPath targetLocalDir;
    std::optional<std::vector<std::string>> ignorePatterns;
    std::optional<std::string> crawlId;
};
BOOST_DESCRIBE_STRUCT(CrawlRemoteArgs, (), (sessionId, paths, targetLocalDir, ignorePatterns, crawlId))

awaitable<Result<Reply>> crawl_local_paths(CommandContext ctx, CrawlLocalArgs args) {
    // The values are positional and must follow the field order of UploadCrawlJob. Absent ignore
    // patterns become an empty list, while an absent crawlId stays nullopt. The cancel flag is
    // taken before the walk is queued.
    local::UploadCrawlJob job{std::move(args.paths), std::move(args.targetRemoteDir),
                              std::move(args.ignorePatterns).value_or(std::vector<std::string>{}),
                              std::move(args.crawlId), ctx.state.cancel_all_flag()};
    auto walk = [sink = crawl_sink(ctx.app), job = std::move(job)]() -> Result<LocalCrawlResult> {
        // An exception from the walk becomes an ordinary failed result with this prefix, so it
        // does not leave the job.
        try {
            return local::upload_crawl(sink, job);
        } catch (...) {
            return fail(fmt::format("Local crawler failed: {}", describe_exception(std::current_exception())));
        }
    };
    auto outcome = co_await run_blocking(std::move(walk));
    if (!outcome) co_return fail(outcome.error());
    // The outer result was the worker's, this one is the crawler's; only when both hold does the
    // double dereference below reach the crawl result.
    if (!*outcome) co_return fail(outcome->error());
    co_return Reply::value(**outcome);
}

awaitable<Result<Reply>> crawl_remote_paths(CommandContext ctx, CrawlRemoteArgs args) {
    // The flag is taken first: a reset during the crawl never revives it.
    DownloadCrawlJob job{{}, {}, {}, {}, ctx.state.cancel_all_flag()};
    job.paths = std::move(args.paths);
    job.target_local_dir = std::move(args.targetLocalDir);
    job.ignore_patterns = std::move(args.ignorePatterns).value_or(std::vector<std::string>{});
    job.crawl_id = std::move(args.crawlId);
    // This wait can suspend, which is why the flag is already in the job by now.
    auto files = co_await resolve_remote_files(ctx.state, args.sessionId);
    if (!files) co_return fail(files.error());
    CrawlSink sink = crawl_sink(ctx.app);
    auto crawled = co_await (*files)->download_crawl(std::move(sink), std::move(job));
    if (!crawled) co_return fail(crawled.error());
    co_return Reply::value(*crawled);
}

const bool registered = [] {
    register_command<CrawlLocalArgs>("sftp_crawl_local_paths", crawl_local_paths);
    register_command<CrawlRemoteArgs>("sftp_crawl_remote_paths", crawl_remote_paths);
    return true;
}();

}  // namespace
}  // namespace quillora
