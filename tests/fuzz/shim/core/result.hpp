// Stand-in for src/core/result.hpp in the fuzz build only. The fuzzers are built with clang 14,
// whose concepts support is too old for libstdc++'s std::expected; this is the same interface
// (Result<T>, Status, fail) on a small expected type of our own.
#pragma once
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quillora {

struct Failure {
    std::string message;
};

template <typename T>
class Result {
public:
    Result() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
    Result(Failure f) : state_(std::in_place_index<1>, std::move(f.message)) {}
    template <typename U = T>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Failure> &&
             !std::is_same_v<std::decay_t<U>, Result>) Result(U&& value)
        : state_(std::in_place_index<0>, std::forward<U>(value)) {}

    bool has_value() const { return state_.index() == 0; }
    explicit operator bool() const { return has_value(); }
    T& operator*() { return check(), std::get<0>(state_); }
    const T& operator*() const { return check(), std::get<0>(state_); }
    T* operator->() { return &**this; }
    const T* operator->() const { return &**this; }
    T& value() { return **this; }
    template <typename U>
    T value_or(U&& other) const& {
        return has_value() ? std::get<0>(state_) : T(std::forward<U>(other));
    }
    std::string& error() { return has_value() ? (std::abort(), std::get<1>(state_)) : std::get<1>(state_); }
    const std::string& error() const { return has_value() ? (std::abort(), std::get<1>(state_)) : std::get<1>(state_); }

private:
    void check() const {
        if (!has_value()) std::abort();
    }
    std::variant<T, std::string> state_;
};

template <>
class Result<void> {
public:
    Result() = default;
    Result(Failure f) : error_(std::move(f.message)), failed_(true) {}
    bool has_value() const { return !failed_; }
    explicit operator bool() const { return has_value(); }
    std::string& error() { return error_; }
    const std::string& error() const { return error_; }

private:
    std::string error_;
    bool failed_ = false;
};

using Status = Result<void>;

inline Failure fail(std::string message) { return Failure{std::move(message)}; }

}  // namespace quillora
