#pragma once

// Reading the JSON arguments of a registered command. Every argument is read, and checked
// against the type and bounds of what it becomes, before the command acts: a missing,
// mistyped, out-of-range or oversized argument ends the call with a clear error text and
// changes nothing. An integer is never narrowed unchecked (a playlist id of 2^32 + 1 must not
// become playlist 1), a number that a float cannot hold is refused, and free texts, paths,
// lists and records are bounded in size so that one request cannot bloat every later
// snapshot of the show.
//
// Each reader also notes what it read on the thread's argument log when one is open: that is
// how the tests find every argument of every command without a hand-kept list.

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "quibex_json/codec.hpp"
#include "quibex_json/debug_quoted.hpp"
#include "quibex_json/error.hpp"
#include "quibex_json/value.hpp"
#include "velko_quibex/commands/registry.hpp"

namespace velko_quibex::commands::arguments {

using quibex_json::Value;

struct BadArgument : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ---- bounds ------------------------------------------------------------------------------------

// Names, labels, references and other free texts, in characters (Unicode code points).
inline constexpr std::size_t kMaxTextChars = 1024;
// File and folder paths, in bytes (the system's own limit for a path).
inline constexpr std::size_t kMaxPathBytes = 4096;
// Entries of a list argument (paths of a scan's groups or orphans).
inline constexpr std::size_t kMaxListItems = 100000;
// A record argument (a slot's record, a list of mappings or markers) in its JSON form.
inline constexpr std::size_t kMaxRecordBytes = 1 << 20;
// Elements of any list inside a record argument.
inline constexpr std::size_t kMaxRecordListItems = 10000;
// Peaks of one waveform request (a screen is never wider).
inline constexpr std::size_t kMaxWaveformBins = 65536;

// ---- the argument log --------------------------------------------------------------------------

enum class ArgKind { Integer, Number, Bool, Text, Path, TextList, Choice, Record };

// One argument as a reader took it: its name and kind, the range of an integer, the cap of a
// text (characters; bytes for a path), a value that the reader accepts, and for a choice the
// texts it accepts.
struct ArgumentRead {
    std::string name;
    ArgKind kind = ArgKind::Record;
    std::int64_t min = 0;
    std::uint64_t max = 0;
    std::size_t cap = 0;
    Value sample;
    std::vector<std::string> choices = {};
};

// While one is open on a thread, every reader on that thread appends what it read.
class ArgumentLog {
public:
    ArgumentLog() : outer_(current()) { current() = this; }
    ~ArgumentLog() { current() = outer_; }
    ArgumentLog(const ArgumentLog&) = delete;
    ArgumentLog& operator=(const ArgumentLog&) = delete;

    std::vector<ArgumentRead> reads;
    // Every argument looked up, noted or not: one that is looked up without a reader's note
    // would be missing from what the readers say a command takes.
    std::vector<std::string> looked_up;

    static ArgumentLog*& current() {
        thread_local ArgumentLog* log = nullptr;
        return log;
    }

private:
    ArgumentLog* outer_;
};

inline void note(ArgumentRead read) {
    if (auto* log = ArgumentLog::current()) log->reads.push_back(std::move(read));
}

// ---- raw access --------------------------------------------------------------------------------

inline void note_lookup(const char* name) {
    if (auto* log = ArgumentLog::current()) log->looked_up.emplace_back(name);
}

inline const Value& need(const Value& a, const char* name) {
    note_lookup(name);
    const Value* v = a.find(name);
    if (!v || v->is_null()) throw BadArgument(std::string("Missing argument: ") + name);
    return *v;
}

inline bool absent(const Value& a, const char* name) {
    note_lookup(name);
    const Value* v = a.find(name);
    return !v || v->is_null();
}

// ---- integers ----------------------------------------------------------------------------------

template <class T>
ArgumentRead integer_read(const char* name) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    return {name, ArgKind::Integer, static_cast<std::int64_t>(std::numeric_limits<T>::min()),
            static_cast<std::uint64_t>(std::numeric_limits<T>::max()), 0, Value(static_cast<std::uint64_t>(0))};
}

// The integer in [min, max], as its two's-complement bits; anything else (a fraction, a text,
// a number out of range) is refused with the range in the text.
inline std::uint64_t checked_integer(const Value& v, const char* name, std::int64_t min, std::uint64_t max) {
    auto fail = [&]() -> BadArgument {
        return BadArgument(std::string("Argument ") + name + " must be an integer from " + std::to_string(min) +
                           " to " + std::to_string(max));
    };
    if (auto u = v.as_u64()) {
        // A lower bound above zero holds for the non-negative values as well.
        if (*u > max || (min > 0 && *u < static_cast<std::uint64_t>(min))) throw fail();
        return *u;
    }
    if (auto i = v.as_i64()) {
        if (*i < min) throw fail();
        return static_cast<std::uint64_t>(*i);
    }
    throw fail();
}

