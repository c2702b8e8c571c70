#include "quibex_core/audio_backend/supervised_stream.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/audio_backend/output_stream.hpp"

namespace quibex_core::audio_backend {

namespace {

constexpr const char* kNotAsking = "the device stopped asking for audio";
constexpr std::chrono::milliseconds kClosedLookInterval{20};

std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

using StreamPtr = std::shared_ptr<AudioStream>;

// Closes a device stream on a thread of its own, waiting up to `limit` for it. A stream that a
// call still out holds (an abandoned start, say) closes when that call ends, on its thread.
void release(StreamPtr stream, std::chrono::milliseconds limit, const std::string& label) {
    if (!stream) return;
    std::optional<bool> closed;
    try {
        closed = call_with_limit<bool>(
            [s = std::move(stream)]() mutable {
                s.reset();
                return true;
            },
            limit);
    } catch (const std::exception&) {
        return;  // no thread for it: released where the exception left it
    }
    // At a quit nothing is waited for, and that is no news.
    if (!closed && !device_calls_quitting())
        log_line("[quibex] audio stream on '" + label + "' did not close within " + ms_text(limit) +
                 "; left to close on its own");
}

// What one bounded call on the device came to.
enum class CallEnd { Answered, Abandoned, Refused };

}  // namespace

// Everything the watch thread and the calls on the device use, so that they can finish on
// their own after the stream has been released.
struct SupervisedStream::Core {
    Core(DevicePtr d, const StreamConfig& c, SampleFormat f, DataCallback dc, ErrorCallback ec, std::string l,
         SupervisionPolicy p)
        : device(std::move(d)), config(c), format(f), data(std::move(dc)), error(std::move(ec)), label(std::move(l)),
          policy(p), backoff(p.first_backoff) {}

    const DevicePtr device;
    const StreamConfig config;
    const SampleFormat format;
    const DataCallback data;
    const ErrorCallback error;
    const std::string label;
    const SupervisionPolicy policy;

    // The supervisor's state. Held only for short work of its own, never while a call on the
    // device is out, so the health read and the show's threads never wait for the device.
    mutable std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool watch_done = false;
    bool attempting = false;
    bool watcher_calling = false;  // the watch thread is inside a bounded call on the device
    StreamPtr inner;               // absent while failed
    bool want_playing = false;
    bool device_driven = false;
    bool stalled = false;  // open, but not asked for audio for longer than failing_after
    // Opened again and started, but not asked for audio yet: failing until it is (a stream is
    // healthy only once its device calls it).
    bool awaiting_first = false;
    // Counted among the streams that wait for their device (streams_waiting_for_device()):
    // from a failure until the stream opened again is first asked for audio.
    bool waiting_counted = false;
    StreamHealth health;
    uint64_t seen_errors = 0;
    uint64_t seen_periods = 0;
    Clock::time_point last_progress{};
    Clock::time_point opened_at{};
    Clock::time_point next_attempt{};
    std::optional<Clock::time_point> last_error_log;
    std::chrono::milliseconds backoff;
    std::uint64_t changes_at_attempt = device_changes();
    std::thread watcher;
    // Calls on this device that were abandoned and have not ended yet (shared with their
    // threads, which may outlive this).
    std::shared_ptr<std::atomic<int>> abandoned = std::make_shared<std::atomic<int>>(0);
    // Abandoned calls that have answered since (late): the device answers again, so the next
    // open is made at once rather than at the end of the back-off. A server that hung in its
    // own start past the open's bound is joinable from the moment the hung call comes back.
    std::shared_ptr<std::atomic<std::uint64_t>> late_answers = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::uint64_t late_at_attempt = 0;

    // Runs `fn` on a thread of its own and waits up to `limit` for it. An abandoned call is
    // counted here (and with every abandoned device call) until its thread ends; while too
    // many are out, no new call is made.
    template <class T>
    CallEnd call(std::function<T()> fn, std::chrono::milliseconds limit, std::optional<T>& out, std::string& why) {
        const int out_now = abandoned->load();
        if (out_now >= policy.max_abandoned) {
            why = std::to_string(out_now) + " earlier calls on the device have not answered yet";
            return CallEnd::Refused;
        }
        // 0 running, 1 answered, 2 abandoned: whichever side comes second settles the count.
        auto fate = std::make_shared<std::atomic<int>>(0);
        std::optional<T> got;
        try {
            got = call_with_limit<T>(
                [fn = std::move(fn), fate, count = abandoned, late = late_answers] {
                    struct Settle {
                        std::shared_ptr<std::atomic<int>> fate, count;
                        std::shared_ptr<std::atomic<std::uint64_t>> late;
                        ~Settle() {
                            if (fate->exchange(1) == 2) {
                                count->fetch_sub(1);
                                late->fetch_add(1);
                            }
                        }
                    } settle{fate, count, late};
                    return fn();
                },
                limit);
        } catch (const std::exception& e) {
            why = e.what();
            return CallEnd::Refused;
        }
        if (!got) {
            abandoned->fetch_add(1);
            if (fate->exchange(2) == 1) {  // it ended just now, unheard
                abandoned->fetch_sub(1);
                late_answers->fetch_add(1);
            }
            return CallEnd::Abandoned;
        }
        out = std::move(got);
        return CallEnd::Answered;
    }

