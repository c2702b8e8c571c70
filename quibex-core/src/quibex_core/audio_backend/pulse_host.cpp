#include "quibex_core/audio_backend/pulse_host.hpp"

#include <pthread.h>
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/stream.h>
#include <pulse/thread-mainloop.h>
#include <sched.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <thread>

#include "quibex_core/audio_backend/error_slot.hpp"
#include "quibex_core/audio_backend/listing_host.hpp"
#include "quibex_core/audio_backend/output_stream.hpp"

namespace quibex_core::audio_backend {

namespace {

using Clock = std::chrono::steady_clock;

// The real-time priority the callback's thread asks for: the same as on the other hosts, above
// the file readers'.
constexpr int kCallbackPriority = 10;

// How many periods the server holds ahead of the sink. With the automatic buffer the server
// holds 200 ms (20 periods of 10 ms), as much as a cart's start may lag, so a busy machine does
// not interrupt the sound; a buffer the user set is held four times over, as on the other hosts.
constexpr unsigned kAutomaticPeriods = 20;
constexpr unsigned kSetPeriods = 4;

// With the automatic buffer the server is given kStartAhead to hold from the stream's start: its
// own thread kept from the CPU on a busy machine asks for nothing for up to a second, and the
// first such hold-up would find no more than the automatic buffer if the headroom came only once
// the server had fallen behind. What it holds costs a change nothing (it is written over, see
// kPlaceMargin). Given less than the most (two seconds, as the server's own player keeps), it is
// given more once it has shown that it falls behind: after it ran out of audio that was
// sounding, at once the most; after it asked late, with half of what it held gone, twice as
// much. After kShrinkAfter without either, half as much again, down to what it started with.
constexpr std::chrono::milliseconds kMostAhead{2000};
constexpr std::chrono::milliseconds kStartAhead = kMostAhead;
constexpr std::chrono::seconds kShrinkAfter{600};

// While it is given more than the automatic buffer, what it holds is kept here too (see
// playback::HeldAudio): what begins is written over it from this far past what the sink plays,
// and heard at once; a voice that plays out counts as playing until its end is heard.
constexpr std::chrono::milliseconds kPlaceMargin{50};
// How many players sounding at once each keep what is held of them apart, so that a stop, a
// pause or a new level of any of them is heard at once. One more sounding beside as many is held
// no further ahead than the automatic buffer, so that its stop or new level is heard as soon as
// it would be without the headroom (a lane costs seconds of audio, sized when the output opens).
constexpr size_t kLanes = 8;

// How long opening an output waits at most for the server to begin playing it: more than a
// sink's usual two seconds of latency, within what the owner waits for an open.
constexpr std::chrono::milliseconds kStartWait{2500};

// How often at most the log is told that the server ran out of an output's audio.
constexpr std::chrono::seconds kShortTellEvery{10};

// One question to the server on a main loop of its own, run on the caller's thread until the
// answer is in or the bound has passed.
struct Asking {
    PulseInventory inventory;
    int pending = 0;
};

void on_server_info(pa_context*, const pa_server_info* info, void* user) {
    auto* a = static_cast<Asking*>(user);
    // A server with no sink (or no source) names none: the name is null then.
    if (info && info->default_sink_name && *info->default_sink_name)
        a->inventory.default_sink = info->default_sink_name;
    if (info && info->default_source_name && *info->default_source_name)
        a->inventory.default_source = info->default_source_name;
    --a->pending;
}

PulseEndpoint endpoint(const char* name, const char* description, const pa_sample_spec& spec) {
    PulseEndpoint e;
    e.name = name ? name : "";
    e.description = description && *description ? description : e.name;
    e.channels = spec.channels;
    e.rate = spec.rate;
    return e;
}

void on_sink(pa_context*, const pa_sink_info* info, int eol, void* user) {
    auto* a = static_cast<Asking*>(user);
    if (eol != 0) {
        --a->pending;
        return;
    }
    if (info && info->name) a->inventory.sinks.push_back(endpoint(info->name, info->description, info->sample_spec));
}

void on_source(pa_context*, const pa_source_info* info, int eol, void* user) {
    auto* a = static_cast<Asking*>(user);
    if (eol != 0) {
        --a->pending;
        return;
    }
    if (info && info->name)
        a->inventory.sources.push_back(endpoint(info->name, info->description, info->sample_spec));
}

// Waits for the loop's next event, at most until `end`; false once the bound has passed or
// the loop failed.
bool run_until(pa_mainloop* loop, Clock::time_point end) {
    const auto now = Clock::now();
    if (now >= end) return false;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(end - now).count();
    if (pa_mainloop_prepare(loop, static_cast<int>(std::min<long long>(left, 100'000))) < 0) return false;
    if (pa_mainloop_poll(loop) < 0) return false;
    return pa_mainloop_dispatch(loop) >= 0;
}


std::optional<pa_sample_format_t> pulse_format(SampleFormat f) {
    switch (f) {
        case SampleFormat::F32: return PA_SAMPLE_FLOAT32NE;
        case SampleFormat::I16: return PA_SAMPLE_S16NE;
        case SampleFormat::I32: return PA_SAMPLE_S32NE;
        default: return std::nullopt;
    }
}

// One stream: its own client, main loop and stream, and what the loop's thread uses.
class PulseStream : public AudioStream {
public:
    PulseStream(bool output, SampleFormat format, uint16_t channels, DataCallback data, ErrorCallback error)
        : output_(output), format_(format), channels_(channels), data_(std::move(data)), error_(std::move(error)) {}

    ~PulseStream() override {
        if (!loop_) return;
        pa_threaded_mainloop_lock(loop_);
        if (stream_) {
            pa_stream_set_state_callback(stream_, nullptr, nullptr);
            pa_stream_set_write_callback(stream_, nullptr, nullptr);
            pa_stream_set_read_callback(stream_, nullptr, nullptr);
            pa_stream_disconnect(stream_);
            pa_stream_unref(stream_);
        }
        if (context_) {
            pa_context_set_state_callback(context_, nullptr, nullptr);
            pa_context_disconnect(context_);
            pa_context_unref(context_);
        }
        pa_threaded_mainloop_unlock(loop_);
        pa_threaded_mainloop_stop(loop_);
        pa_threaded_mainloop_free(loop_);
    }

    // Connects to the server and opens the stream on `device` (paused), each step bounded.
    Status open(const std::string& device, uint32_t rate, uint32_t period_frames, unsigned periods) {
        const auto format = pulse_format(format_);
        if (!format) return Status::failure(std::string(sample_format_name(format_)) + " samples are not supported by this host");
        const size_t sample_bytes = format_ == SampleFormat::I16 ? 2 : 4;
        device_ = device;
        buffer_ms_ = rate ? unsigned(uint64_t(period_frames) * periods * 1000 / rate) : 0;
        period_samples_ = size_t(period_frames) * channels_;
        period_bytes_ = period_samples_ * sample_bytes;
        scratch_.assign(period_bytes_, 0);
        rate_ = rate;
        base_bytes_ = period_bytes_ * periods;
        // Only the automatic buffer is given more: a buffer the user set is what the user asked
        // for. Only what is written as 32-bit float can be held and added to.
        adaptive_ = output_ && periods == kAutomaticPeriods && rate > 0 && format_ == SampleFormat::F32;
        const auto whole_periods = [&](std::chrono::milliseconds ahead) {
            return std::max(base_bytes_, size_t(uint64_t(rate) * ahead.count() / 1000) / period_frames * period_bytes_);
        };
        most_bytes_ = adaptive_ ? whole_periods(kMostAhead) : base_bytes_;
        start_bytes_ = adaptive_ ? std::min(whole_periods(kStartAhead), most_bytes_) : base_bytes_;
        target_bytes_ = start_bytes_;
        target_ms_.store(ms_of(target_bytes_), std::memory_order_relaxed);
        told_target_ms_ = ms_of(target_bytes_);
        most_ms_ = ms_of(most_bytes_);
        changed_at_ = Clock::now();
        loop_ = pa_threaded_mainloop_new();
        if (!loop_) return Status::failure("the PulseAudio client could not start");
        context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "quibex");
        if (!context_) return Status::failure("the PulseAudio client could not start");
        pa_context_set_state_callback(context_, &PulseStream::on_context_state, this);
        if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return Status::failure("no PulseAudio server answers");
        if (pa_threaded_mainloop_start(loop_) < 0) return Status::failure("the PulseAudio client could not start");
        const auto end = Clock::now() + kDeviceCallLimit;
        // The loop's thread raises itself before any period is asked for.
        pa_threaded_mainloop_lock(loop_);
        pa_threaded_mainloop_once_unlocked(loop_, &PulseStream::raise_loop_thread, this);
        pa_threaded_mainloop_unlock(loop_);
        if (!wait_for([this] { return realtime_.load(std::memory_order_acquire) != kRealtimeUnknown; }, end))
            return Status::failure("no PulseAudio server answers");
        if (!wait_for([this] {
                const auto s = pa_context_get_state(context_);
                return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
            }, end) ||
            context_state() != PA_CONTEXT_READY)
            return Status::failure("no PulseAudio server answers");
        // What an output holds ahead is some megabytes to clear: it is made once a server has
        // answered, so that the tries to reopen while the server is away cost next to nothing.
        if (adaptive_) {
            size_t frames = 1;
            while (frames < (most_bytes_ + 4 * base_bytes_) / (period_bytes_ / period_frames)) frames <<= 1;
            held_ring_.assign(frames * channels_, 0.0f);
            lane_audio_.assign(frames * channels_ * kLanes, 0.0f);
            lane_level_.assign(frames * kLanes, 0.0f);
            held_.ring = held_ring_.data();
            held_.frames = frames;
            held_.lane_audio = lane_audio_.data();
            held_.lane_level = lane_level_.data();
            held_.lanes = kLanes;
            frame_bytes_ = period_bytes_ / period_frames;
            margin_frames_ = uint64_t(rate) * kPlaceMargin.count() / 1000;
            held_.shallow = base_bytes_ / frame_bytes_;
        }


        pa_sample_spec spec{*format, rate, static_cast<uint8_t>(channels_)};
        pa_channel_map map;
        if (!pa_channel_map_init_auto(&map, channels_, PA_CHANNEL_MAP_DEFAULT))
            pa_channel_map_init_extend(&map, channels_, PA_CHANNEL_MAP_DEFAULT);
        if (!pa_sample_spec_valid(&spec)) return Status::failure("the PulseAudio server takes no stream of this shape");
        {
            pa_threaded_mainloop_lock(loop_);
            stream_ = pa_stream_new(context_, output_ ? "quibex" : "quibex input", &spec, &map);
            if (stream_) {
                pa_stream_set_state_callback(stream_, &PulseStream::on_stream_state, this);
                pa_buffer_attr attr{};
                // An output starts at once (silent until play()), so that the server begins to
                // take its audio while it opens; an input starts paused.
                // A queue that may be rewritten follows how far the sink plays behind what it
                // has taken from the stream (see on_write). It asks early: the server then keeps
                // the seconds it is given in the stream's own queue and runs the sink only a
                // request ahead (see playback_attr), where a latency adjusted to the queue would
                // have the sink run half of it ahead, and a stream's first audio wait that long.
                const auto flags = static_cast<pa_stream_flags_t>(
                    (output_ ? 0 : PA_STREAM_START_CORKED) |
                    (adaptive_ ? PA_STREAM_EARLY_REQUESTS | PA_STREAM_AUTO_TIMING_UPDATE | PA_STREAM_INTERPOLATE_TIMING
                               : PA_STREAM_ADJUST_LATENCY));
                int r = 0;
                if (output_) {
                    pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
                    pa_stream_set_started_callback(stream_, &PulseStream::on_started, this);
                    pa_stream_set_underflow_callback(stream_, &PulseStream::on_underflow, this);
                    attr = playback_attr();
                    r = pa_stream_connect_playback(stream_, device.c_str(), &attr, flags, nullptr, nullptr);
                } else {
                    pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
                    attr.maxlength = static_cast<uint32_t>(-1);
                    attr.fragsize = static_cast<uint32_t>(period_bytes_);
                    attr.tlength = attr.minreq = attr.prebuf = static_cast<uint32_t>(-1);
                    r = pa_stream_connect_record(stream_, device.c_str(), &attr, flags);
                }
                if (r < 0) {
                    pa_threaded_mainloop_unlock(loop_);
                    return Status::failure(std::string("the PulseAudio stream could not be opened: ") +
                                           pa_strerror(pa_context_errno(context_)));
                }
            }
            pa_threaded_mainloop_unlock(loop_);
            if (!stream_) return Status::failure("the PulseAudio stream could not be made");
        }
        if (!wait_for([this] {
                const auto s = pa_stream_get_state(stream_);
                return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
            }, end))
            return Status::failure("the PulseAudio server did not open the stream in time");
        pa_threaded_mainloop_lock(loop_);
        const bool ready = pa_stream_get_state(stream_) == PA_STREAM_READY;
        const std::string why = ready ? std::string() : pa_strerror(pa_context_errno(context_));
        pa_threaded_mainloop_unlock(loop_);
        if (!ready) return Status::failure("the PulseAudio stream could not be opened on " + device + ": " + why);
        // A server may hold a new output's first audio back for a while before it plays it (a
        // sink that has no stream to play works ahead by up to its whole latency, two seconds on
        // a null sink, and takes a new stream only once that has passed). Meanwhile it asks for
        // nothing, so a stream handed over then would look stalled and refuse its first starts
        // although they would be heard a moment later. The stream is handed over once the server
        // plays it, fed silence until then; a server that takes longer than the bound is left to
        // the owner's watch.
        if (output_) {
            const auto started_by = std::max(end, Clock::now() + kStartWait);
            wait_for([this] {
                return started_.load(std::memory_order_acquire) || !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_));
            }, started_by);
        }
        opened_.store(true, std::memory_order_release);
        if (failed_.load(std::memory_order_acquire)) return Status::failure("the PulseAudio server has ended the stream");
        return ok_status();
    }

    Status play() override { return cork(false); }
    Status pause() override { return cork(true); }

    StreamSignals take_signals() override {
        StreamSignals s;
        s.clocked = true;
        s.periods = periods_.load(std::memory_order_relaxed);
        s.errors = errors_.load(std::memory_order_relaxed);
        s.failed = failed_.load(std::memory_order_acquire);
        s.error = last_error_.take();
        if (realtime_.load(std::memory_order_acquire) == kRealtimeRefused) {
            static std::atomic<bool> said{false};
            if (!said.exchange(true))
                log_line("[quibex] the audio callback runs without real-time priority (not allowed here): a busy "
                         "machine may interrupt the sound");
        }
        tell_ran_short();
        if (output_) tell_held_ahead();
        return s;
    }

private:
    // What the server is asked to hold of an output. A queue that may grow has room to: the
    // server keeps it up to its own bound. Playing begins once one write's worth is there (a
    // write never gives more than the automatic buffer at once, see on_write). Asking early, its
    // requests are as large as the sink runs ahead: that is kept where the automatic buffer alone
    // would put it (half of it less two periods), however much the stream holds.
    pa_buffer_attr playback_attr() const {
        pa_buffer_attr attr{};
        attr.tlength = static_cast<uint32_t>(target_bytes_);
        attr.maxlength = adaptive_ ? static_cast<uint32_t>(-1) : attr.tlength;
        attr.minreq = static_cast<uint32_t>(
            adaptive_ ? std::max(period_bytes_, (base_bytes_ / period_bytes_ - 2) / 2 * period_bytes_) : period_bytes_);
        attr.prebuf = adaptive_ ? static_cast<uint32_t>(base_bytes_) : static_cast<uint32_t>(-1);
        attr.fragsize = static_cast<uint32_t>(-1);
        return attr;
    }

    // The milliseconds `bytes` (whole periods) of the stream play for.
    unsigned ms_of(size_t bytes) const {
        return rate_ ? unsigned(uint64_t(bytes / period_bytes_) * period_samples_ / channels_ * 1000 / rate_) : 0;
    }

    // Loop thread: the server is asked to hold `bytes` ahead from now on.
    void hold_ahead(pa_stream* st, size_t bytes, Clock::time_point now) {
        bytes = std::clamp(bytes, base_bytes_, most_bytes_);
        changed_at_ = now;
        if (bytes == target_bytes_) return;
        target_bytes_ = bytes;
        target_ms_.store(ms_of(bytes), std::memory_order_relaxed);
        catching_up_ = true;
        const pa_buffer_attr attr = playback_attr();
        if (pa_operation* op = pa_stream_set_buffer_attr(st, &attr, nullptr, nullptr)) pa_operation_unref(op);
    }

    // Loop thread, before a write: what the server has shown since the last one. Only a queue
    // that held sound matters: a server that ran dry of silence was not heard.
    void follow_server(pa_stream* st, size_t bytes, Clock::time_point now) {
        const bool held_sound = silent_bytes_ < target_bytes_;
        if (underflowed_) {
            underflowed_ = false;
            if (held_sound) return hold_ahead(st, most_bytes_, now);
        }
        // Asked late: the server let more than half of what it held go by without asking.
        if (!catching_up_ && held_sound && bytes > owed_ && bytes - owed_ > target_bytes_ / 2 &&
            target_bytes_ < most_bytes_)
            return hold_ahead(st, target_bytes_ * 2 / period_bytes_ * period_bytes_, now);
        if (target_bytes_ > start_bytes_ && now - changed_at_ >= kShrinkAfter)
            hold_ahead(st, std::max(start_bytes_, target_bytes_ / 2 / period_bytes_ * period_bytes_), now);
    }

    // The server played silence because this output's audio had run out: said in the log, at
    // most once per kShortTellEvery with how many times, since a gap is heard but nothing fails.
    // Read here, off the loop's thread, which only counts.
    void tell_ran_short() {
        if (!output_) return;
        const uint64_t now_count = underflows_.load(std::memory_order_relaxed);
        if (now_count == told_underflows_) return;
        const auto now = Clock::now();
        if (told_at_ && now - *told_at_ < kShortTellEvery) return;
        const uint64_t times = now_count - told_underflows_;
        told_underflows_ = now_count;
        told_at_ = now;
        const std::string head = "[quibex] the PulseAudio server ran out of audio on '" + device_ + "' " +
                                 std::to_string(times) + (times == 1 ? " time" : " times");
        if (adaptive_)
            log_line(head + (target_ms_.load(std::memory_order_relaxed) < most_ms_
                                 ? ": the sound had gaps; it is given more ahead from now on"
                                 : ": the sound had gaps"));
        else
            log_line(head + " (it is given " + std::to_string(buffer_ms_) +
                     " ms ahead): the sound had gaps; a busy machine may need a larger audio buffer setting");
    }

    // Said in the log when the server is given more or less to hold ahead (read here, off the
    // loop's thread).
    void tell_held_ahead() {
        const unsigned now_ms = target_ms_.load(std::memory_order_relaxed);
        if (now_ms == told_target_ms_) return;
        const bool grew = now_ms > told_target_ms_;
        told_target_ms_ = now_ms;
        log_line("[quibex] the PulseAudio server on '" + device_ + "' is now given " + std::to_string(now_ms) +
                 " ms ahead" +
                 (grew ? std::string(" (it fell behind)") : std::string()));
    }

    template <class Done>
    bool wait_for(Done done, Clock::time_point end) {
        for (;;) {
            pa_threaded_mainloop_lock(loop_);
            const bool is_done = done();
            pa_threaded_mainloop_unlock(loop_);
            if (is_done) return true;
            if (Clock::now() >= end || device_calls_quitting()) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    pa_context_state_t context_state() {
        pa_threaded_mainloop_lock(loop_);
        const auto s = pa_context_get_state(context_);
        pa_threaded_mainloop_unlock(loop_);
        return s;
    }

    Status cork(bool paused) {
        if (failed_.load(std::memory_order_acquire)) return Status::failure("the PulseAudio stream has ended");
        pa_threaded_mainloop_lock(loop_);
        running_.store(!paused, std::memory_order_release);
        pa_operation* op = pa_stream_cork(stream_, paused ? 1 : 0, nullptr, nullptr);
        if (op) pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop_);
        if (!op) return Status::failure("the PulseAudio server refused to " + std::string(paused ? "pause" : "start") +
                                        " the stream");
        return ok_status();
    }

    // The loop's thread asks for real-time priority once, before the stream opens; where that
    // is refused, a raised nice. Left at normal priority, a busy machine keeps it from the CPU
    // and the server plays silence once what it holds runs out.
    static constexpr int kRealtimeUnknown = 0, kRealtimeGranted = 1, kRealtimeRefused = 2;
    static void raise_loop_thread(pa_threaded_mainloop*, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        const int policy = sched_getscheduler(0);
        sched_param param{};
        param.sched_priority = kCallbackPriority;
        if (policy == SCHED_FIFO || policy == SCHED_RR ||
            pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) {
            self->realtime_.store(kRealtimeGranted, std::memory_order_release);
            return;
        }
        // The calling thread's own nice (a Linux thread is a task of its own).
        for (const int nice : {-10, -5, -1})
            if (::setpriority(PRIO_PROCESS, 0, nice) == 0) break;
        self->realtime_.store(kRealtimeRefused, std::memory_order_release);
    }

    // An end while the stream opens is the open's failure, answered by open(); only the end of
    // an open stream goes to the owner's error callback.
    void fail(const char* text) {
        errors_.fetch_add(1, std::memory_order_relaxed);
        last_error_.offer(text);
        if (failed_.exchange(true, std::memory_order_acq_rel)) return;
        if (opened_.load(std::memory_order_acquire) && error_) error_(text);
    }

    static void on_context_state(pa_context* c, void* user) {
        const auto s = pa_context_get_state(c);
        if (s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED)
            static_cast<PulseStream*>(user)->fail("the PulseAudio server has closed the connection");
    }

    static void on_underflow(pa_stream*, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        // Silence that ran out was not heard (a sink that starts works through a new stream's
        // first silence at once, as fast as it is written).
        if (self->adaptive_ && self->silent_bytes_ >= self->target_bytes_) return;
        self->underflows_.fetch_add(1, std::memory_order_relaxed);
        self->underflowed_ = true;
    }

    // The server has begun to play the stream's audio.
    static void on_started(pa_stream*, void* user) {
        static_cast<PulseStream*>(user)->started_.store(true, std::memory_order_release);
    }

    static void on_stream_state(pa_stream* st, void* user) {
        const auto s = pa_stream_get_state(st);
        if (s == PA_STREAM_FAILED || s == PA_STREAM_TERMINATED)
            static_cast<PulseStream*>(user)->fail("the PulseAudio server has ended the stream");
    }

    // The server wants `bytes` more: whole periods are written, the last one past what was
    // asked where it is not a whole number of periods. Paused, the data callback is not called
    // and the server gets silence. A queue that may grow is given at most the automatic buffer
    // per call (the rest at the next calls, every period), so that a clip just started is not
    // read seconds ahead at once.
    //
    // A queue that may grow is written at the frame it has reached (its own count, the index
    // the server keeps) and kept in `held_`; while it holds more than the automatic buffer,
    // what the mix changed in it (a start, a loop's next pass, a stop that silences it) is
    // written again over what the server holds, from the frame changed on.
    static void on_write(pa_stream* st, size_t bytes, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        const auto now = Clock::now();
        if (self->adaptive_ && self->started_.load(std::memory_order_relaxed)) self->follow_server(st, bytes, now);
        const size_t most = self->adaptive_ ? std::min(bytes, self->base_bytes_) : bytes;
        size_t written = 0;
        do {
            self->periods_.fetch_add(1, std::memory_order_relaxed);
            StreamBuffer buffer{self->format_, self->scratch_.data(), self->period_samples_, self->channels_};
            if (self->adaptive_) self->prepare_held(st, buffer);
            if (self->running_.load(std::memory_order_acquire) && self->data_) {
                self->data_(buffer);
            } else {
                std::fill(self->scratch_.begin(), self->scratch_.end(), uint8_t{0});
            }
            int64_t offset = 0;
            if (self->adaptive_) {
                if (!self->write_held(st)) return;
                offset = self->seek_to(self->held_.write_frame);
                if (buffer.sounding) self->silent_bytes_ = 0;
                else if (self->silent_bytes_ < SIZE_MAX / 2) self->silent_bytes_ += self->period_bytes_;
            }
            if (pa_stream_write(st, self->scratch_.data(), self->period_bytes_, nullptr, offset, PA_SEEK_RELATIVE) < 0) {
                self->errors_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            if (self->adaptive_) self->keep_written();
            written += self->period_bytes_;
        } while (written < most);
        self->owed_ = bytes > written ? bytes - written : 0;
        if (self->owed_ == 0) self->catching_up_ = false;
    }

    // Loop thread, before a period is mixed: where it goes and what the ear hears now.
    void prepare_held(pa_stream* st, StreamBuffer& buffer) {
        playback::HeldAudio& h = held_;
        h.rewritten_from = UINT64_MAX;
        h.rewritten_to = 0;
        h.holding = target_bytes_ > base_bytes_;
        // The sink's position: the stream's time runs with the frames it has played, told by
        // the server and carried on by the client between its reports.
        uint64_t heard = h.write_frame;
        pa_usec_t usec = 0;
        if (pa_stream_get_time(st, &usec) == 0) heard = std::min<uint64_t>(h.write_frame, usec * rate_ / 1'000'000);
        h.heard_frame = heard;
        // Never further back than the ring keeps.
        const uint64_t kept = std::min<uint64_t>(h.write_frame, h.frames - 2 * period_samples_ / channels_);
        h.earliest = h.holding ? std::clamp(heard + margin_frames_, h.write_frame - kept, h.write_frame) : h.write_frame;
        buffer.held = &h;
    }

    // Loop thread: what the mix changed in what is held is written over what the server holds.
    bool write_held(pa_stream* st) {
        playback::HeldAudio& h = held_;
        const uint64_t to = std::min(h.rewritten_to, h.write_frame);
        if (h.rewritten_from >= to) return true;
        rewrites_.fetch_add(1, std::memory_order_relaxed);
        const size_t mask = h.frames - 1;
        uint64_t f = h.rewritten_from;
        while (f < to) {
            const size_t at = f & mask;
            const size_t n = static_cast<size_t>(std::min<uint64_t>(to - f, h.frames - at));
            if (pa_stream_write(st, h.ring + at * channels_, n * frame_bytes_, nullptr, seek_to(f), PA_SEEK_RELATIVE) < 0) {
                errors_.fetch_add(1, std::memory_order_relaxed);
                return false;
            }
            sent_frame_ = f + n;
            f += n;
        }
        return true;
    }

    // Loop thread: the offset from where the last write ended to frame `frame`, for a write
    // that seeks relatively. Both sides count what was asked for by what each write moves the
    // queue's end (a write over what is held moves it back first): a write placed at an
    // absolute position is counted as new audio whole by the client library, so that after a
    // rewrite of a second it would ask for nothing until the server had played that second.
    int64_t seek_to(uint64_t frame) const { return (int64_t(frame) - int64_t(sent_frame_)) * int64_t(frame_bytes_); }

    // Loop thread: the period written is kept, and the next one goes after it.
    void keep_written() {
        playback::HeldAudio& h = held_;
        const size_t frames = period_samples_ / channels_;
        const float* from = reinterpret_cast<const float*>(scratch_.data());
        for (size_t i = 0; i < frames; ++i)
            std::copy_n(from + i * channels_, channels_, h.ring + ((h.write_frame + i) & (h.frames - 1)) * channels_);
        h.write_frame += frames;
        sent_frame_ = h.write_frame;
    }

    // What the server recorded, handed on as it comes; a hole (data lost on the server) is
    // dropped.
    static void on_read(pa_stream* st, size_t, void* user) {
        auto* self = static_cast<PulseStream*>(user);
        const size_t sample_bytes = self->format_ == SampleFormat::I16 ? 2 : 4;
        const size_t frame_bytes = sample_bytes * self->channels_;
        while (pa_stream_readable_size(st) > 0) {
            const void* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(st, &data, &bytes) < 0) {
                self->errors_.fetch_add(1, std::memory_order_relaxed);
                return;
            }
            if (bytes == 0) return;
            self->periods_.fetch_add(1, std::memory_order_relaxed);
            if (data && self->running_.load(std::memory_order_acquire) && self->data_) {
                StreamBuffer buffer{self->format_, const_cast<void*>(data), bytes / frame_bytes * self->channels_,
                                    self->channels_};
                self->data_(buffer);
            }
            pa_stream_drop(st);
        }
    }

    bool output_;
    SampleFormat format_;
    uint16_t channels_;
    DataCallback data_;
    ErrorCallback error_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
    size_t period_samples_ = 0;
    size_t period_bytes_ = 0;
    std::vector<uint8_t> scratch_;  // one period, made before the stream opens
    std::atomic<bool> running_{false};
    std::atomic<uint64_t> periods_{0};
    std::atomic<uint64_t> errors_{0};
    std::atomic<bool> failed_{false};
    std::atomic<bool> opened_{false};
    std::atomic<bool> started_{false};
    std::atomic<uint64_t> underflows_{0};
    std::string device_;
    unsigned buffer_ms_ = 0;
    // What the server holds ahead of an output (the loop's thread only, but for the copies read
    // by the log and the tests).
    bool adaptive_ = false;
    uint32_t rate_ = 0;
    size_t base_bytes_ = 0;
    size_t most_bytes_ = 0;
    size_t start_bytes_ = 0;
    unsigned most_ms_ = 0;
    size_t target_bytes_ = 0;
    size_t silent_bytes_ = SIZE_MAX / 2;  // silence written since the last sound: all of it at first
    size_t owed_ = 0;                     // asked for and not written yet
    bool catching_up_ = true;             // writing what a change of the queue asked for
    bool underflowed_ = false;
    Clock::time_point changed_at_{};
    std::atomic<unsigned> target_ms_{0};
    std::atomic<uint64_t> rewrites_{0};
    // What is held of a queue that may grow (the loop's thread only).
    std::vector<float> held_ring_;
    std::vector<float> lane_audio_;
    std::vector<float> lane_level_;
    playback::HeldAudio held_;
    size_t frame_bytes_ = 0;
    uint64_t sent_frame_ = 0;  // where the stream's queue ends after the last write
    uint64_t margin_frames_ = 0;
    unsigned told_target_ms_ = 0;
    uint64_t told_underflows_ = 0;                 // what the log has been told of
    std::optional<Clock::time_point> told_at_;
    std::atomic<int> realtime_{kRealtimeUnknown};
    ErrorSlot last_error_;
};

class PulseDevice : public AudioDevice {
public:
    PulseDevice(std::string label, PulseEndpoint endpoint, bool output)
        : label_(std::move(label)), endpoint_(std::move(endpoint)), output_(output) {}

    Result<std::string> name() const override { return label_; }
    std::optional<std::string> uid() const override { return endpoint_.name; }
    bool supports_output() const override { return output_ && endpoint_.channels > 0; }
    bool supports_input() const override { return !output_ && endpoint_.channels > 0; }
    Result<DeviceConfig> default_output_config() const override {
        if (!supports_output()) return Result<DeviceConfig>::failure("device has no output channels");
        return DeviceConfig{uint16_t(std::min(endpoint_.channels, 2u)), rate(), SampleFormat::F32};
    }
    Result<DeviceConfig> default_input_config() const override {
        if (!supports_input()) return Result<DeviceConfig>::failure("device has no input channels");
        return DeviceConfig{uint16_t(std::min(endpoint_.channels, 2u)), rate(), SampleFormat::F32};
    }
    Result<std::vector<SupportedConfigRange>> supported_output_configs() const override {
        std::vector<SupportedConfigRange> out;
        if (supports_output())
            out.push_back({uint16_t(std::min(endpoint_.channels, 65535u)), rate(), rate(), SampleFormat::F32, std::nullopt});
        return out;
    }
    Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig& c, SampleFormat f, DataCallback d,
                                                             ErrorCallback e) override {
        if (!supports_output()) return Result<std::unique_ptr<AudioStream>>::failure("device has no output channels");
        return build(true, c, f, std::move(d), std::move(e));
    }
    Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig& c, SampleFormat f, DataCallback d,
                                                            ErrorCallback e) override {
        if (!supports_input()) return Result<std::unique_ptr<AudioStream>>::failure("device has no input channels");
        return build(false, c, f, std::move(d), std::move(e));
    }

private:
    unsigned rate() const { return endpoint_.rate ? endpoint_.rate : 48000; }

    Result<std::unique_ptr<AudioStream>> build(bool output, const StreamConfig& c, SampleFormat f, DataCallback d,
                                               ErrorCallback e) {
        using R = Result<std::unique_ptr<AudioStream>>;
        if (c.channels == 0) return R::failure("a stream needs at least one channel");
        const uint32_t rate_used = c.sample_rate ? c.sample_rate : rate();
        // Without a buffer setting, periods of 10 ms.
        const uint32_t frames = c.buffer_frames && *c.buffer_frames > 0 ? *c.buffer_frames : std::max(1u, rate_used / 100);
        const unsigned periods = c.buffer_frames && *c.buffer_frames > 0 ? kSetPeriods : kAutomaticPeriods;
        auto stream = std::make_unique<PulseStream>(output, f, c.channels, std::move(d), std::move(e));
        if (auto opened = stream->open(endpoint_.name, rate_used, frames, periods); !opened)
            return R::failure(opened.error());
        return R(std::unique_ptr<AudioStream>(std::move(stream)));
    }

    std::string label_;
    PulseEndpoint endpoint_;
    bool output_;
};

class PulseHost : public ListingHost {
public:
    std::string id() const override { return "pulse"; }

