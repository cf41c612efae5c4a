// Remote search without a server: the query reader, the limits, the searched folder, the command
// line run by a real local shell with hostile queries, and the reading of the command's output.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

#include "core/json.hpp"
#include "core/text.hpp"
#include "core/remote_paths.hpp"
#include "remote/search.hpp"

namespace quillora {
namespace {

namespace fs = std::filesystem;

// Checks each stage of a search on literal input, then chains the stages over real files. The
// plain tests call one function per table row or sample output. SearchCommand lays out a scratch
// folder, and its search() takes a query through the limits, the command builder, a shell, UTF-8
// cleaning and the parser. The same limits and base reach both the builder and the parser, so the
// two must agree on them. Files have to be written before search() runs, because the command reads
// the disk.
Result<RemoteSearchQuery> read(std::string_view text) { return read_remote_search_query(json::parse(text)); }

TEST(SearchQuery, ReadsObjectsAndArrays) {
    auto full = read(R"({"search_id":"s1","session_id":"ssh-1","base_path":"/srv","query":"a b","search_type":"content",
                        "case_sensitive":true,"max_depth":3,"max_results":7,"other":1})");
    ASSERT_TRUE(full) << full.error();
    EXPECT_EQ(full->search_id, "s1");
    EXPECT_EQ(full->session_id, "ssh-1");
    EXPECT_EQ(full->base_path, "/srv");
    EXPECT_EQ(full->query, "a b");
    EXPECT_TRUE(is_content_search(*full));
    EXPECT_TRUE(full->case_sensitive);
    EXPECT_EQ(full->max_depth, 3u);
    EXPECT_EQ(full->max_results, 7u);

    // A null and a missing key read alike: search_id and max_depth are null here, max_results is
    // absent, and all three come out unset. An empty base_path is accepted by the reader.
    auto bare = read(R"({"session_id":"s","base_path":"","query":"q","search_type":"name","case_sensitive":false,
                        "search_id":null,"max_depth":null})");
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_FALSE(bare->search_id);
    EXPECT_FALSE(bare->max_depth);
    EXPECT_FALSE(bare->max_results);
    EXPECT_FALSE(is_content_search(*bare));

    // The array form goes by position, in the order search_id, session_id, base_path, query,
    // search_type, case_sensitive, max_depth, max_results. The null is therefore the depth and 9
    // the result limit.
    auto array = read(R"(["id","s","/b","q","Content",false,null,9])");
    ASSERT_TRUE(array) << array.error();
    EXPECT_EQ(array->search_id, "id");
    EXPECT_EQ(array->max_results, 9u);
    EXPECT_FALSE(is_content_search(*array)) << "only the exact word selects a content search";
}

