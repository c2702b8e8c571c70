#pragma once

// The MIDI trigger listener: one MIDI input port chosen in the preferences; each note,
// controller or program change either completes a pending MIDI learn or fires the first
// enabled mapping of the open project that matches it.

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "quibex_core/midi.hpp"
#include "quibex_core/state/app_state.hpp"
#include "velko_quibex/commands/commands.hpp"
#include "velko_quibex/remote/midi_input.hpp"

namespace velko_quibex::midi_control {

using quibex_core::state::StateHandle;
using RunFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr const char* kClientName = "quibex-midi-trigger";
inline constexpr auto kLearnTimeout = std::chrono::seconds(10);

// "C4" for note 60, "C-1" for 0, "G9" for 127.
std::string note_name(std::uint8_t note);

// Handles one message: completes a pending learn (a NoteOn only) or dispatches the first
// matching mapping, then records it as the last message. Takes the show lock itself, never
// while a command runs.
void handle_message(const StateHandle& state, const commands::Services& services,
                    const quibex_core::midi::MidiMessage& message);

// Ends a learn that has waited more than ten seconds; true when it did.
bool check_learn_timeout(const StateHandle& state);

// The thread body: follows the configured port (read every pass), retries a failed open
// after 1 s, and returns when the run flag is false.
void run_midi_trigger_thread(StateHandle state, RunFlag running, commands::Services services,
                             remote::MidiInputFactory factory);

// Starts the listener on a detached thread with the platform's MIDI input.
void start_midi_trigger_listener(StateHandle state, RunFlag running, commands::Services services);

}  // namespace velko_quibex::midi_control
