/*
 * Pulls values out of a JSON text one at a time, checking syntax and range on the way, and throws
 * a JsonError at the first problem. The Reader's methods share one cursor, pos_, and a stack made
 * of depth_ and first_ that tells whether a comma is due. Inline steps in the header settle the
 * common shapes; the functions ending in _full take over from the same cursor when those decline.
 * Numbers pass through parse_number, which sorts the literal into a kind, and the typed readers
 * then apply their limits. A container is read as begin, then next_key, colon and value (or
 * next_element and value) until false, then end.
 */
#include "quibex_core/json/reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "quibex_core/json/debug_quoted.hpp"
#include "quibex_core/json/number_text.hpp"
#include "quibex_core/json/writer.hpp"

namespace quibex_core::json {

// The base class is initialised before the members, so the text with the position is built from
// `message` before it is moved into message_. message_ therefore holds the bare wording and what()
// the wording with its place.
JsonError::JsonError(std::string message, std::size_t line, std::size_t column)
    : std::runtime_error(message + " at line " + std::to_string(line) + " column " +
                         std::to_string(column)),
      message_(std::move(message)),
      line_(line),
      column_(column) {}

namespace {

// Powers of ten held exactly: up to 1e22 in a double, up to 1e10 in a float.
constexpr std::array<double, 23> kExactPow10 = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                                1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
// The table ends where exactness does: 1e10 is 5^10 * 2^10 and 5^10 = 9765625 fits the 24 bits of
// a float's significand, while 5^11 = 48828125 does not. A longer table would make the division in
// read_f32_full round twice.
constexpr std::array<float, 11> kExactPow10f = {1e0f, 1e1f, 1e2f, 1e3f, 1e4f, 1e5f,
                                                1e6f, 1e7f, 1e8f, 1e9f, 1e10f};

}  // namespace

// `kind` decides which one of the value fields is read; the others keep their defaults and are
// ignored.
std::string Unexpected::describe() const {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return std::string("boolean `") + (b ? "true" : "false") + "`";
        case Kind::Unsigned: return "integer `" + std::to_string(u) + "`";
        case Kind::Signed: return "integer `" + std::to_string(i) + "`";
        case Kind::Float: return "floating point `" + format_f64(f) + "`";
        case Kind::Str: return "string " + debug_quoted(s);
        case Kind::Seq: return "sequence";
        case Kind::Map: return "map";
        case Kind::UnitVariant: return "unit variant";
        case Kind::NewtypeVariant: return "newtype variant";
    }
    return "value";
}

// Carries over the one field that `kind` selects. A Float made by parse_number(false) has no value
// in `f`, so it must not be described through here.
Unexpected Number::unexpected() const {
    Unexpected u;
    switch (kind) {
        case Kind::Unsigned: u.kind = Unexpected::Kind::Unsigned; u.u = this->u; break;
        case Kind::Signed: u.kind = Unexpected::Kind::Signed; u.i = i; break;
        case Kind::Float: u.kind = Unexpected::Kind::Float; u.f = f; break;
    }
    return u;
}

std::string one_of(const std::vector<std::string_view>& names) {
    std::string out;
    // With an empty list the caller's message ends in "expected no variants".
    if (names.empty()) return "no variants";
    if (names.size() == 1) return "`" + std::string(names[0]) + "`";
    if (names.size() == 2) return "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "`" + std::string(names[i]) + "`";
    }
    return out;
}

// Counts from the start of the text on each call, which costs nothing during normal reading
// because its callers, fail and fail_peek, both throw. The column is the number of bytes passed
// since the last newline, so it is 0 right after one.
std::size_t Reader::line_col(std::size_t index, std::size_t& column) const {
    std::size_t line = 1;
    column = 0;
    for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
            ++line;
            column = 0;
        } else {
            ++column;
        }
    }
    return line;
}

void Reader::fail(const std::string& message) const {
    std::size_t column;
    std::size_t line = line_col(pos_, column);
    throw JsonError(message, line, column);
}

