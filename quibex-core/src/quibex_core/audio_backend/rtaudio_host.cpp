#include "quibex_core/audio_backend/rtaudio_host.hpp"

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/audio_backend/error_slot.hpp"
#include "quibex_core/audio_backend/listing_host.hpp"
#include "quibex_core/audio_backend/jack_host.hpp"
#include "quibex_core/audio_backend/output_stream.hpp"
#include "quibex_core/audio_backend/pulse_host.hpp"

#include <alsa/asoundlib.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>
#include <pulse/context.h>
#include <pulse/mainloop.h>
#include <rtaudio/RtAudio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quibex_core::audio_backend {

namespace {

void silent_alsa_error(const char*, int, const char*, int, const char*, ...) {}

void quiet_libraries() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&silent_alsa_error); });
}

RtAudio::Api to_rt(RtApi api) {
    switch (api) {
        case RtApi::Jack: return RtAudio::UNIX_JACK;
        case RtApi::Pulse: return RtAudio::LINUX_PULSE;
        case RtApi::Alsa: return RtAudio::LINUX_ALSA;
        case RtApi::Automatic: break;
    }
    return RtAudio::UNSPECIFIED;
}

// RtAudio's PulseAudio backend lists the devices through a main loop that it keeps in a global
// of the library: two listings at once (a dialog's device list while the recorder opens its
// input) stop each other's loops, and one of them then waits for ever. Every call that lists
// the devices (counting them, reading one, finding the default, and opening a stream, which
// counts them first) is made in its turn (device_layer()), which a stuck call holds for no
// longer than the device-call limit.

std::unique_ptr<RtAudio> make_rt(RtAudio::Api api) {
    quiet_libraries();
    auto rt = std::make_unique<RtAudio>(api);
    rt->showWarnings(false);
    return rt;
}

bool api_compiled(RtAudio::Api api) {
    std::vector<RtAudio::Api> apis;
    RtAudio::getCompiledApi(apis);
    return std::find(apis.begin(), apis.end(), api) != apis.end();
}

// Whether a PulseAudio server answers where its own client library looks for one (PULSE_SERVER,
// the client configuration, the display's root window, the runtime folder with or without
// XDG_RUNTIME_DIR, the system-wide socket): a connection is made and closed, bounded; a server
// is never started by it.
bool pulse_server_reachable() {
    constexpr auto kBound = std::chrono::milliseconds(1500);
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return false;
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "quibex-server-check");
    bool ready = false;
    if (ctx && pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        const auto end = std::chrono::steady_clock::now() + kBound;
        while (std::chrono::steady_clock::now() < end) {
            const pa_context_state_t state = pa_context_get_state(ctx);
            if (state == PA_CONTEXT_READY) ready = true;
            if (ready || !PA_CONTEXT_IS_GOOD(state)) break;
            if (pa_mainloop_iterate(loop, 0, nullptr) < 0) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pa_context_disconnect(ctx);
    }
    if (ctx) pa_context_unref(ctx);
    pa_mainloop_free(loop);
    return ready;
}

std::string seconds_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

std::mutex g_notice_mutex;
std::optional<std::string> g_notice;

std::string g_last_choice;  // what the last choice said, so that looks that keep failing say it once

void set_notice(std::optional<std::string> text) {
    std::lock_guard l(g_notice_mutex);
    g_notice = std::move(text);
}

// The lines about a choice, said once until another choice is made (empty: nothing to say).
void say_choice(const std::string& lines) {
    {
        std::lock_guard l(g_notice_mutex);
        if (g_last_choice == lines) return;
        g_last_choice = lines;
    }
    if (!lines.empty()) log_line(lines);
}

