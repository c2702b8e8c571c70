#pragma once

// The real device layer on Linux: RtAudio over JACK, PulseAudio or ALSA.

#include "quibex_core/audio_backend/host.hpp"

namespace quibex_core::audio_backend {

enum class RtApi { Automatic, Jack, Pulse, Alsa };

// Builds the host for one RtAudio API. Automatic takes JACK when a server runs, else
// PulseAudio when a server socket is reachable, else ALSA. RtAudio's own warnings and the
// ALSA library's error lines are kept off standard error.
std::unique_ptr<AudioHost> make_rtaudio_host(RtApi api = RtApi::Automatic);

// The API that Automatic takes now (Automatic itself when none is compiled in). Asks a JACK
// server, a bounded call.
RtApi choose_rt_api();

}  // namespace quibex_core::audio_backend
