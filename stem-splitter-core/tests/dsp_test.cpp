// Spectral transforms: the window table, the forward transform of an impulse and of a sine,
// the inverse round trip, and the shared plan cache.

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <complex>
#include <future>
#include <thread>
#include <vector>

#include "stem_splitter_core/core/dsp.hpp"

namespace dsp = stem_splitter_core::core::dsp;

namespace {

float at(const std::vector<float>& block, int plane, std::size_t bin, std::size_t frame) {
    return block[(plane * dsp::kBins + bin) * dsp::kFrames + frame];
}

std::vector<float> sine(double freq, double amp) {
    std::vector<float> s(dsp::kChunk);
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<float>(amp * std::sin(2.0 * M_PI * freq * i / 44100.0));
    return s;
}

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    float m = 0.0f;
    for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
    return m;
}

}  // namespace

TEST(SpectralWindow, IsTheSymmetricHannWindow) {
    auto w = dsp::hann_window(4096);
    ASSERT_EQ(w.size(), 4096u);
    EXPECT_EQ(w[0], 0.0f);
    EXPECT_NEAR(w[4095], 0.0f, 1e-12);
    EXPECT_NEAR(w[2047], 1.0f, 1e-6);
    EXPECT_NEAR(w[2048], 1.0f, 1e-6);
    for (std::size_t i = 0; i < 2048; ++i) ASSERT_EQ(w[i], w[4095 - i]) << i;
    // Denominator n - 1: a quarter of the way along is exactly one half.
    auto w5 = dsp::hann_window(5);
    const std::vector<float> expect5{0.0f, 0.5f, 1.0f, 0.5f, 0.0f};
    for (int i = 0; i < 5; ++i) EXPECT_NEAR(w5[i], expect5[i], 1e-7) << i;
    EXPECT_EQ(dsp::hann_window(1), std::vector<float>{1.0f});
    EXPECT_EQ(dsp::hann_window(0), std::vector<float>{1.0f});
}

TEST(SpectralCache, GivesOneEntryPerSizeAlsoToConcurrentCallers) {
    auto a = std::async(std::launch::async, [] { return dsp::fft_cache().get_or_create(2048); });
    auto b = std::async(std::launch::async, [] { return dsp::fft_cache().get_or_create(2048); });
    auto ea = a.get();
    EXPECT_EQ(ea, b.get());
    EXPECT_EQ(ea, dsp::fft_cache().get_or_create(2048));
    EXPECT_NE(ea, dsp::fft_cache().get_or_create(4096));
    EXPECT_EQ(ea->window, dsp::hann_window(2048));
}

TEST(SpectralForward, AnImpulseGivesTheWindowValueInEveryBinOfItsFrames) {
    // A unit impulse at chunk sample 5 * 1024 sits at padded position 7 * 1024 (after 2048
    // zeros): frames 4 to 7 see it at offsets 3072, 2048, 1024 and 0; the transform of a shifted
    // impulse has the magnitude of the window value there in every bin, and frames that miss it
    // are zero.
    std::vector<float> left(dsp::kChunk, 0.0f), right(dsp::kChunk, 0.0f);
    left[5 * 1024] = 1.0f;
    right[5 * 1024] = -2.0f;
    auto block = dsp::stft_cac_stereo(left, right);
    ASSERT_EQ(block.size(), dsp::kBlock);
    auto w = dsp::hann_window(4096);
    for (std::size_t frame : {3u, 4u, 5u, 6u, 7u, 8u}) {
        const bool sees = frame >= 4 && frame <= 7;
        const std::size_t offset = sees ? 7 * 1024 - frame * 1024 : 0;
        const float wv = sees ? w[offset] : 0.0f;
        for (std::size_t bin : {0u, 1u, 100u, 2047u}) {
            std::complex<float> l(at(block, 0, bin, frame), at(block, 1, bin, frame));
            std::complex<float> r(at(block, 2, bin, frame), at(block, 3, bin, frame));
            EXPECT_NEAR(std::abs(l), wv, 1e-5) << frame << " " << bin;
            EXPECT_NEAR(std::abs(r), 2.0f * wv, 2e-5) << frame << " " << bin;
            // The phase turns by the offset: e^{-2 pi i bin offset / 4096}.
            const double phase = -2.0 * M_PI * double(bin) * double(offset) / 4096.0;
            if (wv > 0.0f) {
                EXPECT_NEAR(l.real(), wv * std::cos(phase), 1e-4);
                EXPECT_NEAR(l.imag(), wv * std::sin(phase), 1e-4);
            }
        }
    }
    // Only bins 0..2047 of the frames are stored: the first frame of the left plane is silent.
    EXPECT_EQ(at(block, 0, 7, 0), 0.0f);
}

