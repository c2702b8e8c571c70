#pragma once

// The import conversion job: decodes an imported non-WAV file and writes it as a 16-bit PCM
// Broadcast Wave file in "converted_audio" under the data folder (one sub-folder per project),
// through a hidden ".tmp_" file; the command layer then loads the result into the slot. The
// file is decoded a block at a time straight into the temporary file.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "quibex_core/audio_backend/host.hpp"

namespace quibex_core::import_conversion {

// The converted file's stem: the source's file name without its last extension, or "clip"
// when there is no file name or it is not valid UTF-8.
std::string conversion_stem(const std::filesystem::path& source);

// Runs one conversion. `progress` goes 10 (started), 40 (decoded into the temporary file), 50
// (choosing the name), 80 (adding the bext chunk), 100 (done) and stays at the last step
// reached after a failure. An existing file of the stem's name is taken only when it holds
// the very audio just converted; otherwise the result is named with a counter (stem-2.wav,
// stem-3.wav, ...). Nothing partly written is left behind. Answers the WAV file's path or the
// error text. `activity`, when given, counts every block read or written, so that a watcher
// can tell a long conversion that moves from one stalled on its files.
audio_backend::Result<std::string> convert_import(const std::string& source, const std::string& data_dir,
                                                  const std::string& project_name,
                                                  std::atomic<std::uint8_t>& progress,
                                                  std::atomic<std::uint64_t>* activity = nullptr);

}  // namespace quibex_core::import_conversion
