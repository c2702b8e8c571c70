#pragma once

// The LTC reader: while the timecode source is LTC, reads SMPTE linear timecode from an audio
// input (decoded here every 50 ms) or ready-decoded lines from a serial device, and hands
// each time to the show as an absolute frame count with its rate, keeping the lock flag,
// the detected rate and the input level up to date.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "quibex_core/state/app_state.hpp"

namespace velko_quibex::ltc_control {

using quibex_core::state::StateHandle;
using RunFlag = std::shared_ptr<std::atomic<bool>>;

inline constexpr std::uint8_t kSourceLtc = 2;  // the state's timecode_source for LTC

// The thread body: returns when the run flag is false.
void run_ltc_thread(StateHandle state, RunFlag running);

// Starts the reader on a detached thread.
void start_ltc_reader(StateHandle state, RunFlag running);

// Opens a serial device at 115200 baud, 8N1, no flow control, raw, with exclusive access;
// the descriptor or the error text.
std::variant<int, std::string> open_serial(const std::string& path);

}  // namespace velko_quibex::ltc_control
