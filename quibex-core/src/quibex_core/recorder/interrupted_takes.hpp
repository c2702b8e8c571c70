#pragma once

// Takes cut off by a crash. A take is written under its hidden temporary name until it is
// stopped; a process killed while recording leaves that file behind, its sizes in the header
// as the last block left them. At the next start each one is mended (sizes from the file's
// length), given the name it was to have, and reported, so the show can put it in its slot.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quibex_core/audio_backend/host.hpp"
#include "quibex_core/recorder/paths.hpp"

namespace quibex_core::recorder {

// Sets the RIFF and data sizes of a WAV file whose data chunk runs to its end from the file's
// length, in whole frames (a part frame at the end is cut off). Every chunk before the data
// (the format, a bext chunk) stays as it is. The audio bytes it holds (none in an empty file,
// which is left as it is), or the error text.
audio_backend::Result<std::uint64_t> mend_cut_off_wav(const std::filesystem::path& path);

// One take left behind, and what became of it.
struct LeftoverTake {
    std::filesystem::path found;  // its temporary file
    std::filesystem::path kept;   // where it is now (its final name), when kept
    std::optional<TakeOwner> owner;
    // It held no audio at all: removed.
    bool removed = false;
    // Why it could not be kept; it is then left where it was found.
    std::string error;
};

// Every temporary take in the recordings folders under `data_dir` ("recorded_audio" and its
// project folders) that nothing is writing: mended and moved to the name it was to have ("-2"
// and so on when that is taken), or removed when it holds no audio.
std::vector<LeftoverTake> keep_interrupted_takes(const std::filesystem::path& data_dir);

}  // namespace quibex_core::recorder
