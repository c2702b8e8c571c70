#pragma once

// The project's import defaults (default fades, automatic normalisation to a level target) as
// a clip takes them when it comes into a slot that held no file: only new clips take them, a
// file that replaces another keeps the settings its clip was given. The level a normalisation
// needs is measured by decoding the whole file, never under the state lock.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace quibex_core::state {

// A file's levels in dBFS; -96 stands for silence.
struct ClipLevels {
    float peak_db = -96.0f;
    float rms_db = -96.0f;
};

// Decodes the whole file: its peak and RMS levels, or the open or decode error text ("Audio
// file had no decodable samples" when nothing decodes).
std::variant<ClipLevels, std::string> measure_clip_levels(const std::string& path);

// The normalisation a method text names: "peak" in any case is Peak with its target at -1 dB,
// anything else Rms at -12 dB; the gain that brings the level to the target, held to 0.1..4.
struct NormalizedGain {
    std::string method;
    float target_db = 0.0f;
    float gain = 1.0f;
};
NormalizedGain normalized_gain(std::string_view method, const ClipLevels& levels);

// What a road that adds a clip makes ready before it takes the lock to load the file.
struct NewClipDefaults {
    bool applies = false;              // the slot held no file: the clip coming in is new
    std::optional<ClipLevels> levels;  // measured when the project normalises new clips
};

}  // namespace quibex_core::state
