// Logging: every record to the console and to a size-limited log file, one fixed line format, UTC.
#pragma once
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillora {

enum class LogLevel { Error, Warn, Info, Debug, Trace };

// "[2025-03-04][09:15:27][target][LEVEL] message\n", the time in UTC.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target, LogLevel level,
                            std::string_view message);

// The log file with its size rule: a file of kLogFileLimit bytes or more is emptied when opened,
// and a line that would take a non-empty file past the limit empties it first.
class LogFile {
public:
    static constexpr std::uintmax_t kLogFileLimit = 40'000;
    static Result<std::unique_ptr<LogFile>> open(const std::filesystem::path& path);
    ~LogFile();
    void write_line(std::string_view line);
    std::uintmax_t size() const { return size_; }

private:
    LogFile(std::filesystem::path path, std::FILE* file, std::uintmax_t size)
        : path_(std::move(path)), file_(file), size_(size) {}
    bool recreate();

    std::mutex mutex_;
    std::filesystem::path path_;
    std::FILE* file_;
    std::uintmax_t size_;
};

struct LogOptions {
    std::optional<std::filesystem::path> log_dir;  // no file when empty
    std::FILE* console = stdout;
};

// Installs the process-wide logger; records before this call are dropped. Fails when the log folder
// cannot be created or the file cannot be opened.
Status init_logging(const LogOptions& options);
void shutdown_logging();

void log_record(LogLevel level, std::string_view target, std::string_view message);
bool logging_enabled();

template <typename... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
    if (!logging_enabled()) return;
    log_record(level, target, fmt::format(format, std::forward<Args>(args)...));
}
template <typename... Args>
void log_error(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    log_at(LogLevel::Error, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    log_at(LogLevel::Warn, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void log_info(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    log_at(LogLevel::Info, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    log_at(LogLevel::Debug, target, f, std::forward<Args>(a)...);
}
template <typename... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> f, Args&&... a) {
    log_at(LogLevel::Trace, target, f, std::forward<Args>(a)...);
}

}  // namespace quillora
