#pragma once

// Short-time Fourier transforms of the separation model: the forward transform of one stereo
// chunk into the model's spectral input and the inverse of the model's spectral output, with a
// process-wide cache of FFT plans and windows.
//
// Complex-as-channels layout: a stereo spectrogram of F bins and T frames is 4 planes of F x T
// floats (left real, left imaginary, right real, right imaginary); plane c, bin f, frame t is at
// (c * F + f) * T + t.

#include <cstddef>
#include <map>
#include <memory>
#include <shared_mutex>
#include <span>
#include <utility>
#include <vector>

namespace stem_splitter_core::core::dsp {

inline constexpr std::size_t kFftSize = 4096;
inline constexpr std::size_t kHop = 1024;
inline constexpr std::size_t kChunk = 343980;
inline constexpr std::size_t kPad = kFftSize / 2;
inline constexpr std::size_t kPadded = kChunk + kFftSize;  // 348076
inline constexpr std::size_t kFrames = 336;
inline constexpr std::size_t kBins = 2048;
inline constexpr std::size_t kBlock = 4 * kBins * kFrames;  // values of one spectrogram block

// The symmetric Hann window of n points (denominator n - 1); a single 1.0 for n of 0 or 1.
std::vector<float> hann_window(std::size_t n);

// Plans and window of one FFT size; immutable, shared by every thread that transforms.
struct FftCacheEntry {
    std::size_t n = 0;
    std::vector<float> window;
    void* forward = nullptr;  // real-to-complex plan of size n, unnormalised
    void* inverse = nullptr;  // complex-to-real plan of size n, unnormalised
    ~FftCacheEntry();
};

class FftCache {
public:
    // The entry of size n (n >= 2), made on first use; concurrent callers get the same entry.
    std::shared_ptr<const FftCacheEntry> get_or_create(std::size_t n);

private:
    std::shared_mutex mutex_;
    std::map<std::size_t, std::shared_ptr<const FftCacheEntry>> entries_;
};

// The process-wide cache, made on first use and kept until the process ends.
FftCache& fft_cache();

// Forward transform of one chunk (kChunk samples per channel): a kBlock-value block with
// F = kBins and T = kFrames. Chunks of another length are refused with an empty result.
std::vector<float> stft_cac_stereo(std::span<const float> left, std::span<const float> right);
// The same into a block the caller keeps (kBlock values), so that a loop over chunks reuses one
// block instead of faulting in fresh pages for every chunk; false when a size is wrong.
bool stft_cac_stereo_into(std::span<const float> left, std::span<const float> right, std::span<float> out);

// Inverse transform of S blocks of 4 * F * T values (F <= kBins, T <= kFrames), one task per
// source in parallel: for each source a left and a right signal of kChunk samples, in source order.
// Blocks of the wrong size give an empty list.
std::vector<std::pair<std::vector<float>, std::vector<float>>> istft_cac_stereo_parallel(
    std::span<const std::span<const float>> blocks, std::size_t bins, std::size_t frames);
// The same into signals the caller keeps (resized as needed), so that a loop over chunks
// reuses them; false (and an empty list) when a size is wrong.
bool istft_cac_stereo_parallel_into(std::span<const std::span<const float>> blocks, std::size_t bins,
                                    std::size_t frames, std::vector<std::pair<std::vector<float>, std::vector<float>>>& out);

}  // namespace stem_splitter_core::core::dsp
