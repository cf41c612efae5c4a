/*
 * Checks the log file's size limit of 40,000 bytes, the modes of the file and its folders, the
 * line format and the levels. Some tests write through LogFile directly, others through
 * init_logging and the log functions, and call shutdown_logging before they look at the file. The
 * fixture gives each of them an empty temporary folder and removes it afterwards.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "core/log.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

// dir must stay declared before path, because members are initialised in that order and path is
// built from dir. The process id keeps test programs that run at the same time apart.
struct LogFileTest : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / fmt::format("quillora-log-{}", ::getpid());
    fs::path path = dir / "quillora.log";
    void SetUp() override {
        // Clears what a broken-off run with the same process id may have left.
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    // Opening truncates, so the file ends up with exactly this many bytes whatever it held. The
    // temporary stream closes at the end of the statement, before a test opens the log.
    void fill(std::size_t bytes) { std::ofstream(path, std::ios::binary) << std::string(bytes, 'x'); }
    std::string content() {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

// At start a file of 40,000 bytes or more is emptied, and one of 39,999 is kept.
TEST_F(LogFileTest, SizeRuleAtStart) {
    struct Case {
        std::size_t start;
        std::uintmax_t size_after_open;
    } cases[] = {{40'000, 0}, {40'001, 0}, {39'999, 39'999}, {0, 0}};
    for (const auto& c : cases) {
        fill(c.start);
        auto log = LogFile::open(path);
        ASSERT_TRUE(log.has_value());
        EXPECT_EQ((*log)->size(), c.size_after_open) << c.start;
        EXPECT_EQ(fs::file_size(path), c.size_after_open) << c.start;
    }
}

// The limit is inclusive for writing: a line may fill the file to exactly 40,000 bytes, although a
// file of that size is emptied at the next start.
TEST_F(LogFileTest, ALineThatWouldPassTheLimitEmptiesTheFileFirst) {
    fill(39'990);
    auto log = std::move(*LogFile::open(path));
    log->write_line("123456789\n");  // 10 bytes: exactly 40,000
    EXPECT_EQ(fs::file_size(path), 40'000u);
    // Gives up the first log before fill rewrites its file, so the second one counts from 39,990
    // again.
    log.reset();

    fill(39'990);
    log = std::move(*LogFile::open(path));
    log->write_line("1234567890\n");  // 11 bytes: starts anew
    EXPECT_EQ(content(), "1234567890\n");
}

// A line of 40,501 bytes exceeds the limit by itself and is still neither cut nor dropped. The
// next line then finds the file too full and replaces it.
TEST_F(LogFileTest, AnOversizedLineIsKeptWhole) {
    auto log = std::move(*LogFile::open(path));
    std::string line(40'500, 'y');
    line += '\n';
    log->write_line(line);
    EXPECT_EQ(content(), line);
    log->write_line("next\n");
    EXPECT_EQ(content(), "next\n");
}

// lstat looks at the path itself and does not follow a link. A failure gives 0, which matches none
// of the modes expected here.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// The log names hosts, ports, users and fingerprints: only its user reads it.
TEST_F(LogFileTest, TheLogAndTheFoldersMadeForItArePrivate) {
    // Two missing levels, so that the parent made on the way is checked as well as the log folder.
    const fs::path logs = dir / "data" / "logs";
    ASSERT_TRUE(init_logging(LogOptions{logs, nullptr}).has_value());
    log_info("a::b", "first");
    shutdown_logging();
    EXPECT_EQ(mode_of(dir / "data"), 0700u);
    EXPECT_EQ(mode_of(logs), 0700u);
    EXPECT_EQ(mode_of(logs / "quillora.log"), 0600u);

    // A folder that exists keeps its mode; a log left readable by others is narrowed, and so is
    // the file that replaces a full one.
    fs::permissions(dir, fs::perms(0755));
    fill(100);
    fs::permissions(path, fs::perms(0644));
    auto log = std::move(*LogFile::open(path));
    EXPECT_EQ(mode_of(path), 0600u);
    // 100 + 40,000 bytes passes the limit, so this write goes through the replacement of a full
    // file.
    log->write_line(std::string(40'000, 'z'));
    EXPECT_EQ(mode_of(path), 0600u);
    ASSERT_TRUE(init_logging(LogOptions{dir, nullptr}).has_value());
    shutdown_logging();
    EXPECT_EQ(mode_of(dir), 0755u);
}

TEST(LogLine, FormIsFixedAndUtcWhateverTheZone) {
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    // 2025-03-04 09:15:27 UTC
    auto when = std::chrono::system_clock::time_point(std::chrono::seconds(1741079727));
    // Tokyo is nine hours ahead of UTC, so a line in local time would read 18:15:27.
    EXPECT_EQ(format_log_line(when, "app_lib::commands::sftp", LogLevel::Debug,
                              "exit_app invoked. Cleaning up active watchers and exiting application."),
              "[2025-03-04][09:15:27][app_lib::commands::sftp][DEBUG] exit_app invoked. Cleaning up active watchers "
              "and exiting application.\n");
    struct Case {
        LogLevel level;
        const char* name;
    } levels[] = {{LogLevel::Error, "ERROR"},
                  {LogLevel::Warn, "WARN"},
                  {LogLevel::Info, "INFO"},
                  {LogLevel::Debug, "DEBUG"},
                  {LogLevel::Trace, "TRACE"}};
    for (const auto& c : levels)
        EXPECT_EQ(format_log_line(when, "t", c.level, "m"), fmt::format("[2025-03-04][09:15:27][t][{}] m\n", c.name));
    ::unsetenv("TZ");
}

TEST_F(LogFileTest, EveryLevelReachesTheFile) {
    ASSERT_TRUE(init_logging(LogOptions{dir, nullptr}).has_value());
    log_error("a::b", "e {}", 1);
    log_warn("a::b", "w");
    log_info("a::b", "i");
    log_debug("a::b", "d");
    log_trace("a::b", "t");
    shutdown_logging();
    // Logging after shutdown must do no harm and leave no text in the file.
    log_info("a::b", "after shutdown");
    std::string text = content();
    // Each part starts at the target because the date and time before it change from run to run.
    for (const char* part :
         {"[a::b][ERROR] e 1\n", "[a::b][WARN] w\n", "[a::b][INFO] i\n", "[a::b][DEBUG] d\n", "[a::b][TRACE] t\n"})
        EXPECT_NE(text.find(part), std::string::npos) << part;
    EXPECT_EQ(text.find("after shutdown"), std::string::npos);
}

}  // namespace
}  // namespace quillora