TEST(SpectralForward, ASinePutsItsEnergyInItsOwnBin) {
    // 43.06640625 Hz * 40 = bin 40 exactly (44100 / 4096 Hz per bin).
    const double freq = 40.0 * 44100.0 / 4096.0;
    auto s = sine(freq, 0.5);
    auto block = dsp::stft_cac_stereo(s, s);
    const std::size_t frame = 100;
    auto mag = [&](std::size_t bin) { return std::hypot(at(block, 0, bin, frame), at(block, 1, bin, frame)); };
    // A Hann-windowed sine of amplitude A: A * sum(w) / 2 = A * (N - 1) / 4 at its bin, half that
    // at each neighbour, nothing further away.
    EXPECT_NEAR(mag(40), 0.5 * 4095.0 / 4.0, 1.0);
    EXPECT_NEAR(mag(39), 0.5 * 4095.0 / 8.0, 1.0);
    EXPECT_NEAR(mag(41), 0.5 * 4095.0 / 8.0, 1.0);
    EXPECT_LT(mag(45), 0.5);
    EXPECT_LT(mag(200), 0.5);
    // Both channels hold the same spectrum.
    for (std::size_t bin = 30; bin < 50; ++bin) {
        EXPECT_EQ(at(block, 0, bin, frame), at(block, 2, bin, frame));
        EXPECT_EQ(at(block, 1, bin, frame), at(block, 3, bin, frame));
    }
}

