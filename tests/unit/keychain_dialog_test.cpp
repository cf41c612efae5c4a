// The dialog commands behind a fake chooser, and the refusal when no window registered a dialog.
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

#include "core/dispatcher.hpp"
#include "platform/dialogs.hpp"
#include "support/recording_app.hpp"

namespace quillora::platform {
namespace {

namespace fs = std::filesystem;

// Runs the key, read and save dialog commands through the dispatcher, with a chooser that records
// each request and returns a preset answer instead of showing a window. A test sets the answer,
// calls a command with JSON arguments, then checks the reply, the recorded request and the files
// on disk. The fixture points HOME into a fresh temporary folder and takes the chooser away at the
// end, as both belong to the whole process. The final test runs the commands with no chooser at
// all.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Quotes and escapes the text as JSON, so that an expected path or file content can be compared
// byte for byte with a reply.
std::string json_text(const std::string& s) { return json::serialize(json::value(s)); }

struct DialogTest : ::testing::Test {
    AppState state;
    quillora::testing::RecordingApp app;
    fs::path dir;
    // The chooser holds it while it records a request and reads the answer, and last_request takes
    // it too, so a request recorded on another thread is seen whole.
    std::mutex mutex;
    std::vector<FileDialogRequest> requests;
    std::optional<fs::path> answer;  // what the "user" picks; empty cancels
    std::optional<std::string> saved_home;

    void SetUp() override {
        // mkdtemp writes the final name over the X characters, so the pattern has to be a writable
        // array.
        char pattern[] = "/tmp/quillora-dialog-XXXXXX";
        dir = ::mkdtemp(pattern);
        // Copied into a string before setenv below, which may invalidate the pointer that getenv
        // returned.
        if (const char* home = std::getenv("HOME")) saved_home = home;
        ::setenv("HOME", (dir / "home").c_str(), 1);
        fs::create_directories(dir / "home");
        // The lambda captures the fixture, so it must not stay registered after the test; TearDown
        // clears it first.
        set_file_chooser([this](const FileDialogRequest& r) -> FileDialogOutcome {
            std::lock_guard guard(mutex);
            requests.push_back(r);
            return answer;
        });
    }
    void TearDown() override {
        set_file_chooser({});
        if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
        fs::remove_all(dir);
    }

