// The crawl commands: the upload crawl of local items, and the download crawl of remote items,
// walked over SFTP or handed whole to the FTP crawl.
#include <fmt/format.h>

#include "remote/remote_session.hpp"
#include "core/command.hpp"
#include "core/crawl_paths.hpp"
#include "ftp/crawl.hpp"
#include "local/crawl.hpp"
#include "sftp/crawl.hpp"
#include "sftp/sessions.hpp"

namespace quillora {
namespace {

awaitable<Result<Reply>> crawl_local_paths(CommandContext ctx, CommandArgs args) {
    local::UploadCrawlJob job{args.texts("paths"), args.text("targetRemoteDir"),
                              args.opt_texts("ignorePatterns").value_or(std::vector<std::string>{}),
                              args.opt_text("crawlId"), ctx.state.cancel_all_flag()};
    auto walk = [&app = ctx.app, job = std::move(job)]() -> Result<LocalCrawlResult> {
        try {
            return local::upload_crawl(app, job);
        } catch (...) {
            return fail(fmt::format("Local crawler failed: {}", describe_exception(std::current_exception())));
        }
    };
    auto outcome = co_await run_blocking(std::move(walk));
    if (!outcome) co_return fail(outcome.error());
    if (!*outcome) co_return fail(outcome->error());
    co_return Reply::value(**outcome);
}

awaitable<Result<RemoteCrawlResult>> ftp_crawl(AppHandle& app, const FtpSession& session, DownloadCrawlJob job) {
    const DownloadTarget target = download_target(job.target_local_dir);
    FtpDownloadCrawlJob ftp_job{session.connect_params(), {},           target.base,      target.is_root,
                                std::move(job.paths),     std::move(job.ignore_patterns), std::move(job.crawl_id),
                                session.pool,             session.connection,             session.mlsd_support,
                                job.cancel};
    auto walk = [&app, ftp_job = std::move(ftp_job)]() mutable { return ftp_download_crawl(app, std::move(ftp_job)); };
    // A failed blocking task reads "Worker thread error: {}".
    auto outcome = co_await run_blocking(std::move(walk));
    if (!outcome) co_return fail(outcome.error());
    co_return std::move(*outcome);
}

// The body of sftp_crawl_remote_paths, for both kinds of session.
awaitable<Result<RemoteCrawlResult>> download_crawl(CommandContext ctx, const std::string& session_id,
                                                    DownloadCrawlJob job) {
    auto session = co_await resolve_remote_session(ctx.state, session_id);
    if (!session) co_return fail(session.error());
    if (session->ftp) co_return co_await ftp_crawl(ctx.app, *session->ftp, std::move(job));
    auto sftp = co_await primary_sftp(*session->ssh);
    if (!sftp) co_return fail(sftp.error());
    co_return co_await sftp_download_crawl(ctx.app, *sftp, std::move(job));
}

awaitable<Result<Reply>> crawl_remote_paths(CommandContext ctx, CommandArgs args) {
    // The flag is taken first: a reset during the crawl never revives it.
    DownloadCrawlJob job{{}, {}, {}, {}, ctx.state.cancel_all_flag()};
    const std::string session_id = args.text("sessionId");
    job.paths = args.texts("paths");
    job.target_local_dir = args.text("targetLocalDir");
    job.ignore_patterns = args.opt_texts("ignorePatterns").value_or(std::vector<std::string>{});
    job.crawl_id = args.opt_text("crawlId");
    auto crawled = co_await download_crawl(ctx, session_id, std::move(job));
    if (!crawled) co_return fail(crawled.error());
    co_return Reply::value(*crawled);
}

const bool registered = [] {
    register_command("sftp_crawl_local_paths", crawl_local_paths);
    register_command("sftp_crawl_remote_paths", crawl_remote_paths);
    return true;
}();

}  // namespace
}  // namespace quillora