    Result<DeviceListing> list_devices() override {
        auto asked = ask_pulse_server();
        if (!asked) return Result<DeviceListing>::failure("the PulseAudio server does not answer");
        DeviceListing out;
        add(out, asked->sinks, asked->default_sink, true);
        add(out, asked->sources, asked->default_source, false);
        return out;
    }

private:
    static void add(DeviceListing& out, const std::vector<PulseEndpoint>& endpoints,
                    const std::optional<std::string>& default_name, bool output) {
        const auto names = pulse_device_names(endpoints);
        DevicePtr first, named;
        for (size_t i = 0; i < endpoints.size(); ++i) {
            auto device = std::make_shared<PulseDevice>(names[i], endpoints[i], output);
            if (!first) first = device;
            if (default_name && endpoints[i].name == *default_name && !named) named = device;
            out.devices.push_back(std::move(device));
        }
        DevicePtr chosen = named ? named : first;
        if (chosen && !(output ? chosen->supports_output() : chosen->supports_input())) chosen.reset();
        (output ? out.default_output : out.default_input) = std::move(chosen);
    }
};

}  // namespace

std::optional<PulseInventory> ask_pulse_server(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) return std::nullopt;
    pa_context* ctx = pa_context_new(pa_mainloop_get_api(loop), "quibex-list");
    Asking asking;
    bool answered = false;
    if (ctx && pa_context_connect(ctx, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
        bool asked = false;
        while (!device_calls_quitting()) {
            const pa_context_state_t state = pa_context_get_state(ctx);
            if (!PA_CONTEXT_IS_GOOD(state)) break;
            if (state == PA_CONTEXT_READY && !asked) {
                asked = true;
                const auto ask = [&](pa_operation* op) {
                    if (!op) return;
                    ++asking.pending;
                    pa_operation_unref(op);
                };
                ask(pa_context_get_server_info(ctx, &on_server_info, &asking));
                ask(pa_context_get_sink_info_list(ctx, &on_sink, &asking));
                ask(pa_context_get_source_info_list(ctx, &on_source, &asking));
                if (asking.pending != 3) break;
            }
            if (asked && asking.pending == 0) {
                answered = true;
                break;
            }
            if (!run_until(loop, end)) break;
        }
        pa_context_disconnect(ctx);
    }
    if (ctx) pa_context_unref(ctx);
    pa_mainloop_free(loop);
    if (!answered) return std::nullopt;
    return std::move(asking.inventory);
}

std::vector<std::string> pulse_device_names(const std::vector<PulseEndpoint>& endpoints) {
    std::vector<std::string> names;
    names.reserve(endpoints.size());
    for (const auto& e : endpoints) {
        const bool shared = std::count_if(endpoints.begin(), endpoints.end(), [&](const PulseEndpoint& o) {
                                return o.description == e.description;
                            }) > 1;
        names.push_back(shared && e.name != e.description ? e.description + " (" + e.name + ")" : e.description);
    }
    return names;
}

std::unique_ptr<AudioHost> make_pulse_host() { return std::make_unique<PulseHost>(); }

}  // namespace quibex_core::audio_backend
