// Opening files with the default application (a stub opener on PATH) and the WSL distributions:
// none on Linux, and the Windows rules for the two programs' outputs.
#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "local_support.hpp"
#include "platform/wsl.hpp"
#include "support/local_tools.hpp"

namespace quillora::local_test {
namespace {

using test::eventually;

// Children of this process that have ended and not been reaped.
int zombie_children() {
    // Scans /proc and reads the state and parent from each process's stat line, counting those in
    // state Z whose parent is this process.
    int zombies = 0;
    const std::string self = std::to_string(::getpid());
    for (const auto& entry : fs::directory_iterator("/proc")) {
        // Process folders have names made of digits; entries such as "self" or "meminfo" are
        // passed over.
        if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
        std::string stat = read_file(entry.path() / "stat");
        // The program name stands in parentheses and may itself hold spaces or ")". For "42 (a) b)
        // Z 7" the last ")" is the one after b, and skipping two characters leaves "Z 7".
        auto close = stat.rfind(')');
        // A process can end between the listing and the read, so text without a ")" is skipped.
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state, parent;
        fields >> state >> parent;
        zombies += state == "Z" && parent == self;
    }
    return zombies;
}

struct DefaultAppTest : LocalTest {
    std::string saved_path;
    fs::path bin;

    void SetUp() override {
        LocalTest::SetUp();
        // getenv returns null for an unset variable, and a std::string must not be built from
        // null.
        saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
        // bin goes in front of the old PATH, so a stub placed there wins over an installed opener.
        // PATH belongs to the whole process, which is why TearDown puts it back.
        bin = at("bin");
        fs::create_directory(bin);
        ::setenv("PATH", (bin.string() + ":" + saved_path).c_str(), 1);
    }
    void TearDown() override {
        ::setenv("PATH", saved_path.c_str(), 1);
        LocalTest::TearDown();
    }
};

TEST_F(DefaultAppTest, TheOpenerGetsTheAbsolutePathAndIsNotWaitedFor) {
    const fs::path seen = at("seen");
    const fs::path release = at("release");
    const fs::path finished = at("finished");
    // The stub writes its argument count and arguments to a temporary name and renames it, so the
    // test cannot read a half-written "seen". It then waits for "release" and touches "finished"
    // last, which gives the test control over when the opener ends.
    write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + seen.string() + ".tmp'\nmv '" +
                                     seen.string() + ".tmp' '" + seen.string() + "'\nwhile [ ! -e '" +
                                     release.string() + "' ]; do sleep 0.05; done\ntouch '" + finished.string() +
                                     "'\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    write_file(home / "report 1.pdf", "%PDF");

    ::chdir(root.c_str());
    // Relative rows resolve against the working directory, set to root just above. The last row
    // names a file that does not exist and is still handed to the opener.
    struct Case {
        std::string path;
        std::string opened;
    } cases[] = {
        {"~/report 1.pdf", (home / "report 1.pdf").string()},
        {" " + (home / "report 1.pdf").string() + " ", (home / "report 1.pdf").string()},
        {"-rf", (root / "-rf").string()},  // relative: made absolute, never an option
        {"does/not/exist.txt", (root / "does/not/exist.txt").string()},
    };
    for (const auto& c : cases) {
        // Markers left from the previous round would satisfy the waits at once or let the stub run
        // straight through.
        fs::remove(seen);
        fs::remove(release);
        fs::remove(finished);
        EXPECT_TRUE(ok("sftp_open_in_default_app", {{"path", c.path}}).is_null()) << c.path;
        ASSERT_TRUE(eventually([&] { return fs::exists(seen); })) << c.path;
        // The leading "1" proves that a path with a space arrives as a single argument.
        EXPECT_EQ(read_file(seen), "1\n" + c.opened + "\n");
        // No race here: the stub cannot touch "finished" before "release" is written below.
        EXPECT_FALSE(fs::exists(finished)) << "the reply came before the opener's end";
        write_file(release, "");
        EXPECT_TRUE(eventually([&] { return fs::exists(finished); }));
    }
    // The stub touches "finished" shortly before its shell exits, so the reaping is polled for.
    EXPECT_TRUE(eventually([] { return zombie_children() == 0; }));
}

// PATH holds just the empty bin folder, so starting the opener fails and the caller gets that
// error although the opener is not waited for.
TEST_F(DefaultAppTest, AMissingOpenerFailsTheCall) {
    ::setenv("PATH", bin.c_str(), 1);
    EXPECT_EQ(error("sftp_open_in_default_app", {{"path", (home / "x.txt").string()}}),
              "Failed to open file: No such file or directory");
}

TEST_F(LocalTest, LinuxHasNoWslDistributions) { EXPECT_EQ(ok("sftp_get_wsl_distros", {}), json::array()); }

TEST(WslRules, RegistryLinesGiveTheirLastPieceOnce) {
    // Key lines, blank lines and the closing summary give no name, and the lower-case value name
    // does not match. The Alpine row is separated by tabs and U+3000, so splitting on ASCII spaces
    // is not enough. Its literal is broken in two because a hex escape would take the following
    // "A" as another digit.
    const std::string output =
        "\r\nHKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Lxss\\{a}\r\n"
        "    DistributionName    REG_SZ    Ubuntu\r\n\r\n"
        "HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Lxss\\{b}\r\n"
        "    DistributionName    REG_SZ    Debian\r\n"
        "    DistributionName    REG_SZ    Ubuntu\r\n"
        "    distributionname    REG_SZ    lower\r\n"
        "  DistributionName\tREG_SZ\t\xe3\x80\x80"
        "Alpine \r\n"
        "End of search: 3 match(es) found.\r\n";
    EXPECT_EQ(platform::registry_distribution_names(output), (std::vector<std::string>{"Ubuntu", "Debian", "Alpine"}));
    EXPECT_TRUE(platform::registry_distribution_names("").empty());
}

TEST(WslRules, TheListingIsUtf16WhenItsSecondByteIsZero) {
    // Writes the low byte first, so "U" becomes 55 00 and an ASCII first letter puts a zero in the
    // second byte.
    auto utf16 = [](std::u16string_view text) {
        std::string bytes;
        for (char16_t unit : text) {
            bytes += static_cast<char>(unit & 0xFF);
            bytes += static_cast<char>(unit >> 8);
        }
        return bytes;
    };
    // The odd-byte row has 11 bytes: five whole units for "Arch" and its newline, then one byte
    // that forms no unit. The pair D83D DE00 combines to U+1F600, four bytes in UTF-8. In the
    // "kali" row the second byte is "b", so the text is read as UTF-8 and its bad byte becomes
    // U+FFFD.
    struct Case {
        std::string name;
        std::string bytes;
        std::vector<std::string> names;
    } cases[] = {
        {"two names with CRLF and a blank last line", utf16(u"Ubuntu\r\nDebian\r\n\r\n"), {"Ubuntu", "Debian"}},
        {"duplicates once", utf16(u"Ubuntu\nUbuntu\n"), {"Ubuntu"}},
        {"an odd last byte is dropped", utf16(u"Arch\n") + "A", {"Arch"}},
        {"an unpaired surrogate becomes U+FFFD",
         utf16(u"a\xd800"
               "b\n"),
         {"a\xef\xbf\xbd"
          "b"}},
        {"a pair is one character", utf16(u"x\xd83d\xde00\n"), {"x\xf0\x9f\x98\x80"}},
        {"a second byte that is not 0 reads as UTF-8",
         "Ubuntu-22.04\r\nkali\xff\r\n",
         {"Ubuntu-22.04", "kali\xef\xbf\xbd"}},
        {"nothing", "", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::wsl_listing_names(c.bytes), c.names) << c.name;
}

TEST(WslRules, TheWslListingRunsOnlyWhenTheRegistryNamesNone) {
    int listings = 0;
    // Counts its calls through the reference, so the test can tell whether the second source was
    // consulted at all.
    auto listing = [&listings]() -> std::optional<std::string> {
        ++listings;
        return "Fedora\n";
    };
    auto registry = [](std::optional<std::string> output) { return [output] { return output; }; };
    EXPECT_EQ(platform::wsl_distributions_from(registry("    DistributionName    REG_SZ    Ubuntu\n"), listing),
              std::vector<std::string>{"Ubuntu"});
    EXPECT_EQ(listings, 0);
    // An error text without a name row counts as no names, the same as a program that gave no
    // output; both fall through to the listing, which brings the count to 2.
    EXPECT_EQ(platform::wsl_distributions_from(registry("ERROR: The system was unable to find the key\n"), listing),
              std::vector<std::string>{"Fedora"});
    EXPECT_EQ(platform::wsl_distributions_from(registry(std::nullopt), listing), std::vector<std::string>{"Fedora"});
    EXPECT_EQ(listings, 2);
    auto none = [] { return std::optional<std::string>(); };
    EXPECT_TRUE(platform::wsl_distributions_from(none, none).empty());
}

}  // namespace
}  // namespace quillora::local_test
