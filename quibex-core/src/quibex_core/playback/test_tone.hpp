#pragma once

// The embedded line-up tone GLITS.wav (stereo, 44.1 kHz, 16-bit PCM, 120 s).

#include <cstdint>
#include <span>

extern "C" {
extern const unsigned char quibex_glits_wav_start[];
extern const unsigned char quibex_glits_wav_end[];
}

namespace quibex_core::playback {

inline std::span<const uint8_t> glits_wav() {
    return {quibex_glits_wav_start, static_cast<size_t>(quibex_glits_wav_end - quibex_glits_wav_start)};
}

}  // namespace quibex_core::playback