TEST(SearchQuery, IllFormedQueriesFailNamingTheProblem) {
    // Each problem is only a fragment of the expected error, so the wording around it may change.
    // The first two rows leave out a required key, and the last is neither an object nor an array.
    const struct {
        const char* json;
        const char* problem;
    } cases[] = {
        {R"({"session_id":"s","base_path":"/","query":"q","search_type":"name"})", "case_sensitive"},
        {R"({"base_path":"/","query":"q","search_type":"name","case_sensitive":true})", "session_id"},
        {R"({"session_id":"s","base_path":"/","query":5,"search_type":"name","case_sensitive":true})",
         "integer `5`, expected a string"},
        {R"({"session_id":"s","base_path":"/","query":"q","search_type":"name","case_sensitive":"yes"})",
         "string \"yes\", expected a boolean"},
        {R"({"session_id":"s","base_path":"/","query":"q","search_type":"name","case_sensitive":true,"max_depth":-1})",
         "integer `-1`, expected u64"},
        {R"({"session_id":"s","base_path":"/","query":"q","search_type":"name","case_sensitive":true,"max_results":1.5})",
         "floating point `1.5`, expected u64"},
        {R"({"session_id":null,"base_path":"/","query":"q","search_type":"name","case_sensitive":true})",
         "null, expected a string"},
        {R"("text")", "RemoteSearchQuery"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        auto query = read(c.json);
        // ASSERT ends the test at the first row that reads successfully, so error() is asked only
        // of a failed result.
        ASSERT_FALSE(query);
        EXPECT_NE(query.error().find(c.problem), std::string::npos) << query.error();
    }
}

TEST(SearchQuery, EffectiveLimits) {
    // Rows list results, depth, then the two expected values. Unset limits become 200 and 5, while
    // 1000 and 40 are cut to 500 and 15. Zero counts as a given value and stays zero instead of
    // turning into the default.
    const struct {
        std::optional<std::uint64_t> results, depth;
        std::uint64_t want_results, want_depth;
    } cases[] = {
        {std::nullopt, std::nullopt, 200, 5}, {1000, 40, 500, 15}, {500, 15, 500, 15}, {0, 0, 0, 0}, {3, 2, 3, 2},
    };
    for (const auto& c : cases) {
        RemoteSearchQuery query;
        query.max_results = c.results;
        query.max_depth = c.depth;
        auto limits = effective_search_limits(query);
        EXPECT_EQ(limits.results, c.want_results);
        EXPECT_EQ(limits.depth, c.want_depth);
    }
}

TEST(SearchQuery, SearchedFolder) {
    // Blank text means the root, outer spaces go, and backslashes turn into slashes. A trailing
    // slash is kept.
    const std::pair<const char*, const char*> cases[] = {
        {"", "/"}, {"   ", "/"}, {" /srv/app ", "/srv/app"}, {"\\srv\\app\\", "/srv/app/"}, {"/srv/", "/srv/"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(search_base(in), want) << "[" << in << "]";
}

// ---- the command line, run by a local shell ------------------------------------------------

std::string run_shell(const std::string& command) {
    std::string out;
    // popen runs the text through the system's sh and returns its standard output only; error
    // messages do not mix with the hits.
    FILE* pipe = ::popen(command.c_str(), "r");
    // A shell that cannot start gives empty text, which looks the same as a search without hits.
    if (!pipe) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

class SearchCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs running side by side apart. Tests within one process
        // share the path, so leftovers are cleared before the folders are made.
        root_ = fs::temp_directory_path() / ("quillora-search-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "sub" / ".git");
        fs::create_directories(root_ / "node_modules");
    }
    void TearDown() override { fs::remove_all(root_); }

    // An ofstream creates no folders and a failed open goes unreported, so the parent folder must
    // already exist.
    void write(const fs::path& relative, const std::string& text) { std::ofstream(root_ / relative) << text; }

    std::vector<RemoteSearchMatch> search(const std::string& text, bool content, bool case_sensitive = true,
                                          std::string base = {}) {
        RemoteSearchQuery query;
        query.query = text;
        query.search_type = content ? "content" : "name";
        query.case_sensitive = case_sensitive;
        if (base.empty()) base = root_.string();
        const auto limits = effective_search_limits(query);
        const auto command = build_remote_search_command(query, base, limits);
        const auto output = sanitize_utf8(run_shell(command));
        // find and grep begin each path with the folder operand they were given, so the parser
        // gets the base as command_operand spells it.
        return parse_search_output(output, content, command_operand(base), limits.results);
    }

    static std::vector<std::string> names(const std::vector<RemoteSearchMatch>& matches) {
        std::vector<std::string> out;
        for (const auto& m : matches) out.push_back(m.filename);
        // find promises no order, so names are sorted before comparing. Duplicates stay, and a
        // file reported twice fails the test.
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root_;
};

// Hostile queries reach find and grep as one literal argument: nothing runs, nothing is an option.
TEST_F(SearchCommand, HostileQueriesStayLiteral) {
    // Three of the queries try to create this file, so its existence would show that the shell ran
    // part of a query.
    const std::string marker = (root_ / "ran").string();
    const std::string hostile[] = {
        "it's",
        "'; touch " + marker + "; '",
        "$(touch " + marker + ")",
        "`touch " + marker + "`",
        "-delete",
        "--help",
        "a\nb",
        "\"q\"",
    };
    for (const auto& text : hostile) {
        SCOPED_TRACE(text);
        write("sub/" + std::string(text == "a\nb" ? "a_b" : "x") + ".txt", "line with " + text + " inside\n");
        auto by_content = search(text, true);
        // Both kinds of search run before the marker is looked for, so one check covers both
        // command lines.
        auto by_name = search(text, false);
        EXPECT_FALSE(fs::exists(marker));
        EXPECT_TRUE(fs::exists(root_ / "sub")) << "-delete must not act";
        // The query with a line feed is split over two lines of the file, so no single matching
        // line can be expected for it.
        if (text.find('\n') == std::string::npos) {
            ASSERT_EQ(by_content.size(), 1u);
            EXPECT_EQ(by_content[0].line_content, "line with " + text + " inside");
        }
        // Neither x.txt nor a_b.txt contains any of the queries, so a hit here would mean a query
        // was not taken literally.
        EXPECT_TRUE(by_name.empty());
        fs::remove(root_ / "sub/x.txt");
        fs::remove(root_ / "sub/a_b.txt");
    }
    // A file whose name holds the quote is found by a name search for the quote.
    write("sub/it's.conf", "");
    EXPECT_EQ(names(search("'", false)), std::vector<std::string>{"it's.conf"});
}

TEST_F(SearchCommand, NamePatternsCaseAndPrunedFolders) {
    write("sub/App.conf", "");
    write("sub/app.conf.bak", "");
    write("sub/.git/config.conf", "");
    write("node_modules/x.conf", "");
    // Three files end in .conf, but those under .git and node_modules are skipped, which leaves
    // one.
    EXPECT_EQ(names(search("*.conf", false)), std::vector<std::string>{"App.conf"}) << "a wildcard matches whole names";
    // Without a wildcard the query matches anywhere in a name. Ignoring case finds both files; the
    // next check respects case and loses App.conf.
    EXPECT_EQ(names(search("app", false, false)), (std::vector<std::string>{"App.conf", "app.conf.bak"}));
    EXPECT_EQ(names(search("app", false, true)), std::vector<std::string>{"app.conf.bak"});
    // A base that looks like an option is still the folder searched.
    fs::create_directories(root_ / "-name");
    write("-name/deep.conf", "");
    auto cwd = fs::current_path();
    // The relative base resolves only from root_, and the shell inherits this working directory.
    // It is restored before the ASSERT, which could leave the test early, and before TearDown
    // deletes the folder.
    fs::current_path(root_);
    auto found = search("deep", false, true, "-name");
    fs::current_path(cwd);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].filename, "deep.conf");
}

// ---- reading the output --------------------------------------------------------------------

TEST(SearchOutput, ContentLines) {
    // Six lines give four hits: the empty line and the one without a colon are dropped. A number
    // field that is not numeric, such as x1, keeps the hit but leaves line_number unset, while +7
    // reads as 7.
    const std::string out =
        "/srv/app/a.txt:12:  key: value  \n"
        "/srv/app/b.txt:x1:text\n"
        "/srv/app/one-colon\n"
        "\n"
        "/srv/app/c.txt:+7:plus\n"
        "/srv/app/d:e.txt:3:cut\n";
    auto m = parse_search_output(out, true, "/srv/app", 200);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].path, "/srv/app/a.txt");
    EXPECT_EQ(m[0].filename, "a.txt");
    EXPECT_EQ(m[0].line_number, 12u);
    EXPECT_EQ(m[0].line_content, "key: value");
    EXPECT_FALSE(m[0].is_dir);
    EXPECT_FALSE(m[0].size);
    EXPECT_EQ(m[1].line_number, std::nullopt);
    EXPECT_EQ(m[2].line_number, 7u);
    // In d:e.txt:3:cut the path ends at d, e.txt takes the place of the number, and 3:cut remains
    // as the text.
    EXPECT_EQ(m[3].path, "/srv/app/d") << "a path is cut at its first colon";
    EXPECT_EQ(m[3].line_content, "3:cut");
}

