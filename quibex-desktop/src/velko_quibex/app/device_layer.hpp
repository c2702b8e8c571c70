#pragma once

// The sound system as the program uses it. The audio host's devices are kept by the device
// cache and listed again when the sound server says they changed (JACK and PulseAudio tell;
// for ALSA a list is kept for at most 30 s). The MIDI input ports are listed as a bounded
// call: a listing that does not answer is left running and the last list is used meanwhile.
//
// Test builds take a device layer whose listings never answer when the environment variable
// QUIBEX_TEST_DEVICE_LAYER is "hang", and a scripted pair of devices one of which stops
// answering when it is "stuck-open", "stuck-start" or "stuck-close", or an output and an input
// that records silence when it is "microphone"; elsewhere the variable is not read.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "quibex_core/audio_backend/host.hpp"

namespace velko_quibex::app {

std::shared_ptr<quibex_core::audio_backend::AudioHost> make_device_host();

// The MIDI input ports by display name, each call a bounded listing.
std::function<std::vector<std::string>()> midi_input_port_lister();

}  // namespace velko_quibex::app
