// The table's argument checks as the argument records give them: each mark a record's member type
// carries (optional, local path, remote unless a flag, record type) must reach its ArgSpec, and a
// call's arguments must reach the body as they were sent.
#include <gtest/gtest.h>

#include <set>

#include "core/arg_record.hpp"
#include "core/command_table.hpp"

namespace quillora {

// Holds the one string that the tests follow from the JSON key `keyFile`, through the reader, to
// the list of local paths.
struct Inner {
    std::string keyFile;
};

// A record type whose value names a local path, as a connection's key file does.
template <>
struct RecordArg<Inner> {
    // The specs of `inner` and `maybeInner` must carry this text as their record_type, so changing
    // it means changing those two rows below.
    static constexpr std::string_view name = "Inner";
    static Result<Inner> read(const json::value& value) {
        // Failures fold into a null `key`: a value that is no object gives a null `object`, and an
        // object without the key gives null from if_contains. The single test that follows then
        // covers both, and a key that is not a string gets the same message. So {"keyFile":1} is
        // reported as a missing field, while {"keyFile":"/k"} gives an Inner holding "/k".
        const json::object* object = value.if_object();
        const json::value* key = object ? object->if_contains("keyFile") : nullptr;
        if (!key || !key->is_string()) return fail(std::string("missing field `keyFile`"));
        return Inner{std::string(key->get_string())};
    }
    // Works on a record already read, while the spec's record_local_paths is called with JSON; for
    // {"keyFile":"/k"} both must come to the one path "/k".
    static std::vector<std::string> local_paths(const Inner& inner) { return {inner.keyFile}; }
};

namespace {

// Covers the member types and marks under test, one member for each combination. The order is part
// of the test: the expected rows follow it, and `inner` is reached as specs[13], counting from
// zero. A new member needs a row at the same place, and one put before `inner` also moves that
// index.
struct EveryKind {
    std::string text;
    std::optional<std::string> maybeText;
    bool flag = false;
    std::uint16_t port = 0;
    std::uint32_t mode = 0;
    std::optional<std::uint64_t> size;
    std::vector<std::string> names;
    std::vector<std::uint8_t> bytes;
    // Sent as an object, {"__channel":7}, of which only the number is kept, as the `id`.
    ChannelRef onData;
    LocalPath file;
    std::optional<LocalPath> maybeFile;
    LocalPaths files;
    // The template argument is the key of another argument, here the bool `flag` above. It must
    // come out as the spec's remote_when, while local_path stays true: the path counts as local
    // unless that flag is set.
    LocalPathUnless<"flag"> either;
    Inner inner;
    std::optional<Inner> maybeInner;
};
// C++ cannot list a struct's members by itself, so Boost.Describe knows just those named here, in
// this order; the empty parentheses say there are no base classes. A member added to the struct
// but not to this list stays unknown to code that walks the description.
BOOST_DESCRIBE_STRUCT(EveryKind, (),
                      (text, maybeText, flag, port, mode, size, names, bytes, onData, file, maybeFile, files, either,
                       inner, maybeInner))

TEST(ArgRecordTest, EachMemberTypeGivesItsSpecInDeclarationOrder) {
    // Wrapping a type in std::optional may change the `optional` column and nothing else, which
    // the pairs text and maybeText, file and maybeFile, inner and maybeInner show. The rows are
    // positional, so they must stay in the order of the members.
    const struct Case {
        std::string_view key;
        ArgType type;
        bool optional;
        bool local_path;
        std::string_view remote_when;
        std::string_view record_type;
    } cases[] = {
        {"text", ArgType::Text, false, false, "", ""},
        {"maybeText", ArgType::Text, true, false, "", ""},
        {"flag", ArgType::Bool, false, false, "", ""},
        {"port", ArgType::U16, false, false, "", ""},
        {"mode", ArgType::U32, false, false, "", ""},
        {"size", ArgType::U64, true, false, "", ""},
        {"names", ArgType::TextList, false, false, "", ""},
        {"bytes", ArgType::ByteList, false, false, "", ""},
        {"onData", ArgType::Channel, false, false, "", ""},
        {"file", ArgType::Text, false, true, "", ""},
        {"maybeFile", ArgType::Text, true, true, "", ""},
        {"files", ArgType::TextList, false, true, "", ""},
        {"either", ArgType::Text, false, true, "flag", ""},
        {"inner", ArgType::Record, false, true, "", "Inner"},
        {"maybeInner", ArgType::Record, true, true, "", "Inner"},
    };
    const auto specs = arg_specs<EveryKind>();
    // An ASSERT, because the loop indexes `cases` by the size of `specs` and the code after it
    // takes specs[13]; with a wrong count either could read past an end.
    ASSERT_EQ(specs.size(), std::size(cases));
    for (std::size_t i = 0; i < specs.size(); ++i) {
        const auto& c = cases[i];
        const auto& spec = specs[i];
        SCOPED_TRACE(c.key);
        EXPECT_EQ(spec.key, c.key);
        EXPECT_EQ(spec.type, c.type);
        EXPECT_EQ(spec.optional, c.optional);
        EXPECT_EQ(spec.local_path, c.local_path);
        EXPECT_EQ(spec.remote_when, c.remote_when);
        EXPECT_EQ(spec.record_type, c.record_type);
        // Both function pointers must be null for anything but a record, and set for the optional
        // record as well as for the required one.
        EXPECT_EQ(spec.check_record != nullptr, c.type == ArgType::Record);
        EXPECT_EQ(spec.record_local_paths != nullptr, c.type == ArgType::Record);
    }
    // The record's own reader is the check, and gives the paths the dispatcher looks at.
    const auto& inner = specs[13];
    // The result is the error text, so an empty optional means the record was accepted.
    EXPECT_EQ(inner.check_record(json::parse(R"({"keyFile":1})")), "missing field `keyFile`");
    EXPECT_EQ(inner.check_record(json::parse(R"({"keyFile":"/k"})")), std::nullopt);
    EXPECT_EQ(inner.record_local_paths(json::parse(R"({"keyFile":"/k"})")), std::vector<std::string>{"/k"});
}

TEST(ArgRecordTest, ACallReadsIntoTheRecordAndAbsentOrNullOptionalsStayEmpty) {
    // The call mixes the cases that matter: `maybeText` is null, `size` and `maybeInner` are
    // absent, `port` and `mode` hold the largest u16 and u32, and `extra` belongs to no member and
    // must be passed over.
    const auto sent = json::parse(R"({"text":"t","maybeText":null,"flag":true,"port":65535,"mode":4294967295,
        "names":["a","b"],"bytes":[0,255],"onData":{"__channel":7},"file":"/f","maybeFile":"/g",
        "files":["/x","/y"],"either":"/e","inner":{"keyFile":"/k"},"extra":1})");
    const auto read = read_arg_record<EveryKind>(sent.get_object());
    EXPECT_EQ(read.text, "t");
    EXPECT_EQ(read.maybeText, std::nullopt);
    EXPECT_TRUE(read.flag);
    EXPECT_EQ(read.port, 65535);
    EXPECT_EQ(read.mode, 4294967295u);
    EXPECT_EQ(read.size, std::nullopt);
    EXPECT_EQ(read.names, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(read.bytes, (std::vector<std::uint8_t>{0, 255}));
    EXPECT_EQ(read.onData.id, 7u);
    // The path marks live in the member types alone; the values read still compare as plain
    // strings and lists of strings.
    EXPECT_EQ(read.file, "/f");
    EXPECT_EQ(read.maybeFile, std::optional<std::string>("/g"));
    EXPECT_EQ(read.files, (std::vector<std::string>{"/x", "/y"}));
    EXPECT_EQ(read.either, "/e");
    EXPECT_EQ(read.inner.keyFile, "/k");
    EXPECT_FALSE(read.maybeInner);
    // Required members such as `text` are absent here, and the read is still expected to return,
    // so reporting a missing key is not its job. The number is 2^64 - 1, which no signed 64-bit
    // integer holds, so it must be read as unsigned.
    const auto sized = read_arg_record<EveryKind>(json::parse(R"({"size":18446744073709551615})").get_object());
    EXPECT_EQ(sized.size, std::optional<std::uint64_t>(18446744073709551615u));
}

// Turns a null from find_command into an exception carrying the name, so a renamed or removed
// command fails its test with a readable message instead of a null dereference.
const CommandSpec& command(std::string_view name) {
    const CommandSpec* spec = find_command(name);
    if (!spec) throw std::runtime_error("no command " + std::string(name));
    return *spec;
}

// Searches the command's arguments in order and gives the entry itself, not a copy. An unknown key
// throws, like an unknown command, so callers need no null check.
const ArgSpec& arg(std::string_view name, std::string_view key) {
    for (const auto& spec : command(name).args)
        if (spec.key == key) return spec;
    throw std::runtime_error("no argument " + std::string(key) + " of " + std::string(name));
}

// The program's own commands: the marks where a record could drift from the checks the interface
// relies on.
TEST(CommandTableTest, ArgumentsKeepTheirTypesAndMarks) {
    constexpr auto T = ArgType::Text, TL = ArgType::TextList, R = ArgType::Record;
    // The last two columns may be left out of a row, but the loop compares them all the same, so
    // such a row also asserts that the argument has no flag and no record type. Watch sibling
    // commands that share a key but not its mark: `targetDir` is a local path for
    // sftp_extract_local_archive and not for sftp_extract_remote_archive.
    const struct Case {
        std::string_view command;
        std::string_view key;
        ArgType type;
        bool optional;
        bool local_path;
        std::string_view remote_when = {};
        std::string_view record_type = {};
    } cases[] = {
        {"sftp_list_local", "dirPath", T, true, true},
        {"sftp_duplicate_local_path", "newName", T, true, true},
        {"sftp_extract_local_archive", "targetDir", T, true, true},
        {"sftp_extract_remote_archive", "targetDir", T, true, false},
        {"sftp_duplicate_remote_path", "newName", T, true, false},
        {"sftp_compress_local_archive", "items", TL, false, true},
        {"sftp_compress_remote_archive", "items", TL, false, false},
        {"sftp_get_paths_metadata", "paths", TL, false, true},
        {"sftp_crawl_local_paths", "paths", TL, false, true},
        {"sftp_crawl_local_paths", "targetRemoteDir", T, false, false},
        {"sftp_crawl_local_paths", "ignorePatterns", TL, true, false},
        {"sftp_crawl_remote_paths", "paths", TL, false, false},
        {"sftp_crawl_remote_paths", "targetLocalDir", T, false, true},
        {"sftp_move_remote_paths", "paths", TL, false, false},
        {"sftp_start_dir_watcher", "localDir", T, false, true},
        {"sftp_download", "localPath", T, false, true},
        {"sftp_upload", "remotePath", T, false, false},
        {"sftp_upload", "fileSize", ArgType::U64, true, false},
        {"sftp_check_conflict", "sessionId", T, true, false},
        {"sftp_check_conflict", "path", T, false, true, "isRemote"},
        {"ssh_connect", "config", R, false, true, {}, "SshConnectConfig"},
        {"sftp_search_remote", "query", R, false, false, {}, "RemoteSearchQuery"},
        {"keychain_save_profile", "profile", R, false, false, {}, "SavedConnectionProfile"},
        {"keychain_save_profile", "secret", T, true, false},
        {"keychain_import_profiles", "profiles", R, false, false, {}, "Vec<SavedConnectionProfile>"},
        {"transfer_gate_run", "files", R, false, false, {}, "CommandArgsList"},
        {"transfer_gate_withdraw", "transferIds", TL, true, false},
        {"ftp_connect", "port", ArgType::U16, false, false},
        {"ftp_connect", "allowInvalidCerts", ArgType::Bool, true, false},
        {"sftp_set_permissions", "permissions", ArgType::U32, false, false},
        {"ssh_write_stdin_bytes", "data", ArgType::ByteList, false, false},
        {"ssh_attach_stdout", "onData", ArgType::Channel, false, false},
    };
    // Rows are looked up by command and key, so their order is free; an argument without a row is
    // not checked here.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + std::string(c.key));
        const ArgSpec& spec = arg(c.command, c.key);
        EXPECT_EQ(spec.type, c.type);
        EXPECT_EQ(spec.optional, c.optional);
        EXPECT_EQ(spec.local_path, c.local_path);
        EXPECT_EQ(spec.remote_when, c.remote_when);
        EXPECT_EQ(spec.record_type, c.record_type);
    }
}

// The first failing argument decides the message, so the keys' order is part of each command.
TEST(CommandTableTest, ArgumentsKeepTheirOrder) {
    // Each row is the command's whole list of keys: comparing vectors fails on a key added,
    // dropped or swapped, not just on a wrong one. exit_app must take no arguments at all.
    const struct Case {
        std::string_view command;
        std::vector<std::string_view> keys;
    } cases[] = {
        {"sftp_download",
         {"sessionId", "transferId", "remotePath", "localPath", "conflictAction", "fileSize", "ftpTransferMode"}},
        {"sftp_upload",
         {"sessionId", "transferId", "localPath", "remotePath", "conflictAction", "fileSize", "ftpTransferMode"}},
        {"sftp_transfer_remote_to_remote",
         {"srcSessionId", "destSessionId", "transferId", "srcPath", "destPath", "fileSize", "conflictAction"}},
        {"save_file_dialog", {"defaultName", "content", "filterName", "filterExt"}},
        {"transfer_gate_run", {"gate", "width", "command", "files", "reopen"}},
        {"exit_app", {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string_view> keys;
        for (const auto& spec : command(c.command).args) keys.push_back(spec.key);
        EXPECT_EQ(keys, c.keys) << c.command;
    }
}

// The interface sees only its own commands; the program's own are found but listed apart.
TEST(CommandTableTest, InternalCommandsStayOutOfTheInterfaceTable) {
    // Comparing whole sets pins the internal table, so a new internal command has to be added here
    // too.
    std::set<std::string_view> internal;
    for (const auto& spec : internal_command_table()) internal.insert(spec.name);
    EXPECT_EQ(internal, (std::set<std::string_view>{"transfer_gate_run", "transfer_gate_withdraw"}));
    for (const auto& spec : command_table()) EXPECT_FALSE(internal.contains(spec.name)) << spec.name;
    // Both names go through find_command inside `command`, which shows that the lookup reaches the
    // internal table although command_table() must not hold them.
    EXPECT_TRUE(command("transfer_gate_withdraw").runs_inline);
    EXPECT_FALSE(command("transfer_gate_run").runs_inline);
}

// A test's own command is found, after the table's, only once one was added.
TEST(CommandTableTest, TestCommandsAreFoundApartFromTheTable) {
    // Must come before the add below, and no other test in the same program may add this name, or
    // the null check fails.
    EXPECT_EQ(find_command("test_table_probe"), nullptr);
    add_test_command_spec({"test_table_probe", {{"value", ArgType::Text, true}}});
    const CommandSpec* probe = find_command("test_table_probe");
    ASSERT_NE(probe, nullptr);
    EXPECT_EQ(probe->args.size(), 1u);
    // Compares addresses, so lookups must keep giving the one entry of the table, even after a
    // test command was added.
    EXPECT_EQ(find_command("sftp_list_local"), &command("sftp_list_local"));
}

}  // namespace
}  // namespace quillora
