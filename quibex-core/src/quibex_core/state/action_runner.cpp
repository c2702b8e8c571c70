#include "quibex_core/state/action_runner.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "quibex_core/state/diagnostics.hpp"

namespace quibex_core::state {

namespace {
// The pool whose task this thread runs, if any: the last owner of what a task commits into
// may be the task itself, and the pool it destroys then must not wait for its own thread.
thread_local const void* running_pool = nullptr;
}  // namespace

// Shared with the threads, so that a thread left running at shutdown still has it.
struct WorkerPool::Shared : std::enable_shared_from_this<Shared> {
    std::size_t max_threads = 1;
    std::size_t spare = 0;
    // Threads made on demand end once idle this long; those made with the pool stay.
    bool on_demand = false;
    std::chrono::milliseconds idle_end{kIdleEnd};
    mutable std::mutex mutex;
    std::condition_variable wake;
    mutable std::condition_variable changed;
    // Queued tasks by key; a key is in `ready` while it has tasks and none of them runs.
    std::map<std::uint64_t, std::deque<std::function<void()>>> queues;
    std::deque<std::uint64_t> ready;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::size_t running = 0;
    std::uint64_t next_private_key = std::uint64_t{1} << 63;
    bool stop = false;

    void work() {
        running_pool = this;
        std::unique_lock lock(mutex);
        for (;;) {
            // More idle threads than the spares kept: this one is not needed.
            if (spare > 0 && idle >= spare && ready.empty()) break;
            ++idle;
            const auto woken = [&] { return stop || !ready.empty(); };
            const bool work_came = on_demand ? wake.wait_for(lock, idle_end, woken) : (wake.wait(lock, woken), true);
            --idle;
            if (stop || !work_came) break;
            const std::uint64_t key = ready.front();
            ready.pop_front();
            std::function<void()> task = std::move(queues[key].front());
            ++running;
            // Another thread takes this one's place among the idle ones before the task runs.
            const bool grow = spare > 0 && idle < spare && threads < max_threads;
            if (grow) ++threads;
            lock.unlock();
            if (grow) std::thread([s = shared_from_this()] { s->work(); }).detach();
            try {
                task();
            } catch (const std::exception& e) {
                log_line(std::string("[quibex] background action failed: ") + e.what());
            }
            task = nullptr;  // whatever it holds goes before the next task starts
            lock.lock();
            --running;
            // Shutdown may have dropped the queues while the task ran.
            if (auto q = queues.find(key); q != queues.end()) {
                q->second.pop_front();
                if (q->second.empty()) queues.erase(q);
                else ready.push_back(key);
            }
            changed.notify_all();
        }
        --threads;
        changed.notify_all();
    }
};

WorkerPool::WorkerPool(std::size_t max_threads, bool start_all, std::size_t spare, std::chrono::milliseconds idle_end)
    : shared_(std::make_shared<Shared>()) {
    shared_->max_threads = max_threads == 0 ? 1 : max_threads;
    shared_->spare = std::min(spare, shared_->max_threads);
    shared_->on_demand = !start_all && shared_->spare == 0;
    shared_->idle_end = idle_end;
    if (!start_all && shared_->spare == 0) return;
    const std::size_t first = shared_->spare > 0 ? shared_->spare : shared_->max_threads;
    std::lock_guard lock(shared_->mutex);
    for (; shared_->threads < first; ++shared_->threads) std::thread([s = shared_] { s->work(); }).detach();
}

WorkerPool::~WorkerPool() {
    std::unique_lock lock(shared_->mutex);
    shared_->stop = true;
    shared_->queues.clear();
    shared_->ready.clear();
    shared_->wake.notify_all();
    const std::size_t own = running_pool == shared_.get() ? 1 : 0;
    if (!shared_->changed.wait_for(lock, shutdown_bound, [&] { return shared_->threads == own; }))
        log_line("[quibex] " + std::to_string(shared_->threads - own) + " background thread(s) still busy after " +
                 std::to_string(shutdown_bound.count()) + " ms at shutdown; not waiting for them");
}

void WorkerPool::submit(std::uint64_t key, std::function<void()> task) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stop) return;
    auto& q = shared_->queues[key];
    q.push_back(std::move(task));
    // A key whose task is running or queued is already on its way; the next one follows it.
    if (q.size() == 1) shared_->ready.push_back(key);
    // A thread more only while more keys are ready than threads wait for work.
    // A pool with spares makes its threads on its own threads, never on the submitter's.
    if (shared_->spare == 0 && shared_->ready.size() > shared_->idle && shared_->threads < shared_->max_threads) {
        ++shared_->threads;
        std::thread([s = shared_] { s->work(); }).detach();
    } else {
        shared_->wake.notify_one();
    }
}

void WorkerPool::submit(std::function<void()> task) {
    std::uint64_t key;
    {
        std::lock_guard lock(shared_->mutex);
        key = shared_->next_private_key++;
    }
    submit(key, std::move(task));
}

std::size_t WorkerPool::threads() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->threads;
}

bool WorkerPool::wait_idle(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->changed.wait_for(lock, timeout, [&] { return shared_->queues.empty() && shared_->running == 0; });
}

}  // namespace quibex_core::state
