// The embedded asset table and the way request paths find their files.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "shell/app_context.hpp"
#include "shell/assets.hpp"

namespace quillora::shell {
namespace {

// Packs short texts with Brotli into small asset tables and checks which file a request path
// reaches, what happens when a file is damaged or the entry page is absent, and which hashes a
// page gets. The fixture owns the blob and lists, and its data refers to them, so the fixture has
// to stay in place while a table uses it. Later tests turn to the table built into the program:
// its hashes are compared with the page policy, and its scripts are searched to see what the first
// screen loads.
std::vector<std::uint8_t> compress(std::string_view text) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    // Goes in as the room in the buffer and comes back as the compressed length, which the resize
    // below trims to.
    std::size_t size = out.size();
    // An EXPECT, because gtest's ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    EXPECT_TRUE(BrotliEncoderCompress(BROTLI_DEFAULT_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

// A small table built the way the generator builds the real one.
struct Fixture {
    std::vector<std::uint8_t> blob;
    std::vector<AssetEntry> entries;
    std::vector<std::string_view> scripts{"'sha256-script-a'", "'sha256-script-b'"};
    // Each page names a start and a count in page_hashes: {"/index.html", 1, 1} takes one hash
    // from position 1, 'sha256-page-index'.
    std::vector<PageHashEntry> pages{{"/200.html", 0, 1}, {"/index.html", 1, 1}};
    std::vector<std::string_view> page_hashes{"'sha256-page-200'", "'sha256-page-index'"};
    AssetData data;

    using Files = std::vector<std::pair<std::string_view, std::string_view>>;
    explicit Fixture(const Files& files) {
        for (auto [path, text] : files) {
            auto packed = compress(text);
            // Must come before the insert, since the blob's size at this point is the new file's
            // offset. With a first file packed to 9 bytes, the second gets offset 9.
            entries.push_back({path, blob.size(), packed.size(), text.size()});
            blob.insert(blob.end(), packed.begin(), packed.end());
        }
        // Reorders only the entries; the packed bytes stay in the order given, and each entry
        // still finds its own through its offset.
        std::sort(entries.begin(), entries.end(), [](auto& a, auto& b) { return a.path < b.path; });
        // Built last, because appending to the vectors above can move their storage and leave
        // earlier references dangling.
        data = AssetData{entries, blob, scripts, pages, page_hashes};
    }
};

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The name as it stands, the name with .html and the folder's index.html can each answer; a
// trailing slash is ignored. Anything else, such as another letter case or a malformed escape,
// gets the entry page.
TEST(ShellAssets, RequestPathsResolveToTheirFileOrTheEntryPage) {
    Fixture f(Fixture::Files{{"/index.html", "entry"},
                             {"/about.html", "about"},
                             {"/docs/index.html", "docs"},
                             {"/a b.txt", "blank"},
                             {"/assets/app.js", "js"},
                             {"/Upper.txt", "upper"}});
    EmbeddedAssetTable table(f.data);
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"/", "/index.html"},           {"", "/index.html"},
        {"/index.html", "/index.html"}, {"/about", "/about.html"},
        {"/about/", "/about.html"},     {"/docs", "/docs/index.html"},
        {"/a%20b.txt", "/a b.txt"},     {"/assets/app.js", "/assets/app.js"},
        {"/upper.txt", "/index.html"},  {"/some/route/of/the/app", "/index.html"},
        {"/404.html", "/index.html"},   {"/%zz", "/index.html"},
    };
    for (auto [request, served] : cases) {
        auto found = resolve_asset(table, request);
        ASSERT_TRUE(found) << request;
        EXPECT_EQ(found->path, served) << request;
    }
    // The loop compares paths only; this shows that the bytes come from the same entry, already
    // decompressed.
    EXPECT_EQ(text_of(resolve_asset(table, "/docs")->bytes), "docs");
}

// The fallback is itself a lookup of /index.html, so without that file an unmatched path finds
// nothing, while an exact match still works.
TEST(ShellAssets, NothingAnswersWithoutAnEntryPage) {
    Fixture f(Fixture::Files{{"/app.js", "js"}});
    EmbeddedAssetTable table(f.data);
    EXPECT_FALSE(resolve_asset(table, "/"));
    EXPECT_TRUE(resolve_asset(table, "/app.js"));
}

TEST(ShellAssets, ADamagedBlobCountsAsMissing) {
    Fixture f(Fixture::Files{{"/index.html", "entry"}, {"/x.js", "some script text"}});
    // Finds the entry by path, since the fixture sorted them, and flips every bit of a byte in the
    // middle of its packed data. The other file's bytes stay intact, so the fallback can still be
    // served.
    for (auto& e : f.entries)
        if (e.path == "/x.js") f.blob[e.offset + e.size / 2] ^= 0xff;
    EmbeddedAssetTable table(f.data);
    EXPECT_FALSE(table.get("/x.js"));
    EXPECT_EQ(resolve_asset(table, "/x.js")->path, "/index.html");
}

TEST(ShellAssets, PercentEscapesAndInvalidUtf8) {
    // The outer slashes go and the escapes are decoded: %2F becomes a slash inside the path and
    // %41 becomes A.
    EXPECT_EQ(normalize_request_path("/a%2Fb%41/"), "a/bA");
    // The byte FF cannot occur in UTF-8, so it turns into U+FFFD, whose three bytes are EF BF BD.
    EXPECT_EQ(normalize_request_path("/x%ff"), "x\xEF\xBF\xBD");
    // A percent sign without two hex digits after it stays as text.
    EXPECT_EQ(normalize_request_path("/50%"), "50%");
}