// Asks a JACK server for its devices, once, on a thread of its own: true when it has one,
// false when no server answers at once (none runs), none when it did not answer in time. The
// answer is waited for within the device-call limit, and then, while a server takes
// connections (it runs, only slowly), up to `slow_wait` in all. `listening` tells whether one
// was seen to run. A call not answered is left to end on its thread.
//
// A question refused its turn was never put to the server: an earlier call holds the client
// library (a client's close the server is slow to take, after it shut the client down). While
// the server takes connections that is no reason to leave it: JACK stays the answer, and the
// output is opened on it again once the library is free.
std::optional<bool> ask_jack(std::chrono::milliseconds slow_wait, bool& listening) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
        std::optional<bool> answer;
    };
    auto shared = std::make_shared<Shared>();
    const auto start = std::chrono::steady_clock::now();
    try {
        std::thread([shared, turn = std::max(slow_wait, kDeviceCallLimit)] {
            std::optional<bool> answer;
            try {
                answer = jack_server_has_devices(turn);
            } catch (const std::exception&) {
                answer = false;
            }
            std::lock_guard l(shared->m);
            shared->done = true;
            shared->answer = answer;
            shared->cv.notify_all();
        }).detach();
    } catch (const std::exception&) {
        return false;  // no thread for the question: no server is asked
    }
    // Waited for in short steps, so that a quit meanwhile is seen.
    const auto answered_by = [&](std::chrono::steady_clock::time_point end) {
        std::unique_lock l(shared->m);
        while (!shared->done && std::chrono::steady_clock::now() < end && !device_calls_quitting())
            shared->cv.wait_for(l, std::chrono::milliseconds(20));
        return shared->done;
    };
    // Said once for as long as the library stays held: the question is asked every half second
    // while an output waits.
    static std::atomic<bool> said_held{false};
    // A little past the limit, so that a question refused its turn only at the limit (the call
    // holding it began just before) is seen as refused rather than as a server not answering.
    if (answered_by(start + kDeviceCallLimit + std::chrono::milliseconds(250))) {
        if (shared->answer) {
            said_held = false;
            return shared->answer;
        }
        listening = jack_server_listening();
        if (!listening) return false;  // no server runs: none to wait for
        if (!said_held.exchange(true))
            log_line("[quibex] the JACK client library is still held by an earlier call; the JACK server runs, so "
                     "it stays in use");
        return true;
    }
    listening = jack_server_listening();
    if (!listening || slow_wait <= kDeviceCallLimit) return std::nullopt;
    log_line("[quibex] the JACK server runs but did not answer within " + seconds_text(kDeviceCallLimit) +
             "; waiting for it up to " + seconds_text(slow_wait) + " in all");
    if (answered_by(start + slow_wait)) {
        if (shared->answer)
            log_line("[quibex] the JACK server answered after " +
                     std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::steady_clock::now() - start)
                                        .count()) +
                     " ms");
        return shared->answer;
    }
    return std::nullopt;
}

RtAudio::Api choose_api(std::chrono::milliseconds slow_wait) {
    // JACK first, asked straight through its client library (RtAudio's own JACK backend closes
    // a client from a thread of its own when the server ends, beside the program's calls into
    // that library). Asking a server that hangs must not hold up the start for long: after
    // the bound the show goes on with the next system.
    bool listening = false;
    const std::optional<bool> jack = ask_jack(slow_wait, listening);
    if (jack && *jack) {
        set_notice(std::nullopt);
        say_choice("");  // nothing to say; a later fallback is said again
        return RtAudio::UNIX_JACK;
    }
    const auto waited = listening ? std::max(slow_wait, kDeviceCallLimit) : kDeviceCallLimit;
    std::string said;
    if (!jack) said = "[quibex] the JACK server did not answer within " + seconds_text(waited) + "; it is not used";
    RtAudio::Api chosen = RtAudio::UNSPECIFIED;
    if (api_compiled(RtAudio::LINUX_PULSE) && pulse_server_reachable()) chosen = RtAudio::LINUX_PULSE;
    else if (api_compiled(RtAudio::LINUX_ALSA)) chosen = RtAudio::LINUX_ALSA;
    // A server that runs and was passed over is said on the page, not only in the log: the
    // show plays elsewhere than where its user has routed the sound.
    if (!jack && listening) {
        const std::string other = chosen == RtAudio::LINUX_PULSE ? "PulseAudio"
                                  : chosen == RtAudio::LINUX_ALSA ? "ALSA"
                                                                  : "";
        const std::string head = "The JACK server is running but did not answer within " + seconds_text(waited);
        set_notice(other.empty() ? head + ": nothing can be played until it answers."
                                 : head + ": Quibex plays through " + other +
                                       " instead. Restart Quibex once the JACK server answers to play through JACK.");
        said += "\n[quibex] a JACK server runs but is not used: playing through " + (other.empty() ? "nothing" : other);
    } else {
        set_notice(std::nullopt);
    }
    say_choice(said);
    return chosen;
}