// Counts one byte more than fail does, so the next byte is the one named: for `[1 2]` the missing
// comma is noticed with pos_ at 3, and column 4 is the `2`. At the end of the text there is no
// next byte and the last one is named.
void Reader::fail_peek(const std::string& message) const {
    std::size_t column;
    std::size_t line = line_col(std::min(text_.size(), pos_ + 1), column);
    throw JsonError(message, line, column);
}

// The caller has consumed the first letter and passes the rest. What follows the word is not
// looked at, so in `nullx` the `x` is left for the next step to refuse.
void Reader::parse_ident(std::string_view rest) {
    for (char c : rest) {
        if (pos_ >= text_.size()) fail("EOF while parsing a value");
        if (text_[pos_] != c) {
            // The wrong byte is consumed first because fail names the last byte consumed: `nul]`
            // is reported at column 4.
            ++pos_;
            fail("expected ident");
        }
        ++pos_;
    }
}

// Reading the value in full lets the message quote it, as in "invalid type: integer `5`, expected
// a boolean". It also means that a malformed value is reported by its own syntax error, raised
// from parse_ident, parse_string_body or parse_number, instead of as a wrong type.
void Reader::fail_invalid_type(std::string_view expected) {
    auto c = peek_ws();
    Unexpected found;
    if (!c) fail_peek("EOF while parsing a value");
    switch (*c) {
        case 'n':
            eat();
            parse_ident("ull");
            found.kind = Unexpected::Kind::Null;
            break;
        case 't':
            eat();
            parse_ident("rue");
            found.kind = Unexpected::Kind::Bool;
            found.b = true;
            break;
        case 'f':
            eat();
            parse_ident("alse");
            found.kind = Unexpected::Kind::Bool;
            found.b = false;
            break;
        case '"':
            eat();
            found.kind = Unexpected::Kind::Str;
            found.s = parse_string_body();
            break;
        // Arrays and objects are named without being read, so the position reported is the one
        // just before the bracket.
        case '[': found.kind = Unexpected::Kind::Seq; break;
        case '{': found.kind = Unexpected::Kind::Map; break;
        default:
            if (*c == '-' || (*c >= '0' && *c <= '9')) {
                found = parse_number().unexpected();
            } else {
                fail_peek("expected value");
            }
    }
    fail("invalid type: " + found.describe() + ", expected " + std::string(expected));
}

void Reader::fail_invalid_value(const Unexpected& found, std::string_view expected) const {
    fail("invalid value: " + found.describe() + ", expected " + std::string(expected));
}

void Reader::fail_invalid_length(std::size_t length, std::string_view expected) const {
    fail("invalid length " + std::to_string(length) + ", expected " + std::string(expected));
}

void Reader::fail_unknown_variant(std::string_view variant,
                                  const std::vector<std::string_view>& expected) const {
    fail("unknown variant `" + std::string(variant) + "`, expected " + one_of(expected));
}

// The inline read_bool has already matched a well-spelled `true` or `false`, so a `t` or `f` here
// starts a misspelled or cut-off word and parse_ident finds the byte where it goes wrong. At the
// end of the text `c` is empty, equals neither letter, and fail_invalid_type reports the EOF.
bool Reader::read_bool_full() {
    auto c = peek_ws();
    if (c == 't') {
        eat();
        parse_ident("rue");
        return true;
    }
    if (c == 'f') {
        eat();
        parse_ident("alse");
        return false;
    }
    fail_invalid_type("a boolean");
}

// On false nothing but white space has been consumed, so the caller can go on to read another kind
// of value.
bool Reader::try_null_full() {
    if (peek_ws() == 'n') {
        eat();
        parse_ident("ull");
        return true;
    }
    return false;
}

void Reader::read_unit() {
    if (!try_null()) fail_invalid_type("unit");
}

