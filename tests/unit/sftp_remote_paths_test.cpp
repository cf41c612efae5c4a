// The pure rules on remote path texts and the order of folder requests.
#include <gtest/gtest.h>

#include <set>

#include "sftp/ops/folder_plan.hpp"
#include "core/remote_paths.hpp"

namespace quillora {
namespace {

// Cleaning trims whitespace, including the no-break space, and turns backslashes into slashes, but
// keeps doubled slashes. Folder form also drops trailing slashes, so the root becomes "" and code
// that appends "/" and a name still gets one slash.
TEST(RemotePaths, CleaningAndFolderForm) {
    struct Case {
        const char* path;
        const char* cleaned;
        const char* folder;
    };
    for (const Case& c : {
             Case{"\\srv\\data\\", "/srv/data/", "/srv/data"},
             Case{"  /srv/site  ", "/srv/site", "/srv/site"},
             Case{"\u00a0/a//b//\t", "/a//b//", "/a//b"},
             Case{"/", "/", ""},
             Case{"///", "///", ""},
             Case{"   ", "", ""},
             Case{"docs\\", "docs/", "docs"},
         }) {
        EXPECT_EQ(clean_remote_path(c.path), c.cleaned) << c.path;
        EXPECT_EQ(remote_folder_form(c.path), c.folder) << c.path;
    }
}

// A slash is added only where the folder lacks one, and a relative folder stays relative.
TEST(RemotePaths, JoiningEntriesOntoTheirFolder) {
    EXPECT_EQ(join_remote_path("/srv/site", "a"), "/srv/site/a");
    EXPECT_EQ(join_remote_path("/srv/site/", "a"), "/srv/site/a");
    EXPECT_EQ(join_remote_path("/", "etc"), "/etc");
    EXPECT_EQ(join_remote_path("docs", "x"), "docs/x");
}

TEST(RemotePaths, FolderPrefixesFromTheTop) {
    using V = std::vector<std::string>;
    EXPECT_EQ(remote_dir_prefixes("/srv/www/site"), (V{"/srv", "/srv/www", "/srv/www/site"}));
    EXPECT_EQ(remote_dir_prefixes("a/b"), (V{"a", "a/b"}));
    // The empty segment between the doubled slashes yields its own prefix "/a/". The next name is
    // added to that without another slash, giving "/a/b" and not "/a//b".
    EXPECT_EQ(remote_dir_prefixes("/a//b"), (V{"/a", "/a/", "/a/b"}));
    EXPECT_EQ(remote_dir_prefixes("top"), (V{"top"}));
}

TEST(RemotePaths, MoveDestinations) {
    struct Case {
        const char* source;  // cleaned
        const char* target;  // folder form
        std::optional<std::string> destination;
        bool inside;
    };
    // The destination is the target, a slash and the source's last name. Moving "/a" to "/a/b"
    // gives "/a/b/a", which lies below "/a" and is flagged; "/a/ab" does not lie below "/ab". A
    // trailing slash on the source changes neither the name nor the result.
    for (const Case& c : {
             Case{"/a", "/a/b", "/a/b/a", true},
             Case{"/a", "/a", "/a/a", true},
             Case{"/ab", "/a", "/a/ab", false},
             Case{"/a/b", "", "/b", false},
             Case{"/a/b/", "/t", "/t/b", false},
             Case{"/a/", "/a/x", "/a/x/a", true},
             Case{"/", "/t", std::nullopt, false},
             Case{"", "/t", std::nullopt, false},
         }) {
        // The root and the empty path have no last name, so they have no destination either. The
        // assertion must come first, because the expected destination is dereferenced below.
        const auto name = remote_item_name(c.source);
        ASSERT_EQ(name.has_value(), c.destination.has_value()) << c.source;
        if (!name) continue;
        const auto destination = destination_in_folder(c.target, *name);
        EXPECT_EQ(destination, *c.destination) << c.source;
        EXPECT_EQ(is_inside_own_folder(c.source, destination), c.inside) << c.source << " -> " << destination;
    }
    // The last segment is returned literally; ".." is not folded away.
    EXPECT_EQ(remote_item_name("x/.."), "..");
}

TEST(RemotePaths, SymlinkTargetsJoinAndFold) {
    struct Case {
        const char* link;
        const char* target;
        const char* resolved;
    };
    // A relative target starts at the link's parent, and a trailing slash on the link does not
    // count as a further level. For "/a/b" the start is "/a": the first ".." reaches "/", and the
    // other three stay there. A link without a leading slash is resolved as if it lay under the
    // root.
    for (const Case& c : {
             Case{"/srv/app/current", "releases/blue", "/srv/app/releases/blue"},
             Case{"/srv/app/current", "../shared", "/srv/shared"},
             Case{"/srv/app/current", "/opt/data/", "/opt/data"},
             Case{"/srv/app/current", "./x/./y", "/srv/app/x/y"},
             Case{"/top", "t", "/t"},
             Case{"current", "blue", "/blue"},
             Case{"/srv/app/current/", "blue", "/srv/app/blue"},
             Case{"/a/b", "../../../..", "/"},
             Case{"/srv/app/bin", "..\\lib", "/srv/lib"},
             Case{"docs/current", "blue", "/docs/blue"},
             Case{" /srv/app/current ", "  releases//blue  ", "/srv/app/releases/blue"},
         }) {
        EXPECT_EQ(resolve_symlink_target(c.link, c.target), c.resolved) << c.link << " + " << c.target;
    }
}

TEST(RemotePaths, SliceBeforeMatch) {
    // The é takes bytes 8 and 9, so the last slash is at offset 10. Offsets count bytes, and a cut
    // at 9 would leave half a character.
    const std::string path = "/dst/caf\xC3\xA9/file";
    EXPECT_EQ(slice_before_match(path, path.rfind('/')), "/dst/caf\xC3\xA9");
    EXPECT_EQ(slice_before_match(path, 0), "");
    EXPECT_EQ(slice_before_match(path, std::nullopt), std::nullopt);
    EXPECT_EQ(slice_before_match(path, 9), std::nullopt);  // inside the two bytes of "é"
    // An offset past the end is rejected, not clamped to the length.
    EXPECT_EQ(slice_before_match(path, path.size() + 1), std::nullopt);
}

// A server's folders: MKDIR succeeds when the parent exists and the folder does not.
struct FakeServer {
    // Must hold "/" and "." for top-level folders to be creatable, because mkdir looks the parent
    // up here.
    std::set<std::string> folders;
    std::set<std::string> refused;  // folders the server will not make
    // Failed requests are recorded too, so a test sees each attempt in order.
    std::vector<std::string> requests;

