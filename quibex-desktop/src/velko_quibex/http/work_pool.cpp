#include "velko_quibex/http/work_pool.hpp"

#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <string>

#include "velko_quibex/remote/worker_support.hpp"  // block_signals_on_this_thread

namespace velko_quibex::http {

// Shared with the threads, so that one left running at shutdown still has it.
struct WorkPool::Shared {
    std::mutex m;
    std::condition_variable cv;
    std::condition_variable ended;
    std::deque<std::function<void()>> queue;
    std::size_t queue_limit = 0;
    bool stopping = false;
    std::vector<bool> running;  // by thread: false once it has ended

    void run(std::size_t index) {
        remote::block_signals_on_this_thread();
        for (;;) {
            std::function<void()> work;
            {
                std::unique_lock l(m);
                cv.wait(l, [this] { return stopping || !queue.empty(); });
                if (stopping) break;
                work = std::move(queue.front());
                queue.pop_front();
            }
            work();
        }
        std::lock_guard l(m);
        running[index] = false;
        ended.notify_all();
    }
};

WorkPool::WorkPool(std::size_t threads, std::size_t queue_limit) : shared_(std::make_shared<Shared>()) {
    if (threads == 0) threads = 1;
    shared_->queue_limit = queue_limit;
    shared_->running.assign(threads, true);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([s = shared_, i] { s->run(i); });
}

WorkPool::~WorkPool() { stop(); }

bool WorkPool::submit(std::function<void()> work) {
    {
        std::lock_guard l(shared_->m);
        if (shared_->stopping || shared_->queue.size() >= shared_->queue_limit) return false;
        shared_->queue.push_back(std::move(work));
    }
    shared_->cv.notify_one();
    return true;
}

bool WorkPool::stop() {
    std::deque<std::function<void()>> dropped;
    std::vector<bool> running;
    {
        std::unique_lock l(shared_->m);
        shared_->stopping = true;
        dropped.swap(shared_->queue);
        shared_->cv.notify_all();
        // A stop from one of the pool's own threads does not wait for that thread.
        auto busy = [&] {
            for (std::size_t i = 0; i < threads_.size(); ++i)
                if (shared_->running[i] && threads_[i].joinable() && threads_[i].get_id() != std::this_thread::get_id())
                    return true;
            return false;
        };
        shared_->ended.wait_for(l, stop_bound, [&] { return !busy(); });
        running = shared_->running;
    }
    // What was waiting is released here, outside the lock: it may hold connections.
    dropped.clear();
    std::size_t left = 0;
    for (std::size_t i = 0; i < threads_.size(); ++i) {
        auto& t = threads_[i];
        if (!t.joinable()) continue;
        if (!running[i]) {
            t.join();
        } else {
            if (t.get_id() != std::this_thread::get_id()) ++left;
            t.detach();
        }
    }
    if (left > 0)
        std::cerr << "[quibex] " << left << " server worker thread(s) still busy after " << stop_bound.count()
                  << " ms at shutdown; not waiting for them\n";
    return left == 0;
}

}  // namespace velko_quibex::http
