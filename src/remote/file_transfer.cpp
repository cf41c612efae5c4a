/*
 * Runs one whole-file transfer between the local disk and a server, in either direction.
 * download_file and upload_file hand the engine a closure, which enters run_download or run_upload
 * with the engine's steps. Both runs go through the same stages: start line and cancel check,
 * size, skip rule, resume offset, then the bytes, moved by the steps. The cancel flag lives in the
 * app state under the transfer id and is asked again between stages. Once a download's open() has
 * succeeded, each way out must call release() on the steps.
 */
#include "remote/file_transfer.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/transfer_progress.hpp"
#include "remote/download_target.hpp"

namespace quillora {

namespace {

std::unexpected<std::string> cancelled_failure() { return fail(std::string(kTransferCancelled)); }

// Every transfer's opening: its "Started" line, where `ends` names where the bytes come from and
// go to, then the first cancel check. False when the transfer was cancelled before it began.
bool begin(const TransferVoice& voice, const AppState& state, const FileTransferJob& job, const std::string& ends) {
    if (voice.logs_steps)
        log_info(voice.log_target, "{} Started: {} (transfer_id='{}', conflict='{}', size='{}')", voice.routine, ends,
                 job.transfer_id, debug_optional(job.conflict_action.given), debug_optional(job.file_size));
    return !state.is_transfer_cancelled(job.transfer_id);
}

}  // namespace

awaitable<Status> download_file(RemoteFiles& files, AppState& state, AppHandle& app, FileTransferJob job) {
    // The closure copies the job before the next line moves it into the engine's call; in the
    // other order it would copy an emptied job. State and app are held by reference and must
    // outlive the transfer.
    DownloadRun run = [&state, &app, job](DownloadSteps& steps) { return run_download(state, app, steps, job); };
    co_return co_await files.download(state, std::move(job), std::move(run));
}

awaitable<Status> upload_file(RemoteFiles& files, AppState& state, AppHandle& app, FileTransferJob job) {
    UploadRun run = [&state, &app, job](UploadSteps& steps) { return run_upload(state, app, steps, job); };
    co_return co_await files.upload(state, std::move(job), std::move(run));
}

awaitable<Status> run_download(AppState& state, AppHandle& app, DownloadSteps& steps, FileTransferJob job) {
    const TransferVoice& voice = steps.voice();
    const DownloadLocalSide& side = steps.local_side();
    const std::string& id = job.transfer_id;
    if (!begin(voice, state, job, fmt::format("remote='{}' -> local='{}'", job.remote_path, job.local_path)))
        co_return cancelled_failure();

    // The server is asked only when the job gives no size. A size nobody knows becomes 0, which
    // the resume check and the buffer choice below read as unknown.
    std::optional<std::uint64_t> known_size = job.file_size;
    if (!known_size) {
        auto size = co_await steps.remote_size();
        if (!size) co_return fail(std::move(size.error()));
        known_size = *size;
    }
    const std::uint64_t total = known_size.value_or(0);
    const auto native = normalize_local_path(job.local_path);
    ProgressReporter progress(app, {id,
                                    transfer_file_name(job.remote_path, voice.name_separators),
                                    kDirectionDownload,
                                    total,
                                    voice.unknown_total,
                                    {}});
    const ConflictAction& action = job.conflict_action;
    // Stands before open(), so a skip leaves nothing to release.
    if (action.skip() && local_stat(native)) {
        if (voice.logs_steps)
            log_info(voice.log_target, "{} Skipping existing local file: '{}'", voice.routine, job.local_path);
        progress.skipped(total);
        co_return Status{};
    }
    if (state.is_transfer_cancelled(id)) co_return cancelled_failure();

    auto logged = [&voice](std::string message) {
        if (voice.logs_steps) log_error(voice.log_target, "{} {}", voice.routine, message);
        return fail(std::move(message));
    };
    // The server side opens before the local file, so a refusal there leaves the local file
    // untouched.
    auto opened = co_await steps.open();
    if (!opened) co_return logged(std::move(opened.error()));

    std::uint64_t offset = 0;
    if (side.resumes && action.resume()) {
        if (auto local = local_stat(native); local && local->size != 0) offset = local->size;
    }
    // With 1000 bytes on disk of 1000, nothing is left to fetch; with 400, the run goes on at
    // offset 400. An unknown total can't prove the file whole, so the run then goes on from the
    // local size.
    if (offset != 0 && total != 0 && offset >= total) {
        progress.complete_at(total);
        steps.release();
        co_return Status{};
    }
    auto local = open_download_target(native, job.local_path, offset, side, voice);
    if (!local) {
        steps.release();
        co_return logged(std::move(local.error()));
    }

    LocalFileSink sink(*local, progress, state, id, download_buffer_size(total, side.buffer), side.write_failed);
    progress.start(offset);
    // A cancel removes a file written in place from offset 0, where a failure leaves it for a
    // later resume. The cancel is logged even when logs_steps is off.
    auto cancel = [&]() -> Status {
        log_info(voice.log_target, "{} Cancelled by user: transfer_id='{}'", voice.routine, id);
        if (offset != 0) (void)sink.flush();  // a resumed file keeps every byte that came
        // A file the user put there since stays.
        if (offset == 0 && !local->replacing()) local->remove_if_still_at(native);
        local->discard();
        progress.cancelled();
        steps.release();
        return cancelled_failure();
    };
    // A new file that resumes keeps its partial; a sibling goes, leaving the file it was to replace.
    auto failure = [&](std::string message) -> Status {
        if (voice.logs_steps) log_error(voice.log_target, "{} {}", voice.routine, message);
        local->discard();
        if (voice.failure_event) progress.failed(message);
        steps.release();
        return fail(std::move(message));
    };
    if (sink.cancelled()) co_return cancel();

    auto end = co_await steps.receive(offset, total, sink);
    // A cancel is told apart first; Failed and Refused both end as failures here.
    if (end.stop == TransferEnd::Stop::Cancelled) co_return cancel();
    if (end.stop != TransferEnd::Stop::Done) co_return failure(std::move(end.error));
    // The tail still buffered must reach the disk.
    if (auto flushed = sink.flush(); !flushed) co_return failure(std::move(flushed.error()));
    // Comes after the flush so that the byte count handed over includes the tail, and before the
    // file is put in place, so that a download the engine rejects here does not replace the user's
    // file.
    auto finished = co_await steps.finish(progress.bytes());
    if (!finished) co_return failure(std::move(finished.error()));
    // What the system held back must reach the disk too.
    if (auto closed = local->replacing() ? local->put_in_place() : local->close(); !closed)
        co_return failure(fmt::format(fmt::runtime(side.write_failed), closed.error()));
    steps.release();
    // Set only after the close or rename: earlier, the path could still name the old file, and
    // later writes would move the time again. A failure to set it does not fail the download.
    if (*finished) (void)set_local_mtime(native, **finished);
    if (voice.logs_steps)
        log_info(voice.log_target, "{} Finished successfully: '{}' ({} bytes)", voice.routine, job.remote_path,
                 progress.bytes());
    progress.complete();
    co_return Status{};
}

awaitable<Status> run_upload(AppState& state, AppHandle& app, UploadSteps& steps, FileTransferJob job) {
    const TransferVoice& voice = steps.voice();
    if (!begin(voice, state, job, fmt::format("local='{}' -> remote='{}'", job.local_path, job.remote_path)))
        co_return cancelled_failure();

    // Answered before the first progress event, which none of these send.
    auto refused = [&voice](std::string message) -> Status {
        if (voice.logs_steps) log_error(voice.log_target, "{} {}", voice.routine, message);
        return fail(std::move(message));
    };
    const UploadLocalSide& side = steps.local_side();
    const std::string& id = job.transfer_id;
    const auto native = normalize_local_path(job.local_path);
    std::optional<LocalFile> source;
    auto open_source = [&]() -> Status {
        auto opened = LocalFile::open_unchanging(native);
        if (!opened) return fail(fmt::format(fmt::runtime(side.open_failed), job.local_path, opened.error()));
        source.emplace(std::move(*opened));
        return {};
    };
    std::uint64_t total = 0;
    // An engine that opens first takes the size from the open file, and a failure to open comes
    // before the server is asked anything. Otherwise the job's size serves, and a missing or 0
    // size is looked up on disk; an empty file stays at 0.
    if (side.opens_first) {
        if (auto opened = open_source(); !opened) co_return refused(std::move(opened.error()));
        total = source->opened_size().value_or(0);
    } else {
        total = job.file_size.value_or(0);
        if (total == 0) {
            auto meta = local_stat(native);
            if (!meta) co_return refused(fmt::format(fmt::runtime(side.size_failed), job.local_path, meta.error()));
            total = meta->size;
        }
    }
    ProgressReporter progress(app, {id,
                                    transfer_file_name(to_display_path(native), voice.name_separators),
                                    kDirectionUpload,
                                    total,
                                    voice.unknown_total,
                                    {}});
    const ConflictAction& action = job.conflict_action;
    if (action.skip()) {
        // A failed check refuses the upload, as going on might overwrite a file that was to be
        // skipped.
        auto exists = co_await steps.remote_exists();
        if (!exists) co_return refused(std::move(exists.error()));
        if (*exists) {
            if (voice.logs_steps)
                log_info(voice.log_target, "{} Skipping existing remote file: '{}'", voice.routine, job.remote_path);
            progress.skipped(total);
            co_return Status{};
        }
    }
    if (state.is_transfer_cancelled(id)) co_return cancelled_failure();

    std::uint64_t offset = 0;
    if (side.resumes && action.resume()) {
        // A size that can't be had counts as 0. With 1000 bytes or more there of 1000, the upload
        // is reported complete with nothing sent; otherwise the engine picks the offset from both
        // sizes.
        const std::uint64_t remote_size = (co_await steps.remote_size()).value_or(0);
        if (total != 0 && remote_size >= total) {
            progress.complete_at(total);
            co_return Status{};
        }
        offset = co_await steps.resume_from(remote_size, total);
    }
    // When the open was put off until here, a skipped or already complete upload has returned
    // without opening the source.
    if (!source) {
        if (auto opened = open_source(); !opened) co_return refused(std::move(opened.error()));
    }

    auto end = co_await steps.send(*source, offset, total, progress);
    // Refused sends no progress event here, like the failures before sending. Failed sends one if
    // the voice asks for it, and Cancelled does so regardless.
    switch (end.stop) {
        case TransferEnd::Stop::Refused: co_return refused(std::move(end.error));
        case TransferEnd::Stop::Cancelled:
            log_info(voice.log_target, "{} Cancelled by user: transfer_id='{}'", voice.routine, id);
            progress.cancelled();
            co_return cancelled_failure();
        case TransferEnd::Stop::Failed:
            if (voice.logs_steps) log_error(voice.log_target, "{} {}", voice.routine, end.error);
            if (voice.failure_event) progress.failed(end.error);
            co_return fail(std::move(end.error));
        case TransferEnd::Stop::Done: break;
    }
    if (voice.logs_steps)
        log_info(voice.log_target, "{} Finished successfully: '{}' ({} bytes)", voice.routine, job.remote_path,
                 progress.bytes());
    // Which closing call is made rests with the engine's voice, not with the bytes counted.
    if (voice.complete_of_total)
        progress.complete_of_total();
    else
        progress.complete();
    co_return Status{};
}

}  // namespace quillora
