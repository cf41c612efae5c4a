// The transfer skeleton over scripted steps. Downloads, for an engine whose downloads resume and
// one whose do not: what each ending leaves on disk, what it sends last, and where a resume starts.
// Uploads, for an engine that resumes and opens the file late and one that opens it first: what
// reaches the server, what the transfer answers and sends last, and where a resume starts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/app_state.hpp"
#include "core/run_here.hpp"
#include "remote/file_transfer.hpp"
#include "support/recording_app.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

// Shared by both scripted engines. Halfway means half of what is left after the offset, not half
// of the file.
enum class Ending { Whole, FailHalfway, CancelHalfway };

// 64 bytes, no two alike, so a part written twice, left out or taken from a wrong offset changes
// the content the tests compare.
const std::string kRemote = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!?";
constexpr const char* kServerGone = "the server went away";

// The steps an engine supplies, with the network replaced by kRemote. The object keeps what it saw
// in opened, released and offsets for the test to read afterwards. resuming picks the voice and
// the local side together: the engine that resumes also logs its steps and sends an event on
// failure.
class ScriptedDownload final : public DownloadSteps {
public:
    ScriptedDownload(AppState& state, bool resuming, Ending ending)
        : state_(state),
          resuming_(resuming),
          ending_(ending),
          voice_{.log_target = "test", .routine = "[test]", .logs_steps = resuming, .failure_event = resuming},
          side_(resuming ? DownloadLocalSide{true, 8, "create '{}': {}", "write: {}", "resume '{}': {}"}
                         : DownloadLocalSide{false, 0, "create: {1}", "write: {}"}) {}

    const TransferVoice& voice() const override { return voice_; }
    const DownloadLocalSide& local_side() const override { return side_; }
    awaitable<Result<std::optional<std::uint64_t>>> remote_size() override {
        co_return std::optional<std::uint64_t>(kRemote.size());
    }
    awaitable<Status> open() override {
        opened = true;
        co_return Status{};
    }
    // One offset is recorded per call, so an empty list means nothing was fetched. The rest goes
    // to the sink in two writes with the scripted ending between them: from offset 10, 54 bytes
    // are left and 27 are written, so a stop there makes 37 bytes in the resumed file.
    awaitable<TransferEnd> receive(std::uint64_t offset, std::uint64_t, DownloadSink& sink) override {
        offsets.push_back(offset);
        const std::string rest = kRemote.substr(offset);
        const std::size_t half = rest.size() / 2;
        if (auto written = write(sink, rest.substr(0, half)); !written) co_return TransferEnd::failed(written.error());
        if (ending_ == Ending::FailHalfway) co_return TransferEnd::failed(kServerGone);
        if (ending_ == Ending::CancelHalfway) {
            // The cancel is raised in the state under the job's id before the end is reported, so
            // the state and the returned ending agree.
            state_.cancel_transfer("t1");
            co_return TransferEnd::cancelled();
        }
        if (auto written = write(sink, rest.substr(half)); !written) co_return TransferEnd::failed(written.error());
        co_return TransferEnd::done();
    }
    awaitable<Result<std::optional<std::int64_t>>> finish(std::uint64_t) override {
        co_return std::optional<std::int64_t>{};
    }
    // Counted, and the test accepts more than one call: at least one is what it asks for.
    void release() override { ++released; }

