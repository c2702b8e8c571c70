#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quibex_core/json/error.hpp"

// The reader's small steps run once per byte or value of every text the program loads: they
// are always inlined, so a record's reader compiles to straight code around them.
#define QUIBEX_JSON_HOT [[gnu::always_inline]]

namespace quibex_core::json {

namespace detail {
// Bytes a string takes as they are: printable ASCII other than the quote and the backslash.
inline constexpr std::array<bool, 256> kPlainStringByte = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return t;
}();
}  // namespace detail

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
    // A Float written without an exponent whose digits fit in 53 bits: the digits as one
    // integer (the point left out) and how many of them follow the point. -1 otherwise.
    std::uint64_t digits = 0;
    int fraction_digits = -1;

    Unexpected unexpected() const;
};

// Strict pull reader over a UTF-8 JSON text. Every error carries the line and the column
// (1-based, counted in bytes) where reading stopped. The conventions of the positions:
// `fail` reports the place just after the last byte consumed, `fail_peek` the next byte.
class Reader {
public:
    static constexpr std::size_t kMaxDepth = 128;

    explicit Reader(std::string_view text) : text_(text) {}
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Skips white space and returns the next byte without consuming it (none at the end).
    QUIBEX_JSON_HOT std::optional<unsigned char> peek_ws() {
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c > ' ' || !(c == ' ' || c == '\n' || c == '\t' || c == '\r')) return c;
            ++pos_;
        }
        return std::nullopt;
    }
    QUIBEX_JSON_HOT void eat() { ++pos_; }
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
    QUIBEX_JSON_HOT bool read_bool() {
        if (peek_ws() == 't' && next_is("true")) return true;
        if (peek_ws() == 'f' && next_is("false")) return false;
        return read_bool_full();
    }
    QUIBEX_JSON_HOT std::string read_string(std::string_view expected = "a string") {
        // A string of plain ASCII only is copied out in one piece.
        if (std::string_view plain; try_plain_string(plain)) return std::string(plain);
        return read_string_full(expected);
    }
    // A string of plain ASCII only (no escape) next: consumed, and `out` views it in the text.
    // Anything else is left where it is.
    QUIBEX_JSON_HOT bool try_plain_string(std::string_view& out) {
        if (peek_ws() != '"') return false;
        const std::size_t end = plain_end(pos_ + 1);
        if (end >= text_.size() || text_[end] != '"') return false;
        out = text_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        return true;
    }
    // The same without a copy where it can: a string without escapes is a view into the text;
    // one with escapes is decoded into `scratch` and the view is of that.
    std::string_view read_string_view(std::string& scratch, std::string_view expected = "a string");
    Number read_number(std::string_view expected);
    QUIBEX_JSON_HOT std::uint64_t read_unsigned(std::uint64_t max, std::string_view expected) {
        // A plain literal of a few digits is taken at once; anything else is read in full.
        std::uint64_t v;
        std::size_t end;
        if (short_unsigned(v, end) && v <= max) {
            pos_ = end;
            return v;
        }
        return read_unsigned_full(max, expected);
    }
    QUIBEX_JSON_HOT std::int64_t read_signed(std::int64_t min, std::int64_t max, std::string_view expected) {
        std::uint64_t v;
        std::size_t end;
        if (short_unsigned(v, end) && v <= static_cast<std::uint64_t>(max)) {
            pos_ = end;
            return static_cast<std::int64_t>(v);
        }
        return read_signed_full(min, max, expected);
    }
    QUIBEX_JSON_HOT float read_f32() {
        float v;
        if (short_decimal(v)) return v;
        return read_f32_full();
    }
    double read_f64();
    // Consumes `null` when it is next; true when it was.
    QUIBEX_JSON_HOT bool try_null() {
        const auto c = peek_ws();
        if (c != 'n') return false;
        if (next_is("null")) return true;
        return try_null_full();
    }
    // The unit value: `null` only.
    void read_unit();
    // Reads and discards any well-formed value.
    void skip_value();
    // The same, also passing over the words NaN, Infinity and -Infinity where a value stands
    // (not JSON, but what some writers put for a number that is not finite), so that the
    // reading of what follows goes on.
    void skip_value_allowing_non_finite();

    // Objects: call after peek_ws() saw '{'. next_key returns false at the closing brace
    // (not consumed); after a key, colon() must be called before its value is read.
    QUIBEX_JSON_HOT void begin_object() {
        enter();
        eat();
        first_[depth_++] = true;
    }
    bool next_key(std::string& key);
    // The same, the key given as by read_string_view.
    bool next_key(std::string_view& key, std::string& scratch);
    // next_key in two steps, for a reader that knows which key comes next: next_key_begin does
    // all up to the key's text, then key_is consumes the key when it is `expected` (which
    // holds printable ASCII only, no quote or backslash), and otherwise key_view reads it.
    QUIBEX_JSON_HOT bool next_key_begin() { return before_key(); }
    QUIBEX_JSON_HOT bool key_is(std::string_view expected) {
        const std::size_t n = expected.size();
        if (text_.size() - pos_ > n && text_[pos_ + n] == '"' &&
            std::memcmp(text_.data() + pos_, expected.data(), n) == 0) {
            pos_ += n + 1;
            return true;
        }
        return false;
    }
    std::string_view key_view(std::string& scratch) { return parse_string_view(scratch); }
    // The next key and its colon in the one form a compact text written in table order has:
    // `token` holds `"key":` for an object's first key (`first_key`) and `,"key":` for a later
    // one. Consumed when the text goes on with exactly those bytes, which the steps above
    // would read the same way; otherwise nothing is consumed.
    template <std::size_t N>
    QUIBEX_JSON_HOT bool key_token(const std::array<char, N>& token, bool first_key) {
        if (text_.size() - pos_ < N || std::memcmp(text_.data() + pos_, token.data(), N) != 0) return false;
        if (first_key) first_[depth_ - 1] = false;
        pos_ += N;
        return true;
    }
    QUIBEX_JSON_HOT void colon() {
        if (pos_ < text_.size() && text_[pos_] == ':') {
            eat();
            return;
        }
        colon_full();
    }
    QUIBEX_JSON_HOT void end_object() {
        if (pos_ < text_.size() && text_[pos_] == '}') {
            eat();
            --depth_;
            return;
        }
        end_object_full();
    }

    // Arrays: call after peek_ws() saw '['. next_element returns false at the closing
    // bracket (not consumed).
    QUIBEX_JSON_HOT void begin_array() {
        enter();
        eat();
        first_[depth_++] = true;
    }
    QUIBEX_JSON_HOT bool next_element() {
        // The common shapes, settled without white space: `]`, `,<value>` and a first value.
        if (pos_ + 1 < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == ']') return false;
            const auto n = static_cast<unsigned char>(text_[pos_ + 1]);
            if (c == ',' && !first_[depth_ - 1] && n > ' ' && n != ']') {
                eat();
                return true;
            }
            if (c > ' ' && c != ',' && first_[depth_ - 1]) {
                first_[depth_ - 1] = false;
                return true;
            }
        }
        return next_element_full();
    }
    QUIBEX_JSON_HOT void end_array() {
        if (pos_ < text_.size() && text_[pos_] == ']') {
            eat();
            --depth_;
            return;
        }
        end_array_full();
    }
    // Reads and discards the rest of an array, returning how many elements it held.
    std::size_t skip_rest_of_array();

    // Only white space may follow the value.
    void finish();

