#include "quibex_core/audio_backend/supervised_stream.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/audio_backend/output_stream.hpp"

namespace quibex_core::audio_backend {

namespace {

std::string ms_text(std::chrono::milliseconds ms) { return std::to_string(ms.count()) + " ms"; }

// Closes a device stream on a thread of its own, waiting up to `limit` for it.
void release(std::unique_ptr<AudioStream> stream, std::chrono::milliseconds limit, const std::string& label) {
    if (!stream) return;
    std::optional<bool> closed;
    try {
        closed = call_with_limit<bool>(
            [s = std::shared_ptr<AudioStream>(std::move(stream))]() mutable {
                s.reset();
                return true;
            },
            limit);
    } catch (const std::exception&) {
        return;  // no thread for it: released where the exception left it
    }
    if (!closed)
        log_line("[quibex] audio stream on '" + label + "' did not close within " + ms_text(limit) +
                 "; left to close on its own");
}

}  // namespace

// Everything the watch thread uses, so that it can finish an attempt to open the device on
// its own after the stream has been released.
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

    // Held only for short, bounded work: never while the device is being opened.
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    bool watch_done = false;
    bool attempting = false;
    std::unique_ptr<AudioStream> inner;  // absent while failed
    bool want_playing = false;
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

    // Each open gets its own copy of the callbacks. An open that does not answer in time
    // fails; its thread releases the stream it opens late.
    SingleCall opening;
    Result<std::unique_ptr<AudioStream>> build() {
        using R = Result<std::unique_ptr<AudioStream>>;
        bool busy = false;
        std::optional<R> built;
        try {
            built = opening.call<R>([d = device, c = config, f = format, dc = data,
                                     ec = error] { return d->build_output_stream(c, f, dc, ec); },
                                    policy.open_wait, busy);
        } catch (const std::exception& e) {
            return R::failure(e.what());
        }
        if (busy) return R::failure("an earlier open of the device has not answered yet");
        if (!built) return R::failure("opening the device did not answer within " + ms_text(policy.open_wait));
        return std::move(*built);
    }

    std::chrono::milliseconds next_backoff() {
        const auto wait = backoff;
        backoff = std::min(backoff * 2, policy.max_backoff);
        return wait;
    }

    // Under the lock: the stream is closed (handed to the caller, who releases it after the
    // lock) and the next attempt is planned.
    std::unique_ptr<AudioStream> fail(Clock::time_point now, const std::string& why) {
        ++health.failures;
        health.state = StreamHealth::State::Failed;
        health.last_error = why;
        const auto wait = next_backoff();
        next_attempt = now + wait;
        changes_at_attempt = device_changes();
        log_line("[quibex] audio stream on '" + label + "' failing: " + why + "; reopening in " + ms_text(wait));
        return std::move(inner);
    }

    void check(Clock::time_point now) {
        std::unique_ptr<AudioStream> closed;
        {
            std::lock_guard lock(mutex);
            if (stop || attempting) return;
            if (inner) {
                closed = look(now);
                if (!closed) return;
            } else {
                // The server said its devices changed (it came back, say): try at once rather
                // than at the end of a back-off that may have grown to half a minute.
                const std::uint64_t changes = device_changes();
                if (now < next_attempt && changes == changes_at_attempt) return;
                changes_at_attempt = changes;
                attempting = true;
            }
        }
        if (closed) {
            release(std::move(closed), policy.close_wait, label);  // outside the lock; ends its spinning thread
            return;
        }
        reopen(now);
    }

