#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quibex_json {

enum class Layout { Compact, Pretty };

// Streaming JSON writer. Compact: no white space at all. Pretty: every object member and
// every element of a non-empty container on a line of its own, indented two blanks per
// level, ": " between key and value; empty containers are written {} and [].
class Writer {
public:
    explicit Writer(Layout layout = Layout::Compact) : pretty_(layout == Layout::Pretty) {}

    void begin_object();
    void key(std::string_view k);
    void end_object();
    void begin_array();
    void end_array();

    void null();
    void boolean(bool v);
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f32(float v);  // shortest text; not finite gives null
    void f64(double v);
    void string(std::string_view v);  // the bytes are written as they are, escaped
    // A value already written as JSON text (compact), placed as it is.
    void raw(std::string_view json);

    const std::string& str() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    void before_value();
    void newline_indent();

    bool pretty_;
    std::string out_;
    struct Level {
        bool has_value = false;
    };
    std::vector<Level> stack_;
    bool after_key_ = false;
};

// Appends `s` as a JSON string literal (with the standard escapes).
void append_escaped(std::string& out, std::string_view s);

bool is_valid_utf8(std::string_view s);

// Appends one code point as UTF-8, one to four bytes.
void append_utf8(std::string& out, char32_t cp);

}  // namespace quibex_json
