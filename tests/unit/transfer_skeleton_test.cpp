// The download skeleton over scripted steps, for an engine whose downloads resume and one whose
// do not: what each ending leaves on disk, what it sends last, and where a resume starts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>
#include <cctype>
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

enum class Ending { Whole, FailHalfway, CancelHalfway };

const std::string kRemote = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ!?";
constexpr const char* kServerGone = "the server went away";

class ScriptedDownload final : public DownloadSteps {
public:
    ScriptedDownload(AppState& state, bool resuming, Ending ending)
        : state_(state), resuming_(resuming), ending_(ending),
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
    awaitable<TransferEnd> receive(std::uint64_t offset, std::uint64_t, DownloadSink& sink) override {
        offsets.push_back(offset);
        const std::string rest = kRemote.substr(offset);
        const std::size_t half = rest.size() / 2;
        if (auto written = write(sink, rest.substr(0, half)); !written) co_return TransferEnd::failed(written.error());
        if (ending_ == Ending::FailHalfway) co_return TransferEnd::failed(kServerGone);
        if (ending_ == Ending::CancelHalfway) {
            state_.cancel_transfer("t1");
            co_return TransferEnd::cancelled();
        }
        if (auto written = write(sink, rest.substr(half)); !written) co_return TransferEnd::failed(written.error());
        co_return TransferEnd::done();
    }
    awaitable<Result<std::optional<std::int64_t>>> finish(std::uint64_t) override {
        co_return std::optional<std::int64_t>{};
    }
    void release() override { ++released; }

    bool opened = false;
    int released = 0;
    std::vector<std::uint64_t> offsets;

private:
    static Status write(DownloadSink& sink, const std::string& bytes) {
        return sink.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

    AppState& state_;
    bool resuming_;
    Ending ending_;
    TransferVoice voice_;
    DownloadLocalSide side_;
};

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

const std::string kHalf = kRemote.substr(0, kRemote.size() / 2);
const std::string kPartial = kRemote.substr(0, 10);

const Case kCases[] = {
    {"new file comes whole", true, {}, {}, Ending::Whole, kRemote, "", {}, {0}},
    {"new file comes whole, no resume", false, {}, {}, Ending::Whole, kRemote, "", {}, {0}},
    {"existing file replaced whole", false, "old", {}, Ending::Whole, kRemote, "", {}, {0}},
    {"failure keeps a new file's partial for a resume", true, {}, {}, Ending::FailHalfway, kHalf, kServerGone,
     fail(kServerGone), {0}},
    {"failure leaves no new file and sends nothing where downloads do not resume", false, {}, {}, Ending::FailHalfway,
     {}, {}, fail(kServerGone), {0}},
    {"failure keeps the existing file as it was", true, "old", {}, Ending::FailHalfway, "old", kServerGone,
     fail(kServerGone), {0}},
    {"failure keeps the existing file as it was, no resume", false, "old", {}, Ending::FailHalfway, "old", {},
     fail(kServerGone), {0}},
    {"cancel removes a new file", true, {}, {}, Ending::CancelHalfway, {}, "Transfer cancelled by user",
     fail("Transfer cancelled by user"), {0}},
    {"cancel removes a new file, no resume", false, {}, {}, Ending::CancelHalfway, {}, "Transfer cancelled by user",
     fail("Transfer cancelled by user"), {0}},
    {"cancel keeps the existing file as it was", true, "old", {}, Ending::CancelHalfway, "old",
     "Transfer cancelled by user", fail("Transfer cancelled by user"), {0}},
    {"cancel of a resume keeps every byte that came", true, kPartial, "resume", Ending::CancelHalfway,
     kPartial + kRemote.substr(10, (kRemote.size() - 10) / 2), "Transfer cancelled by user",
     fail("Transfer cancelled by user"), {10}},
    {"resume continues at the local size", true, kPartial, "resume", Ending::Whole, kRemote, "", {}, {10}},
    {"resume overwrites where downloads do not resume", false, kPartial, "resume", Ending::Whole, kRemote, "", {},
     {0}},
    {"resume of a whole file reads nothing", true, kRemote, "resume", Ending::Whole, kRemote, "", {}, {}},
    {"skip leaves an existing file alone", true, "old", "skip", Ending::Whole, "old", "Skipped (file exists)", {},
     {}},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class TransferSkeletonTest : public ::testing::TestWithParam<Case> {};

std::optional<std::string> read_file(const fs::path& path) {
    if (!fs::exists(path)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_P(TransferSkeletonTest, EndsAsTheCaseSays) {
    const Case& c = GetParam();
    const fs::path folder = fs::temp_directory_path() / ("quillora-skeleton-" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    const fs::path target = folder / "file.bin";
    if (c.local_before) std::ofstream(target, std::ios::binary) << *c.local_before;

    AppState state;
    testing::RecordingApp app;
    ScriptedDownload steps(state, c.resuming, c.ending);
    FileTransferJob job{"t1", "/srv/file.bin", target.string(), ConflictAction::parse(c.conflict), std::nullopt, {}};
    const Status answer = run_here(run_download(state, app, steps, job));

    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(read_file(target), c.local_after);
    EXPECT_EQ(steps.offsets, c.offsets);
    if (steps.opened) EXPECT_GE(steps.released, 1);  // whatever the ending
    // No sibling left behind.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++entries;
    EXPECT_EQ(entries, c.local_after ? 1u : 0u);

    const auto events = app.payloads(progress_event_name("t1"));
    const auto last = events.empty() ? boost::json::object{} : boost::json::parse(events.back()).as_object();
    const bool complete = !events.empty() && last.at("is_complete").as_bool();
    ASSERT_EQ(complete, c.last_error.has_value());
    if (complete) {
        const auto& error = last.at("error");
        EXPECT_EQ(error.is_null() ? std::string() : std::string(error.as_string()), *c.last_error);
    }
    fs::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Endings, TransferSkeletonTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name = info.param.name;
                             for (char& ch : name)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

}  // namespace
}  // namespace quillora
