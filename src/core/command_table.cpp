/*
 * Builds the sorted command tables, finds a command by name and judges whether a JSON value reads
 * as an argument's type. The first read of a table copies its specs out of the registry under the
 * registry's lock, marks the registry fixed, sorts the copy and fills in reply types; later reads
 * return that same copy. The lookup index points into those copies, so they must not change or
 * move. Specs added for tests live apart, behind their own mutex and an atomic flag.
 */
#include "core/command_table.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "core/command_registry.hpp"

namespace quillora {

namespace {

// Boost.JSON's parser stores an integer as int64 when it fits and as uint64 only above that range,
// so both kinds are tested. For u16, 65536 arrives as int64 and gives "invalid value: integer
// `65536`, expected u16", while 1.0 is a double and gives the type message instead.
std::optional<std::string> check_unsigned(const json::value& v, std::uint64_t max, std::string_view name) {
    if (v.is_uint64()) {
        if (v.get_uint64() > max) return fmt::format("invalid value: integer `{}`, expected {}", v.get_uint64(), name);
        return std::nullopt;
    }
    if (v.is_int64()) {
        std::int64_t n = v.get_int64();
        // The sign is tested before the cast: -1 cast to uint64 becomes the largest u64 and would
        // pass as one.
        if (n < 0 || static_cast<std::uint64_t>(n) > max)
            return fmt::format("invalid value: integer `{}`, expected {}", n, name);
        return std::nullopt;
    }
    return invalid_type_message(v, name);
}

// An empty list passes; otherwise the first item that is not a string decides the message.
std::optional<std::string> check_text_list(const json::value& v) {
    if (!v.is_array()) return invalid_type_message(v, "a sequence");
    for (const auto& item : v.get_array())
        if (!item.is_string()) return invalid_type_message(item, "a string");
    return std::nullopt;
}

}  // namespace

// Null fails here for each type but Record, so a caller that lets an optional argument be null
// must skip this call for it. A Record passes whatever it holds: its check_record is the real
// test.
std::optional<std::string> check_arg_type(const ArgSpec& spec, const json::value& v) {
    switch (spec.type) {
        case ArgType::Text: return v.is_string() ? std::nullopt : std::optional(invalid_type_message(v, "a string"));
        case ArgType::Bool: return v.is_bool() ? std::nullopt : std::optional(invalid_type_message(v, "a boolean"));
        case ArgType::U16: return check_unsigned(v, std::numeric_limits<std::uint16_t>::max(), "u16");
        case ArgType::U32: return check_unsigned(v, std::numeric_limits<std::uint32_t>::max(), "u32");
        case ArgType::U64: return check_unsigned(v, std::numeric_limits<std::uint64_t>::max(), "u64");
        case ArgType::TextList: return check_text_list(v);
        case ArgType::ByteList: {
            if (!v.is_array()) return invalid_type_message(v, "a sequence");
            // The message tells of the offending item, not of the list: [1, 300] answers "integer
            // `300`, expected u8".
            for (const auto& item : v.get_array())
                if (auto bad = check_unsigned(item, 255, "u8")) return bad;
            return std::nullopt;
        }
        case ArgType::Channel: {
            const json::object* o = v.if_object();
            const json::value* id = o ? o->if_contains("__channel") : nullptr;
            // The id's own cause is dropped, and the message describes the whole value.
            // {"__channel": 7} passes; {"__channel": -1}, an object without the key and a bare 7
            // all fail.
            if (!id || check_unsigned(*id, std::numeric_limits<std::uint64_t>::max(), "u64"))
                return invalid_type_message(v, "a channel reference");
            return std::nullopt;
        }
        case ArgType::Record: return std::nullopt;  // checked by the record's own reader
    }
    return std::nullopt;
}

namespace {

// The described record a command answers with, for the interface's typed functions; the others
// answer a plain value.
const std::unordered_map<std::string_view, std::string_view>& reply_types() {
    // Keys and values view string literals, so the views copied into a spec's reply stay valid for
    // the whole run.
    static const std::unordered_map<std::string_view, std::string_view> replies = {
        {"ssh_list_sessions", "Vec<SessionInfo>"},
        {"ssh_list_config_hosts", "Vec<SshConfigHost>"},
        {"sftp_resolve_remote_symlink", "SymlinkInfo"},
        {"sftp_check_conflict", "ConflictInfo"},
        {"sftp_resolve_local_symlink", "SymlinkInfo"},
        {"sftp_get_git_status", "GitStatus"},
        {"sftp_get_remote_git_status", "GitStatus"},
        {"sftp_start_dir_watcher", "DirWatcherStatus"},
        {"sftp_toggle_dir_watcher", "DirWatcherStatus"},
        {"sftp_list_dir_watchers", "Vec<DirWatcherStatus>"},
        {"sftp_start_external_edit", "ExternalEditRecord"},
        {"sftp_list_active_external_edits", "Vec<ExternalEditRecord>"},
        {"sftp_search_remote", "Vec<RemoteSearchMatch>"},
        {"keychain_save_profile", "SavedConnectionProfile"},
        {"keychain_list_profiles", "Vec<SavedConnectionProfile>"},
        {"keychain_rename_profile", "SavedConnectionProfile"},
        {"get_system_fonts", "Vec<SystemFont>"},
        {"app_check_for_updates", "UpdateCheckResult"},
    };
    return replies;
}

// The declared commands of one scope, by name, fixed from here on.
std::vector<CommandSpec> fixed_table(std::vector<CommandSpec> CommandRegistry::*specs) {
    auto& registry = CommandRegistry::get();
    std::lock_guard guard(registry.mutex);
    // Set under the same lock as the copy below, so a declaration made under that lock comes
    // before both or after both, never between them.
    registry.tables_fixed = true;
    std::vector<CommandSpec> table = registry.*specs;
    std::sort(table.begin(), table.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    // A command not listed in reply_types keeps whatever reply it was declared with.
    for (auto& spec : table)
        if (auto reply = reply_types().find(spec.name); reply != reply_types().end()) spec.reply = reply->second;
    return table;
}

std::mutex g_test_specs_mutex;
// A deque, because push_back leaves its existing elements in place: pointers handed out by
// find_test_command stay good after the lock is released and more specs are added.
std::deque<CommandSpec> g_test_specs;
std::atomic<bool> g_has_test_specs{false};

// When two test specs share a name, the one added first is found.
const CommandSpec* find_test_command(std::string_view name) {
    std::lock_guard guard(g_test_specs_mutex);
    for (const auto& spec : g_test_specs)
        if (spec.name == name) return &spec;
    return nullptr;
}

}  // namespace

const std::vector<CommandSpec>& command_table() {
    // Concurrent first callers wait until one of them has built the table. Building it locks the
    // registry's mutex, so a caller must not already hold that mutex.
    static const std::vector<CommandSpec> table = fixed_table(&CommandRegistry::interface_specs);
    return table;
}

// A folder batch's files sent ahead of their turn, several to a call, and taking back those not
// yet started.
const std::vector<CommandSpec>& internal_command_table() {
    static const std::vector<CommandSpec> table = fixed_table(&CommandRegistry::internal_specs);
    return table;
}

void add_test_command_spec(CommandSpec spec) {
    std::lock_guard guard(g_test_specs_mutex);
    g_test_specs.push_back(std::move(spec));
    // Stored after the push, so a thread that reads true finds the spec once it has the mutex.
    g_has_test_specs.store(true, std::memory_order_release);
}

// The tables are fixed once read, so the index needs no lock; only a build that added test
// commands looks further, and only for a name the tables do not hold.
const CommandSpec* find_command(std::string_view name) {
    // Keys and pointers both refer to specs inside the two static tables. As emplace keeps the
    // first entry, an interface command wins over an internal one of the same name.
    static const auto index = [] {
        std::unordered_map<std::string_view, const CommandSpec*> map;
        for (const auto& spec : command_table()) map.emplace(spec.name, &spec);
        for (const auto& spec : internal_command_table()) map.emplace(spec.name, &spec);
        return map;
    }();
    if (auto it = index.find(name); it != index.end()) return it->second;
    // Spares unknown names the mutex as long as no test spec was added.
    if (!g_has_test_specs.load(std::memory_order_acquire)) return nullptr;
    return find_test_command(name);
}

}  // namespace quillora