TEST(SpectralForward, MatchesPlainTransformsWhereverTheBlockStarts) {
    // Each frame transformed the plain way, compared with the block written at every place a
    // block can start within a cache line (the transform's tiles follow that place).
    std::vector<float> left(dsp::kChunk), right(dsp::kChunk);
    for (std::size_t i = 0; i < dsp::kChunk; ++i) {
        left[i] = static_cast<float>(std::sin(0.0123 * i) + 0.25 * std::sin(0.71 * i));
        right[i] = static_cast<float>(std::cos(0.0071 * i) * 0.5);
    }
    const auto w = dsp::hann_window(dsp::kFftSize);
    float* frame = fftwf_alloc_real(dsp::kFftSize);
    fftwf_complex* spec = fftwf_alloc_complex(dsp::kFftSize / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_r2c_1d(dsp::kFftSize, frame, spec, FFTW_ESTIMATE);
    std::vector<float> expect(dsp::kBlock);
    for (int c = 0; c < 2; ++c) {
        const auto& x = c == 0 ? left : right;
        for (std::size_t t = 0; t < dsp::kFrames; ++t) {
            for (std::size_t n = 0; n < dsp::kFftSize; ++n) {
                const std::ptrdiff_t j = std::ptrdiff_t(t * dsp::kHop + n) - std::ptrdiff_t(dsp::kPad);
                frame[n] = j >= 0 && j < std::ptrdiff_t(dsp::kChunk) ? x[j] * w[n] : 0.0f;
            }
            fftwf_execute_dft_r2c(plan, frame, spec);
            for (std::size_t f = 0; f < dsp::kBins; ++f) {
                expect[((2 * c) * dsp::kBins + f) * dsp::kFrames + t] = spec[f][0];
                expect[((2 * c + 1) * dsp::kBins + f) * dsp::kFrames + t] = spec[f][1];
            }
        }
    }
    fftwf_destroy_plan(plan);
    fftwf_free(frame);
    fftwf_free(spec);
    static_assert((dsp::kBlock + 16) * sizeof(float) % 64 == 0);
    auto* buf = static_cast<float*>(std::aligned_alloc(64, (dsp::kBlock + 16) * sizeof(float)));  // on a cache line
    ASSERT_NE(buf, nullptr);
    for (std::size_t offset : {0u, 1u, 4u, 15u}) {
        std::fill(buf, buf + dsp::kBlock + 16, -7.0f);
        std::span<float> out(buf + offset, dsp::kBlock);
        ASSERT_TRUE(dsp::stft_cac_stereo_into(left, right, out));
        float worst = 0.0f;
        for (std::size_t i = 0; i < dsp::kBlock; ++i) worst = std::max(worst, std::abs(out[i] - expect[i]));
        EXPECT_LT(worst, 1e-3f) << offset;  // values reach ~1000: float rounding of the same transform
        // Nothing written outside the block.
        for (std::size_t i = 0; i < offset; ++i) EXPECT_EQ(buf[i], -7.0f) << offset;
        for (std::size_t i = offset + dsp::kBlock; i < dsp::kBlock + 16; ++i) EXPECT_EQ(buf[i], -7.0f) << offset;
    }
    std::free(buf);
}

TEST(SpectralInverse, RoundTripsAChunkWithoutEnergyAtTheDroppedBin) {
    auto left = sine(1000.0, 0.5);
    auto right = sine(440.0, 0.25);
    // Some broadband content well below the Nyquist bin too.
    for (std::size_t i = 0; i < left.size(); ++i) right[i] += 0.1f * static_cast<float>(std::sin(0.37 * i));
    auto block = dsp::stft_cac_stereo(left, right);
    std::vector<std::span<const float>> blocks{block};
    auto out = dsp::istft_cac_stereo_parallel(blocks, dsp::kBins, dsp::kFrames);
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(out[0].first.size(), dsp::kChunk);
    ASSERT_EQ(out[0].second.size(), dsp::kChunk);
    EXPECT_LT(max_abs_diff(out[0].first, left), 1e-5f);
    EXPECT_LT(max_abs_diff(out[0].second, right), 1e-5f);
}

TEST(SpectralInverse, GivesSilenceForZeroBlocksAndKeepsTheSourceOrder) {
    std::vector<float> zeros(dsp::kBlock, 0.0f);
    std::vector<std::vector<float>> blocks_data;
    for (double amp : {0.1, 0.2, 0.3, 0.4}) {
        auto s = sine(1000.0, amp);
        blocks_data.push_back(dsp::stft_cac_stereo(s, s));
    }
    std::vector<std::span<const float>> blocks{zeros};
    for (auto& b : blocks_data) blocks.emplace_back(b);
    auto out = dsp::istft_cac_stereo_parallel(blocks, dsp::kBins, dsp::kFrames);
    ASSERT_EQ(out.size(), 5u);
    for (float v : out[0].first) ASSERT_EQ(v, 0.0f);
    for (float v : out[0].second) ASSERT_EQ(v, 0.0f);
    for (int s = 1; s <= 4; ++s) {
        float peak = 0.0f;
        for (float v : out[s].first) peak = std::max(peak, std::abs(v));
        EXPECT_NEAR(peak, 0.1f * s, 1e-4) << s;
    }
}

TEST(SpectralInverse, MatchesAPlainOverlapAddForEveryBlockShape) {
    // The inverse written the plain way: each frame's half spectrum (bins past the block zero,
    // no imaginary part at bin 0), the real inverse, the window, added into a padded signal,
    // divided by the summed squared windows where they are not vanishing, padding cut off.
    // Shapes that leave partial tiles, bins that are not a multiple of the transposed group,
    // a single frame and an empty block reach every edge of the inverse.
    const auto w = dsp::hann_window(dsp::kFftSize);
    float* frame = fftwf_alloc_real(dsp::kFftSize);
    fftwf_complex* spec = fftwf_alloc_complex(dsp::kFftSize / 2 + 1);
    fftwf_plan plan = fftwf_plan_dft_c2r_1d(dsp::kFftSize, spec, frame, FFTW_ESTIMATE);
    struct Shape {
        std::size_t bins, frames;
    };
    for (const Shape shape : {Shape{dsp::kBins, dsp::kFrames}, Shape{2047, 335}, Shape{1001, 37}, Shape{8, 16},
                              Shape{3, 1}, Shape{0, 0}}) {
        const std::size_t F = shape.bins, T = shape.frames;
        std::vector<float> block(4 * F * T);
        for (std::size_t i = 0; i < block.size(); ++i)
            block[i] = static_cast<float>(std::sin(0.731 * static_cast<double>(i)) * (1.0 + (i % 7)));
        std::vector<std::vector<float>> expect(2, std::vector<float>(dsp::kChunk, 0.0f));
        for (int c = 0; c < 2; ++c) {
            std::vector<double> acc(dsp::kPadded, 0.0), sum(dsp::kPadded, 0.0);
            for (std::size_t t = 0; t < T; ++t) {
                for (std::size_t f = 0; f <= dsp::kFftSize / 2; ++f) {
                    spec[f][0] = f < F ? block[((2 * c) * F + f) * T + t] : 0.0f;
                    spec[f][1] = f < F && f > 0 ? block[((2 * c + 1) * F + f) * T + t] : 0.0f;
                }
                fftwf_execute_dft_c2r(plan, spec, frame);
                for (std::size_t n = 0; n < dsp::kFftSize; ++n) {
                    acc[t * dsp::kHop + n] += frame[n] / double(dsp::kFftSize) * w[n];
                    sum[t * dsp::kHop + n] += double(w[n]) * w[n];
                }
            }
            for (std::size_t i = 0; i < dsp::kChunk; ++i) {
                const std::size_t p = i + dsp::kPad;
                expect[c][i] = static_cast<float>(sum[p] > 1e-10 ? acc[p] / sum[p] : acc[p]);
            }
        }
        // Relative to the signal's scale: the plain sum runs in double precision.
        float scale = 1e-3f;
        for (float v : expect[0]) scale = std::max(scale, std::abs(v));
        // The block at several places within a cache line (the inverse's tiles follow it).
        std::vector<float> shifted(block.size() + 16);
        for (std::size_t offset : {0u, 3u, 8u}) {
            std::copy(block.begin(), block.end(), shifted.begin() + static_cast<std::ptrdiff_t>(offset));
            std::vector<std::span<const float>> blocks{std::span<const float>(shifted.data() + offset, block.size())};
            std::vector<std::pair<std::vector<float>, std::vector<float>>> out{{std::vector<float>(5, 1.0f), {}}};
            ASSERT_TRUE(dsp::istft_cac_stereo_parallel_into(blocks, F, T, out)) << F << "x" << T;
            ASSERT_EQ(out.size(), 1u);
            ASSERT_EQ(out[0].first.size(), dsp::kChunk);
            ASSERT_EQ(out[0].second.size(), dsp::kChunk);
            EXPECT_LT(max_abs_diff(out[0].first, expect[0]), 1e-5f * scale) << F << "x" << T << " +" << offset;
            EXPECT_LT(max_abs_diff(out[0].second, expect[1]), 1e-5f * scale) << F << "x" << T << " +" << offset;
        }
    }
    fftwf_destroy_plan(plan);
    fftwf_free(frame);
    fftwf_free(spec);
}

TEST(SpectralInverse, RefusesBlocksOfTheWrongSize) {
    std::vector<float> short_block(dsp::kBlock - 1, 0.0f);
    std::vector<std::span<const float>> blocks{short_block};
    EXPECT_TRUE(dsp::istft_cac_stereo_parallel(blocks, dsp::kBins, dsp::kFrames).empty());
    std::vector<float> big(4 * 4096 * dsp::kFrames, 0.0f);
    std::vector<std::span<const float>> too_many_bins{big};
    EXPECT_TRUE(dsp::istft_cac_stereo_parallel(too_many_bins, 4096, dsp::kFrames).empty());
    EXPECT_TRUE(dsp::stft_cac_stereo(short_block, short_block).empty());
}