// Takes the strings that try_plain_string turned down: those with escapes, non-ASCII bytes or an
// error. That attempt left the opening quote in place, so the string is read again from its start.
std::string Reader::read_string_full(std::string_view expected) {
    if (peek_ws() != '"') fail_invalid_type(expected);
    eat();
    return parse_string_body();
}

// The view stays good only while both the text and `scratch` are left alone; the next read into
// the same `scratch` may overwrite it.
std::string_view Reader::read_string_view(std::string& scratch, std::string_view expected) {
    if (peek_ws() != '"') fail_invalid_type(expected);
    eat();
    return parse_string_view(scratch);
}

namespace {

// Length of the valid UTF-8 sequence that starts at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) return 1;
    // Lead bytes C0 and C1 could only spell code points below 0x80 in two bytes, and F5 and up
    // only values above 0x10FFFF, so both fall through to 0. This is why the length check below
    // has no case for n == 2.
    if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
    else return 0;
    // A sequence cut off by the end of the text is refused here, before the loop would read past
    // it.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 82 AC starts with 0x2, becomes 0x82, then
        // 0x20AC.
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses overlong forms, such as E0 80 80 which decodes to 0, and values past the last code
    // point, such as F4 90 80 80 which decodes to 0x110000.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
    if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
    return n;
}

}  // namespace

std::string Reader::parse_string_body() {
    std::string out;
    parse_string_into(out);
    return out;
}

// Starts just after the opening quote and consumes the closing one. Each round copies a plain run,
// then handles the single thing that ended it: the end of the text, the closing quote, an escape,
// a control character or a multi-byte sequence.
void Reader::parse_string_into(std::string& out) {
    out.clear();
    for (;;) {
        // A run of plain ASCII (most of any text) is taken in one piece.
        const std::size_t run = plain_end(pos_);
        out.append(text_.data() + pos_, run - pos_);
        pos_ = run;
        if (pos_ >= text_.size()) fail("EOF while parsing a string");
        unsigned char c = static_cast<unsigned char>(text_[pos_]);
        if (c == '"') {
            ++pos_;
            return;
        }
        if (c == '\\') {
            ++pos_;
            if (pos_ >= text_.size()) fail("EOF while parsing a string");
            char e = text_[pos_++];
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    // Reads exactly four hex digits in either case. Each digit is consumed before
                    // it is tested, so an error names the bad digit itself.
                    auto hex4 = [&]() -> std::uint32_t {
                        std::uint32_t v = 0;
                        for (int k = 0; k < 4; ++k) {
                            if (pos_ >= text_.size()) fail("EOF while parsing a string");
                            char h = text_[pos_++];
                            v <<= 4;
                            if (h >= '0' && h <= '9') v |= static_cast<std::uint32_t>(h - '0');
                            else if (h >= 'a' && h <= 'f') v |= static_cast<std::uint32_t>(h - 'a' + 10);
                            else if (h >= 'A' && h <= 'F') v |= static_cast<std::uint32_t>(h - 'A' + 10);
                            else fail("invalid escape");
                        }
                        return v;
                    };
                    std::uint32_t cp = hex4();
                    if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
                            fail("unexpected end of hex escape");
                        }
                        pos_ += 2;
                        std::uint32_t lo = hex4();
                        if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    append_utf8(out, cp);
                    break;
                }
                default: fail("invalid escape");
            }
            continue;
        }
        if (c < 0x20) {
            ++pos_;
            fail("control character (\\u0000-\\u001F) found while parsing a string");
        }
        // The byte is 0x80 or above by now, since ASCII was taken by the plain run or by the cases
        // above, so a valid sequence is two to four bytes long.
        std::size_t n = utf8_sequence(text_, pos_);
        if (n == 0) {
            ++pos_;
            fail("invalid unicode code point");
        }
        out.append(text_.data() + pos_, n);
        pos_ += n;
    }
}