    bool opened = false;
    int released = 0;
    std::vector<std::uint64_t> offsets;

private:
    static Status write(DownloadSink& sink, const std::string& bytes) {
        // The span is a view of bytes, which may be a temporary substring. It lasts until write
        // returns, so the sink must have taken the bytes by then.
        return sink.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

    AppState& state_;
    bool resuming_;
    Ending ending_;
    TransferVoice voice_;
    DownloadLocalSide side_;
};

// The table fills this by position, so a field added in the middle shifts the values after it. In
// the rows {} gives an empty optional, an empty vector or a Status that means success, depending
// on the field.
struct Case {
    const char* name;
    bool resuming;
    std::optional<std::string> local_before;
    std::optional<std::string> conflict;
    Ending ending;
    std::optional<std::string> local_after;  // none: no file
    std::optional<std::string> last_error;   // the last event's error; "" for none, none for no last event
    Status answer;
    std::vector<std::uint64_t> offsets;
};

// 32 and 10 bytes. Constants in one source file are initialised in the order they stand, so these
// must stay below kRemote and above the table that uses them.
const std::string kHalf = kRemote.substr(0, kRemote.size() / 2);
const std::string kPartial = kRemote.substr(0, 10);

// What stays on disk depends on whether a file was there before, whether the engine resumes and
// whether the user cancelled. An existing file survives a failed or cancelled overwrite. A new
// file's partial is kept after a failure if a resume can use it, and goes after a cancel. A
// cancelled resume keeps 10 + 27 = 37 bytes.
const Case kCases[] = {
    {"new file comes whole", true, {}, {}, Ending::Whole, kRemote, "", {}, {0}},
    {"new file comes whole, no resume", false, {}, {}, Ending::Whole, kRemote, "", {}, {0}},
    {"existing file replaced whole", false, "old", {}, Ending::Whole, kRemote, "", {}, {0}},
    {"failure keeps a new file's partial for a resume",
     true,
     {},
     {},
     Ending::FailHalfway,
     kHalf,
     kServerGone,
     fail(kServerGone),
     {0}},
    {"failure leaves no new file and sends nothing where downloads do not resume",
     false,
     {},
     {},
     Ending::FailHalfway,
     {},
     {},
     fail(kServerGone),
     {0}},
    {"failure keeps the existing file as it was",
     true,
     "old",
     {},
     Ending::FailHalfway,
     "old",
     kServerGone,
     fail(kServerGone),
     {0}},
    {"failure keeps the existing file as it was, no resume",
     false,
     "old",
     {},
     Ending::FailHalfway,
     "old",
     {},
     fail(kServerGone),
     {0}},
    {"cancel removes a new file",
     true,
     {},
     {},
     Ending::CancelHalfway,
     {},
     "Transfer cancelled by user",
     fail("Transfer cancelled by user"),
     {0}},
    {"cancel removes a new file, no resume",
     false,
     {},
     {},
     Ending::CancelHalfway,
     {},
     "Transfer cancelled by user",
     fail("Transfer cancelled by user"),
     {0}},
    {"cancel keeps the existing file as it was",
     true,
     "old",
     {},
     Ending::CancelHalfway,
     "old",
     "Transfer cancelled by user",
     fail("Transfer cancelled by user"),
     {0}},
    {"cancel of a resume keeps every byte that came",
     true,
     kPartial,
     "resume",
     Ending::CancelHalfway,
     kPartial + kRemote.substr(10, (kRemote.size() - 10) / 2),
     "Transfer cancelled by user",
     fail("Transfer cancelled by user"),
     {10}},
    {"resume continues at the local size", true, kPartial, "resume", Ending::Whole, kRemote, "", {}, {10}},
    {"resume overwrites where downloads do not resume", false, kPartial, "resume", Ending::Whole, kRemote, "", {}, {0}},
    {"resume of a whole file reads nothing", true, kRemote, "resume", Ending::Whole, kRemote, "", {}, {}},
    {"skip leaves an existing file alone", true, "old", "skip", Ending::Whole, "old", "Skipped (file exists)", {}, {}},
};

// GoogleTest finds this through the namespace of its argument, so it must stay in the one that
// holds Case. Failures then name the case instead of dumping its bytes.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// A case's name as a test name.
template <class C>
std::string case_name(const ::testing::TestParamInfo<C>& info) {
    // GoogleTest takes letters, digits and underscores in a parameter name and refuses duplicates,
    // so two cases must not differ in punctuation alone: "whole, no" becomes "whole__no".
    std::string name = info.param.name;
    // The cast matters where char is signed: isalnum is undefined for negative values other than
    // EOF.
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

// `last_error`: the last event's error, "" for none; none: no last event went out.
void expect_last_event(const testing::RecordingApp& app, const std::optional<std::string>& last_error) {
    const auto events = app.payloads(progress_event_name("t1"));
    // With no events the object stays empty, and the check for events on the next line keeps at()
    // from throwing on it.
    const auto last = events.empty() ? boost::json::object{} : boost::json::parse(events.back()).as_object();
    const bool complete = !events.empty() && last.at("is_complete").as_bool();
    // ASSERT, so that last_error is not read below when it is empty. A final event nobody expected
    // fails here just as a missing one does.
    ASSERT_EQ(complete, last_error.has_value());
    if (complete) {
        const auto& error = last.at("error");
        EXPECT_EQ(error.is_null() ? std::string() : std::string(error.as_string()), *last_error);
    }
}

class TransferSkeletonTest : public ::testing::TestWithParam<Case> {};

// A folder of this process's own, empty.
fs::path empty_folder(const std::string& prefix) {
    const fs::path folder = fs::temp_directory_path() / (prefix + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

std::optional<std::string> read_file(const fs::path& path) {
    if (!fs::exists(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs one download to its end, then compares the answer, the file, the offsets asked for, the
// folder and the last event. A temporary file left behind shows in the folder even when the target
// itself is right.
TEST_P(TransferSkeletonTest, EndsAsTheCaseSays) {
    const Case& c = GetParam();
    const fs::path folder = empty_folder("quillora-skeleton-");
    const fs::path target = folder / "file.bin";
    if (c.local_before) std::ofstream(target, std::ios::binary) << *c.local_before;

    AppState state;
    testing::RecordingApp app;
    ScriptedDownload steps(state, c.resuming, c.ending);
    // "t1" must be the id that the scripted cancel and expect_last_event use.
    FileTransferJob job{"t1", "/srv/file.bin", target.string(), ConflictAction::parse(c.conflict), std::nullopt, {}};
    const Status answer = run_here(run_download(state, app, steps, job));

    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(read_file(target), c.local_after);
    EXPECT_EQ(steps.offsets, c.offsets);
    if (steps.opened) {
        EXPECT_GE(steps.released, 1);  // whatever the ending
    }
    // No sibling left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
    // With the target expected, the folder holds it and nothing else; without it, nothing at all.
    EXPECT_EQ(entries, c.local_after ? 1u : 0u);

    expect_last_event(app, c.last_error);
    fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Endings, TransferSkeletonTest, ::testing::ValuesIn(kCases), case_name<Case>);

// ---- uploads ------------------------------------------------------------------------------

enum class Remote { Absent, Holds10, HoldsAll };

// remote_ decides what the server says it holds, refuses_ and ending_ how send ends. Nothing
// leaves the process: what would reach the server is collected in sent.
class ScriptedUpload final : public UploadSteps {
public:
    ScriptedUpload(AppState& state, bool resuming, Remote remote, Ending ending, bool refuses)
        : state_(state),
          remote_(remote),
          ending_(ending),
          refuses_(refuses),
          voice_{.log_target = "test",
                 .routine = "[test]",
                 .logs_steps = resuming,
                 .failure_event = resuming,
                 .complete_of_total = !resuming},
          side_(resuming ? UploadLocalSide{false, true, "open '{}': {}", "size '{}': {}"}
                         : UploadLocalSide{true, false, "open: {1}"}) {}

    const TransferVoice& voice() const override { return voice_; }
    const UploadLocalSide& local_side() const override { return side_; }
    awaitable<Result<bool>> remote_exists() override { co_return remote_ != Remote::Absent; }
    awaitable<std::optional<std::uint64_t>> remote_size() override {
        if (remote_ == Remote::Absent) co_return std::nullopt;
        co_return remote_ == Remote::Holds10 ? 10 : kRemote.size();
    }
    // As a striping engine does: the last 4 bytes the server holds go again.
    awaitable<std::uint64_t> resume_from(std::uint64_t remote_size, std::uint64_t) override {
        // With 10 bytes on the server this gives 6, so the resume case expects offset 6 and the
        // bytes from there on. At least 4 bytes must be held, or the subtraction wraps; the
        // scripted sizes are 10 and 64.
        co_return remote_size - 4;
    }
    awaitable<TransferEnd> send(UploadSource& source, std::uint64_t offset, std::uint64_t,
                                ProgressReporter& progress) override {
        // Noted before the refusal, so a refused send still leaves its offset: that case expects
        // {0}.
        offsets.push_back(offset);
        // Comes before progress starts: a refusal carries the same text as a failure but must send
        // no event, even from the engine whose failures do.
        if (refuses_) co_return TransferEnd::refused(kServerGone);
        if (auto moved = source.seek(offset); !moved) co_return TransferEnd::failed(moved.error());
        progress.start(offset);
        // The buffer fits the whole file. From offset 6 the read gives 58 bytes, and the resize
        // drops the unused tail before the halving, so half is 29.
        std::string rest(kRemote.size(), '\0');
        auto got = source.read(std::span(reinterpret_cast<std::uint8_t*>(rest.data()), rest.size()));
        if (!got) co_return TransferEnd::failed(got.error());
        rest.resize(*got);
        const std::size_t half = rest.size() / 2;
        // Added before the ending is looked at, so a stop halfway leaves the first half in sent:
        // 32 bytes from offset 0.
        sent += rest.substr(0, half);
        progress.advance(half);
        if (ending_ == Ending::FailHalfway) co_return TransferEnd::failed(kServerGone);
        if (ending_ == Ending::CancelHalfway) {
            state_.cancel_transfer("t1");
            co_return TransferEnd::cancelled();
        }
        sent += rest.substr(half);
        progress.advance(rest.size() - half);
        co_return TransferEnd::done();
    }

    std::string sent;
    std::vector<std::uint64_t> offsets;

private:
    AppState& state_;
    Remote remote_;
    Ending ending_;
    bool refuses_;
    TransferVoice voice_;
    UploadLocalSide side_;
};

struct UploadCase {
    const char* name;
    bool resuming;
    bool local_there;
    std::optional<std::string> conflict;
    Remote remote;
    Ending ending;
    bool refuses;
    std::string sent;
    std::vector<std::uint64_t> offsets;
    std::optional<std::string> last_error;  // the last event's error; "" for none, none for no last event
    // Kept apart from last_error, which is also empty when progress went out but no final event
    // did.
    bool events;                            // whether any progress event went out
    std::optional<std::string> answer;      // the failure, "<path>" standing for the local path; none: success
};

const std::string kCancelled = "Transfer cancelled by user";
// Taken from the platform, as the wording of the error is its own.
const std::string kMissing = std::strerror(ENOENT);

// The same failure text appears with three outcomes: with a final event, without one where
// failures have none, and as a refusal. The two rows with a missing local file differ in text
// because one engine asks for the size first and names the path, while the other opens first and
// its "{1}" prints the second argument alone.
const UploadCase kUploadCases[] = {
    {"file goes whole", true, true, {}, Remote::Holds10, Ending::Whole, false, kRemote, {0}, "", true, {}},
    {"file goes whole, opened first",
     false,
     true,
     {},
     Remote::Holds10,
     Ending::Whole,
     false,
     kRemote,
     {0},
     "",
     true,
     {}},
    {"skip leaves an existing remote file alone",
     true,
     true,
     "skip",
     Remote::Holds10,
     Ending::Whole,
     false,
     "",
     {},
     "Skipped (file exists)",
     true,
     {}},
    {"skip of an absent remote file sends it",
     false,
     true,
     "skip",
     Remote::Absent,
     Ending::Whole,
     false,
     kRemote,
     {0},
     "",
     true,
     {}},
    {"resume starts where the engine says",
     true,
     true,
     "resume",
     Remote::Holds10,
     Ending::Whole,
     false,
     kRemote.substr(6),
     {6},
     "",
     true,
     {}},
    {"resume sends whole where uploads do not resume",
     false,
     true,
     "resume",
     Remote::Holds10,
     Ending::Whole,
     false,
     kRemote,
     {0},
     "",
     true,
     {}},
    {"resume of a whole remote file sends nothing",
     true,
     true,
     "resume",
     Remote::HoldsAll,
     Ending::Whole,
     false,
     "",
     {},
     "",
     true,
     {}},
    {"failure sends its text last",
     true,
     true,
     {},
     Remote::Absent,
     Ending::FailHalfway,
     false,
     kRemote.substr(0, kRemote.size() / 2),
     {0},
     kServerGone,
     true,
     kServerGone},
    {"failure sends nothing last where failures have no event",
     false,
     true,
     {},
     Remote::Absent,
     Ending::FailHalfway,
     false,
     kRemote.substr(0, kRemote.size() / 2),
     {0},
     {},
     false,
     kServerGone},
    {"cancel sends its text last",
     false,
     true,
     {},
     Remote::Absent,
     Ending::CancelHalfway,
     false,
     kRemote.substr(0, kRemote.size() / 2),
     {0},
     kCancelled,
     true,
     kCancelled},
    {"refusal sends no event", true, true, {}, Remote::Absent, Ending::Whole, true, "", {0}, {}, false, kServerGone},
    {"missing local file is answered before any event",
     true,
     false,
     {},
     Remote::Absent,
     Ending::Whole,
     false,
     "",
     {},
     {},
     false,
     "size '<path>': " + kMissing},
    {"missing local file opened first is answered before any event",
     false,
     false,
     {},
     Remote::Absent,
     Ending::Whole,
     false,
     "",
     {},
     {},
     false,
     "open: " + kMissing},
};

void PrintTo(const UploadCase& c, std::ostream* out) { *out << c.name; }

class UploadSkeletonTest : public ::testing::TestWithParam<UploadCase> {};

// Runs one upload to its end. The server's side is checked through sent and offsets, the caller's
// through the answer, and the interface's through the events.
TEST_P(UploadSkeletonTest, EndsAsTheCaseSays) {
    const UploadCase& c = GetParam();
    const fs::path folder = empty_folder("quillora-upload-skeleton-");
    const fs::path source = folder / "file.bin";
    if (c.local_there) std::ofstream(source, std::ios::binary) << kRemote;

    AppState state;
    testing::RecordingApp app;
    ScriptedUpload steps(state, c.resuming, c.remote, c.ending, c.refuses);
    FileTransferJob job{"t1", "/srv/file.bin", source.string(), ConflictAction::parse(c.conflict), std::nullopt, {}};
    const Status answer = run_here(run_upload(state, app, steps, job));

    if (c.answer) {
        std::string expected = *c.answer;
        // The path is known only at run time, so the table writes "<path>", 6 characters, and the
        // real one goes in here. Expected texts without it stay as they are.
        if (auto at = expected.find("<path>"); at != std::string::npos) expected.replace(at, 6, source.string());
        EXPECT_EQ(answer, Status(fail(expected)));
    } else {
        EXPECT_TRUE(answer) << answer.error();
    }
    EXPECT_EQ(steps.sent, c.sent);
    EXPECT_EQ(steps.offsets, c.offsets);

    EXPECT_EQ(!app.payloads(progress_event_name("t1")).empty(), c.events);
    expect_last_event(app, c.last_error);
    fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Endings, UploadSkeletonTest, ::testing::ValuesIn(kUploadCases), case_name<UploadCase>);

}  // namespace
}  // namespace quillora
