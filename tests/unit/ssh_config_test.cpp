/*
 * Checks how an SSH client config becomes a list of host entries, from plain text up to the JSON a
 * command answers. The table tests work on strings in memory and compare each host as one flat
 * line, which keeps a failing case readable. The fixture tests write real files under a temporary
 * home folder and read them back, covering includes, unreadable files and file types that are
 * refused. The command tests find that home through HOME, so they change the process environment
 * and rely on a guard to put it back.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sys/stat.h>
#include <unistd.h>

#include "core/dispatcher.hpp"
#include "ssh/ssh_config.hpp"
#include "support/recording_app.hpp"

namespace quillora::ssh {
namespace {

namespace fs = std::filesystem;

// "alias|host|port|user|identity" per host, identity "null" when absent.
std::vector<std::string> summarize(const std::vector<SshConfigHost>& hosts) {
    std::vector<std::string> out;
    for (const auto& h : hosts)
        out.push_back(
            fmt::format("{}|{}|{}|{}|{}", h.alias, h.host, h.port, h.username, h.identity_file.value_or("null")));
    return out;
}

// The home folder, the .ssh folder and the login name are fixed here, so `me` in an expected line
// marks a host to which no User value applied.
std::vector<std::string> resolve(std::string_view text) {
    return summarize(resolve_ssh_config_hosts(text, fs::path("/home/me"), "/home/me/.ssh", "me"));
}

// Values are taken in file order and the first one that applies is kept, so an early `Host *`
// section beats a later, more specific one: `User admin` under `Host *` wins over `User root`
// under `Host db`. A refused value does not count as the first: `Port abc` followed by `Port 2022`
// gives 2022, and `Port 0` under db leaves room for 2200 from a later `Host *`.
TEST(SshConfigResolve, TableOfCases) {
    struct Case {
        const char* name;
        const char* text;
        // Expected lines, in the order the aliases first appear. Words with `*`, `?` or a leading
        // `!` add no line of their own, so `Host !a` alone expects an empty list.
        std::vector<std::string> hosts;
    } cases[] = {
        {"patterns are not aliases", "Host a b pat*\nHost q?\n", {"a|a|22|me|null", "b|b|22|me|null"}},
        {"negated only", "Host !a\n", {}},
        {"first spelling kept", "Host Web\nHost web\n User x\n", {"Web|Web|22|x|null"}},
        {"%h in a star section", "Host *\n HostName %h.internal\nHost db\n", {"db|db.internal|22|me|null"}},
        {"every %h replaced", "Host db\n HostName %h-%h.%h\n", {"db|db-db.db|22|me|null"}},
        {"first applying value wins", "Host *\n User admin\nHost db\n User root\n", {"db|db|22|admin|null"}},
        {"lines before the first Host apply to all",
         "User early\nPort 2022\nHost db\n User late\n Port 1\n",
         {"db|db|2022|early|null"}},
        {"first value inside a section wins", "Host db\n User one\n User two\n", {"db|db|22|one|null"}},
        {"port 0 ignored", "Host db\n Port 0\n", {"db|db|22|me|null"}},
        {"port too large ignored", "Host db\n Port 70000\n", {"db|db|22|me|null"}},
        {"port not a number ignored", "Host db\n Port abc\n", {"db|db|22|me|null"}},
        {"port with plus", "Host db\n Port +2222\n", {"db|db|2222|me|null"}},
        {"port with leading zeros", "Host db\n Port 0022\n", {"db|db|22|me|null"}},
        {"bad port leaves room for a later one", "Host db\n Port abc\n Port 2022\n", {"db|db|2022|me|null"}},
        {"quoted port", "Host db\n Port \"2022\"\n", {"db|db|2022|me|null"}},
        {"bad port falls through to a later section", "Host db\n Port 0\nHost *\n Port 2200\n", {"db|db|2200|me|null"}},
        {"port=", "Host db\nport=2200\n", {"db|db|2200|me|null"}},
        {"Port = ", "Host db\nPort = 2200\n", {"db|db|2200|me|null"}},
        {"PORT", "Host db\nPORT 2200\n", {"db|db|2200|me|null"}},
        {"comment lines and trailing comments",
         "# Host hidden\nHost db # web\n User admin # the admin\n",
         {"db|db|22|admin|null"}},
        {"# glued to a word is not a comment", "Host db\n User admin#x\n", {"db|db|22|admin#x|null"}},
        {"# inside quotes is not a comment", "Host db\n HostName \"a #b\"\n", {"db|a #b|22|me|null"}},
        {"quoted host name", "Host db\n HostName \"my host\"\n", {"db|my host|22|me|null"}},
        {"quoted alias with a blank",
         "Host \"my box\" other\n",
         {"my box|my box|22|me|null", "other|other|22|me|null"}},
        {"Match sections never apply", "Match host db\n HostName x\n User y\nHost db\n", {"db|db|22|me|null"}},
        {"negation in a section", "Host * !db\n User a\nHost db web\n", {"db|db|22|me|null", "web|web|22|a|null"}},
        {"negation is case-insensitive", "Host * !DB\n User a\nHost db\n", {"db|db|22|me|null"}},
        {"wildcards match case-insensitively",
         "Host *.EXAMPLE.com\n User w\nHost a.example.COM\n",
         {"a.example.COM|a.example.COM|22|w|null"}},
        {"identity file with ~",
         "Host db\n IdentityFile ~/.ssh/id_ed25519\n",
         {"db|db|22|me|/home/me/.ssh/id_ed25519"}},
        {"identity file quoted", "Host db\n IdentityFile \"~/my keys/k\"\n", {"db|db|22|me|/home/me/my keys/k"}},
        {"identity file ~user not expanded", "Host db\n IdentityFile ~bob/k\n", {"db|db|22|me|~bob/k"}},
        {"CRLF lines", "Host db\r\n User admin\r\n", {"db|db|22|admin|null"}},
        {"tabs and unicode blanks",
         "Host\tdb\nUser\xC2\xA0"
         "admin\n",
         {"db|db|22|admin|null"}},
        {"keyword without value skipped", "Host db\n User\n User =\n User x\n", {"db|db|22|x|null"}},
        {"unknown keywords skipped", "Host db\n ForwardAgent yes\n ProxyJump x\n", {"db|db|22|me|null"}},
    };
    // EXPECT lets the remaining rows run after a mismatch, and the row's name tells which one
    // failed.
    for (const auto& c : cases) EXPECT_EQ(resolve(c.text), c.hosts) << c.name;
}

// A pattern has to cover the whole name, ignoring case: `a*b` takes `ab`, since `*` may stand for
// nothing, but not `abc`. `?` stands for exactly one character, so `d?` refuses both `d` and
// `dbx`. In the last row a run of `a` can be shared among the stars in a great many ways and none
// ends in `b`, so a matcher that tried them one by one would take very long.
TEST(SshConfigResolve, PatternMatching) {
    struct Case {
        const char* pattern;
        const char* name;
        bool matches;
    } cases[] = {
        {"", "", true},
        {"", "a", false},
        {"!a", "a", false},
        {"*", "anything", true},
        {"*", "", true},
        {"DB", "db", true},
        {"db", "db2", false},
        {"d?", "db", true},
        {"d?", "dbx", false},
        {"d?", "d", false},
        {"*.Example.com", "a.EXAMPLE.com", true},
        {"a*b*c", "aXbYc", true},
        {"a*b", "ab", true},
        {"a*b", "abc", false},
        {"*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(match_host_pattern(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
}

TEST(SshConfigResolve, WordsAndValues) {
    // Blanks inside quotes do not split a word, while a tab outside them splits like a space.
    EXPECT_EQ(split_config_words("a \"b c\"\td"), (std::vector<std::string>{"a", "b c", "d"}));
    // A quoted word with nothing in it is dropped, not returned as an empty entry.
    EXPECT_EQ(split_config_words("\"\" x"), (std::vector<std::string>{"x"}));
    // Quotes may open and close in the middle of a word without ending it.
    EXPECT_EQ(split_config_words("a\"b c\"d"), (std::vector<std::string>{"ab cd"}));
    EXPECT_EQ(unquote_config_value("  \"x y\"  "), "x y");
    // Quotes are removed only as a pair around the whole value. A lone mark has no partner, and in
    // the next case the closing mark is not the last character, so both texts stay as they are.
    EXPECT_EQ(unquote_config_value("\""), "\"");
    EXPECT_EQ(unquote_config_value("\"a\" b"), "\"a\" b");
    std::optional<fs::path> home = fs::path("/h");
    EXPECT_EQ(expand_tilde("~", home), "/h");
    EXPECT_EQ(expand_tilde("~/k", home), "/h/k");
    // A backslash after the tilde counts as a separator too, and the result is joined with a
    // forward slash.
    EXPECT_EQ(expand_tilde("~\\k", home), "/h/k");
    EXPECT_EQ(expand_tilde("a/~/k", home), "a/~/k");
    // With no home folder known there is nothing to put in the tilde's place, so the text comes
    // back unchanged.
    EXPECT_EQ(expand_tilde("~/k", std::nullopt), "~/k");
}

// A fixture home folder on disk, removed at the end.
struct HomeFixture : ::testing::Test {
    // The process id keeps test programs running side by side apart, and the counter does the same
    // for fixtures within one process. `home` must stay declared before `ssh`, whose initial value
    // is built from it.
    fs::path home = fs::temp_directory_path() / fmt::format("ssh-config-home-{}-{}", ::getpid(), counter++);
    fs::path ssh = home / ".ssh";
    static inline int counter = 0;

    void SetUp() override { fs::create_directories(ssh); }
    void TearDown() override { fs::remove_all(home); }

    // Creates the folders on the way, so a test can name `conf.d/1.conf` directly. Binary mode
    // keeps bytes that are not valid UTF-8 as given. The temporary stream closes at the end of its
    // statement, so the file is complete before anything reads it.
    void write(const fs::path& relative, std::string_view text) {
        fs::path path = ssh / relative;
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }
    // A failed read is recorded as a test failure and then yields an empty list. ASSERT cannot be
    // used here, because it returns without a value. The streamed `error()` is evaluated only when
    // the check fails.
    std::vector<std::string> read_hosts() {
        auto hosts = read_ssh_config_hosts(home, "me");
        EXPECT_TRUE(hosts.has_value()) << hosts.error();
        return hosts ? summarize(*hosts) : std::vector<std::string>{};
    }
};

// An include is expanded where it stands, so the hosts from conf.d land between `a` and `b`, and
// `1.conf` pulls in `extra` before `2.conf` is reached. A line after an include that brought in
// hosts no longer reaches the section above it, so `a` keeps user `me`. Patterns that find nothing
// leave the section open, and `b` does get `after-missing`.
TEST_F(HomeFixture, IncludesAreReadInPlaceInPathOrder) {
    write("config",
          "Host a\n"
          "Include conf.d/*.conf\n"
          " User after-include\n"
          "Host b\n"
          "Include missing/* nothing-here\n"
          " User after-missing\n");
    write("conf.d/2.conf", "Host two\n User u2\n");
    // `extra` is looked up in the .ssh folder, not in conf.d beside the file that names it.
    write("conf.d/1.conf", "Host one\nInclude extra\n");
    write("conf.d/0.CONF", "Host upper\n");  // matched case-insensitively
    write("conf.d/skip.txt", "Host skipped\n");
    // An included file that is not UTF-8 is passed over, as is the folder `dir.conf` below,
    // although both names match the pattern. The main config is treated more strictly: there such
    // bytes are an error.
    write("conf.d/bad.conf", "Host \xff\xfe\n");
    fs::create_directories(ssh / "conf.d" / "dir.conf");
    write("extra", "Host extra\n Port 2200\n");
    EXPECT_EQ(read_hosts(), (std::vector<std::string>{"a|a|22|me|null", "upper|upper|22|me|null", "one|one|22|me|null",
                                                      "extra|extra|2200|me|null", "two|two|22|u2|null",
                                                      "b|b|22|after-missing|null"}));
}

// A full path and a path starting with the tilde are used as they resolve, without being placed
// under .ssh a second time.
TEST_F(HomeFixture, IncludeOfAbsoluteAndTildePaths) {
    write("config", fmt::format("Include {}\nInclude ~/.ssh/tilde\n", (ssh / "abs").string()));
    write("abs", "Host abs\n");
    write("tilde", "Host tilde\n");
    EXPECT_EQ(read_hosts(), (std::vector<std::string>{"abs|abs|22|me|null", "tilde|tilde|22|me|null"}));
}

TEST_F(HomeFixture, SelfIncludeStopsAfterThreeReads) {
    std::string text = "Host h\nInclude config\n";
    write("config", text);
    std::vector<SshConfigBlock> blocks;
    // Parsing starts at depth 0 and each read of the file appends one more `h` section to the same
    // `blocks`. Without a limit this text would include itself forever.
    parse_ssh_config(text, ssh, 0, home, blocks);
    int h_sections = 0;
    for (const auto& b : blocks) h_sections += b.patterns == std::vector<std::string>{"h"};
    EXPECT_EQ(h_sections, 3);
    // Three sections still make one host, because an alias is listed once.
    EXPECT_EQ(read_hosts(), (std::vector<std::string>{"h|h|22|me|null"}));
}

TEST_F(HomeFixture, MissingAndUnreadableFiles) {
    // Having no config file is an ordinary state that gives an empty list, not an error.
    EXPECT_EQ(read_hosts(), std::vector<std::string>{});

    write("config", "Host \xff\n");
    auto bad = read_ssh_config_hosts(home, "me");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(),
              fmt::format("Failed to read '{}': stream did not contain valid UTF-8", (ssh / "config").string()));

    fs::remove(ssh / "config");
    fs::create_directories(ssh / "config");
    auto folder = read_ssh_config_hosts(home, "me");
    ASSERT_FALSE(folder.has_value());
    EXPECT_EQ(folder.error(), fmt::format("Failed to read '{}': Is a directory", (ssh / "config").string()));

    // A FIFO would wait for a writer forever, a device would never end: both are refused at once.
    fs::remove(ssh / "config");
    ASSERT_EQ(::mkfifo((ssh / "config").c_str(), 0600), 0);
    auto fifo = read_ssh_config_hosts(home, "me");
    ASSERT_FALSE(fifo.has_value());
    EXPECT_EQ(fifo.error(), fmt::format("Failed to read '{}': Not a regular file", (ssh / "config").string()));
    fs::remove(ssh / "config");
    // The link is followed to what it points at, so a link to a device is refused like the device
    // itself.
    fs::create_symlink("/dev/zero", ssh / "config");
    auto device = read_ssh_config_hosts(home, "me");
    ASSERT_FALSE(device.has_value());
    EXPECT_EQ(device.error(), fmt::format("Failed to read '{}': Not a regular file", (ssh / "config").string()));
}

// Saves and restores the variables a test changes.
struct EnvGuard {
    // The value each variable had before its first change. An empty optional means it was not set
    // at all, which differs from being set to an empty text.
    std::map<std::string, std::optional<std::string>> saved;
    void set(const std::string& name, const char* value) {
        // Only the first change records a value. Otherwise a test that sets USERNAME twice would
        // end by restoring its own first value.
        if (!saved.contains(name)) {
            const char* old = std::getenv(name.c_str());
            // The text is copied, since the pointer from getenv may stop being valid once the
            // variable changes.
            saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        if (value)
            ::setenv(name.c_str(), value, 1);
        else
            ::unsetenv(name.c_str());
    }
    ~EnvGuard() {
        // `set` finds each of these names already saved, so it adds nothing to the map while the
        // loop walks it.
        for (auto& [name, value] : saved) set(name, value ? value->c_str() : nullptr);
    }
};

// USER is tried first, with blanks trimmed. It gives way to USERNAME when it is unset or not
// UTF-8, but not when it is merely blank: two spaces with `bob` in USERNAME give `root`.
TEST(SshConfigLogin, DefaultLoginName) {
    struct Case {
        const char* user;
        const char* username;
        const char* expected;
    } cases[] = {
        {" alice ", "bob", "alice"}, {nullptr, "bob", "bob"},    {nullptr, nullptr, "root"},
        {"  ", "bob", "root"},       {"\xff", "carol", "carol"}, {nullptr, " ", "root"},
    };
    for (const auto& c : cases) {
        // Made anew in each round, so one row's variables are put back before the next row sets
        // its own.
        EnvGuard env;
        env.set("USER", c.user);
        env.set("USERNAME", c.username);
        EXPECT_EQ(default_login_name(), c.expected) << (c.user ? c.user : "<unset>");
    }
}

// The reply reaches the page as JSON text: a home folder whose name is not UTF-8 shows lossily.
TEST_F(HomeFixture, AnErrorNamingAHomeThatIsNotUtf8StaysValidText) {
    const fs::path odd_home = home / "h\xff";
    // A folder in place of the config file forces an error that names the path.
    fs::create_directories(odd_home / ".ssh" / "config");
    EnvGuard env;
    env.set("HOME", odd_home.c_str());
    AppState state;
    testing::RecordingApp app;
    CommandReply reply = quillora::invoke(state, app, "ssh_list_config_hosts", std::string_view("{}"));
    ASSERT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, fmt::format("Failed to read '{}/h\xEF\xBF\xBD/.ssh/config': Is a directory", home.string()));
}

TEST_F(HomeFixture, CommandAnswersTheHostsAsJson) {
    write("config", "Host db\n HostName db.example\n Port 2022\n IdentityFile ~/.ssh/k\nHost web\n User www\n");
    EnvGuard env;
    env.set("HOME", home.c_str());
    // With USER gone the login name comes from USERNAME. It fills in only for `db`, because `web`
    // has a User of its own.
    env.set("USER", nullptr);
    env.set("USERNAME", "fromusername");
    AppState state;
    testing::RecordingApp app;
    CommandReply reply = quillora::invoke(state, app, "ssh_list_config_hosts", std::string_view("{}"));
    ASSERT_TRUE(reply.ok) << reply.error;
    // The whole text is compared, so the order of the fields counts and an absent identity file
    // has to appear as null. The doubled braces are how fmt writes a single one.
    EXPECT_EQ(reply.json,
              fmt::format(R"([{{"alias":"db","host":"db.example","port":2022,"username":"fromusername",)"
                          R"("identity_file":"{}"}},)"
                          R"({{"alias":"web","host":"web","port":22,"username":"www","identity_file":null}}])",
                          (ssh / "k").string()));

    env.set("USERNAME", nullptr);
    reply = quillora::invoke(state, app, "ssh_list_config_hosts", std::string_view("{}"));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_NE(reply.json.find(R"("username":"root")"), std::string::npos) << reply.json;

    fs::remove(ssh / "config");
    reply = quillora::invoke(state, app, "ssh_list_config_hosts", std::string_view("{}"));
    ASSERT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.json, "[]");
}

}  // namespace
}  // namespace quillora::ssh
