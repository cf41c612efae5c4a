// The profile list, the vault file and the atomic writer, on a private data folder. Runs inside
// with-keyring.sh: saving and deleting profiles reach the credential store.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "keychain/credentials.hpp"
#include "keychain/profiles.hpp"
#include "keychain/store_files.hpp"
#include "keychain/vault.hpp"
#include "platform/folders.hpp"
#include "support/private_file_checks.hpp"

namespace quillora::keychain {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, the same as an empty file, because a stream that failed
// to open yields no characters. Tests that care about the difference also check fs::exists.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Writes in place, past the store's own atomic writer, to plant damaged or hand-edited content.
// The folder must already exist: otherwise the stream fails to open and nothing is written,
// without an error.
void write_file(const fs::path& p, std::string_view bytes) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Builds the least a profile needs. created_at is set to 5 because a non-zero time survives a
// save, while 0 asks the store to stamp the current one; tests of the stamping reset it to 0.
SavedConnectionProfile profile(std::string id, std::string host = "h.example", std::string user = "u") {
    SavedConnectionProfile p;
    p.id = std::move(id);
    p.host = std::move(host);
    p.username = std::move(user);
    p.created_at = 5;
    return p;
}

// Gives each test a data folder of its own and points the store at it, so files left by one test
// can't change the result of another.
struct StoreTest : ::testing::Test {
    fs::path dir;
    fs::path file;

    void SetUp() override {
        char pattern[] = "/tmp/quillora-store-XXXXXX";
        // The data folder is a child of the one mkdtemp makes, so it doesn't exist yet. That lets
        // tests see it being created and check its mode, and leaves room beside it for paths
        // outside the store.
        dir = fs::path(::mkdtemp(pattern)) / "data";  // created by the first operation
        file = dir / "saved_connections.json";
        platform::set_data_dir_override(dir);
    }
    // Removes the mkdtemp folder, one level above dir, and the data folder with it.
    void TearDown() override { fs::remove_all(dir.parent_path()); }

    // The stored ids in file order, duplicates included. A list that can't be read fails the test
    // and gives an empty vector.
    std::vector<std::string> ids() {
        auto list = list_profiles();
        EXPECT_TRUE(list) << list.error();
        std::vector<std::string> out;
        // EXPECT_TRUE doesn't leave the function, so the result still has to be tested before it
        // is dereferenced.
        if (list)
            for (auto& p : *list) out.push_back(p.id);
        return out;
    }
};

TEST_F(StoreTest, NoFileListsEmptyWithoutCreatingOneAndDeleteWritesEmptyList) {
    auto list = list_profiles();
    ASSERT_TRUE(list) << list.error();
    EXPECT_TRUE(list->empty());
    // Listing creates the data folder but not the file; later tests call list_profiles() first for
    // this reason, before they plant a file by hand.
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_FALSE(fs::exists(file));

    // Deleting an unknown id counts as success and still writes the list, here an empty one.
    ASSERT_TRUE(delete_profile("nobody"));
    EXPECT_EQ(read_file(file), "[]");

    // A file of nothing but whitespace means an empty list rather than corruption, so it stays in
    // place and no backup appears.
    write_file(file, " \n\t\r\n ");
    list = list_profiles();
    ASSERT_TRUE(list) << list.error();
    EXPECT_TRUE(list->empty());
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(dir / "saved_connections.json.bak"));
}

