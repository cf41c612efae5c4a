/*
 * Holds the process's command registry and the getters that turn checked JSON arguments into C++
 * values. Declaring a command stores its body by name and appends its spec to the list of its
 * scope, both under the registry's mutex. The getters do no checks of their own: they rely on the
 * table's check having passed before the body runs.
 */
#include "core/command.hpp"

#include <fmt/format.h>

#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "core/command_registry.hpp"

namespace quillora {

std::string byte_list_json(std::span<const std::uint8_t> bytes) {
    std::string out;
    // Room for the longest result, so the string never grows: up to three digits and a comma per
    // byte, plus the brackets. Two bytes reserve 10, and "[255,255]" takes 9.
    out.reserve(bytes.size() * 4 + 2);
    out.push_back('[');
    char digits[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i) out.push_back(',');
        unsigned v = bytes[i];
        int n = 0;
        // Digits are written without leading zeros: 205 gives 2, then 20 % 10 = 0, then 5, while 7
        // skips both tests and gives one digit.
        if (v >= 100) digits[n++] = static_cast<char>('0' + v / 100);
        if (v >= 10) digits[n++] = static_cast<char>('0' + (v / 10) % 10);
        digits[n++] = static_cast<char>('0' + v % 10);
        out.append(digits, static_cast<size_t>(n));
    }
    out.push_back(']');
    return out;
}

const json::value* CommandArgs::raw(std::string_view key) const {
    const json::value* v = object_.if_contains(key);
    // An explicit null counts as absent, so the optional getters answer empty for both.
    return (v && !v->is_null()) ? v : nullptr;
}

// The getters without "opt" dereference raw() directly, so the key must be present and not null.
std::string CommandArgs::text(std::string_view key) const { return std::string(raw(key)->get_string()); }
std::optional<std::string> CommandArgs::opt_text(std::string_view key) const {
    if (auto* v = raw(key)) return std::string(v->get_string());
    return std::nullopt;
}
bool CommandArgs::boolean(std::string_view key) const { return raw(key)->get_bool(); }
std::optional<bool> CommandArgs::opt_bool(std::string_view key) const {
    if (auto* v = raw(key)) return v->get_bool();
    return std::nullopt;
}
std::uint64_t CommandArgs::u64(std::string_view key) const { return json::value_to<std::uint64_t>(*raw(key)); }
std::optional<std::uint64_t> CommandArgs::opt_u64(std::string_view key) const {
    if (auto* v = raw(key)) return json::value_to<std::uint64_t>(*v);
    return std::nullopt;
}
std::vector<std::string> CommandArgs::texts(std::string_view key) const {
    return json::value_to<std::vector<std::string>>(*raw(key));
}
std::optional<std::vector<std::string>> CommandArgs::opt_texts(std::string_view key) const {
    if (auto* v = raw(key)) return json::value_to<std::vector<std::string>>(*v);
    return std::nullopt;
}
std::vector<std::uint8_t> CommandArgs::bytes(std::string_view key) const {
    const auto& array = raw(key)->get_array();
    std::vector<std::uint8_t> out;
    out.reserve(array.size());
    // The cast keeps the low eight bits, so 256 would become 0; the range has to be checked
    // beforehand.
    for (const auto& item : array) out.push_back(static_cast<std::uint8_t>(json::value_to<std::uint64_t>(item)));
    return out;
}
ChannelRef CommandArgs::channel(std::string_view key) const {
    return ChannelRef{json::value_to<std::uint64_t>(raw(key)->get_object().at("__channel"))};
}

CommandRegistry& CommandRegistry::get() {
    // Built on first use, so static registrars in other source files can call it whatever order
    // they are initialised in.
    static CommandRegistry registry;
    return registry;
}

void register_command(std::string_view name, AsyncBody body) {
    auto& r = CommandRegistry::get();
    std::lock_guard guard(r.mutex);
    r.async_bodies[std::string(name)] = std::move(body);
}

void register_inline_command(std::string_view name, InlineBody body) {
    auto& r = CommandRegistry::get();
    std::lock_guard guard(r.mutex);
    r.inline_bodies[std::string(name)] = std::move(body);
}

namespace {
std::vector<CommandSpec>& specs_of(CommandRegistry& registry, CommandScope scope) {
    return scope == CommandScope::Internal ? registry.internal_specs : registry.interface_specs;
}

// Takes no lock itself: the callers already hold the registry's mutex, which a second lock on the
// same thread would deadlock.
void declare_spec(CommandRegistry& registry, CommandSpec spec, CommandScope scope) {
    // Once the tables are fixed, a late declaration throws instead of being silently left out of
    // them.
    if (registry.tables_fixed)
        throw std::logic_error(fmt::format("command {} declared after the command table was read", spec.name));
    specs_of(registry, scope).push_back(std::move(spec));
}
}  // namespace

void declare_command(CommandSpec spec, AsyncBody body, CommandScope scope) {
    auto& r = CommandRegistry::get();
    std::lock_guard guard(r.mutex);
    // The body is stored first because its key is read from spec, which the next line moves away.
    r.async_bodies[std::string(spec.name)] = std::move(body);
    declare_spec(r, std::move(spec), scope);
}

void declare_inline_command(CommandSpec spec, InlineBody body, CommandScope scope) {
    auto& r = CommandRegistry::get();
    std::lock_guard guard(r.mutex);
    r.inline_bodies[std::string(spec.name)] = std::move(body);
    declare_spec(r, std::move(spec), scope);
}

}  // namespace quillora
