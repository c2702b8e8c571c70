#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quibex_core/json/error.hpp"

namespace quibex_core::json {

// What a reader found where it expected something else, worded for error texts
// ("integer `5`", "string \"x\"", "null", "map", ...).
struct Unexpected {
    enum class Kind { Null, Bool, Unsigned, Signed, Float, Str, Seq, Map, UnitVariant, NewtypeVariant };
    Kind kind = Kind::Null;
    bool b = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    std::string s;

    std::string describe() const;
};

// A JSON number as it was read. Integers without fraction or exponent are Unsigned
// (non-negative) or Signed (negative, within 64 bits); everything else is Float.
struct Number {
    enum class Kind { Unsigned, Signed, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0.0;
    std::string_view text;  // the literal as written

    Unexpected unexpected() const;
};

// Strict pull reader over a UTF-8 JSON text. Every error carries the line and the column
// (1-based, counted in bytes) where reading stopped. The conventions of the positions:
// `fail` reports the place just after the last byte consumed, `fail_peek` the next byte.
class Reader {
public:
    static constexpr std::size_t kMaxDepth = 128;

    explicit Reader(std::string_view text);

    // Skips white space and returns the next byte without consuming it (none at the end).
    std::optional<unsigned char> peek_ws();
    void eat() { ++pos_; }
    std::size_t position() const { return pos_; }
    std::string_view text() const { return text_; }

    [[noreturn]] void fail(const std::string& message) const;
    [[noreturn]] void fail_peek(const std::string& message) const;
    // Reads the value that is there (a scalar is consumed) and fails with
    // "invalid type: <found>, expected <expected>".
    [[noreturn]] void fail_invalid_type(std::string_view expected);
    [[noreturn]] void fail_invalid_value(const Unexpected& found, std::string_view expected) const;
    [[noreturn]] void fail_invalid_length(std::size_t length, std::string_view expected) const;
    [[noreturn]] void fail_unknown_variant(std::string_view variant,
                                           const std::vector<std::string_view>& expected) const;

    // Scalars; each skips leading white space and fails on a value of another kind.
    bool read_bool();
    std::string read_string(std::string_view expected = "a string");
    Number read_number(std::string_view expected);
    std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected);
    std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected);
    float read_f32();
    double read_f64();
    // Consumes `null` when it is next; true when it was.
    bool try_null();
    // The unit value: `null` only.
    void read_unit();
    // Reads and discards any well-formed value.
    void skip_value();

    // Objects: call after peek_ws() saw '{'. next_key returns false at the closing brace
    // (not consumed); after a key, colon() must be called before its value is read.
    void begin_object();
    bool next_key(std::string& key);
    void colon();
    void end_object();

    // Arrays: call after peek_ws() saw '['. next_element returns false at the closing
    // bracket (not consumed).
    void begin_array();
    bool next_element();
    void end_array();
    // Reads and discards the rest of an array, returning how many elements it held.
    std::size_t skip_rest_of_array();

    // Only white space may follow the value.
    void finish();

private:
    std::size_t line_col(std::size_t index, std::size_t& column) const;
    std::string parse_string_body();
    // The same into `out` (emptied first), reusing its storage: object keys.
    void parse_string_into(std::string& out);
    Number parse_number();
    void parse_ident(std::string_view rest);
    void enter();

    std::string_view text_;
    std::size_t pos_ = 0;
    std::vector<bool> first_;
};

// Renders a list of accepted texts the way errors name them:
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names);

}  // namespace quibex_core::json
