#pragma once

// Whether a file can play, and for how long, found without decoding it whole: its first
// second is decoded, then its last second, which a seek through the container reaches. A
// container's own length is a claim that a cut-off or damaged file does not keep (the first
// half of an MP3 still says the whole length); the length here is where decoding really ends.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "quibex_core/audio_backend/host.hpp"
#include "quibex_core/playback/time.hpp"

namespace quibex_core::playback {

struct PlayableAudio {
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    // The length that decodes, in frames at the file's own rate.
    uint64_t frames = 0;
    // The length the container claims, when it claims one.
    std::optional<uint64_t> claimed_frames;

    Duration duration() const { return frames_to_duration(frames, sample_rate); }
};

// Opens the file (never waiting on the open, regular files only) and decodes its first and
// last second. The error is the reason in words the operator can act on: "file not found",
// "not a regular file", "not an audio file" (with "(the file is empty)" for a file of no
// bytes), "no audio stream", "unsupported codec <name>" (or "(format tag 0x....)" for a WAV
// format no decoder knows), "no audio in the file", else the system's or the decoder's text.
// Reads the file: never call it with the state lock held.
audio_backend::Result<PlayableAudio> probe_playable(const std::filesystem::path& path);

// The same for a file held in memory (embedded in a package).
audio_backend::Result<PlayableAudio> probe_playable_memory(std::span<const uint8_t> bytes);

}  // namespace quibex_core::playback
