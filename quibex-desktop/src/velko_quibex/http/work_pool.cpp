#include "velko_quibex/http/work_pool.hpp"

#include "velko_quibex/remote/worker_support.hpp"  // block_signals_on_this_thread

namespace velko_quibex::http {

WorkPool::WorkPool(std::size_t threads, std::size_t queue_limit) : queue_limit_(queue_limit) {
    if (threads == 0) threads = 1;
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkPool::~WorkPool() { stop(); }

bool WorkPool::submit(std::function<void()> work) {
    {
        std::lock_guard l(m_);
        if (stopping_ || queue_.size() >= queue_limit_) return false;
        queue_.push_back(std::move(work));
    }
    cv_.notify_one();
    return true;
}

void WorkPool::stop() {
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard l(m_);
        stopping_ = true;
        dropped.swap(queue_);
    }
    cv_.notify_all();
    // What was waiting is released here, outside the lock: it may hold connections.
    dropped.clear();
    for (auto& t : threads_)
        if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
}

void WorkPool::run() {
    remote::block_signals_on_this_thread();
    for (;;) {
        std::function<void()> work;
        {
            std::unique_lock l(m_);
            cv_.wait(l, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            work = std::move(queue_.front());
            queue_.pop_front();
        }
        work();
    }
}

}  // namespace velko_quibex::http
