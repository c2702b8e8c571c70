#include "quibex_core/audio_backend/bounded_call.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <optional>
#include <thread>

#include "quibex_core/audio_backend/output_stream.hpp"

namespace quibex_core::audio_backend {

namespace {

std::atomic<long> g_abandoned{0};
std::atomic<std::uint64_t> g_device_changes{0};
std::atomic<long> g_streams_waiting{0};

std::string duration_text(std::chrono::milliseconds d) {
    if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
    return std::to_string(d.count()) + " ms";
}

}  // namespace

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
        errno = 0;
        const int now = ::getpriority(PRIO_PROCESS, tid);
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

namespace {

// The device calls' threads (see run_on_call_thread).
class CallThreads {
public:
    void run(std::function<void()> job) {
        Job j{std::move(job), own_nice()};
        std::unique_lock l(m_);
        // A thread waits that no job queued before this one has claimed yet.
        if (waiting_ > queued_.size()) {
            queued_.push_back(std::move(j));
            cv_.notify_one();
            return;
        }
        l.unlock();
        std::thread([this, first = std::move(j)]() mutable { serve(std::move(first)); }).detach();
    }

private:
    struct Job {
        std::function<void()> fn;
        std::optional<int> nice;  // the caller's, when it could be read
    };

    static std::optional<int> own_nice() {
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()));
        if (errno != 0) return std::nullopt;
        return nice;
    }

    static void run_one(Job& job) {
        // The caller's priority: a stream opened again from a thread above normal priority is
        // opened above it too, a listing at the owner's.
        if (job.nice && own_nice() != job.nice)
            (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), *job.nice);
        try {
            job.fn();
        } catch (...) {  // the calls hand their exceptions over themselves; nothing else is to escape
        }
        job.fn = nullptr;  // what the call holds goes now, not when the next one comes
    }

    void serve(Job first) {
        // The sound system's client libraries start threads of their own from the calls made
        // here, and those take this one's signal mask: the process's signals are for the threads
        // that handle them. Faults stay unblocked (blocked, one would end the process without a
        // word from whatever reports crashes).
        sigset_t all;
        sigfillset(&all);
        for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, fault);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        run_one(first);
        std::unique_lock l(m_);
        while (waiting_ < kCallThreadsKept) {
            ++waiting_;
            cv_.wait(l, [&] { return !queued_.empty(); });
            --waiting_;
            Job job = std::move(queued_.front());
            queued_.pop_front();
            l.unlock();
            run_one(job);
            l.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<Job> queued_;
    std::size_t waiting_ = 0;
};

CallThreads& call_threads() {
    static CallThreads* const threads = new CallThreads();  // its threads outlive every static
    return *threads;
}

}  // namespace

void run_on_call_thread(std::function<void()> job) { call_threads().run(std::move(job)); }

void report_abandoned(const std::string& what, const std::string& meanwhile, std::chrono::milliseconds limit) {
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
    if (t_has_turn == this) return Turn(nullptr, 0, true);
    std::unique_lock l(m_);
    // A holder that has not answered for longer than the caller would wait: no use queueing
    // behind it.
    if (deadline && held_ && std::chrono::steady_clock::now() - since_ >= stuck_after) return Turn(nullptr, 0, false);
    const std::uint64_t mine = next_++;
    while (serving_ != mine) {
        if (!deadline) {
            cv_.wait(l);
            continue;
        }
        if (cv_.wait_until(l, *deadline) == std::cv_status::timeout && serving_ != mine) {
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
    for (auto it = std::find(withdrawn_.begin(), withdrawn_.end(), serving_); it != withdrawn_.end();
         it = std::find(withdrawn_.begin(), withdrawn_.end(), serving_)) {
        withdrawn_.erase(it);
        ++serving_;
    }
    since_ = std::chrono::steady_clock::now();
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