TEST_F(StoreTest, CorruptFilesAreMovedAsideAndRefused) {
    // Only id, host and username are required. The record is 36 characters long, so in the junk
    // case below the brackets end at column 38, a space follows, and the first stray character is
    // column 40.
    const std::string good = R"({"id":"a","host":"h","username":"u"})";
    // Messages are compared whole, columns included. A value of the wrong type is reported one
    // past its end: 22.0 fills columns 45 to 48, so the error says 49.
    struct Case {
        std::string bytes;
        std::string message;
    } cases[] = {
        {"\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
        {R"([{"id":"a","host":"h"}])", "missing field `username` at line 1 column 23"},
        {R"([{"id":"a","id":"b","host":"h","username":"u"}])", "duplicate field `id` at line 1 column 16"},
        {"[" + good + "] junk", "trailing characters at line 1 column 40"},
        {R"([{"id":"a","host":"h","username":"u","port":22.0}])",
         "invalid type: floating point `22.0`, expected u16 at line 1 column 49"},
    };
    // Each damaged file gets the next free backup name: an earlier backup is never written over.
    auto backup = [&](std::size_t n) {
        // The first backup carries no number: case 0 is expected at .bak, case 1 at .bak.1 and
        // case 4 at .bak.4.
        return dir /
               (n == 0 ? std::string("saved_connections.json.bak") : "saved_connections.json.bak." + std::to_string(n));
    };
    ASSERT_TRUE(list_profiles());
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const auto& c = cases[n];
        write_file(file, c.bytes);
        auto list = list_profiles();
        ASSERT_FALSE(list) << c.bytes;
        EXPECT_EQ(list.error(), "Corrupt profiles file '" + file.string() + "': " + c.message);
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(read_file(backup(n)), c.bytes);
        // Once the damaged file is out of the way the store is usable again: the next listing
        // finds no file and succeeds with an empty list.
        EXPECT_TRUE(ids().empty());
    }
    // Reads all the backups again after the last case, since a later one could have overwritten a
    // backup that was right when its own round checked it.
    for (std::size_t n = 0; n < std::size(cases); ++n) EXPECT_EQ(read_file(backup(n)), cases[n].bytes);

    // A writing operation on a corrupt file writes nothing.
    write_file(file, "[1]");
    auto saved = save_profile(profile("x"), std::nullopt);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(),
              "Corrupt profiles file '" + file.string() +
                  "': invalid type: integer `1`, expected struct SavedConnectionProfile at line 1 column 3");
    EXPECT_FALSE(fs::exists(file));
}

TEST_F(StoreTest, UnreadableFileIsReportedAndLeftInPlace) {
    ASSERT_TRUE(list_profiles());
    // The byte 0xff can't occur in UTF-8. This counts as a failed read, not as corrupt JSON, so
    // the file is neither moved nor backed up.
    write_file(file, "[\xff]");
    auto list = list_profiles();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "Failed to read profiles file: stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(file), "[\xff]");
}

// A FIFO at either name would block the store's lock for good: both are refused at once.
TEST_F(StoreTest, AFifoInPlaceOfAStoreFileIsRefusedWithoutWaiting) {
    ASSERT_TRUE(list_profiles());
    // Opening a FIFO for reading normally waits until some process opens it for writing, and here
    // none ever does.
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    auto list = list_profiles();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error(), "Failed to read profiles file: Not a regular file");
    EXPECT_FALSE(save_profile(profile("x"), std::nullopt));
    EXPECT_TRUE(fs::is_fifo(file));

    const fs::path vault = dir / "vault.json";
    ASSERT_EQ(::mkfifo(vault.c_str(), 0600), 0);
    auto loaded = load_vault_file();
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "Failed to read vault file: Not a regular file");
    // Unlike the profile list, a vault save gets past the FIFO: it ends up under the backup name,
    // still a FIFO, and a regular file takes its place.
    ASSERT_TRUE(save_vault_file("{}"));
    EXPECT_EQ(read_file(vault), "{}");
    EXPECT_TRUE(fs::is_fifo(dir / "vault.json.bak"));
}

