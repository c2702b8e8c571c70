/*
 * Keeps the process-wide counts and the quit flag that bounded device calls share, words their log
 * lines, raises a thread's priority and hands out turns on the device layer. A turn is a numbered
 * ticket: take_until draws one and waits until serving_ reaches it, and the Turn's destructor
 * calls release, which advances to the next ticket still wanted. The queue's fields are guarded by
 * m_, while the counts are atomics of their own.
 */
#include "quibex_core/audio_backend/bounded_call.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "quibex_core/audio_backend/output_stream.hpp"

namespace quibex_core::audio_backend {

namespace {

std::atomic<long> g_abandoned{0};
std::atomic<std::uint64_t> g_device_changes{0};
std::atomic<long> g_streams_waiting{0};

// Whole seconds are written as such: 2000 ms gives "2 s", 1500 ms gives "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

}  // namespace

// The count is signed, and a value below zero reads as 0 rather than wrapping to a huge size.
std::size_t abandoned_device_calls() {
    const long n = g_abandoned.load();
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

void note_device_change() { g_device_changes.fetch_add(1); }

void count_streams_waiting(int delta) { g_streams_waiting.fetch_add(delta); }

std::size_t streams_waiting_for_device() {
    const long n = g_streams_waiting.load();
    return n > 0 ? static_cast<std::size_t>(n) : 0;
}

bool raise_device_call_priority() {
    // A thread's own nice on Linux: the rest of the process keeps its priority.
    const id_t tid = static_cast<id_t>(::gettid());
    for (const int nice : {-10, -5, -1}) {
        // -1 is both a valid nice and getpriority's error result, so errno, cleared first, tells
        // them apart.
        errno = 0;
        const int now = ::getpriority(PRIO_PROCESS, tid);
        // A thread already raised far enough is left alone. At nice -7 with -10 refused, the next
        // round finds -7 <= -5 and returns true without lowering it to -5.
        if (errno == 0 && now <= nice) return true;
        if (::setpriority(PRIO_PROCESS, tid, nice) == 0) return true;
    }
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        log_line("[quibex] the audio streams are reopened at normal priority (a raised one is not allowed here): on a "
                 "busy machine the sound may take longer to come back after its server returns");
    return false;
}

namespace {
std::atomic<bool> g_quitting{false};
}  // namespace

void quit_device_calls() { g_quitting.store(true); }
bool device_calls_quitting() { return g_quitting.load(std::memory_order_relaxed); }
std::uint64_t device_changes() { return g_device_changes.load(); }

namespace detail {

void count_abandoned(int delta) { g_abandoned.fetch_add(delta); }

void report_abandoned(const std::string& what, const std::string& meanwhile, std::chrono::milliseconds limit) {
    // BoundedQuery counts its call before reporting it, so the number includes this one.
    const std::size_t n = abandoned_device_calls();
    log_line("[quibex] " + what + " did not answer within " + duration_text(limit) + "; the call is left running (" +
             std::to_string(n) + " in all); " + meanwhile);
}

void report_answered_again(const std::string& what, std::chrono::steady_clock::duration late) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(late).count();
    log_line("[quibex] " + what + " answered again after " + std::to_string(secs) + " s");
}

}  // namespace detail

namespace {
thread_local const DeviceLayerTurns* t_has_turn = nullptr;  // the turns this thread has one of
}  // namespace

// The limit serves twice: as the caller's deadline, and as the age at which a holder counts as
// stuck.
DeviceLayerTurns::Turn DeviceLayerTurns::take(std::chrono::milliseconds limit) {
    return take_until(std::chrono::steady_clock::now() + limit, limit);
}

DeviceLayerTurns::Turn DeviceLayerTurns::take_whenever() { return take_until(std::nullopt, {}); }

const char* DeviceLayerTurns::refused_text() {
    return "the sound system's client library is held by a call that does not answer";
}

std::uint64_t DeviceLayerTurns::asked() {
    std::lock_guard l(m_);
    return next_;
}

DeviceLayerTurns::Turn DeviceLayerTurns::take_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                                                    std::chrono::milliseconds stuck_after) {
    // The empty turn has no owner, so its end releases nothing and the outer turn stays held.
    if (t_has_turn == this) return Turn(nullptr, 0, true);
    std::unique_lock l(m_);
    // A holder that has not answered for longer than the caller would wait: no use queueing
    // behind it.
    if (deadline && held_ && std::chrono::steady_clock::now() - since_ >= stuck_after) return Turn(nullptr, 0, false);
    // Drawn only after the stuck check, so a caller refused there leaves no ticket behind and is
    // not counted by asked().
    const std::uint64_t mine = next_++;
    while (serving_ != mine) {
        if (!deadline) {
            cv_.wait(l);
            continue;
        }
        // The turn may arrive just as the wait times out; serving_ is checked again so that it is
        // taken, not lost.
        if (cv_.wait_until(l, *deadline) == std::cv_status::timeout && serving_ != mine) {
            // Without this note the queue would stop for good at a ticket nobody is waiting on.
            withdrawn_.push_back(mine);
            return Turn(nullptr, 0, false);
        }
    }
    held_ = true;
    since_ = std::chrono::steady_clock::now();
    t_has_turn = this;
    return Turn(this, mine, true);
}

void DeviceLayerTurns::advance() {
    ++serving_;
    held_ = false;
    // Tickets are withdrawn in the order they time out, not by number, so the search starts afresh
    // after each step. With 4 just served and 6 and 5 withdrawn, serving_ goes to 5, 6, then 7.
    for (auto it = std::find(withdrawn_.begin(), withdrawn_.end(), serving_); it != withdrawn_.end();
         it = std::find(withdrawn_.begin(), withdrawn_.end(), serving_)) {
        withdrawn_.erase(it);
        ++serving_;
    }
    since_ = std::chrono::steady_clock::now();
    // All waiters share one condition variable and only one holds the right ticket, so waking a
    // single thread could wake the wrong one.
    cv_.notify_all();
}

void DeviceLayerTurns::release(std::uint64_t ticket) {
    if (t_has_turn == this) t_has_turn = nullptr;
    std::lock_guard l(m_);
    if (ticket != serving_ || !held_) return;
    advance();
}

DeviceLayerTurns& device_layer() {
    static DeviceLayerTurns* const turns = new DeviceLayerTurns();  // threads left running may use it at exit
    return *turns;
}

}  // namespace quibex_core::audio_backend
