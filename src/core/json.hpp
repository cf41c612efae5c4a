// JSON conversions shared by every record: described structs map field by field in declaration
// order; std::optional maps to null when empty (Boost.JSON's own conversion).
#pragma once
#include <boost/describe.hpp>
#include <boost/json.hpp>

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillora {

namespace json = boost::json;

// Compact JSON text of any convertible value.
template <class T>
std::string to_json(const T& value) {
    return json::serialize(json::value_from(value));
}

// How a JSON reader names a value of the wrong kind: "integer `42`", "string \"x\"", "map".
std::string describe_json_value(const json::value& v);
// "invalid type: integer `42`, expected a string"
std::string invalid_type_message(const json::value& v, std::string_view expected);
// "missing field `host`"
std::string missing_field_message(std::string_view name);

// A record that comes as an object (its fields by key, other keys ignored) or as an array of its
// fields in order.
struct JsonRecordShape {
    std::string_view name;  // "struct SshConnectConfig"
    std::span<const std::string_view> fields;
    std::span<const bool> required;  // in the object form
    std::size_t shortest_array;
};
// Reads one by one each field there is; the errors are the readers' texts ("missing field
// `host`", "invalid length 2, expected struct SshConnectConfig with 7 elements").
Status read_json_record(const json::value& value, const JsonRecordShape& shape,
                        const std::function<Status(std::size_t index, const json::value& field)>& read_field);

}  // namespace quillora
