/*
 * Reads and writes a slot's event chain as JSON. The chain, its rules and the button range are
 * plain field tables handed to the codec macros, while EventTarget has a hand-written codec,
 * because it is a variant stored as an object with one key naming the alternative. That key and
 * the alternative are tied together by position alone: the name list, the Kind enum and the
 * std::variant must keep the same order.
 */
#include "quibex_core/button/event_chain.hpp"

namespace qb = quibex_core::button;
namespace qj = quibex_json;

namespace {

using Target = qb::EventTarget;

// Indexed by value.index() when writing and cast to Kind when reading, so a new target needs its
// name at the same position as its alternative. Group, for example, is alternative 3 and names[3]
// is "group".
const std::vector<std::string_view>& target_names() {
    static const std::vector<std::string_view> names{"button", "button_range", "playlist", "group", "event", "output"};
    return names;
}

}  // namespace

template <>
struct qj::RecordDesc<Target::ButtonRange> {
    using T = Target::ButtonRange;
    // Read errors call it "struct variant EventTarget::ButtonRange".
    static constexpr std::string_view name = "variant EventTarget::ButtonRange";
    static constexpr auto fields = std::make_tuple(field("start", &T::start), field("end", &T::end));
};

template <>
struct qj::RecordDesc<qb::EventRule> {
    using T = qb::EventRule;
    static constexpr std::string_view name = "EventRule";
    // The source and action fields have no fallback here, unlike enabled, which falls back to true
    // as in the header.
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id),
        field("enabled", &T::enabled).dflt([] { return true; }),
        field("source", &T::source),
        field("action", &T::action),
        field("priority", &T::priority).empty(),
        field("target", &T::target).empty(),
        field("jump_marker_id", &T::jump_marker_id).empty(),
        field("set_page", &T::set_page).empty(),
        field("marker_id", &T::marker_id).empty());
};

template <>
struct qj::RecordDesc<qb::ButtonEventChain> {
    using T = qb::ButtonEventChain;
    static constexpr std::string_view name = "ButtonEventChain";
    // These fallbacks repeat the header's initialisers (1, 8 and 250). Keep them equal, so that a
    // default-built chain and one read from sparse JSON behave the same.
    static constexpr auto fields = std::make_tuple(
        field("version", &T::version).dflt([]() -> std::uint16_t { return 1; }),
        field("step_to_next", &T::step_to_next).empty(),
        field("max_depth", &T::max_depth).dflt([]() -> std::uint8_t { return 8; }),
        field("lockout_ms", &T::lockout_ms).dflt([]() -> std::uint32_t { return 250; }),
        field("rules", &T::rules).empty());
};

QUIBEX_JSON_RECORD_CODEC(Target::ButtonRange)
QUIBEX_JSON_RECORD_CODEC(qb::EventRule)
QUIBEX_JSON_RECORD_CODEC(qb::ButtonEventChain)

void qj::Codec<Target>::write(Writer& w, const Target& v) {
    w.begin_object();
    // A target for gang "GNG:005" becomes {"group":"GNG:005"}: the index picks the key and the
    // visitor below writes the matching value.
    w.key(target_names()[v.value.index()]);
    std::visit(
        [&](const auto& x) {
            using V = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<V, Target::Button>) w.u64(x.index);
            else if constexpr (std::is_same_v<V, Target::ButtonRange>) Codec<Target::ButtonRange>::write(w, x);
            else if constexpr (std::is_same_v<V, Target::Playlist>) w.u64(x.id);
            else if constexpr (std::is_same_v<V, Target::Group>) w.string(x.gang_id);
            else if constexpr (std::is_same_v<V, Target::Event>) w.string(x.reference);
            else w.u64(x.number);
        },
        v.value);
    w.end_object();
}

Target qj::Codec<Target>::read(Reader& r) {
    VariantHead h = read_variant_head(r, "EventTarget", target_names());
    auto kind = static_cast<Target::Kind>(h.index);
    if (!h.object_form) {
        // Every variant carries a value, so a bare text is never enough.
        if (kind == Target::Kind::ButtonRange) r.fail("invalid type: unit variant, expected struct variant");
        // The other five kinds hold a single value rather than named fields, hence the different
        // error.
        fail_unit_for_newtype(r);
    }
    Target out;
    switch (kind) {
        case Target::Kind::Button: out.value = Target::Button{Codec<std::uint64_t>::read(r)}; break;
        case Target::Kind::ButtonRange: out.value = Codec<Target::ButtonRange>::read(r); break;
        // Read at the 32-bit width of Playlist::id, although the writer widens it to 64 bits; the
        // button and output numbers are 64 bits wide on both sides.
        case Target::Kind::Playlist: out.value = Target::Playlist{Codec<std::uint32_t>::read(r)}; break;
        case Target::Kind::Group: out.value = Target::Group{r.read_string()}; break;
        case Target::Kind::Event: out.value = Target::Event{r.read_string()}; break;
        case Target::Kind::Output: out.value = Target::Output{Codec<std::uint64_t>::read(r)}; break;
    }
    // Closes the object opened by read_variant_head, so it must come after the value has been
    // consumed.
    end_variant_object(r);
    return out;
}

// The assignment happens only after a complete read, so out keeps its old value if read throws.
void qj::Codec<Target>::read_into(Reader& r, Target& out) { out = read(r); }