    CommandReply call(std::string_view name, std::string_view args = "{}") {
        return quillora::invoke(state, app, name, args);
    }
    // Returns a copy taken under the lock. At least one command must have reached the chooser
    // before, as back() needs a non-empty vector.
    FileDialogRequest last_request() {
        std::lock_guard guard(mutex);
        return requests.back();
    }
};

TEST_F(DialogTest, KeyDialogAnswersThePrivateKeyBesideAChosenPublicKey) {
    const fs::path keys = dir / "keys";
    // id_rsa is a folder here, so choosing id_rsa.pub must answer id_rsa.pub itself: only a file
    // beside the public key counts as its private key.
    fs::create_directories(keys / "id_rsa");
    for (const char* name :
         {"id_ed25519", "id_ed25519.pub", "lonely.pub", "KEY", "KEY.PUB", "id_rsa.pub", ".pub", "real", "x.pubx"})
        write_file(keys / name, "k");
    // A link to a file counts as a file, and the answer keeps the link's own name, "linked",
    // instead of the name it resolves to.
    fs::create_symlink(keys / "real", keys / "linked");
    write_file(keys / "linked.pub", "k");
    // The ending is matched in any case (KEY.PUB gives KEY) and only at the very end (x.pubx
    // stays). Without a partner the choice itself comes back, as for lonely.pub, and ".pub" stays
    // because nothing would be left of its name.
    struct Case {
        const char* chosen;
        const char* answered;
    } cases[] = {
        {"id_ed25519.pub", "id_ed25519"},
        {"lonely.pub", "lonely.pub"},
        {"KEY.PUB", "KEY"},
        {"id_rsa.pub", "id_rsa.pub"},
        {".pub", ".pub"},
        {"linked.pub", "linked"},
        {"x.pubx", "x.pubx"},
        {"id_ed25519", "id_ed25519"},
    };
    for (const auto& c : cases) {
        answer = keys / c.chosen;
        auto reply = call("pick_key_file");
        ASSERT_TRUE(reply.ok) << reply.error;
        EXPECT_EQ(reply.json, json_text((keys / c.answered).string())) << c.chosen;
    }

    FileDialogRequest r = last_request();
    EXPECT_EQ(r.kind, FileDialogKind::Open);
    EXPECT_EQ(r.title, "Select Private Key File (OpenSSH / PuTTY)");
    EXPECT_EQ(r.start_folder, dir / "home");  // no .ssh there
    ASSERT_EQ(r.filters.size(), 3u);
    EXPECT_EQ(r.filters[0].name, "All SSH Key Files (*.*, id_ed25519, id_rsa, *.pem, *.ppk)");
    EXPECT_EQ(r.filters[0].extensions, (std::vector<std::string>{"*"}));
    EXPECT_EQ(r.filters[1].name, "PEM & Key Files (*.pem, *.key, *.ppk)");
    EXPECT_EQ(r.filters[1].extensions, (std::vector<std::string>{"pem", "key", "ppk"}));
    EXPECT_EQ(r.filters[2].name, "PuTTY Private Keys (*.ppk)");
    EXPECT_EQ(r.filters[2].extensions, (std::vector<std::string>{"ppk"}));

    // The start folder is worked out again for each call, so a .ssh folder made between two calls
    // is picked up.
    fs::create_directory(dir / "home" / ".ssh");
    answer.reset();
    EXPECT_EQ(call("pick_key_file").json, "null");
    EXPECT_EQ(last_request().start_folder, dir / "home" / ".ssh");
}

TEST_F(DialogTest, FiltersNeedBothPartsAndSplitAtEveryComma) {
    using Extensions = std::vector<std::string>;
    // Each part between commas is trimmed, so "json, txt" gives json and txt, and a comma at the
    // end leaves an empty extension. A null extension or a missing name drops the whole filter.
    struct Case {
        const char* args;
        std::optional<Extensions> extensions;  // empty: no filter at all
    } cases[] = {
        {R"({"filterName":"Data","filterExt":"json, txt"})", Extensions{"json", "txt"}},
        {R"({"filterName":"Data","filterExt":"json,"})", Extensions{"json", ""}},
        {R"({"filterName":"Data","filterExt":" \tjson "})", Extensions{"json"}},
        {R"({"filterName":"Data","filterExt":null})", std::nullopt},
        {R"({"filterExt":"json"})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& c : cases) {
        // This test never sets an answer, so each call is a cancelled dialog and replies null; the
        // recorded request is what matters.
        EXPECT_EQ(call("pick_and_read_file", c.args).json, "null") << c.args;
        FileDialogRequest r = last_request();
        EXPECT_EQ(r.title, "Select File");
        // The expectation uses downloads_dir() with home as the fallback, so it holds whether or
        // not a downloads folder is found.
        EXPECT_EQ(r.start_folder, downloads_dir().value_or(dir / "home"));
        if (!c.extensions) {
            EXPECT_TRUE(r.filters.empty()) << c.args;
            continue;
        }
        ASSERT_EQ(r.filters.size(), 1u) << c.args;
        EXPECT_EQ(r.filters[0].name, "Data");
        EXPECT_EQ(r.filters[0].extensions, *c.extensions) << c.args;
    }
}

TEST_F(DialogTest, ReadAnswersTheWholeTextOrTheCause) {
    write_file(dir / "empty.txt", "");
    write_file(dir / "theme.json", "{\"name\":\"Ünïcode\"}\n");
    write_file(dir / "binary.bin", "ok\xff\xfe");
    struct Case {
        const char* file;
        bool ok;
        // Holds the expected reply when ok is true and the expected error otherwise. An empty file
        // answers an empty JSON string, which a caller can tell from the null of a cancelled
        // dialog.
        std::string json_or_error;
    } cases[] = {
        {"empty.txt", true, R"("")"},
        {"theme.json", true, json_text("{\"name\":\"Ünïcode\"}\n")},
        {"binary.bin", false, "Failed to read file: stream did not contain valid UTF-8"},
        {"missing.txt", false, "Failed to read file: No such file or directory"},
    };
    for (const auto& c : cases) {
        answer = dir / c.file;
        auto reply = call("pick_and_read_file");
        EXPECT_EQ(reply.ok, c.ok) << c.file;
        EXPECT_EQ(reply.ok ? reply.json : reply.error, c.json_or_error) << c.file;
    }
}

TEST_F(DialogTest, SaveReplacesTheChosenFileThroughAUniqueTemporarySibling) {
    const fs::path out = dir / "export.json";
    answer = out;
    auto reply = call("save_file_dialog",
                      R"({"defaultName":"theme.json","content":"first","filterName":"JSON","filterExt":"json"})");
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.json, json_text(out.string()));
    EXPECT_EQ(read_file(out), "first");
    FileDialogRequest r = last_request();
    EXPECT_EQ(r.kind, FileDialogKind::Save);
    EXPECT_EQ(r.title, "Save File");
    EXPECT_EQ(r.default_name, "theme.json");
    ASSERT_EQ(r.filters.size(), 1u);

    ::chmod(out.c_str(), 0640);
    // Empty content is a valid save that empties the file; it is not treated like the missing key
    // tested at the end.
    ASSERT_TRUE(call("save_file_dialog", R"({"content":""})").ok);
    EXPECT_EQ(read_file(out), "");
    // The mode 0640 set above has to survive the replacement: read and write for the owner, read
    // for the group.
    EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_FALSE(fs::exists(dir / ".export.json.tmp"));

    // Through a link: the file it points to is replaced and the link stays.
    fs::create_symlink(out, dir / "link.json");
    answer = dir / "link.json";
    ASSERT_TRUE(call("save_file_dialog", R"({"content":"via link"})").ok);
    EXPECT_TRUE(fs::is_symlink(dir / "link.json"));
    EXPECT_EQ(read_file(out), "via link");

    // A file of the user's under the name a fixed temporary would take is none of ours.
    write_file(dir / ".export.json.tmp", "the user's own");
    answer = out;
    ASSERT_TRUE(call("save_file_dialog", R"({"content":"beside"})").ok);
    EXPECT_EQ(read_file(out), "beside");
    EXPECT_EQ(read_file(dir / ".export.json.tmp"), "the user's own");

    // A write that fails keeps the old file, and leaves no temporary behind.
    const auto entries = [&] {
        // A set, because the order of a directory listing is unspecified and the two listings are
        // compared as a whole.
        std::set<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
        return names;
    };
    const auto before = entries();
    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // Only the soft limit is changed. The hard limit stays as it was, so the soft one can be
    // raised again without privileges.
    rlimit small = saved;
    // Two bytes are fewer than the four of "lost", so the write must fail.
    small.rlim_cur = 2;
    // Going over the limit raises SIGXFSZ, which ends the process by default. With the signal
    // ignored, write() fails with EFBIG instead, the "File too large" expected below.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);
    ::setrlimit(RLIMIT_FSIZE, &small);
    reply = call("save_file_dialog", R"({"content":"lost"})");
    ::setrlimit(RLIMIT_FSIZE, &saved);
    // The limit and the signal handler are both put back before the first assertion, because a
    // failing ASSERT returns at once and would leave them changed for later tests.
    std::signal(SIGXFSZ, previous);
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "Failed to write file to " + out.string() + ": File too large");
    EXPECT_EQ(read_file(out), "beside");
    EXPECT_EQ(entries(), before);

