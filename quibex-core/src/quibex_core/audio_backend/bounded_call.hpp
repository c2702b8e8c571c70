#pragma once

// Device calls that may never return. The sound system's client libraries can wait for ever
// inside a call (a listing that joins a thread of the library's own that never ends), and the
// show must not wait with them: such a call runs on a thread of its own and is waited for a
// bounded time. A call that does not answer in time is abandoned: its thread is left to end by
// itself (counted meanwhile, never joined) and the caller goes on with what it knew before.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace quibex_core::audio_backend {

// How long a device listing or query is waited for.
inline constexpr std::chrono::milliseconds kDeviceCallLimit{2000};

// Device calls running past their limit right now, each on a thread left to end by itself.
std::size_t abandoned_device_calls();

// The program is quitting: from now on nothing waits for the sound system. A device call
// (call_with_limit) that has not answered within kQuitGrace is abandoned, streams are released
// without being stopped first, and no one waits for their threads. Never undone.
void quit_device_calls();
bool device_calls_quitting();
inline constexpr std::chrono::milliseconds kQuitGrace{50};

// The sound server's devices changed (a server came, went or came back, a device appeared or
// left): counted, so that streams waiting to be opened again try at once rather than after
// their back-off.
void note_device_change();
std::uint64_t device_changes();

// Streams that lost their device and wait to be opened again, or that were opened again and
// have not been asked for audio yet. While any does, a watch on the sound server that has just
// come back leaves the device layer to them: on a loaded machine, its own client's open and
// activation beside theirs would hold the sound back.
void count_streams_waiting(int delta);
std::size_t streams_waiting_for_device();

// Raises the calling thread above normal priority (a raised nice, never real time) where the
// system allows it, and says once where it does not; threads it starts afterwards inherit it.
// For the threads that bring the sound back when a server returns (noticing the server,
// opening and starting the stream again): on a machine busy with other processes, work at
// normal priority waits its turn behind all of them. True when it is raised.
bool raise_device_call_priority();

namespace detail {
// What a call gave: its answer, or the exception it threw.
template <class T>
struct Outcome {
    std::optional<T> value;
    std::exception_ptr error;
};
template <class T>
Outcome<T> outcome_of(const std::function<T()>& fn) {
    Outcome<T> o;
    try {
        o.value.emplace(fn());
    } catch (...) {
        o.error = std::current_exception();
    }
    return o;
}

void count_abandoned(int delta);
// The one line for a query that was just abandoned, and the one for when it answers again.
void report_abandoned(const std::string& what, const std::string& meanwhile, std::chrono::milliseconds limit);
void report_answered_again(const std::string& what, std::chrono::steady_clock::duration late);
}  // namespace detail

// Runs `fn` on a thread of its own and waits up to `limit` for it: its answer, or none when it
// did not answer in time (the thread is then left to finish by itself, and what it answers is
// released there). An exception from `fn` within the limit is thrown here.
template <class T>
std::optional<T> call_with_limit(std::function<T()> fn, std::chrono::milliseconds limit) {
    struct Shared {
        std::mutex m;
        std::condition_variable cv;
        std::optional<T> value;
        std::exception_ptr error;
        bool done = false;
        bool abandoned = false;
    };
    auto shared = std::make_shared<Shared>();
    std::thread([shared, fn = std::move(fn)] {
        auto got = detail::outcome_of(fn);
        std::lock_guard l(shared->m);
        shared->done = true;
        if (shared->abandoned) {
            detail::count_abandoned(-1);
            return;  // nobody waits: the answer is released with this thread
        }
        shared->value = std::move(got.value);
        shared->error = got.error;
        shared->cv.notify_all();
    }).detach();
    std::unique_lock l(shared->m);
    // Waited for in short steps, so that a quit that comes meanwhile is seen.
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        auto end = start + limit;
        if (device_calls_quitting()) end = std::min(end, start + kQuitGrace);
        if (shared->done) break;
        if (now >= end) {
            shared->abandoned = true;
            detail::count_abandoned(1);
            return std::nullopt;
        }
        shared->cv.wait_for(l, std::min<std::chrono::steady_clock::duration>(end - now, std::chrono::milliseconds(20)));
    }
    if (shared->error) std::rethrow_exception(shared->error);
    return std::move(shared->value);
}

