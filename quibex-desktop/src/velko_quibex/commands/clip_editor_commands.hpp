#pragma once

// The clip settings dialog's own commands: the exact read of the slot it opens on, its Save
// (one command that takes the whole draft and runs the steps in their order), the "Slot:"
// number swap and the removal of one MIDI binding.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quibex_core/button/editor.hpp"
#include "quibex_core/button/pre_post.hpp"
#include "quibex_core/button/timecode_cue.hpp"
#include "quibex_json/value.hpp"
#include "velko_quibex/commands/commands.hpp"

namespace velko_quibex::commands {

// Everything the dialog holds when Save is pressed. Times are seconds from the start of the
// file; the pending ranges are points picked on the timeline and not yet applied to a block.
struct ClipSettingsDraft {
    std::string name;
    Rgb color{};
    std::optional<std::string> custom_color_hex;
    std::optional<Rgb> gradient_end_color;
    bool quick_fire = false;
    bool protected_from_stop_all = false;
    float gain = 1.0f;
    float speed = 1.0f;
    float fade_in_secs = 0.0f;
    float fade_out_secs = 0.0f;
    std::string shortcut;  // empty: no shortcut
    std::optional<std::uint64_t> output;
    std::string retrigger_mode;  // an unknown text saves play_stop
    std::optional<float> in_secs;
    std::optional<float> out_secs;
    std::optional<float> loop_in_secs;
    std::optional<float> loop_out_secs;
    std::optional<std::string> selected_loop;
    std::vector<quibex_core::button::LoopBlock> loops;
    std::optional<float> skip_in_secs;
    std::optional<float> skip_out_secs;
    std::optional<std::string> selected_skip;
    std::vector<quibex_core::button::SkipBlock> skips;
    std::vector<quibex_core::button::PlaybackMarker> markers;
    quibex_core::button::PrePostActions actions;
    // The cues that fire this slot; none while the dialog has not loaded them, and then the
    // project's cues are left as they are (a Save made before the load must not delete them).
    std::optional<std::vector<quibex_core::button::TimecodeCue>> timecode_cues;
};

// Reads a draft from its JSON form; a missing, mistyped or out-of-range value, or a time that
// is not a finite number, throws arguments::BadArgument before anything is changed.
ClipSettingsDraft draft_from_json(const quibex_json::Value& v);
// One action in the form ButtonInfo writes it: "stop_all", or {"fire_button": 3}.
quibex_core::button::PrePostAction pre_post_action_from_json(const quibex_json::Value& v);

// The slot as the dialog opens on it, read under one lock: its stored editing data and stem
// metadata (each null when absent) and its three action lists, with every integer exact.
Outcome<quibex_json::Value> get_clip_editor_draft(const StateHandle& h, std::size_t slot);

// Save: the dialog's values written to the slot in a fixed order of short steps, each under
// its own lock. A failed validation stops the sequence with its message and leaves the earlier
// steps applied; a completed one stops and forgets the slot's editor preview and saves (the
// dialog then reads the page's slots afresh).
Done save_clip_settings(const StateHandle& h, std::size_t slot, ClipSettingsDraft draft);

// The "Slot:" select: gives the slot that number on its stored output, exchanging numbers
// with the slot that holds it; saves when the number changed.
Outcome<ButtonInfo> set_button_output_number(const StateHandle& h, std::size_t slot, std::uint64_t number);

// Removes every MIDI mapping with this id and saves (a save that finds nothing changed is skipped).
void remove_midi_mapping(const StateHandle& h, const std::string& id);

// Adds the commands of this header to the registry (called by register_commands).
void register_clip_editor_commands(Registry& registry, const StateHandle& handle);

}  // namespace velko_quibex::commands
