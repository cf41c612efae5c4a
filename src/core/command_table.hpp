// The command table: every command the interface may call, with its argument keys and types in
// declaration order. Each command declares them once, as its argument record (core/arg_record.hpp),
// with its body (register_command<Args>); the table is the view the dispatcher and tools read.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace quillora {

enum class ArgType { Text, Bool, U16, U32, U64, TextList, ByteList, Channel, Record };

struct ArgSpec {
    std::string_view key;
    ArgType type;
    bool optional = false;
    std::string_view record_type = {};  // for ArgType::Record: "SshConnectConfig", ...
    // A local path, each text of a list, or the local paths a record names (record_local_paths):
    // the system reads a path only up to a NUL, so none may hold one.
    bool local_path = false;
    // The boolean argument that, when true, makes this path a remote one.
    std::string_view remote_when = {};
    // For ArgType::Record: the reader's message when the value does not read as the record, and
    // the local paths a record that reads names.
    std::optional<std::string> (*check_record)(const json::value&) = nullptr;
    std::vector<std::string> (*record_local_paths)(const json::value&) = nullptr;
};

struct CommandSpec {
    std::string_view name;
    std::vector<ArgSpec> args;
    bool runs_inline = false;  // answered in the dispatcher itself, not as a task
    // The described record the reply is ("GitStatus", "Vec<SessionInfo>", ...), for the interface's
    // typed functions; empty where the reply is no record.
    std::string_view reply = {};
};

const std::vector<CommandSpec>& command_table();
// The program's own commands beside the table's (the interface's helpers no feature names).
const std::vector<CommandSpec>& internal_command_table();
const CommandSpec* find_command(std::string_view name);

// Adds a command outside the table, found after the table's commands; only test builds call this.
void add_test_command_spec(CommandSpec spec);

// The cause of a type mismatch, or nothing when the value reads as the type.
std::optional<std::string> check_arg_type(const ArgSpec& spec, const json::value& value);

}  // namespace quillora
