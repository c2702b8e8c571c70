#pragma once

// A prepared loop region held in memory (its tail crossfaded into its head by the show
// engine), and the source that plays it once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "quibex_core/playback/source.hpp"

namespace quibex_core::loop_buffer {

struct LoopBuffer {
    std::shared_ptr<const std::vector<float>> samples;  // interleaved, never changed once built
    uint32_t sample_rate = 0;
    uint16_t channels = 0;
};

class LoopBufferSource : public playback::Source {
public:
    explicit LoopBufferSource(const LoopBuffer& buffer, size_t position = 0);
    uint16_t channels() const override { return channels_; }
    uint32_t sample_rate() const override { return rate_; }
    // Samples ÷ (rate × channels), in seconds.
    std::optional<playback::Duration> total_duration() const override;
    std::optional<size_t> current_span_len() const override { return samples_->size() - std::min(pos_, samples_->size()); }
    size_t read(float* out, size_t samples) override;
    bool try_seek(playback::Duration) override { return false; }

private:
    std::shared_ptr<const std::vector<float>> samples_;
    size_t pos_;
    uint32_t rate_;
    uint16_t channels_;
};

// The samples of a loop's first pass, kept as the pass is decoded for playing, so that later
// passes are queued from memory without reading the file again. Written by the one thread that
// decodes the pass at a time; read by others only once `state` is kComplete.
struct PassCapture {
    static constexpr int kCapturing = 0, kComplete = 1, kAbandoned = 2;
    PassCapture(uint16_t channels, uint32_t rate, size_t expected_samples)
        : channels(channels), sample_rate(rate), expected_samples(expected_samples) {}
    std::atomic<int> state{kCapturing};
    std::vector<float> samples;
    const uint16_t channels;
    const uint32_t sample_rate;
    const size_t expected_samples;  // room taken at the first read
};
using PassCapturePtr = std::shared_ptr<PassCapture>;

// Passes its source through and keeps what it gives in a capture: complete once the source
// ends; abandoned (and emptied) when the stage goes first (the instance was stopped), or when
// it gives more than expected.
class KeepPass : public playback::Source {
public:
    KeepPass(playback::SourcePtr inner, PassCapturePtr capture);
    ~KeepPass() override;
    uint16_t channels() const override { return inner_->channels(); }
    uint32_t sample_rate() const override { return inner_->sample_rate(); }
    std::optional<playback::Duration> total_duration() const override { return inner_->total_duration(); }
    std::optional<size_t> current_span_len() const override { return inner_->current_span_len(); }
    uint64_t channel_mask() const override { return inner_->channel_mask(); }
    size_t read(float* out, size_t samples) override;

private:
    void abandon();
    playback::SourcePtr inner_;
    PassCapturePtr capture_;
};

}  // namespace quibex_core::loop_buffer
