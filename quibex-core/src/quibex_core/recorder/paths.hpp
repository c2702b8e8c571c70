#pragma once

// Where a recording goes: "recorded_audio" in the data folder, one folder per project (its
// name made safe for a file name), "Recording " and the local time of arming, with "-2", "-3"
// and so on on a clash. While it is written it lives under a hidden ".tmp_" name beside it,
// which also names the project and the slot it is for: a take cut off by a crash is found at
// the next start and put in its slot.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quibex_core/audio_backend/host.hpp"

namespace quibex_core::recorder {

// Keeps every Unicode letter or number and "-"; every other character (spaces, dots, slashes,
// underscores, bytes that are not UTF-8) becomes one "_", so the length in characters holds
// and the result is always one plain path component (or empty).
std::string project_folder_name(std::string_view project_name);

// Creates the project's recordings folder and answers a free file name in it, or
// "Cannot create recordings directory: {}".
audio_backend::Result<std::filesystem::path> recording_output_path(const std::filesystem::path& base,
                                                                   std::string_view project_name,
                                                                   const std::tm& local_time);

// The local time of a Unix time in milliseconds.
std::tm local_time_of_unix_ms(std::uint64_t unix_ms);

// ".tmp_" + the output's stem + ".wav" in the output's folder ("." when it has none); the stem
// is "recording" when the output has no file name.
std::filesystem::path temporary_recording_path(const std::filesystem::path& output);

// The project (its database id) and the slot (from 0) a take is recorded for.
struct TakeOwner {
    std::int64_t project_id = 0;
    std::size_t slot = 0;
    bool operator==(const TakeOwner&) const = default;
};

// The same with the owner in the name: ".tmp_" + stem + ".p<project>.s<slot>" + ".wav".
std::filesystem::path temporary_recording_path(const std::filesystem::path& output, const TakeOwner& owner);

// What the name of a temporary take tells: the stem of the file it was to become, and its owner
// (absent in the names of takes made before the owner was kept). Nothing for a name that is not
// a temporary take's (".tmp_" ... ".wav").
struct TemporaryTakeName {
    std::string stem;
    std::optional<TakeOwner> owner;
};
std::optional<TemporaryTakeName> parse_temporary_take_name(std::string_view file_name);

}  // namespace quibex_core::recorder
