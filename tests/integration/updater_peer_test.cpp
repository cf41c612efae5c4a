// The update check and the signed download against the HTTPS peer of tests/peers (its certificate
// signed by the peers' test CA), through the commands as the interface calls them.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <random>

#include "core/dispatcher.hpp"
#include "core/uuid.hpp"
#include "platform/folders.hpp"
#include "platform/process.hpp"
#include "updater/check.hpp"
#include "updater/flags.hpp"
#include "updater/signature.hpp"
#include "support/local_tools.hpp"
#include "support/peers_env.hpp"
#include "support/private_temp_folder.hpp"
#include "support/recording_app.hpp"
#include "support/update_signing.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillora::test::peer;
using testing::RecordingApp;

// Binary mode keeps the bytes exact for comparing packages. A file that cannot be opened gives an
// empty string, not an exception, so a missing file shows up as a failed comparison.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Bytes that gzip cannot shrink, so the package streams in many chunks.
std::string noise(std::size_t size) {
    // The fixed seed gives the same bytes on each run, which keeps package sizes and chunk counts
    // steady. The cast below keeps the low byte of each 32-bit number.
    std::mt19937 random(42);
    std::string out(size, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

std::string sha256_of(const std::string& bytes) {
    Sha256Stream digest;
    digest.update(bytes);
    return digest.hex_digest();
}

// The tests and the peer meet in a folder: serve() writes a reply file below HTTPS_ROOT/scope, and
// a URL below base() names it. A download test builds bytes with package(), hosts them with
// host_file(), signs their manifest() and passes URL and signature through offer(), then calls
// download(). The offer has to come first, because the download command receives no signature and
// relies on the one from the latest check. A fresh scope per test keeps replies and request logs
// apart.
struct UpdaterPeerTest : ::testing::Test {
    AppState state;
    RecordingApp app;
    test::SigningKey release;
    std::string scope = "t-" + new_uuid_v4();
    fs::path work;

    // The private update folder of this process lives in a runtime folder of its own.
    static void SetUpTestSuite() { testing::use_private_temp_folder(); }

    // The settings are not held in `state`, so each test writes them anew. A test may therefore
    // change the endpoint without putting it back.
    void SetUp() override {
        ::setenv("SSL_CERT_FILE", peer("HTTPS_CA").c_str(), 1);
        work = fs::path(peer("HTTPS_ROOT")) / scope;
        fs::create_directories(work);
        UpdateSettings s;
        s.update_endpoint = base() + "/update";
        // The entry has no port: URLs with the peer's port still match it, so the comparison is on
        // the host alone.
        s.allowed_update_hosts = {"127.0.0.1"};
        // Each test has its own key pair, so only what this `release` signs can pass verification
        // here.
        s.update_public_key = release.public_key();
        set_update_settings(s);
    }
    void TearDown() override {
        // The accessor returns a reference to a value that outlives the test. The timeout tests
        // cut it to 4 seconds, and without this line later tests would inherit that.
        update_check_limit() = std::chrono::seconds(15);
        ::unsetenv("SSL_CERT_FILE");
        std::error_code ec;
        // The error_code overload reports a failed removal without throwing out of the teardown.
        fs::remove_all(work, ec);
    }

    std::string base() const { return fmt::format("https://127.0.0.1:{}/{}", peer("HTTPS_PORT"), scope); }
    // The peer answers a GET of base()/name as `reply` says.
    void serve(const std::string& name, const json::object& reply) {
        const fs::path file = work / (name + ".reply");
        // A name may hold slashes: "update/linux/x86_64/1.0.5" becomes
        // work/update/linux/x86_64/1.0.5.reply, whose folders must exist before the stream opens.
        fs::create_directories(file.parent_path());
        // The temporary stream closes at the end of this statement, so the reply is complete on
        // disk before a request follows. Serving a name again replaces its earlier reply.
        std::ofstream(file) << json::serialize(reply);
    }
    // The part after "update" is what the updater appends to the configured endpoint: platform,
    // architecture and running version. It has to change along with the application's version, or
    // the checks ask for a reply nobody wrote.
    std::string check_path() const { return "update/linux/x86_64/1.0.5"; }

    CommandReply call(std::string_view name, const json::object& args = {}) {
        return invoke(state, app, name, json::serialize(args));
    }
    CommandReply check(const json::object& reply) {
        serve(check_path(), reply);
        return call("app_check_for_updates");
    }
    // The default version matches those of manifest() and update_folder(). A test that overrides
    // one usually has to override the others.
    CommandReply download(const std::string& url, const std::string& version = "1.0.6") {
        return call("app_download_and_install_update", {{"downloadUrl", url}, {"version", version}});
    }
    // Offers `url` through a real check, with a signature or none.
    void offer(const std::string& url, std::optional<std::string> signature) {
        json::object answer{{"version", "v1.0.6"}, {"url", url}};
        // Without a signature the field is left out altogether, not sent as null.
        if (signature) answer["signature"] = *signature;
        // The answer is serialised on its own and then placed as a string in the reply, because
        // the peer sends "body" as text.
        auto r = check({{"status", 200}, {"body", json::serialize(answer)}});
        // A failed ASSERT leaves this helper only; the calling test carries on.
        ASSERT_TRUE(r.ok) << r.error;
    }
    // The signature covers this text and not the package itself. Version, file name, size and hash
    // are thus bound together, and a change in one of them invalidates the signature.
    std::string manifest(const std::string& file_name, const std::string& bytes, const std::string& version = "1.0.6") {
        return manifest_text({version, file_name, bytes.size(), sha256_of(bytes)});
    }

    // A .tar.gz of the given files (path -> script), all executable.
    std::string package(const std::map<std::string, std::string>& files) {
        // Random names keep several packages of one test from mixing their files.
        const fs::path tree = work / ("tree-" + new_uuid_v4());
        for (const auto& [path, content] : files) {
            fs::create_directories((tree / path).parent_path());
            std::ofstream(tree / path) << content;
            fs::permissions(tree / path, fs::perms::owner_all);
        }
        const fs::path archive = work / ("pkg-" + new_uuid_v4() + ".tar.gz");
        // With -C and "." the entries are stored relative to the tree, so install.run lands at the
        // top of the folder it is unpacked into.
        auto ran =
            platform::run_process({{"bsdtar", "-czf", archive.string(), "-C", tree.string(), "."}, std::nullopt});
        // ASSERT needs a void function, so a failed bsdtar is recorded here and the function still
        // returns what it can read.
        EXPECT_TRUE(ran && ran->succeeded());
        return slurp(archive);
    }
    // The marker is the proof that a script really ran. It lies outside the update folder, so
    // unpacking alone cannot create it.
    std::string marker_script(const fs::path& marker) {
        return fmt::format("#!/bin/sh\necho started > '{}'\n", marker.string());
    }
    // Serves the bytes at base()/name.
    std::string host_file(const std::string& name, const std::string& bytes, json::object extra = {}) {
        // The body sits in a file of its own and the reply refers to it by path. `extra` is taken
        // by value, so pacing options from the caller are merged with that path.
        const fs::path file = work / ("body-" + new_uuid_v4());
        std::ofstream(file, std::ios::binary) << bytes;
        extra["body_file"] = file.string();
        serve(name, extra);
        return base() + "/" + name;
    }

    // Events come in the order they were recorded and include those of earlier downloads in the
    // same test.
    std::vector<json::object> progress() const {
        std::vector<json::object> out;
        for (const auto& p : app.payloads("app:update-progress")) out.push_back(json::parse(p).as_object());
        return out;
    }
    fs::path update_folder(const std::string& version = "1.0.6") const {
        return platform::temp_dir() / ("quillora-update-v" + version);
    }
};

// The 204 carries a body that would parse as an offer, so the status has to win over the content.
// Neither it nor the 404 after it may replace the offer stored first.
TEST_F(UpdaterPeerTest, NoUpdateOn204WithABodyLeavesTheOfferAlone) {
    offer("https://127.0.0.1/kept.tar.gz", "sig");
    auto r = check({{"status", 204}, {"body", R"({"version":"9","url":"https://127.0.0.1/x"})"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.json,
              R"({"updateAvailable":false,"currentVersion":"1.0.5","latestVersion":"1.0.5",)"
              R"("downloadUrl":null,"notes":null,"pubDate":null,"signature":null,"platform":"linux","arch":"x86_64"})");
    EXPECT_FALSE(check({{"status", 404}}).ok);
    ASSERT_TRUE(latest_update_offer());
    EXPECT_EQ(latest_update_offer()->url, "https://127.0.0.1/kept.tar.gz");
    EXPECT_EQ(latest_update_offer()->signature, "sig");

    // The request as the service sees it.
    std::ifstream log(work / (check_path() + ".requests"));
    std::string line;
    // The log holds one JSON object per line, and one request is enough to check path and headers.
    ASSERT_TRUE(std::getline(log, line));
    const auto request = json::parse(line).as_object();
    EXPECT_EQ(request.at("path").as_string(), "/" + scope + "/" + check_path());
    EXPECT_EQ(request.at("headers").at("user-agent").as_string(), "Quillora/1.0.5 (linux; x86_64)");
    EXPECT_EQ(request.at("headers").at("accept").as_string(), "application/json");
}

// Versions lose surrounding blanks and leading v's of either case: " v2.1.0 " gives "2.1.0", "VV3"
// gives "3" and "v" gives "". Even the empty one counts as an update, so availability follows from
// a parsed answer and not from comparing versions. An array is read by position, unknown fields
// are skipped, and a date such as "soon" passes through unchecked.
TEST_F(UpdaterPeerTest, OfferedAnswersAndFailures) {
    struct Case {
        json::object reply;
        std::string expected;  // the whole reply, or the start of the error text
        bool ok;
    } cases[] = {
        {{{"body",
           R"({"version":" v2.1.0 ","url":"https://127.0.0.1/a.tar.gz","notes":"N","pub_date":"soon","signature":"S","x":{"y":[1]}})"}},
         R"({"updateAvailable":true,"currentVersion":"1.0.5","latestVersion":"2.1.0","downloadUrl":"https://127.0.0.1/a.tar.gz",)"
         R"("notes":"N","pubDate":"soon","signature":"S","platform":"linux","arch":"x86_64"})",
         true},
        {{{"body", R"({"version":"VV3","url":"u"})"}},
         R"({"updateAvailable":true,"currentVersion":"1.0.5","latestVersion":"3","downloadUrl":"u",)"
         R"("notes":null,"pubDate":null,"signature":null,"platform":"linux","arch":"x86_64"})",
         true},
        {{{"body", R"(["v","u",null,null,null])"}},
         R"({"updateAvailable":true,"currentVersion":"1.0.5","latestVersion":"","downloadUrl":"u",)"
         R"("notes":null,"pubDate":null,"signature":null,"platform":"linux","arch":"x86_64"})",
         true},
        {{{"body", R"({"version":"1.0.5"})"}}, "Invalid update server response: missing field `url`", false},
        {{{"body", R"({"version":null,"url":"u"})"}}, "Invalid update server response: invalid type: null", false},
        {{{"status", 404}}, "Update server returned HTTP 404", false},
        {{{"status", 503}, {"body", "busy"}}, "Update server returned HTTP 503", false},
    };
    for (const auto& c : cases) {
        auto r = check(c.reply);
        // Stops at the first wrong outcome, since the comparison below reads the JSON or the error
        // depending on it.
        ASSERT_EQ(r.ok, c.ok) << json::serialize(c.reply) << " -> " << r.error;
        if (c.ok)
            EXPECT_EQ(r.json, c.expected);
        else
            EXPECT_TRUE(r.error.starts_with(c.expected)) << r.error;
    }
    // The failing cases come after the good ones, so this also shows that a failed check leaves
    // the stored offer in place. The order of the table matters here.
    ASSERT_TRUE(latest_update_offer());
    EXPECT_EQ(latest_update_offer()->url, "u");  // the last answer that parsed
}

TEST_F(UpdaterPeerTest, AnUntrustedCertificateOrAClosedPortIsNoAnswer) {
    ::unsetenv("SSL_CERT_FILE");  // the system store alone does not know the test CA
    // The reply itself is valid, so the certificate is the one thing left to fail.
    auto untrusted = check({{"body", R"({"version":"1","url":"u"})"}});
    EXPECT_TRUE(untrusted.error.starts_with("Could not reach update server: SSL certificate problem"))
        << untrusted.error;
    UpdateSettings s = update_settings();
    // Nothing is expected to listen on port 1, so the connection fails before any TLS. The error
    // text after the prefix depends on the system and is not compared.
    s.update_endpoint = "https://127.0.0.1:1/update";
    set_update_settings(s);
    auto closed = call("app_check_for_updates");
    EXPECT_TRUE(closed.error.starts_with("Could not reach update server: ")) << closed.error;
}

TEST_F(UpdaterPeerTest, AServiceSilentFor16SecondsIsNoAnswer) {
    update_check_limit() = std::chrono::seconds(4);
    // The delay exceeds both the shortened limit of 4 seconds and the usual 15. The check gives up
    // at 4, which keeps the test short.
    auto r = check({{"delay", 16}, {"body", R"({"version":"1","url":"u"})"}});
    EXPECT_TRUE(r.error.starts_with("Could not reach update server: ")) << r.error;
}

TEST_F(UpdaterPeerTest, ABodyStalledAfterTheHeadersIsAnInvalidAnswer) {
    update_check_limit() = std::chrono::seconds(4);
    // The headers and the first 5 bytes arrive, then a 30-second stall outlasts the limit. Since
    // an answer had begun, the error is the one for a bad response and not for an unreachable
    // server.
    auto r = check({{"body", R"({"version":"1","url":"u"})"}, {"stall_after", 5}, {"stall", 30}});
    EXPECT_TRUE(r.error.starts_with("Invalid update server response: ")) << r.error;
}

TEST_F(UpdaterPeerTest, ASignedPackageStreamsUnpacksAndStartsItsInstaller) {
    const fs::path marker = work / "marker";
    // Two .run files are packed so that the choice matters: the one at the top must start and the
    // nested one must not. The noise keeps the archive near 600,000 bytes, or about 37 chunks of
    // 16384.
    const std::string bytes = package({{"install.run", marker_script(marker)},
                                       {"sub/other.run", marker_script(work / "wrong")},
                                       {"app/bin/quillora", "#!/bin/sh\n"},
                                       {"app/blob", noise(600'000)}});
    const std::string url = host_file("dl/Quillora-1.0.6.tar.gz", bytes, {{"chunk", 16384}, {"pause", 0.01}});
    offer(url, release.sign(manifest("Quillora-1.0.6.tar.gz", bytes)));
    // A leftover of another version, with a subfolder so that its removal has to be recursive.
    fs::create_directories(platform::temp_dir() / "quillora-update-v0.9/extracted");

    auto r = download(url);
    ASSERT_TRUE(r.ok) << r.error;
    const fs::path folder = update_folder();
    EXPECT_EQ(json::parse(r.json).as_string(), (folder / "extracted/install.run").string());
    // The installer is a separate process that may write its marker after the command has replied,
    // hence the polling.
    ASSERT_TRUE(test::eventually([&] { return fs::exists(marker); }));
    EXPECT_FALSE(fs::exists(work / "wrong"));
    ASSERT_TRUE(app.wait_until([](const RecordingApp& a) { return !a.exit_requests().empty(); }));
    EXPECT_EQ(app.exit_requests(), std::vector<int>{0});

    // In the private folder, complete, and the old version's folder gone.
    struct stat st {};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    // The mask drops the file-type bits. Mode 0700 and the owner checked below mean other ordinary
    // users cannot swap the package before it is started.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(slurp(folder / "Quillora-1.0.6.tar.gz"), bytes);
    EXPECT_FALSE(fs::exists(folder / "Quillora-1.0.6.tar.gz.part"));
    EXPECT_FALSE(fs::exists(platform::temp_dir() / "quillora-update-v0.9"));
    EXPECT_FALSE(update_download_in_progress().load());

    const auto events = progress();
    // One connecting event, at least two downloading ones, then extracting and installing make
    // five.
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events.front().at("message").as_string(), "Connecting to download Quillora v1.0.6...");
    std::uint64_t last = 0;
    std::size_t downloading = 0;
    // Skips the connecting event and the last two. Writing i + 2 on the left avoids an unsigned
    // underflow if the list were short.
    for (std::size_t i = 1; i + 2 < events.size(); ++i) {
        const auto& e = events[i];
        EXPECT_EQ(e.at("phase").as_string(), "downloading");
        EXPECT_EQ(e.at("message").as_string(), "Downloading Quillora v1.0.6...");
        EXPECT_EQ(e.at("totalBytes").to_number<std::uint64_t>(), bytes.size());
        // 100 is kept for the installing event, so a finished transfer still reads 99.
        EXPECT_LE(e.at("percent").to_number<int>(), 99);
        EXPECT_GE(e.at("downloadedBytes").to_number<std::uint64_t>(), last);
        last = e.at("downloadedBytes").to_number<std::uint64_t>();
        ++downloading;
    }
    EXPECT_GE(downloading, 2u);
    const auto& extracting = events[events.size() - 2];
    const auto& installing = events.back();
    // Comparing the serialised text fixes the order of the fields as well as their values.
    EXPECT_EQ(json::serialize(extracting),
              fmt::format(R"({{"downloadedBytes":{0},"totalBytes":{0},"percent":99,)"
                          R"("phase":"extracting","message":"Extracting update package..."}})",
                          bytes.size()));
    EXPECT_EQ(json::serialize(installing),
              fmt::format(R"({{"downloadedBytes":{0},"totalBytes":{0},"percent":100,"phase":"installing",)"
                          R"("message":"Launching installer and restarting Quillora..."}})",
                          bytes.size()));
}

TEST_F(UpdaterPeerTest, UnverifiedPackagesAreNeitherUnpackedNorStarted) {
    const fs::path marker = work / "marker";
    const std::string bytes = package({{"install.run", marker_script(marker)}});
    const std::string file = "Quillora-1.0.6.tar.gz";
    const std::string url = host_file("dl/" + file, bytes);
    const test::SigningKey stranger;
    // Each case spoils one thing about an otherwise good offer. The first three carry a signature
    // that fails to verify; the last two leave the requested URL without any, since a signature
    // counts only for the exact address it was offered with.
    struct Case {
        const char* what;
        std::optional<std::string> signature;
        std::string offered_url;
        std::string error;
    } cases[] = {
        {"a wrong signature", release.sign(manifest(file, bytes + "x")), url,
         "the signature does not match the package"},
        {"one for another version", release.sign(manifest(file, bytes, "1.0.7")), url,
         "the signature does not match the package"},
        {"one by another key", stranger.sign(manifest(file, bytes)), url, "the signature does not match the package"},
        {"none at all", std::nullopt, url, "no signature was offered for this download"},
        {"one for another address", release.sign(manifest(file, bytes)), url + "?other",
         "no signature was offered for this download"},
    };
    for (const auto& c : cases) {
        // Replaces the offer of the previous round, while the URL downloaded below stays the same.
        offer(c.offered_url, c.signature);
        auto r = download(url);
        EXPECT_EQ(r.error, "Update package failed verification: " + c.error) << c.what;
        // Only "extracted" is checked, because the update folder itself may exist: the package is
        // fetched before it is verified.
        EXPECT_FALSE(fs::exists(update_folder() / "extracted")) << c.what;
    }
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_TRUE(app.exit_requests().empty());
    // The connecting event has the phase "downloading" too, so this rules out any extracting or
    // installing event over all the rounds.
    for (const auto& e : progress()) EXPECT_EQ(e.at("phase").as_string(), "downloading");
}

TEST_F(UpdaterPeerTest, RefusedDownloadsStopEarly) {
    const std::string bytes = package({{"readme.txt", "no installer here"}});
    const std::string url = host_file("dl/Empty-1.0.6.tar.gz", bytes);
    // The signature is good, so this download gets past verification and fails for want of an
    // installer.
    offer(url, release.sign(manifest("Empty-1.0.6.tar.gz", bytes)));
    auto none = download(url);
    EXPECT_TRUE(none.error.starts_with("Failed to launch update installer: ")) << none.error;

    // No offer exists for this address, yet the error is the HTTP status: the signature matters
    // only once a package has arrived.
    auto missing = download(base() + "/dl/missing.tar.gz", "2.0.0");
    EXPECT_EQ(missing.error, "Download failed with HTTP status 404");
    // The folder is made before the server answers, and a failed request leaves it behind without
    // a partial file.
    EXPECT_TRUE(fs::is_directory(update_folder("2.0.0")));
    EXPECT_FALSE(fs::exists(update_folder("2.0.0") / "missing.tar.gz.part"));

    auto refused = download("https://evil.example/x.tar.gz", "3.0.0");
    EXPECT_EQ(refused.error, "Update download host 'evil.example' is not in the trusted allowlist");
    // The host is checked before any folder work. A download that got further would have created
    // 3.0.0 and cleared away 2.0.0, as older versions' folders are.
    EXPECT_FALSE(fs::exists(update_folder("3.0.0")));
    EXPECT_TRUE(fs::exists(update_folder("2.0.0")));  // no folder was touched
    EXPECT_FALSE(update_download_in_progress().load());
    EXPECT_TRUE(app.exit_requests().empty());
}

TEST_F(UpdaterPeerTest, WithoutAnnouncedSizeTheProgressIsZeroAndABareInstallerRuns) {
    const fs::path marker = work / "marker";
    // The padding is one long shell comment, so the script still runs while its 300,000 extra
    // bytes fill about 37 chunks of 8192.
    const std::string bytes = marker_script(marker) + "# " + std::string(300'000, 'p') + "\n";
    const std::string url =
        host_file("dl/Quillora-1.0.6.run", bytes, {{"length", false}, {"chunk", 8192}, {"pause", 0.01}});
    offer(url, release.sign(manifest("Quillora-1.0.6.run", bytes)));
    auto r = download(url);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_TRUE(test::eventually([&] { return fs::exists(marker); }));
    const auto events = progress();
    ASSERT_GE(events.size(), 3u);
    // Leaves out the last event, which reports the installing phase. Before it, a total of 0
    // stands for an unknown size, and no percentage can be worked out.
    for (std::size_t i = 0; i + 1 < events.size(); ++i) {
        EXPECT_EQ(events[i].at("totalBytes").to_number<int>(), 0);
        EXPECT_EQ(events[i].at("percent").to_number<int>(), 0);
    }
    EXPECT_EQ(events.back().at("phase").as_string(), "installing");
    ASSERT_TRUE(app.wait_until([](const RecordingApp& a) { return !a.exit_requests().empty(); }));
}

TEST_F(UpdaterPeerTest, ASecondCallIsRefusedAndACancelStopsAStalledBody) {
    const std::string bytes(400'000, 's');
    // The body stops after 100,000 of its 400,000 bytes for 120 seconds, twice the 60 seconds the
    // test waits below. Ending in time therefore has to come from the cancel.
    const std::string url = host_file("dl/Stall-1.0.6.tar.gz", bytes,
                                      {{"chunk", 16384}, {"pause", 0.05}, {"stall_after", 100'000}, {"stall", 120}});
    // The lambda borrows `url`, which is declared earlier and so outlives the future. The
    // destructor of a future from std::async waits for its task, so an early return from a failed
    // ASSERT does not leave the thread running.
    auto first = std::async(std::launch::async, [&] { return download(url); });
    // A count above zero shows that the body is under way, so the second call meets a running
    // download and the cancel hits the transfer itself.
    ASSERT_TRUE(app.wait_until([](const RecordingApp& a) {
        for (const auto& p : a.payloads("app:update-progress"))
            if (json::parse(p).at("downloadedBytes").to_number<std::uint64_t>() > 0) return true;
        return false;
    }));
    EXPECT_EQ(download(url).error, "An update download is already in progress");
    // The refused call must not clear the flag that belongs to the first download.
    EXPECT_TRUE(update_download_in_progress().load());

    ASSERT_TRUE(call("app_cancel_update_download").ok);
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready) << "the stalled download ignored the cancel";
    EXPECT_EQ(first.get().error, "Update download cancelled");
    const auto cancelled = progress().back();
    EXPECT_EQ(cancelled.at("phase").as_string(), "cancelled");
    EXPECT_EQ(cancelled.at("percent").to_number<int>(), 0);
    EXPECT_EQ(cancelled.at("message").as_string(), "Update download cancelled.");
    // The announced size stays in the event although the percentage falls back to 0.
    EXPECT_EQ(cancelled.at("totalBytes").to_number<std::uint64_t>(), bytes.size());
    EXPECT_FALSE(fs::exists(update_folder() / "Stall-1.0.6.tar.gz.part"));
    EXPECT_FALSE(update_download_in_progress().load());
}

TEST_F(UpdaterPeerTest, ACancelBeforeTheFirstChunkEndsTheDownload) {
    // With the whole reply held back for 20 seconds, the only event to wait for is the connecting
    // one, so the cancel arrives before any header.
    const std::string url = host_file("dl/Late-1.0.6.tar.gz", std::string(1000, 'l'), {{"delay", 20}});
    auto first = std::async(std::launch::async, [&] { return download(url); });
    ASSERT_TRUE(app.wait_for_event("app:update-progress"));
    ASSERT_TRUE(call("app_cancel_update_download").ok);
    ASSERT_EQ(first.wait_for(60s), std::future_status::ready);
    EXPECT_EQ(first.get().error, "Update download cancelled");
    const auto events = progress();
    // Both counts are 0 here, unlike after a cancel in mid-body, because no size had been
    // announced yet.
    EXPECT_EQ(json::serialize(events.back()), R"({"downloadedBytes":0,"totalBytes":0,"percent":0,)"
                                              R"("phase":"cancelled","message":"Update download cancelled."})");
    EXPECT_FALSE(fs::exists(update_folder() / "Late-1.0.6.tar.gz.part"));
}

}  // namespace
}  // namespace quillora
