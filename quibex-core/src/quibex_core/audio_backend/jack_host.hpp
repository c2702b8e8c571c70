#pragma once

// The device layer on a JACK server, made straight on the JACK client library. Every call into
// that library is made in the device layer's turn (device_layer()): it keeps state of its own
// for the whole process (one message thread started at each client's open and ended at each
// close, one lock and signal set up anew at each client's first activation), which two calls
// at once break. The library's own threads call back only to set flags: the server's end of a
// client (its shutdown callback) is seen by the stream's supervisor, which closes the client
// in its turn; nothing is ever closed from the library's threads.
//
// Devices are the clients of the server with audio ports, named as the part of their ports'
// names before the colon, in the order their ports are listed; a device's output channels are
// its input ports (what it plays), its input channels its output ports. The defaults are the
// devices of the first physical playback and capture ports (the sound card), never another
// client's; a server without such ports has no default. A stream is a client of its own ("quibex") with one port per channel
// ("outport 0", "outport 1", ... or "inport ..."), connected in order to the device's ports
// when it starts.

#include <jack/types.h>

#include <chrono>
#include <memory>
#include <optional>

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/audio_backend/host.hpp"

namespace quibex_core::audio_backend {

std::unique_ptr<AudioHost> make_jack_host();

// Opens a client of the default server (never starting one) with the library's own lines kept
// off standard error; none when no server answers. A process whose library still reads the
// shared-memory registry of servers gone by is brought to the current one first (see
// jack_registry.hpp). A client is handed out once its server has begun to cycle (its sample
// rate is known), waited for up to `rate_wait`. To be called in the device layer's turn.
jack_client_t* open_jack_client(const char* name, std::chrono::milliseconds rate_wait = std::chrono::milliseconds(1000));

// Whether a JACK server answers and has a device (one listing, in the turn). None when the
// turn did not come within `turn_limit`.
std::optional<bool> jack_server_has_devices(std::chrono::milliseconds turn_limit = kDeviceCallLimit);

// Whether a JACK server of the name the library would join (JACK_DEFAULT_SERVER, else
// "default") takes connections on its socket now: one that runs, however slow it is to answer.
// Asks the system only (a connection made and closed), never the client library.
bool jack_server_listening();

}  // namespace quibex_core::audio_backend
