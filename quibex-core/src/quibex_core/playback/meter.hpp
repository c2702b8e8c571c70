#pragma once

// The output meter: per-channel peaks and BS.1770 loudness (K-weighting, 100 ms blocks, a
// 400 ms momentary window, a gated histogram for integrated loudness). Written by the audio
// threads through atomics, read by the engine pass; no lock on either side.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

#include "quibex_core/playback/source.hpp"

namespace quibex_core::playback {

constexpr size_t kMeterChannels = 6;
constexpr size_t kHistogramBins = 1201;
// BS.1770 channel weights for L, R, C, LFE, Ls, Rs.
constexpr std::array<double, kMeterChannels> kLoudnessWeights{1.0, 1.0, 1.0, 0.0, 1.41, 1.41};

struct MeterState {
    std::array<std::atomic<uint64_t>, kMeterChannels> momentary{};  // bits of a 64-bit float
    std::array<std::atomic<uint32_t>, kMeterChannels> peaks{};      // bits of a 32-bit float
    std::array<std::atomic<uint32_t>, kHistogramBins> histogram{};
    std::atomic<uint32_t> silent_blocks{0};
};

using SharedMeter = std::shared_ptr<MeterState>;

// The level a player's sources follow: one 32-bit float, stored and loaded atomically.
struct SharedVolume {
    explicit SharedVolume(float v = 1.0f) : value(v) {}
    std::atomic<float> value;
    void store(float v) { value.store(v, std::memory_order_relaxed); }
    float load() const { return value.load(std::memory_order_relaxed); }
};
using SharedVolumePtr = std::shared_ptr<SharedVolume>;

struct Biquad {
    double b0 = 0, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    double process(double x) {
        const double y = b0 * x + b1 * x1 + b2 * x2 - a1 * y1 - a2 * y2;
        x2 = x1;
        x1 = x;
        y2 = y1;
        y1 = y;
        return y;
    }
};

// The BS.1770 K-weighting pair, designed for a sample rate.
struct ChannelFilter {
    Biquad shelf;
    Biquad high_pass;
    static ChannelFilter design(uint32_t sample_rate);
    double process(double x) { return high_pass.process(shelf.process(x)); }
};

// The volume stage: each sample times the shared level. The level is read once per block and
// ramped linearly across the block from the previous one, so a change never clicks.
class VolumeControlledSource : public Source {
public:
    VolumeControlledSource(SourcePtr inner, SharedVolumePtr volume);
    uint16_t channels() const override { return inner_->channels(); }
    uint32_t sample_rate() const override { return inner_->sample_rate(); }
    std::optional<Duration> total_duration() const override { return inner_->total_duration(); }
    std::optional<size_t> current_span_len() const override { return inner_->current_span_len(); }
    size_t read(float* out, size_t samples) override;

private:
    SourcePtr inner_;
    SharedVolumePtr volume_;
    float last_ = 0.0f;
    bool first_ = true;
};

// What a metered player's wrap_source yields: the volume stage, and with a meter the
// measuring of Part of the meter above. Never changes the audio.
class MeteredVolumeSource : public Source {
public:
    MeteredVolumeSource(SourcePtr inner, SharedVolumePtr volume, SharedMeter meter);
    uint16_t channels() const override { return inner_.channels(); }
    uint32_t sample_rate() const override { return inner_.sample_rate(); }
    std::optional<Duration> total_duration() const override { return inner_.total_duration(); }
    std::optional<size_t> current_span_len() const override { return inner_.current_span_len(); }
    size_t read(float* out, size_t samples) override;
    bool metered() const { return meter_ != nullptr; }
    size_t metered_channels() const { return channels_; }
    uint64_t block_len() const { return block_len_; }

private:
    void measure(const float* samples, size_t n);
    void end_block();

    VolumeControlledSource inner_;
    SharedMeter meter_;
    std::array<ChannelFilter, kMeterChannels> filters_{};
    size_t channels_ = 0;
    size_t channel_pos_ = 0;
    std::array<double, kMeterChannels> block_sums_{};
    uint64_t block_frames_ = 0;
    uint64_t block_len_ = 0;
    std::array<std::array<double, 4>, kMeterChannels> history_{};
    size_t history_pos_ = 0;
    uint64_t blocks_done_ = 0;
    bool ended_ = false;
};

struct MeterReading {
    float peak = 0.0f;
    float left_peak = 0.0f;
    float right_peak = 0.0f;
    float momentary_lufs = -INFINITY;
    float integrated_lufs = -INFINITY;
};

// The engine pass's read-out; a missing meter reads as peak 0 and loudness -inf.
MeterReading read_meter(const MeterState* meter);

}  // namespace quibex_core::playback
