#pragma once

// The embedded bark quibex-bark.wav (stereo, 44.1 kHz, 16-bit PCM, 155,925 frames, about 3.54 s).

#include <cstdint>
#include <span>

extern "C" {
extern const unsigned char quibex_bark_wav_start[];
extern const unsigned char quibex_bark_wav_end[];
}

namespace quibex_core::playback {

inline std::span<const uint8_t> bark_wav() {
    return {quibex_bark_wav_start, static_cast<size_t>(quibex_bark_wav_end - quibex_bark_wav_start)};
}

}  // namespace quibex_core::playback
