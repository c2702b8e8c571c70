#pragma once

// Output streams: a running stream on one output device together with the mixer that feeds
// it, opened with the buffer length the user asked for.

#include <memory>
#include <optional>
#include <string>

#include "quibex_core/audio_backend/host.hpp"
#include "quibex_core/audio_backend/supervised_stream.hpp"
#include "quibex_core/playback/graph.hpp"

namespace quibex_core::audio_backend {

// One line on standard error, written whole.
void log_line(const std::string& line);

class OutputStream {
public:
    // Builds a stream from the device's default output configuration with an optional fixed
    // buffer size, and starts it; a stream that fails later is reopened by its supervisor.
    static Result<std::unique_ptr<OutputStream>> open(const DevicePtr& device, std::optional<uint32_t> buffer_frames);
    // The default open: the host's default output device, default configuration and buffer.
    static Result<std::unique_ptr<OutputStream>> open_default(AudioHost& host);

    ~OutputStream();  // stops and releases the device stream, then closes the mixer
    const playback::Mixer& mixer() const { return mixer_; }
    const DeviceConfig& config() const { return config_; }
    // The device's name as the host gave it ("" when it could not be read).
    const std::string& device_name() const { return device_name_; }
    StreamHealth health() const { return stream_->health(); }

private:
    OutputStream(std::unique_ptr<SupervisedStream> stream, playback::Mixer mixer, DeviceConfig config,
                 std::string device_name)
        : stream_(std::move(stream)), mixer_(std::move(mixer)), config_(config), device_name_(std::move(device_name)) {}
    std::unique_ptr<SupervisedStream> stream_;
    playback::Mixer mixer_;
    DeviceConfig config_;
    std::string device_name_;
};

using OutputStreamPtr = std::unique_ptr<OutputStream>;

// Fills a device buffer of any sample type from a mixer (used by every output callback).
class MixerPump {
public:
    MixerPump(playback::Mixer mixer, uint16_t channels);
    void operator()(StreamBuffer& buffer);

private:
    playback::Mixer mixer_;
    uint16_t channels_;
    std::vector<float> scratch_;
};

// The buffer-length rule: absent means the device default.
std::optional<uint32_t> device_buffer_frames(const AudioDevice& device, uint32_t buffer_ms);

// While one lives, the opens below on this thread write none of their failure lines (a caller
// that tries again every few seconds says so once itself).
class QuietOpens {
public:
    QuietOpens();
    ~QuietOpens();
    QuietOpens(const QuietOpens&) = delete;
    QuietOpens& operator=(const QuietOpens&) = delete;

private:
    bool was_;
};

std::optional<OutputStreamPtr> open_default_stream(AudioHost& host, uint32_t buffer_ms);
std::optional<OutputStreamPtr> open_named_stream(AudioHost& host, const std::string& name, uint32_t buffer_ms);

// Sample conversions for integer streams: saturating, halves away from zero.
int16_t f32_to_i16(float x);
int32_t f32_to_i32(float x);

}  // namespace quibex_core::audio_backend
