#include "quibex_core/stream_measure.hpp"

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "quibex_core/playback/decoder.hpp"

namespace quibex_core::stream_measure {

namespace {

#if defined(__x86_64__)
// The same scan eight lanes wide, on processors that have AVX (most since 2011); vmaxps keeps
// the second operand when the first is not a number, as maxps does.
__attribute__((target("avx"))) float peak_avx(const float* s, size_t n, size_t& i, float peak) {
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 m[4];
    for (auto& lane : m) lane = _mm256_set1_ps(peak);
    for (; i + 32 <= n; i += 32)
        for (size_t k = 0; k < 4; ++k)
            m[k] = _mm256_max_ps(_mm256_and_ps(_mm256_loadu_ps(s + i + 8 * k), abs_mask), m[k]);
    for (size_t k = 1; k < 4; ++k) m[0] = _mm256_max_ps(m[k], m[0]);
    float lanes[8];
    _mm256_storeu_ps(lanes, m[0]);
    for (float v : lanes) peak = v > peak ? v : peak;
    return peak;
}

bool has_avx() {
    static const bool avx = __builtin_cpu_supports("avx");
    return avx;
}
#endif

}  // namespace

float peak_magnitude(std::span<const float> samples, float start) {
    const float* s = samples.data();
    const size_t n = samples.size();
    size_t i = 0;
    float peak = start;
#if defined(__x86_64__)
    if (n >= 32 && has_avx()) peak = peak_avx(s, n, i, peak);
#endif
#if defined(__SSE2__)
    // maxps(a, b) yields b whenever a is not a number, exactly the scalar rule below, so the
    // result is the same as the plain loop's, four lanes at a time; eight running maxima hide
    // the latency of maxps.
    const __m128 abs_mask = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
    __m128 m[8];
    for (auto& lane : m) lane = _mm_set1_ps(peak);
    for (; i + 32 <= n; i += 32)
        for (size_t k = 0; k < 8; ++k) m[k] = _mm_max_ps(_mm_and_ps(_mm_loadu_ps(s + i + 4 * k), abs_mask), m[k]);
    for (size_t k = 1; k < 8; ++k) m[0] = _mm_max_ps(m[k], m[0]);
    float lanes[4];
    _mm_storeu_ps(lanes, m[0]);
    for (float v : lanes) peak = v > peak ? v : peak;
#endif
    for (; i < n; ++i) {
        const float a = std::fabs(s[i]);
        peak = a > peak ? a : peak;
    }
    return peak;
}

Result<FileSummary> summarize_file(const std::string& path) {
    auto opened = playback::Decoder::open_file(path);
    if (!opened) return Result<FileSummary>::failure(opened.error());
    auto& decoder = *opened.value();
    FileSummary out;
    out.channels = decoder.channels();
    out.sample_rate = decoder.sample_rate();
    uint64_t samples = 0;
    for (auto block = decoder.read_block(); !block.empty(); block = decoder.read_block()) {
        out.peak = peak_magnitude(block, out.peak);
        samples += block.size();
    }
    out.frames = samples / std::max<uint64_t>(out.channels, 1);
    return out;
}

namespace {

// Serves the block it was last handed; the caller asks for exactly that much, so the meter
// never sees a short read (which would mark the end and clear the momentary window).
class HandedBlock : public playback::Source {
public:
    HandedBlock(uint16_t channels, uint32_t rate) : channels_(channels), rate_(rate) {}
    uint16_t channels() const override { return channels_; }
    uint32_t sample_rate() const override { return rate_; }
    std::optional<playback::Duration> total_duration() const override { return std::nullopt; }
    size_t read(float* out, size_t samples) override {
        const size_t n = std::min(samples, block_.size());
        std::memcpy(out, block_.data(), n * sizeof(float));
        block_ = block_.subspan(n);
        return n;
    }
    void hand(std::span<const float> block) { block_ = block; }

private:
    uint16_t channels_;
    uint32_t rate_;
    std::span<const float> block_;
};

}  // namespace

Result<playback::MeterReading> measure_file_loudness(const std::string& path) {
    using R = Result<playback::MeterReading>;
    auto opened = playback::Decoder::open_file(path);
    if (!opened) return R::failure(opened.error());
    auto& decoder = *opened.value();
    auto meter = std::make_shared<playback::MeterState>();
    auto handed = std::make_unique<HandedBlock>(decoder.channels(), decoder.sample_rate());
    HandedBlock* feed = handed.get();
    playback::MeteredVolumeSource metered(std::move(handed), std::make_shared<playback::SharedVolume>(1.0f), meter);
    std::vector<float> scratch;
    for (auto block = decoder.read_block(); !block.empty(); block = decoder.read_block()) {
        if (scratch.size() < block.size()) scratch.resize(block.size());
        feed->hand(block);
        metered.read(scratch.data(), block.size());
    }
    return playback::read_meter(meter.get());
}

}  // namespace quibex_core::stream_measure