// The real-time priority the callback asks for: above the file readers' (graph.hpp), which must
// never hold it up.
constexpr int kCallbackPriority = 10;

// The threads of this process that the PulseAudio client library names its threaded main
// loop: the one it makes for each stream (RtAudio's own, or ALSA's plugin to a PulseAudio
// server) carries what the callback writes to the server and wakes the callback when the
// server wants more.
std::vector<pid_t> sound_server_loop_threads() {
    std::vector<pid_t> tids;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "threaded-ml") continue;
        try {
            tids.push_back(static_cast<pid_t>(std::stol(task.path().filename().string())));
        } catch (const std::exception&) {
        }
    }
    std::sort(tids.begin(), tids.end());
    return tids;
}

// Raises the loop threads a stream's open made (those not in `before`) to the callback's
// priority, or a raised nice where real time is not allowed; said once where neither is. Left
// at normal priority, a loop thread kept from the CPU by a busy machine holds the callback up
// whatever the callback's own priority, and the server plays silence once its buffer runs out.
void raise_new_loop_threads(const std::vector<pid_t>& before) {
    for (const pid_t tid : sound_server_loop_threads()) {
        if (std::binary_search(before.begin(), before.end(), tid)) continue;
        sched_param param{};
        param.sched_priority = kCallbackPriority;
        if (::sched_setscheduler(tid, SCHED_FIFO, &param) == 0) continue;
        bool raised = false;
        for (const int nice : {-10, -5, -1})
            if (!raised && ::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) raised = true;
        static std::atomic<bool> said{false};
        if (!raised && !said.exchange(true))
            log_line("[quibex] the sound server's client thread runs at normal priority (neither real-time priority "
                     "nor a raised one is allowed here): a busy machine may interrupt the sound");
    }
}

// RtAudio's error callback carries no user pointer, so each open stream takes one of a fixed
// set of trampolines that forwards to its own error function.
class RtStream;
constexpr size_t kErrorSlots = 128;
std::array<std::atomic<RtStream*>, kErrorSlots> g_error_slots{};

template <size_t I>
void error_trampoline(RtAudioError::Type type, const std::string& text);

template <size_t... I>
constexpr std::array<RtAudioErrorCallback, sizeof...(I)> make_trampolines(std::index_sequence<I...>) {
    return {&error_trampoline<I>...};
}


class RtStream : public AudioStream {
public:
    RtStream(std::unique_ptr<RtAudio> rt, SampleFormat format, uint16_t channels, bool output, DataCallback data,
             ErrorCallback error)
        : rt_(std::move(rt)), format_(format), channels_(channels), output_(output), data_(std::move(data)),
          error_(std::move(error)) {}

    // Starting, stopping and closing a stream are calls into the client library too: a JACK
    // client's activation goes through that library's one global lock and signal, which it sets
    // up anew at each first activation, so two at once (a stream starting while the device
    // watch activates its client) can wait for ever or crash. Each is made in its turn.
    ~RtStream() override {
        try {
            if (rt_->isStreamOpen()) {
                // Released on a thread nothing waits for: the close waits for its turn.
                const auto turn = device_layer().take_whenever();
                if (rt_->isStreamRunning()) rt_->abortStream();
                rt_->closeStream();
            }
        } catch (const std::exception&) {
        }
        if (slot_ < kErrorSlots) g_error_slots[slot_].store(nullptr);
    }

