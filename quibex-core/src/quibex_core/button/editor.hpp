#pragma once

// A clip's editing data: in and out points, markers, loop and skip blocks, gain envelope and
// playback speed. Stored compact in the slot row's `editor_metadata` column and nested in the
// slot record.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quibex_json/codec.hpp"

namespace quibex_core::button {

enum class MarkerKind : std::uint8_t {
    In = 0,
    Out = 1,
    LoopStart = 2,
    LoopEnd = 3,
    SkipStart = 4,
    SkipEnd = 5,
    Jump = 6,
};

// A named position in the clip's audio file.
struct PlaybackMarker {
    std::string id;
    MarkerKind kind = MarkerKind::In;
    float position_secs = 0.0f;
    std::optional<std::string> label;

    bool operator==(const PlaybackMarker&) const = default;
};

// One point of the gain envelope.
struct CurvePoint {
    float time_secs = 0.0f;
    float gain = 0.0f;

    bool operator==(const CurvePoint&) const = default;
};

// What the show engine does when a loop is left. The jump kinds carry the id of a marker
// (jump_to_marker, jump_to_marker_and_pause) or of a loop block (jump_to_loop) in `target_id`;
// for the other kinds `target_id` stays empty (build values with the named constructors).
struct LoopExitAction {
    enum class Kind : std::uint8_t {
        PlayTail = 0,
        Cut = 1,
        StopInLoop = 2,
        StopAtFadeEnd = 3,
        JumpToMarker = 4,
        JumpToMarkerAndPause = 5,
        JumpToLoop = 6,
    };

    Kind kind = Kind::PlayTail;
    std::string target_id;

    static LoopExitAction play_tail() { return {Kind::PlayTail, {}}; }
    static LoopExitAction cut() { return {Kind::Cut, {}}; }
    static LoopExitAction stop_in_loop() { return {Kind::StopInLoop, {}}; }
    static LoopExitAction stop_at_fade_end() { return {Kind::StopAtFadeEnd, {}}; }
    static LoopExitAction jump_to_marker(std::string marker_id) { return {Kind::JumpToMarker, std::move(marker_id)}; }
    static LoopExitAction jump_to_marker_and_pause(std::string marker_id) {
        return {Kind::JumpToMarkerAndPause, std::move(marker_id)};
    }
    static LoopExitAction jump_to_loop(std::string loop_id) { return {Kind::JumpToLoop, std::move(loop_id)}; }

    // True for the kinds that carry an id.
    bool carries_id() const { return kind >= Kind::JumpToMarker; }

    bool operator==(const LoopExitAction&) const = default;
};

// A region of the clip that plays as a loop.
struct LoopBlock {
    std::string id;
    float start_secs = 0.0f;
    float end_secs = 0.0f;
    std::uint16_t loop_count = 1;
    LoopExitAction exit_action;
    float crossfade_secs = 0.0f;

    bool operator==(const LoopBlock&) const = default;
};

// A region of the clip that playback jumps over.
struct SkipBlock {
    std::string id;
    float start_secs = 0.0f;
    float end_secs = 0.0f;
    std::optional<std::string> jump_marker_id;

    bool operator==(const SkipBlock&) const = default;
};

// The default value is the record a slot starts from when it is first given editing data.
struct ClipPlaybackEditor {
    std::uint16_t version = 1;
    std::optional<float> in_marker_secs;
    std::optional<float> out_marker_secs;
    std::vector<PlaybackMarker> markers;
    std::vector<LoopBlock> loop_blocks;
    std::vector<SkipBlock> skip_blocks;
    std::vector<CurvePoint> gain_envelope;
    float speed = 1.0f;
    bool preserve_pitch = false;

    bool operator==(const ClipPlaybackEditor&) const = default;
};

// The JSON text of an exit action kind.
std::string_view loop_exit_text(LoopExitAction::Kind kind);

}  // namespace quibex_core::button

template <>
struct quibex_json::EnumDesc<quibex_core::button::MarkerKind> {
    using E = quibex_core::button::MarkerKind;
    static constexpr std::string_view name = "MarkerKind";
    static constexpr std::array<EnumText<E>, 7> texts{{
        {"in", E::In},
        {"out", E::Out},
        {"loop_start", E::LoopStart},
        {"loop_end", E::LoopEnd},
        {"skip_start", E::SkipStart},
        {"skip_end", E::SkipEnd},
        {"jump", E::Jump},
    }};
};

QUIBEX_JSON_DECLARE_CODEC(quibex_core::button::PlaybackMarker);
QUIBEX_JSON_DECLARE_CODEC(quibex_core::button::CurvePoint);
QUIBEX_JSON_DECLARE_CODEC(quibex_core::button::LoopExitAction);
QUIBEX_JSON_DECLARE_CODEC(quibex_core::button::LoopBlock);
QUIBEX_JSON_DECLARE_CODEC(quibex_core::button::SkipBlock);
// Whole column text: quibex_json::from_json<ClipPlaybackEditor>; nested value (null = none):
// Codec<std::optional<ClipPlaybackEditor>>.
QUIBEX_JSON_DECLARE_CODEC(quibex_core::button::ClipPlaybackEditor);