TEST_F(StoreTest, SaveReplacesTheFirstByIdAppendsNewOnesAndStampsTheTime) {
    auto first = profile("dup");
    first.name = "one";
    auto other = profile("other");
    auto second = profile("dup");
    second.name = "two";
    // The list keeps the position of the first "dup", so the order is dup, other even though the
    // surviving record came last.
    ASSERT_TRUE(import_profiles({first, other, second}, true));  // both "dup" records: the later wins
    ASSERT_EQ(ids(), (std::vector<std::string>{"dup", "other"}));
    // Two records with one id, as a hand-edited file may hold.
    write_file(file, R"([{"id":"dup","host":"h","username":"u","name":"a","extra":1},
                         {"id":"mid","host":"h","username":"u"},
                         {"id":"dup","host":"h","username":"u","name":"b"}])");

    auto replacement = profile("dup");
    replacement.name = "replaced";
    auto saved = save_profile(replacement, std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->created_at, 5u);
    auto fresh = profile("new");
    fresh.created_at = 0;
    saved = save_profile(fresh, std::nullopt);
    ASSERT_TRUE(saved) << saved.error();
    // The bound only has to tell a real clock reading, in seconds since the epoch, from a leftover
    // 0 or 5.
    EXPECT_GT(saved->created_at, 1'600'000'000u);

    auto list = list_profiles().value();
    // The file held dup, mid, dup. The save replaced the first dup in place and left the second
    // with its name "b"; the unknown id went to the end, which makes four.
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[0].name, "replaced");
    EXPECT_EQ(list[1].id, "mid");
    EXPECT_EQ(list[2].name, "b");
    EXPECT_EQ(list[3].id, "new");
    // Unknown keys are accepted on reading but not carried along, so the first rewrite drops them.
    EXPECT_EQ(read_file(file).find("extra"), std::string::npos);
    EXPECT_EQ(read_file(file).back(), ']');

    // Deleting removes every record with the id, where saving touches just the first: dup, mid,
    // dup, new becomes mid, new.
    ASSERT_TRUE(delete_profile("dup"));
    EXPECT_EQ(ids(), (std::vector<std::string>{"mid", "new"}));
}

TEST_F(StoreTest, SecretsGoToTheCredentialStoreNeverToTheFile) {
    const std::string id = "secret-profile";
    // The padding is part of the secret and must come back unchanged. Whitespace matters only when
    // the whole secret consists of it, as further down.
    auto saved = save_profile(profile(id), std::string("  pass word  "));
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_TRUE(saved->has_saved_secret);
    EXPECT_EQ(keychain_read_secret(id).value(), "  pass word  ");
    EXPECT_EQ(read_file(file).find("pass word"), std::string::npos);

    // No secret passed: the flag stays as received and the secret stays stored.
    auto flagged = profile(id);
    flagged.has_saved_secret = true;
    saved = save_profile(flagged, std::nullopt);
    ASSERT_TRUE(saved);
    EXPECT_TRUE(saved->has_saved_secret);
    EXPECT_EQ(keychain_read_secret(id).value(), "  pass word  ");

    // A blank secret clears both.
    saved = save_profile(flagged, std::string("   "));
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->has_saved_secret);
    // The lookup itself succeeds and finds nothing, which is distinct from a failed lookup.
    EXPECT_EQ(keychain_read_secret(id).value(), std::nullopt);

    ASSERT_TRUE(save_profile(profile(id), std::string("again")));
    ASSERT_TRUE(delete_profile(id));
    EXPECT_EQ(keychain_read_secret(id).value(), std::nullopt);
    EXPECT_TRUE(ids().empty());

    // The secret goes even when the list cannot be read.
    ASSERT_TRUE(save_profile(profile(id), std::string("third")));
    // The list can no longer be parsed, so the delete reports failure, yet the secret is already
    // gone. A caller can't take a failed delete to mean that nothing changed.
    write_file(file, "not json");
    EXPECT_FALSE(delete_profile(id));
    EXPECT_EQ(keychain_read_secret(id).value(), std::nullopt);
}

