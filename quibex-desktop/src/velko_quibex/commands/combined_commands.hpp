#pragma once

// Commands that read or act in one piece where the UI needs it so: the clip editor's and the
// Triggers tab's reads that run as one blocking job each, and opening a
// project by id with the media follow-up after it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "velko_quibex/commands/commands.hpp"

namespace velko_quibex::commands {

// ---- MIDI learn snapshot ---------------------------------------------------------------------
// A running learn: its target slot or event reference and the whole seconds left of its 10 s.
struct MidiLearnStatus {
    std::optional<std::size_t> button_idx;
    std::optional<std::string> event_ref;
    std::uint64_t remaining_secs = 0;
};
// From the locked state: absent unless a learn is armed; 10 minus the whole seconds since its
// start, not below 0; 10 when the start lies after now.
std::optional<MidiLearnStatus> midi_learn_status(const AppState& s);
// {"button_idx", "event_ref", "remaining_secs"}, or null when absent.
quibex_json::Value to_json(const std::optional<MidiLearnStatus>& status);

// ---- one-job reads -----------------------------------------------------------------------------
// The clip settings dialog's MIDI read: the slot's mappings (get_button_midi_mappings), then the
// learn status under a second lock (get_midi_learn_status), as one job.
struct ButtonMidiState {
    std::vector<quibex_core::midi::MidiMapping> mappings;
    std::optional<MidiLearnStatus> learn;
};
ButtonMidiState get_button_midi_mappings_and_learn_status(const StateHandle& h, std::size_t slot);

// The Triggers tab read: the whole mapping list and the learn status under one lock.
ButtonMidiState get_midi_mappings_and_learn_status(const StateHandle& h);

// The clip settings dialog's choices, three lock sections in this order: playlists, gangs,
// event references (get_playlist_options, get_gang_options, get_event_ref_options).
struct ClipEditorOptions {
    std::vector<std::pair<std::uint32_t, std::string>> playlists;
    std::vector<std::pair<std::string, std::string>> gangs;
    std::vector<std::string> event_refs;
};
ClipEditorOptions get_clip_editor_options(const StateHandle& h);

// ---- projects ----------------------------------------------------------------------------------
// Opens a project by its database id: its SessionInfo, then the duration scan and presence
// sweep on the runner (start_media_follow_up); "Project not found" when the switch is refused
// or the project cannot be loaded (nothing is started then).
Outcome<SessionInfo> switch_project(const StateHandle& h, const Services& sv, std::int64_t project_id);

// ---- registration ------------------------------------------------------------------------------
// Adds the commands of this header to the registry (called by register_commands).
void register_combined_commands(Registry& registry, const StateHandle& handle, const Services& services);

}  // namespace velko_quibex::commands
