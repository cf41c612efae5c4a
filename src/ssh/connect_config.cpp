/*
 * Turns the interface's JSON into an SshConnectConfig, and a typed host into a name and a port.
 * read_ssh_connect_config hands read_json_record a callback that passes field values by index to
 * read_field, which fills one local config; the caller gets it only when the whole read succeeded.
 * Authentication takes two steps: read_auth finds the variant name and its data, then
 * read_auth_data checks them. parse_host_input is separate from the JSON path and narrows a view
 * of the text step by step.
 */
#include "ssh/connect_config.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "core/text.hpp"

namespace quillora {

namespace {

Result<std::string> read_text(const json::value& v) {
    if (const auto* s = v.if_string()) return std::string(*s);
    return fail(invalid_type_message(v, "a string"));
}

// The JSON value may hold its integer as unsigned or signed, so both are range-checked. As u16,
// 65535 passes, 65536 and -1 fall through to "invalid value", and 22.0, stored as a double, gets
// the type error.
template <class Int>
Result<Int> read_unsigned(const json::value& v, std::string_view type_name) {
    constexpr auto max = std::numeric_limits<Int>::max();
    if (v.is_uint64()) {
        if (v.get_uint64() <= max) return static_cast<Int>(v.get_uint64());
    } else if (v.is_int64()) {
        if (v.get_int64() >= 0 && static_cast<std::uint64_t>(v.get_int64()) <= max)
            return static_cast<Int>(v.get_int64());
    } else {
        return fail(invalid_type_message(v, type_name));
    }
    return fail(fmt::format("invalid value: {}, expected {}", describe_json_value(v), type_name));
}

constexpr std::string_view kAuthEnum = "adjacently tagged enum SshAuthMethod";

// A null `data` pointer means the value key was absent, which is not the same as a JSON null.
Result<SshAuthMethod> read_auth_data(std::string_view variant, const json::value* data) {
    if (variant == "Password") {
        if (!data) return fail(missing_field_message("value"));
        auto password = read_text(*data);
        if (!password) return fail(password.error());
        return SshPasswordAuth{std::move(*password)};
    }
    if (variant == "KeyFile") {
        if (!data) return fail(missing_field_message("value"));
        const auto* object = data->if_object();
        if (!object) return fail(invalid_type_message(*data, "struct variant SshAuthMethod::KeyFile"));
        SshKeyFileAuth key;
        // An empty path string is accepted, so key.path alone could not show whether the key was
        // there.
        bool has_path = false;
        // Keys may come in any order and unknown ones are skipped. A null passphrase matches
        // neither branch and stays nullopt, like an absent one; a null path is a type error.
        for (const auto& [name, field] : *object) {
            if (name == "path") {
                auto path = read_text(field);
                if (!path) return fail(path.error());
                key.path = std::move(*path);
                has_path = true;
            } else if (name == "passphrase" && !field.is_null()) {
                auto passphrase = read_text(field);
                if (!passphrase) return fail(passphrase.error());
                key.passphrase = std::move(*passphrase);
            }
        }
        if (!has_path) return fail(missing_field_message("path"));
        return key;
    }
    if (variant == "Agent") {
        if (data && !data->is_null()) return fail(invalid_type_message(*data, "unit variant SshAuthMethod::Agent"));
        return SshAgentAuth{};
    }
    return fail(fmt::format("unknown variant `{}`, expected one of `Password`, `KeyFile`, `Agent`", variant));
}

// Accepts {"type": "Password", "value": "x"} and ["Password", "x"] alike.
Result<SshAuthMethod> read_auth(const json::value& v) {
    if (const auto* object = v.if_object()) {
        const json::value* tag = object->if_contains("type");
        if (!tag) return fail(missing_field_message("type"));
        const auto* name = tag->if_string();
        if (!name) return fail(invalid_type_message(*tag, "variant identifier"));
        return read_auth_data(*name, object->if_contains("value"));
    }
    if (const auto* array = v.if_array()) {
        // Even Agent needs both elements here: ["Agent", null] reads, ["Agent"] does not.
        if (array->size() != 2) return fail(fmt::format("invalid length {}, expected {}", array->size(), kAuthEnum));
        const auto* name = (*array)[0].if_string();
        if (!name) return fail(invalid_type_message((*array)[0], "variant identifier"));
        return read_auth_data(*name, &(*array)[1]);
    }
    return fail(invalid_type_message(v, kAuthEnum));
}

// One field into the record; the field names are the JSON keys and also the positional order.
Status read_field(SshConnectConfig& config, std::size_t index, const json::value& v) {
    // Case numbers follow kFields, so reordering the names means reordering the cases. An index
    // past 6 would change nothing and still succeed; a new field needs its own case.
    switch (index) {
        case 0:
            if (auto r = read_text(v))
                config.host = std::move(*r);
            else
                return fail(r.error());
            break;
        case 1:
            if (auto r = read_unsigned<std::uint16_t>(v, "u16"))
                config.port = *r;
            else
                return fail(r.error());
            break;
        case 2:
            if (auto r = read_text(v))
                config.username = std::move(*r);
            else
                return fail(r.error());
            break;
        case 3:
            if (auto r = read_auth(v))
                config.auth = std::move(*r);
            else
                return fail(r.error());
            break;
        case 4:
            if (auto r = read_unsigned<std::uint32_t>(v, "u32"))
                config.cols = *r;
            else
                return fail(r.error());
            break;
        case 5:
            if (auto r = read_unsigned<std::uint32_t>(v, "u32"))
                config.rows = *r;
            else
                return fail(r.error());
            break;
        case 6:
            if (auto r = read_text(v))
                config.term = std::move(*r);
            else
                return fail(r.error());
            break;
    }
    return {};
}

constexpr std::array<std::string_view, 7> kFields = {"host", "port", "username", "auth", "cols", "rows", "term"};
// Parallel to kFields. The four optional fields are those with a default in SshConnectConfig,
// which stays when the key is absent.
constexpr std::array<bool, 7> kRequired = {true, false, true, true, false, false, false};

}  // namespace

Result<SshConnectConfig> read_ssh_connect_config(const json::value& value) {
    SshConnectConfig config;
    const JsonRecordShape shape{"struct SshConnectConfig", kFields, kRequired, 4};
    auto read = read_json_record(
        value, shape, [&config](std::size_t i, const json::value& field) { return read_field(config, i, field); });
    if (!read) return fail(std::move(read.error()));
    return config;
}

std::string_view auth_method_label(const SshAuthMethod& auth) {
    // std::visit compiles only if every alternative has an overload, so a new method must get its
    // label here.
    struct Label {
        std::string_view operator()(const SshPasswordAuth&) const { return "password"; }
        std::string_view operator()(const SshKeyFileAuth&) const { return "private key"; }
        std::string_view operator()(const SshAgentAuth&) const { return "SSH agent"; }
    };
    return std::visit(Label{}, auth);
}

namespace {
// "+" and decimal digits only, at most 65535.
std::optional<std::uint16_t> read_port(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    // Tested after the sign is removed, so a lone "+" is no port rather than 0.
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps value at 655359 or less, so a long digit string cannot
        // overflow.
        if (value > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

void drop_trailing_slashes(std::string_view& text) {
    while (text.ends_with('/')) text.remove_suffix(1);
}

}  // namespace

std::pair<std::string, std::uint16_t> parse_host_input(std::string_view host, std::uint16_t port) {
    std::string_view text = trim_unicode_space(host);
    drop_trailing_slashes(text);
    if (text.starts_with("ssh://")) {
        text.remove_prefix(6);
        drop_trailing_slashes(text);
    }
    // Cuts at the last '@', so a user part that itself contains '@' goes entirely.
    if (auto at = text.rfind('@'); at != std::string_view::npos) text.remove_prefix(at + 1);

    std::optional<std::string_view> port_text;
    std::string_view name = text;
    // "[::1]:2222" gives "::1" and "2222". Without a closing bracket the text goes to the colon
    // test below.
    if (text.starts_with('[') && text.find(']', 1) != std::string_view::npos) {
        auto close = text.find(']', 1);
        name = text.substr(1, close - 1);
        std::string_view rest = text.substr(close + 1);
        if (rest.size() > 1 && rest.front() == ':') port_text = rest.substr(1);
    } else if (auto colon = text.find(':');
               colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        // Reached with exactly one colon; a bare IPv6 address such as "fe80::1" has more and stays
        // whole as the name.
        name = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    // "host:" and "host:abc" still lose their suffix, but the caller's port stays.
    if (port_text)
        if (auto parsed = read_port(*port_text)) port = *parsed;
    return {std::string(name), port};
}

}  // namespace quillora