// Calls of one kind (making a MIDI client) made one at a time with
// call_with_limit: while one is out, an abandoned one included, no other is started and `call`
// answers none at once with `busy` set, instead of starting another thread that would hang
// the same way.
class SingleCall {
public:
    template <class T>
    std::optional<T> call(std::function<T()> fn, std::chrono::milliseconds limit, bool& busy) {
        busy = out_->exchange(true);
        if (busy) return std::nullopt;
        auto started = std::make_shared<std::atomic<bool>>(false);
        try {
            return call_with_limit<T>(
                [fn = std::move(fn), out = out_, started] {
                    started->store(true);
                    struct Done {
                        std::shared_ptr<std::atomic<bool>> out;
                        ~Done() { out->store(false); }
                    } done{out};
                    return fn();
                },
                limit);
        } catch (...) {
            if (!started->load()) out_->store(false);  // no thread could be started
            throw;
        }
    }

private:
    std::shared_ptr<std::atomic<bool>> out_ = std::make_shared<std::atomic<bool>>(false);
};

// One kind of device query (the output listing, the MIDI ports), made as call_with_limit makes
// a call, with two rules more. One call is out at a time: a caller that comes while one runs
// waits for that one's answer (within its own limit). And while an abandoned call has not
// ended, callers get no answer at once instead of starting another thread that would hang the
// same way. The abandonment is reported with one line ("[quibex] <what> did not answer ...;
// <meanwhile>"), its end with another.
template <class T>
class BoundedQuery {
public:
    BoundedQuery(std::string what, std::string meanwhile, std::chrono::milliseconds limit = kDeviceCallLimit)
        : s_(std::make_shared<State>()) {
        s_->what = std::move(what);
        s_->meanwhile = std::move(meanwhile);
        s_->limit = limit;
    }

    // The answer of `fn`, or of the call already out; none when no answer came within the
    // limit, or an abandoned call is still out. An exception from the call is thrown here.
    std::optional<T> run(std::function<T()> fn) {
        return await(begin(std::move(fn)), std::chrono::steady_clock::now() + s_->limit);
    }

    // The two halves of run(), for a caller that makes other calls meanwhile: begin starts
    // `fn` (or takes the call already out), await waits for its answer until the deadline.
    struct Ticket {
        std::uint64_t call = 0;  // 0: an abandoned call is still out
    };
    Ticket begin(std::function<T()> fn) {
        const std::shared_ptr<State> s = s_;
        std::lock_guard l(s->m);
        if (s->started != s->finished) return Ticket{s->stuck ? 0 : s->started};
        const std::uint64_t mine = ++s->started;
        try {
            std::thread([s, mine, fn = std::move(fn)] { finish(s, mine, fn); }).detach();
        } catch (...) {
            --s->started;
            throw;
        }
        return Ticket{mine};
    }
    std::optional<T> await(Ticket t, std::chrono::steady_clock::time_point deadline) {
        if (t.call == 0) return std::nullopt;
        const std::shared_ptr<State> s = s_;
        std::unique_lock l(s->m);
        if (!s->cv.wait_until(l, deadline, [&] { return s->finished >= t.call; })) {
            if (!s->stuck) {
                s->stuck = true;
                s->stuck_since = std::chrono::steady_clock::now() - s->limit;
                detail::count_abandoned(1);
                detail::report_abandoned(s->what, s->meanwhile, s->limit);
            }
            return std::nullopt;
        }
        if (s->error) {
            const std::exception_ptr error = s->error;
            l.unlock();
            std::rethrow_exception(error);
        }
        return s->answer;
    }

    // The newest answer a call gave (a late one included); none before the first.
    std::optional<T> last_answer() const {
        std::lock_guard l(s_->m);
        return s_->last_answer;
    }

