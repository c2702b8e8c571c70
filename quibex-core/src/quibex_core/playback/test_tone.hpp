#pragma once

// The embedded line-up tone GLITS.wav (stereo, 44.1 kHz, 16-bit PCM, 120 s).

#include <cstdint>
#include <span>

namespace quibex_core::playback {

// Defined beside the embedded bytes, inside the core library: the bytes' symbols stay hidden
// there, so a program linking the library never takes a (size-less) copy of them.
std::span<const uint8_t> glits_wav();

}  // namespace quibex_core::playback
