/*
 * Converts between JSON text and an in-memory tree and gives typed access to its nodes. Parsing
 * runs a Reader over the text, and read() calls itself for each array element and object member,
 * picking the kind of value from its first character. Writing walks the tree the same way and
 * hands each node to a Writer, which adds the punctuation. Objects are plain vectors of pairs, so
 * lookups are linear scans and member order survives a round trip.
 */
#include "quibex_json/value.hpp"

#include <cmath>

namespace quibex_json {

std::optional<std::uint64_t> Value::as_u64() const {
    if (type() == Type::Unsigned) return std::get<std::uint64_t>(data_);
    return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
    if (type() == Type::Signed) return std::get<std::int64_t>(data_);
    // The int64 constructor stores non-negative numbers as Unsigned, so Value(5) is found here and
    // not in the Signed case. Values above the int64 maximum give nullopt instead of wrapping to
    // negative.
    if (type() == Type::Unsigned) {
        auto u = std::get<std::uint64_t>(data_);
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return static_cast<std::int64_t>(u);
    }
    return std::nullopt;
}

std::optional<double> Value::as_f64() const {
    switch (type()) {
        // Integers beyond 2^53 may round: 9007199254740993 comes back as 9007199254740992.
        case Type::Unsigned: return static_cast<double>(std::get<std::uint64_t>(data_));
        case Type::Signed: return static_cast<double>(std::get<std::int64_t>(data_));
        case Type::Float: return std::get<double>(data_);
        default: return std::nullopt;
    }
}

const Value* Value::find(std::string_view key) const {
    if (!is_object()) return nullptr;
    for (const auto& [k, v] : as_object()) {
        if (k == key) return &v;
    }
    return nullptr;
}

// Throws std::bad_variant_access when this is not an object, whereas find() returns null. The
// returned reference lasts only until a later append makes the vector reallocate.
Value& Value::set(std::string key, Value v) {
    auto& obj = as_object();
    for (auto& [k, existing] : obj) {
        if (k == key) {
            existing = std::move(v);
            return existing;
        }
    }
    obj.emplace_back(std::move(key), std::move(v));
    return obj.back().second;
}

void Value::write(Writer& w) const {
    switch (type()) {
        case Type::Null: w.null(); break;
        case Type::Bool: w.boolean(as_bool()); break;
        case Type::Unsigned: w.u64(std::get<std::uint64_t>(data_)); break;
        case Type::Signed: w.i64(std::get<std::int64_t>(data_)); break;
        case Type::Float:
            // Narrowing loses nothing here, because single_ is set only where the double was
            // widened from a float.
            if (single_) w.f32(static_cast<float>(std::get<double>(data_)));
            else w.f64(std::get<double>(data_));
            break;
        case Type::String: w.string(as_string()); break;
        case Type::Array:
            w.begin_array();
            for (const auto& e : as_array()) e.write(w);
            w.end_array();
            break;
        case Type::Object:
            w.begin_object();
            for (const auto& [k, v] : as_object()) {
                w.key(k);
                v.write(w);
            }
            w.end_object();
            break;
    }
}

std::string Value::dump(Layout layout) const {
    Writer w(layout);
    write(w);
    return w.take();
}

Value Value::read(Reader& r) {
    auto c = r.peek_ws();
    if (!c) r.fail_peek("EOF while parsing a value");
    switch (*c) {
        case 'n': r.read_unit(); return Value();
        case 't':
        case 'f': return Value(r.read_bool());
        case '"': return Value(r.read_string());
        case '[': {
            r.begin_array();
            Array a;
            while (r.next_element()) a.push_back(read(r));
            r.end_array();
            return Value(std::move(a));
        }
        case '{': {
            r.begin_object();
            Object o;
            std::string key;
            while (r.next_key(key)) {
                // Compares with every member read so far, before the value is read, so the cost
                // grows with the square of the member count.
                for (const auto& [k, v] : o) {
                    if (k == key) r.fail("duplicate field `" + key + "`");
                }
                r.colon();
                Value v = read(r);
                o.emplace_back(std::move(key), std::move(v));
            }
            r.end_object();
            return Value(std::move(o));
        }
        default: {
            Number n = r.read_number("a JSON value");
            switch (n.kind) {
                case Number::Kind::Unsigned: return Value(n.u);
                case Number::Kind::Signed: return Value(n.i);
                case Number::Kind::Float: return Value(n.f);
            }
        }
    }
    return Value();
}

Value Value::parse(std::string_view text) {
    Reader r(text);
    Value v = read(r);
    r.finish();
    return v;
}

}  // namespace quibex_json
