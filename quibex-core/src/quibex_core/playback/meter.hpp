#pragma once

// The output meter: per-channel peaks and BS.1770 loudness (K-weighting, 100 ms blocks, a
// 400 ms momentary window, a gated histogram for integrated loudness). Written by the audio
// threads through atomics, read by the engine pass; no lock on either side.

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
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
    // Blocks above the silence threshold so far (the audio side counts them).
    std::atomic<uint32_t> loud_blocks{0};
    // The live reader's own (the engine pass, one thread): the count it saw last and when it
    // last saw it change, in steady seconds (none yet: minus infinity).
    uint32_t seen_loud_blocks = 0;
    double last_loud_secs = -INFINITY;
};

// How long an output may be silent (no block above the threshold, or no block at all once its
// clips are gone) before its live loudness reads as none and its integrated measure restarts.
constexpr double kLoudnessSilenceResetSecs = 3.0;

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

// A single-producer single-consumer queue of fixed capacity (a power of two); neither side
// allocates, locks or waits.
template <class T, size_t N>
class SpscQueue {
    static_assert((N & (N - 1)) == 0, "capacity must be a power of two");

public:
    size_t free() const { return N - (head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire)); }
    // Producer: false when full.
    bool push(const T& value) {
        const size_t h = head_.load(std::memory_order_relaxed);
        if (h - tail_.load(std::memory_order_acquire) == N) return false;
        cells_[h & (N - 1)] = value;
        head_.store(h + 1, std::memory_order_release);
        return true;
    }
    // Consumer: the oldest entry, valid until `pop`; null when empty.
    const T* front() const {
        const size_t t = tail_.load(std::memory_order_relaxed);
        if (head_.load(std::memory_order_acquire) == t) return nullptr;
        return &cells_[t & (N - 1)];
    }
    void pop() { tail_.store(tail_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

private:
    std::array<T, N> cells_{};
    alignas(64) std::atomic<size_t> head_{0};
    alignas(64) std::atomic<size_t> tail_{0};
};

// The part of the meter that needs every sample: K-weighting of each metered channel, the
// sums of its squares over 100 ms blocks, and the largest magnitude per channel. A source with
// more than six channels is metered as six (its samples take positions 0 to 5 in turn).
class BlockMeasure {
public:
    BlockMeasure() = default;
    BlockMeasure(uint16_t channels, uint32_t rate);
    size_t channels() const { return channels_; }
    uint64_t block_len() const { return block_len_; }

    // Measures `n` samples; at each block end calls on_block(samples of this call measured so
    // far, mean squares per channel).
    template <class OnBlock>
    void feed(const float* samples, size_t n, OnBlock&& on_block) {
        // Whole frames of up to six channels (the usual case) go block by block through a loop
        // that keeps every channel's filters in registers.
        if (pos_ == 0 && stride_ == channels_ && channels_ > 0 && n % channels_ == 0) {
            const size_t frames = n / channels_;
            for (size_t done = 0; done < frames;) {
                const uint64_t to_end = block_len_ > block_frames_ ? block_len_ - block_frames_ : 1;
                const size_t take = static_cast<size_t>(std::min<uint64_t>(frames - done, to_end));
                run_frames(samples + done * channels_, take);
                done += take;
                block_frames_ += take;
                if (block_frames_ >= block_len_) on_block(done * channels_, finish_block());
            }
            return;
        }
        for (size_t i = 0; i < n; ++i) {
            const float s = samples[i];
            const uint32_t bits = std::bit_cast<uint32_t>(std::fabs(s));
            if (!std::isnan(s) && bits > peaks_[pos_]) peaks_[pos_] = bits;
            const double z = filters_[pos_].process(static_cast<double>(s));
            sums_[pos_] += z * z;
            if (++pos_ < channels_) continue;
            pos_ = 0;
            if (++block_frames_ < block_len_) continue;
            on_block(i + 1, finish_block());
        }
    }
    // The largest magnitude per channel since the last call (bits of non-negative floats).
    std::array<uint32_t, kMeterChannels> take_peaks() {
        auto p = peaks_;
        peaks_.fill(0);
        return p;
    }

private:
    std::array<double, kMeterChannels> finish_block();
    void run_frames(const float* samples, size_t frames);
    template <size_t C>
    void run(const float* samples, size_t frames);

    std::array<ChannelFilter, kMeterChannels> filters_{};
    size_t channels_ = 0;
    size_t stride_ = 0;  // the source's channel count
    size_t pos_ = 0;
    std::array<double, kMeterChannels> sums_{};
    std::array<uint32_t, kMeterChannels> peaks_{};
    uint64_t block_frames_ = 0;
    uint64_t block_len_ = 0;
};

// The part of the meter done once per block: the 400 ms window of each channel, the momentary
// cells, the gate and the histogram.
class BlockHistory {
public:
    void complete(const std::array<double, kMeterChannels>& mean_squares, size_t channels, MeterState& meter);

private:
    std::array<std::array<double, 4>, kMeterChannels> history_{};
    size_t pos_ = 0;
    uint64_t blocks_done_ = 0;
};

// Raises each peak cell to the matching value when that is larger.
void raise_peaks(MeterState& meter, const std::array<float, kMeterChannels>& peaks, size_t channels);

// What the decode side tells the audio side about a stretch of a clip's audio, measured on the
// clip's own channels before the shared volume: the largest magnitudes, and at a block end the
// block's mean squares. `end_frame` is the output frame (after the mixer's conversion) at
// which the stretch has been played.
struct MeterRecord {
    uint64_t end_frame = 0;
    std::array<float, kMeterChannels> peaks{};
    std::array<double, kMeterChannels> mean_squares{};
    bool block = false;
};

// The records of one queued source, from its decode side to its audio side.
struct MeterFeed {
    // Five records a tenth of a second: room for ten seconds, more than a ring reads ahead and
    // an output holds ahead of the ear (records wait until their audio is heard).
    static constexpr size_t kCapacity = 512;
    // The decode side stops reading ahead while fewer records than this fit.
    static constexpr size_t kReserve = 16;
    size_t channels = 0;
    SpscQueue<MeterRecord, kCapacity> records;
    bool has_room() const { return records.free() >= kReserve; }
};
using MeterFeedPtr = std::shared_ptr<MeterFeed>;

// The decode side of a metered clip: measures the clip's own channels at its own rate (after
// its gain, fade-in and speed stages, before the conversion to the output's channels and rate)
// as it is decoded, off the audio thread, and hands the results on as records: at each block end
// and every quarter block in between, so peaks move smoothly.
class ClipMeterTap : public Source {
public:
    ClipMeterTap(SourcePtr inner, MeterFeedPtr feed, uint32_t output_rate);
    uint16_t channels() const override { return inner_->channels(); }
    uint32_t sample_rate() const override { return inner_->sample_rate(); }
    std::optional<Duration> total_duration() const override { return inner_->total_duration(); }
    std::optional<size_t> current_span_len() const override { return inner_->current_span_len(); }
    uint64_t channel_mask() const override { return inner_->channel_mask(); }
    size_t read(float* out, size_t samples) override;

private:
    void emit(bool block, const std::array<double, kMeterChannels>& mean_squares);
    SourcePtr inner_;
    MeterFeedPtr feed_;
    BlockMeasure measure_;
    uint32_t in_rate_;
    uint32_t out_rate_;
    uint16_t in_channels_;
    uint64_t samples_done_ = 0;   // samples measured so far
    uint64_t record_every_ = 1;   // frames between peak records
    uint64_t next_record_ = 1;    // frame position of the next peak record
    bool ended_ = false;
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
    uint64_t channel_mask() const override { return inner_->channel_mask(); }
    size_t read(float* out, size_t samples) override;
    // The level the last read ramped from and to.
    float ramp_from() const { return from_; }
    float ramp_to() const { return last_; }
    // Reading thread: leaves the samples at full level (the level is still followed, for the
    // meter), for a mixer that applies it itself.
    void pass_raw(bool on) { raw_ = on; }
    bool raw() const { return raw_; }

private:
    SourcePtr inner_;
    SharedVolumePtr volume_;
    bool raw_ = false;
    float last_ = 0.0f;
    float from_ = 0.0f;
    bool first_ = true;
};

// What a metered player's source becomes: the volume stage, and with a meter the measuring of
// the output meter. Measuring happens either here, sample by sample (no feed), or on the decode
// side by a ClipMeterTap, whose records this stage applies as the audio that they describe is
// played, scaled by the shared volume it was played at (with a feed). Never changes the audio.
class MeteredVolumeSource : public Source {
public:
    MeteredVolumeSource(SourcePtr inner, SharedVolumePtr volume, SharedMeter meter, MeterFeedPtr feed = nullptr);
    uint16_t channels() const override { return inner_.channels(); }
    uint32_t sample_rate() const override { return inner_.sample_rate(); }
    std::optional<Duration> total_duration() const override { return inner_.total_duration(); }
    std::optional<size_t> current_span_len() const override { return inner_.current_span_len(); }
    uint64_t channel_mask() const override { return inner_.channel_mask(); }
    size_t read(float* out, size_t samples) override;
    bool metered() const { return meter_ != nullptr; }
    size_t metered_channels() const { return feed_ ? feed_->channels : measure_.channels(); }
    uint64_t block_len() const { return measure_.block_len(); }
    VolumeControlledSource& volume_stage() { return inner_; }
    // Reading thread: of what has been read, the last `frames` have not been heard yet (an
    // output holds them ahead of the ear). With a feed, the meter follows what is heard: the
    // records of those frames wait, and once its end is heard the clip's meter ends. A mixer
    // that applies the level itself (pass_raw) tells this after each read; a read alone then
    // moves the meter on no further.
    void hold_back(uint64_t frames);

private:
    void follow_heard();
    void end_meter();
    void publish_peaks();
    void account(uint64_t frames, float from, float to);
    void apply(const MeterRecord& record, float chunk_peak_gain, double chunk_gain2);

    VolumeControlledSource inner_;
    SharedMeter meter_;
    MeterFeedPtr feed_;
    BlockMeasure measure_;
    BlockHistory history_;
    bool ended_ = false;
    // With a feed: output frames read, those not heard yet, whether the source has ended, output
    // frames heard (played), and the shared volume over the current stretch.
    uint64_t read_ = 0;
    uint64_t unheard_ = 0;
    bool read_ended_ = false;
    uint64_t played_ = 0;
    double gain2_sum_ = 0.0;
    uint64_t gain2_frames_ = 0;
    float peak_gain_ = 0.0f;
    uint64_t peak_frames_ = 0;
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

// The live read-out at steady time `now_secs`: as read_meter, but after
// kLoudnessSilenceResetSecs without a loud block the momentary and integrated loudness read as
// none (-inf), and the integrated measure starts afresh with the next sound. Peaks are untouched.
MeterReading read_meter_live(MeterState* meter, double now_secs);

}  // namespace quibex_core::playback
