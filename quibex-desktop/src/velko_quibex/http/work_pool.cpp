#include "velko_quibex/http/work_pool.hpp"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "velko_quibex/remote/worker_support.hpp"  // block_signals_on_this_thread

namespace velko_quibex::http {

namespace {
// The pool whose work this thread runs, if any: a stop made from inside the pool's own work does
// not wait for itself.
thread_local const void* g_current_pool = nullptr;
}  // namespace

// Shared with the threads, which are detached, so that one left running at shutdown still has it.
struct WorkPool::Shared : std::enable_shared_from_this<Shared> {
    mutable std::mutex m;
    std::condition_variable cv;
    std::condition_variable ended;
    std::deque<std::function<void()>> queue;
    std::size_t queue_limit = 0;
    std::size_t max_threads = 1;
    std::size_t threads = 0;
    std::size_t idle = 0;
    std::chrono::milliseconds idle_end{kIdleEnd};
    bool stopping = false;

    // Called with `m` held.
    void start_thread() {
        ++threads;
        std::thread([s = shared_from_this()] { s->run(); }).detach();
    }

    void run() {
        remote::block_signals_on_this_thread();
        g_current_pool = this;
        std::unique_lock l(m);
        for (;;) {
            ++idle;
            const bool woken = cv.wait_for(l, idle_end, [this] { return stopping || !queue.empty(); });
            --idle;
            if (stopping) break;
            if (!woken) {
                if (threads > 1) break;  // idle long enough; the pool keeps one
                continue;
            }
            std::function<void()> work = std::move(queue.front());
            queue.pop_front();
            l.unlock();
            work();
            work = nullptr;  // what it holds (a connection) goes before the next wait
            l.lock();
        }
        --threads;
        ended.notify_all();
    }
};

WorkPool::WorkPool(std::size_t threads, std::size_t queue_limit, std::chrono::milliseconds idle_end)
    : shared_(std::make_shared<Shared>()) {
    shared_->max_threads = threads == 0 ? 1 : threads;
    shared_->idle_end = idle_end;
    shared_->queue_limit = queue_limit;
    std::lock_guard l(shared_->m);
    shared_->start_thread();
}

WorkPool::~WorkPool() { stop(); }

bool WorkPool::submit(std::function<void()> work) {
    {
        std::lock_guard l(shared_->m);
        if (shared_->stopping || shared_->queue.size() >= shared_->queue_limit) return false;
        shared_->queue.push_back(std::move(work));
        // A thread more only while more work waits than threads wait for work.
        if (shared_->queue.size() > shared_->idle && shared_->threads < shared_->max_threads) shared_->start_thread();
    }
    shared_->cv.notify_one();
    return true;
}

std::size_t WorkPool::threads() const {
    std::lock_guard l(shared_->m);
    return shared_->threads;
}

bool WorkPool::stop() {
    std::deque<std::function<void()>> dropped;
    std::size_t left = 0;
    {
        std::unique_lock l(shared_->m);
        // Stopped before: what was left then is not waited for (nor told) again.
        if (std::exchange(shared_->stopping, true)) return true;
        dropped.swap(shared_->queue);
        shared_->cv.notify_all();
        const std::size_t own = g_current_pool == shared_.get() ? 1 : 0;
        shared_->ended.wait_for(l, stop_bound, [&] { return shared_->threads <= own; });
        left = shared_->threads - own;
    }
    // What was waiting is released here, outside the lock: it may hold connections.
    dropped.clear();
    if (left > 0)
        std::cerr << "[quibex] " << left << " server worker thread(s) still busy after " << stop_bound.count()
                  << " ms at shutdown; not waiting for them\n";
    return left == 0;
}

}  // namespace velko_quibex::http