    // Under the lock, with a stream open: its counters since the last look.
    std::unique_ptr<AudioStream> look(Clock::time_point now) {
        StreamSignals sig = inner->take_signals();
        const uint64_t new_errors = sig.errors - std::min(sig.errors, seen_errors);
        seen_errors = sig.errors;
        if (sig.error) health.last_error = *sig.error;
        if (sig.periods != seen_periods) {
            seen_periods = sig.periods;
            last_progress = now;
        }
        const std::string error_text = health.last_error.empty() ? "stream error" : health.last_error;
        if (sig.failed || new_errors >= policy.burst_errors) return fail(now, error_text);
        if (sig.clocked && want_playing && now - last_progress >= policy.stall_after)
            return fail(now, "the device stopped asking for audio");
        if (new_errors > 0 && (!last_error_log || now - *last_error_log >= policy.error_log_interval)) {
            last_error_log = now;
            log_line("[quibex] audio stream on '" + label + "' error: " + error_text);
        }
        if (now - opened_at >= policy.healthy_after) backoff = policy.first_backoff;
        return nullptr;
    }

    // Opens the device again without holding the lock, then installs the stream unless the
    // stream was released meanwhile.
    void reopen(Clock::time_point now) {
        auto built = build();
        std::unique_ptr<AudioStream> stream = built ? built.take() : nullptr;
        std::unique_lock lock(mutex);
        attempting = false;
        if (stop) {
            lock.unlock();
            return;  // `stream` is released here
        }
        std::optional<std::string> error;
        if (!stream) error = built.error();
        else if (want_playing)
            if (auto played = stream->play(); !played) error = played.error();
        if (error) {
            health.last_error = *error;
            const auto wait = next_backoff();
            next_attempt = now + wait;
            log_line("[quibex] audio stream on '" + label + "' reopen failed: " + *error + "; next try in " +
                     ms_text(wait));
            lock.unlock();
            return;
        }
        inner = std::move(stream);
        seen_errors = 0;
        seen_periods = 0;
        opened_at = now;
        last_progress = now;
        health.state = want_playing ? StreamHealth::State::Running : StreamHealth::State::Paused;
        log_line("[quibex] audio stream on '" + label + "' reopened");
    }

    static void watch(const std::shared_ptr<Core>& self) {
        std::unique_lock lock(self->mutex);
        while (!self->stop) {
            self->wake.wait_for(lock, self->policy.check_interval, [&] { return self->stop; });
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
    const auto now = Clock::now();
    core->opened_at = now;
    core->last_progress = now;
    if (policy.watch_thread) core->watcher = std::thread([core] { Core::watch(core); });
    return R(std::unique_ptr<SupervisedStream>(new SupervisedStream(std::move(core))));
}

SupervisedStream::~SupervisedStream() {
    Core& c = *core_;
    std::unique_ptr<AudioStream> closing;
    {
        std::lock_guard lock(c.mutex);
        c.stop = true;
        closing = std::move(c.inner);
    }
    c.wake.notify_all();
    release(std::move(closing), c.policy.close_wait, c.label);
    if (!c.watcher.joinable()) return;
    bool done = false;
    {
        std::unique_lock lock(c.mutex);
        done = c.wake.wait_for(lock, c.policy.close_wait, [&] { return c.watch_done; });
    }
    if (done) {
        c.watcher.join();
    } else {
        // Stuck in the backend opening the device: it finishes on its own, drops what it
        // opened and ends; it holds everything it uses.
        log_line("[quibex] audio stream on '" + c.label + "' is still being opened; leaving it to end on its own");
        c.watcher.detach();
    }
}

Status SupervisedStream::play() {
    std::lock_guard lock(core_->mutex);
    core_->want_playing = true;
    core_->last_progress = Clock::now();
    if (!core_->inner) return ok_status();  // plays once it has been opened again
    auto played = core_->inner->play();
    if (played) core_->health.state = StreamHealth::State::Running;
    return played;
}

Status SupervisedStream::pause() {
    std::lock_guard lock(core_->mutex);
    core_->want_playing = false;
    if (!core_->inner) return ok_status();
    auto paused = core_->inner->pause();
    if (paused) core_->health.state = StreamHealth::State::Paused;
    return paused;
}

StreamHealth SupervisedStream::health() const {
    std::lock_guard lock(core_->mutex);
    return core_->health;
}

void SupervisedStream::check(Clock::time_point now) { core_->check(now); }

}  // namespace quibex_core::audio_backend
