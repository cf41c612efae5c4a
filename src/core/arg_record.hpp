// A command's arguments, declared once as a described record: each member is an argument of the
// same key, in declaration order. The table's checks (ArgSpec) and the body's typed read both come
// from the record, so a renamed or retyped argument fails to compile instead of at run time.
//
// Member types: std::string, bool, std::uint16_t/32/64, std::vector<std::string>,
// std::vector<std::uint8_t>, ChannelRef, a record type that has a RecordArg, and std::optional of
// any of these for an optional argument. LocalPath, LocalPaths and LocalPathUnless mark the
// arguments the system reads as local paths.
#pragma once
#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/app_handle.hpp"
#include "core/command_table.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

namespace quillora {

// A local path argument.
struct LocalPath : std::string {};
// A list of local paths.
struct LocalPaths : std::vector<std::string> {};

// A key as a template argument.
template <std::size_t N>
struct ArgKey {
    char text[N];
    constexpr ArgKey(const char (&key)[N]) { std::copy_n(key, N, text); }
    constexpr std::string_view view() const { return {text, N - 1}; }
};

// A path that is local unless the record's boolean member `Flag` is true.
template <ArgKey Flag>
struct LocalPathUnless : LocalPath {
    static constexpr std::string_view flag = Flag.view();
};

// How a record argument (a JSON object or list of the interface's own shape) is read; the area that
// owns the type specialises it:
//   static constexpr std::string_view name;            the ArgSpec's record_type
//   static Result<T> read(const json::value&);         the error text is the reader's message
//   static std::vector<std::string> local_paths(const T&);   optional: the local paths it names
template <class T>
struct RecordArg;

namespace arg_record_detail {

template <class T>
struct Unwrapped {
    using type = T;
    static constexpr bool optional = false;
};
template <class T>
struct Unwrapped<std::optional<T>> {
    using type = T;
    static constexpr bool optional = true;
};

template <class T>
concept HasRemoteFlag = requires {
    T::flag;
};

template <class T>
concept HasLocalPaths = requires(const T& record) {
    RecordArg<T>::local_paths(record);
};

template <class T>
std::optional<std::string> check_record(const json::value& value) {
    auto read = RecordArg<T>::read(value);
    if (read) return std::nullopt;
    return std::move(read.error());
}

template <class T>
std::vector<std::string> record_local_paths(const json::value& value) {
    auto read = RecordArg<T>::read(value);
    return read ? RecordArg<T>::local_paths(*read) : std::vector<std::string>{};
}

template <class T>
ArgSpec spec_of(std::string_view key) {
    using Value = typename Unwrapped<T>::type;
    ArgSpec spec{key, ArgType::Text, Unwrapped<T>::optional};
    if constexpr (std::is_base_of_v<LocalPath, Value>) {
        spec.local_path = true;
        if constexpr (HasRemoteFlag<Value>) spec.remote_when = Value::flag;
    } else if constexpr (std::is_same_v<Value, LocalPaths>) {
        spec.type = ArgType::TextList;
        spec.local_path = true;
    } else if constexpr (std::is_same_v<Value, std::string>) {
    } else if constexpr (std::is_same_v<Value, bool>) {
        spec.type = ArgType::Bool;
    } else if constexpr (std::is_same_v<Value, std::uint16_t>) {
        spec.type = ArgType::U16;
    } else if constexpr (std::is_same_v<Value, std::uint32_t>) {
        spec.type = ArgType::U32;
    } else if constexpr (std::is_same_v<Value, std::uint64_t>) {
        spec.type = ArgType::U64;
    } else if constexpr (std::is_same_v<Value, std::vector<std::string>>) {
        spec.type = ArgType::TextList;
    } else if constexpr (std::is_same_v<Value, std::vector<std::uint8_t>>) {
        spec.type = ArgType::ByteList;
    } else if constexpr (std::is_same_v<Value, ChannelRef>) {
        spec.type = ArgType::Channel;
    } else {
        spec.type = ArgType::Record;
        spec.record_type = RecordArg<Value>::name;
        spec.check_record = &check_record<Value>;
        if constexpr (HasLocalPaths<Value>) {
            spec.local_path = true;
            spec.record_local_paths = &record_local_paths<Value>;
        }
    }
    return spec;
}

// One value that has passed its ArgSpec's check.
template <class T>
T read_value(const json::value& value) {
    if constexpr (std::is_base_of_v<std::string, T>) {
        T text;
        text.assign(value.get_string());
        return text;
    } else if constexpr (std::is_same_v<T, bool>) {
        return value.get_bool();
    } else if constexpr (std::is_unsigned_v<T>) {
        return static_cast<T>(json::value_to<std::uint64_t>(value));
    } else if constexpr (std::is_base_of_v<std::vector<std::string>, T>) {
        T texts;
        for (const auto& item : value.get_array()) texts.emplace_back(item.get_string());
        return texts;
    } else if constexpr (std::is_same_v<T, std::vector<std::uint8_t>>) {
        std::vector<std::uint8_t> bytes;
        bytes.reserve(value.get_array().size());
        for (const auto& item : value.get_array())
            bytes.push_back(static_cast<std::uint8_t>(json::value_to<std::uint64_t>(item)));
        return bytes;
    } else if constexpr (std::is_same_v<T, ChannelRef>) {
        return ChannelRef{json::value_to<std::uint64_t>(value.get_object().at("__channel"))};
    } else {
        return RecordArg<T>::read(value).value();
    }
}

template <class Args>
using Members = boost::describe::describe_members<Args, boost::describe::mod_public>;

template <class Args>
constexpr bool names_boolean(std::string_view key) {
    bool found = false;
    boost::mp11::mp_for_each<Members<Args>>([&](auto member) {
        using Type = std::remove_cvref_t<decltype(std::declval<Args&>().*member.pointer)>;
        if (std::string_view(member.name) == key && std::is_same_v<Type, bool>) found = true;
    });
    return found;
}

template <class Args>
constexpr bool remote_flags_name_booleans() {
    bool all = true;
    boost::mp11::mp_for_each<Members<Args>>([&](auto member) {
        using Type = typename Unwrapped<std::remove_cvref_t<decltype(std::declval<Args&>().*member.pointer)>>::type;
        if constexpr (HasRemoteFlag<Type>)
            if (!names_boolean<Args>(Type::flag)) all = false;
    });
    return all;
}

}  // namespace arg_record_detail

// The checks of a command's arguments, in the record's order.
template <class Args>
std::vector<ArgSpec> arg_specs() {
    static_assert(arg_record_detail::remote_flags_name_booleans<Args>(),
                  "a LocalPathUnless names a boolean member of its record");
    std::vector<ArgSpec> specs;
    boost::mp11::mp_for_each<arg_record_detail::Members<Args>>([&](auto member) {
        using Type = std::remove_cvref_t<decltype(std::declval<Args&>().*member.pointer)>;
        specs.push_back(arg_record_detail::spec_of<Type>(member.name));
    });
    return specs;
}

// The record of a call whose arguments passed the checks of arg_specs<Args>(): absent and null
// optional arguments read as empty.
template <class Args>
Args read_arg_record(const json::object& object) {
    Args record{};
    boost::mp11::mp_for_each<arg_record_detail::Members<Args>>([&](auto member) {
        auto& field = record.*member.pointer;
        using Type = std::remove_cvref_t<decltype(field)>;
        const json::value* value = object.if_contains(member.name);
        if (!value || value->is_null()) return;
        if constexpr (arg_record_detail::Unwrapped<Type>::optional)
            field = arg_record_detail::read_value<typename arg_record_detail::Unwrapped<Type>::type>(*value);
        else
            field = arg_record_detail::read_value<Type>(*value);
    });
    return record;
}

// A command without arguments.
struct NoArgs {};
BOOST_DESCRIBE_STRUCT(NoArgs, (), ())

}  // namespace quillora
