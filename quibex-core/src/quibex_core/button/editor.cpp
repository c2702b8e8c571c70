/*
 * Turns a clip's editing data into JSON and back. Five record types are described as tables of
 * field names and member pointers, and the codec macros build their readers and writers from those
 * tables. LoopExitAction is coded by hand, because its JSON shape depends on its kind. Its writer
 * and reader share one name table, so both directions agree on the spelling. A ClipPlaybackEditor
 * nests the other records, and each LoopBlock in it carries one LoopExitAction.
 */
#include "quibex_core/button/editor.hpp"

namespace qb = quibex_core::button;
namespace qj = quibex_json;

namespace {

using Kind = qb::LoopExitAction::Kind;

// Accepted names in the order the unknown-variant error lists them; "stop" is the older name
// of stop_in_loop and is never written.
struct ExitName {
    std::string_view text;
    Kind kind;
};
// Row order matters twice. The reader uses a name's position as an index into this table, and the
// writer takes the first row whose kind matches. So "stop" at index 3 reads as StopInLoop, which
// is written back as "stop_in_loop" from index 2; swapping those two rows would change the written
// text.
constexpr std::array<ExitName, 8> kExitNames{{
    {"play_tail", Kind::PlayTail},
    {"cut", Kind::Cut},
    {"stop_in_loop", Kind::StopInLoop},
    {"stop", Kind::StopInLoop},
    {"stop_at_fade_end", Kind::StopAtFadeEnd},
    {"jump_to_marker", Kind::JumpToMarker},
    {"jump_to_marker_and_pause", Kind::JumpToMarkerAndPause},
    {"jump_to_loop", Kind::JumpToLoop},
}};

// Built once, on the first call, from the same table, so position i here is row i of kExitNames.
// The views point at string literals and stay valid for the whole run.
const std::vector<std::string_view>& exit_names() {
    static const std::vector<std::string_view> names = [] {
        std::vector<std::string_view> v;
        for (const auto& n : kExitNames) v.push_back(n.text);
        return v;
    }();
    return names;
}

}  // namespace

std::string_view qb::loop_exit_text(Kind kind) {
    for (const auto& n : kExitNames) {
        if (n.kind == kind) return n.text;
    }
    // Reached only for a value outside the enumerators, since each Kind has at least one row.
    return {};
}

template <>
struct qj::RecordDesc<qb::PlaybackMarker> {
    using T = qb::PlaybackMarker;
    static constexpr std::string_view name = "PlaybackMarker";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id),
        field("kind", &T::kind),
        field("position_secs", &T::position_secs),
        field("label", &T::label).empty());
};

template <>
struct qj::RecordDesc<qb::CurvePoint> {
    using T = qb::CurvePoint;
    static constexpr std::string_view name = "CurvePoint";
    static constexpr auto fields = std::make_tuple(
        field("time_secs", &T::time_secs),
        field("gain", &T::gain));
};

template <>
struct qj::RecordDesc<qb::LoopBlock> {
    using T = qb::LoopBlock;
    static constexpr std::string_view name = "LoopBlock";
    // The dflt values repeat the member initialisers of LoopBlock in the header. Change both
    // together, or a block built in code and one read from sparse JSON would differ.
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id),
        field("start_secs", &T::start_secs),
        field("end_secs", &T::end_secs),
        field("loop_count", &T::loop_count).dflt([]() -> std::uint16_t { return 1; }),
        field("exit_action", &T::exit_action).dflt([] { return qb::LoopExitAction::play_tail(); }),
        field("crossfade_secs", &T::crossfade_secs).dflt([] { return 0.0f; }));
};

template <>
struct qj::RecordDesc<qb::SkipBlock> {
    using T = qb::SkipBlock;
    static constexpr std::string_view name = "SkipBlock";
    static constexpr auto fields = std::make_tuple(
        field("id", &T::id),
        field("start_secs", &T::start_secs),
        field("end_secs", &T::end_secs),
        field("jump_marker_id", &T::jump_marker_id).empty());
};

template <>
struct qj::RecordDesc<qb::ClipPlaybackEditor> {
    using T = qb::ClipPlaybackEditor;
    static constexpr std::string_view name = "ClipPlaybackEditor";
    // Version 1 and speed 1.0 match the initialisers in the header; the two must stay equal.
    static constexpr auto fields = std::make_tuple(
        field("version", &T::version).dflt([]() -> std::uint16_t { return 1; }),
        field("in_marker_secs", &T::in_marker_secs).empty(),
        field("out_marker_secs", &T::out_marker_secs).empty(),
        field("markers", &T::markers).empty(),
        field("loop_blocks", &T::loop_blocks).empty(),
        field("skip_blocks", &T::skip_blocks).empty(),
        field("gain_envelope", &T::gain_envelope).empty(),
        field("speed", &T::speed).dflt([] { return 1.0f; }),
        field("preserve_pitch", &T::preserve_pitch).empty());
};

QUIBEX_JSON_RECORD_CODEC(qb::PlaybackMarker)
QUIBEX_JSON_RECORD_CODEC(qb::CurvePoint)
QUIBEX_JSON_RECORD_CODEC(qb::LoopBlock)
QUIBEX_JSON_RECORD_CODEC(qb::SkipBlock)
QUIBEX_JSON_RECORD_CODEC(qb::ClipPlaybackEditor)

// A kind without data is its text; a jump kind is {"<text>": "<id>"}.
void qj::Codec<qb::LoopExitAction>::write(Writer& w, const qb::LoopExitAction& v) {
    std::string_view text = qb::loop_exit_text(v.kind);
    // The kind alone decides the shape, so a target_id left on a kind without data is not written.
    if (!v.carries_id()) {
        w.string(text);
        return;
    }
    w.begin_object();
    w.key(text);
    w.string(v.target_id);
    w.end_object();
}

qb::LoopExitAction qj::Codec<qb::LoopExitAction>::read(Reader& r) {
    qb::LoopExitAction out;
    read_into(r, out);
    return out;
}

void qj::Codec<qb::LoopExitAction>::read_into(Reader& r, qb::LoopExitAction& out) {
    VariantHead h = read_variant_head(r, "LoopExitAction", exit_names());
    out.kind = kExitNames[h.index].kind;
    // The caller may pass a value that already holds an id. Clearing it keeps, for example, an old
    // marker id from surviving when the new kind is "cut".
    out.target_id.clear();
    if (!h.object_form) {
        // This test reads out.kind, so the kind has to be assigned first. A bare jump name lacks
        // its id and is an error; by then out already has the new kind and an empty id.
        if (out.carries_id()) fail_unit_for_newtype(r);
        return;
    }
    // In object form the value after the key must be consumed for either sort of kind, before
    // end_variant_object closes the object.
    if (out.carries_id()) Codec<std::string>::read_into(r, out.target_id);
    else r.read_unit();
    end_variant_object(r);
}
