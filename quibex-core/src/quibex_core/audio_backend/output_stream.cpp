/*
 * Opens output streams and turns mixer audio into the sample type a device takes. The two finders
 * at the end choose a device, have the buffer length worked out in frames, and call
 * OutputStream::open, which connects device, supervisor and mixer. From then on the stream's data
 * callback, a MixerPump, renders the mixer into each device buffer. Failures while opening go
 * through open_line, which a per-thread flag can silence, while errors of a running stream go
 * straight to log_line.
 */
#include "quibex_core/audio_backend/output_stream.hpp"

#include <cmath>
#include <cstdio>
#include <iostream>

#include "quibex_core/audio_backend/open_line.hpp"

namespace quibex_core::audio_backend {

// The newline is joined on first so that text and line end go out in one fwrite, and another
// thread's line cannot land between them.
void log_line(const std::string& line) {
    const std::string whole = line + "\n";
    std::fwrite(whole.data(), 1, whole.size(), stderr);
    std::fflush(stderr);
}

// The scale is 32767, so 0.5 becomes 16383.5 and rounds to 16384. Only input at or below -1
// reaches -32768, through the early return.
int16_t f32_to_i16(float x) {
    if (x >= 1.0f) return 32767;
    if (x <= -1.0f) return -32768;
    const long v = std::lround(static_cast<double>(x) * 32767.0);
    return static_cast<int16_t>(std::clamp<long>(v, -32768, 32767));
}

// The scale is 2^31, so 0.5 gives 1073741824. NaN becomes 0, and both limits are tested before the
// cast, because casting a double outside the range of int32_t is undefined.
int32_t f32_to_i32(float x) {
    if (x >= 1.0f) return 2147483647;
    const double v = std::round(static_cast<double>(x) * 2147483648.0);
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return -2147483647 - 1;
    return static_cast<int32_t>(v);
}

namespace {
constexpr size_t kScratchFrames = 8192;
}

// A channel count of 0 is raised to 1, since the callback divides by it. The scratch buffer is
// sized here so that the callback itself need not allocate it.
MixerPump::MixerPump(playback::Mixer mixer, uint16_t channels)
    : mixer_(std::move(mixer)), channels_(std::max<uint16_t>(channels, 1)), scratch_(kScratchFrames * channels_) {}

void MixerPump::operator()(StreamBuffer& buffer) {
    const size_t ch = channels_;
    const size_t frames = buffer.samples / ch;
    buffer.sounding = buffer.stopped = false;
    // Collects the notes of several render calls: one chunk that sounded or stopped marks the
    // whole buffer.
    auto tell = [&](const playback::RenderNote& note) {
        buffer.sounding = buffer.sounding || note.sounding;
        buffer.stopped = buffer.stopped || note.stopped;
    };
    // Float audio is rendered straight into the device buffer, and only this path hands the mixer
    // buffer.held, so only float streams can have held audio rewritten.
    if (buffer.format == SampleFormat::F32) {
        tell(mixer_.render(static_cast<float*>(buffer.data), frames, buffer.held));
        return;
    }
    // Integer formats go through scratch in chunks: 20000 frames are rendered as 8192, 8192 and
    // 3616.
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min(kScratchFrames, frames - done);
        tell(mixer_.render(scratch_.data(), n));
        for (size_t i = 0; i < n * ch; ++i) {
            const size_t at = done * ch + i;
            switch (buffer.format) {
                case SampleFormat::I16: static_cast<int16_t*>(buffer.data)[at] = f32_to_i16(scratch_[i]); break;
                case SampleFormat::I32: static_cast<int32_t*>(buffer.data)[at] = f32_to_i32(scratch_[i]); break;
                default: break;
            }
        }
        done += n;
    }
}

Result<std::unique_ptr<OutputStream>> OutputStream::open(const DevicePtr& device, std::optional<uint32_t> buffer_frames) {
    using R = Result<std::unique_ptr<OutputStream>>;
    if (!device) return R::failure("no device");
    auto config = device->default_output_config();
    if (!config) return R::failure(config.error());
    const DeviceConfig cfg = config.value();
    // Formats other than I16 and I32 are opened as F32, because MixerPump writes only these three.
    const SampleFormat format =
        cfg.sample_format == SampleFormat::I16 || cfg.sample_format == SampleFormat::I32 ? cfg.sample_format
                                                                                       : SampleFormat::F32;
    playback::Mixer mixer(cfg.channels, cfg.sample_rate == 0 ? 48000 : cfg.sample_rate);
    auto name = device->name();
    std::string device_name = name ? name.value() : std::string();
    auto stream = SupervisedStream::build_output(
        device, StreamConfig{cfg.channels, cfg.sample_rate, buffer_frames}, format, MixerPump(mixer, cfg.channels),
        [](const std::string& error) { log_line("[quibex] audio stream error: " + error); }, device_name);
    if (!stream) return R::failure(stream.error());
    // Pacing is set before play(), so the mixer knows whether the device drives the stream by the
    // time it is started.
    mixer.set_paced(stream.value()->device_driven());
    if (auto played = stream.value()->play(); !played) return R::failure(played.error());
    return R(std::unique_ptr<OutputStream>(new OutputStream(stream.take(), std::move(mixer), cfg, std::move(device_name))));
}

Result<std::unique_ptr<OutputStream>> OutputStream::open_default(AudioHost& host) {
    auto device = host.default_output_device();
    if (!device) return Result<std::unique_ptr<OutputStream>>::failure("no default output device available");
    return open(device, std::nullopt);
}

