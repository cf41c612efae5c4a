// JSON conversions shared by every record: described structs map field by field in declaration
// order; std::optional maps to null when empty (Boost.JSON's own conversion).
#pragma once
#include <boost/describe.hpp>
#include <boost/json.hpp>

#include <optional>
#include <string>


namespace quillora {

namespace json = boost::json;

// Compact JSON text of any convertible value.
template <class T>
std::string to_json(const T& value) {
    return json::serialize(json::value_from(value));
}

}  // namespace quillora