TEST_F(StoreTest, GroupRenameTrimsTheNewNameAndMatchesTheOldOneExactly) {
    auto in_a = profile("1");
    in_a.group = "A";
    auto in_padded = profile("2");
    // The leading space makes this a different group from "A": only the new name is trimmed, never
    // the stored one.
    in_padded.group = " A";
    auto ungrouped = profile("3");
    ASSERT_TRUE(import_profiles({in_a, in_padded, ungrouped}, true));

    EXPECT_EQ(rename_profile_group("A", "  B  ").value(), 1u);
    auto list = list_profiles().value();
    EXPECT_EQ(list[0].group, "B");
    EXPECT_EQ(list[1].group, " A");
    EXPECT_EQ(list[2].group, std::nullopt);

    // A name that is blank after trimming takes the profile out of its group, leaving no value
    // rather than an empty string. The profile still counts as changed.
    EXPECT_EQ(rename_profile_group("B", "   ").value(), 1u);
    EXPECT_EQ(list_profiles().value()[0].group, std::nullopt);

    // No match still rewrites the file; an ungrouped profile never matches.
    write_file(file, read_file(file) + "\n");
    EXPECT_EQ(rename_profile_group("", "C").value(), 0u);
    // The newline added above serves as a marker. The store writes none after the closing bracket,
    // so its absence proves the file was rewritten although the count is 0.
    EXPECT_EQ(read_file(file).back(), ']');
}

TEST_F(StoreTest, RenameTrimsTheNameAndRefusesAnUnknownId) {
    ASSERT_TRUE(save_profile(profile("p"), std::nullopt));
    auto renamed = rename_profile("p", "  New name\t");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->name, "New name");
    // A blank name is accepted and stored as an empty string, unlike a blank group, which becomes
    // no value.
    EXPECT_EQ(rename_profile("p", "   ").value().name, "");

    const std::string before = read_file(file);
    auto missing = rename_profile("x", "name");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "Profile not found: x");
    EXPECT_EQ(read_file(file), before);
}

TEST_F(StoreTest, ImportSkipsBlankIdsAndHostsAndNamesTheNameless) {
    ASSERT_TRUE(save_profile(profile("kept"), std::nullopt));
    auto nameless = profile("n", "host.example", "root");
    nameless.created_at = 0;
    auto blank_host = profile("b", " \t");
    auto blank_id = profile("  ");
    // With false the import merges into the existing list. Of the three records only the nameless
    // one qualifies, so the count is 1 and it lands after "kept", at index 1.
    auto taken = import_profiles({nameless, blank_host, blank_id}, false);
    ASSERT_TRUE(taken) << taken.error();
    EXPECT_EQ(*taken, 1u);
    auto list = list_profiles().value();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[1].name, "root@host.example");
    EXPECT_GT(list[1].created_at, 0u);

    EXPECT_EQ(import_profiles({}, false).value(), 0u);
    EXPECT_EQ(list_profiles().value().size(), 2u);

    // Replacing with nothing ignores even an unreadable file.
    write_file(file, "garbage");
    EXPECT_EQ(import_profiles({}, true).value(), 0u);
    EXPECT_EQ(read_file(file), "[]");
    // The garbage is overwritten without a backup, unlike in operations that need the old list and
    // move a corrupt one aside.
    EXPECT_FALSE(fs::exists(dir / "saved_connections.json.bak"));
}

// Each save reads the list, changes it and writes it back. Unless that whole sequence is
// exclusive, two threads can start from the same list and the later write drops the other's
// profile.
TEST_F(StoreTest, ConcurrentSavesLoseNothing) {
    constexpr int kThreads = 8, kEach = 10;
    std::vector<std::thread> threads;
    std::atomic<int> failures = 0;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t, &failures] {
            for (int k = 0; k < kEach; ++k)
                if (!save_profile(profile(std::to_string(t) + "-" + std::to_string(k)), std::nullopt)) ++failures;
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures, 0);
    auto all = ids();
    // The ids run from "0-0" to "7-9", 8 × 10 = 80 different ones. The set removes duplicates, so
    // a repeated record can't make up for a lost one.
    EXPECT_EQ(std::set<std::string>(all.begin(), all.end()).size(), static_cast<std::size_t>(kThreads * kEach));
    EXPECT_FALSE(fs::exists(dir / ".saved_connections.json.tmp"));
}

