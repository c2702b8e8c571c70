#pragma once

// The MTC reader: while the timecode source is MIDI timecode, listens to the configured MIDI
// port, assembles quarter frames (and full-frame messages) into times and hands each to the
// show as an absolute frame count with its rate. The lock drops after half a second without
// bytes.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "quibex_core/state/app_state.hpp"
#include "velko_quibex/remote/midi_input.hpp"

namespace velko_quibex::mtc_control {

using quibex_core::state::StateHandle;
using RunFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr const char* kClientName = "quibex-mtc-input";
inline constexpr const char* kPortName = "quibex-mtc";
inline constexpr std::uint8_t kSourceMidi = 1;  // the state's timecode_source for MIDI timecode

// "[quibex-mtc] SysEx received: [F0, 7F, ...]" for a packet of 11 or more bytes that begins
// a system-exclusive message (its first 16 bytes); empty otherwise.
std::string sysex_line(std::span<const std::uint8_t> packet);

// The thread body: returns when the run flag is false.
void run_mtc_thread(StateHandle state, RunFlag running, remote::MidiInputFactory factory);

// Starts the reader on a detached thread with the platform's MIDI input.
void start_mtc_reader(StateHandle state, RunFlag running);

}  // namespace velko_quibex::mtc_control
