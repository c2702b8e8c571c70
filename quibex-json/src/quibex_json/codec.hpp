#pragma once

// Codecs: one writer and one reader per type, driven for records by a single field table.
//
// A record type R gets its JSON form from a table of fields (key, member, presence rules)
// declared once; `write_record` and `read_record` walk that table, so the writer and the
// reader can never disagree on keys, order or defaults. The rules they follow:
//  - writing: every key in table order, absent optional values as null;
//  - reading (object form): keys in any order, unknown keys skipped (but still parsed),
//    a key twice fails ("duplicate field"), the first missing required key in table order
//    fails ("missing field"), other absent keys take their default;
//  - reading (array form): the values in table order; the array may end where every later
//    field may be absent ("invalid length <n read>, expected struct R with <N> elements"),
//    and may not be longer than the table.

#include <array>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "quibex_json/error.hpp"
#include "quibex_json/reader.hpp"
#include "quibex_json/writer.hpp"

namespace quibex_json {

template <class T, class Enable = void>
struct Codec;  // static void write(Writer&, const T&); static T read(Reader&);
               // optional: static void read_into(Reader&, T&), the same read replacing what a
               // value held, in its place (what it holds after an error is unspecified).

namespace detail {
template <class C, class T>
concept ReadsInto = requires(Reader& r, T& out) { C::read_into(r, out); };

// Reads a value into `out`, replacing what it held: in place where the codec can, else by
// assignment.
template <class C, class T>
inline void read_into(Reader& r, T& out) {
    if constexpr (ReadsInto<C, T>) C::read_into(r, out);
    else out = C::read(r);
}
}  // namespace detail

// ---- primitives -------------------------------------------------------------------------

template <>
struct Codec<bool> {
    static void write(Writer& w, bool v) { w.boolean(v); }
    static bool read(Reader& r) { return r.read_bool(); }
};

template <>
struct Codec<std::string> {
    static void write(Writer& w, const std::string& v) { w.string(v); }
    static std::string read(Reader& r) { return r.read_string(); }
    static void read_into(Reader& r, std::string& out) {
        // Emptied and appended to: the short strings of a record (ids, labels) are copied in
        // about half the time an assignment takes, which checks for overlap first.
        if (std::string_view plain; r.try_plain_string(plain)) {
            out.clear();
            out.append(plain.data(), plain.size());
        } else {
            out = r.read_string();
        }
    }
};

namespace detail {
template <class T>
constexpr std::string_view int_name() {
    if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
    else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
    else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
    else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
    else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
    else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
    else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
    else return "i64";
}
}  // namespace detail

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
    static void write(Writer& w, T v) {
        if constexpr (std::is_signed_v<T>) w.i64(v);
        else w.u64(v);
    }
    static T read(Reader& r) {
        if constexpr (std::is_signed_v<T>) {
            return static_cast<T>(r.read_signed(std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                                detail::int_name<T>()));
        } else {
            return static_cast<T>(r.read_unsigned(std::numeric_limits<T>::max(), detail::int_name<T>()));
        }
    }
};

template <>
struct Codec<float> {
    static void write(Writer& w, float v) { w.f32(v); }
    static float read(Reader& r) { return r.read_f32(); }
};

template <>
struct Codec<double> {
    static void write(Writer& w, double v) { w.f64(v); }
    static double read(Reader& r) { return r.read_f64(); }
};

// File paths are written as their text; a path that is not valid UTF-8 cannot be written.
template <>
struct Codec<std::filesystem::path> {
    static void write(Writer& w, const std::filesystem::path& p) {
        if (!is_valid_utf8(p.native())) throw WriteError(kInvalidUtf8Path);
        w.string(p.native());
    }
    static std::filesystem::path read(Reader& r) { return std::filesystem::path(r.read_string("path string")); }
};

