#pragma once

// The MIDI ports of the system by display name, for choosing the MIDI time code input and
// for the missing-device check.

#include <string>
#include <utility>
#include <vector>

namespace drevo_mtc {

// The names of the MIDI sources (inputs) and of the MIDI destinations (outputs), each in the
// system's order. Never fails: a list that cannot be read is empty.
std::pair<std::vector<std::string>, std::vector<std::string>> list_midi_ports();

// Whether this machine has a MIDI system to open (on Linux, the ALSA sequencer). Checked
// without the MIDI library, whose constructor prints its own error text on standard error
// when there is none. The first call that finds none writes one line saying MIDI input is off.
bool midi_system_present();

}  // namespace drevo_mtc
