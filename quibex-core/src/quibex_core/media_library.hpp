#pragma once

// The media library's checks on one audio file, used wherever a file is put into a slot.

#include <filesystem>

#include "quibex_core/audio_backend/host.hpp"

namespace quibex_core::media_library {

// Whether the file can play: a regular file that the decoder opens and reads at least one
// sample from. The error is the reason in words the operator can act on: "file not found",
// "not a regular file", "not an audio file" (with "(the file is empty)" for a file of no
// bytes), "no audio stream", "unsupported codec <name>" (or "(format tag 0x....)" for a WAV
// format the decoder does not know), "no audio in the file", else the decoder's own text.
// Opens and reads the file: never call it with the state lock held.
audio_backend::Status probe_audio_file(const std::filesystem::path& path);

}  // namespace quibex_core::media_library