    Status play() override {
        try {
            const auto turn = device_layer().take();
            if (!turn) return Status::failure(DeviceLayerTurns::refused_text());
            if (!rt_->isStreamRunning()) {
                rt_->startStream();
            }
        } catch (const std::exception& e) {
            return Status::failure(e.what());
        }
        return ok_status();
    }
    Status pause() override {
        try {
            const auto turn = device_layer().take();
            if (!turn) return Status::failure(DeviceLayerTurns::refused_text());
            if (rt_->isStreamRunning()) rt_->stopStream();
        } catch (const std::exception& e) {
            return Status::failure(e.what());
        }
        return ok_status();
    }
    StreamSignals take_signals() override {
        StreamSignals s;
        s.clocked = true;
        s.periods = periods_.load(std::memory_order_relaxed);
        s.errors = errors_.load(std::memory_order_relaxed);
        s.failed = failed_.load(std::memory_order_acquire);
        s.error = last_error_.take();
        if (realtime_.load(std::memory_order_acquire) == kRealtimeRefused) say_not_realtime();
        return s;
    }

    // The callback's thread asks for real-time priority once, at its first period: RtAudio
    // asks when it makes the thread, and quietly makes an ordinary one when that is refused.
    static constexpr int kRealtimeUnknown = 0, kRealtimeGranted = 1, kRealtimeRefused = 2;
    static int ask_realtime() {
        const int policy = sched_getscheduler(0);
        if (policy == SCHED_FIFO || policy == SCHED_RR) return kRealtimeGranted;
        sched_param param{};
        param.sched_priority = kCallbackPriority;
        return pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0 ? kRealtimeGranted : kRealtimeRefused;
    }
    static void say_not_realtime() {
        static std::atomic<bool> said{false};
        if (!said.exchange(true))
            log_line("[quibex] the audio callback runs without real-time priority (not allowed here): a busy machine "
                     "may interrupt the sound");
    }

    static int callback(void* out, void* in, unsigned int frames, double, RtAudioStreamStatus, void* user) {
        auto* self = static_cast<RtStream*>(user);
        if (self->periods_.fetch_add(1, std::memory_order_relaxed) == 0) {
            self->callback_thread_.store(std::this_thread::get_id(), std::memory_order_relaxed);
            self->realtime_.store(ask_realtime());
        }
        self->pace_failed_writes(frames);
        StreamBuffer buffer{self->format_, self->output_ ? out : in, size_t(frames) * self->channels_,
                            self->channels_};
        if (buffer.data && self->data_) self->data_(buffer);
        return 0;
    }

    // A write to a server that has gone fails at once, and the library asks for the next
    // period straight away: left alone, the callback's thread would spin at real-time priority
    // and run the show through seconds of its clips in a blink until the supervisor closes the
    // stream. While writes keep failing, the periods asked for since the first failure may run
    // at most 100 ms ahead of the clock; past that each waits until the clock has caught up.
    // Failed writes that come at the device's pace (underruns the library recovers from) are
    // never held up, so a loaded machine is not kept in its underruns.
    void pace_failed_writes(unsigned int frames) {
        const bool failed = write_failed_;
        write_failed_ = false;
        const unsigned rate = rate_.load(std::memory_order_relaxed);
        if (!failed || rate == 0) {
            failing_frames_ = 0;
            return;
        }
        const auto now = std::chrono::steady_clock::now();
        if (failing_frames_ == 0) failing_since_ = now;
        failing_frames_ += frames;
        const auto asked = std::chrono::microseconds(failing_frames_ * 1'000'000 / rate);
        const auto ahead = asked - std::chrono::duration_cast<std::chrono::microseconds>(now - failing_since_);
        if (ahead > std::chrono::milliseconds(100))
            std::this_thread::sleep_for(std::min<std::chrono::microseconds>(ahead - std::chrono::milliseconds(100),
                                                                             std::chrono::milliseconds(200)));
    }

