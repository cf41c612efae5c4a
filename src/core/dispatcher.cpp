/*
 * Takes a command call from its name and payload to one reply. The spec found by name decides the
 * path: inline commands run on the calling thread, the others as a spawned task. Both paths check
 * the arguments first, then fetch the body from the registry, run it, and turn errors and
 * exceptions into a failed reply. The invoke overloads wrap this in a blocking call, and
 * run_in_place lets a coroutine await it.
 */
#include "core/dispatcher.hpp"

#include <fmt/format.h>

#include <future>

#include "core/command_registry.hpp"
#include "core/command_table.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"

namespace quillora {

namespace {

// Static because args_object returns a reference, which must outlive the call.
const json::object& empty_object() {
    static const json::object empty;
    return empty;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

// What is registered under `name` in one of the registry's tables; empty when there is none.
template <class Entry>
Entry registered(std::unordered_map<std::string, Entry> CommandRegistry::*table, std::string_view name) {
    // The body is copied out under the lock and runs after its release, so a running command does
    // not hold up other lookups.
    auto& registry = CommandRegistry::get();
    std::lock_guard guard(registry.mutex);
    auto& entries = registry.*table;
    auto it = entries.find(std::string(name));
    return it == entries.end() ? Entry{} : it->second;
}

// The texts of a local-path argument that has passed its type check.
std::vector<std::string> local_paths_of(const ArgSpec& arg, const json::value& value) {
    // A record without a path reader yields no paths.
    if (arg.type == ArgType::Record)
        return arg.record_local_paths ? arg.record_local_paths(value) : std::vector<std::string>{};
    if (value.is_string()) return {std::string(value.get_string())};
    std::vector<std::string> texts;
    // get_string throws on another kind, so this relies on the type check having passed each item.
    if (const json::array* list = value.if_array())
        for (const auto& item : *list) texts.emplace_back(item.get_string());
    return texts;
}

// The system reads a path only up to its first NUL: such a path would reach another item than the
// one given, so the command is refused before its body touches anything.
std::optional<std::string> refuse_nul_in_local_paths(const CommandSpec& spec, const json::object* object) {
    if (!object) return std::nullopt;
    for (const ArgSpec& arg : spec.args) {
        if (!arg.local_path) continue;
        const json::value* value = object->if_contains(arg.key);
        // A missing or null value can only be an optional argument here, as check_args has already
        // passed.
        if (!value || value->is_null()) continue;
        if (!arg.remote_when.empty()) {
            const json::value* remote = object->if_contains(arg.remote_when);
            // Only a flag that is present and true skips the path; missing, null or false means a
            // local path.
            if (remote && remote->is_bool() && remote->get_bool()) continue;
        }
        for (const auto& path : local_paths_of(arg, *value))
            if (path.find('\0') != std::string::npos) return std::string(kNulInLocalPath);
    }
    return std::nullopt;
}

// The first argument, in declaration order, that does not read as its type decides the message.
std::optional<std::string> check_args(const CommandSpec& spec, const Payload& payload) {
    const json::object* object = nullptr;
    // Stays null for a bytes payload and for JSON that is not an object, so each key then counts
    // as missing.
    if (auto* value = std::get_if<json::value>(&payload)) object = value->if_object();
    for (const ArgSpec& arg : spec.args) {
        // Sits inside the loop, so a bytes payload is refused by a command with any argument, even
        // an optional one, and accepted by a command that declares none.
        if (std::holds_alternative<std::vector<std::uint8_t>>(payload))
            return invalid_args(
                arg.key, spec.name,
                fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", spec.name,
                            arg.key));
        const json::value* value = object ? object->if_contains(arg.key) : nullptr;
        if (!value) {
            if (arg.optional) continue;
            return invalid_args(arg.key, spec.name,
                                fmt::format("command {} missing required key {}", spec.name, arg.key));
        }
        // Null stands for "not given" only where the argument is optional; for a required one it
        // goes on to the type check.
        if (value->is_null() && arg.optional) continue;
        std::optional<std::string> cause;
        if (arg.type == ArgType::Record) {
            // The record's reader gives the exact cause. Without one only the outer shape is
            // tested, and an array is let through as well as an object.
            if (arg.check_record)
                cause = arg.check_record(*value);
            else if (!value->is_object() && !value->is_array())
                cause = "invalid type: expected a record";
        } else {
            cause = check_arg_type(arg, *value);
        }
        if (cause) return invalid_args(arg.key, spec.name, *cause);
    }
    // Runs last, because it reads the values as the types checked above.
    return refuse_nul_in_local_paths(spec, object);
}

// Never fails: a payload without an object gives the shared empty one, for commands whose
// arguments are all optional or absent.
const json::object& args_object(const Payload& payload) {
    if (auto* value = std::get_if<json::value>(&payload))
        if (auto* object = value->if_object()) return *object;
    return empty_object();
}

CommandReply to_reply(Result<Reply> outcome) {
    CommandReply reply;
    if (!outcome) {
        // Error texts may quote local names; the bridge carries only valid UTF-8.
        reply.error = sanitize_utf8(outcome.error());
        return reply;
    }
    reply.ok = true;
    reply.json = std::move(outcome->json);
    reply.raw = std::move(outcome->raw);
    reply.raw_is_list = outcome->raw_is_list;
    reply.json_source = std::move(outcome->source);
    return reply;
}

std::string not_implemented(std::string_view name) { return fmt::format("Command '{}' is not implemented yet", name); }

// Runs to its end before returning, so a slow body holds up the caller.
CommandReply run_inline(const CommandSpec& spec, CommandCall& call) {
    if (auto bad = check_args(spec, call.payload)) return CommandReply{false, {}, {}, *bad};
    InlineBody body = registered(&CommandRegistry::inline_bodies, spec.name);
    if (!body) return CommandReply{false, {}, {}, not_implemented(spec.name)};
    // An exception becomes a failed reply, so the caller still gets an answer to resolve with.
    try {
        return to_reply(body(CommandContext{*call.state, *call.app}, CommandArgs(args_object(call.payload))));
    } catch (...) {
        return CommandReply{false, {}, {}, describe_exception(std::current_exception())};
    }
}

// Both parameters are references kept across the await, and args refers into call.payload, so the
// caller must keep the call alive until this completes.
awaitable<CommandReply> run_async(const CommandCall& call, const CommandSpec& spec) {
    if (auto bad = check_args(spec, call.payload)) co_return CommandReply{false, {}, {}, *bad};
    AsyncBody body = registered(&CommandRegistry::async_bodies, spec.name);
    if (!body) co_return CommandReply{false, {}, {}, not_implemented(spec.name)};
    try {
        CommandContext ctx{*call.state, *call.app};
        CommandArgs args(args_object(call.payload));
        auto outcome = co_await body(ctx, args);
        co_return to_reply(std::move(outcome));
    } catch (...) {
        co_return CommandReply{false, {}, {}, describe_exception(std::current_exception())};
    }
}

// Takes the call by value so that the coroutine's frame owns it while run_async refers to it. The
// spec pointer needs no such care, as specs stay in place once they can be found.
awaitable<void> run_task(CommandCall call, const CommandSpec* spec) {
    CommandReply reply = co_await run_async(call, *spec);
    call.resolve(std::move(reply));
}

}  // namespace

std::string unknown_command_text(std::string_view name) { return fmt::format("Command {} not found", name); }

// False means no such command, and then resolve is never called: the caller must answer by itself.
// After true the reply comes through resolve, for an inline command before this returns.
bool invoke_handler(CommandCall call) {
    const CommandSpec* spec = find_command(call.name);
    if (!spec) return false;
    if (spec->runs_inline) {
        CommandReply reply = run_inline(*spec, call);
        call.resolve(std::move(reply));
        return true;
    }
    spawn_task(run_task(std::move(call), spec));
    return true;
}

// Answers by its return value and does not call resolve, and an unknown name becomes a failed
// reply instead of false.
awaitable<CommandReply> run_in_place(CommandCall call) {
    const CommandSpec* spec = find_command(call.name);
    if (!spec) co_return CommandReply{false, {}, {}, unknown_command_text(call.name)};
    if (spec->runs_inline) co_return run_inline(*spec, call);
    co_return co_await run_async(call, *spec);
}

// Blocks until the reply is there, so it must not be called on a thread the spawned task needs in
// order to run.
CommandReply invoke(AppState& state, AppHandle& app, std::string_view name, Payload payload) {
    // Shared because a promise cannot be copied: the callback holds its own reference, which keeps
    // the promise alive until it is answered.
    auto answer = std::make_shared<std::promise<CommandReply>>();
    auto future = answer->get_future();
    CommandCall call{std::string(name), std::move(payload), &state, &app,
                     [answer](CommandReply reply) { answer->set_value(std::move(reply)); }};
    if (!invoke_handler(std::move(call))) return CommandReply{false, {}, {}, unknown_command_text(name)};
    CommandReply reply = future.get();
    reply.take_json_text();
    // Bytes marked as a list are turned into JSON here, and the raw form is cleared so that the
    // reply carries them once.
    if (reply.raw_is_list && reply.raw) {
        reply.json = byte_list_json(*reply.raw);
        reply.raw.reset();
        reply.raw_is_list = false;
    }
    return reply;
}

CommandReply invoke(AppState& state, AppHandle& app, std::string_view name, std::string_view args_json) {
    boost::system::error_code ec;
    // An empty text counts as {}. Valid JSON that is not an object, such as 5, parses without
    // error and then fails at the first required argument.
    json::value args = args_json.empty() ? json::value(json::object()) : json::parse(args_json, ec);
    if (ec) return CommandReply{false, {}, {}, fmt::format("invalid JSON arguments: {}", ec.message())};
    return invoke(state, app, name, Payload(std::move(args)));
}

std::vector<std::string> unimplemented_commands() {
    // The tables first: fixing them takes the registry's lock.
    const auto tables = {&command_table(), &internal_command_table()};
    auto& registry = CommandRegistry::get();
    std::lock_guard guard(registry.mutex);
    std::vector<std::string> missing;
    for (const auto* table : tables) {
        for (const auto& spec : *table) {
            std::string name(spec.name);
            // A body counts only in the map its spec will be run from: an inline command whose
            // body sits among the async ones is still missing.
            bool has = spec.runs_inline ? registry.inline_bodies.contains(name) : registry.async_bodies.contains(name);
            if (!has) missing.push_back(name);
        }
    }
    return missing;
}

}  // namespace quillora
