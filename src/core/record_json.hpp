// The JSON text of a described record, written straight into a buffer: listings are large and hot,
// so they skip the json::value tree. The bytes equal json::serialize's of json::value_from; text
// that is not valid UTF-8 gets U+FFFD, as the tree's conversion gives it after sanitising.
#pragma once
#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include <array>
#include <charconv>
#include <concepts>
#include <optional>
#include <string>

#include "core/text.hpp"

namespace quillora {

inline void append_json_value(std::string& out, const std::string& text) { append_json_string(out, text); }

inline void append_json_value(std::string& out, bool flag) { out += flag ? "true" : "false"; }

template <std::unsigned_integral N>
requires(!std::same_as<N, bool>) void append_json_value(std::string& out, N number) {
    char buffer[24];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
    out.append(buffer, end);
}

template <class T>
void append_json_value(std::string& out, const std::optional<T>& value) {
    if (value)
        append_json_value(out, *value);
    else
        out += "null";
}

// Each member's key as it stands in the text, from its separator to its colon: `"name":` for the
// first, `,"path":` for the rest. Keys are plain identifiers: nothing in them needs escaping. Made
// once and never destroyed, so that a thread still writing a reply as the process exits reads no
// freed text.
template <class T, class Members>
const auto& json_record_keys() {
    static const auto& keys = *[] {
        auto* out = new std::array<std::string, boost::mp11::mp_size<Members>::value>;
        std::size_t i = 0;
        boost::mp11::mp_for_each<Members>([&](auto member) {
            (*out)[i] = std::string(i == 0 ? "\"" : ",\"") + member.name + "\":";
            ++i;
        });
        return out;
    }();
    return keys;
}

template <class T, class Members = boost::describe::describe_members<T, boost::describe::mod_public>>
void append_json_record(std::string& out, const T& record) {
    const auto& keys = json_record_keys<T, Members>();
    out += '{';
    std::size_t i = 0;
    boost::mp11::mp_for_each<Members>([&](auto member) {
        out += keys[i++];
        append_json_value(out, record.*member.pointer);
    });
    out += '}';
}

}  // namespace quillora