    // Every report is counted for the supervisor; only the errors that end the stream go to
    // the owner's error callback (a warning, such as a failed write, can come every period).
    void report(bool fatal, const std::string& text) {
        errors_.fetch_add(1, std::memory_order_relaxed);
        last_error_.offer(text);
        // Only the callback's own thread touches the pacing state.
        if (!fatal && std::this_thread::get_id() == callback_thread_.load(std::memory_order_relaxed))
            write_failed_ = true;
        if (!fatal) return;
        failed_.store(true, std::memory_order_release);
        if (error_) error_(text);
    }

    std::unique_ptr<RtAudio> rt_;
    SampleFormat format_;
    uint16_t channels_;
    bool output_;
    DataCallback data_;
    ErrorCallback error_;
    size_t slot_ = kErrorSlots;
    std::atomic<uint64_t> periods_{0};
    std::atomic<uint64_t> errors_{0};
    std::atomic<bool> failed_{false};
    std::atomic<int> realtime_{kRealtimeUnknown};
    std::atomic<unsigned> rate_{0};  // the rate the stream was opened at
    std::atomic<std::thread::id> callback_thread_{};
    // The callback's thread only: the last write failed; the frames asked for since writes
    // began failing, and when.
    bool write_failed_ = false;
    uint64_t failing_frames_ = 0;
    std::chrono::steady_clock::time_point failing_since_{};
    ErrorSlot last_error_;
};

template <size_t I>
void error_trampoline(RtAudioError::Type type, const std::string& text) {
    if (type == RtAudioError::DEBUG_WARNING) return;
    if (RtStream* s = g_error_slots[I].load()) s->report(type != RtAudioError::WARNING, text);
}

const auto g_trampolines = make_trampolines(std::make_index_sequence<kErrorSlots>{});

// The period a stream asks for. Without a fixed size (the buffer setting left at 0) the
// device's own size is wanted, but RtAudio names none and some backends take a request of 0
// frames literally (PulseAudio then writes nothing and calls back at once, forever), so the
// request is 10 ms at the stream's rate. JACK runs at its server's period whatever is asked.
constexpr unsigned kPeriods = 4;
// The automatic buffer on PulseAudio: the server holds up to this many 10 ms periods ahead
// of the sink (the stream's maxlength, which also bounds its target length), while the
// callback still runs every period. Measured with a tone on a null sink, every core taken
// twice over by busy processes (bench/playback_load_bench, 5 s runs): 40 ms lost 20-40 % of
// the tone, 100 ms 2-17 %, 200 ms 1-7 %; the server's own player (its 2 s target) lost
// nothing, but a start would then lag by seconds. 200 ms is as much as a cart's start may lag;
// a server kept from the CPU longer than that is heard whatever the client does. With the
// client library's loop raised as well (raise_new_loop_threads), ten minutes of a looped clip
// and a long file on four CPUs taken twice over and a disk writer lost one 10 ms period, where
// the loop at normal priority let 57 gaps through (7.4 s in all, the longest 870 ms).
constexpr unsigned kPulseAutomaticPeriods = 20;
unsigned int period_frames(const StreamConfig& c) {
    if (c.buffer_frames && *c.buffer_frames > 0) return *c.buffer_frames;
    const unsigned rate = c.sample_rate ? c.sample_rate : 48000;
    return std::max(1u, rate / 100);
}

RtAudioFormat to_rt_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::I16: return RTAUDIO_SINT16;
        case SampleFormat::I32: return RTAUDIO_SINT32;
        case SampleFormat::F32: return RTAUDIO_FLOAT32;
        case SampleFormat::U8: return RTAUDIO_SINT8;
        case SampleFormat::I24: return RTAUDIO_SINT24;
        case SampleFormat::F64: return RTAUDIO_FLOAT64;
        case SampleFormat::U16: break;  // RtAudio has no unsigned 16-bit samples; refused in build()
    }
    return RTAUDIO_FLOAT32;
}

class RtDevice : public AudioDevice {
public:
    RtDevice(RtAudio::Api api, unsigned int index, RtAudio::DeviceInfo info)
        : api_(api), index_(index), info_(std::move(info)) {}

