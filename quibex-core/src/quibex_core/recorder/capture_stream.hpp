#pragma once

// The recorder's input stream: opened on the device's own default input configuration; its
// data callback converts each block to 32-bit floats at the recorded channel count (the first
// one or two channels of every frame) and appends them to the sample buffer; its error
// callback reports the error and raises the device-lost flag.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quibex_core/audio_backend/host.hpp"

namespace quibex_core::recorder {

// Interleaved float samples at the recorded channel count; the callback appends, the
// recorder thread takes everything.
struct SampleBuffer {
    std::mutex lock;
    std::vector<float> samples;

    // Swaps the buffered samples into `out` (cleared first, its capacity kept for the next
    // swap), so neither side allocates once both have grown to a block's size.
    void take_all(std::vector<float>& out) {
        out.clear();
        std::lock_guard guard(lock);
        samples.swap(out);
    }
    void clear() {
        std::lock_guard guard(lock);
        samples.clear();
    }
};

// A notice for the status display, written by the error callback and the recorder thread.
struct NoticeCell {
    mutable std::mutex lock;
    std::optional<std::string> text;

    void set(std::string t) {
        std::lock_guard guard(lock);
        text = std::move(t);
    }
    std::optional<std::string> get() const {
        std::lock_guard guard(lock);
        return text;
    }
};

// One input sample as a float, by the device's sample format.
inline float i16_to_f32(std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); }
inline float i32_to_f32(std::int32_t x) { return static_cast<float>(x) * (1.0f / 2147483648.0f); }
inline float u8_to_f32(std::uint8_t x) { return (static_cast<float>(x) / 255.0f) * 2.0f - 1.0f; }
inline float u16_to_f32(std::uint16_t x) { return (static_cast<float>(x) / 65535.0f) * 2.0f - 1.0f; }
inline float f64_to_f32(double x) { return static_cast<float>(x); }

// Builds the input stream, not yet started. Errors: "Unsupported input sample format: {}"
// (before anything is opened) and "Cannot build input stream: {}".
audio_backend::Result<std::unique_ptr<audio_backend::AudioStream>> build_capture_stream(
    audio_backend::AudioDevice& device, const audio_backend::DeviceConfig& config, std::uint16_t device_channels,
    std::uint16_t recorded_channels, std::shared_ptr<SampleBuffer> buffer, std::shared_ptr<std::atomic<bool>> device_lost,
    std::shared_ptr<NoticeCell> last_error);

}  // namespace quibex_core::recorder
