#pragma once

// Reading the JSON arguments of a registered command. A missing or mistyped argument ends the
// call with a clear error text before anything is changed.

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "quibex_core/json/error.hpp"
#include "quibex_core/json/value.hpp"
#include "velko_quibex/commands/registry.hpp"

namespace velko_quibex::commands::arguments {

using quibex_core::json::Value;

struct BadArgument : std::runtime_error {
    using std::runtime_error::runtime_error;
};

inline const Value& need(const Value& a, const char* name) {
    const Value* v = a.find(name);
    if (!v || v->is_null()) throw BadArgument(std::string("Missing argument: ") + name);
    return *v;
}

inline bool absent(const Value& a, const char* name) {
    const Value* v = a.find(name);
    return !v || v->is_null();
}

inline std::uint64_t u64_arg(const Value& a, const char* name) {
    auto v = need(a, name).as_u64();
    if (!v) throw BadArgument(std::string("Argument ") + name + " must be a non-negative integer");
    return *v;
}

inline std::optional<std::uint64_t> opt_u64_arg(const Value& a, const char* name) {
    if (absent(a, name)) return std::nullopt;
    return u64_arg(a, name);
}

inline std::int64_t i64_arg(const Value& a, const char* name) {
    auto v = need(a, name).as_i64();
    if (!v) throw BadArgument(std::string("Argument ") + name + " must be an integer");
    return *v;
}

inline float f32_arg(const Value& a, const char* name) {
    auto v = need(a, name).as_f64();
    if (!v) throw BadArgument(std::string("Argument ") + name + " must be a number");
    return static_cast<float>(*v);
}

inline std::optional<float> opt_f32_arg(const Value& a, const char* name) {
    if (absent(a, name)) return std::nullopt;
    return f32_arg(a, name);
}

inline bool bool_arg(const Value& a, const char* name) {
    const Value& v = need(a, name);
    if (!v.is_bool()) throw BadArgument(std::string("Argument ") + name + " must be true or false");
    return v.as_bool();
}

inline std::string text_arg(const Value& a, const char* name) {
    const Value& v = need(a, name);
    if (!v.is_string()) throw BadArgument(std::string("Argument ") + name + " must be a text");
    return v.as_string();
}

inline std::optional<std::string> opt_text_arg(const Value& a, const char* name) {
    if (absent(a, name)) return std::nullopt;
    return text_arg(a, name);
}

// Registers a handler whose bad arguments become an error answer instead of a failed call.
inline void add_checked(Registry& r, const char* name, Kind kind, std::function<Result(const Value&)> f) {
    r.add(name, kind, [f = std::move(f)](const Value& a) -> Result {
        try {
            return f(a);
        } catch (const BadArgument& e) {
            return Error{e.what()};
        } catch (const quibex_core::json::JsonError& e) {
            return Error{std::string("Invalid argument: ") + e.what()};
        }
    });
}

}  // namespace velko_quibex::commands::arguments
