// JSON conversions shared by every record: described structs map field by field in declaration
// order; std::optional maps to null when empty (Boost.JSON's own conversion).
#pragma once
#include <boost/describe.hpp>
#include <boost/json.hpp>

#include <optional>
#include <string>
#include <string_view>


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

}  // namespace quillora
