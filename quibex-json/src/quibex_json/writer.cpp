/*
 * Builds JSON text in one string, with the commas, line breaks and indentation worked out from a
 * stack of open containers. Each value method first calls before_value(), which decides whether a
 * separator is due; key() does that work for object members and sets after_key_ so that the value
 * following it adds none. Calls must therefore nest properly, with a key before each member value
 * and an end for each begin. The free functions escape strings and encode or check UTF-8.
 */
#include "quibex_json/writer.hpp"

#include <charconv>
#include <cstdint>
#include <cstring>

#include "quibex_json/number_text.hpp"

namespace quibex_json {

void append_escaped(std::string& out, std::string_view s) {
    static const char* hex = "0123456789abcdef";
    out.push_back('"');
    std::size_t run = 0;  // start of the stretch that needs no escape
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Unsigned, so that bytes from 0x80 up count as large values and pass through unescaped,
        // even where char is signed.
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        // Flushes the plain stretch before the escape. For a"b this copies a at i = 1 and sets run
        // to 2; the append after the loop then adds b.
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 15]);
        }
    }
    out.append(s.data() + run, s.size() - run);
    out.push_back('"');
}

// The top bits go into the lead byte and six bits into each following one: 0x20AC takes the
// three-byte branch and gives E2 82 AC. The code point is not checked, so surrogates and values
// above 0x10FFFF are for the caller to exclude.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        // Eight bytes of ASCII at a time.
        std::uint64_t word;
        if (i + sizeof word <= s.size()) {
            std::memcpy(&word, s.data() + i, sizeof word);
            // A non-ASCII byte has its high bit set, so a zero mask means eight ASCII bytes
            // whatever the byte order. Otherwise the code below advances by one character and the
            // loop tries a word again.
            if ((word & 0x8080808080808080ull) == 0) {
                i += sizeof word;
                continue;
            }
        }
        unsigned char c = static_cast<unsigned char>(s[i]);
        std::size_t n;
        std::uint32_t cp;
        if (c < 0x80) { ++i; continue; }
        // Lead bytes C0 and C1 are left out because they could only encode values below 0x80,
        // which must take one byte.
        if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
        else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
        else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
        else return false;
        if (i + n > s.size()) return false;
        for (std::size_t k = 1; k < n; ++k) {
            unsigned char b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        // Rejects forms longer than needed and values past the Unicode range: E0 80 80 decodes to
        // 0, F4 90 80 80 to 0x110000.
        if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
        // Surrogates are not characters in UTF-8; ED A0 80 would decode to 0xD800.
        if (cp >= 0xD800 && cp <= 0xDFFF) return false;
        i += n;
    }
    return true;
}

void Writer::newline_indent() {
    out_.push_back('\n');
    // The depth is the number of open containers, so the end methods pop their level first to line
    // the closing bracket up with the opening line.
    out_.append(stack_.size() * 2, ' ');
}

void Writer::before_value() {
    // The value belongs to a key that has already written the comma and indentation.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (stack_.empty()) return;
    // An array element.
    if (stack_.back().has_value) out_.push_back(',');
    stack_.back().has_value = true;
    if (pretty_) newline_indent();
}

void Writer::begin_object() {
    before_value();
    out_.push_back('{');
    stack_.push_back({});
}

void Writer::key(std::string_view k) {
    // Needs an open object, since back() on an empty stack is undefined.
    if (stack_.back().has_value) out_.push_back(',');
    stack_.back().has_value = true;
    if (pretty_) newline_indent();
    append_escaped(out_, k);
    out_ += pretty_ ? ": " : ":";
    after_key_ = true;
}

void Writer::end_object() {
    // Read before the pop destroys the level; an empty object then stays {} even in pretty layout.
    bool had = stack_.back().has_value;
    stack_.pop_back();
    if (pretty_ && had) newline_indent();
    out_.push_back('}');
}

void Writer::begin_array() {
    before_value();
    out_.push_back('[');
    stack_.push_back({});
}

void Writer::end_array() {
    bool had = stack_.back().has_value;
    stack_.pop_back();
    if (pretty_ && had) newline_indent();
    out_.push_back(']');
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool v) {
    before_value();
    out_ += v ? "true" : "false";
}

void Writer::u64(std::uint64_t v) {
    before_value();
    char buf[24];
    // to_chars writes no terminator, hence the explicit length. The longest value has 20 digits,
    // which fits the buffer.
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::i64(std::int64_t v) {
    before_value();
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::f32(float v) {
    before_value();
    out_ += format_f32(v);
}

void Writer::f64(double v) {
    before_value();
    out_ += format_f64(v);
}

void Writer::string(std::string_view v) {
    before_value();
    append_escaped(out_, v);
}

// The text is neither checked nor re-indented, so the caller must pass exactly one complete value.
void Writer::raw(std::string_view json) {
    before_value();
    out_ += json;
}

}  // namespace quibex_json
