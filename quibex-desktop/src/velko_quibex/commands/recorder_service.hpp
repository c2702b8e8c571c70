#pragma once

// The recorder start that the program gives the command layer: the recording's path in the
// data folder (project folder, local time of arming) and the recorder armed on the input.

#include "velko_quibex/commands/commands.hpp"

namespace velko_quibex::commands {

// The path rule's or the recorder's error text on failure; nothing is left running then.
Outcome<quibex_core::state::RecorderHandle> start_recorder_for(const RecordingStart& request);

}  // namespace velko_quibex::commands
