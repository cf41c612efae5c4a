// The command dispatcher: finds the command, checks its arguments, runs its body (in place for the
// few flag commands, as a task of its own for every other) and answers exactly once.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "core/json.hpp"
#include "core/json_reply.hpp"
#include "core/runtime.hpp"

namespace quillora {

struct CommandReply {
    bool ok = false;
    std::string json;                              // the value, when ok and not raw
    std::optional<std::vector<std::uint8_t>> raw;  // a raw byte body (ssh_attach_stdout)
    std::string error;                             // the text the call is rejected with
    bool raw_is_list = false;                      // raw stands for a JSON list of its bytes
    // The value written as it is made, in place of `json`: a host that can take it in pieces
    // writes it out so; take_json_text() gives it whole.
    std::shared_ptr<JsonSource> json_source = nullptr;

    // Makes `json` the whole value where it is still to be written.
    void take_json_text() {
        if (!json_source) return;
        json = json_source->text();
        json_source.reset();
    }
};

// An object of camelCase keys, or a raw byte body.
using Payload = std::variant<json::value, std::vector<std::uint8_t>>;

struct CommandCall {
    std::string name;
    Payload payload;
    AppState* state = nullptr;
    AppHandle* app = nullptr;
    std::function<void(CommandReply)> resolve;
};

// True when the name is a command (the call is then answered, now or later); false leaves the
// call to the host, which rejects it with unknown_command_text().
bool invoke_handler(CommandCall call);

std::string unknown_command_text(std::string_view name);

// Runs a command inside the calling task, as its own task would, and answers its reply (`resolve`
// is not used): for a command that runs other commands one after another.
awaitable<CommandReply> run_in_place(CommandCall call);

// In-process call for tests and tools: waits for the answer; an unknown name answers the host's text.
// A byte list comes back as its JSON text, as the interface's callers read it.
CommandReply invoke(AppState& state, AppHandle& app, std::string_view name, std::string_view args_json);
CommandReply invoke(AppState& state, AppHandle& app, std::string_view name, Payload payload);

// Commands that are in the table but have no body yet.
std::vector<std::string> unimplemented_commands();

}  // namespace quillora