template <class T>
struct Codec<std::optional<T>> {
    static void write(Writer& w, const std::optional<T>& v) {
        if (v) Codec<T>::write(w, *v);
        else w.null();
    }
    static std::optional<T> read(Reader& r) {
        if (r.try_null()) return std::nullopt;
        return Codec<T>::read(r);
    }
    static void read_into(Reader& r, std::optional<T>& out) {
        if (r.try_null()) {
            out.reset();
        } else if constexpr (detail::ReadsInto<Codec<T>, T>) {
            Codec<T>::read_into(r, out.emplace());
        } else {
            out = Codec<T>::read(r);
        }
    }
};

template <class T>
struct Codec<std::vector<T>> {
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v) Codec<T>::write(w, e);
        w.end_array();
    }
    static std::vector<T> read(Reader& r) {
        std::vector<T> out;
        read_into(r, out);
        return out;
    }
    static void read_into(Reader& r, std::vector<T>& out) {
        if (r.peek_ws() != '[') r.fail_invalid_type("a sequence");
        r.begin_array();
        out.clear();
        while (r.next_element()) {
            // Short lists (points of an envelope, blocks of a clip) then grow once, not twice.
            if (out.empty()) out.reserve(4);
            if constexpr (detail::ReadsInto<Codec<T>, T>) Codec<T>::read_into(r, out.emplace_back());
            else out.push_back(Codec<T>::read(r));
        }
        r.end_array();
    }
};

// A fixed-length array of values, such as a colour triple.
template <class T, std::size_t N>
struct Codec<std::array<T, N>> {
    static void write(Writer& w, const std::array<T, N>& v) {
        w.begin_array();
        for (const auto& e : v) Codec<T>::write(w, e);
        w.end_array();
    }
    static std::array<T, N> read(Reader& r) {
        static const std::string expected = "an array of length " + std::to_string(N);
        if (r.peek_ws() != '[') r.fail_invalid_type(expected);
        r.begin_array();
        std::array<T, N> out{};
        for (std::size_t i = 0; i < N; ++i) {
            if (!r.next_element()) {
                r.end_array();
                r.fail_invalid_length(i, expected);
            }
            out[i] = Codec<T>::read(r);
        }
        if (r.next_element()) {
            r.skip_value();
            std::size_t n = N + 1 + r.skip_rest_of_array();
            r.fail_invalid_length(n, expected);
        }
        r.end_array();
        return out;
    }
};

// ---- enumerations without data -----------------------------------------------------------

// One accepted text of an enumeration. `write` marks the text the writer uses for the value
// (older texts that are only read have write = false).
template <class E>
struct EnumText {
    std::string_view text;
    E value;
    bool write = true;
};

// Specialise with: static constexpr std::string_view name; static constexpr std::array texts
// (in the order the unknown-variant error lists them).
template <class E>
struct EnumDesc;

template <class E>
std::string_view enum_text(E v) {
    for (const auto& t : EnumDesc<E>::texts) {
        if (t.write && t.value == v) return t.text;
    }
    return {};
}

template <class E>
std::optional<E> enum_from_text(std::string_view s) {
    for (const auto& t : EnumDesc<E>::texts) {
        if (t.text == s) return t.value;
    }
    return std::nullopt;
}

template <class E>
std::vector<std::string_view> enum_names() {
    std::vector<std::string_view> names;
    for (const auto& t : EnumDesc<E>::texts) names.push_back(t.text);
    return names;
}

// Reads the head of an enumeration value: a bare text (unit form) or an object whose only
// key is the text (the caller then reads the data and calls end_variant_object).
struct VariantHead {
    std::size_t index;
    bool object_form;
};
VariantHead read_variant_head(Reader& r, std::string_view enum_name, const std::vector<std::string_view>& names);
void end_variant_object(Reader& r);
// A variant with data that was given as a bare text.
[[noreturn]] void fail_unit_for_newtype(Reader& r);