    // Returns the error text, or nothing on success. An existing folder is checked first, so it
    // answers "Failure" even if its parent is absent from the set.
    std::optional<std::string> mkdir(const std::string& path) {
        requests.push_back(path);
        if (folders.contains(path)) return "Failure";
        if (refused.contains(path)) return "Permission denied";
        const auto slash = path.rfind('/');
        // A name without a slash belongs to ".", and one whose only slash is the first belongs to
        // "/", where substr would give an empty parent. For "/a/" the parent is "/a", so it can be
        // made as an entry of its own.
        const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        if (!folders.contains(parent)) return "No such file";
        folders.insert(path);
        return std::nullopt;
    }

    // Drives the plan as the SFTP and FTP sides do.
    std::vector<std::pair<std::string, std::string>> run(std::vector<std::string> paths) {
        // Each folder is answered before the next is asked for, since the answer decides whether
        // parent folders come next. The unmade list is read once the plan has run out.
        FolderPlan plan(std::move(paths));
        while (auto folder = plan.next()) plan.answer(mkdir(*folder));
        return plan.unmade();
    }
};

TEST(FolderPlan, RequestsComeInTheirOrder) {
    using V = std::vector<std::string>;
    struct Case {
        const char* what;
        V existing;
        V paths;
        V requests;
    };
    const V base{"/", ".", "/srv", "/p"};
    // The full path is tried first, and its prefixes follow from the top only after a failure, so
    // an existing parent costs one request. Shorter paths go first: "/up/a" and "/up/c" precede
    // "/up/a/b", which then finds its parent made. For "/q/b/c" the prefix "/q" is not asked for
    // again, as "/q/a" already led to it.
    for (const Case& c : {
             Case{"missing parent", base, {"/srv/www/site"}, {"/srv/www/site", "/srv", "/srv/www", "/srv/www/site"}},
             Case{"relative", base, {"a/b"}, {"a/b", "a", "a/b"}},
             Case{"doubled slash", base, {"/a//b"}, {"/a//b", "/a", "/a/", "/a/b"}},
             Case{"parent exists", base, {"/srv/new"}, {"/srv/new"}},
             Case{"backslashes", base, {"\\srv\\data\\"}, {"/srv/data"}},
             Case{"nothing to make", base, {"", "  ", "/", "///"}, {}},
             Case{"shared parents", base, {"/up/a/b", "/up/a", "/up/c"}, {"/up/a", "/up", "/up/a", "/up/c", "/up/a/b"}},
             Case{"same folder twice", base, {"/p/a/b", " /p/a", "/p/a"}, {"/p/a", "/p/a/b"}},
             Case{"equal lengths keep order", base, {"/p/y", "/p/x"}, {"/p/y", "/p/x"}},
             Case{"handled prefixes skipped",
                  base,
                  {"/q/a", "/q/b/c"},
                  {"/q/a", "/q", "/q/a", "/q/b/c", "/q/b", "/q/b/c"}},
         }) {
        FakeServer server{{c.existing.begin(), c.existing.end()}, {}, {}};
        server.run(c.paths);
        EXPECT_EQ(server.requests, c.requests) << c.what;
    }
}

TEST(FolderPlan, ReportsOnlyFoldersNotMade) {
    // The initialisers are the existing folders, the refused ones and an empty request log.
    FakeServer server{{"/", "/srv", "/srv/old"}, {"/srv/locked"}, {}};
    auto unmade = server.run({"/srv/old", "/srv/locked", "/srv/new"});
    // A folder that exists is reported as not made: the caller checks what is there.
    ASSERT_EQ(unmade.size(), 2u);
    // Each entry pairs the cleaned path with the server's own error text.
    EXPECT_EQ(unmade[0], (std::pair<std::string, std::string>{"/srv/old", "Failure"}));
    EXPECT_EQ(unmade[1], (std::pair<std::string, std::string>{"/srv/locked", "Permission denied"}));
    // The failure for "/srv/old" does not stop the plan from making the folders after it.
    EXPECT_TRUE(server.folders.contains("/srv/new"));
}

}  // namespace
}  // namespace quillora
