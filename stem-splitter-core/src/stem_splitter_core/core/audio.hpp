#pragma once

// Audio in and out of the separation: any supported file decoded to interleaved floats, and
// interleaved floats written as a 16-bit PCM WAV file.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "stem_splitter_core/error.hpp"

namespace stem_splitter_core::core::audio {

struct AudioData {
    std::vector<float> samples;  // interleaved, nominally -1..1
    std::uint32_t sample_rate = 0;
    std::uint16_t channels = 0;
};

// The most samples (all channels counted) a decode holds: beyond it the file is refused rather
// than filling memory (an hour of stereo at 48 kHz, about 1.4 GB of floats).
inline constexpr std::uint64_t kMaxDecodedSamples = 3600ull * 48000 * 2;

// Decodes the whole file (its default audio track) with FFmpeg, local files and audio
// containers only. A read error in the middle ends the decode with what came so far; a packet
// that fails to decode fails the call.
StemResult<AudioData> read_audio(const std::filesystem::path& path);

// The length of the file without holding its samples. A stated duration beyond
// `stop_after_seconds` is returned at once; otherwise the frames are counted while decoding
// (the larger of count and stated length is returned), and counting stops once the limit is
// passed, so a long file is never decoded whole just to be refused.
struct AudioLength {
    double seconds = 0.0;
    std::uint32_t sample_rate = 0;
};
StemResult<AudioLength> measure_audio(const std::filesystem::path& path, double stop_after_seconds);

// Writes a RIFF WAVE file of 16-bit PCM (each sample * 32767, limited, truncated toward zero),
// creating missing parent folders and replacing an existing file.
StemStatus write_audio(const std::filesystem::path& path, const AudioData& data);
StemStatus write_audio(const std::filesystem::path& path, std::span<const float> samples, std::uint32_t sample_rate,
                       std::uint16_t channels);

}  // namespace stem_splitter_core::core::audio
