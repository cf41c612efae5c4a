// The updater's own rules: which download addresses pass, the names made from versions and
// addresses, old update folders, the installer search, the service's answer, the progress
// percentage and the package signature.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>

#include "updater/check.hpp"
#include "updater/download.hpp"
#include "updater/rules.hpp"
#include "updater/signature.hpp"
#include "support/update_signing.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

UpdateSettings test_settings() {
    UpdateSettings s;
    s.allowed_update_hosts = {"quillora.app", "www.quillora.app", "dl.example.org"};
    s.allowed_update_domain = "quillora.app";
    return s;
}

TEST(UpdateUrl, AcceptsOnlyHttpsWithoutCredentialsOnAllowedHosts) {
    struct Case {
        std::string text;
        std::string expected;  // the answer, or the error text
        bool ok;
    } cases[] = {
        {"  https://dl.example.org/Pkg%20A.TAR.GZ?t=%2F  ", "https://dl.example.org/Pkg%20A.TAR.GZ?t=%2F", true},
        {"HTTPS://CDN.Quillora.App:8443/x.tar.gz", "HTTPS://CDN.Quillora.App:8443/x.tar.gz", true},
        {"https://quillora.app/x", "https://quillora.app/x", true},
        {"", "Update download URL is empty", false},
        {" \t\u3000", "Update download URL is empty", false},
        {"https://user:secret@evil.example/x", "Update download URL must not contain credentials", false},
        {"https://user@quillora.app/x", "Update download URL must not contain credentials", false},
        {"https://:secret@quillora.app/x", "Update download URL must not contain credentials", false},
        {"http://quillora.app/x.tar.gz", "Update download URL must use HTTPS", false},
        {"file:///tmp/x.tar.gz", "Update download URL is missing a host", false},
        {"mailto:someone", "Update download URL is missing a host", false},
        {"https://evilquillora.app/x", "Update download host 'evilquillora.app' is not in the trusted allowlist",
         false},
        {"https://quillora.app.evil.example/x",
         "Update download host 'quillora.app.evil.example' is not in the trusted allowlist", false},
        {"https://evil.example#@quillora.app/", "Update download host 'evil.example' is not in the trusted allowlist",
         false},
        {"https://qu%69llora.app/x", "Update download host 'qu%69llora.app' is not in the trusted allowlist", false},
    };
    for (const auto& c : cases) {
        auto got = check_update_url(c.text, test_settings());
        ASSERT_EQ(got.has_value(), c.ok) << c.text << " -> " << (got ? *got : got.error());
        EXPECT_EQ(got ? *got : got.error(), c.expected) << c.text;
    }
    auto unparsable = check_update_url("not a url", test_settings());
    ASSERT_FALSE(unparsable);
    EXPECT_TRUE(unparsable.error().starts_with("Invalid update download URL: ")) << unparsable.error();
}

TEST(UpdateUrl, HostsAreListedExactlyOrProperSubDomains) {
    UpdateSettings s = test_settings();
    s.allowed_update_hosts = {"dl.example.org"};
    struct Case {
        const char* host;
        bool allowed;
    } cases[] = {
        {"dl.example.org", true},    {"DL.Example.ORG", true},
        {"x.dl.example.org", false}, {"a.quillora.app", true},
        {"A.B.QUILLORA.APP", true},  {"quillora.app", false},
        {".quillora.app", false},    {"xquillora.app", false},
        {"quillora.app.", false},    {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_allowed_update_host(c.host, s), c.allowed) << c.host;
    s.allowed_update_domain.clear();
    EXPECT_FALSE(is_allowed_update_host("a.quillora.app", s));
    EXPECT_FALSE(is_allowed_update_host("a.", s));
}

TEST(UpdateNames, VersionsBecomeFolderSafeText) {
    struct Case {
        const char* version;
        const char* offered;  // as the check shows it
        const char* sanitized;
    } cases[] = {
        {"  v1.2.0 ", "1.2.0", "1.2.0"},
        {"V2..0-rc 1", "2..0-rc 1", "2.0-rc1"},
        {"", "", "latest"},
        {"v", "", "latest"},
        {"VV3", "3", "3"},
        {"v.v1", ".v1", "v1"},
        {"1.0/../../etc", "1.0/../../etc", "1.0.etc"},
        {"...", "...", "latest"},
        {"1.0\u00e9_b", "1.0\u00e9_b", "1.0_b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(clean_offered_version(c.version), c.offered) << c.version;
        EXPECT_EQ(sanitize_update_version(c.version), c.sanitized) << c.version;
    }
}

TEST(UpdateNames, FileNameIsTheAddressLastPieceWithAPackageEnding) {
    struct Case {
        const char* address;
        const char* version;
        const char* name;
    } cases[] = {
        {"https://h/dl/Setup.MSI?x=1", "1.0.6", "Setup.MSI"},
        {"https://h/dl/.exe", "1.0.6", "Quillora-Linux-v1.0.6.tar.gz"},
        {"https://h/dl/pkg.tar.gz///", "1", "pkg.tar.gz"},
        {"https://h/dl/Quillora-1.0.6.run", "1", "Quillora-1.0.6.run"},
        {"https://h/dl/Q.AppImage", "1", "Q.AppImage"},
        {"https://h/dl/q.tar.gz#part", "2", "Quillora-Linux-v2.tar.gz"},
        {"https://h/dl/download?file=x.tar.gz", "2", "Quillora-Linux-v2.tar.gz"},
        {"https://h/dl/..%2F..%2Fx.run", "2", "2F..2Fx.run"},
        {"https://h/dl/notes.txt", "", "Quillora-Linux-vlatest.tar.gz"},
        {"https://h/", "v.v1", "Quillora-Linux-vv1.tar.gz"},
    };
    for (const auto& c : cases) EXPECT_EQ(update_file_name(c.address, c.version), c.name) << c.address;
}

struct UpdateFolderTest : ::testing::Test {
    fs::path root;
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "quillora-updater-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root = pattern;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    void touch(const fs::path& path, fs::perms perms = fs::perms::owner_read | fs::perms::owner_write) {
        fs::create_directories(path.parent_path());
        std::ofstream(path) << "x";
        fs::permissions(path, perms);
    }
    std::set<std::string> names(const fs::path& folder) {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(folder)) out.insert(e.path().filename().string());
        return out;
    }
};

