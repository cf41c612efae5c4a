/*
 * Reads a record from either JSON form and words the errors for values that don't fit.
 * read_json_record() matches keys or positions to field indexes and leaves the conversion to the
 * read_field callback, whose first failure ends the reading. Fields handed over before a failure
 * are not undone.
 */
#include "core/json.hpp"

#include <fmt/format.h>

#include <vector>

namespace quillora {

std::string describe_json_value(const json::value& v) {
    switch (v.kind()) {
        case json::kind::null: return "null";
        case json::kind::bool_: return fmt::format("boolean `{}`", v.get_bool());
        case json::kind::int64: return fmt::format("integer `{}`", v.get_int64());
        case json::kind::uint64: return fmt::format("integer `{}`", v.get_uint64());
        case json::kind::double_: return fmt::format("floating point `{}`", v.get_double());
        // Serializing adds the quotes and escapes, so a quote inside the string cannot end it
        // early in the message.
        case json::kind::string: return fmt::format("string {}", json::serialize(v));
        case json::kind::array: return "sequence";
        case json::kind::object: return "map";
    }
    return "value";
}

std::string invalid_type_message(const json::value& v, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", describe_json_value(v), expected);
}

std::string missing_field_message(std::string_view name) { return fmt::format("missing field `{}`", name); }

// `shape.required` is indexed without a check and needs an entry for each field.
Status read_json_record(const json::value& value, const JsonRecordShape& shape,
                        const std::function<Status(std::size_t index, const json::value& field)>& read_field) {
    if (const auto* object = value.if_object()) {
        std::vector<bool> seen(shape.fields.size());
        for (const auto& [key, field] : *object) {
            for (std::size_t i = 0; i < shape.fields.size(); ++i) {
                if (key != shape.fields[i]) continue;
                if (auto r = read_field(i, field); !r) return r;
                // A null field counts as present; whether null is acceptable is up to read_field.
                seen[i] = true;
            }
        }
        // Runs after the keys are read, so a bad value is reported ahead of a missing field.
        for (std::size_t i = 0; i < shape.fields.size(); ++i)
            if (shape.required[i] && !seen[i]) return fail(missing_field_message(shape.fields[i]));
        return {};
    }
    if (const auto* array = value.if_array()) {
        // With 7 fields and a shortest_array of 5, lengths 5 to 7 pass; at 5, read_field is not
        // called for indexes 5 and 6, even if they are marked required.
        if (array->size() < shape.shortest_array)
            return fail(fmt::format("invalid length {}, expected {} with {} elements", array->size(), shape.name,
                                    shape.fields.size()));
        if (array->size() > shape.fields.size())
            return fail(fmt::format("invalid length {}, expected fewer elements in array", array->size()));
        for (std::size_t i = 0; i < array->size(); ++i)
            if (auto r = read_field(i, (*array)[i]); !r) return r;
        return {};
    }
    return fail(invalid_type_message(value, shape.name));
}

}  // namespace quillora
