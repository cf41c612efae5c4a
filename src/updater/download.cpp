/*
 * Downloads an update package, checks it against the signed offer, and starts its installer. The
 * body streams into a part file while a digest and a byte count are kept; the file is then synced,
 * renamed, described in a manifest and verified before it is unpacked or launched. One
 * process-wide flag admits a single download at a time, and a second carries the cancel request,
 * which is looked at only during the transfer. The transfer handlers record their outcome in
 * locals that are evaluated once the request has ended. After a successful launch a delayed task
 * asks the application to exit.
 */
#include "updater/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>

#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "local/archive.hpp"
#include "local/fs_util.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "updater/check.hpp"
#include "updater/flags.hpp"
#include "updater/http_client.hpp"
#include "updater/rules.hpp"
#include "updater/signature.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// The least time between progress events sent for arriving chunks, about 22 a second at most.
constexpr auto kProgressInterval = 45ms;
constexpr auto kExitDelay = 650ms;
constexpr std::uint64_t kDownloadTimeoutSeconds = 600;

// The part file, written as the body arrives.
class PartFile {
public:
    PartFile() = default;
    // A copy would hold the same descriptor and close it a second time.
    PartFile(const PartFile&) = delete;
    PartFile& operator=(const PartFile&) = delete;
    ~PartFile() { close(); }

    Status open(const fs::path& path) {
        // O_TRUNC discards what an earlier attempt left, O_NOFOLLOW makes the open fail if the
        // name is a symbolic link, and O_CLOEXEC keeps the descriptor out of programs started
        // later. Mode 0600 gives access to the owner alone.
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd_ < 0) return fail(local::os_error_text(errno));
        return {};
    }
    bool is_open() const { return fd_ >= 0; }

    Status write_all(std::string_view bytes) {
        // write() may take only part of the bytes: of 16384 it might take 10000, and the next
        // round offers the remaining 6384. An interrupted call is repeated unchanged.
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return fail(local::os_error_text(errno));
            if (n == 0) return fail("no bytes were written");
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        return {};
    }

    // Flushes what was written to the disk and closes the file.
    Status finish() {
        const bool synced = ::fsync(fd_) == 0;
        // Saved at once because close() may overwrite errno. The file is closed even when the sync
        // failed, and the sync error is the one reported.
        const int sync_error = errno;
        // Setting fd_ to -1 keeps the destructor from closing a descriptor number that may have
        // been reused by then.
        const bool closed = ::close(std::exchange(fd_, -1)) == 0;
        if (!synced) return fail(local::os_error_text(sync_error));
        if (!closed) return fail(local::os_error_text(errno));
        return {};
    }

    void close() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

private:
    int fd_ = -1;
};

// Clears the flag on every way out of the download, early errors included. Create it only after
// the flag was won, or a refused call would release the running download's claim.
class InProgressGuard {
public:
    ~InProgressGuard() { update_download_in_progress().store(false); }
};

UpdateProgress progress(std::uint64_t received, std::uint64_t total, unsigned percent, std::string phase,
                        std::string message) {
    return {received, total, percent, std::move(phase), std::move(message)};
}

// Takes the function by value, so the coroutine owns its copy and does not depend on the caller's
// sink during the delay.
awaitable<void> exit_after_delay(std::function<void(int)> request_exit) {
    co_await sleep_for(kExitDelay);
    request_exit(0);
}

}  // namespace

// Stays at 99 at most, leaving 100 to the installing step: 50 of 200 gives 25, while 200 of 200
// gives 99. An unknown total of 0 gives 0 instead of a division by zero, and the product is capped
// before it could overflow.
unsigned download_percent(std::uint64_t received, std::uint64_t announced) {
    if (announced == 0) return 0;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t product = received > kMax / 100 ? kMax : received * 100;
    const std::uint64_t percent = product / announced;
    return percent > 99 ? 99 : static_cast<unsigned>(percent);
}