namespace {
// The nearest double to a literal that has the JSON number grammar.
double literal_to_double(std::string_view text) {
    double f = 0.0;
    // strtod tells overflow (infinity) from underflow (zero or a subnormal) where from_chars
    // only says "out of range".
    const auto res = std::from_chars(text.data(), text.data() + text.size(), f);
    if (res.ec != std::errc() || res.ptr != text.data() + text.size()) {
        // strtod needs a terminating zero, which a view into the text does not have, hence the
        // copy.
        std::string literal(text);
        char* end = nullptr;
        f = std::strtod(literal.c_str(), &end);
    }
    return f;
}
}  // namespace

// pos_ must be on a `-` or a digit, as the first access is not checked against the end; the
// callers look at the byte beforehand. The literal is checked against the JSON grammar and
// measured in one pass, then classified.
Number Reader::parse_number(bool want_double) {
    std::size_t start = pos_;
    bool negative = false;
    if (text_[pos_] == '-') {
        negative = true;
        ++pos_;
    }
    auto digit_at = [&](std::size_t p) { return p < text_.size() && text_[p] >= '0' && text_[p] <= '9'; };
    if (!digit_at(pos_)) fail_peek("invalid number");
    bool is_float = false;
    bool overflow = false;
    std::uint64_t mag = 0;
    // Every digit, the point left out, while they fit in 53 bits: with no exponent such a
    // literal is that integer over a power of ten, both held exactly.
    constexpr std::uint64_t kExactLimit = std::uint64_t{1} << 53;
    std::uint64_t all = 0;
    bool all_fit = true;
    int fraction = -1;
    if (text_[pos_] == '0') {
        ++pos_;
        // JSON allows no leading zeros, so `01` is refused, while `0`, `0.5` and `0e1` go on.
        if (digit_at(pos_)) fail_peek("invalid number");
    } else {
        // mag * 10 + d stays within 64 bits below max / 10, and at it up to the last digit of max.
        constexpr std::uint64_t kTenth = std::numeric_limits<std::uint64_t>::max() / 10;
        constexpr unsigned kLastDigit = std::numeric_limits<std::uint64_t>::max() % 10;
        while (pos_ < text_.size()) {
            // The subtraction is unsigned, so a byte below '0' wraps to a huge number and the one
            // test `d > 9` catches bytes on both sides of the digits.
            const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(text_[pos_])) - '0';
            if (d > 9) break;
            if (mag > kTenth || (mag == kTenth && d > kLastDigit)) overflow = true;
            else mag = mag * 10 + d;
            ++pos_;
        }
        // After a leading `0` this is skipped and `all` stays 0, which is right: 0.25 then
        // collects 25 with two fraction digits.
        all = mag;
        all_fit = !overflow && mag <= kExactLimit;
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
        is_float = true;
        ++pos_;
        if (!digit_at(pos_)) {
            if (pos_ >= text_.size()) fail("EOF while parsing a value");
            fail_peek("invalid number");
        }
        const std::size_t first = pos_;
        while (pos_ < text_.size()) {
            const unsigned d = static_cast<unsigned>(static_cast<unsigned char>(text_[pos_])) - '0';
            if (d > 9) break;
            if (all_fit) {
                // This cannot wrap: `all` is at most 2^53 here, and ten times that plus 9 is far
                // below 2^64.
                all = all * 10 + d;
                all_fit = all <= kExactLimit;
            }
            ++pos_;
        }
        // The cap keeps the count within an int. It changes no result, as the power tables end
        // long before 1000.
        fraction = static_cast<int>(std::min<std::size_t>(pos_ - first, 1000));
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        // An exponent rules out the digits-over-power route: 12.5e3 would otherwise be taken as
        // 125 / 10.
        fraction = -1;
        is_float = true;
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        if (!digit_at(pos_)) {
            if (pos_ >= text_.size()) fail("EOF while parsing a value");
            fail_peek("invalid number");
        }
        while (digit_at(pos_)) ++pos_;
    }
    Number n;
    n.text = text_.substr(start, pos_ - start);
    // An integer too large for its 64-bit type is not an error here; it falls through and becomes
    // a Float, as 18446744073709551616 does.
    if (!is_float && !overflow) {
        if (!negative) {
            n.kind = Number::Kind::Unsigned;
            n.u = mag;
            return n;
        }
        // The bound is 2^63, so -9223372036854775808 is still Signed; negating in unsigned
        // arithmetic avoids signed overflow for it. `-0` is left out and becomes a Float, because
        // an integer cannot keep the sign of zero.
        if (mag != 0 && mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            n.kind = Number::Kind::Signed;
            n.i = static_cast<std::int64_t>(0 - mag);
            return n;
        }
    }
    n.kind = Number::Kind::Float;
    if (fraction >= 0 && all_fit) {
        n.digits = all;
        n.fraction_digits = fraction;
    }
    // Leaves before the range check too, so with want_double false a literal such as 1e999 is
    // accepted and `f` stays 0.
    if (!want_double) return n;
    if (n.fraction_digits >= 0 && n.fraction_digits < static_cast<int>(kExactPow10.size())) {
        // One correctly rounded division of two exact values: the nearest double.
        const double f = static_cast<double>(n.digits) / kExactPow10[static_cast<std::size_t>(n.fraction_digits)];
        n.f = negative ? -f : f;
        return n;
    }
    // The nearest double, without a copy of the literal.
    n.f = literal_to_double(n.text);
    // Only overflow is an error; a literal too small for a double has become zero or a subnormal
    // and is accepted.
    if (!std::isfinite(n.f)) fail("number out of range");
    return n;
}

