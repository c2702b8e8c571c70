#pragma once

// A fixed set of threads that run queued work in order: where the servers run what may wait
// (the show lock, files, long jobs), so that their I/O threads never do.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velko_quibex::http {

class WorkPool {
public:
    // `queue_limit` bounds the work waiting for a thread (not counting the running ones).
    WorkPool(std::size_t threads, std::size_t queue_limit);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues the work; false when the queue is full or the pool is stopping.
    bool submit(std::function<void()> work);
    // Drops the work not yet started, waits for the running work and ends the threads.
    void stop();

private:
    void run();

    std::mutex m_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::size_t queue_limit_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace velko_quibex::http
