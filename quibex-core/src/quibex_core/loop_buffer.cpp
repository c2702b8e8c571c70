#include "quibex_core/loop_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace quibex_core::loop_buffer {

LoopBufferSource::LoopBufferSource(const LoopBuffer& buffer, size_t position)
    : samples_(buffer.samples ? buffer.samples : std::make_shared<const std::vector<float>>()), pos_(position),
      rate_(std::max<uint32_t>(buffer.sample_rate, 1)), channels_(std::max<uint16_t>(buffer.channels, 1)) {}

std::optional<playback::Duration> LoopBufferSource::total_duration() const {
    const double secs = static_cast<double>(samples_->size()) / (static_cast<double>(rate_) * channels_);
    return playback::duration_from_secs(secs);
}

size_t LoopBufferSource::read(float* out, size_t samples) {
    const size_t left = samples_->size() - std::min(pos_, samples_->size());
    const size_t n = std::min(samples, left);
    std::memcpy(out, samples_->data() + pos_, n * sizeof(float));
    pos_ += n;
    return n;
}

}  // namespace quibex_core::loop_buffer
