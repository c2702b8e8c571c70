/*
 * Parses the outer shape of an enum value, either a bare text or an object with one key, and
 * leaves any data inside the object to the caller, who reads it between the two calls.
 */
#include "quibex_json/codec.hpp"

namespace quibex_json {

VariantHead read_variant_head(Reader& r, std::string_view enum_name, const std::vector<std::string_view>& names) {
    auto c = r.peek_ws();
    std::string scratch;
    if (c == '"') {
        const std::string_view s = r.read_string_view(scratch);
        for (std::size_t i = 0; i < names.size(); ++i) {
            // The index is a position in `names`; the enum codec uses it to index its `texts`
            // table, so both must keep the same order.
            if (names[i] == s) return {i, false};
        }
        r.fail_unknown_variant(s, names);
    }
    if (c == '{') {
        r.begin_object();
        std::string_view key;
        if (!r.next_key(key, scratch)) {
            r.end_object();
            r.fail("invalid value: map, expected an object with one key naming a variant of enum " +
                   std::string(enum_name));
        }
        for (std::size_t i = 0; i < names.size(); ++i) {
            if (names[i] == key) {
                // The colon is consumed here, so the caller starts right at the variant's data.
                r.colon();
                return {i, true};
            }
        }
        r.fail_unknown_variant(key, names);
    }
    r.fail_invalid_type("enum " + std::string(enum_name));
}

void end_variant_object(Reader& r) {
    auto c = r.peek_ws();
    if (c == '}') {
        r.end_object();
        return;
    }
    if (!c) r.fail_peek("EOF while parsing an object");
    // A second key ends here: in `{"a":null,"b":null}` the comma after the first null is refused.
    r.fail_peek("expected `}` after the only key of an enum variant");
}

void fail_unit_for_newtype(Reader& r) { r.fail("invalid type: unit variant, expected newtype variant"); }

}  // namespace quibex_json