TEST_F(StoreTest, VaultTextIsKeptVerbatim) {
    EXPECT_EQ(load_vault_file().value(), std::nullopt);
    EXPECT_TRUE(delete_vault_file());

    ASSERT_TRUE(save_vault_file(""));
    // An empty vault file loads as an empty string, while a missing one loads as no value; callers
    // can tell the two apart.
    EXPECT_EQ(load_vault_file().value(), std::optional<std::string>(""));
    const std::string odd = "not json {\n\t\"ü\": [";
    ASSERT_TRUE(save_vault_file(odd));
    EXPECT_EQ(load_vault_file().value(), odd);
    EXPECT_EQ(read_file(dir / "vault.json"), odd);
    // The mask keeps just the nine permission bits, which must come to 0600.
    EXPECT_EQ(fs::status(dir / "vault.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    ASSERT_TRUE(delete_vault_file());
    EXPECT_EQ(load_vault_file().value(), std::nullopt);

    // 0xc3 opens a two-byte UTF-8 sequence that never gets its second byte.
    write_file(dir / "vault.json", "\xc3");
    auto bad = load_vault_file();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "Failed to read vault file: stream did not contain valid UTF-8");
}

// The interface starts a new vault when the file does not load as one; what was there is kept.
TEST_F(StoreTest, ADamagedVaultIsKeptBeforeANewOneReplacesIt) {
    const std::string good =
        R"({"version":1,"salt":"c2FsdA==","iterations":100000,"check":{"iv":"a","data":"b"},"entries":{}})";
    const fs::path vault = dir / "vault.json";
    const fs::path kept = dir / "vault.json.bak";
    // The last case is 3 × 1,048,576 = 3,145,728 opening braces, enough to exhaust the stack of a
    // parser that recurses without a depth limit.
    const std::string damaged[] = {
        good.substr(0, 40),                                      // truncated
        R"({"version":0,"salt":"","check":null,"entries":{}})",  // wrong values
        "[1,2,3]",
        "\xff\xfe binary",
        std::string(3u << 20, '{'),  // far too deep for any parser
    };
    ASSERT_TRUE(save_vault_file(good));
    for (const auto& bytes : damaged) {
        write_file(vault, bytes);
        ASSERT_TRUE(save_vault_file(good));
        EXPECT_EQ(read_file(vault), good);
        EXPECT_EQ(read_file(kept), bytes) << bytes.substr(0, 40);
        // Every round expects its backup at the same unnumbered name, so the name has to be free
        // again before the next one.
        fs::remove(kept);
    }

    // A directory standing at the file's name is moved aside whole.
    fs::remove(vault);
    fs::create_directory(vault);
    write_file(vault / "inside", "x");
    ASSERT_TRUE(save_vault_file(good));
    EXPECT_EQ(read_file(vault), good);
    EXPECT_EQ(read_file(kept / "inside"), "x");

    // A sound vault, or an empty file, is simply replaced.
    fs::remove_all(kept);
    // This save replaces a sound vault and the next one an empty file. One check at the end covers
    // both, because a backup made by either would still be there.
    ASSERT_TRUE(save_vault_file(good + " "));
    write_file(vault, "");
    ASSERT_TRUE(save_vault_file(good));
    EXPECT_FALSE(fs::exists(kept));
}

TEST_F(StoreTest, AtomicWriteFailuresLeaveTheTargetAlone) {
    fs::create_directories(dir);
    const fs::path target = dir / "file.json";
    ASSERT_TRUE(write_file_atomically(target, "old"));
    EXPECT_EQ(read_file(target), "old");
    // The temporary file is a hidden sibling of the target. Being in the same folder keeps the
    // final rename within one file system, which an atomic replace requires.
    EXPECT_FALSE(fs::exists(dir / ".file.json.tmp"));

    // The temporary name is taken by a folder: the write fails, the target keeps its bytes.
    fs::create_directory(dir / ".file.json.tmp");
    auto blocked = write_file_atomically(target, "new");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(),
              "Failed to write temporary file '" + (dir / ".file.json.tmp").string() + "': Is a directory");
    EXPECT_EQ(read_file(target), "old");
    fs::remove(dir / ".file.json.tmp");

    // The target is a non-empty folder: the rename fails and the temporary file is removed.
    fs::create_directories(dir / "folder.json" / "inside");
    auto replace = write_file_atomically(dir / "folder.json", "x");
    ASSERT_FALSE(replace);
    // Only the start of the message is compared, leaving the system's own reason for the failed
    // rename open.
    EXPECT_EQ(replace.error().rfind("Failed to atomically replace '" + (dir / "folder.json").string() + "': ", 0), 0u)
        << replace.error();
    EXPECT_FALSE(fs::exists(dir / ".folder.json.tmp"));

    // A missing parent is created; one that cannot be is reported.
    ASSERT_TRUE(write_file_atomically(dir / "a" / "b" / "c.json", "deep"));
    EXPECT_EQ(read_file(dir / "a" / "b" / "c.json"), "deep");
    // Folders the writer has to create are open to their owner alone.
    EXPECT_EQ(testing_support::mode_of(dir / "a" / "b"), 0700u);
    // The target is a regular file, so no folder can be created beneath it.
    auto no_parent = write_file_atomically(target / "sub" / "child.json", "x");
    ASSERT_FALSE(no_parent);
    EXPECT_EQ(no_parent.error(), "Failed to create parent directory: Not a directory");
}

