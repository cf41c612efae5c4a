/*
 * Turns the text a page posts into a typed request and builds the JSON text that answers it. A
 * call becomes a command or an operation only after its token and origin pass; after that, channel
 * numbers inside its arguments can be swapped for program-wide ids. Answers are assembled as text
 * around values that are already serialized, so large results are not parsed into a tree again.
 */
#include "shell/bridge_wire.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "shell/events.hpp"

namespace quillora::shell {

namespace {

constexpr const char* kTarget = "app_lib::shell";
constexpr std::string_view kNotOwnPage = "Calls are accepted only from the application's own page";

// A missing field and one of another type both read as an empty string.
std::string string_field(const json::object& object, std::string_view key) {
    const json::value* v = object.if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

Result<PageRequest> read_page_call(std::string_view text, std::string_view token, bool from_own_page) {
    boost::system::error_code ec;
    json::value parsed = json::parse(text, ec);
    json::object* object = ec ? nullptr : parsed.if_object();
    // The null test must come first, because string_field dereferences the object. Malformed JSON,
    // a non-object, a wrong token and a foreign page all get the same refusal.
    if (!object || string_field(*object, "token") != token || !from_own_page) {
        log_warn(kTarget, "Refused a bridge call from outside the application's page");
        return fail(std::string(kNotOwnPage));
    }
    const std::string kind = string_field(*object, "kind");
    json::value args = json::object();
    if (auto* given = object->if_contains("args"); given && given->is_object()) args = std::move(*given);
    if (kind == "command") {
        CommandRequest call{string_field(*object, "cmd"), std::move(args)};
        // Boost.JSON stores an integer that fits as int64, so ids from 1 up to the int64 maximum
        // are taken; anything else leaves number at 0.
        if (auto* id = object->if_contains("id"); id && id->is_int64() && id->get_int64() > 0)
            call.number = static_cast<std::uint64_t>(id->get_int64());
        return call;
    }
    // get_object is unchecked; it holds here because args is either the empty object made above or
    // one tested with is_object.
    if (kind == "shell") return OperationRequest{string_field(*object, "op"), std::move(args.get_object())};
    return fail(fmt::format("Unknown kind of bridge call '{}'", kind));
}

// Looks at the top level of the arguments only; nested objects and arrays are left as they are.
void rewrite_channel_refs(json::value& args, const std::function<std::uint64_t(std::uint64_t)>& reference) {
    auto* object = args.if_object();
    if (!object) return;
    for (auto& [key, value] : *object) {
        auto* ref = value.if_object();
        // The marker must be the sole key, so an argument that merely contains "__channel" among
        // other fields stays untouched.
        const json::value* local = ref && ref->size() == 1 ? ref->if_contains("__channel") : nullptr;
        if (local && local->is_uint64())
            (*ref)["__channel"] = reference(local->get_uint64());
        else if (local && local->is_int64() && local->get_int64() >= 0)
            (*ref)["__channel"] = reference(static_cast<std::uint64_t>(local->get_int64()));
    }
}

// value_json is pasted in unescaped and must be complete JSON.
std::string ok_envelope(std::string_view value_json) {
    std::string out;
    out.reserve(value_json.size() + 20);
    out += R"({"ok":true,"value":)";
    out += value_json;
    out += '}';
    return out;
}

std::string error_envelope(std::string_view text) {
    return fmt::format(R"({{"ok":false,"error":{}}})", json_quote(text));
}

namespace {

std::string base64_envelope(std::string_view field, std::span<const std::uint8_t> bytes) {
    std::string out = fmt::format(R"({{"ok":true,"{}":")", field);
    append_base64(out, bytes);
    out += "\"}";
    return out;
}

}  // namespace

std::string value_envelope(std::string_view value_json) {
    // Decimal lists cost up to four characters a byte, Base64 four for three: 30,000 bytes of 255
    // take 120,001 characters as a list and 40,000 as Base64. Text that is not a plain byte list
    // falls through to the ordinary envelope.
    if (value_json.size() >= kByteListShortcut)
        if (auto bytes = parse_byte_list(value_json)) return base64_envelope("list", *bytes);
    return ok_envelope(value_json);
}

std::string bytes_envelope(std::span<const std::uint8_t> bytes, bool list) {
    return base64_envelope(list ? "list" : "raw", bytes);
}

std::string stream_envelope(std::size_t length, bool list) {
    return fmt::format(R"({{"ok":true,"stream":{{"length":{},"list":{}}}}})", length, list);
}

}  // namespace quillora::shell
