#pragma once

// A fixed set of threads that run queued work in order: where the servers run what may wait
// (the show lock, files, long jobs), so that their I/O threads never do.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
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
    // Drops the work not yet started, waits for the running work and ends the threads. Work
    // still running after `stop_bound` (a file on a share that stopped answering) is not
    // waited for: its thread is left to end by itself, a line says so, and false is returned.
    bool stop();

    static constexpr std::chrono::milliseconds stop_bound{2000};

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::vector<std::thread> threads_;
};

}  // namespace velko_quibex::http