Number Reader::read_number(std::string_view expected) {
    auto c = peek_ws();
    if (!c || !(*c == '-' || (*c >= '0' && *c <= '9'))) fail_invalid_type(expected);
    return parse_number();
}

// A well-formed integer outside the range is an invalid value, but a Float is an invalid type even
// when it is whole: 5.0 and 1e2 are refused, and so are `-0` and integers beyond 64 bits, which
// parse_number hands over as Floats.
std::uint64_t Reader::read_unsigned_full(std::uint64_t max, std::string_view expected) {
    Number n = read_number(expected);
    switch (n.kind) {
        case Number::Kind::Unsigned:
            if (n.u > max) fail_invalid_value(n.unexpected(), expected);
            return n.u;
        case Number::Kind::Signed: fail_invalid_value(n.unexpected(), expected);
        case Number::Kind::Float: fail("invalid type: " + n.unexpected().describe() + ", expected " + std::string(expected));
    }
    return 0;
}

// Expects min <= 0 <= max. A non-negative literal is tested against `max` alone, and `max` is cast
// to unsigned for that, where a negative one would turn into a huge limit.
std::int64_t Reader::read_signed_full(std::int64_t min, std::int64_t max, std::string_view expected) {
    Number n = read_number(expected);
    switch (n.kind) {
        case Number::Kind::Unsigned:
            if (n.u > static_cast<std::uint64_t>(max)) fail_invalid_value(n.unexpected(), expected);
            return static_cast<std::int64_t>(n.u);
        case Number::Kind::Signed:
            if (n.i < min || n.i > max) fail_invalid_value(n.unexpected(), expected);
            return n.i;
        case Number::Kind::Float: fail("invalid type: " + n.unexpected().describe() + ", expected " + std::string(expected));
    }
    return 0;
}