TEST(SearchOutput, NameLinesLimitsAndOddNames) {
    // Five lines hold four names: feed.conf does not start with the base /b, so it is joined to
    // the line before it.
    const std::string raw = "/b/x.conf\n/b/line\nfeed.conf\n/b/bad\xff\xfe.conf\n/b/c.conf\n";
    auto m = parse_search_output(sanitize_utf8(raw), false, "/b", 200);
    ASSERT_EQ(m.size(), 4u);
    EXPECT_EQ(m[0].path, "/b/x.conf");
    EXPECT_EQ(m[3].path, "/b/c.conf");
    EXPECT_EQ(m[1].path, "/b/line\nfeed.conf") << "a name with a line feed stays one hit";
    EXPECT_EQ(m[1].filename, "line\nfeed.conf");
    // The bytes ff and fe are not valid UTF-8, and each is replaced by its own U+FFFD.
    EXPECT_EQ(m[2].filename, "bad\xEF\xBF\xBD\xEF\xBF\xBD.conf");
    EXPECT_FALSE(m[2].line_number);
    EXPECT_FALSE(m[2].line_content);

    // The limit counts hits, and 0 means none, not unlimited.
    EXPECT_EQ(parse_search_output(raw, false, "/b", 2).size(), 2u);
    EXPECT_TRUE(parse_search_output(raw, false, "/b", 0).empty());
    EXPECT_EQ(parse_search_output("noslash\n", false, "", 5).at(0).filename, "noslash");
}

// Every command reads "\" in a remote path as "/", so such a hit would lead out of its folder.
TEST(SearchOutput, PathsHoldingABackslashAreLeftOut) {
    // With slashes the first path would read /b/../../x.conf, above the base. The second would
    // stay below /b but name another file, /b/a/b/y.conf, and is dropped too.
    const std::string out = "/b/..\\..\\x.conf:2:text\n/b/a\\b/y.conf:3:text\n/b/ok.conf:1:text\n";
    auto m = parse_search_output(out, true, "/b", 200);
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].path, "/b/ok.conf");
}

}  // namespace
}  // namespace quillora
