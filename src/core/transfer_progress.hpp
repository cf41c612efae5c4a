// The progress record every one-file transfer sends, and the one reporter that paces it: a first
// event for files above 128 KiB, then at most one event per 100 ms, then exactly one last event.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/app_handle.hpp"
#include "core/json.hpp"

namespace quillora {

struct TransferProgress {
    std::string transfer_id;
    std::string file_name;
    std::string direction;
    std::uint64_t bytes_transferred = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t speed_bytes_per_sec = 0;
    bool is_complete = false;
    std::optional<std::string> error;
};
BOOST_DESCRIBE_STRUCT(TransferProgress, (),
                      (transfer_id, file_name, direction, bytes_transferred, total_bytes, speed_bytes_per_sec,
                       is_complete, error))

inline constexpr std::string_view kTransferCancelled = "Transfer cancelled by user";
inline constexpr std::string_view kSkippedFileExists = "Skipped (file exists)";
inline constexpr std::string_view kDirectionDownload = "download";
inline constexpr std::string_view kDirectionUpload = "upload";

// "sftp:progress:{id}"
std::string progress_event_name(std::string_view transfer_id);
// The last component of a path (split at any of `separators`, trailing separators and "."
// ignored); "file" when there is none or it is "..". Remote paths of a download split at "\" too.
std::string transfer_file_name(std::string_view path, std::string_view separators = "/");
// Bytes per second over `elapsed`, truncated and saturated; 0 when no time has passed.
std::uint64_t transfer_speed(std::uint64_t moved, std::chrono::nanoseconds elapsed);

class ProgressReporter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // How `total_bytes` reads in progress events while the total is unknown (0).
    enum class UnknownTotal { AsZero, AsBytesSoFar };

    struct Options {
        std::string transfer_id;
        std::string file_name;
        std::string_view direction = kDirectionDownload;
        std::uint64_t total = 0;
        UnknownTotal unknown_total = UnknownTotal::AsZero;
        Clock clock;  // empty: the steady clock
    };

    ProgressReporter(AppHandle& app, Options options);

    // Marks the start of data movement at `offset` bytes (a resumed prefix). Sends the first event
    // when the total is above 131,072 bytes, or always when `always_first` (remote-to-remote).
    void start(std::uint64_t offset = 0, bool always_first = false);
    // The same without any event, for a transfer whose first event went out before it knew where
    // it would start (remote-to-remote: before the skip check and the choice of strategy).
    void restart(std::uint64_t offset);
    // Counts a chunk written to the destination; sends an event when 100 ms have passed since the
    // last one.
    void advance(std::uint64_t chunk);

    // The last events; each sends only if no last event was sent yet.
    void complete();                        // counts = bytes written, speed 0
    void complete_with_speed();             // counts = bytes written, the computed speed
    void complete_at(std::uint64_t bytes);  // counts both = bytes, speed 0
    void complete_of_total();               // bytes written and the known total, speed 0
    void skipped(std::uint64_t total);      // "Skipped (file exists)"
    void cancelled();                       // bytes so far, the known total
    void failed(std::string_view message);  // bytes so far, the known total

    std::uint64_t bytes() const { return bytes_; }
    std::uint64_t total() const { return total_; }
    void set_total(std::uint64_t total) { total_ = total; }
    bool finished() const { return finished_; }
    const std::string& event_name() const { return event_; }

private:
    std::chrono::steady_clock::time_point now() const;
    std::uint64_t speed_now() const;
    std::uint64_t reported_total() const;
    void send(std::uint64_t bytes, std::uint64_t total, std::uint64_t speed, bool complete,
              std::optional<std::string> error);
    void send_last(std::uint64_t bytes, std::uint64_t total, std::uint64_t speed, std::optional<std::string> error);

    AppHandle& app_;
    Options options_;
    std::string event_;
    std::uint64_t total_;
    std::uint64_t offset_ = 0;
    std::uint64_t bytes_ = 0;
    std::chrono::steady_clock::time_point started_{};
    std::chrono::steady_clock::time_point last_event_{};
    bool finished_ = false;
};

}  // namespace quillora
