#pragma once

// The WAV files the program makes itself: a 16-bit PCM writer (44-byte header for one or two
// channels, WAVE_FORMAT_EXTENSIBLE for more), the broadcast-wave "bext" body, and the copy of
// a finished file into its final name as bext, fmt, data and nothing else.

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quibex_core/audio_backend/host.hpp"
#include "quibex_core/playback/decoder.hpp"

namespace quibex_core::audio_conversion {

// The size of the bext body: no coding history, so 602 bytes (610 with the chunk header).
inline constexpr std::size_t kBextBodySize = 602;
inline constexpr std::uint32_t kBextVersion = 1;

// An input/output failure: the source is not what the function reads (invalid data), or the
// operating system refused (its errno and text).
struct IoError {
    enum class Kind { InvalidData, Os };
    Kind kind = Kind::Os;
    int os_error = 0;
    std::string message;

    static IoError invalid_data(std::string message) { return {Kind::InvalidData, 0, std::move(message)}; }
    static IoError from_errno(int err);
};

// True when the file's name has the extension "wav" in any letter case; the file is never opened.
bool is_wav_file(const std::filesystem::path& path);

// A 16-bit little-endian PCM WAV file written through an 8 KiB buffer. The RIFF and data sizes
// are right after `sync_header` and after `finalize`; between them they describe what the last
// sync saw, so a file cut off at any moment (the process killed) still reads as a valid WAV
// holding every sample up to that sync.
class Pcm16WavWriter {
public:
    // Creates (or truncates) the file; the text is the system's error.
    static audio_backend::Result<Pcm16WavWriter> create(const std::filesystem::path& path, std::uint16_t channels,
                                                        std::uint32_t sample_rate);
    Pcm16WavWriter(Pcm16WavWriter&& other) noexcept;
    Pcm16WavWriter& operator=(Pcm16WavWriter&& other) noexcept;
    Pcm16WavWriter(const Pcm16WavWriter&) = delete;
    Pcm16WavWriter& operator=(const Pcm16WavWriter&) = delete;
    // Closes the file without touching its header again.
    ~Pcm16WavWriter();

    // Appends interleaved samples; a failure leaves the writer unusable (every later call fails).
    std::optional<std::string> write(std::span<const std::int16_t> samples);
    // Hands buffered samples to the system and rewrites the two sizes in the header to cover
    // every whole frame in the file (also after a failed write, which it still reports).
    std::optional<std::string> sync_header();
    // sync_header, then closes the file.
    std::optional<std::string> finalize();
    // Closes the file (no header update).
    void close();

    std::uint64_t data_bytes() const { return data_bytes_; }
    std::size_t header_size() const { return header_size_; }

private:
    Pcm16WavWriter() = default;
    std::optional<std::string> flush_buffer();

    int fd_ = -1;
    std::size_t header_size_ = 44;
    std::uint32_t block_align_ = 2;
    std::uint64_t data_bytes_ = 0;       // every sample byte handed to write(), buffered ones included
    std::uint64_t file_data_bytes_ = 0;  // the sample bytes the system has accepted
    std::vector<std::uint8_t> buffer_;
    std::optional<std::string> failed_;
};

// Writes decoded audio as a plain 16-bit PCM WAV (sample × 32767, clamped, truncated; NaN → 0).
// Audio too long for the 32-bit RIFF sizes is refused before the file is made.
std::optional<std::string> write_plain_wav(const std::filesystem::path& destination,
                                           const playback::DecodedAudio& audio);

// The 602-byte bext body stamped with this local date and time.
std::vector<std::uint8_t> build_bext_chunk(const std::tm& local);
// The 602-byte bext body stamped with the local clock read now.
std::vector<std::uint8_t> build_bext_chunk();

// Copies a RIFF/WAVE file to `destination` as bext (new), fmt, data. The checks run before the
// destination is touched, so a refused source leaves no destination behind. `activity`, when
// given, counts the blocks copied, for a watcher that tells a slow copy from a stalled one.
std::optional<IoError> insert_bext_chunk(const std::filesystem::path& source, const std::filesystem::path& destination,
                                         std::atomic<std::uint64_t>* activity = nullptr);

// One 16-bit sample from a float: × 32767, clamped to the 16-bit range, truncated toward zero;
// NaN gives 0.
inline std::int16_t float_to_pcm16(float sample) {
    if (sample != sample) return 0;
    float v = sample * 32767.0f;
    if (v > 32767.0f) v = 32767.0f;
    if (v < -32768.0f) v = -32768.0f;
    return static_cast<std::int16_t>(v);
}

}  // namespace quibex_core::audio_conversion
