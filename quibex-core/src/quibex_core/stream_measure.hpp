#pragma once

// Whole-file measurements made while the file is decoded: each decoded block is looked at and
// let go, so memory stays that of one block however long the file is.

#include <cstdint>
#include <span>
#include <string>

#include "quibex_core/audio_backend/host.hpp"
#include "quibex_core/playback/meter.hpp"

namespace quibex_core::stream_measure {

using audio_backend::Result;

// The largest |sample| of `samples` and `start`, skipping samples that are not a number.
float peak_magnitude(std::span<const float> samples, float start = 0.0f);

struct FileSummary {
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    uint64_t frames = 0;
    float peak = 0.0f;  // of all channels together, not-a-number samples skipped
};

// Decodes a whole file to count its frames and find its peak; the error is the system's or
// the decoder's text.
Result<FileSummary> summarize_file(const std::string& path);

// Decodes a whole file through the output meter at unity gain and reads the meter at the
// file's last sample (before the end of the stream would clear the momentary window).
Result<playback::MeterReading> measure_file_loudness(const std::string& path);

}  // namespace quibex_core::stream_measure