TEST(ShellAssets, PageHashesAreTheScriptHashesAndThePagesOwn) {
    Fixture f(Fixture::Files{{"/index.html", "entry"}});
    EmbeddedAssetTable table(f.data);
    using V = std::vector<std::string_view>;
    EXPECT_EQ(table.page_hashes("/index.html"), (V{"'sha256-script-a'", "'sha256-script-b'", "'sha256-page-index'"}));
    // The fixture holds no /200.html file, yet its hash is found: hashes are looked up in the page
    // list, not among the files.
    EXPECT_EQ(table.page_hashes("/200.html"), (V{"'sha256-script-a'", "'sha256-script-b'", "'sha256-page-200'"}));
    EXPECT_EQ(table.page_hashes("/other.html"), (V{"'sha256-script-a'", "'sha256-script-b'"}));
}

TEST(ShellAssets, ContentTypesFollowTheExtension) {
    EXPECT_EQ(content_type_for("/index.html"), "text/html");
    EXPECT_EQ(content_type_for("/assets/a.js"), "text/javascript");
    EXPECT_EQ(content_type_for("/assets/a.css"), "text/css");
    EXPECT_EQ(content_type_for("/icon.png"), "image/png");
    EXPECT_EQ(content_type_for("/file.unknown"), "application/octet-stream");
}

// The table this build embeds: every path decompresses, the entry pages exist and every script's
// hash is in the policy of every page.
TEST(ShellAssets, TheEmbeddedInterface) {
    EmbeddedAssetTable table(embedded_asset_data());
    auto files = table.list();
    ASSERT_EQ(files.size(), table.size());
    auto index = table.get("/index.html");
    ASSERT_TRUE(index);
    EXPECT_EQ(table.get("/404.html"), index);
    auto other = table.get("/200.html");
    ASSERT_TRUE(other);
    EXPECT_NE(other, index);
    const auto& data = embedded_asset_data();
    std::size_t scripts = 0;
    // Adds one for each path that ends in .js, as the bool counts as 0 or 1.
    for (const auto& [path, bytes] : files) scripts += path.ends_with(".js");
    EXPECT_EQ(data.script_hashes.size(), scripts);
    // The import map, the runtime settings and the build record.
    EXPECT_EQ(table.page_hashes("/index.html").size(), scripts + 3);

    auto context = build_app_context(table);
    const std::string policy = context.page_policy("/index.html");
    for (auto h : table.page_hashes("/index.html")) EXPECT_NE(policy.find(h), std::string::npos) << h;
    // The two pages have different hashes of their own, so one policy cannot serve both.
    EXPECT_NE(context.page_policy("/200.html"), policy);
}

// A missing file reads as empty text, which callers must check for, or searches in it would find
// nothing and seem to pass.
std::string text_of(const EmbeddedAssetTable& table, const std::string& path) {
    auto bytes = table.get(path);
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The entry page names every script of the first load as a module script, so each is fetched once,
// beside the main script (the engine fetches a module preload of our scheme, then the module again
// on import, after the script that imports it was read). The first load holds none of the code of
// what the first screen does not show.
TEST(ShellAssets, TheFirstScreenLoadsOnlyItsOwnScripts) {
    EmbeddedAssetTable table(embedded_asset_data());
    const std::string page = text_of(table, "/index.html");
    ASSERT_FALSE(page.empty());
    EXPECT_EQ(page.find("modulepreload"), std::string::npos);

    std::set<std::string> named;
    const std::regex module_script(R"re(<script type="module" crossorigin src="(/assets/[^"]+\.js)"></script>)re");
    for (std::sregex_iterator m(page.begin(), page.end(), module_script), end; m != end; ++m) named.insert((*m)[1]);
    ASSERT_FALSE(named.empty());

    // A static import names a sibling in the assets folder; a lazy one is a call with a template text.
    const std::regex static_import(R"re((?:from|import)\s*"\./([\w.-]+\.js)")re");
    std::string first_load;
    std::size_t imports = 0;
    for (const auto& script : named) {
        // Kept in a variable because the regex iterators below point into it; a temporary would be
        // gone before the loop ran.
        const std::string code = text_of(table, script);
        ASSERT_FALSE(code.empty()) << script;
        first_load += code;
        // An import of "./a.js" must appear on the page as /assets/a.js. As this holds for every
        // script on the page, first_load also covers whatever those scripts import statically, at
        // any depth.
        for (std::sregex_iterator m(code.begin(), code.end(), static_import), end; m != end; ++m, ++imports)
            EXPECT_TRUE(named.count("/assets/" + (*m)[1].str()))
                << script << " imports " << (*m)[1] << ", not on the page";
    }
    // Fails if the pattern stops matching the built code, when the loop above would check nothing.
    EXPECT_GT(imports, 0u) << "the main script imports the component runtime";

    std::string everything;
    for (const auto& [path, bytes] : table.list())
        if (path.ends_with(".js")) everything.append(bytes.begin(), bytes.end());
    const std::pair<std::string_view, std::string_view> later[] = {
        {"xterm-screen", "the terminal widget"},
        {"cm-scroller", "the code editor"},
        {"settings-dialog", "the settings dialog"},
        {"master-password-dialog", "the master-password dialog"},
        {"Error in concurrent transfer", "the transfer queue"},
    };
    for (auto [marker, what] : later) {
        // Guards the next check: a marker that was renamed would be absent from the first load
        // too, and prove nothing.
        EXPECT_NE(everything.find(marker), std::string::npos) << what << " is not in the interface at all";
        EXPECT_EQ(first_load.find(marker), std::string::npos) << what << " is in the first load";
    }
}

}  // namespace
}  // namespace quillora::shell
