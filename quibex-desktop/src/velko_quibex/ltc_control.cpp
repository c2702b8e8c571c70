/*
 * Runs one reader loop that turns LTC from a serial device or an audio input into the show's
 * external timecode. run_ltc_thread reads the settings and picks a capture, which stays in its own
 * loop until the run flag drops, the input ends or the settings no longer match those it started
 * with; the outer loop then reads the settings afresh. Both captures hand times over through
 * publish and give up the lock flag through unlock_and_clear. In the audio path the stream's
 * callback fills a shared buffer, which the capture loop empties on each pass.
 */
#include "velko_quibex/ltc_control.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include "drevo_ltc/decoder.hpp"
#include "quibex_core/control_protocol/timecode_input.hpp"
#include "velko_quibex/remote/worker_support.hpp"

namespace velko_quibex::ltc_control {

namespace cp = quibex_core::control_protocol;
namespace ab = quibex_core::audio_backend;
namespace dl = drevo_ltc::decoder;
using quibex_core::state::AppState;
using quibex_core::state::LtcInputMode;

namespace {

// A copy of the state fields the reader depends on, taken under one lock so that they belong
// together and can be used after it is released.
struct Settings {
    std::uint8_t source = 0;
    LtcInputMode mode = LtcInputMode::Audio;
    std::optional<std::string> device;
    float gain = 1.0f;
};

Settings read_settings(const StateHandle& state) {
    auto g = state.lock();
    return {g->timecode_source, g->ltc_input_mode, g->selected_ltc_device_name, g->ltc_input_gain};
}

const char* mode_name(LtcInputMode mode) { return mode == LtcInputMode::Serial ? "Serial" : "Audio"; }

// True while the capture may go on with the settings it started with.
bool still_wanted(const Settings& now, LtcInputMode mode, const std::string& device) {
    // The gain is not compared: the audio capture takes a new gain on its next pass without a
    // restart. A cleared device counts as a change and ends the capture.
    return now.source == kSourceLtc && now.mode == mode && now.device && *now.device == device;
}

// Time, lock flag and rate change under one hold of the lock, so others who lock the state see
// them together.
void publish(const StateHandle& state, std::uint64_t frames, float rate) {
    auto g = state.lock();
    g->set_external_timecode_from_frames(frames, rate);
    g->ltc_locked = true;
    g->ltc_detected_fps = rate;
}

// The caller holds the state's lock. The external timecode is cleared only while LTC is still the
// source, so a switch to another source does not lose its time here.
void unlock_and_clear(AppState& s) {
    s.ltc_locked = false;
    if (s.timecode_source == kSourceLtc) s.clear_external_timecode();
}

// Failed makes run_ltc_thread pause for a second before the next try; Ran lets it read the
// settings again at once.
enum class Attempt { Failed, Ran };

// ---- serial ------------------------------------------------------------------------------------

Attempt serial_capture(const std::string& path, const StateHandle& state, const RunFlag& running) {
    auto opened = open_serial(path);
    if (auto* err = std::get_if<std::string>(&opened)) {
        std::cerr << "[quibex-ltc] Serial open failed on " << path << ": " << *err << "\n";
        return Attempt::Failed;
    }
    // This function owns the descriptor from here and closes it after the loop.
    const int fd = std::get<int>(opened);
    std::cerr << "[quibex-ltc] Serial capture on " << path << "\n";
    // Kept across reads, since a read may end in the middle of a line.
    cp::SerialLineReader reader;
    std::vector<std::optional<std::string>> lines;
    std::uint8_t buf[512];
    bool ended = false;
    while (!ended) {
        lines.clear();
        pollfd p{fd, POLLIN, 0};
        // The one second limit bounds how long a silent device can delay the check of the run flag
        // and the settings.
        const int ready = poll(&p, 1, 1000);
        // POLLIN is tested first, so bytes that came in before a hang-up are still read; a hang-up
        // without data ends the capture.
        if (ready > 0 && (p.revents & POLLIN)) {
            // The descriptor is non-blocking: an error other than EIO, such as EAGAIN, just leads
            // to the next poll.
            const ssize_t n = read(fd, buf, sizeof buf);
            if (n > 0) reader.push(std::span<const std::uint8_t>(buf, static_cast<std::size_t>(n)), lines);
            else if (n == 0 || errno == EIO) ended = true;  // end of input: the device went away
        } else if (ready > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
            ended = true;
        }
        // Each line, or the empty turn when none came, ends with the settings check.
        const std::size_t turns = std::max<std::size_t>(1, lines.size());
        for (std::size_t i = 0; i < turns && !ended; ++i) {
            // Checked before each line, so when the source or device changes between two lines of
            // one read, the rest are not published.
            if (!running->load() || !still_wanted(read_settings(state), LtcInputMode::Serial, path)) {
                ended = true;
                break;
            }
            if (i >= lines.size() || !lines[i]) continue;
            const auto parsed = cp::parse_serial_ltc_line(*lines[i]);
            if (const auto* lock = std::get_if<cp::SerialLock>(&parsed)) {
                publish(state, lock->time.frames, lock->time.rate);
            } else if (std::holds_alternative<cp::SerialFree>(parsed)) {
                // A free report drops the lock; a line that parses to neither kind leaves the
                // state as it was.
                auto g = state.lock();
                unlock_and_clear(*g);
            }
        }
    }
    std::cerr << "[quibex-ltc] Serial capture stopping\n";
    close(fd);
    return Attempt::Ran;
}

// ---- audio -------------------------------------------------------------------------------------

// Mono samples from the audio callback, taken out by the reader every pass.
struct CaptureBuffer {
    // Guards the samples, which the callback appends and the capture loop swaps out.
    std::mutex mutex;
    std::vector<float> samples;
};

// Declared without a body, so a sample type with no specialisation below fails to build.
template <class T>
float to_float(T v);
template <>
float to_float<std::int16_t>(std::int16_t v) {
    // Scales to -1 up to just under 1: -32768 gives -1.0 and 16384 gives 0.5.
    return static_cast<float>(v) / 32768.0f;
}
template <>
float to_float<float>(float v) {
    return v;
}

template <class T>
void append_mono(CaptureBuffer& buffer, const ab::StreamBuffer& block) {
    // Zero channels count as one, which keeps the divisions below valid.
    const std::size_t ch = std::max<std::size_t>(1, block.channels);
    const auto* data = static_cast<const T*>(block.data);
    // One value per frame, the average of its interleaved channels: 960 samples on 2 channels give
    // 480 values. The mix is built before the mutex is taken, so the lock covers the insert only.
    std::vector<float> mono(block.samples / ch);
    for (std::size_t f = 0; f < mono.size(); ++f) {
        float sum = 0.0f;
        for (std::size_t c = 0; c < ch; ++c) sum += to_float<T>(data[f * ch + c]);
        mono[f] = sum / static_cast<float>(ch);
    }
    std::lock_guard<std::mutex> lock(buffer.mutex);
    buffer.samples.insert(buffer.samples.end(), mono.begin(), mono.end());
}

Attempt audio_capture(const std::string& name, const StateHandle& state, const RunFlag& running) {
    std::shared_ptr<ab::AudioHost> host;
    {
        auto g = state.lock();
        // The shared pointer is copied so that the device calls below run without the state's lock
        // and the host lives on through the capture.
        host = g->host;
    }
    if (!host) {
        std::cerr << "[quibex-ltc] No audio input device found\n";
        return Attempt::Failed;
    }
    ab::DevicePtr device;
    if (!name.empty()) {
        if (auto list = host->devices(); list.ok())
            for (const auto& d : list.value()) {
                if (!d->supports_input()) continue;
                auto n = d->name();
                if (n.ok() && n.value() == name) {
                    device = d;
                    break;
                }
            }
        if (!device) std::cerr << "[quibex-ltc] Audio device '" << name << "' not found, falling back to default\n";
    }
    // The name asked for is kept, and still_wanted compares against it, so running on the default
    // input does not look like a changed setting.
    if (!device) device = host->default_input_device();
    if (!device) {
        std::cerr << "[quibex-ltc] No audio input device found\n";
        return Attempt::Failed;
    }
    auto config = device->default_input_config();
    if (!config.ok()) {
        std::cerr << "[quibex-ltc] Failed to get default input config: " << config.error() << "\n";
        return Attempt::Failed;
    }
    const ab::DeviceConfig cfg = config.value();
    auto device_name = device->name();
    std::cerr << "[quibex-ltc] Audio capture: " << (device_name.ok() ? device_name.value() : std::string("Unknown"))
              << " | " << cfg.sample_rate << " Hz | " << cfg.channels << " ch | "
              << ab::sample_format_name(cfg.sample_format) << "\n";

    // The callback holds its own reference, so the buffer lasts as long as the callback does.
    auto buffer = std::make_shared<CaptureBuffer>();
    buffer->samples.reserve(16384);
    ab::DataCallback data;
    // The format decides how the callback casts the block's untyped data, so a new format needs
    // both a case here and a to_float specialisation.
    switch (cfg.sample_format) {
        case ab::SampleFormat::I16:
            data = [buffer](ab::StreamBuffer& b) { append_mono<std::int16_t>(*buffer, b); };
            break;
        case ab::SampleFormat::F32:
            data = [buffer](ab::StreamBuffer& b) { append_mono<float>(*buffer, b); };
            break;
        default:
            std::cerr << "[quibex-ltc] Unsupported sample format: " << ab::sample_format_name(cfg.sample_format)
                      << "\n";
            std::cerr << "[quibex-ltc] Failed to build audio stream: unsupported sample format\n";
            return Attempt::Failed;
    }
    auto error = [](const std::string& e) { std::cerr << "[quibex-ltc] Audio stream error: " << e << "\n"; };
    auto stream = device->build_input_stream(ab::StreamConfig{cfg.channels, cfg.sample_rate, std::nullopt},
                                             cfg.sample_format, data, error);
    if (!stream.ok()) {
        std::cerr << "[quibex-ltc] Failed to build audio stream: " << stream.error() << "\n";
        return Attempt::Failed;
    }
    std::unique_ptr<ab::AudioStream> live = stream.take();
    if (auto st = live->play(); !st.ok()) {
        std::cerr << "[quibex-ltc] Failed to start audio stream: " << st.error() << "\n";
        return Attempt::Failed;
    }

    // Timecode words run on across block borders, so the decoder, the mean and the level are kept
    // for the whole capture.
    dl::LtcAudioDecoder decoder(static_cast<float>(cfg.sample_rate));
    float mean = 0.0f;
    float level = 0.0f;
    std::vector<float> block;
    for (;;) {
        // Sleeping first lets samples gather: at 48000 Hz a pass takes up about 2400 mono samples.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!running->load()) break;
        const Settings now = read_settings(state);
        if (!still_wanted(now, LtcInputMode::Audio, name)) break;
        {
            std::lock_guard<std::mutex> lock(buffer->mutex);
            // The two vectors trade places, so the callback is held up only briefly and their
            // storage is used again.
            block.swap(buffer->samples);
            buffer->samples.clear();
        }
        if (!block.empty()) {
            float peak = 0.0f;
            for (auto& x : block) {
                // A slow running mean takes out a constant offset before the gain is applied. From
                // a mean of 0, a sample of 0.5 moves it to 0.0005 and leaves 0.4995 times the
                // gain.
                mean = 0.999f * mean + 0.001f * x;
                x = (x - mean) * now.gain;
                peak = std::max(peak, std::fabs(x));
            }
            // A peak meter with decay: from 0, a peak of 0.8 gives 0.76, and a silent block after
            // it 0.722. A pass without samples leaves the level alone.
            level = std::max(level, peak) * 0.95f;
            decoder.process_samples(block, std::chrono::steady_clock::now());
            block.clear();
            for (const auto& f : decoder.take_output())
                publish(state, f.timecode.to_abs_frames(f.rate), drevo_ltc::timecode::nominal_rate(f.rate));
        }
        auto g = state.lock();
        AppState& s = *g;
        s.ltc_input_level = std::clamp(level, 0.0f, 1.0f);
        // Comes after the publishing, so a decoder that has gone back to searching withdraws even
        // a lock set in this same pass.
        if (decoder.sync_state() == dl::SyncState::Searching) unlock_and_clear(s);
        const float period = decoder.bit_period();
        if (period > 0.0f) {
            // An LTC word has 80 bits, and the bit period is used here in samples: 48000 / (24 *
            // 80) gives 25 frames per second. A result outside 20 to 130 leaves the earlier rate
            // in place.
            const float fps = static_cast<float>(cfg.sample_rate) / (period * 80.0f);
            if (fps > 20.0f && fps < 130.0f) s.ltc_detected_fps = fps;
        }
    }
    std::cerr << "[quibex-ltc] Audio capture stopping\n";
    live.reset();
    return Attempt::Ran;
}

}  // namespace

std::variant<int, std::string> open_serial(const std::string& path) {
    // O_NONBLOCK keeps the open from waiting for a carrier signal, and O_NOCTTY keeps the device
    // from becoming the controlling terminal.
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return remote::errno_text(errno);
    if (ioctl(fd, TIOCEXCL) != 0) {
        // Saved first, because close may overwrite errno.
        const int err = errno;
        close(fd);
        return remote::errno_text(err);
    }
    termios tio{};
    if (tcgetattr(fd, &tio) != 0) {
        const int err = errno;
        close(fd);
        return remote::errno_text(err);
    }
    // Turns off line editing, echo and character translation; the flags below settle the rest,
    // such as one stop bit and no hardware flow control. CLOCAL ignores the modem lines and CREAD
    // enables receiving.
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(PARENB | CSTOPB | CSIZE | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    cfsetispeed(&tio, B115200);
    cfsetospeed(&tio, B115200);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int err = errno;
        close(fd);
        return remote::errno_text(err);
    }
    return fd;
}

void run_ltc_thread(StateHandle state, RunFlag running) {
    remote::block_signals_on_this_thread();
    // What was announced last, so that retries of the same device do not repeat the starting line.
    // It is reset while idle, so choosing LTC again prints it again.
    std::optional<std::pair<std::string, LtcInputMode>> last_started;
    while (running->load()) {
        // A failure inside one capture ends that capture only; the reader tries again.
        const Attempt a = remote::guarded_step("quibex-ltc", [&] {
            remote::test_fault_point("quibex-ltc");
            const Settings settings = read_settings(state);
            if (settings.source != kSourceLtc || !settings.device) {
                last_started.reset();
                // The idle wait happens here and the step returns Ran, so the pause for failures
                // is not added to it.
                std::this_thread::sleep_for(std::chrono::seconds(1));
                return Attempt::Ran;
            }
            const auto pair = std::make_pair(*settings.device, settings.mode);
            if (last_started != pair) {
                std::cerr << "[quibex-ltc] Starting LTC " << mode_name(settings.mode) << " on " << *settings.device
                          << "\n";
                last_started = pair;
            }
            return settings.mode == LtcInputMode::Serial ? serial_capture(*settings.device, state, running)
                                                         : audio_capture(*settings.device, state, running);
        }, Attempt::Failed);
        // Keeps a device that cannot be opened from being tried in a tight loop.
        if (a == Attempt::Failed) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::cerr << "[quibex-ltc] Thread shutting down\n";
}

void start_ltc_reader(StateHandle state, RunFlag running) {
    // Nothing can join the detached thread: it ends by itself once it sees the run flag false.
    std::thread(run_ltc_thread, std::move(state), std::move(running)).detach();
}

}  // namespace velko_quibex::ltc_control
