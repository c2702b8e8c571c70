#pragma once

// The audio device layer: what the engine needs of a host's devices and streams, behind an
// interface of our own so the RtAudio backend and the scripted NullHost are interchangeable.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quibex_core::playback {
struct HeldAudio;
}

namespace quibex_core::audio_backend {

// A value or the error text of the layer that failed.
template <class T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit on purpose
    static Result failure(std::string error) {
        Result r;
        r.error_ = std::move(error);
        return r;
    }
    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    T& value() { return *value_; }
    const T& value() const { return *value_; }
    T take() { return std::move(*value_); }
    const std::string& error() const { return error_; }

private:
    Result() = default;
    std::optional<T> value_;
    std::string error_;
};

struct Unit {};
using Status = Result<Unit>;
inline Status ok_status() { return Status(Unit{}); }

enum class SampleFormat { I16, I32, F32, U8, I24, F64, U16 };

// A host's identifier as people know it: "JACK", "PulseAudio", "ALSA"; another as it is.
std::string host_display_name(std::string_view host_id);

// "I16", "I32", "F32", ... as shown in log lines.
const char* sample_format_name(SampleFormat format);

struct BufferSizeRange {
    uint32_t min = 0;
    uint32_t max = 0;
};

// One supported output configuration range; an absent buffer range means "unspecified".
struct SupportedConfigRange {
    uint16_t channels = 0;
    uint32_t min_sample_rate = 0;
    uint32_t max_sample_rate = 0;
    SampleFormat sample_format = SampleFormat::F32;
    std::optional<BufferSizeRange> buffer_size;
};

struct DeviceConfig {
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    SampleFormat sample_format = SampleFormat::F32;
};

// What a stream is opened with; an absent buffer size keeps the device default.
struct StreamConfig {
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    std::optional<uint32_t> buffer_frames;
};

// One period of interleaved samples in the stream's sample type.
struct StreamBuffer {
    SampleFormat format = SampleFormat::F32;
    void* data = nullptr;
    size_t samples = 0;  // frames × channels
    uint16_t channels = 0;
    // Told back by an output's data callback, for a host that holds audio ahead of the ear:
    // whether anything sounded in the period, and whether a stop dropped what was playing.
    bool sounding = false;
    bool stopped = false;
    // Given by a host that holds audio ahead of the ear (32-bit float samples only): what it
    // holds, for the mix to place what begins into it (see playback::HeldAudio).
    playback::HeldAudio* held = nullptr;
};

// Called on the platform's audio thread for every period: must not lock, allocate or log.
using DataCallback = std::function<void(StreamBuffer& buffer)>;
// Called when the running stream reports an error (not on the data path).
using ErrorCallback = std::function<void(const std::string& error)>;

// What a stream tells about itself, for the supervisor that reopens a failing stream.
struct StreamSignals {
    bool clocked = false;              // the device asks for periods on its own, so a stall means trouble
    uint64_t periods = 0;              // data callbacks so far
    uint64_t errors = 0;               // errors and warnings reported so far
    bool failed = false;               // the backend has given the stream up
    std::optional<std::string> error;  // the newest error text not taken yet
};

class AudioStream {
public:
    virtual ~AudioStream() = default;
    virtual Status play() = 0;
    virtual Status pause() = 0;
    // Counters since the stream was built; the error text is handed out once. Reads what the
    // stream's own threads wrote and never calls into the sound system's library, so it may be
    // called while another call on the stream is out.
    virtual StreamSignals take_signals() { return {}; }
};

class AudioDevice {
public:
    virtual ~AudioDevice() = default;
    virtual Result<std::string> name() const = 0;
    // The device's unique identifier; absent when the host has none or it cannot be read.
    virtual std::optional<std::string> uid() const = 0;
    virtual bool supports_output() const = 0;
    virtual bool supports_input() const = 0;
    virtual Result<DeviceConfig> default_output_config() const = 0;
    virtual Result<std::vector<SupportedConfigRange>> supported_output_configs() const = 0;
    virtual Result<DeviceConfig> default_input_config() const = 0;
    // The stream is built paused; play() starts it.
    virtual Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config,
                                                                     SampleFormat format,
                                                                     DataCallback data,
                                                                     ErrorCallback error) = 0;
    virtual Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config,
                                                                    SampleFormat format,
                                                                    DataCallback data,
                                                                    ErrorCallback error) = 0;
};

using DevicePtr = std::shared_ptr<AudioDevice>;

// Every device of a host and its two defaults, as one listing saw them.
struct DeviceListing {
    std::vector<DevicePtr> devices;
    DevicePtr default_output;  // null when there is none
    DevicePtr default_input;
};

class AudioHost {
public:
    virtual ~AudioHost() = default;
    // The host's identifier ("jack", "pulse", "alsa"; "null" for the scripted host), which the
    // device lists show by its display name.
    virtual std::string id() const { return "null"; }
    // Every device, in the host's order.
    virtual Result<std::vector<DevicePtr>> devices() = 0;
    virtual DevicePtr default_output_device() = 0;
    virtual DevicePtr default_input_device() = 0;
    // The three above in one go. By default three calls; a host whose every look at the
    // devices is costly (a sound server client each) makes it one pass.
    virtual Result<DeviceListing> list_devices();
    // Called while no output could be opened: looks again for a sound server (one that started
    // after the program, say) and uses it from now on. True when the host changed. Bounded;
    // never called under the show's state lock.
    virtual bool look_for_server() { return false; }
};

}  // namespace quibex_core::audio_backend