    // A chosen name as long as a name can be still gets a temporary name that fits.
    const fs::path longest = dir / std::string(255, 'n');
    // 255 bytes is the usual limit for one name on Linux, so a temporary name made by adding to
    // this one would be refused.
    answer = longest;
    ASSERT_TRUE(call("save_file_dialog", R"({"content":"long"})").ok);
    EXPECT_EQ(read_file(longest), "long");

    // Saving does not create missing folders; the error names the path that was chosen.
    answer = dir / "no-such-folder" / "x.txt";
    reply = call("save_file_dialog", R"({"content":"x"})");
    EXPECT_EQ(reply.error,
              "Failed to write file to " + (dir / "no-such-folder" / "x.txt").string() + ": No such file or directory");

    answer.reset();
    EXPECT_EQ(call("save_file_dialog", R"({"content":"nothing"})").json, "null");
    // The chooser would cancel here, so getting an error instead of null shows that the missing
    // key is refused whatever the dialog would answer.
    EXPECT_EQ(
        call("save_file_dialog", "{}").error,
        "invalid args `content` for command `save_file_dialog`: command save_file_dialog missing required key content");
}

TEST(DialogWithoutWindow, EveryDialogCommandFailsAtOnce) {
    AppState state;
    quillora::testing::RecordingApp app;
    // The chooser is shared by the whole process, so it is cleared here instead of relying on what
    // an earlier test left.
    set_file_chooser({});
    for (const char* name : {"pick_key_file", "pick_and_read_file", "save_file_dialog"}) {
        // The same arguments serve all three commands: without content, save_file_dialog could
        // fail on its arguments and not on the missing window.
        auto reply = quillora::invoke(state, app, name, std::string_view(R"({"content":"x"})"));
        EXPECT_FALSE(reply.ok) << name;
        EXPECT_EQ(reply.error, "Cannot show the file dialog: no window is open") << name;
    }
}

}  // namespace
}  // namespace quillora::platform