TEST_F(UpdateFolderTest, OnlyOtherRealUpdateFoldersAreRemoved) {
    const fs::path temp = root / "temp", outside = root / "outside";
    touch(temp / "quillora-update-v1.0.0/extracted/deep/file");
    touch(temp / "quillora-update-v0.9/pkg.tar.gz");
    touch(temp / "quillora-update-v1.0.6/pkg.tar.gz");
    touch(temp / "quillora-update-vstale");  // a file, not a folder
    touch(outside / "kept");
    fs::create_directory_symlink(outside, temp / "quillora-update-vlink");
    fs::create_directories(temp / "Quillora-update-v2");
    fs::create_directories(temp / "other");
    fs::create_directories(temp / "quillora-update-v\xff");

    remove_stale_update_dirs(temp, "quillora-update-v1.0.6");
    EXPECT_EQ(names(temp),
              (std::set<std::string>{"quillora-update-v1.0.6", "quillora-update-vstale", "quillora-update-vlink",
                                     "Quillora-update-v2", "other", "quillora-update-v\xff"}));
    EXPECT_TRUE(fs::exists(outside / "kept"));
    EXPECT_TRUE(fs::exists(temp / "quillora-update-v1.0.6/pkg.tar.gz"));
    remove_stale_update_dirs(root / "missing", "x");  // an unreadable folder is no failure
}

TEST_F(UpdateFolderTest, InstallerSearchPrefersTheTopLevel) {
    const auto exec = fs::perms::owner_all;
    struct Case {
        const char* name;
        std::vector<const char*> files;
        std::optional<const char*> installer;
    } cases[] = {
        {"top-wins", {"a/inner.run", "a/b/deeper.run", "install.run", "readme.txt"}, "install.run"},
        {"sub-folder", {"app/bin/quillora", "app/setup.AppImage"}, "app/setup.AppImage"},
        {"upper-case", {"SETUP.RUN"}, "SETUP.RUN"},
        {"none", {"readme.txt", "bin/tool", "lib/x.so", "setup.exe", "p.deb"}, std::nullopt},
        {"folder-named-like-an-installer", {"dir.run/file.txt"}, std::nullopt},
    };
    for (const auto& c : cases) {
        const fs::path folder = root / c.name;
        fs::create_directories(folder);
        for (const char* file : c.files) touch(folder / file, exec);
        auto found = find_installer(folder);
        ASSERT_EQ(found.has_value(), c.installer.has_value()) << c.name;
        if (found) {
            EXPECT_EQ(*found, folder / *c.installer) << c.name;
        }
    }
    // Links are followed, but a loop is searched once.
    fs::create_directories(root / "loop/a");
    fs::create_directory_symlink("..", root / "loop/a/up");
    EXPECT_FALSE(find_installer(root / "loop"));
    touch(root / "linked/real/go.run", exec);
    fs::create_directories(root / "via-link");
    fs::create_directory_symlink(root / "linked/real", root / "via-link/l");
    EXPECT_EQ(find_installer(root / "via-link"), root / "via-link/l/go.run");
    EXPECT_FALSE(find_installer(root / "missing"));
}

TEST(UpdateProgress, PercentStaysBelowAHundredWhileDownloading) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::uint64_t received, announced;
        unsigned percent;
    } cases[] = {
        {0, 0, 0},     {5000, 0, 0},   {0, 100, 0},    {1, 3, 33},          {50, 100, 50},
        {99, 100, 99}, {100, 100, 99}, {250, 100, 99}, {kMax / 2, kMax, 1},  // the product saturates at the 64-bit maximum
    };
    for (const auto& c : cases)
        EXPECT_EQ(download_percent(c.received, c.announced), c.percent) << c.received << "/" << c.announced;
}

