// The shape of a command body: it reads its already checked arguments and answers a reply or the
// exact error text the interface shows.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/app_handle.hpp"
#include "core/app_state.hpp"
#include "core/arg_record.hpp"
#include "core/json.hpp"
#include "core/json_reply.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

namespace quillora {

// What a successful command answers: JSON text, JSON written as it is made, or a raw byte body.
struct Reply {
    std::string json = "null";
    std::optional<std::vector<std::uint8_t>> raw;
    // The raw body stands for a JSON array of its byte values: the window takes the bytes as they
    // are, callers in this process get the array (byte_list_json).
    bool raw_is_list = false;
    std::shared_ptr<JsonSource> source = nullptr;  // in place of `json` when set

    static Reply null() { return {}; }
    template <class T>
    static Reply value(const T& v) {
        return Reply{to_json(v), std::nullopt};
    }
    static Reply json_text(std::string text) { return Reply{std::move(text), std::nullopt}; }
    static Reply json_source(std::shared_ptr<JsonSource> source) {
        return Reply{"null", std::nullopt, false, std::move(source)};
    }
    static Reply raw_bytes(std::vector<std::uint8_t> bytes) { return Reply{"null", std::move(bytes)}; }
    // A list of bytes, answered as a JSON array of numbers.
    static Reply byte_list(std::vector<std::uint8_t> bytes) { return Reply{"null", std::move(bytes), true}; }
};

// The JSON array of numbers for bytes ("[0,255]"), written without building a JSON tree.
std::string byte_list_json(std::span<const std::uint8_t> bytes);

// The arguments of one call, checked against the command table before the body runs, so the
// getters below cannot fail for keys the table declares. The program's commands read them as their
// argument record (register_command<Args>); tests' own commands read them by key.
class CommandArgs {
public:
    explicit CommandArgs(const json::object& object) : object_(object) {}

    const json::object& object() const { return object_; }

    std::string text(std::string_view key) const;
    std::optional<std::string> opt_text(std::string_view key) const;
    bool boolean(std::string_view key) const;
    std::optional<bool> opt_bool(std::string_view key) const;
    std::uint64_t u64(std::string_view key) const;
    std::optional<std::uint64_t> opt_u64(std::string_view key) const;
    std::vector<std::string> texts(std::string_view key) const;
    std::optional<std::vector<std::string>> opt_texts(std::string_view key) const;
    std::vector<std::uint8_t> bytes(std::string_view key) const;
    ChannelRef channel(std::string_view key) const;
    const json::value* raw(std::string_view key) const;

    template <class T>
    T record(std::string_view key) const {
        return json::value_to<T>(*raw(key));
    }

private:
    const json::object& object_;
};

struct CommandContext {
    AppState& state;
    AppHandle& app;
};

using AsyncBody = std::function<awaitable<Result<Reply>>(CommandContext, CommandArgs)>;
using InlineBody = std::function<Result<Reply>(CommandContext, CommandArgs)>;

// Who may call a command: the interface, or only the program itself (internal_command_table()).
enum class CommandScope { Interface, Internal };

// Declares a command of the table with its body, once per command, from the area's static
// registrar in src/commands/; the table is fixed when it is first read.
void declare_command(CommandSpec spec, AsyncBody body, CommandScope scope);
void declare_inline_command(CommandSpec spec, InlineBody body, CommandScope scope);

// A command whose arguments are the record Args: the table checks them as arg_specs<Args>()
// declares, and the body receives them read, as
// awaitable<Result<Reply>>(CommandContext, Args) (or Result<Reply>(...) for an inline one).
template <class Args, class Body>
void register_command(std::string_view name, Body body, CommandScope scope = CommandScope::Interface) {
    declare_command(
        CommandSpec{name, arg_specs<Args>(), false},
        [body = std::move(body)](CommandContext ctx, CommandArgs args) -> awaitable<Result<Reply>> {
            // Named first: g++ 12 destroys a record temporary of a co_await expression twice.
            Args record = read_arg_record<Args>(args.object());
            auto outcome = co_await body(ctx, std::move(record));
            co_return outcome;
        },
        scope);
}

template <class Args, class Body>
void register_inline_command(std::string_view name, Body body, CommandScope scope = CommandScope::Interface) {
    declare_inline_command(
        CommandSpec{name, arg_specs<Args>(), true},
        [body = std::move(body)](CommandContext ctx, CommandArgs args) -> Result<Reply> {
            return body(ctx, read_arg_record<Args>(args.object()));
        },
        scope);
}

// The body of a command added with add_test_command_spec; only test builds call these.
void register_command(std::string_view name, AsyncBody body);
void register_inline_command(std::string_view name, InlineBody body);

}  // namespace quillora