template <class T>
T int_arg_in(const Value& a, const char* name, std::int64_t min, std::uint64_t max) {
    ArgumentRead r = integer_read<T>(name);
    r.min = min;
    r.max = max;
    if (min > 0) r.sample = Value(static_cast<std::uint64_t>(min));
    note(r);
    const std::uint64_t bits = checked_integer(need(a, name), name, min, max);
    if constexpr (std::is_signed_v<T>) {
        return static_cast<T>(static_cast<std::int64_t>(bits));
    } else {
        return static_cast<T>(bits);
    }
}

// An integer argument that becomes a T: refused unless T holds it.
template <class T>
T int_arg(const Value& a, const char* name) {
    const ArgumentRead r = integer_read<T>(name);
    return int_arg_in<T>(a, name, r.min, r.max);
}

template <class T>
std::optional<T> opt_int_arg(const Value& a, const char* name) {
    if (absent(a, name)) {
        note(integer_read<T>(name));
        return std::nullopt;
    }
    return int_arg<T>(a, name);
}

// Slot, output, page and layout numbers and counts. The show's lists stay far below 2^32
// entries, so a larger number can only be a mistake, and is refused rather than taken as an
// index past the end (or, narrowed somewhere, as a small one).
inline std::size_t index_arg(const Value& a, const char* name) { return int_arg<std::uint32_t>(a, name); }

inline std::optional<std::size_t> opt_index_arg(const Value& a, const char* name) {
    auto v = opt_int_arg<std::uint32_t>(a, name);
    if (!v) return std::nullopt;
    return *v;
}

inline std::uint64_t u64_arg(const Value& a, const char* name) { return int_arg<std::uint64_t>(a, name); }
inline std::optional<std::uint64_t> opt_u64_arg(const Value& a, const char* name) {
    return opt_int_arg<std::uint64_t>(a, name);
}
inline std::int64_t i64_arg(const Value& a, const char* name) { return int_arg<std::int64_t>(a, name); }

// ---- numbers, flags ----------------------------------------------------------------------------

inline float f32_arg(const Value& a, const char* name) {
    note({name, ArgKind::Number, 0, 0, 0, Value(0.0)});
    auto v = need(a, name).as_f64();
    if (!v) throw BadArgument(std::string("Argument ") + name + " must be a number");
    // A number beyond a float's range would become infinite.
    if (!std::isfinite(*v) || std::fabs(*v) > static_cast<double>(std::numeric_limits<float>::max()))
        throw BadArgument(std::string("Argument ") + name + " is out of range");
    return static_cast<float>(*v);
}

inline std::optional<float> opt_f32_arg(const Value& a, const char* name) {
    if (absent(a, name)) {
        note({name, ArgKind::Number, 0, 0, 0, Value(0.0)});
        return std::nullopt;
    }
    return f32_arg(a, name);
}

inline bool bool_arg(const Value& a, const char* name) {
    note({name, ArgKind::Bool, 0, 0, 0, Value(false)});
    const Value& v = need(a, name);
    if (!v.is_bool()) throw BadArgument(std::string("Argument ") + name + " must be true or false");
    return v.as_bool();
}

// ---- texts -------------------------------------------------------------------------------------

inline std::size_t utf8_chars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

inline std::string checked_text(const Value& v, const char* name, std::size_t max_chars) {
    if (!v.is_string()) throw BadArgument(std::string("Argument ") + name + " must be a text");
    if (utf8_chars(v.as_string()) > max_chars)
        throw BadArgument(std::string("Argument ") + name + " is too long (at most " + std::to_string(max_chars) +
                          " characters)");
    return v.as_string();
}

inline std::string checked_path(const Value& v, const char* name) {
    if (!v.is_string()) throw BadArgument(std::string("Argument ") + name + " must be a text");
    if (v.as_string().size() > kMaxPathBytes)
        throw BadArgument(std::string("Argument ") + name + " is too long for a path (at most " +
                          std::to_string(kMaxPathBytes) + " bytes)");
    return v.as_string();
}

// A name, label, reference or other free text.
inline std::string text_arg(const Value& a, const char* name, std::size_t max_chars = kMaxTextChars) {
    note({name, ArgKind::Text, 0, 0, max_chars, Value("")});
    return checked_text(need(a, name), name, max_chars);
}

inline std::optional<std::string> opt_text_arg(const Value& a, const char* name, std::size_t max_chars = kMaxTextChars) {
    if (absent(a, name)) {
        note({name, ArgKind::Text, 0, 0, max_chars, Value("")});
        return std::nullopt;
    }
    return text_arg(a, name, max_chars);
}

// A file or folder path.
inline std::string path_arg(const Value& a, const char* name) {
    note({name, ArgKind::Path, 0, 0, kMaxPathBytes, Value("")});
    return checked_path(need(a, name), name);
}

