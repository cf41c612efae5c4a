/*
 * Turns each record into one line of text and writes that line to the console and a size-limited
 * file. A record enters through log_record, which copies the shared logger pointer and passes the
 * target along in spdlog's source location. The single LineSink formats the line with
 * LineFormatter and hands it to the console stream and to LogFile. init_logging builds this chain
 * and publishes it last, so a failed call leaves the earlier logger in place. shutdown_logging
 * swaps in a null pointer, after which records are dropped.
 */
#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "core/paths.hpp"

namespace quillora {

namespace fs = std::filesystem;

namespace {

const char* level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Trace: return "TRACE";
    }
    // Reached only for a value outside the enumerators, which a cast could produce.
    return "INFO";
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return spdlog::level::err;
        case LogLevel::Warn: return spdlog::level::warn;
        case LogLevel::Info: return spdlog::level::info;
        case LogLevel::Debug: return spdlog::level::debug;
        case LogLevel::Trace: return spdlog::level::trace;
    }
    return spdlog::level::info;
}

LogLevel from_spdlog(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::err:
        // LogLevel has nothing above Error, so critical folds into it.
        case spdlog::level::critical: return LogLevel::Error;
        case spdlog::level::warn: return LogLevel::Warn;
        case spdlog::level::info: return LogLevel::Info;
        case spdlog::level::debug: return LogLevel::Debug;
        default: return LogLevel::Trace;
    }
}

// The whole line is ours; the record's target travels in the source location's function name.
class LineFormatter final : public spdlog::formatter {
public:
    // Runs inside sink_it_. A record without a function name gets the fallback target.
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        std::string line =
            format_log_line(msg.time, msg.source.funcname ? msg.source.funcname : "app_lib", from_spdlog(msg.level),
                            std::string_view(msg.payload.data(), msg.payload.size()));
        dest.append(line.data(), line.data() + line.size());
    }
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Every line goes to the console and the log file, formatted once and written under one lock, so
// the lines of concurrent tasks never interleave.
class LineSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    // Either destination may be null, and sink_it_ then skips it.
    LineSink(std::FILE* console, std::unique_ptr<LogFile> file) : console_(console), file_(std::move(file)) {}

protected:
    // base_sink calls this with its mutex held, which is what keeps the console and the file in
    // the same line order.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buffer;
        formatter_->format(msg, buffer);
        const std::string_view line(buffer.data(), buffer.size());
        if (console_) {
            std::fwrite(line.data(), 1, line.size(), console_);
            std::fflush(console_);
        }
        if (file_) file_->write_line(line);
    }
    // Nothing is left to flush, since sink_it_ and LogFile::write_line flush after each line.
    void flush_() override {}

private:
    std::FILE* console_;
    std::unique_ptr<LogFile> file_;
};

// The pointer is replaced while other threads may be logging, so it is reached only through
// std::atomic_load and std::atomic_store.
std::shared_ptr<spdlog::logger>& logger_slot() {
    static std::shared_ptr<spdlog::logger> logger;
    return logger;
}
// A cheap early test for log_at, which can then skip formatting. log_record still checks the
// pointer itself, so a stale value here does no harm.
std::atomic<bool> g_enabled{false};

// Only the user may read the log: it names hosts, ports, users and fingerprints. A file left by an
// older run with wider rights is narrowed as well.
std::FILE* open_for_append(const fs::path& path) {
    // The mode 0600 counts only when this call creates the file, hence the check of existing
    // rights below.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    struct stat st {};
    // A file at 0644 has 0644 & 077 = 044, so it is narrowed to 0600. Anything but a regular file,
    // such as a device, keeps its mode.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    std::FILE* file = ::fdopen(fd, "ab");
    if (!file) {
        // close() may change errno, which LogFile::open still needs for its message.
        int error = errno;
        ::close(fd);
        errno = error;
    }
    return file;
}

}  // namespace

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target, LogLevel level,
                            std::string_view message) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&t, &utc);
    // tm_year counts from 1900 and tm_mon from 0, so March 2025 arrives as 125 and 2 and prints as
    // 2025-03.
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", utc.tm_year + 1900, utc.tm_mon + 1,
                       utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, target, level_name(level), message);
}

Result<std::unique_ptr<LogFile>> LogFile::open(const fs::path& path) {
    std::FILE* file = open_for_append(path);
    if (!file) return fail(fmt::format("cannot open log file {}: {}", path.string(), std::strerror(errno)));
    std::error_code ec;
    std::uintmax_t size = fs::file_size(path, ec);
    // A size that cannot be read counts as zero, and the log opens all the same.
    if (ec) size = 0;
    // The constructor is private, so std::make_unique cannot reach it.
    std::unique_ptr<LogFile> log(new LogFile(path, file, size));
    if (size >= kLogFileLimit && !log->recreate())
        return fail(fmt::format("cannot recreate log file {}: {}", path.string(), std::strerror(errno)));
    return log;
}

LogFile::~LogFile() {
    if (file_) std::fclose(file_);
}

// Replaces the file with a new one instead of truncating it. The caller holds mutex_ or, as in
// open(), is the only user of the object. On failure file_ is null.
bool LogFile::recreate() {
    if (file_) std::fclose(file_);
    std::error_code ec;
    fs::remove(path_, ec);
    file_ = open_for_append(path_);
    size_ = 0;
    return file_ != nullptr;
}

void LogFile::write_line(std::string_view line) {
    std::lock_guard guard(mutex_);
    // With 39,950 bytes written, a line of 50 still fits and one of 60 starts a new file. The test
    // for zero lets a line longer than the limit go into an empty file, which would gain nothing
    // from being recreated.
    if (size_ != 0 && size_ + line.size() > kLogFileLimit) recreate();
    if (!file_) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
    size_ += line.size();
}

Status init_logging(const LogOptions& options) {
    std::unique_ptr<LogFile> file;
    if (options.log_dir) {
        std::error_code ec = create_private_directories(*options.log_dir);
        if (ec) return fail(fmt::format("cannot create log folder {}: {}", options.log_dir->string(), ec.message()));
        auto opened = LogFile::open(*options.log_dir / "quillora.log");
        if (!opened) return fail(opened.error());
        file = std::move(*opened);
    }
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<LineSink>(options.console, std::move(file))};
    auto logger = std::make_shared<spdlog::logger>("quillora", sinks.begin(), sinks.end());
    logger->set_formatter(std::make_unique<LineFormatter>());
    // spdlog's own default level is info, which would drop debug and trace records.
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    // The logger is stored before the flag is set, and shutdown_logging clears them in the
    // opposite order.
    std::atomic_store(&logger_slot(), logger);
    g_enabled = true;
    return {};
}

void shutdown_logging() {
    g_enabled = false;
    std::atomic_store(&logger_slot(), std::shared_ptr<spdlog::logger>());
}

bool logging_enabled() { return g_enabled.load(std::memory_order_relaxed); }

void log_record(LogLevel level, std::string_view target, std::string_view message) {
    // This copy keeps the logger alive for the whole call, even if shutdown_logging runs
    // meanwhile.
    auto logger = std::atomic_load(&logger_slot());
    if (!logger) return;
    // A string_view need not end in a null byte, while source_loc keeps a bare C string pointer.
    // The copy outlives the log call, which formats before it returns.
    std::string target_text(target);
    // The message goes in as an argument, so braces in it are not read as format fields.
    logger->log(spdlog::source_loc{"", 0, target_text.c_str()}, to_spdlog(level), "{}", message);
}

}  // namespace quillora
