#pragma once

// A prepared loop region held in memory (its tail crossfaded into its head by the show
// engine), and the source that plays it once.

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

}  // namespace quibex_core::loop_buffer
