#include "core/json.hpp"

#include <fmt/format.h>

namespace quillora {

std::string describe_json_value(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
        case json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
        case json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
        case json::kind::double_: return fmt::format("floating point `{}`", v.get_double());
        case json::kind::string: return fmt::format("string {}", json::serialize(v));
        case json::kind::array: return "sequence";
        case json::kind::object: return "map";
    }
    return "value";
}

std::string invalid_type_message(const json::value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

}  // namespace quillora
