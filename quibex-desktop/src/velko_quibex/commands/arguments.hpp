#pragma once

// Reading the JSON arguments of a registered command. A missing or mistyped argument ends the
// call with a clear error text before anything is changed.

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quibex_core/json/codec.hpp"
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

// ---- bounded readers ---------------------------------------------------------------------------

// Names, labels and other free texts, in characters (Unicode code points).
inline constexpr std::size_t kMaxTextChars = 1024;
// File and folder paths, in bytes (the system's own limit for a path).
inline constexpr std::size_t kMaxPathBytes = 4096;
// Entries of a list argument.
inline constexpr std::size_t kMaxListItems = 100000;
// A record argument in its JSON form.
inline constexpr std::size_t kMaxRecordBytes = 1 << 20;

// The integer in [min, max], as its two's-complement bits; anything else (a fraction, a text,
// a number out of range) is refused with the range in the text.
inline std::uint64_t checked_integer(const Value& v, const char* name, std::int64_t min, std::uint64_t max) {
    auto fail = [&]() -> BadArgument {
        return BadArgument(std::string("Argument ") + name + " must be an integer from " + std::to_string(min) +
                           " to " + std::to_string(max));
    };
    if (auto u = v.as_u64()) {
        if (*u > max) throw fail();
        return *u;
    }
    if (auto i = v.as_i64()) {
        if (*i < min) throw fail();
        return static_cast<std::uint64_t>(*i);
    }
    throw fail();
}

// An integer argument that becomes a T: refused unless T holds it (a playlist id of 2^32 + 1
// must not become playlist 1).
template <class T>
T int_arg(const Value& a, const char* name) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    const std::uint64_t bits =
        checked_integer(need(a, name), name, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
                        static_cast<std::uint64_t>(std::numeric_limits<T>::max()));
    if constexpr (std::is_signed_v<T>) {
        return static_cast<T>(static_cast<std::int64_t>(bits));
    } else {
        return static_cast<T>(bits);
    }
}

// Slot and list positions: the show's lists stay far below 2^32 entries.
inline std::size_t index_arg(const Value& a, const char* name) { return int_arg<std::uint32_t>(a, name); }

inline std::size_t utf8_chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

inline std::string checked_path(const Value& v, const char* name) {
    if (!v.is_string()) throw BadArgument(std::string("Argument ") + name + " must be a text");
    if (v.as_string().size() > kMaxPathBytes)
        throw BadArgument(std::string("Argument ") + name + " is too long for a path (at most " +
                          std::to_string(kMaxPathBytes) + " bytes)");
    return v.as_string();
}

// A list of paths.
inline std::vector<std::string> path_list_arg(const Value& a, const char* name) {
    const Value& v = need(a, name);
    if (!v.is_array()) throw BadArgument(std::string("Argument ") + name + " must be a list of texts");
    if (v.as_array().size() > kMaxListItems)
        throw BadArgument(std::string("Argument ") + name + " has too many entries (at most " +
                          std::to_string(kMaxListItems) + ")");
    std::vector<std::string> out;
    out.reserve(v.as_array().size());
    for (const auto& e : v.as_array()) {
        if (!e.is_string()) throw BadArgument(std::string("Argument ") + name + " must be a list of texts");
        out.push_back(checked_path(e, name));
    }
    return out;
}

// A record (such as a colour triple) in its stored JSON form, bounded in size, read with the
// record's own reader (which checks every field's type and range).
template <class T>
T record_arg(const Value& a, const char* name) {
    const Value& v = need(a, name);
    const std::string text = v.dump();
    if (text.size() > kMaxRecordBytes)
        throw BadArgument(std::string("Argument ") + name + " is too large (at most " +
                          std::to_string(kMaxRecordBytes) + " bytes)");
    return quibex_core::json::from_json<T>(text);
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