TEST(UpdateAnswer, ReadsTheObjectOrTheFiveValueArray) {
    struct Case {
        const char* body;
        std::optional<UpdateServerResponse> expected;
        const char* error = "";
    } cases[] = {
        {R"({"version":" v2 ","url":"https://u","notes":"n","pub_date":"2026-01-02T03:04:05Z","signature":"s"})",
         UpdateServerResponse{" v2 ", "https://u", "n", "2026-01-02T03:04:05Z", "s"}},
        {R"({"url":"u","version":"1","notes":null})", UpdateServerResponse{"1", "u", {}, {}, {}}},
        {R"({"version":"1","url":"u","x":{"version":1,"version":2},"y":[1,{}],"z":3,"z":null})",
         UpdateServerResponse{"1", "u", {}, {}, {}}},
        {R"(["1","u",null,"d",null])", UpdateServerResponse{"1", "u", {}, "d", {}}},
        {R"({"version":"1"})", std::nullopt, "missing field `url`"},
        {R"({"version":null,"url":"u"})", std::nullopt, "invalid type: null, expected a string"},
        {R"({"version":2,"url":"u"})", std::nullopt, "invalid type: integer `2`, expected a string"},
        {R"({"version":"1","url":"u","notes":5})", std::nullopt, "invalid type: integer `5`, expected a string"},
        {R"({"version":"1","url":"u","version":"2"})", std::nullopt, "duplicate field `version`"},
        {R"({"version":"1","url":"u","signature":null,"signature":"s"})", std::nullopt, "duplicate field `signature`"},
        {R"(["1","u",null,null])", std::nullopt, "invalid length 4, expected an array of 5 values"},
        {R"(["1","u",null,null,null,null])", std::nullopt, "invalid length 6, expected an array of 5 values"},
        {R"(["1",null,null,null,null])", std::nullopt, "invalid type: null, expected a string"},
        {"42", std::nullopt, "invalid type: integer `42`, expected struct UpdateServerResponse"},
    };
    for (const auto& c : cases) {
        auto got = parse_update_response(c.body);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.body << " -> " << (got ? "parsed" : got.error());
        if (!got) {
            EXPECT_EQ(got.error(), c.error) << c.body;
            continue;
        }
        EXPECT_EQ(got->version, c.expected->version) << c.body;
        EXPECT_EQ(got->url, c.expected->url) << c.body;
        EXPECT_EQ(got->notes, c.expected->notes) << c.body;
        EXPECT_EQ(got->pub_date, c.expected->pub_date) << c.body;
        EXPECT_EQ(got->signature, c.expected->signature) << c.body;
    }
    for (const char* broken : {"", "{", "{\"version\":\"1\",\"url\":\"u\"} x", "<html>"})
        EXPECT_FALSE(parse_update_response(broken)) << broken;
}

TEST(UpdateSignature, OnlyTheReleaseKeysSignatureOfThisVeryManifestPasses) {
    const test::SigningKey release, other;
    const PackageManifest package{"1.0.6", "Quillora-1.0.6.tar.gz", 1234, std::string(64, 'a')};
    const std::string manifest = manifest_text(package);
    EXPECT_EQ(manifest,
              "quillora-update 1\nversion 1.0.6\nplatform linux\narch x86_64\n"
              "file Quillora-1.0.6.tar.gz\nsize 1234\nsha256 " +
                  std::string(64, 'a') + "\n");
    PackageManifest larger = package;
    larger.size = 1235;
    PackageManifest newer = package;
    newer.version = "1.0.7";

    struct Case {
        const char* what;
        std::string signature;
        std::string key;
        const char* error;  // empty: verified
    } cases[] = {
        {"signed by the release key", release.sign(manifest), release.public_key(), ""},
        {"with blanks around", " \n" + release.sign(manifest) + "\t", " " + release.public_key() + "\n", ""},
        {"for another size", release.sign(manifest_text(larger)), release.public_key(),
         "the signature does not match the package"},
        {"for another version", release.sign(manifest_text(newer)), release.public_key(),
         "the signature does not match the package"},
        {"by another key", other.sign(manifest), release.public_key(), "the signature does not match the package"},
        {"no key configured", release.sign(manifest), "", "no update public key is configured"},
        {"key not Base64", release.sign(manifest), "not*base64",
         "the update public key is not a Base64 Ed25519 public key"},
        {"key too short", release.sign(manifest), test::base64(reinterpret_cast<const unsigned char*>("short"), 5),
         "the update public key is not a Base64 Ed25519 public key"},
        {"signature not Base64", "%%%%", release.public_key(), "the signature is not a Base64 Ed25519 signature"},
        {"signature empty", "", release.public_key(), "the signature is not a Base64 Ed25519 signature"},
        {"signature with a padding inside", "AA==" + release.sign(manifest), release.public_key(),
         "the signature is not a Base64 Ed25519 signature"},
    };
    for (const auto& c : cases) {
        auto verified = verify_manifest_signature(manifest, c.signature, c.key);
        EXPECT_EQ(verified ? std::string() : verified.error(), c.error) << c.what;
    }
}

TEST(UpdateSignature, StreamedDigestIsTheFilesSha256) {
    Sha256Stream digest;
    digest.update("ab");
    digest.update("c");
    EXPECT_EQ(digest.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Sha256Stream().hex_digest(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace quillora