float Reader::read_f32_full() {
    auto c = peek_ws();
    if (!c || !(*c == '-' || (*c >= '0' && *c <= '9'))) fail_invalid_type("f32");
    // The conversion to a double is left out: the float comes from the literal itself.
    const Number n = parse_number(false);
    constexpr std::uint64_t kExactFloat = std::uint64_t{1} << 24;
    // Every integer up to 2^24 = 16777216 is exact in a float. 16777217 is not, so larger ones go
    // on to the conversion from the literal.
    if (n.kind == Number::Kind::Unsigned && n.u <= kExactFloat) return static_cast<float>(n.u);
    if (n.kind == Number::Kind::Signed && n.i >= -static_cast<std::int64_t>(kExactFloat)) return static_cast<float>(n.i);
    if (n.fraction_digits >= 0 && n.fraction_digits < static_cast<int>(kExactPow10f.size()) && n.digits <= kExactFloat) {
        // One correctly rounded division of two exact values: the nearest float.
        const float v = static_cast<float>(n.digits) / kExactPow10f[static_cast<std::size_t>(n.fraction_digits)];
        // The digits carry no sign, so it is taken from the literal.
        return n.text[0] == '-' ? -v : v;
    }
    float v = 0.0f;
    // The nearest 32-bit float to the literal itself (not a rounding of a double).
    std::string_view t = n.text;
    const char* first = t.data();
    // The magnitude alone is converted and the sign is added at the return, which also turns `-0`
    // and tiny negative literals into -0.0f.
    if (!t.empty() && t[0] == '-') ++first;
    auto res = std::from_chars(first, t.data() + t.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
        // Beyond a double it is out of range as any number; below the smallest subnormal float
        // it is zero; above the largest float it cannot be held.
        const double d = literal_to_double(t);
        if (!std::isfinite(d)) fail("number out of range");
        // Out of range can mean either end, and the double tells which: 1e-50 is below 1 and
        // becomes zero, 1e39 is above the largest float and is refused.
        if (std::fabs(d) < 1.0) {
            v = 0.0f;
        } else {
            // Built from `d` because parse_number(false) left n.f unset.
            Unexpected u;
            u.kind = Unexpected::Kind::Float;
            u.f = d;
            fail_invalid_value(u, "a finite f32");
        }
    }
    return (t[0] == '-') ? -v : v;
}

double Reader::read_f64() {
    Number n = read_number("f64");
    switch (n.kind) {
        case Number::Kind::Unsigned: return static_cast<double>(n.u);
        case Number::Kind::Signed: return static_cast<double>(n.i);
        case Number::Kind::Float: return n.f;
    }
    return 0.0;
}

// Handles white space and errors for before_key, and needs an open object, as it looks at
// first_[depth_ - 1]. On true the key's opening quote has been consumed; on false the closing
// brace has not.
bool Reader::before_key_full() {
    auto c = peek_ws();
    if (c == '}') return false;
    if (c == ',' && !first_[depth_ - 1]) {
        eat();
        c = peek_ws();
    } else if (c) {
        if (!first_[depth_ - 1]) fail_peek("expected `,` or `}`");
        first_[depth_ - 1] = false;
    } else {
        fail_peek("EOF while parsing an object");
    }
    if (!c) fail_peek("EOF while parsing a value");
    // A closing brace without a comma has returned false above, so a brace at this point follows a
    // comma.
    if (*c == '}') fail_peek("trailing comma");
    if (*c != '"') fail_peek("key must be a string");
    eat();
    return true;
}

bool Reader::next_key(std::string& key) {
    if (!before_key()) return false;
    parse_string_into(key);
    return true;
}

// The key may live in `scratch`, so it must be used or copied before the next key is read into the
// same `scratch`.
bool Reader::next_key(std::string_view& key, std::string& scratch) {
    if (!before_key()) return false;
    key = parse_string_view(scratch);
    return true;
}

void Reader::colon_full() {
    auto c = peek_ws();
    if (c == ':') {
        eat();
        return;
    }
    if (!c) fail_peek("EOF while parsing an object");
    fail_peek("expected `:`");
}

// Lowering depth_ undoes the step made by begin_object and brings back the first_ entry of the
// enclosing container, so every begin that succeeds needs its end.
void Reader::end_object_full() {
    auto c = peek_ws();
    if (c == '}') {
        eat();
        --depth_;
        return;
    }
    if (c == ',') fail_peek("trailing comma");
    if (!c) fail_peek("EOF while parsing an object");
    fail_peek("trailing characters");
}