    // A call is out past its limit.
    bool stuck() const {
        std::lock_guard l(s_->m);
        return s_->stuck;
    }

private:
    struct State {
        std::mutex m;
        std::condition_variable cv;
        std::string what, meanwhile;
        std::chrono::milliseconds limit{};
        std::uint64_t started = 0, finished = 0;
        bool stuck = false;
        std::chrono::steady_clock::time_point stuck_since{};
        std::optional<T> answer;  // of the last call that finished
        std::exception_ptr error;
        std::optional<T> last_answer;
    };

    static void finish(const std::shared_ptr<State>& s, std::uint64_t call, const std::function<T()>& fn) {
        auto got = detail::outcome_of(fn);
        std::lock_guard l(s->m);
        s->finished = call;
        if (got.value) s->last_answer = got.value;
        s->answer = std::move(got.value);
        s->error = got.error;
        if (s->stuck) {
            s->stuck = false;
            // Said before it stops counting, so that whoever sees the count fall has the line.
            detail::report_answered_again(s->what, std::chrono::steady_clock::now() - s->stuck_since);
            detail::count_abandoned(-1);
        }
        s->cv.notify_all();
    }

    std::shared_ptr<State> s_;  // shared with the call's thread, which may outlive this
};

// Whose turn it is to talk to the sound system's client libraries. Their listings and clients
// keep global state of their own (two PulseAudio listings at once stop each other's main loops;
// the JACK client library sets up one lock and signal anew at each client's first activation,
// and starts and ends one message thread of its own at each client's open and close), so one
// call goes at a time, never two, whatever happens. A call that never returns (a server that
// hangs) keeps its turn: the callers after it wait for theirs within their own limit and are
// refused after it (they fail, and try again later), rather than entering the library beside
// the stuck call.
class DeviceLayerTurns {
public:
    class Turn {
    public:
        Turn(DeviceLayerTurns* owner, std::uint64_t token, bool granted)
            : owner_(owner), token_(token), granted_(granted) {}
        Turn(Turn&& o) noexcept
            : owner_(std::exchange(o.owner_, nullptr)), token_(o.token_), granted_(o.granted_) {}
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        Turn& operator=(Turn&&) = delete;
        ~Turn() {
            if (owner_) owner_->release(token_);
        }
        // False when the turn did not come within the limit: the call must not be made.
        bool granted() const { return granted_; }
        explicit operator bool() const { return granted_; }

    private:
        DeviceLayerTurns* owner_;  // none for a refused turn, or one taken inside a turn this thread has
        std::uint64_t token_;
        bool granted_;
    };

    // Turns are given in the order they were asked for, so that a stream that closes is not
    // kept waiting by listings and starts that keep coming. A thread that already has the turn
    // gets an empty one, so that a call made inside its turn (a stream closed while it is being
    // opened) does not wait for the thread itself. A turn that does not come within `limit` is
    // refused; one held already for longer than `limit` by a call that does not answer is
    // refused at once.
    Turn take(std::chrono::milliseconds limit = kDeviceCallLimit);
    // For what must be done in the end however long it waits (closing a client): waits for
    // the turn as long as it takes. Made only on threads that nothing waits for.
    Turn take_whenever();
    // The text a call refused its turn fails with.
    static const char* refused_text();
    // How many callers have asked for a turn so far and joined the queue (given, waiting or
    // refused after waiting), for tests and diagnostics.
    std::uint64_t asked();

private:
    Turn take_until(std::optional<std::chrono::steady_clock::time_point> deadline, std::chrono::milliseconds stuck_after);
    void release(std::uint64_t ticket);
    void advance();  // lock held: the turn goes to the next ticket still waiting
    std::mutex m_;
    std::condition_variable cv_;
    std::uint64_t next_ = 0;     // the ticket the next caller gets
    std::uint64_t serving_ = 0;  // the ticket whose turn it is
    bool held_ = false;          // that ticket's caller has taken its turn
    std::chrono::steady_clock::time_point since_{};
    std::vector<std::uint64_t> withdrawn_;  // tickets whose callers were refused and left
};

// The process's one set of turns.
DeviceLayerTurns& device_layer();

}  // namespace quibex_core::audio_backend
