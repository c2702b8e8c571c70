#pragma once

// A host without hardware, for tests: devices and their failures are scripted, and a stream
// produces audio only when the test pumps it, so rendered samples can be checked exactly.

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "quibex_core/audio_backend/host.hpp"

namespace quibex_core::audio_backend {

// A point where a scripted device call waits while the test holds it: for ever, as a sound
// system's library can, when the test never lets go. Calls that get through count.
class NullGate {
public:
    void hold();
    void release();
    // Waits while held; then counts the call as through.
    void pass();
    // Calls waiting at the gate now, and calls that got through so far.
    int waiting() const;
    int passed() const;

private:
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool held_ = false;
    int waiting_ = 0;
    int passed_ = 0;
};

struct NullDeviceScript {
    std::string name;
    std::optional<std::string> uid;
    bool output = true;
    bool input = false;
    bool name_fails = false;
    DeviceConfig default_config{2, 48000, SampleFormat::F32};
    bool default_config_fails = false;
    std::vector<SupportedConfigRange> supported;  // empty: one range from the default config
    bool supported_fails = false;
    std::optional<std::string> build_error;  // building any stream fails with this text
    std::optional<std::string> play_error;   // starting any stream fails with this text
    // Build fails for these channel counts only (to script a failing configuration attempt).
    std::vector<uint16_t> build_fails_for_channels;
    // Build fails when a fixed buffer size is asked for (the default buffer works).
    bool fixed_buffer_fails = false;
    // Its streams are driven by the device (a stall is then seen): see NullStreamRecord.
    bool clocked = false;
    // Gates that opening the device, and starting, stopping and closing its streams, pass.
    std::shared_ptr<NullGate> open_gate, start_gate, stop_gate, close_gate;
};

// The state of one stream built on a NullHost, shared between the stream and the host.
struct NullStreamRecord {
    std::string device_name;
    bool output = true;
    StreamConfig config;
    SampleFormat format = SampleFormat::F32;
    std::atomic<bool> playing{false};
    std::atomic<bool> closed{false};
    DataCallback data;
    ErrorCallback error;

    // What the stream reports to its supervisor (see AudioStream::take_signals): a clocked
    // stream counts the periods rendered through it, so a test can script a stall.
    std::atomic<bool> clocked{false};
    std::atomic<uint64_t> periods{0};
    // The scheduling priority (nice) of the thread that opened it.
    int opened_at_nice = 0;
    std::atomic<uint64_t> errors{0};
    std::atomic<bool> failed{false};
    std::mutex error_mutex;
    std::optional<std::string> pending_error;
};

class NullHost : public AudioHost {
public:
    NullHost() = default;
    explicit NullHost(std::vector<NullDeviceScript> devices, std::optional<size_t> default_output = 0);

    Result<std::vector<DevicePtr>> devices() override;
    DevicePtr default_output_device() override;
    DevicePtr default_input_device() override;

    // Changes the script; existing streams are untouched.
    void set_devices(std::vector<NullDeviceScript> devices, std::optional<size_t> default_output = 0);
    void set_listing_fails(bool fails) { listing_fails_ = fails; }
    // Every stream build fails with this text while set (devices already listed included), as
    // when the sound server is gone.
    void set_build_failure(std::optional<std::string> error);

    // Every stream built so far, in build order (closed ones included).
    std::vector<std::shared_ptr<NullStreamRecord>> streams() const;
    // The last built output stream that is still open, or null.
    std::shared_ptr<NullStreamRecord> last_open_output() const;

    // Renders `frames` frames on a stream by calling its data callback once, as a device would
    // for one period; a paused or closed stream renders nothing (empty result).
    static std::vector<float> render_f32(NullStreamRecord& stream, size_t frames);
    static std::vector<int16_t> render_i16(NullStreamRecord& stream, size_t frames);
    static std::vector<int32_t> render_i32(NullStreamRecord& stream, size_t frames);
    // Reports a stream error through the stream's error callback.
    static void raise_error(NullStreamRecord& stream, const std::string& error);
    // Counts `count` errors the backend reported without ending the stream (a write that
    // failed, once per period), as a failing server does.
    static void raise_warnings(NullStreamRecord& stream, const std::string& error, uint64_t count);
    // The backend gives the stream up with this error.
    static void fail_stream(NullStreamRecord& stream, const std::string& error);

private:
    friend class NullDevice;
    mutable std::mutex mutex_;
    std::vector<DevicePtr> devices_;
    std::optional<size_t> default_output_;
    bool listing_fails_ = false;
    std::optional<std::string> build_failure_;
    std::vector<std::shared_ptr<NullStreamRecord>> streams_;
};

}  // namespace quibex_core::audio_backend
