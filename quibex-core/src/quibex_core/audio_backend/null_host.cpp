/*
 * Stands in for a sound system in memory: devices answer from a script, and nothing reaches any
 * hardware. Building a stream adds a record to the host's list, shared with the stream, which
 * marks it as playing or closed. No thread drives the callbacks: the render and raise functions
 * call them on the caller's thread, against a record. Gates let a caller hold an open, start, stop
 * or close midway and see who is waiting.
 */
#include "quibex_core/audio_backend/null_host.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

namespace quibex_core::audio_backend {

// The text after the switch is reached only by a value outside the named formats.
const char* sample_format_name(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16: return "I16";
        case SampleFormat::I32: return "I32";
        case SampleFormat::F32: return "F32";
        case SampleFormat::U8: return "U8";
        case SampleFormat::I24: return "I24";
        case SampleFormat::F64: return "F64";
        case SampleFormat::U16: return "U16";
    }
    return "?";
}

void NullGate::hold() {
    std::lock_guard l(m_);
    held_ = true;
}

// Wakes every waiting thread. One that finds the gate held again when it gets the lock goes on
// waiting.
void NullGate::release() {
    std::lock_guard l(m_);
    held_ = false;
    cv_.notify_all();
}

// Returns at once when the gate is open, and still counts as passed. The waiting count is raised
// and lowered under the lock, so others see it above zero only while a thread is kept back here or
// has yet to wake.
void NullGate::pass() {
    std::unique_lock l(m_);
    ++waiting_;
    cv_.wait(l, [&] { return !held_; });
    --waiting_;
    ++passed_;
}

int NullGate::waiting() const {
    std::lock_guard l(m_);
    return waiting_;
}

int NullGate::passed() const {
    std::lock_guard l(m_);
    return passed_;
}

namespace {

// A script without a gate for this step lets it through without waiting.
void pass(const std::shared_ptr<NullGate>& gate) {
    if (gate) gate->pass();
}

// Takes its start error and gates from the script when opened, so giving the host other devices
// later does not change a stream that is already open.
class NullStream : public AudioStream {
public:
    NullStream(std::shared_ptr<NullStreamRecord> record, const NullDeviceScript& script)
        : record_(std::move(record)), play_error_(script.play_error), start_gate_(script.start_gate),
          stop_gate_(script.stop_gate), close_gate_(script.close_gate) {}
    ~NullStream() override {
        // While this gate is held the record keeps its old state: last_open_output() still finds
        // the stream until the close goes through.
        pass(close_gate_);
        record_->playing = false;
        record_->closed = true;
    }
    Status play() override {
        // The gate comes before the scripted error, so even a start that will fail can be held. A
        // failed start leaves the playing flag as it was.
        pass(start_gate_);
        if (play_error_) return Status::failure(*play_error_);
        record_->playing = true;
        return ok_status();
    }
    Status pause() override {
        pass(stop_gate_);
        record_->playing = false;
        return ok_status();
    }
    // The counters are running totals and are not reset by reading. Only the error text is taken
    // out, so each text is handed over once; its mutex guards it against raise_warnings().
    StreamSignals take_signals() override {
        StreamSignals s;
        s.clocked = record_->clocked.load();
        s.periods = record_->periods.load();
        s.errors = record_->errors.load();
        s.failed = record_->failed.load();
        std::lock_guard lock(record_->error_mutex);
        s.error = std::exchange(record_->pending_error, std::nullopt);
        return s;
    }

private:
    std::shared_ptr<NullStreamRecord> record_;
    std::optional<std::string> play_error_;
    std::shared_ptr<NullGate> start_gate_, stop_gate_, close_gate_;
};

}  // namespace

// Keeps a plain pointer to the host, whose mutex, failure setting and stream list build() uses, so
// the host must outlive any device still used to open streams.
class NullDevice : public AudioDevice {
public:
    NullDevice(NullHost* host, NullDeviceScript script) : host_(host), script_(std::move(script)) {}

    Result<std::string> name() const override {
        if (script_.name_fails) return Result<std::string>::failure("device name unavailable");
        return script_.name;
    }
    std::optional<std::string> uid() const override { return script_.uid; }
    bool supports_output() const override { return script_.output; }
    bool supports_input() const override { return script_.input; }
    Result<DeviceConfig> default_output_config() const override {
        if (!script_.output || script_.default_config_fails)
            return Result<DeviceConfig>::failure("no default output configuration");
        return script_.default_config;
    }
    Result<std::vector<SupportedConfigRange>> supported_output_configs() const override {
        using R = Result<std::vector<SupportedConfigRange>>;
        if (script_.supported_fails) return R::failure("supported configurations unavailable");
        // A scripted list is returned as it is. Otherwise the default configuration becomes one
        // range with equal ends: 48000 gives 48000-48000 with the default's channels and format.
        if (!script_.supported.empty()) return script_.supported;
        if (!script_.output) return std::vector<SupportedConfigRange>{};
        const auto& d = script_.default_config;
        return std::vector<SupportedConfigRange>{{d.channels, d.sample_rate, d.sample_rate, d.sample_format, std::nullopt}};
    }
    Result<DeviceConfig> default_input_config() const override {
        if (!script_.input) return Result<DeviceConfig>::failure("no default input configuration");
        // Input shares the output's default configuration; the flag that makes the output default
        // fail is not looked at here.
        return script_.default_config;
    }
    Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& config, SampleFormat format,
                                                             DataCallback data, ErrorCallback error) override {
        return build(true, config, format, std::move(data), std::move(error));
    }
    Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& config, SampleFormat format,
                                                            DataCallback data, ErrorCallback error) override {
        return build(false, config, format, std::move(data), std::move(error));
    }

