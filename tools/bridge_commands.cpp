// Writes the interface's typed command functions (ui/src/bridge/commands.ts) to standard output:
// one function per command of the table, its arguments typed from the table, record arguments and
// replies typed from the described records they name. `cmake --build build --target
// ui_bridge_commands` rewrites the file; the test ui_bridge_commands_current fails when it is stale.
#include <boost/describe.hpp>
#include <boost/mp11.hpp>
#include <fmt/format.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include "core/command_table.hpp"
#include "core/conflict_info.hpp"
#include "core/listing.hpp"
#include "core/symlink_info.hpp"
#include "keychain/profile.hpp"
#include "local/git_status.hpp"
#include "platform/fonts.hpp"
#include "remote/search.hpp"
#include "ssh/connect_config.hpp"
#include "ssh/session_info.hpp"
#include "ssh/ssh_config.hpp"
#include "updater/check.hpp"
#include "watch/dir_watcher_store.hpp"
#include "watch/external_edit_store.hpp"

namespace quillora {
namespace {

// The records the interface may see by name, in the order the file declares them.
template <class T>
struct RecordName;
#define QUILLORA_RECORD(Type, Name)                     \
    template <>                                         \
    struct RecordName<Type> {                           \
        static constexpr std::string_view name = #Name; \
    };
QUILLORA_RECORD(SshConnectConfig, SshConnectConfig)
QUILLORA_RECORD(RemoteSearchQuery, RemoteSearchQuery)
QUILLORA_RECORD(RemoteSearchMatch, RemoteSearchMatch)
QUILLORA_RECORD(keychain::SavedConnectionProfile, SavedConnectionProfile)
QUILLORA_RECORD(SessionInfo, SessionInfo)
QUILLORA_RECORD(ssh::SshConfigHost, SshConfigHost)
QUILLORA_RECORD(ConflictInfo, ConflictInfo)
QUILLORA_RECORD(SymlinkInfo, SymlinkInfo)
QUILLORA_RECORD(GitStatus, GitStatus)
QUILLORA_RECORD(DirWatcherStatus, DirWatcherStatus)
QUILLORA_RECORD(ExternalEditRecord, ExternalEditRecord)
QUILLORA_RECORD(platform::SystemFont, SystemFont)
QUILLORA_RECORD(UpdateCheckResult, UpdateCheckResult)
#undef QUILLORA_RECORD
using Records =
    boost::mp11::mp_list<SshConnectConfig, RemoteSearchQuery, RemoteSearchMatch, keychain::SavedConnectionProfile,
                         SessionInfo, ssh::SshConfigHost, ConflictInfo, SymlinkInfo, GitStatus, DirWatcherStatus,
                         ExternalEditRecord, platform::SystemFont, UpdateCheckResult>;

// Table record names that stand for no described record: a gate's files are other commands' arguments.
const std::map<std::string_view, std::string_view> kOpaqueRecords = {{"CommandArgsList", "Record<string, unknown>[]"}};

template <class T>
inline constexpr bool is_optional = false;
template <class T>
inline constexpr bool is_optional<std::optional<T>> = true;
template <class T>
inline constexpr bool is_vector = false;
template <class T>
inline constexpr bool is_vector<std::vector<T>> = true;
template <class T>
inline constexpr bool is_text_map = false;
template <class T>
inline constexpr bool is_text_map<std::unordered_map<std::string, T>> = true;
template <class T>
inline constexpr bool is_text_map<std::map<std::string, T>> = true;
template <class T>
concept named_record = requires {
    RecordName<T>::name;
};

std::string in_list(std::string type) { return (type.find(' ') == std::string::npos ? type : "(" + type + ")") + "[]"; }

// The JSON shape of a member type, and a value of that shape for probing the record's reader.
template <class T>
std::string ts_type() {
    if constexpr (std::is_same_v<T, std::string>)
        return "string";
    else if constexpr (std::is_same_v<T, bool>)
        return "boolean";
    else if constexpr (std::is_arithmetic_v<T>)
        return "number";
    else if constexpr (std::is_same_v<T, SshAuthMethod>)
        // The tagged form the connect reader takes.
        return "{ type: 'Password'; value: string } | { type: 'KeyFile'; value: { path: string; passphrase?: string | "
               "null } } | { type: 'Agent' }";
    else if constexpr (is_optional<T>)
        return ts_type<typename T::value_type>() + " | null";
    else if constexpr (is_vector<T>)
        return in_list(ts_type<typename T::value_type>());
    else if constexpr (is_text_map<T>)
        return "Record<string, " + ts_type<typename T::mapped_type>() + ">";
    else if constexpr (named_record<T>)
        return std::string(RecordName<T>::name);
    else
        static_assert(sizeof(T) == 0, "a record member of a type the interface has no name for");
}

template <class T>
json::value sample_value() {
    if constexpr (std::is_same_v<T, std::string>)
        return "x";
    else if constexpr (std::is_same_v<T, bool>)
        return false;
    else if constexpr (std::is_arithmetic_v<T>)
        return 1;
    else if constexpr (std::is_same_v<T, SshAuthMethod>)
        return json::object{{"type", "Agent"}};
    else if constexpr (is_optional<T>)
        return nullptr;
    else if constexpr (is_vector<T>)
        return json::array{};
    else if constexpr (is_text_map<T>)
        return json::object{};
    else {
        json::object out;
        boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto member) {
            out[member.name] = sample_value<std::remove_cvref_t<decltype(std::declval<T&>().*member.pointer)>>();
        });
        return out;
    }
}

