#pragma once

// A small document model for JSON whose shape is not a fixed record: request bodies of the
// remote APIs and the UI bridge, and values built on the fly. Objects keep their members
// in insertion order (a parsed object keeps the text's order; a key given twice fails).

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "quibex_json/codec.hpp"

namespace quibex_json {

class Value {
public:
    using Array = std::vector<Value>;
    using Object = std::vector<std::pair<std::string, Value>>;
    enum class Type { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : data_(b) {}
    Value(int v) : Value(static_cast<std::int64_t>(v)) {}
    Value(unsigned v) : data_(static_cast<std::uint64_t>(v)) {}
    Value(std::uint64_t v) : data_(v) {}
    Value(std::int64_t v) {
        if (v >= 0) data_ = static_cast<std::uint64_t>(v);
        else data_ = v;
    }
    Value(double v) : data_(v) {}
    // A single-precision value is written with the shortest text that reads back as the same
    // float (4.9919138), not with the digits its widening to double happens to carry
    // (4.991913795471191); it reads and compares as the double it widens to.
    Value(float v) : data_(static_cast<double>(v)), single_(true) {}
    Value(const char* s) : data_(std::string(s)) {}
    Value(std::string s) : data_(std::move(s)) {}
    Value(std::string_view s) : data_(std::string(s)) {}
    Value(Array a) : data_(std::move(a)) {}
    Value(Object o) : data_(std::move(o)) {}

    static Value object() { return Value(Object{}); }
    static Value array() { return Value(Array{}); }

    Type type() const { return static_cast<Type>(data_.index()); }
    bool is_null() const { return type() == Type::Null; }
    bool is_bool() const { return type() == Type::Bool; }
    bool is_number() const { return type() == Type::Unsigned || type() == Type::Signed || type() == Type::Float; }
    bool is_string() const { return type() == Type::String; }
    bool is_array() const { return type() == Type::Array; }
    bool is_object() const { return type() == Type::Object; }

    bool as_bool() const { return std::get<bool>(data_); }
    const std::string& as_string() const { return std::get<std::string>(data_); }
    const Array& as_array() const { return std::get<Array>(data_); }
    Array& as_array() { return std::get<Array>(data_); }
    const Object& as_object() const { return std::get<Object>(data_); }
    Object& as_object() { return std::get<Object>(data_); }
    // The value as an unsigned integer when it is one (no fraction, not negative).
    std::optional<std::uint64_t> as_u64() const;
    std::optional<std::int64_t> as_i64() const;
    std::optional<double> as_f64() const;

    // Object member lookup; null when absent or when this is not an object.
    const Value* find(std::string_view key) const;
    // Sets a member (replacing an existing one of the same key) and returns it.
    Value& set(std::string key, Value v);
    void push_back(Value v) { as_array().push_back(std::move(v)); }

    void write(Writer& w) const;
    std::string dump(Layout layout = Layout::Compact) const;
    static Value read(Reader& r);
    // A whole text: nothing but white space may follow the value. Throws JsonError.
    static Value parse(std::string_view text);

    bool operator==(const Value& o) const { return data_ == o.data_; }

private:
    std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> data_;
    bool single_ = false;
};

template <>
struct Codec<Value> {
    static void write(Writer& w, const Value& v) { v.write(w); }
    static Value read(Reader& r) { return Value::read(r); }
};

}  // namespace quibex_json
