#pragma once

// Hears what changes on a JACK server: one client of its own for as long as the server runs,
// told of every port registered or gone and of the server's end; while no server runs, its
// socket is looked at every 20 ms (a try is made every second all the same): one that begins to
// listen is told at once to the streams waiting for a device, so that they open first, and is
// joined once they no longer wait (or after a bound). Every change, the server's coming (once
// joined) and going included, calls `changed`. Its thread runs above normal priority where
// allowed.

#include <functional>
#include <memory>

#include "quibex_core/audio_backend/device_cache.hpp"

namespace quibex_core::audio_backend {

std::unique_ptr<DeviceWatch> make_jack_watch(std::function<void()> changed);

}  // namespace quibex_core::audio_backend
