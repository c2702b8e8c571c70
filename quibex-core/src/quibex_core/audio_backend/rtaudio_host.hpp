#pragma once

// The real device layer on Linux: JACK and PulseAudio through their own client libraries
// (jack_host.hpp, pulse_host.hpp), ALSA through RtAudio.

#include <chrono>
#include <optional>
#include <string>

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/audio_backend/host.hpp"

namespace quibex_core::audio_backend {

enum class RtApi { Automatic, Jack, Pulse, Alsa };

// Builds the host for one RtAudio API. Automatic takes JACK when a server runs, else
// PulseAudio when a server socket is reachable, else ALSA. RtAudio's own warnings and the
// ALSA library's error lines are kept off standard error.
std::unique_ptr<AudioHost> make_rtaudio_host(RtApi api = RtApi::Automatic);

// The API that Automatic takes now (Automatic itself when none is compiled in). Asks a JACK
// server, a bounded call. A JACK server that runs (it takes connections) but has not answered
// within the device-call limit is waited for up to `slow_server_wait` in all before another
// system is taken (at a start on a loaded machine, the window starting beside the program).
RtApi choose_rt_api(std::chrono::milliseconds slow_server_wait = kDeviceCallLimit);

// At a start with a JACK server running, how long it is waited for before another system is
// taken.
inline constexpr std::chrono::milliseconds kSlowJackServerWait{10000};

// What the page says about the sound system in use: set when a JACK server was running but did
// not answer in time and another system was taken (its text says which); none once JACK is
// used, and while nothing was passed over.
std::optional<std::string> sound_system_notice();

}  // namespace quibex_core::audio_backend