template <class E>
struct Codec<E, std::enable_if_t<std::is_enum_v<E>>> {
    static void write(Writer& w, E v) { w.string(enum_text(v)); }
    static E read(Reader& r) {
        static const std::vector<std::string_view> names = enum_names<E>();
        // The usual form, a plain text, is matched where it stands.
        if (std::string_view text; r.try_plain_string(text)) {
            for (const auto& t : EnumDesc<E>::texts) {
                if (t.text == text) return t.value;
            }
            r.fail_unknown_variant(text, names);
        }
        VariantHead h = read_variant_head(r, EnumDesc<E>::name, names);
        if (h.object_form) {
            r.read_unit();
            end_variant_object(r);
        }
        return EnumDesc<E>::texts[h.index].value;
    }
};

// ---- records -----------------------------------------------------------------------------

template <class Rec, class M, class C>
struct FieldDef {
    std::string_view key;
    M Rec::*member;
    bool required = true;      // object form: a missing key fails
    bool seq_required = true;  // array form: running out here fails
    M (*make_default)() = nullptr;
    std::string_view alias = {};  // a second key that fills the same field

    using codec = C;
    using record = Rec;

    // Absent key takes `fn()`; in the array form the field may be left off.
    constexpr FieldDef dflt(M (*fn)()) const {
        FieldDef f = *this;
        f.required = false;
        f.seq_required = false;
        f.make_default = fn;
        return f;
    }
    // Absent key gives the empty value (an optional's none); in the array form the field may
    // be left off.
    constexpr FieldDef empty() const {
        FieldDef f = *this;
        f.required = false;
        f.seq_required = false;
        return f;
    }
    // Absent key gives the empty value, but the array form must still hold the field.
    constexpr FieldDef opt_key() const {
        FieldDef f = *this;
        f.required = false;
        return f;
    }
    constexpr FieldDef with_alias(std::string_view a) const {
        FieldDef f = *this;
        f.alias = a;
        return f;
    }
    M default_value() const { return make_default ? make_default() : M{}; }
};

template <class C = void, class Rec, class M>
constexpr auto field(std::string_view key, M Rec::*member) {
    using Codec_ = std::conditional_t<std::is_void_v<C>, Codec<M>, C>;
    return FieldDef<Rec, M, Codec_>{key, member};
}

// Specialise with: static constexpr std::string_view name; static constexpr auto fields (a
// tuple of FieldDef).
template <class Rec>
struct RecordDesc;

namespace detail {
template <class Tuple, class F, std::size_t... I>
QUIBEX_JSON_HOT constexpr void for_each_indexed(const Tuple& t, F&& f, std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::get<I>(t)), ...);
}
template <class Tuple, class F>
QUIBEX_JSON_HOT constexpr void for_each_field(const Tuple& t, F&& f) {
    for_each_indexed(t, std::forward<F>(f), std::make_index_sequence<std::tuple_size_v<Tuple>>{});
}

// The keys of a record's fields in table order, each field's second key beside it (empty
// when it has none), and one reader per field: a key is matched once and its field read
// through the table instead of trying every field in turn.
template <class Rec>
struct FieldTable {
    using Fields = std::decay_t<decltype(RecordDesc<Rec>::fields)>;
    static constexpr std::size_t N = std::tuple_size_v<Fields>;
    using ReadFn = void (*)(Reader&, Rec&);

    template <std::size_t I>
    static void read_field(Reader& r, Rec& rec) {
        const auto& f = std::get<I>(RecordDesc<Rec>::fields);
        using F = std::decay_t<decltype(f)>;
        detail::read_into<typename F::codec>(r, rec.*(f.member));
    }
    template <std::size_t... I>
    static constexpr std::array<std::string_view, N> make_keys(std::index_sequence<I...>) {
        return {std::get<I>(RecordDesc<Rec>::fields).key...};
    }
    template <std::size_t... I>
    static constexpr std::array<std::string_view, N> make_aliases(std::index_sequence<I...>) {
        return {std::get<I>(RecordDesc<Rec>::fields).alias...};
    }
    template <std::size_t... I>
    static constexpr std::array<ReadFn, N> make_readers(std::index_sequence<I...>) {
        return {&read_field<I>...};
    }
    static constexpr std::array<std::string_view, N> keys = make_keys(std::make_index_sequence<N>{});
    static constexpr std::array<std::string_view, N> aliases = make_aliases(std::make_index_sequence<N>{});
    static constexpr std::array<ReadFn, N> readers = make_readers(std::make_index_sequence<N>{});

