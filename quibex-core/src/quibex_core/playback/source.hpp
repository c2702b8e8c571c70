#pragma once

// Audio sources and the stages that are chained over them. A source yields 32-bit float
// samples interleaved by channel, a block at a time; a short read means it has ended.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "quibex_core/playback/time.hpp"

namespace quibex_core::playback {

class Source {
public:
    virtual ~Source() = default;
    virtual uint16_t channels() const = 0;
    virtual uint32_t sample_rate() const = 0;
    // Total length when known.
    virtual std::optional<Duration> total_duration() const = 0;
    // Samples left in the current span (where channels and rate stay fixed); none = to the end.
    virtual std::optional<size_t> current_span_len() const { return std::nullopt; }
    // Writes up to `samples` samples (a whole number of frames is asked for); returns how many
    // were written. Fewer than asked means the source has ended.
    virtual size_t read(float* out, size_t samples) = 0;
    // Moves to a time; false when the source cannot seek.
    virtual bool try_seek(Duration) { return false; }
    // The speaker of each channel, as a channel mask (one bit per speaker, channels in ascending
    // bit order, the bits of WAVE_FORMAT_EXTENSIBLE); 0 when the file does not say, which means
    // the usual order for the channel count (see `default_channel_mask`).
    virtual uint64_t channel_mask() const { return 0; }
};

using SourcePtr = std::unique_ptr<Source>;

// Ends the source once `duration` of media has been played (to the nearest frame).
class TakeDuration : public Source {
public:
    TakeDuration(SourcePtr inner, Duration duration);
    uint16_t channels() const override { return inner_->channels(); }
    uint32_t sample_rate() const override { return inner_->sample_rate(); }
    std::optional<Duration> total_duration() const override;
    std::optional<size_t> current_span_len() const override;
    size_t read(float* out, size_t samples) override;
    uint64_t channel_mask() const override { return inner_->channel_mask(); }

private:
    SourcePtr inner_;
    Duration duration_;
    uint64_t frames_left_;
};

// Linear fade-in: frame i is multiplied by i / fade frames until the fade length, then by 1.
class FadeIn : public Source {
public:
    FadeIn(SourcePtr inner, Duration fade);
    uint16_t channels() const override { return inner_->channels(); }
    uint32_t sample_rate() const override { return inner_->sample_rate(); }
    std::optional<Duration> total_duration() const override { return inner_->total_duration(); }
    std::optional<size_t> current_span_len() const override { return inner_->current_span_len(); }
    size_t read(float* out, size_t samples) override;
    uint64_t channel_mask() const override { return inner_->channel_mask(); }

private:
    SourcePtr inner_;
    uint64_t fade_frames_;
    uint64_t frame_ = 0;
};

// Multiplies every sample by a constant gain.
class Amplify : public Source {
public:
    Amplify(SourcePtr inner, float gain) : inner_(std::move(inner)), gain_(gain) {}
    uint16_t channels() const override { return inner_->channels(); }
    uint32_t sample_rate() const override { return inner_->sample_rate(); }
    std::optional<Duration> total_duration() const override { return inner_->total_duration(); }
    std::optional<size_t> current_span_len() const override { return inner_->current_span_len(); }
    size_t read(float* out, size_t samples) override;
    bool try_seek(Duration d) override { return inner_->try_seek(d); }
    uint64_t channel_mask() const override { return inner_->channel_mask(); }

private:
    SourcePtr inner_;
    float gain_;
};

// The speed stage: leaves samples untouched and reports the rate times the factor, so the
// output's rate conversion plays them faster or slower (tempo and pitch together).
class Speed : public Source {
public:
    Speed(SourcePtr inner, float factor) : inner_(std::move(inner)), factor_(factor) {}
    uint16_t channels() const override { return inner_->channels(); }
    uint32_t sample_rate() const override;
    std::optional<Duration> total_duration() const override;
    std::optional<size_t> current_span_len() const override { return inner_->current_span_len(); }
    size_t read(float* out, size_t samples) override { return inner_->read(out, samples); }
    bool try_seek(Duration d) override;
    uint64_t channel_mask() const override { return inner_->channel_mask(); }

private:
    SourcePtr inner_;
    float factor_;
};

// Plays the inner source once while keeping its samples, then replays them without end.
class RepeatForever : public Source {
public:
    explicit RepeatForever(SourcePtr inner);
    uint16_t channels() const override { return channels_; }
    uint32_t sample_rate() const override { return rate_; }
    std::optional<Duration> total_duration() const override { return std::nullopt; }
    size_t read(float* out, size_t samples) override;
    uint64_t channel_mask() const override { return mask_; }

private:
    SourcePtr inner_;
    uint16_t channels_;
    uint32_t rate_;
    uint64_t mask_;
    std::vector<float> kept_;
    size_t pos_ = 0;
    bool replaying_ = false;
};

// A fixed block of samples held in memory, played once.
class SamplesSource : public Source {
public:
    SamplesSource(uint16_t channels, uint32_t rate, std::vector<float> samples)
        : channels_(channels), rate_(rate), samples_(std::move(samples)) {}
    uint16_t channels() const override { return channels_; }
    uint32_t sample_rate() const override { return rate_; }
    std::optional<Duration> total_duration() const override;
    std::optional<size_t> current_span_len() const override { return samples_.size() - pos_; }
    size_t read(float* out, size_t samples) override;
    bool try_seek(Duration d) override;

private:
    uint16_t channels_;
    uint32_t rate_;
    std::vector<float> samples_;
    size_t pos_ = 0;
};

// Speaker bits of a channel mask (those of WAVE_FORMAT_EXTENSIBLE and FFmpeg's native order).
namespace speaker {
constexpr uint64_t kFrontLeft = 0x1, kFrontRight = 0x2, kFrontCentre = 0x4, kLowFrequency = 0x8;
constexpr uint64_t kBackLeft = 0x10, kBackRight = 0x20, kFrontLeftOfCentre = 0x40, kFrontRightOfCentre = 0x80;
constexpr uint64_t kBackCentre = 0x100, kSideLeft = 0x200, kSideRight = 0x400, kTopCentre = 0x800;
constexpr uint64_t kTopFrontLeft = 0x1000, kTopFrontCentre = 0x2000, kTopFrontRight = 0x4000;
constexpr uint64_t kTopBackLeft = 0x8000, kTopBackCentre = 0x10000, kTopBackRight = 0x20000;
}  // namespace speaker

// The speakers assumed for a channel count when a file does not name them (and for an output
// device, which never does): mono is a centre, then stereo, L R C, quad, 5.0, 5.1, 6.1, 7.1;
// 0 beyond eight channels (channel n then plays on output channel n).
uint64_t default_channel_mask(uint16_t channels);

// The mixing matrix from `in_channels` (speakers `in_mask`, 0 = the default for the count) to
// `out_channels` (the default speakers for that count), row-major: out × in coefficients.
// A speaker the output has plays there unchanged; the others fold down by the ITU-R BS.775
// equations: centre → left and right at −3 dB (so mono reaches a stereo output at 0.7071 on
// each side and keeps its loudness), left and right → a mono output at −3 dB, surrounds → their
// side's front at −3 dB (or the other surround of their side at full level), a surround to a
// mono output at −6 dB, back centre → both surrounds at −3 dB or both fronts at −6 dB; the
// low-frequency channel is left out of every downmix.
std::vector<float> channel_matrix(uint16_t in_channels, uint64_t in_mask, uint16_t out_channels);

// Converts to a channel count and sample rate (libsoxr), so every source a mixer plays has
// the mixer's format. Channels are mixed by `channel_matrix` before the rate conversion.
class FormatConverter : public Source {
public:
    FormatConverter(SourcePtr inner, uint16_t channels, uint32_t rate);
    ~FormatConverter() override;
    uint16_t channels() const override { return out_channels_; }
    uint32_t sample_rate() const override { return out_rate_; }
    std::optional<Duration> total_duration() const override { return inner_->total_duration(); }
    size_t read(float* out, size_t samples) override;

private:
    void map_channels(const float* in, size_t frames, float* out) const;
    SourcePtr inner_;
    uint16_t in_channels_;
    uint32_t in_rate_;
    uint16_t out_channels_;
    uint32_t out_rate_;
    bool identity_ = false;
    std::vector<float> matrix_;  // out_channels_ × in_channels_
    void* soxr_ = nullptr;
    std::vector<float> in_buf_;
    std::vector<float> mapped_;
    size_t pending_pos_ = 0;
    size_t pending_left_ = 0;
    bool inner_done_ = false;
    bool flushed_ = false;
};

// Puts a source in front of the output's rate and channel conversion when it needs one.
SourcePtr convert_for_output(SourcePtr source, uint16_t channels, uint32_t rate);

// The varispeed rule: a speed stage only when the speed is finite and differs from 1 by more
// than the 32-bit float epsilon.
SourcePtr with_varispeed(SourcePtr source, float speed);
bool needs_speed_stage(float speed);

}  // namespace quibex_core::playback