inline std::optional<std::string> opt_path_arg(const Value& a, const char* name) {
    if (absent(a, name)) {
        note({name, ArgKind::Path, 0, 0, kMaxPathBytes, Value("")});
        return std::nullopt;
    }
    return path_arg(a, name);
}

// A list of paths.
inline std::vector<std::string> path_list_arg(const Value& a, const char* name) {
    note({name, ArgKind::TextList, 0, 0, kMaxPathBytes, Value::array()});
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

// ---- choices -----------------------------------------------------------------------------------

// An argument that takes one of a fixed list of texts. Any other text is refused with the list
// in the error, before the command acts: a setter never takes a misspelt text for its default.
inline std::string checked_choice(const Value& v, const char* name, const std::vector<std::string>& choices) {
    const std::string text = checked_text(v, name, kMaxTextChars);
    for (const auto& c : choices)
        if (c == text) return text;
    std::string list;
    for (std::size_t i = 0; i < choices.size(); ++i) {
        if (i > 0) list += i + 1 == choices.size() ? " or " : ", ";
        list += '"' + choices[i] + '"';
    }
    throw BadArgument(std::string("Argument ") + name + " must be " + list + ", not " +
                      quibex_json::debug_quoted(text));
}

inline ArgumentRead choice_read(const char* name, const std::vector<std::string>& choices) {
    return {name, ArgKind::Choice, 0, 0, kMaxTextChars, Value(choices.empty() ? std::string() : choices.front()),
            choices};
}

// One of `choices`, as its text.
inline std::string text_choice_arg(const Value& a, const char* name, const std::vector<std::string>& choices) {
    note(choice_read(name, choices));
    return checked_choice(need(a, name), name, choices);
}

inline std::optional<std::string> opt_text_choice_arg(const Value& a, const char* name,
                                                      const std::vector<std::string>& choices) {
    if (absent(a, name)) {
        note(choice_read(name, choices));
        return std::nullopt;
    }
    return text_choice_arg(a, name, choices);
}

// The texts an enumeration is read from.
template <class E>
const std::vector<std::string>& enum_choices() {
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        for (const auto& t : quibex_json::EnumDesc<E>::texts) out.emplace_back(t.text);
        return out;
    }();
    return texts;
}

// One of an enumeration's texts, as its value.
template <class E>
E choice_arg(const Value& a, const char* name) {
    return *quibex_json::enum_from_text<E>(text_choice_arg(a, name, enum_choices<E>()));
}

// ---- records -----------------------------------------------------------------------------------

// Bounds a record's JSON form: every list, and every text (a path-like key's text in bytes as
// a path, any other text in characters as a name).
inline void check_record_value(const Value& v, const char* name, std::string_view key) {
    auto too_long = [&](const std::string& what) {
        return BadArgument(std::string("Argument ") + name + ": " + what);
    };
    switch (v.type()) {
        case Value::Type::String: {
            const bool path = key.ends_with("path") || key.ends_with("paths") || key == "tracks";
            if (path ? v.as_string().size() > kMaxPathBytes : utf8_chars(v.as_string()) > kMaxTextChars) {
                throw too_long("the text of " + std::string(key.empty() ? "an entry" : key) + " is too long (at most " +
                               (path ? std::to_string(kMaxPathBytes) + " bytes)"
                                     : std::to_string(kMaxTextChars) + " characters)"));
            }
            break;
        }
        case Value::Type::Array:
            if (v.as_array().size() > kMaxRecordListItems)
                throw too_long("a list holds too many entries (at most " + std::to_string(kMaxRecordListItems) + ")");
            for (const auto& e : v.as_array()) check_record_value(e, name, key);
            break;
        case Value::Type::Object:
            for (const auto& [k, e] : v.as_object()) check_record_value(e, name, k);
            break;
        default: break;
    }
}

// A record (or list of records) in its stored JSON form, bounded in size, read with the
// record's own reader (which checks every field's type and range).
template <class T>
T record_arg(const Value& a, const char* name) {
    note({name, ArgKind::Record, 0, 0, kMaxRecordBytes, Value::parse(quibex_json::to_json(T{}))});
    const Value& v = need(a, name);
    const std::string text = v.dump();
    if (text.size() > kMaxRecordBytes)
        throw BadArgument(std::string("Argument ") + name + " is too large (at most " +
                          std::to_string(kMaxRecordBytes) + " bytes)");
    check_record_value(v, name, "");
    return quibex_json::from_json<T>(text);
}

// ---- registration ------------------------------------------------------------------------------

// Registers a handler whose bad arguments become an error answer instead of a failed call.
inline void add_checked(Registry& r, const char* name, Kind kind, std::function<Result(const Value&)> f) {
    r.add(name, kind, [f = std::move(f)](const Value& a) -> Result {
        try {
            return f(a);
        } catch (const BadArgument& e) {
            return Error{e.what()};
        } catch (const quibex_json::JsonError& e) {
            return Error{std::string("Invalid argument: ") + e.what()};
        }
    });
}

}  // namespace velko_quibex::commands::arguments