    Result<std::string> name() const override {
        if (!info_.probed) return Result<std::string>::failure("device could not be probed");
        return info_.name;
    }
    std::optional<std::string> uid() const override { return std::nullopt; }
    bool supports_output() const override { return info_.probed && info_.outputChannels > 0; }
    bool supports_input() const override { return info_.probed && info_.inputChannels > 0; }

    Result<DeviceConfig> default_output_config() const override {
        if (!supports_output()) return Result<DeviceConfig>::failure("device has no output channels");
        return DeviceConfig{uint16_t(std::min(info_.outputChannels, 2u)), rate(), SampleFormat::F32};
    }
    Result<DeviceConfig> default_input_config() const override {
        if (!supports_input()) return Result<DeviceConfig>::failure("device has no input channels");
        return DeviceConfig{uint16_t(std::min(info_.inputChannels, 2u)), rate(), SampleFormat::F32};
    }
    Result<std::vector<SupportedConfigRange>> supported_output_configs() const override {
        std::vector<SupportedConfigRange> out;
        if (!supports_output()) return out;
        const auto ch = uint16_t(std::min(info_.outputChannels, 65535u));
        for (unsigned r : info_.sampleRates) out.push_back({ch, r, r, SampleFormat::F32, std::nullopt});
        if (out.empty()) out.push_back({ch, rate(), rate(), SampleFormat::F32, std::nullopt});
        return out;
    }

    Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& c, SampleFormat f, DataCallback d,
                                                             ErrorCallback e) override {
        return build(true, c, f, std::move(d), std::move(e));
    }
    Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& c, SampleFormat f, DataCallback d,
                                                            ErrorCallback e) override {
        return build(false, c, f, std::move(d), std::move(e));
    }

private:
    unsigned rate() const {
        if (info_.preferredSampleRate) return info_.preferredSampleRate;
        if (!info_.sampleRates.empty()) return info_.sampleRates.back();
        return 48000;
    }

    Result<std::unique_ptr<AudioStream>> build(bool output, const StreamConfig& c, SampleFormat f, DataCallback d,
                                               ErrorCallback e) {
        using R = Result<std::unique_ptr<AudioStream>>;
        if (f == SampleFormat::U16) return R::failure("unsigned 16-bit samples are not supported by this host");
        try {
            const auto turn = device_layer().take();
            if (!turn) return R::failure(DeviceLayerTurns::refused_text());
            auto rt = make_rt(api_);
            // The listing may have changed since this device was seen; find it again by name.
            unsigned int id = index_;
            unsigned int count = rt->getDeviceCount();
            bool found = false;
            if (id < count && rt->getDeviceInfo(id).name == info_.name) found = true;
            for (unsigned i = 0; !found && i < count; ++i)
                if (rt->getDeviceInfo(i).name == info_.name) id = i, found = true;
            if (!found) return R::failure("device is no longer present: " + info_.name);

            auto stream = std::make_unique<RtStream>(std::move(rt), f, c.channels, output, std::move(d), std::move(e));
            size_t slot = kErrorSlots;
            for (size_t i = 0; i < kErrorSlots && slot == kErrorSlots; ++i) {
                RtStream* expected = nullptr;
                if (g_error_slots[i].compare_exchange_strong(expected, stream.get())) slot = i;
            }
            if (slot == kErrorSlots) return R::failure("too many open streams");
            stream->slot_ = slot;

            RtAudio::StreamParameters params;
            params.deviceId = id;
            params.nChannels = c.channels;
            RtAudio::StreamOptions options;
            options.streamName = "quibex";
            options.flags = RTAUDIO_SCHEDULE_REALTIME;
            options.priority = kCallbackPriority;
            // Four periods of buffering: ALSA's own default, and it bounds the PulseAudio
            // stream's latency (left to the server it grows far beyond a period). PulseAudio's
            // automatic buffer holds more (kPulseAutomaticPeriods), so a busy machine does not
            // interrupt it; a buffer the user set is taken as it is.
            const bool automatic_pulse = api_ == RtAudio::LINUX_PULSE && !(c.buffer_frames && *c.buffer_frames > 0);
            options.numberOfBuffers = automatic_pulse ? kPulseAutomaticPeriods : kPeriods;
            unsigned int frames = period_frames(c);
            const std::vector<pid_t> loops_before = sound_server_loop_threads();
            stream->rt_->openStream(output ? &params : nullptr, output ? nullptr : &params, to_rt_format(f),
                                    c.sample_rate, &frames, &RtStream::callback, stream.get(), &options,
                                    g_trampolines[slot]);
            stream->rate_.store(stream->rt_->getStreamSampleRate(), std::memory_order_relaxed);
            // Opens are made one at a time (the device layer's turn), so the loop threads that
            // appeared meanwhile are this stream's.
            raise_new_loop_threads(loops_before);
            return R(std::unique_ptr<AudioStream>(std::move(stream)));
        } catch (const std::exception& ex) {
            return R::failure(ex.what());
        }
    }

    RtAudio::Api api_;
    unsigned int index_;
    RtAudio::DeviceInfo info_;
};