using Check = std::function<std::optional<std::string>(const json::value&)>;

// A member the record's reader goes without is optional in the interface too. A record without a
// reader is only ever a reply, which writes every member: null for an empty std::optional.
template <class T>
std::string ts_interface(const Check* check, std::string& fault) {
    const json::object sample = sample_value<T>().as_object();
    const std::string_view name = RecordName<T>::name;
    if (check)
        if (auto bad = (*check)(sample))
            fault += fmt::format("{}: a sample of its description is refused: {}\n", name, *bad);
    std::string out = fmt::format("export interface {} {{\n", name);
    boost::mp11::mp_for_each<boost::describe::describe_members<T, boost::describe::mod_public>>([&](auto member) {
        using M = std::remove_cvref_t<decltype(std::declval<T&>().*member.pointer)>;
        bool optional = false;
        if (check) {
            json::object without = sample;
            without.erase(member.name);
            optional = !(*check)(without);
        }
        out += fmt::format("  {}{}: {}\n", member.name, optional ? "?" : "", ts_type<M>());
    });
    return out + "}\n";
}

// "Name", "Vec<Name>" or "Option<Name>" of the table, as the interface spells it.
std::optional<std::string> ts_record_type(std::string_view name) {
    auto wrapped = [&](std::string_view prefix) -> std::optional<std::string_view> {
        if (name.starts_with(prefix) && name.ends_with('>'))
            return name.substr(prefix.size(), name.size() - prefix.size() - 1);
        return std::nullopt;
    };
    if (auto inner = wrapped("Vec<")) {
        auto type = ts_record_type(*inner);
        return type ? std::optional(in_list(*type)) : std::nullopt;
    }
    if (auto inner = wrapped("Option<")) {
        auto type = ts_record_type(*inner);
        return type ? std::optional(*type + " | null") : std::nullopt;
    }
    if (auto it = kOpaqueRecords.find(name); it != kOpaqueRecords.end()) return std::string(it->second);
    std::optional<std::string> found;
    boost::mp11::mp_for_each<boost::mp11::mp_transform<boost::mp11::mp_identity, Records>>([&](auto record) {
        using T = typename decltype(record)::type;
        if (RecordName<T>::name == name) found = std::string(name);
    });
    return found;
}

std::string ts_arg_type(const ArgSpec& arg, std::string& fault) {
    switch (arg.type) {
        case ArgType::Text: return "string";
        case ArgType::Bool: return "boolean";
        case ArgType::U16:
        case ArgType::U32:
        case ArgType::U64: return "number";
        case ArgType::TextList: return "string[]";
        case ArgType::ByteList: return "number[] | Uint8Array";
        case ArgType::Channel: return "Channel";
        case ArgType::Record:
            if (auto type = ts_record_type(arg.record_type)) return *type;
            fault += fmt::format("argument {}: no described record is named {}\n", arg.key, arg.record_type);
            return "unknown";
    }
    return "unknown";
}

std::string camel_case(std::string_view name) {
    std::string out;
    bool upper = false;
    for (char c : name) {
        if (c == '_') {
            upper = true;
            continue;
        }
        out += upper ? static_cast<char>(c - 'a' + 'A') : c;
        upper = false;
    }
    return out;
}

std::string ts_command(const CommandSpec& spec, std::string& fault) {
    std::string args;
    for (const auto& arg : spec.args)
        args += fmt::format("{}{}{}: {}", args.empty() ? "" : "; ", arg.key, arg.optional ? "?" : "",
                            ts_arg_type(arg, fault) + (arg.optional ? " | null" : ""));
    args = args.empty() ? "Record<string, never>" : "{ " + args + " }";
    const std::string name = camel_case(spec.name);
    if (spec.reply.empty()) return fmt::format("export const {} = command<{}>('{}')\n", name, args, spec.name);
    auto reply = ts_record_type(spec.reply);
    if (!reply) fault += fmt::format("{}: no described record is named {}\n", spec.name, spec.reply);
    return fmt::format("export const {} = command<{}, {}>('{}')\n", name, args, reply.value_or("unknown"), spec.name);
}

int run() {
    std::string fault;
    std::string out =
        "// Generated by tools/bridge_commands.cpp from the backend's command table; do not edit.\n"
        "// Rewrite it with `cmake --build build --target ui_bridge_commands`.\n"
        "import { command, type Channel } from './command'\n\n";
    // Each record argument's own reader, by the record's name: what it goes without is optional.
    std::unordered_map<std::string_view, Check> checks;
    for (const auto* table : {&command_table(), &internal_command_table()})
        for (const auto& spec : *table)
            for (const auto& arg : spec.args)
                if (arg.type == ArgType::Record && arg.check_record)
                    checks.emplace(arg.record_type, Check(arg.check_record));
    boost::mp11::mp_for_each<boost::mp11::mp_transform<boost::mp11::mp_identity, Records>>([&](auto record) {
        using T = typename decltype(record)::type;
        auto it = checks.find(RecordName<T>::name);
        out += ts_interface<T>(it == checks.end() ? nullptr : &it->second, fault) + "\n";
    });
    for (const auto* table : {&command_table(), &internal_command_table()})
        for (const auto& spec : *table) out += ts_command(spec, fault);
    if (!fault.empty()) {
        std::fputs(fault.c_str(), stderr);
        return 1;
    }
    std::fputs(out.c_str(), stdout);
    return 0;
}

}  // namespace
}  // namespace quillora

int main() { return quillora::run(); }