    // Opens the device: each open gets its own copy of the callbacks, and its own connection
    // to the sound server. An open that does not answer in time fails; its thread releases the
    // stream it opens late.
    Result<StreamPtr> build() {
        using R = Result<StreamPtr>;
        std::optional<R> built;
        std::string why;
        const CallEnd end = call<R>(
            [d = device, c = config, f = format, dc = data, ec = error]() -> R {
                auto b = d->build_output_stream(c, f, dc, ec);
                if (!b) return R::failure(b.error());
                return StreamPtr(b.take());
            },
            policy.open_wait, built, why);
        if (end == CallEnd::Refused) return R::failure(why);
        if (end == CallEnd::Abandoned)
            return R::failure("opening the device did not answer within " + ms_text(policy.open_wait));
        return std::move(*built);
    }

    // Starts or stops `stream`, a bounded call. `abandoned_call` tells that it did not answer.
    Status set_running(const StreamPtr& stream, bool run, bool& abandoned_call) {
        abandoned_call = false;
        std::optional<Status> done;
        std::string why;
        const CallEnd end = call<Status>([stream, run] { return run ? stream->play() : stream->pause(); },
                                         policy.start_wait, done, why);
        if (end == CallEnd::Refused) return Status::failure(why);
        if (end == CallEnd::Abandoned) {
            abandoned_call = true;
            return Status::failure(std::string(run ? "starting" : "stopping") + " the stream did not answer within " +
                                   ms_text(policy.start_wait));
        }
        return std::move(*done);
    }

    // Under the lock.
    void set_waiting(bool waiting) {
        if (waiting == waiting_counted) return;
        waiting_counted = waiting;
        count_streams_waiting(waiting ? 1 : -1);
    }

    std::chrono::milliseconds next_backoff() {
        const auto wait = backoff;
        backoff = std::min(backoff * 2, policy.max_backoff);
        return wait;
    }

    // Under the lock: the stream is closed (handed to the caller, who releases it after the
    // lock) and the next attempt is planned.
    StreamPtr fail(Clock::time_point now, const std::string& why) {
        if (!stalled && !awaiting_first) ++health.failures;
        set_waiting(true);
        stalled = false;
        awaiting_first = false;
        health.state = StreamHealth::State::Failed;
        health.last_error = why;
        const auto wait = next_backoff();
        next_attempt = now + wait;
        changes_at_attempt = device_changes();
        late_at_attempt = late_answers->load();
        log_line("[quibex] audio stream on '" + label + "' failing: " + why + "; reopening in " + ms_text(wait));
        return std::move(inner);
    }

    void check(Clock::time_point now) {
        StreamPtr closed;
        {
            std::lock_guard lock(mutex);
            if (stop || attempting) return;
            if (inner) {
                closed = look(now);
                if (!closed) return;
            } else {
                // The server said its devices changed (it came back, say): try at once rather
                // than at the end of a back-off that may have grown to half a minute.
                // So does a call abandoned earlier that has come back since.
                const std::uint64_t changes = device_changes();
                const std::uint64_t late = late_answers->load();
                if (now < next_attempt && changes == changes_at_attempt && late == late_at_attempt) return;
                changes_at_attempt = changes;
                late_at_attempt = late;
                attempting = true;
            }
        }
        if (closed) {
            release(std::move(closed), policy.close_wait, label);  // outside the lock; ends its spinning thread
            return;
        }
        reopen(now);
    }

