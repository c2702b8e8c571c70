#pragma once

// A bounded set of threads that run queued work in order: where the servers run what may wait
// (the show lock, files, long jobs), so that their I/O threads never do.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace velko_quibex::http {

// One thread is kept ready from the start, so that a lone request never waits for a thread to
// be made; more are made (on the submitter's thread, never under the show's lock) while work
// waits and none is idle, up to `threads`, and a thread idle for `idle_end` (10 s unless given)
// ends, down to the one kept. A server at rest holds one thread per pool, not its whole bound.
class WorkPool {
public:
    // `queue_limit` bounds the work waiting for a thread (not counting the running ones).
    WorkPool(std::size_t threads, std::size_t queue_limit, std::chrono::milliseconds idle_end = kIdleEnd);
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // Queues the work; false when the queue is full or the pool is stopping.
    bool submit(std::function<void()> work);
    // Drops the work not yet started, waits for the running work and ends the threads. Work
    // still running after `stop_bound` (a file on a share that stopped answering) is not
    // waited for: its thread is left to end by itself, a line says so, and false is returned.
    bool stop();
    // Threads that exist now.
    std::size_t threads() const;

    static constexpr std::chrono::milliseconds stop_bound{2000};
    static constexpr std::chrono::milliseconds kIdleEnd{10000};

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

}  // namespace velko_quibex::http