// The stream's pump draws from the mixer, so the stream must go first. Left to the members' own
// destruction, mixer_ would go before stream_, as it is declared after it.
OutputStream::~OutputStream() {
    if (stream_) stream_->pause();
    stream_.reset();
    mixer_.close();
}

std::optional<uint32_t> device_buffer_frames(const AudioDevice& device, uint32_t ms) {
    if (ms == 0) return std::nullopt;
    auto config = device.default_output_config();
    if (!config) return std::nullopt;
    // The product is taken in 64 bits so that it cannot overflow: 20 ms at 44100 Hz gives 882
    // frames. The result is at least one frame.
    const uint64_t f = std::max<uint64_t>(1, static_cast<uint64_t>(ms) * config.value().sample_rate / 1000);
    uint32_t frames = static_cast<uint32_t>(std::min<uint64_t>(f, UINT32_MAX));
    auto supported = device.supported_output_configs();
    if (!supported || supported.value().empty()) return frames;
    const auto& first = supported.value().front();
    if (!first.buffer_size) return frames;
    // A range whose minimum exceeds its maximum is read with the two swapped.
    const uint32_t lo = std::min(first.buffer_size->min, first.buffer_size->max);
    const uint32_t hi = std::max(first.buffer_size->min, first.buffer_size->max);
    // Only the first supported range counts. With a range of 1024 to 4096, the 882 frames above
    // become 1024.
    return std::clamp(frames, lo, hi);
}

namespace {
thread_local bool t_quiet_opens = false;
}  // namespace

void open_line(const std::string& line) {
    if (!t_quiet_opens) log_line(line);
}

// The earlier value is kept and put back, so nested guards work: when an inner one ends, the
// thread stays quiet until the outer one ends.
QuietOpens::QuietOpens() : was_(t_quiet_opens) { t_quiet_opens = true; }
QuietOpens::~QuietOpens() { t_quiet_opens = was_; }

namespace {
// The device must not be null, as it is dereferenced before OutputStream::open can check it.
Result<std::unique_ptr<OutputStream>> open_with_buffer(const DevicePtr& device, uint32_t ms) {
    return OutputStream::open(device, device_buffer_frames(*device, ms));
}
}  // namespace

std::optional<OutputStreamPtr> open_default_stream(AudioHost& host, uint32_t ms) {
    if (ms != 0) {
        // Without a device or a readable configuration the sized attempt is skipped, and the plain
        // open below reports the failure.
        if (auto device = host.default_output_device(); device && device->default_output_config()) {
            auto opened = open_with_buffer(device, ms);
            if (opened) return opened.take();
            open_line("[quibex] default stream with " + std::to_string(ms) + " ms buffer failed: " + opened.error() +
                     "; retrying with default buffer");
        }
    }
    auto fallback = OutputStream::open_default(host);
    if (fallback) return fallback.take();
    open_line("[quibex] default audio stream open failed: " + fallback.error());
    return std::nullopt;
}

// An exact name wins, then a device whose name changed between two listings, then a partial match.
// The first device chosen by any pass is the only one tried: if it fails to open, the result is
// empty.
std::optional<OutputStreamPtr> open_named_stream(AudioHost& host, const std::string& requested, uint32_t ms) {
    struct Remembered {
        std::string name;
        std::optional<std::string> uid;
        DevicePtr device;
    };
    std::vector<Remembered> remembered;

    // Pass 1: exact name; a match that fails ends the search.
    if (auto listed = host.devices()) {
        for (auto& device : listed.value()) {
            if (!device->supports_output()) continue;
            auto name = device->name();
            if (!name) continue;
            if (name.value() == requested) {
                auto opened = open_with_buffer(device, ms);
                if (opened) return opened.take();
                open_line("[quibex] open stream for " + requested + ": " + opened.error());
                return std::nullopt;
            }
            // Only outputs with a readable name that differs from the request are kept, so the
            // later passes run only when the first listing held no exact match.
            remembered.push_back({name.value(), device->uid(), device});
        }
    }
    // Pass 2: the same name in a second listing, matched to a remembered device by identifier.
    if (auto listed = host.devices()) {
        for (auto& device : listed.value()) {
            if (!device->supports_output()) continue;
            auto name = device->name();
            if (!name || name.value() != requested) continue;
            auto uid = device->uid();
            if (uid) {
                // Covers a device renamed in between: listed first as "A" and now under the
                // requested name with the same uid, it is opened through the pointer from the
                // first listing.
                for (auto it = remembered.begin(); it != remembered.end(); ++it) {
                    if (it->uid != uid) continue;
                    Remembered match = std::move(*it);
                    remembered.erase(it);
                    auto opened = open_with_buffer(match.device, ms);
                    if (opened) return opened.take();
                    open_line("[quibex] open stream for " + requested + " (matched " + match.name + "): " +
                             opened.error());
                    return std::nullopt;
                }
            }
            // Only the first device with the requested name is looked at; without a known uid the
            // search goes on to the partial match.
            break;
        }
    }
    // Pass 3: the first remembered device whose name contains the requested one.
    for (auto& r : remembered) {
        // The match is case-sensitive and follows listing order: "USB" finds "My USB DAC" but not
        // "usb dac". An empty request matches the first remembered device.
        if (r.name.find(requested) == std::string::npos) continue;
        auto opened = open_with_buffer(r.device, ms);
        if (opened) return opened.take();
        open_line("[quibex] open stream for " + requested + " (matched " + r.name + "): " + opened.error());
        return std::nullopt;
    }
    open_line("[quibex] audio device not found: " + requested);
    return std::nullopt;
}

}  // namespace quibex_core::audio_backend