    // Under the lock, with a stream open: its counters since the last look (plain reads of
    // what the stream's threads wrote; no call into the library).
    StreamPtr look(Clock::time_point now) {
        StreamSignals sig = inner->take_signals();
        const uint64_t new_errors = sig.errors - std::min(sig.errors, seen_errors);
        seen_errors = sig.errors;
        if (sig.error) health.last_error = *sig.error;
        if (sig.periods != seen_periods) {
            seen_periods = sig.periods;
            last_progress = now;
            if (awaiting_first) {
                awaiting_first = false;
                set_waiting(false);
                health.state = want_playing ? StreamHealth::State::Running : StreamHealth::State::Paused;
                log_line("[quibex] audio stream on '" + label + "' plays again");
            }
            if (stalled) {
                stalled = false;
                health.state = want_playing ? StreamHealth::State::Running : StreamHealth::State::Paused;
                log_line("[quibex] audio stream on '" + label + "' asks for audio again");
            }
        }
        const std::string error_text = health.last_error.empty() ? "stream error" : health.last_error;
        if (sig.failed || new_errors >= policy.burst_errors) return fail(now, error_text);
        const bool waiting = sig.clocked && want_playing;
        // A device asks once per period: one with long periods (a large buffer set by the user)
        // is failing only once it has missed a few.
        auto failing_after = policy.failing_after;
        if (config.buffer_frames && config.sample_rate > 0)
            failing_after = std::max(failing_after, std::chrono::milliseconds(3000ull * *config.buffer_frames /
                                                                              config.sample_rate));
        if (waiting && awaiting_first && now - last_progress >= failing_after) {
            // Opened on a server that was not ready for it, say: opened again at once.
            StreamPtr closed = fail(now, "the device did not ask for audio once opened");
            next_attempt = now;
            return closed;
        }
        if (waiting && now - last_progress >= policy.stall_after) return fail(now, kNotAsking);
        if (waiting && !stalled && now - last_progress >= failing_after) {
            stalled = true;
            ++health.failures;
            health.state = StreamHealth::State::Failed;
            health.last_error = kNotAsking;
            log_line("[quibex] audio stream on '" + label + "' failing: " + kNotAsking +
                     "; nothing is played on it until it asks again");
        }
        if (new_errors > 0 && (!last_error_log || now - *last_error_log >= policy.error_log_interval)) {
            last_error_log = now;
            log_line("[quibex] audio stream on '" + label + "' error: " + error_text);
        }
        if (now - opened_at >= policy.healthy_after) backoff = policy.first_backoff;
        return nullptr;
    }

    // Opens the device again and starts the stream when it is wanted playing, each a bounded
    // call made without the lock, then installs the stream unless it was released meanwhile.
    // A start that does not answer leaves its stream to the call's thread.
    void reopen(Clock::time_point now) {
        bool want = false;
        {
            std::lock_guard lock(mutex);
            watcher_calling = true;
            want = want_playing;
        }
        auto built = build();
        StreamPtr stream = built ? built.value() : nullptr;
        std::optional<std::string> error;
        if (!stream) error = built.error();
        for (int settle = 0; stream && !error; ++settle) {
            if (want) {
                bool lost = false;
                if (auto started = set_running(stream, true, lost); !started) {
                    error = started.error();
                    if (lost) stream.reset();  // the call's thread holds it
                    break;
                }
            }
            std::unique_lock lock(mutex);
            // Played or paused meanwhile: bring the new stream to what is wanted now.
            if (want_playing == want || stop || settle > 2) break;
            want = want_playing;
            if (!want) {
                lock.unlock();
                bool lost = false;
                if (auto paused = set_running(stream, false, lost); !paused) {
                    error = paused.error();
                    if (lost) stream.reset();
                    break;
                }
            }
        }
        std::unique_lock lock(mutex);
        attempting = false;
        watcher_calling = false;
        wake.notify_all();
        if (stop) {
            lock.unlock();
            if (stream) release(std::move(stream), policy.close_wait, label);
            return;
        }
        if (error) {
            health.last_error = *error;
            const auto wait = next_backoff();
            next_attempt = now + wait;
            log_line("[quibex] audio stream on '" + label + "' reopen failed: " + *error + "; next try in " +
                     ms_text(wait));
            lock.unlock();
            if (stream) release(std::move(stream), policy.close_wait, label);
            return;
        }
        inner = std::move(stream);
        stalled = false;
        seen_errors = 0;
        seen_periods = 0;
        // Counted from when it is in place (opening may have taken a while).
        const auto installed = std::max(now, Clock::now());
        opened_at = installed;
        last_progress = installed;
        health.state = want ? StreamHealth::State::Running : StreamHealth::State::Paused;
        // A stream its device calls on its own is healthy once it has been called: until then
        // nothing played on it is heard.
        if (want && inner->take_signals().clocked) {
            awaiting_first = true;
            health.state = StreamHealth::State::Failed;
            health.last_error = "opened again; waiting for the device to ask for audio";
        } else {
            set_waiting(false);
        }
        log_line("[quibex] audio stream on '" + label + "' reopened");
    }

