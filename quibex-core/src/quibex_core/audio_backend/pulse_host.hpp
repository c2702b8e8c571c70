#pragma once

// The device layer on a PulseAudio server, made straight on its client library (libpulse).
// Every look at the server asks it first what it has (its default sink and source, every sink
// and source), so that a server of any shape is met as it is: one with no sink yet lists no
// output and is looked at again until a sink comes; sinks that share a description are told
// apart by their own names.
//
// Devices are the server's sinks (outputs) and sources (inputs), in the server's order, each
// named by its description; where two share a description each name carries the sink's or
// source's own name too ("USB Audio (alsa_output.usb-1)"). A device's identifier is that own
// name. The defaults are the server's default sink and source, else the first of each.
//
// A stream is a client of its own with a threaded main loop: the server asks for audio one
// period at a time on the loop's thread, which hands the period to the data callback (it
// locks, allocates and logs nothing of ours there).

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/audio_backend/host.hpp"

namespace quibex_core::audio_backend {

// One sink or source as the server described it.
struct PulseEndpoint {
    std::string name;         // the server's own name for it
    std::string description;  // what people read; the name where the server gives none
    unsigned channels = 0;
    unsigned rate = 0;
};

// What a server answered when asked for its devices.
struct PulseInventory {
    std::optional<std::string> default_sink;  // none when the server has no default sink
    std::optional<std::string> default_source;
    std::vector<PulseEndpoint> sinks;
    std::vector<PulseEndpoint> sources;
};

// Asks the server the client library would join (PULSE_SERVER and the rest, never starting
// one) for its devices, bounded by `limit`; none when no server answered in time.
std::optional<PulseInventory> ask_pulse_server(std::chrono::milliseconds limit = kDeviceCallLimit);

// The names a listing gives the devices of `endpoints`: each one's description, with its own
// name added where another one has the same description.
std::vector<std::string> pulse_device_names(const std::vector<PulseEndpoint>& endpoints);

std::unique_ptr<AudioHost> make_pulse_host();

}  // namespace quibex_core::audio_backend
