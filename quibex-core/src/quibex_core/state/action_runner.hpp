#pragma once

// Where short actions run so that the user interface never waits: a small pool of threads in
// the program, inline on the caller's thread in tests (deterministic order).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

namespace quibex_core::state {

class ActionRunner {
public:
    virtual ~ActionRunner() = default;
    // A job: runs on its own, in no order with other jobs.
    virtual void run(std::function<void()> action) = 0;
    // A short action of one source: actions given the same key run one at a time, in the
    // order they were given; actions of other keys run beside them.
    virtual void run_ordered(std::uint64_t /*key*/, std::function<void()> action) { run(std::move(action)); }
};

// A bounded set of threads running queued tasks: at most `max_threads` exist, started only
// while tasks wait and none is idle (each ends once idle for `idle_end`), or all at once when
// the pool is made (`start_all`, kept for good), for a pool whose submit runs where a thread
// must not be made (under the state lock, on the way of a trigger). Tasks of one key run one at
// a time in queue order.
//
// A pool with `spare` threads keeps that many idle threads ready instead: a thread that takes a
// task first starts another when fewer stay idle (on its own thread, never the submitter's),
// up to `max_threads`, and a thread finding more idle than that when it is done ends. A task
// that never returns (an open on storage that stopped answering) then holds its own thread
// only, never the tasks after it.
class WorkerPool {
public:
    explicit WorkerPool(std::size_t max_threads, bool start_all = false, std::size_t spare = 0,
                        std::chrono::milliseconds idle_end = kIdleEnd);
    // Tasks still queued are dropped; running ones are waited for up to `shutdown_bound`, and
    // a thread that is still busy then (a stalled file system) is left to end by itself.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::uint64_t key, std::function<void()> task);
    // A task of a key of its own.
    void submit(std::function<void()> task);
    // Threads that exist now.
    std::size_t threads() const;
    // Waits until nothing is queued or running (tests, benches); false after the time-out.
    bool wait_idle(std::chrono::milliseconds timeout) const;

    static constexpr std::chrono::milliseconds shutdown_bound{2000};
    static constexpr std::chrono::milliseconds kIdleEnd{10000};

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
};

// The program's runner: short actions on a few threads that keep each source's order, jobs
// (imports, scans, conversions, which may run for minutes) on a few threads of their own so
// that they never hold up a trigger.
class PooledActionRunner final : public ActionRunner {
public:
    static constexpr std::size_t kActionThreads = 4;
    static constexpr std::size_t kJobThreads = 4;

    // The action threads exist from the start: a trigger never waits for one to be made.
    PooledActionRunner() : actions_(kActionThreads, true), jobs_(kJobThreads) {}
    void run(std::function<void()> action) override { jobs_.submit(std::move(action)); }
    void run_ordered(std::uint64_t key, std::function<void()> action) override {
        actions_.submit(key, std::move(action));
    }
    std::size_t threads() const { return actions_.threads() + jobs_.threads(); }
    bool wait_idle(std::chrono::milliseconds timeout) const {
        return actions_.wait_idle(timeout) && jobs_.wait_idle(timeout);
    }

private:
    WorkerPool actions_;
    WorkerPool jobs_;
};

// One thread per action, never bounded; kept for callers outside the program's own wiring.
class ThreadActionRunner final : public ActionRunner {
public:
    void run(std::function<void()> action) override { std::thread(std::move(action)).detach(); }
};

class InlineActionRunner final : public ActionRunner {
public:
    void run(std::function<void()> action) override { action(); }
};

}  // namespace quibex_core::state