    // The owner's play or pause: a bounded call on the open stream. One that does not answer
    // gives the stream up (its call's thread holds it), and the device is opened again after
    // the back-off in the state wanted then.
    Status set_wanted(bool run) {
        StreamPtr stream;
        {
            std::lock_guard lock(mutex);
            want_playing = run;
            // Quitting: the stream is about to be released, and stopping it first would wait
            // for a device that may not answer.
            if (!run && device_calls_quitting()) return ok_status();
            if (run) last_progress = Clock::now();
            stalled = false;  // its time is counted again from now
            if (!run) awaiting_first = false;
            if (!run && inner) set_waiting(false);
            if (!inner) return ok_status();  // plays (or not) once it has been opened again
            stream = inner;
        }
        bool lost = false;
        Status done = set_running(stream, run, lost);
        std::lock_guard lock(mutex);
        if (done) {
            if (inner == stream && !stop && !(run && (awaiting_first || stalled)))
                health.state = run ? StreamHealth::State::Running : StreamHealth::State::Paused;
            return done;
        }
        if (lost && inner == stream) {
            inner.reset();
            set_waiting(true);
            ++health.failures;
            health.state = StreamHealth::State::Failed;
            health.last_error = done.error();
            const auto wait = next_backoff();
            next_attempt = Clock::now() + wait;
            changes_at_attempt = device_changes();
            log_line("[quibex] audio stream on '" + label + "': " + done.error() + "; the call is left running (" +
                     std::to_string(abandoned_device_calls()) + " in all); opening the device again in " +
                     ms_text(wait));
        }
        return done;
    }

    static void watch(const std::shared_ptr<Core>& self) {
        // The reopens are made from this thread (each on a thread it starts): on a busy machine
        // they are what the show waits for.
        raise_device_call_priority();
        std::unique_lock lock(self->mutex);
        while (!self->stop) {
            // While the stream is closed, a server's word that it came back is looked for often
            // (a look costs a read of a counter): the reopen then starts at once.
            const auto interval =
                self->inner ? self->policy.check_interval : std::min(self->policy.check_interval, kClosedLookInterval);
            self->wake.wait_for(lock, interval, [&] { return self->stop; });
            if (self->stop) break;
            lock.unlock();
            self->check(Clock::now());
            lock.lock();
        }
        self->watch_done = true;
        self->wake.notify_all();
    }
};

Result<std::unique_ptr<SupervisedStream>> SupervisedStream::build_output(DevicePtr device, const StreamConfig& config,
                                                                         SampleFormat format, DataCallback data,
                                                                         ErrorCallback error, std::string label,
                                                                         SupervisionPolicy policy) {
    using R = Result<std::unique_ptr<SupervisedStream>>;
    if (!device) return R::failure("no device");
    auto core = std::make_shared<Core>(std::move(device), config, format, std::move(data), std::move(error),
                                       std::move(label), policy);
    auto inner = core->build();
    if (!inner) return R::failure(inner.error());
    core->inner = inner.take();
    core->device_driven = core->inner->take_signals().clocked;
    const auto now = Clock::now();
    core->opened_at = now;
    core->last_progress = now;
    if (policy.watch_thread) core->watcher = std::thread([core] { Core::watch(core); });
    return R(std::unique_ptr<SupervisedStream>(new SupervisedStream(std::move(core))));
}

SupervisedStream::~SupervisedStream() {
    Core& c = *core_;
    StreamPtr closing;
    {
        std::lock_guard lock(c.mutex);
        c.stop = true;
        c.set_waiting(false);
        closing = std::move(c.inner);
    }
    c.wake.notify_all();
    release(std::move(closing), c.policy.close_wait, c.label);
    if (!c.watcher.joinable()) return;
    bool done = false;
    {
        // A watch thread inside a call on the device is not waited for: the call is bounded,
        // but the release is not to wait for one as well.
        std::unique_lock lock(c.mutex);
        const auto wait = device_calls_quitting() ? std::chrono::milliseconds(0) : c.policy.close_wait;
        c.wake.wait_for(lock, wait, [&] { return c.watch_done || c.watcher_calling; });
        done = c.watch_done;
    }
    if (done) {
        c.watcher.join();
    } else {
        // It finishes its call on its own, drops what it opened and ends; it holds everything
        // it uses.
        c.watcher.detach();
    }
}

Status SupervisedStream::play() { return core_->set_wanted(true); }

Status SupervisedStream::pause() { return core_->set_wanted(false); }

StreamHealth SupervisedStream::health() const {
    std::lock_guard lock(core_->mutex);
    return core_->health;
}

void SupervisedStream::check(Clock::time_point now) { core_->check(now); }

bool SupervisedStream::device_driven() const {
    std::lock_guard lock(core_->mutex);
    return core_->device_driven;
}

}  // namespace quibex_core::audio_backend
