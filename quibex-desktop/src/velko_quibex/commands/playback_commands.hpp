#pragma once

// The sound controls that act at once: a slot's trigger and stop and the stops of everything
// or of one output, handed to the action runner so that the caller never waits for the lock;
// the line-up tone and the bark of the output settings.

#include <cstddef>

#include "velko_quibex/commands/command_base.hpp"

namespace velko_quibex::commands {

// ---- non-blocking triggers, stops, test tone and bark ----------------------------------------
void play_or_stop_nonblocking_with_source(const StateHandle& h, const Services& sv, std::size_t slot,
                                          TriggerSource source);
void stop_button_nonblocking_with_source(const StateHandle& h, const Services& sv, std::size_t slot,
                                         TriggerSource source);
void stop_all(const StateHandle& h);
void stop_all_force_nonblocking(const StateHandle& h, const Services& sv);
void stop_output_force_nonblocking(const StateHandle& h, const Services& sv, std::size_t output);
void play_test_tone(const StateHandle& h, const Services& sv, std::size_t output);
void stop_test_tone(const StateHandle& h, const Services& sv);
void toggle_test_tone(const StateHandle& h, const Services& sv, std::size_t output);
void play_bark(const StateHandle& h, const Services& sv, std::size_t output);
// Takes the test sound out of the state and stops its player.
void stop_test_sound(AppState& s);

}  // namespace velko_quibex::commands