    // Keys hold printable ASCII only, without quote or backslash, so a key in a text is
    // exactly its bytes between quotes.
    static constexpr bool keys_plain() {
        for (std::string_view k : keys) {
            for (char c : k) {
                if (!detail::kPlainStringByte[static_cast<unsigned char>(c)]) return false;
            }
        }
        return true;
    }
    static_assert(keys_plain(), "a record's key needs escaping");

    // No name (key or second key) fills two fields, so the first field a key names is the
    // only one, wherever the search starts.
    static constexpr bool names_distinct() {
        for (std::size_t i = 0; i < N; ++i) {
            for (std::size_t j = i + 1; j < N; ++j) {
                if (keys[i] == keys[j] || (!aliases[j].empty() && keys[i] == aliases[j])) return false;
                if (!aliases[i].empty() && (aliases[i] == keys[j] || aliases[i] == aliases[j])) return false;
            }
        }
        return true;
    }
    static_assert(names_distinct(), "a record's field table names one key twice");

    // Before field I's value in a compact text in table order: `"key":` for the first field,
    // `,"key":` for the others.
    template <std::size_t I>
    static constexpr auto make_token() {
        constexpr std::string_view key = keys[I];
        constexpr std::size_t size = key.size() + (I == 0 ? 3 : 4);
        std::array<char, size> t{};
        std::size_t n = 0;
        if (I != 0) t[n++] = ',';
        t[n++] = '"';
        for (char c : key) t[n++] = c;
        t[n++] = '"';
        t[n++] = ':';
        return t;
    }
    template <std::size_t I>
    static constexpr auto token = make_token<I>();

    // The field `key` names (N: none).
    static std::size_t find(std::string_view key) {
        for (std::size_t i = 0; i < N; ++i) {
            if (keys[i] == key || (!aliases[i].empty() && aliases[i] == key)) return i;
        }
        return N;
    }
};
}  // namespace detail

template <class Rec>
void write_record(Writer& w, const Rec& rec) {
    w.begin_object();
    detail::for_each_field(RecordDesc<Rec>::fields, [&](auto, const auto& f) {
        using F = std::decay_t<decltype(f)>;
        w.key(f.key);
        F::codec::write(w, rec.*(f.member));
    });
    w.end_object();
}

