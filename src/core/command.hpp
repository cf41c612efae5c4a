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
// getters below cannot fail for keys the table declares.
class CommandArgs {
public:
    explicit CommandArgs(const json::object& object) : object_(object) {}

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
// Checks that a record argument reads as its type; the error is the JSON reader's message.
using RecordCheck = std::function<std::optional<std::string>(const json::value&)>;
// The local paths a record argument names (a key file, ...), read from a record that passed its check.
using RecordLocalPaths = std::function<std::vector<std::string>(const json::value&)>;

// Registration, done once per area by a static registrar in src/commands/.
void register_command(std::string_view name, AsyncBody body);
void register_inline_command(std::string_view name, InlineBody body);
void register_record_type(std::string_view type_name, RecordCheck check);
void register_record_local_paths(std::string_view type_name, RecordLocalPaths paths);

template <class T>
RecordCheck record_check() {
    return [](const json::value& v) -> std::optional<std::string> {
        auto read = json::try_value_to<T>(v);
        if (read) return std::nullopt;
        return read.error().message();
    };
}

}  // namespace quillora