TEST_F(StoreTest, StoreFilesArePrivateWhateverWasLeftAtTheirTemporaryName) {
    ASSERT_TRUE(list_profiles());  // creates the data folder
    EXPECT_EQ(testing_support::mode_of(dir), 0700u);
    const std::string vault = "{\"entries\": \"sealed\"}";
    // Pairs each file with a save and a read through the store's own functions, so both stores go
    // through the same check. Their temporary names follow one pattern, such as .vault.json.tmp.
    struct Store {
        const char* file;
        std::function<bool()> write, reads_back;
    } stores[] = {
        {"vault.json", [&] { return save_vault_file(vault).has_value(); },
         [&] {
             auto loaded = load_vault_file();
             return loaded && *loaded == std::optional<std::string>(vault);
         }},
        {"saved_connections.json", [] { return save_profile(profile("p1"), std::nullopt).has_value(); },
         [&] { return ids() == std::vector<std::string>{"p1"}; }},
    };
    for (const auto& store : stores) {
        SCOPED_TRACE(store.file);
        testing_support::expect_written_privately_past_leftovers(
            dir / store.file, dir / (std::string(".") + store.file + ".tmp"), dir.parent_path() / "elsewhere",
            store.write, store.reads_back);
    }
}

TEST_F(StoreTest, AnExistingDataFolderKeepsItsMode) {
    fs::create_directories(dir);
    // Set explicitly because the mode create_directories gives depends on the process's umask. The
    // 0700 mode applies to a folder the store creates; one that was there keeps its own, while the
    // vault file inside is still 0600.
    fs::permissions(dir, fs::perms(0755));
    ASSERT_TRUE(save_vault_file("v"));
    EXPECT_EQ(testing_support::mode_of(dir), 0755u);
    EXPECT_EQ(testing_support::mode_of(dir / "vault.json"), 0600u);
}

}  // namespace
}  // namespace quillora::keychain
