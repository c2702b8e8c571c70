#pragma once

// The file a recording is written into while it happens: a plain 16-bit PCM WAV under the
// hidden temporary name. Its header is brought up to date after every block the recorder
// writes, so a recording cut off by a crash or a power cut leaves a WAV that every reader
// opens with all samples up to the last block. At the end it is finalised into the output
// path as a broadcast-wave file, or discarded.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "quibex_core/audio_backend/host.hpp"
#include "quibex_core/audio_conversion/wav_file.hpp"

namespace quibex_core::recorder {

class StreamingWavWriter {
public:
    // Replaces a file at `path`; the error is "Cannot create recording file: {}", and a file
    // this call made is removed again.
    static audio_backend::Result<StreamingWavWriter> create(const std::filesystem::path& path,
                                                            std::uint32_t sample_rate, std::uint16_t channels);

    // Interleaved samples; the error is the WAV writer's text.
    std::optional<std::string> write(std::span<const std::int16_t> samples);
    // Hands what was written to the system and brings the header's sizes up to date.
    std::optional<std::string> sync();

    // Completes the header, closes the temporary file, copies it with a bext chunk into
    // `output` and removes it. Errors: "Recording finalize error: {}" and
    // "Failed to write BWAV bext chunk: {}"; the temporary file then stays.
    std::optional<std::string> finalize_with_bext(const std::filesystem::path& output) &&;
    // Completes the header and closes the file, ignoring errors, then deletes it.
    void discard() &&;
    // Completes the header and closes the file; the file stays where it is.
    void release() &&;

    const std::filesystem::path& path() const { return path_; }

private:
    StreamingWavWriter(audio_conversion::Pcm16WavWriter writer, std::filesystem::path path)
        : writer_(std::move(writer)), path_(std::move(path)) {}

    audio_conversion::Pcm16WavWriter writer_;
    std::filesystem::path path_;
};

}  // namespace quibex_core::recorder
