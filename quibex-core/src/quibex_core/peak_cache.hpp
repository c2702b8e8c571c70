#pragma once

// The waveform peak cache: peaks at 200 per second of audio, kept in a small SQLite file of
// their own beside the project database and reused while the audio file keeps its size and
// modification time.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quibex_core/audio_backend/host.hpp"

namespace quibex_core::peak_cache {

using audio_backend::Result;

constexpr int64_t kPeaksPerSecond = 200;

struct PeakCacheDb {
    std::string path;  // or ":memory:" for the in-memory fallback

    // Creates the parent folder, opens or creates the file and its table, closes it again.
    static Result<PeakCacheDb> open_or_create(const std::string& path);
};

// Peak magnitudes of `samples` in exactly `bin_count` bins, each 0.0 to 1.0.
std::vector<float> split_into_bins(std::span<const float> samples, size_t bin_count);

// split_into_bins over a stream of samples handed over block by block, holding only the bins:
// when the stream brings exactly `expected_samples`, the result is what split_into_bins gives
// over the whole stream. A stream of another or unknown length (a container that misstates
// it) is gathered into finer peaks and laid out over the length that came, so each bin then
// holds at least its own samples' peak and at most a few neighbouring ones.
class PeakBinner {
public:
    PeakBinner(size_t bin_count, std::optional<uint64_t> expected_samples);
    void add(std::span<const float> samples);
    std::vector<float> finish();

private:
    void add_expected(const float* s, size_t n);
    void add_unexpected(const float* s, size_t n);

    size_t bin_count_;
    uint64_t expected_;  // 0 when unknown
    uint64_t seen_ = 0;
    std::vector<float> bins_;  // over the expected length
    size_t next_bin_ = 0;
    // Samples past the expected length (or all, when it is unknown): peaks of runs of
    // `run_len_` samples, two neighbours merged whenever the list fills.
    std::vector<float> runs_;
    uint64_t run_len_ = 1;
    uint64_t run_fill_ = 0;
    float run_peak_ = 0.0f;
};

// Decodes a whole file and reduces it to bins while decoding, in memory bounded by the bin
// count; the error is the system's or decoder's text.
Result<std::vector<float>> waveform_job(const std::string& path, size_t bin_count);

// The cache's place beside the project database: its stem with ".pek"; ":memory:" when the
// database has no file name.
std::string cache_path_for(const std::optional<std::string>& database_file);

// Opens the cache at that place, falling back to the in-memory cache with a log line.
PeakCacheDb open_peak_cache(const std::optional<std::string>& database_file);

// The clip settings dialog's loader: cached bins on a hit, else decode, store and return.
// `duration_secs` ≤ 0 gives an empty waveform without touching the cache.
Result<std::vector<float>> load_waveform(const PeakCacheDb& cache, const std::string& file_path,
                                         float duration_secs, size_t requested_bins);

// The stored form of bins: little-endian 32-bit floats, no header; trailing bytes ignored.
std::vector<uint8_t> encode_bins(std::span<const float> bins);
std::vector<float> decode_bins(std::span<const uint8_t> blob);

}  // namespace quibex_core::peak_cache