private:
    // The checks run in a fixed order, and the first that applies gives the error. A record is
    // made only after all have passed, so a refused build leaves no trace in the host's list.
    Result<std::unique_ptr<AudioStream>> build(bool output, const StreamConfig& config, SampleFormat format,
                                               DataCallback data, ErrorCallback error) {
        using R = Result<std::unique_ptr<AudioStream>>;
        if (output ? !script_.output : !script_.input) return R::failure("device does not support this direction");
        // Waits without the host's mutex, so the host can still be listed or changed while an open
        // is held. The host-wide failure is read after the gate and can thus be set during the
        // wait.
        pass(script_.open_gate);
        if (script_.build_error) return R::failure(*script_.build_error);
        {
            std::lock_guard lock(host_->mutex_);
            if (host_->build_failure_) return R::failure(*host_->build_failure_);
        }
        // Only a request for a set buffer size is refused; the same configuration without one can
        // still open.
        if (script_.fixed_buffer_fails && config.buffer_frames) return R::failure("buffer size not supported");
        const auto& bad = script_.build_fails_for_channels;
        if (std::find(bad.begin(), bad.end(), config.channels) != bad.end())
            return R::failure("configuration not supported");
        auto record = std::make_shared<NullStreamRecord>();
        record->device_name = script_.name;
        record->output = output;
        record->config = config;
        record->format = format;
        record->data = std::move(data);
        record->error = std::move(error);
        record->clocked = script_.clocked;
        // On Linux this reads the nice value of the calling thread alone, the one that opens the
        // stream.
        record->opened_at_nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        {
            std::lock_guard lock(host_->mutex_);
            // The record stays listed after its stream is closed, which only sets a flag in it.
            host_->streams_.push_back(record);
        }
        return R(std::unique_ptr<AudioStream>(new NullStream(record, script_)));
    }

    NullHost* host_;
    NullDeviceScript script_;
};

NullHost::NullHost(std::vector<NullDeviceScript> devices, std::optional<size_t> default_output) {
    set_devices(std::move(devices), default_output);
}

// Devices handed out earlier live on with their own scripts as long as someone holds them; only
// the host's list is replaced. Stream records are kept.
void NullHost::set_devices(std::vector<NullDeviceScript> devices, std::optional<size_t> default_output) {
    std::lock_guard lock(mutex_);
    devices_.clear();
    for (auto& d : devices) devices_.push_back(std::make_shared<NullDevice>(this, std::move(d)));
    default_output_ = default_output;
}

// Applies to builds on every device of this host until it is set to nothing again.
void NullHost::set_build_failure(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    build_failure_ = std::move(error);
}

Result<std::vector<DevicePtr>> NullHost::devices() {
    std::lock_guard lock(mutex_);
    if (listing_fails_) return Result<std::vector<DevicePtr>>::failure("device listing failed");
    return devices_;
}

DevicePtr NullHost::default_output_device() {
    std::lock_guard lock(mutex_);
    // An index past the end of the list counts as no default device.
    if (!default_output_ || *default_output_ >= devices_.size()) return nullptr;
    return devices_[*default_output_];
}

DevicePtr NullHost::default_input_device() {
    std::lock_guard lock(mutex_);
    for (auto& d : devices_)
        if (d->supports_input()) return d;
    return nullptr;
}

std::vector<std::shared_ptr<NullStreamRecord>> NullHost::streams() const {
    std::lock_guard lock(mutex_);
    return streams_;
}

// Searches from the newest back. The stream found is open but need not be playing.
std::shared_ptr<NullStreamRecord> NullHost::last_open_output() const {
    std::lock_guard lock(mutex_);
    for (auto it = streams_.rbegin(); it != streams_.rend(); ++it)
        if ((*it)->output && !(*it)->closed) return *it;
    return nullptr;
}

namespace {
template <class T>
std::vector<T> render_as(NullStreamRecord& stream, size_t frames, SampleFormat expect) {
    // An empty result means the callback was not run: the stream is closed, not playing, of
    // another sample type or without a callback.
    if (stream.closed || !stream.playing || stream.format != expect || !stream.data) return {};
    // Holds every channel, zeroed: 256 frames of a stereo stream are 512 samples.
    std::vector<T> out(frames * stream.config.channels);
    StreamBuffer buffer{stream.format, out.data(), out.size(), stream.config.channels};
    stream.periods.fetch_add(1);
    stream.data(buffer);
    return out;
}
}  // namespace

std::vector<float> NullHost::render_f32(NullStreamRecord& s, size_t frames) {
    return render_as<float>(s, frames, SampleFormat::F32);
}
std::vector<int16_t> NullHost::render_i16(NullStreamRecord& s, size_t frames) {
    return render_as<int16_t>(s, frames, SampleFormat::I16);
}
std::vector<int32_t> NullHost::render_i32(NullStreamRecord& s, size_t frames) {
    return render_as<int32_t>(s, frames, SampleFormat::I32);
}
void NullHost::raise_error(NullStreamRecord& s, const std::string& error) {
    // The text and count are stored before the callback runs, so a handler that reads the stream's
    // signals finds this error there.
    raise_warnings(s, error, 1);
    if (s.error) s.error(error);
}
// Raises the count without calling the error callback. Only the newest text is kept: five warnings
// add 5 to the count and leave one text.
void NullHost::raise_warnings(NullStreamRecord& s, const std::string& error, uint64_t count) {
    {
        std::lock_guard lock(s.error_mutex);
        s.pending_error = error;
    }
    s.errors.fetch_add(count);
}
void NullHost::fail_stream(NullStreamRecord& s, const std::string& error) {
    // Set before the error is raised, so the error callback already sees the stream as failed.
    s.failed.store(true);
    raise_error(s, error);
}

}  // namespace quibex_core::audio_backend