Status launch_installer(const UpdateSink& sink, const fs::path& installer) {
    auto started = platform::start_detached({{installer.string()}, std::nullopt});
    if (!started) return fail(fmt::format("Failed to launch update installer: {}", started.error()));
    // Reached only after the installer has started; a failed launch leaves the application
    // running. The task waits on its own, so this function does not sit out the delay.
    spawn_task(exit_after_delay(sink.request_exit));
    return {};
}

Result<std::string> download_and_install_update(const UpdateSink& sink, const UpdateSettings& settings,
                                                std::string_view address_text, std::string_view version,
                                                std::string_view current_version) {
    bool idle = false;
    // Test and set are one atomic step, so of two simultaneous calls just one goes on.
    if (!update_download_in_progress().compare_exchange_strong(idle, true))
        return fail("An update download is already in progress");
    InProgressGuard in_progress;
    std::atomic<bool>& cancelled = update_download_cancelled();
    // Drops a request left from an earlier download. It must follow the claim above, or a refused
    // second call would wipe out the cancel meant for the running one.
    cancelled.store(false);

    auto checked = check_update_url(address_text, settings);
    if (!checked) return fail(checked.error());
    const std::string address = std::move(*checked);
    const std::string cleaned = sanitize_update_version(version);
    const std::string file_name = update_file_name(address, cleaned);
    const std::string folder_name = std::string(kUpdateDirPrefix) + cleaned;
    const fs::path temp = platform::temp_dir();
    remove_stale_update_dirs(temp, folder_name);
    const fs::path folder = temp / folder_name;
    if (std::error_code ec = create_private_directories(folder))
        return fail(fmt::format("Failed to create temporary update directory: {}", ec.message()));
    const fs::path final_path = folder / file_name;
    // In the same folder as the final name, so the later rename stays within one file system and
    // replaces the target in one step.
    const fs::path part_path = folder / (file_name + ".part");

    sink.progress(progress(0, 0, 0, "downloading", fmt::format("Connecting to download Quillora v{}...", cleaned)));
    auto client = build_update_client(kDownloadTimeoutSeconds, current_version);
    if (!client) return fail(client.error());

    PartFile part;
    Sha256Stream digest;
    std::uint64_t announced = 0, received = 0;
    Clock::time_point last_event;
    // A handler can only answer false to stop the transfer; this carries the reason out to the
    // checks after get().
    std::optional<std::string> local_failure;
    bool cancel_seen = false;
    const std::string downloading_message = fmt::format("Downloading Quillora v{}...", cleaned);

    HttpHandlers handlers;
    handlers.on_head = [&](const HttpResponseHead& head) {
        // The part file is not created for a failure status, which is reported from outcome.head
        // below.
        if (head.status < 200 || head.status > 299) return false;
        // Without an announced length this is 0: the percentage then stays at 0 and keep_going can
        // never regard the body as whole.
        announced = head.content_length.value_or(0);
        if (auto opened = part.open(part_path); !opened) {
            local_failure = fmt::format("Failed to create temporary update file: {}", opened.error());
            return false;
        }
        last_event = Clock::now();
        return true;
    };
    handlers.on_body = [&](std::string_view chunk) {
        if (cancelled.load()) {
            cancel_seen = true;
            return false;
        }
        if (auto written = part.write_all(chunk); !written) {
            local_failure = fmt::format("Failed to write update chunk to disk: {}", written.error());
            return false;
        }
        // Updated only after the write succeeded, so the digest and `received` describe exactly
        // the bytes in the file, and the manifest can use them without reading it again.
        digest.update(chunk);
        received += chunk.size();
        if (const auto now = Clock::now(); now - last_event >= kProgressInterval) {
            last_event = now;
            sink.progress(progress(received, announced, download_percent(received, announced), "downloading",
                                   downloading_message));
        }
        return true;
    };
    // Also while nothing arrives, so a stalled download stops at once; a whole body is kept.
    handlers.keep_going = [&] {
        // With 1000 of 1000 announced bytes received, a late cancel is ignored here and the
        // installation goes on. At 999 it stops the transfer.
        if (!cancelled.load() || (announced > 0 && received >= announced)) return true;
        cancel_seen = true;
        return false;
    };
    const HttpOutcome outcome = client->get(address, {}, handlers);

    // Cancelling and local failures come first, because a handler that stopped the transfer may
    // also leave an error in `outcome`, which would hide the real reason.
    if (cancel_seen) {
        // A cancel that comes before the response head finds no open file and has nothing to
        // remove.
        if (part.is_open()) {
            part.close();
            std::error_code ignored;
            fs::remove(part_path, ignored);
        }
        sink.progress(progress(received, announced, 0, "cancelled", "Update download cancelled."));
        return fail("Update download cancelled");
    }
    if (local_failure) return fail(*local_failure);
    if (!outcome.head)
        return fail(fmt::format("Failed to start update download: {}", outcome.error.value_or("no response")));
    if (outcome.head->status < 200 || outcome.head->status > 299)
        return fail(fmt::format("Download failed with HTTP status {}", outcome.head->status));
    if (outcome.error) return fail(fmt::format("Network error while downloading update: {}", *outcome.error));
    // Synced and closed before the rename, so the final name never refers to a file whose data was
    // still unwritten.
    if (auto flushed = part.finish(); !flushed)
        return fail(fmt::format("Failed to flush downloaded update file: {}", flushed.error()));
    if (::rename(part_path.c_str(), final_path.c_str()) != 0)
        return fail(fmt::format("Failed to finalize update file: {}", local::os_error_text(errno)));

    // Only a package the release key signed for this very address is unpacked or started.
    const auto offer = latest_update_offer();
    // The offer is read after the transfer, so a check that replaced it with another address in
    // the meantime makes this fail. Surrounding space is ignored on both sides; an offer without a
    // signature is refused.
    if (!offer || trim_unicode_space(offer->url) != trim_unicode_space(address) || !offer->signature)
        return fail("Update package failed verification: no signature was offered for this download");
    // Binds version, file name, size and digest into one text, so a valid signature for one
    // package does not fit another that differs in any of them.
    const std::string manifest = manifest_text({cleaned, file_name, received, digest.hex_digest()});
    if (auto verified = verify_manifest_signature(manifest, *offer->signature, settings.update_public_key); !verified)
        return fail(fmt::format("Update package failed verification: {}", verified.error()));

    fs::path installer = final_path;
    // Lowercased for the comparison only, so a name ending in .ZIP is unpacked as well.
    const std::string lower_name = ascii_lower(file_name);
    if (lower_name.ends_with(".zip") || lower_name.ends_with(".tar.gz")) {
        sink.progress(progress(received, received, 99, "extracting", "Extracting update package..."));
        // A tree left by an earlier unpack of this version must not mix with this one.
        const fs::path extracted = folder / "extracted";
        if (local::stat_own(extracted)) (void)local::remove_folder_tree(extracted);
        if (std::error_code ec = create_private_directories(extracted))
            return fail(fmt::format("Failed to create extraction directory: {}", ec.message()));
        auto unpacked = local::extract_local_archive(final_path.string(), extracted.string());
        if (!unpacked) return fail(unpacked.error());
        if (auto found = find_installer(extracted)) installer = *found;
    } else {
        // A bare installer arrives as a plain file; it was verified, so it may run.
        ::chmod(final_path.c_str(), 0700);
    }

    // Gives the received count as the total too, so the last event is consistent even when no
    // length was announced.
    sink.progress(progress(received, received, 100, "installing", "Launching installer and restarting Quillora..."));
    if (auto launched = launch_installer(sink, installer); !launched) return fail(launched.error());
    return to_display_path(installer);
}

}  // namespace quillora
