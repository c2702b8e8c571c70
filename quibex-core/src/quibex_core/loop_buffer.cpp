/*
 * Plays a prepared loop from memory, and records a decoded pass while it plays. LoopBufferSource
 * copies samples out of a shared buffer from its own position. KeepPass forwards its inner source
 * unchanged and appends what it read to a capture, letting go of the capture once it is complete
 * or abandoned.
 */
#include "quibex_core/loop_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace quibex_core::loop_buffer {

// A missing buffer becomes an empty one, and a zero rate or channel count becomes 1, so
// total_duration never divides by zero.
LoopBufferSource::LoopBufferSource(const LoopBuffer& buffer, size_t position)
    : samples_(buffer.samples ? buffer.samples : std::make_shared<const std::vector<float>>()), pos_(position),
      rate_(std::max<uint32_t>(buffer.sample_rate, 1)), channels_(std::max<uint16_t>(buffer.channels, 1)) {}

std::optional<playback::Duration> LoopBufferSource::total_duration() const {
    const double secs = static_cast<double>(samples_->size()) / (static_cast<double>(rate_) * channels_);
    return playback::duration_from_secs(secs);
}

size_t LoopBufferSource::read(float* out, size_t samples) {
    // The min stops the subtraction from wrapping: position 12 in 10 samples leaves 0.
    const size_t left = samples_->size() - std::min(pos_, samples_->size());
    const size_t n = std::min(samples, left);
    std::memcpy(out, samples_->data() + pos_, n * sizeof(float));
    pos_ += n;
    return n;
}

KeepPass::KeepPass(playback::SourcePtr inner, PassCapturePtr capture)
    : inner_(std::move(inner)), capture_(std::move(capture)) {}

KeepPass::~KeepPass() {
    if (capture_ && capture_->state.load(std::memory_order_relaxed) == PassCapture::kCapturing) abandon();
}

void KeepPass::abandon() {
    // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
    std::vector<float>().swap(capture_->samples);
    capture_->state.store(PassCapture::kAbandoned, std::memory_order_release);
    capture_.reset();
}

size_t KeepPass::read(float* out, size_t samples) {
    const size_t got = inner_->read(out, samples);
    if (!capture_) return got;
    auto& kept = capture_->samples;
    if (kept.capacity() == 0) kept.reserve(capture_->expected_samples);
    if (kept.size() + got > capture_->expected_samples) {
        abandon();  // not the pass it was made for: the file is read for each pass instead
        return got;
    }
    kept.insert(kept.end(), out, out + got);
    // A short read counts as the end of the source. The release store comes after the last insert,
    // so a thread that acquires kComplete sees all the samples.
    if (got < samples) {
        capture_->state.store(PassCapture::kComplete, std::memory_order_release);
        capture_.reset();
    }
    return got;
}

}  // namespace quibex_core::loop_buffer
