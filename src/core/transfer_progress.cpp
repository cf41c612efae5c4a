/*
 * Turns the byte counts of one transfer into progress events sent through the app handle. Starting
 * sets the clock and the offset, each written chunk is then added and may send an event, and one
 * of the closing calls sends the last. The closing calls share a flag, so the first of them
 * decides the outcome and later ones send nothing.
 */
#include "core/transfer_progress.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace quillora {

namespace {
constexpr std::uint64_t kFirstEventAbove = 131'072;
constexpr std::chrono::milliseconds kEventInterval{100};
}  // namespace

std::string progress_event_name(std::string_view transfer_id) { return fmt::format("sftp:progress:{}", transfer_id); }

// Keeps the last part that is neither empty nor ".", so "a/b/./" gives "b", while "a/.." ends on
// ".." and gives "file".
std::string transfer_file_name(std::string_view path, std::string_view separators) {
    std::string_view last;
    std::size_t i = 0;
    while (i < path.size()) {
        const auto next = path.find_first_of(separators, i);
        const auto end = next == std::string_view::npos ? path.size() : next;
        const auto part = path.substr(i, end - i);
        if (!part.empty() && part != ".") last = part;
        i = end + 1;
    }
    if (last.empty() || last == "..") return "file";
    return std::string(last);
}

// 3000 bytes in 1.5 s give 2000. Whole seconds and the remaining nanoseconds are converted apart,
// then added.
std::uint64_t transfer_speed(std::uint64_t moved, std::chrono::nanoseconds elapsed) {
    const auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const double seconds = static_cast<double>(whole.count()) + static_cast<double>((elapsed - whole).count()) / 1e9;
    if (!(seconds > 0)) return 0;
    const double speed = std::trunc(static_cast<double>(moved) / seconds);
    if (!(speed > 0)) return 0;  // also NaN
    // This is 2^64, the first double too large for the result; casting it or anything above would
    // be undefined behaviour.
    if (speed >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(speed);
}

// The event name and total are read from the member, since the parameter has been moved from; this
// relies on options_ being declared before them. The app is held by reference and must outlive the
// reporter.
ProgressReporter::ProgressReporter(AppHandle& app, Options options)
    : app_(app),
      options_(std::move(options)),
      event_(progress_event_name(options_.transfer_id)),
      total_(options_.total) {}

std::chrono::steady_clock::time_point ProgressReporter::now() const {
    return options_.clock ? options_.clock() : std::chrono::steady_clock::now();
}

// Bytes before the offset were not moved in this run: resumed at 1000 and now at 5000 after 2 s,
// the speed is 2000.
std::uint64_t ProgressReporter::speed_now() const {
    const auto moved = bytes_ > offset_ ? bytes_ - offset_ : 0;
    return transfer_speed(moved, now() - started_);
}

std::uint64_t ProgressReporter::reported_total() const {
    if (total_ == 0 && options_.unknown_total == UnknownTotal::AsBytesSoFar) return bytes_;
    return total_;
}

void ProgressReporter::send(std::uint64_t bytes, std::uint64_t total, std::uint64_t speed, bool complete,
                            std::optional<std::string> error) {
    TransferProgress p{
        options_.transfer_id, options_.file_name, std::string(options_.direction), bytes, total, speed, complete,
        std::move(error)};
    app_.emit(event_, p);  // the host drops what it cannot deliver; the transfer goes on
}

// Every ending is marked complete, failures and cancellations too; only the error text tells them
// apart.
void ProgressReporter::send_last(std::uint64_t bytes, std::uint64_t total, std::uint64_t speed,
                                 std::optional<std::string> error) {
    if (finished_) return;
    finished_ = true;
    send(bytes, total, speed, true, std::move(error));
}

void ProgressReporter::start(std::uint64_t offset, bool always_first) {
    restart(offset);
    // The comparison is strict: a total of exactly 131,072 sends no first event.
    if (always_first || total_ > kFirstEventAbove) send(offset, total_, 0, false, std::nullopt);
}

void ProgressReporter::restart(std::uint64_t offset) {
    started_ = last_event_ = now();
    offset_ = bytes_ = offset;
}

void ProgressReporter::advance(std::uint64_t chunk) {
    bytes_ += chunk;
    const auto t = now();
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(t - last_event_);
    if (since < kEventInterval) return;
    send(bytes_, reported_total(), speed_now(), false, std::nullopt);
    // The clock is read again after sending, so the time spent in send() does not count towards
    // the next interval.
    last_event_ = now();
}

// The bytes written also serve as the total, so both counts agree even when the total was unknown.
void ProgressReporter::complete() { send_last(bytes_, bytes_, 0, std::nullopt); }

void ProgressReporter::complete_with_speed() { send_last(bytes_, bytes_, speed_now(), std::nullopt); }

void ProgressReporter::complete_at(std::uint64_t bytes) { send_last(bytes, bytes, 0, std::nullopt); }

void ProgressReporter::complete_of_total() { send_last(bytes_, total_, 0, std::nullopt); }

void ProgressReporter::skipped(std::uint64_t total) { send_last(total, total, 0, std::string(kSkippedFileExists)); }

// Uses the same total as the progress events, so an unknown one may read as the bytes so far.
void ProgressReporter::cancelled() { send_last(bytes_, reported_total(), 0, std::string(kTransferCancelled)); }

void ProgressReporter::failed(std::string_view message) { send_last(bytes_, total_, 0, std::string(message)); }

}  // namespace quillora
