/*
 * Checks the JSON writers and the sort order for folder listings, for plain entry records and for
 * the packed form. The writers are compared with literal JSON and, for odd bytes and large
 * listings, with to_json of the same data. The order is checked on small tables, then on big
 * random listings against a direct sort by lowered name. The packed tests put the same entries
 * through both forms and sort both, with the record writer as the reference. Writing a packed
 * listing empties it, so its records are read before the reply is written.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <random>
#include <tuple>

#include "core/listing.hpp"
#include "core/listing_order.hpp"
#include "core/packed_listing.hpp"
#include "core/text.hpp"

namespace quillora {
namespace {

// The default path reads name, so the path is set before name is moved from. remote("alpha") gives
// the path "/srv/alpha".
RemoteFileEntry remote(std::string name, bool is_dir = false, std::string path = {}) {
    RemoteFileEntry e;
    e.path = path.empty() ? "/srv/" + name : std::move(path);
    e.name = std::move(name);
    e.is_dir = is_dir;
    return e;
}

std::vector<std::string> names_of(const std::vector<RemoteFileEntry>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
}

// The literal fixes the key order as well as the values. Absent optionals must come out as null,
// not be left out, and the octal mode 0100644 comes out in decimal as 33188.
TEST(ListingJson, WritesEveryKeyInOrderWithNulls) {
    RemoteFileEntry entry{"a\"b", "/x/a\"b",  false,   true,         std::nullopt,
                          12,     1700000000, 0100644, std::nullopt, std::nullopt};
    EXPECT_EQ(write_remote_listing("/x", {entry}),
              R"(["/x",[{"name":"a\"b","path":"/x/a\"b","is_dir":false,"is_symlink":true,)"
              R"("symlink_target":null,"size":12,"modified":1700000000,"permissions":33188,)"
              R"("owner":null,"group":null}]])");

    // A local record has no permissions, owner or group keys, so it ends after "modified".
    LocalFileEntry local{"d", "/home/u/d", true, false, "/t", 0, 5};
    EXPECT_EQ(write_local_entries({local}), R"([{"name":"d","path":"/home/u/d","is_dir":true,"is_symlink":false,)"
                                            R"("symlink_target":"/t","size":0,"modified":5}])");
    // A listing is a two-element array of the folder and its entries, so it can be put together
    // here from the entries' own text.
    EXPECT_EQ(write_local_listing("/home/u", {local}), "[\"/home/u\"," + write_local_entries({local}) + "]");
}

// An empty listing keeps its second element as [], so a reader can index it without a test for
// null.
TEST(ListingJson, EmptyFolderGivesThePathAndAnEmptyArray) {
    EXPECT_EQ(write_remote_listing("/srv/empty", {}), R"(["/srv/empty",[]])");
    EXPECT_EQ(write_local_listing("/tmp", {}), R"(["/tmp",[]])");
    EXPECT_EQ(write_local_entries({}), "[]");
}

// to_json of a tuple of folder and entries gives the same two-element shape as the listing
// writers, which makes it an independent reference for escaping, numbers and nulls.
TEST(ListingJson, BytesEqualTheDescribedRecordForm) {
    std::string every_ascii;
    // Starts at 1 and ends at 0x7F, so the text holds the control characters, the quote and the
    // backslash, but no NUL. The NUL is tested in an owner below.
    for (int c = 1; c < 0x80; ++c) every_ascii += static_cast<char>(c);
    // 18446744073709551615 has to be written in full. Passing it through a signed or floating type
    // would change the digits.
    const auto max64 = std::numeric_limits<std::uint64_t>::max();
    // The owner with a NUL is built with its length, 6, because a plain literal would stop at the
    // zero byte. The last record has no owner but an empty group, so null and "" must stay
    // distinct.
    std::vector<RemoteFileEntry> remote_entries = {
        {every_ascii, "/" + every_ascii, true, false, "", max64, 0, 0xFFFFFFFF, "root", "wheel"},
        {"\xC3\xA9t\xC3\xA9 \xF0\x9F\x93\x81 \xE2\x80\xA8", "/a/b", false, true, "../x\\y", 1, 2, 3,
         std::string("o\0wner", 6), std::nullopt},
        {"", "", false, false, std::nullopt, 0, 0, 0, std::nullopt, ""},
    };
    EXPECT_EQ(write_remote_listing("/f\t\"\\", remote_entries),
              to_json(std::make_tuple(std::string("/f\t\"\\"), remote_entries)));

    std::vector<LocalFileEntry> local_entries = {
        {every_ascii, "C:/x", false, true, std::nullopt, max64, max64},
        {"\xE4\xB8\xAD", "/\xE4\xB8\xAD", true, false, "\x7F", 7, 8},
    };
    EXPECT_EQ(write_local_entries(local_entries), to_json(local_entries));
    EXPECT_EQ(write_local_listing("/", local_entries), to_json(std::make_tuple(std::string("/"), local_entries)));
}

// Large listings are written in parts at once: the joined bytes are those of one writer.
TEST(ListingJson, ALargeListingIsWrittenWhole) {
    // The quote at the end of each name makes escaped and raw lengths differ. A part placed by its
    // raw length would therefore shift the bytes after it, and a comma lost or doubled where two
    // parts meet would show as well.
    std::vector<RemoteFileEntry> entries;
    for (int i = 0; i < 70'000; ++i)
        entries.push_back({fmt::format("f{}\"", i), fmt::format("/d/f{}", i), i % 7 == 0, false, std::nullopt,
                           static_cast<std::uint64_t>(i), 0, 0644, "u", std::nullopt});
    EXPECT_EQ(write_remote_listing("/d", entries), to_json(std::make_tuple(std::string("/d"), entries)));
}

// Writing raw bytes must give the same text as writing the sanitize_utf8 form of those bytes, so
// both have to replace the same sequences. The result is then parsed to show that it is valid
// JSON.
TEST(ListingJson, InvalidUtf8BecomesReplacementCharacters) {
    // Some literals are split because a hex escape takes in the hex digits that follow it: without
    // the split, the "b" after \xFF would become part of the escape.
    struct Case {
        std::string raw;
    } cases[] = {
        {"a\xFF"
         "b"},     // stray byte
        {"\xC3"},  // truncated at the end
        {"\xE2\x82"
         "x"},                 // truncated in the middle
        {"\xED\xA0\x80"},      // encoded surrogate
        {"\xC0\xAF"},          // overlong "/"
        {"\xF4\x90\x80\x80"},  // beyond U+10FFFF
        {"ok \xF0\x9F\x98\x80 \xF0\x9F"},
    };
    for (const auto& c : cases) {
        // The same bytes go into the name, the path, the owner and, further down, the folder, so
        // each of these texts has to be cleaned by the writer.
        RemoteFileEntry dirty = remote(c.raw, false, "/" + c.raw);
        dirty.owner = c.raw;
        RemoteFileEntry clean = dirty;
        clean.name = sanitize_utf8(clean.name);
        clean.path = sanitize_utf8(clean.path);
        clean.owner = sanitize_utf8(*clean.owner);
        std::string written;
        // The assignment stands inside the macro so that a throw on bad bytes ends the test here,
        // before the empty text is compared.
        ASSERT_NO_THROW(written = write_remote_listing("/" + c.raw, {dirty}));
        EXPECT_EQ(written, write_remote_listing(sanitize_utf8("/" + c.raw), {clean}));
        json::value parsed;
        ASSERT_NO_THROW(parsed = json::parse(written));
        // Element 1 of the reply is the entries array, and its element 0 is the one record
        // written.
        EXPECT_EQ(parsed.as_array()[1].as_array()[0].as_object().at("name").as_string(), clean.name);
    }
}

// Lowered names are compared byte by byte, with no locale. "Zebra" lowers to "zebra", whose first
// byte 0x7A is below 0xC3, so it precedes the accented name. "_" is 0x5F, below "a" at 0x61 but
// above "A" at 0x41, so folding to upper case instead would give another order.
TEST(ListingOrder, FoldersFirstThenLowerCasedNamesByByte) {
    using Names = std::vector<std::string>;
    struct Case {
        const char* what;
        std::vector<RemoteFileEntry> input;
        Names expected;
    } cases[] = {
        {"folder before file", {remote("alpha"), remote("zeta", true)}, {"zeta", "alpha"}},
        {"case ignored", {remote("Beta"), remote("alpha")}, {"alpha", "Beta"}},
        {"prefix first", {remote("abcd"), remote("abc")}, {"abc", "abcd"}},
        {"prefix before dash", {remote("abc-1"), remote("abc")}, {"abc", "abc-1"}},
        {"equal keys keep order", {remote("README"), remote("readme")}, {"README", "readme"}},
        {"equal keys keep order, reversed", {remote("readme"), remote("README")}, {"readme", "README"}},
        {"bytes, not letters", {remote("\xC3\xA9mile"), remote("Zebra")}, {"Zebra", "\xC3\xA9mile"}},
        {"É lower-cases to é",
         {remote("\xC3\xA9"
                 "clair"),
          remote("\xC3\x89"
                 "clair"),
          remote("eclair"), remote("f")},
         {"eclair", "f",
          "\xC3\xA9"
          "clair",
          "\xC3\x89"
          "clair"}},
        {"dot and digits first", {remote("a"), remote("0x"), remote(".hidden")}, {".hidden", "0x", "a"}},
        {"underscore before letters", {remote("ax"), remote("_x")}, {"_x", "ax"}},
        // "ΑΣ" ends in a capital sigma: it becomes "ας" (CF 82), which sorts before "ασ" (CF 83).
        {"final sigma",
         {remote("\xCE\xB1\xCF\x83"), remote("\xCE\x91\xCE\xA3")},
         {"\xCE\x91\xCE\xA3", "\xCE\xB1\xCF\x83"}},
        {"folders sorted among themselves",
         {remote("b"), remote("B", true), remote("a", true), remote("A")},
         {"a", "B", "A", "b"}},
    };
    // The cases are taken by plain reference because sort_listing works in place.
    for (auto& c : cases) {
        sort_listing(c.input);
        EXPECT_EQ(names_of(c.input), c.expected) << c.what;
    }
}

// Three names lower to "same", so only their paths can show whether they kept the input order /1,
// /2, /3.
TEST(ListingOrder, IsStableForIdenticalNamesAndMovesWholeEntries) {
    std::vector<RemoteFileEntry> entries = {remote("same", false, "/1"), remote("b", true, "/dir"),
                                            remote("same", false, "/2"), remote("SAME", false, "/3")};
    // Set on the folder at index 1. The sort brings it to index 0, and the size has to travel with
    // it.
    entries[1].size = 42;
    sort_listing(entries);
    std::vector<std::string> paths;
    for (const auto& e : entries) paths.push_back(e.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"/dir", "/1", "/2", "/3"}));
    EXPECT_EQ(entries[0].size, 42u);

    // Local entries go through the same rule: the folder "c" comes first although its name is the
    // last, then "A" before "b".
    std::vector<LocalFileEntry> local(3);
    local[0].name = "b", local[0].path = "/b";
    local[1].name = "A", local[1].path = "/A";
    local[2].name = "c", local[2].path = "/c", local[2].is_dir = true;
    sort_listing(local);
    EXPECT_EQ(local[0].path, "/c");
    EXPECT_EQ(local[1].path, "/A");
    EXPECT_EQ(local[2].path, "/b");
}

// A listing that comes sorted, or all but sorted, from the server.
TEST(ListingOrder, NearlySortedListingsStillEndInListingOrder) {
    // order holds, for each place in the result, the index of the key that belongs there. With
    // files a and b and folder c, the result {2, 0, 1} means c, a, b. The keys carry names as
    // given: a, c, B must yield {0, 2, 1}, whereas unlowered bytes would put B first.
    struct Case {
        std::vector<ListingKey> keys;
        std::vector<std::uint32_t> order;
    } cases[] = {
        {{{"a", false}, {"b", false}, {"c", false}}, {0, 1, 2}},
        {{{"d", true}, {"a", false}, {"B", false}, {"b", false}}, {0, 1, 2, 3}},
        {{{"a", false}, {"b", false}, {"c", true}}, {2, 0, 1}},
        {{{"a", false}, {"c", false}, {"B", false}}, {0, 2, 1}},
        {{{"b", false}, {"a", false}}, {1, 0}},
        {{}, {}},
    };
    for (const auto& c : cases) {
        const auto order = listing_order(c.keys);
        EXPECT_EQ(std::vector<std::uint32_t>(order.begin(), order.end()), c.order);
    }
}

// The precomputed keys must give the order of comparing lower-cased names directly, whether the
// listing is lowered and sorted in two, three or four parts; many names repeat across the parts.
TEST(ListingOrder, MatchesADirectComparisonOnAMixedListing) {
    // With 14 pieces and one to four pieces a name, about a quarter of the names are a single
    // piece. In 40,000 entries that is some 10,000 names sharing 14 values, so ties are common and
    // stability is really tested.
    const std::vector<std::string> pieces = {"a", "A", "b",        "Z",        "_",        ".",        "0",
                                             "9", "-", "\xC3\xA9", "\xC3\x89", "\xCE\xA3", "\xCF\x83", "\xE4\xB8\xAD"};
    for (const int count : {40'000, 55'000, 70'000}) {
        // The fixed seed repeats the same listing on each run. It is set anew for each count, so a
        // shorter listing is the beginning of a longer one.
        std::mt19937 random(7);
        std::vector<RemoteFileEntry> entries;
        for (int i = 0; i < count; ++i) {
            std::string name;
            for (int n = 1 + static_cast<int>(random() % 4); n > 0; --n) name += pieces[random() % pieces.size()];
            // The path carries the input index, which tells entries with equal names apart after
            // the sort.
            entries.push_back(remote(name, random() % 5 == 0, fmt::format("/{}", i)));
        }
        std::vector<std::tuple<bool, std::string, int>> expected;  // a file after a folder, its lowered name
        // !is_dir is false for a folder, and false sorts before true. The index at the end breaks
        // ties in input order, so a sort that is not stable by itself still gives the one stable
        // result.
        for (int i = 0; i < count; ++i) expected.emplace_back(!entries[i].is_dir, unicode_lower(entries[i].name), i);
        std::ranges::sort(expected);
        sort_listing(entries);
        ASSERT_EQ(entries.size(), expected.size());
        for (int i = 0; i < count; ++i)
            ASSERT_EQ(entries[i].path, fmt::format("/{}", std::get<2>(expected[i]))) << count << " at " << i;
    }
}

// The packed form of a listing writes the reply that the record writer writes for the same
// entries, sorted the same way.
class PackedListingJson : public ::testing::Test {
protected:
    // Entries are added in order, so index i means the same entry in both forms until one of them
    // is sorted. The path is not passed on: the packed form makes it from the prefix and the name.
    static PackedRemoteEntries pack(const std::string& prefix, const std::vector<RemoteFileEntry>& entries) {
        PackedRemoteEntries packed(prefix);
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const auto& e = entries[i];
            // Takes the optional by reference because the view it returns points into the entry's
            // own string. With a parameter by value the view would outlive its text.
            const auto view = [](const std::optional<std::string>& text) {
                return text ? std::optional<std::string_view>(*text) : std::nullopt;
            };
            packed.add(e.name,
                       {e.is_dir, e.is_symlink, e.size, e.modified, e.permissions, view(e.owner), view(e.group)});
            // Goes by index, so the entry must have been added first. An entry without a target is
            // skipped and has to read back as having none.
            if (e.symlink_target) packed.set_symlink_target(i, *e.symlink_target);
        }
        return packed;
    }

    // Sorts both, then compares the records and the written reply.
    static void expect_same_reply(const std::string& folder, const std::string& prefix,
                                  std::vector<RemoteFileEntry> entries) {
        // entries is a copy, so it can be changed here. The records get the path that the packed
        // form derives, or the two could not be equal.
        for (auto& e : entries) e.path = prefix + e.name;
        PackedRemoteEntries packed = pack(prefix, entries);
        // A second packed copy is needed because write_listing empties the first, and the
        // piecewise writer is tested on the same input.
        PackedRemoteEntries streamed = pack(prefix, entries);
        ASSERT_EQ(packed.size(), entries.size());
        sort_listing(entries);
        packed.sort();
        // Read back before the write, which leaves nothing to read. Comparing record by record
        // also names the first index that differs, where the whole reply would only show one long
        // mismatch.
        const auto unpacked = packed.entries();
        ASSERT_EQ(unpacked.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i)
            ASSERT_EQ(to_json(unpacked[i]), to_json(entries[i])) << folder << " at " << i;
        const std::string expected = write_remote_listing(folder, entries);
        EXPECT_EQ(packed.write_listing(folder), expected) << folder;
        EXPECT_EQ(packed.size(), 0u);

        // Handed on piece by piece as it is written: the same bytes.
        streamed.sort();
        std::string pieces;
        // Each piece is copied while the callback runs, so the test does not rely on the view
        // afterwards. How the reply is cut into pieces is left open: only the joined bytes count.
        streamed.write_listing(folder, [&pieces](std::string_view piece) { pieces += piece; });
        EXPECT_EQ(pieces, expected) << folder;
        EXPECT_EQ(streamed.size(), 0u);
    }
};

TEST_F(PackedListingJson, OddNamesAndFieldsGiveTheRecordWritersText) {
    const auto max64 = std::numeric_limits<std::uint64_t>::max();
    // 300 bytes is more than a one-byte length can count, and the text is used as name, link
    // target, owner and group.
    const std::string long_name(300, 'L');
    // Paths are left empty because expect_same_reply fills them in. Owners and groups vary between
    // numbers, words, "0wner" with its leading digit, empty text and none, and each must read back
    // exactly. README and readme lower to the same key and must keep this order.
    std::vector<RemoteFileEntry> entries = {
        {"plain.txt", "", false, false, std::nullopt, 5, 1'700'000'000, 0100644, "1000", "1000"},
        {"Zeta", "", true, false, std::nullopt, 4096, 1, 040755, "root", "root"},
        {"\xC3\xA9t\xC3\xA9", "", false, false, std::nullopt, 0, 0, 0, std::nullopt, std::nullopt},
        {"\xC3\x89T\xC3\x89", "", false, false, std::nullopt, 0, 0, 0, "1000", "33"},
        {"quote\"d", "", false, true, "../x\\y\"z", 9, 2, 0120777, "", ""},
        {"back\\slash", "", false, false, std::nullopt, max64, max64, 0xFFFFFFFF, "0wner", std::nullopt},
        {"tab\there nl\nx \x01\x1f del\x7f", "", false, false, std::nullopt, 1, 1, 1, "u\x02", "g"},
        {"bad\xFF"
         "byte",
         "", false, false, std::nullopt, 2, 2, 2, "\xFE", "1000"},
        {"cut\xC3", "", false, false, std::nullopt, 3, 3, 3, "1000", "1000"},
        {"\xE2\x82"
         "x",
         "", false, false, std::nullopt, 4, 4, 4, "1000", "1000"},
        {"\xED\xA0\x80 surrogate", "", true, false, std::nullopt, 5, 5, 5, "1000", "1000"},
        {"\xF4\x90\x80\x80 beyond", "", false, true, std::nullopt, 6, 6, 6, "1000", "1000"},
        {"sep \xE2\x80\xA8 emoji \xF0\x9F\x93\x81 \xCE\x91\xCE\xA3", "", false, true, "\xF0\x9F\x93\x81", 7, 7, 7,
         std::nullopt, "root"},
        {long_name, "", false, false, long_name, 8, 8, 8, long_name, long_name},
        {"README", "", false, false, std::nullopt, 1, 0, 0, "1000", "1000"},
        {"readme", "", false, false, std::nullopt, 2, 0, 0, "1000", "1000"},
        {"", "", false, false, std::nullopt, 0, 0, 0, std::nullopt, std::nullopt},
    };
    // folder is the text the reply gives, prefix is what stands before each name. "/srv" and
    // "/srv/" therefore share the prefix "/srv/", and "/" does not get a second slash.
    struct Case {
        std::string folder, prefix;
    } cases[] = {
        {"/srv", "/srv/"},
        {"/srv/", "/srv/"},
        {"/", "/"},
        {"relative", "relative/"},
        {"/odd \"q\" \\ \t", "/odd \"q\" \\ \t/"},
        // A folder that ends in a cut character: its path prefix and each path still read the same.
        {"/cut\xC3", "/cut\xC3/"},
        {"/cut\xE2\x82", "/cut\xE2\x82/"},
        {"/\xF0\x9F\x93\x81", "/\xF0\x9F\x93\x81/"},
        // No folder at all: the empty name's record is the shortest text a record can have.
        {"", ""},
    };
    // entries is passed by value, so each folder starts again from the unsorted order.
    for (const auto& c : cases) expect_same_reply(c.folder, c.prefix, entries);
}

TEST_F(PackedListingJson, LargeListingInManyBlocksAndParts) {
    std::mt19937 random(11);
    const std::vector<std::optional<std::string>> owners = {"1000", "root", std::nullopt, "33", "\xC3\xA9"};
    std::vector<RemoteFileEntry> entries;
    for (int i = 0; i < 70'000; ++i) {
        RemoteFileEntry e;
        switch (random() % 4) {
            // About 17,500 names draw from 50,000 numbers, so repeats are to be expected here too.
            case 0: e.name = fmt::format("File_{:06d}.txt", random() % 50'000); break;
            // Unique through i, and its quote makes the written name longer than the stored one.
            case 1: e.name = fmt::format("data_{}\"", i); break;
            case 2: e.name = random() % 2 ? "same" : "SAME"; break;  // equal keys across blocks keep their order
            default: e.name = fmt::format("\xC3\x89l\xC3\xA9ment {} with a name longer than the short form", i);
        }
        e.is_dir = random() % 10 == 0;
        // A folder is never a link here. The && also skips the random call for folders, so a
        // reordered condition would change the values of the entries that follow.
        e.is_symlink = !e.is_dir && random() % 20 == 0;
        // About one link in three stays without a target, which covers a link whose symlink_target
        // is null.
        if (e.is_symlink && random() % 3) e.symlink_target = fmt::format("target {}", i);
        e.size = random();
        e.modified = random();
        e.permissions = random();
        e.owner = owners[random() % owners.size()];
        e.group = owners[random() % owners.size()];
        entries.push_back(std::move(e));
    }
    expect_same_reply("/d", "/d/", entries);
}

// The reply is written over the records it is made from, so each record's text must never reach
// a record not yet read. These are the records whose text leaves the least room over them: no
// folder, no owner, and names whose escaped text is no longer than their bytes, or only just
// (cut sequences), runs of them through every part.
TEST_F(PackedListingJson, SmallestRecordsInEveryPartAreReadBeforeTheirTextCoversThem) {
    // 127 two-byte characters make 254 bytes, and the three bytes added to one of the names below
    // take it to 257, so the lengths lie on both sides of 255.
    const std::string accents = [] {
        std::string text;
        for (int i = 0; i < 127; ++i) text += "\xC3\xA9";
        return text;
    }();
    // Each pattern repeats over the whole listing. The third consists of broken sequences: U+FFFD
    // takes three bytes in UTF-8, so a single stray byte grows from one byte to three when
    // written.
    const std::vector<std::string> names[] = {
        {""},
        {"", "a", ""},
        {"\xC3", "\xE2\x82", "\xF0\x9F\x93", "\xFF"},
        {"\xF0\x9F\x93\x81", "\xE2\x80\xA8"},
        {accents, "", accents + "\xF0\x9F\x93"},
    };
    for (const auto& pattern : names) {
        std::vector<RemoteFileEntry> entries(70'000);
        for (std::size_t i = 0; i < entries.size(); ++i) entries[i].name = pattern[i % pattern.size()];
        // Moved, not copied, since the next round builds its own 70,000 entries.
        expect_same_reply("", "", std::move(entries));
    }
}

// Whole records in, the same records out, the server's ids (which the reply leaves out) with them,
// in the server's order and then in listing order.
TEST_F(PackedListingJson, WholeRecordsComeBackWithTheirServersIds) {
    const std::vector<RemoteFileEntry> entries = {
        {"b.txt", "/f/b.txt", false, false, std::nullopt, 7, 9, 0100644, "u", "g", "id-b"},
        {"link", "/f/link", false, true, "b.txt", 0, 0, 0120777, std::nullopt, std::nullopt, ""},
        {"A", "/f/A", true, false, std::nullopt, 0, 3, 040755, "u", "g", "id-a"},
    };
    // The prefix has to match the records' paths: "/f/" plus "b.txt" is the path of the first one.
    PackedRemoteEntries packed("/f/");
    // This add takes the whole record with its link target and id, so no call to
    // set_symlink_target follows.
    for (const auto& e : entries) packed.add(e);
    // order lists, for each place, the index in the input. The link's empty id must come back
    // empty and not take over a neighbour's.
    const auto expect_order = [&](const std::vector<std::size_t>& order) {
        const auto back = packed.entries();
        ASSERT_EQ(back.size(), order.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            EXPECT_EQ(to_json(back[i]), to_json(entries[order[i]])) << i;
            EXPECT_EQ(back[i].unique_id, entries[order[i]].unique_id) << i;
        }
    };
    expect_order({0, 1, 2});
    packed.sort();
    // Folder "A" first, then "b.txt" before "link".
    expect_order({2, 0, 1});
}

TEST_F(PackedListingJson, EmptyListingAndLinkTargets) {
    PackedRemoteEntries empty("/x/");
    empty.sort();
    EXPECT_EQ(empty.write_listing("/x"), R"(["/x",[]])");

    PackedRemoteEntries links("/l/");
    PackedRemoteEntries::Fields link;
    link.is_symlink = true;
    links.add("b", link);
    links.add("a", link);
    // Before the sort an index means the order of adding, so 1 is "a".
    EXPECT_EQ(links.path(1), "/l/a");
    EXPECT_TRUE(links.is_symlink(0));
    links.set_symlink_target(0, "first");
    // A second target for the same entry replaces the first. It is set on index 0, "b", and has to
    // follow that entry to index 1 in the sort.
    links.set_symlink_target(0, "second");
    links.sort();
    const auto entries = links.entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].name, "a");
    // A link that was never given a target reads back as having none, not as an empty text.
    EXPECT_EQ(entries[0].symlink_target, std::nullopt);
    EXPECT_EQ(entries[1].symlink_target, "second");
}

}  // namespace
}  // namespace quillora