private:
    // Consumes `word` when the text goes on with it.
    template <std::size_t N>
    QUIBEX_JSON_HOT bool next_is(const char (&word)[N]) {
        constexpr std::size_t n = N - 1;
        if (text_.size() - pos_ >= n && std::memcmp(text_.data() + pos_, word, n) == 0) {
            pos_ += n;
            return true;
        }
        return false;
    }
    // Where the run of plain bytes that starts at `from` ends.
    QUIBEX_JSON_HOT std::size_t plain_end(std::size_t from) const {
        // Eight bytes at a time while eight are left: each test below flags a byte that is not
        // plain (a borrow can flag a byte after a flagged one too, never before), so the lowest
        // flag marks the first such byte.
        constexpr std::uint64_t kOnes = 0x0101010101010101u;
        constexpr std::uint64_t kHigh = 0x8080808080808080u;
        while (text_.size() - from >= 8) {
            std::uint64_t x;
            std::memcpy(&x, text_.data() + from, 8);
            const std::uint64_t quote = x ^ (kOnes * '"');
            const std::uint64_t backslash = x ^ (kOnes * '\\');
            const std::uint64_t flags = ((x - kOnes * 0x20) & ~x) | x | ((quote - kOnes) & ~quote) |
                                        ((backslash - kOnes) & ~backslash);
            if (const std::uint64_t hit = flags & kHigh) {
                if constexpr (std::endian::native == std::endian::little) return from + std::countr_zero(hit) / 8;
                else break;
            }
            from += 8;
        }
        while (from < text_.size() && detail::kPlainStringByte[static_cast<unsigned char>(text_[from])]) ++from;
        return from;
    }
    bool read_bool_full();
    bool try_null_full();
    std::string read_string_full(std::string_view expected);
    std::size_t line_col(std::size_t index, std::size_t& column) const;
    std::string parse_string_body();
    // The same into `out` (emptied first), reusing its storage: object keys.
    void parse_string_into(std::string& out);
    QUIBEX_JSON_HOT std::string_view parse_string_view(std::string& scratch) {
        // Most strings hold plain ASCII only and end at the first quote: they are read in place.
        const std::size_t run = plain_end(pos_);
        if (run < text_.size() && text_[run] == '"') {
            const std::string_view s = text_.substr(pos_, run - pos_);
            pos_ = run + 1;
            return s;
        }
        parse_string_into(scratch);
        return scratch;
    }
    // Everything of next_key up to the key's text (its opening quote consumed).
    QUIBEX_JSON_HOT bool before_key() {
        // The common shapes, settled without white space: `}`, `,"` and a first key.
        if (pos_ + 1 < text_.size()) {
            const char c = text_[pos_];
            if (c == '}') return false;
            if (c == ',' && text_[pos_ + 1] == '"' && !first_[depth_ - 1]) {
                pos_ += 2;
                return true;
            }
            if (c == '"' && first_[depth_ - 1]) {
                first_[depth_ - 1] = false;
                eat();
                return true;
            }
        }
        return before_key_full();
    }
    bool before_key_full();
    void colon_full();
    void end_object_full();
    bool next_element_full();
    void end_array_full();
    std::uint64_t read_unsigned_full(std::uint64_t max, std::string_view expected);
    float read_f32_full();
    // A literal of at most seven digits with an optional sign and fraction, no exponent, not
    // of the form 0<digit>, at the next byte (no white space before it): consumed, and `v` is
    // its nearest float (the digits and the power of ten are exact, so one division rounds).
    QUIBEX_JSON_HOT bool short_decimal(float& v) {
        static constexpr float kPow10[] = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f, 1e6f, 1e7f};
        std::size_t p = pos_;
        const bool negative = p < text_.size() && text_[p] == '-';
        if (negative) ++p;
        const std::size_t first = p;
        std::uint32_t m = 0;
        int digits = 0;
        int fraction = 0;
        auto digit = [&](std::size_t at) {
            return at < text_.size() ? static_cast<unsigned>(static_cast<unsigned char>(text_[at])) - '0' : 10u;
        };
        for (unsigned d; (d = digit(p)) <= 9 && digits < 8; ++p, ++digits) m = m * 10 + d;
        const std::size_t int_digits = p - first;
        if (int_digits == 0 || (int_digits > 1 && text_[first] == '0')) return false;
        if (p < text_.size() && text_[p] == '.') {
            ++p;
            const std::size_t frac_first = p;
            for (unsigned d; (d = digit(p)) <= 9 && digits < 8; ++p, ++digits) m = m * 10 + d;
            fraction = static_cast<int>(p - frac_first);
            if (fraction == 0) return false;
        }
        if (digits > 7) return false;
        if (p < text_.size()) {
            const char n = text_[p];
            if (n == '.' || n == 'e' || n == 'E' || (n >= '0' && n <= '9')) return false;
        }
        const float f = static_cast<float>(m) / kPow10[fraction];
        v = negative ? -f : f;
        pos_ = p;
        return true;
    }
    std::int64_t read_signed_full(std::int64_t min, std::int64_t max, std::string_view expected);
    // A literal of one to eighteen digits, without sign, fraction or exponent and not of the
    // form 0<digit>, at the next byte (no white space before it): true, with its value and
    // the position after it (nothing is consumed).
    QUIBEX_JSON_HOT bool short_unsigned(std::uint64_t& v, std::size_t& after) const {
        std::size_t p = pos_;
        const std::size_t end = std::min(text_.size(), pos_ + 19);
        v = 0;
        while (p < end) {
            const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(text_[p])) - '0';
            if (d > 9) break;
            v = v * 10 + d;
            ++p;
        }
        const std::size_t digits = p - pos_;
        if (digits == 0 || digits > 18 || (digits > 1 && text_[pos_] == '0')) return false;
        if (p < text_.size()) {
            const char n = text_[p];
            if (n == '.' || n == 'e' || n == 'E' || (n >= '0' && n <= '9')) return false;
        }
        after = p;
        return true;
    }
    QUIBEX_JSON_HOT void enter() {
        if (depth_ + 1 >= kMaxDepth) fail_peek("recursion limit exceeded");
    }
    // Only an f32 is read from the result (its nearest float comes from the literal):
    // `want_double` false leaves out the conversion to a double.
    Number parse_number(bool want_double = true);
    void parse_ident(std::string_view rest);
    void skip_any(bool non_finite_words);
    // Consumes NaN, Infinity or -Infinity when the next word is one of them.
    bool skip_non_finite_word();

    std::string_view text_;
    std::size_t pos_ = 0;
    // Per open object or array: whether no element has been read yet. Only the entries below
    // depth_ are ever read, and each is set when its object or array opens, so the array is
    // left unset: a reader is made for every record column of a load.
    std::size_t depth_ = 0;
    std::array<bool, kMaxDepth> first_;
};

// Renders a list of accepted texts the way errors name them:
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::vector<std::string_view>& names);

}  // namespace quibex_core::json