// Reads a record into `rec` in its place, replacing what it held: every field is either read
// or given its default.
template <class Rec>
void read_record_into(Reader& r, Rec& rec) {
    using Desc = RecordDesc<Rec>;
    constexpr std::size_t N = std::tuple_size_v<std::decay_t<decltype(Desc::fields)>>;
    auto expected = [] { return "struct " + std::string(Desc::name); };
    auto c = r.peek_ws();
    if (c == '{') {
        using Table = detail::FieldTable<Rec>;
        r.begin_object();
        std::array<bool, N> seen{};
        std::size_t next = 0;
        // Texts this program writes hold every key in table order. Each key is first matched
        // against its own field's key, known when compiling, and its value read in place; the
        // first key out of that order (or unknown) hands over to the general loop below.
        bool open = true;      // the closing brace is not reached yet
        bool pending = false;  // a key is begun that the in-order pass did not match
        detail::for_each_field(Desc::fields, [&](auto I, const auto& f) QUIBEX_JSON_HOT {
            if (pending || !open) return;
            constexpr std::size_t i = decltype(I)::value;
            // The key as this program writes it is taken in one step; any other form of the
            // same key (white space, say) in the steps it is made of.
            if (!r.key_token(Table::template token<i>, i == 0)) {
                if (!r.next_key_begin()) {
                    open = false;
                    return;
                }
                if (!r.key_is(Table::keys[i])) {
                    pending = true;
                    return;
                }
                r.colon();
            }
            using F = std::decay_t<decltype(f)>;
            seen[I] = true;
            detail::read_into<typename F::codec>(r, rec.*(f.member));
            next = I + 1;
        });
        std::string scratch;
        std::string_view key;
        while (open && (pending || r.next_key_begin())) {
            pending = false;
            // The key after the last one read is tried first.
            std::size_t i;
            if (next < N && r.key_is(Table::keys[next])) {
                i = next;
            } else {
                key = r.key_view(scratch);
                i = Table::find(key);
            }
            if (i == N) {
                r.colon();
                r.skip_value();
                continue;
            }
            if (seen[i]) r.fail("duplicate field `" + std::string(Table::keys[i]) + "`");
            seen[i] = true;
            r.colon();
            Table::readers[i](r, rec);
            next = i + 1;
        }
        r.end_object();
        detail::for_each_field(Desc::fields, [&](auto I, const auto& f) QUIBEX_JSON_HOT {
            if (seen[I]) return;
            if (f.required) r.fail("missing field `" + std::string(f.key) + "`");
            rec.*(f.member) = f.default_value();
        });
        return;
    }
    if (c == '[') {
        r.begin_array();
        std::size_t count = 0;
        bool ended = false;
        detail::for_each_field(Desc::fields, [&](auto, const auto& f) {
            using F = std::decay_t<decltype(f)>;
            if (!ended && r.next_element()) {
                detail::read_into<typename F::codec>(r, rec.*(f.member));
                ++count;
                return;
            }
            ended = true;
            if (f.seq_required) {
                r.end_array();
                r.fail_invalid_length(count, expected() + " with " + std::to_string(N) + " elements");
            }
            rec.*(f.member) = f.default_value();
        });
        if (!ended && r.next_element()) {
            r.skip_value();
            std::size_t n = N + 1 + r.skip_rest_of_array();
            r.fail_invalid_length(n, expected() + " with " + std::to_string(N) + " elements");
        }
        r.end_array();
        return;
    }
    r.fail_invalid_type(expected());
}

template <class Rec>
Rec read_record(Reader& r) {
    Rec rec{};
    read_record_into(r, rec);
    return rec;
}

// ---- whole texts ----------------------------------------------------------------------

// Writes a value as a whole JSON text.
template <class T>
std::string to_json(const T& value, Layout layout = Layout::Compact) {
    Writer w(layout);
    Codec<T>::write(w, value);
    return w.take();
}

// Reads a value from a whole JSON text: nothing but white space may follow it.
template <class T>
T from_json(std::string_view text) {
    Reader r(text);
    T value = Codec<T>::read(r);
    r.finish();
    return value;
}

// The same, with the error as text instead of an exception.
template <class T>
bool try_from_json(std::string_view text, T& out, std::string* error = nullptr) {
    try {
        out = from_json<T>(text);
        return true;
    } catch (const JsonError& e) {
        if (error) *error = e.what();
        return false;
    }
}

}  // namespace quibex_json

// Declares the codec of a record whose field table is defined in a source file with
// QUIBEX_JSON_RECORD_CODEC.
#define QUIBEX_JSON_DECLARE_CODEC(T)                               \
    template <>                                                    \
    struct quibex_json::Codec<T> {                                 \
        static void write(::quibex_json::Writer& w, const T& v);   \
        static T read(::quibex_json::Reader& r);                   \
        static void read_into(::quibex_json::Reader& r, T& out);   \
    }

// Defines the declared codec of a record through its RecordDesc.
#define QUIBEX_JSON_RECORD_CODEC(T)                                           \
    void quibex_json::Codec<T>::write(::quibex_json::Writer& w, const T& v) { \
        ::quibex_json::write_record<T>(w, v);                                 \
    }                                                                         \
    T quibex_json::Codec<T>::read(::quibex_json::Reader& r) {                 \
        return ::quibex_json::read_record<T>(r);                              \
    }                                                                         \
    void quibex_json::Codec<T>::read_into(::quibex_json::Reader& r, T& out) { \
        ::quibex_json::read_record_into<T>(r, out);                           \
    }