// Follows before_key_full, but leaves the first byte of the element for the value reader. In
// `[,1]` it returns true with the comma still next, and the value reader refuses it.
bool Reader::next_element_full() {
    auto c = peek_ws();
    if (c == ']') return false;
    if (c == ',' && !first_[depth_ - 1]) {
        eat();
        c = peek_ws();
    } else if (c) {
        if (!first_[depth_ - 1]) fail_peek("expected `,` or `]`");
        first_[depth_ - 1] = false;
    } else {
        fail_peek("EOF while parsing a list");
    }
    if (!c) fail_peek("EOF while parsing a value");
    if (*c == ']') fail_peek("trailing comma");
    return true;
}

// A reader that stops early is caught here: after two elements of `[1,2,3]` the next byte is a
// comma, which is reported as a trailing comma. To drop the remaining elements, call
// skip_rest_of_array instead.
void Reader::end_array_full() {
    auto c = peek_ws();
    if (c == ']') {
        eat();
        --depth_;
        return;
    }
    if (c == ',') fail_peek("trailing comma");
    if (!c) fail_peek("EOF while parsing a list");
    fail_peek("trailing characters");
}

// Counts just the elements it discards: after one element of `[1,2,3]` has been read it returns 2.
// It also closes the array, so end_array must not follow.
std::size_t Reader::skip_rest_of_array() {
    std::size_t n = 0;
    while (next_element()) {
        skip_value();
        ++n;
    }
    end_array();
    return n;
}

void Reader::skip_value() { skip_any(false); }

void Reader::skip_value_allowing_non_finite() { skip_any(true); }

// Skipped values are still checked for syntax. The recursion is bounded because begin_array and
// begin_object go through enter(), which refuses to open a 128th level.
void Reader::skip_any(bool non_finite_words) {
    auto c = peek_ws();
    if (!c) fail_peek("EOF while parsing a value");
    // This has to come before the switch, where the minus of -Infinity would lead to parse_number
    // and fail. When it returns false pos_ has not moved, so `c` is still the next byte.
    if (non_finite_words && skip_non_finite_word()) return;
    switch (*c) {
        case 'n': eat(); parse_ident("ull"); return;
        case 't': eat(); parse_ident("rue"); return;
        case 'f': eat(); parse_ident("alse"); return;
        case '"': {
            eat();
            std::string scratch;
            parse_string_view(scratch);
            return;
        }
        case '[':
            begin_array();
            while (next_element()) skip_any(non_finite_words);
            end_array();
            return;
        case '{': {
            begin_object();
            std::string scratch;
            std::string_view key;
            while (next_key(key, scratch)) {
                colon();
                skip_any(non_finite_words);
            }
            end_object();
            return;
        }
        default:
            if (*c == '-' || (*c >= '0' && *c <= '9')) {
                // Only the text is passed over: a literal beyond a double (1e999) is still a
                // well-formed value to skip.
                parse_number(false);
                return;
            }
            fail_peek("expected value");
    }
}

bool Reader::skip_non_finite_word() {
    for (std::string_view word : {"NaN", "Infinity", "-Infinity"}) {
        if (text_.substr(pos_, word.size()) != word) continue;
        // A whole word only: "NaNx" is not one.
        const std::size_t end = pos_ + word.size();
        if (end < text_.size()) {
            const auto n = static_cast<unsigned char>(text_[end]);
            // Setting bit 0x20 folds capitals onto small letters, so one range test covers both
            // cases.
            const bool word = (n >= '0' && n <= '9') || ((n | 0x20) >= 'a' && (n | 0x20) <= 'z') || n == '_' || n == '.';
            // Giving up at once is enough, as the three words start with different bytes and no
            // other can match here.
            if (word) return false;
        }
        pos_ = end;
        return true;
    }
    return false;
}

void Reader::finish() {
    // The test is whether a byte is present, not its value, so a trailing zero byte is refused as
    // well.
    if (peek_ws()) fail_peek("trailing characters");
}

}  // namespace quibex_core::json