class RtHost : public ListingHost {
public:
    explicit RtHost(RtAudio::Api api) : api_(api) {}

    std::string id() const override {
        switch (api_) {
            case RtAudio::UNIX_JACK: return "jack";
            case RtAudio::LINUX_PULSE: return "pulse";
            case RtAudio::LINUX_ALSA: return "alsa";
            default: return "none";
        }
    }


    // One pass over the devices, each read once (every read is a client of a JACK server).
    // The defaults are found as RtAudio finds them, without reading every device again: the
    // first device flagged as the default, else the first device; none when that device does
    // not play (or record).
    Result<DeviceListing> list_devices() override {
        using R = Result<DeviceListing>;
        try {
            const auto turn = device_layer().take();
            if (!turn) return R::failure(DeviceLayerTurns::refused_text());
            auto rt = make_rt(api_);
            DeviceListing out;
            std::optional<unsigned> flagged_output, flagged_input;
            const unsigned count = rt->getDeviceCount();
            for (unsigned i = 0; i < count; ++i) {
                auto info = rt->getDeviceInfo(i);
                if (info.isDefaultOutput && !flagged_output) flagged_output = i;
                if (info.isDefaultInput && !flagged_input) flagged_input = i;
                out.devices.push_back(std::make_shared<RtDevice>(api_, i, std::move(info)));
            }
            if (count > 0) {
                const auto& output = out.devices[flagged_output.value_or(0)];
                if (output->supports_output()) out.default_output = output;
                const auto& input = out.devices[flagged_input.value_or(0)];
                if (input->supports_input()) out.default_input = input;
            }
            return out;
        } catch (const std::exception& e) {
            return R::failure(e.what());
        }
    }

private:
    RtAudio::Api api_;
};

}  // namespace

std::optional<std::string> sound_system_notice() {
    std::lock_guard l(g_notice_mutex);
    return g_notice;
}

RtApi choose_rt_api(std::chrono::milliseconds slow_server_wait) {
    switch (choose_api(slow_server_wait)) {
        case RtAudio::UNIX_JACK: return RtApi::Jack;
        case RtAudio::LINUX_PULSE: return RtApi::Pulse;
        case RtAudio::LINUX_ALSA: return RtApi::Alsa;
        default: return RtApi::Automatic;
    }
}

std::unique_ptr<AudioHost> make_rtaudio_host(RtApi api) {
    const RtAudio::Api chosen = api == RtApi::Automatic ? choose_api(kDeviceCallLimit) : to_rt(api);
    if (chosen == RtAudio::UNIX_JACK) return make_jack_host();
    // RtAudio's own PulseAudio client cannot meet every server: one with no sink crashes it
    // (it reads the server's default sink name, null then), and sinks that share a
    // description become one device it cannot open.
    if (chosen == RtAudio::LINUX_PULSE) return make_pulse_host();
    return std::make_unique<RtHost>(chosen);
}

}  // namespace quibex_core::audio_backend
