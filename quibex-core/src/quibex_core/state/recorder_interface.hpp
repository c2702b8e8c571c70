#pragma once

// What the show state holds of a running recording. The recording subsystem fills the shared
// status from its own thread (never taking the state lock); the state polls it in the engine
// pass and cancels it at finalisation. Until that subsystem lands, tests start a handle with
// a thread of their own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quibex_core::state {

struct RecorderStatus {
    enum class Kind { None, Finished, Failed };
    Kind kind = Kind::None;
    std::string value;  // the file path when finished, the message when failed

    static RecorderStatus finished(std::string path) { return {Kind::Finished, std::move(path)}; }
    static RecorderStatus failed(std::string message) { return {Kind::Failed, std::move(message)}; }
    // The value a cancel leaves: failed with "cancelled".
    static RecorderStatus cancelled() { return failed("cancelled"); }
};

// Shared between the handle and the recording thread; the lock is an inner lock (taken while
// the state lock is held, never the other way round).
struct RecorderShared {
    std::mutex lock;
    RecorderStatus status;
};

struct RecorderHandle {
    std::size_t target_slot = 0;
    std::thread thread;
    std::shared_ptr<RecorderShared> shared = std::make_shared<RecorderShared>();

    RecorderHandle() = default;
    RecorderHandle(RecorderHandle&&) = default;
    RecorderHandle& operator=(RecorderHandle&&) = default;
    // A thread that was never joined is let go, never waited for here.
    ~RecorderHandle() {
        if (thread.joinable()) thread.detach();
    }

    // Sets the status to the cancel value in one step.
    void cancel() {
        std::lock_guard lock(shared->lock);
        shared->status = RecorderStatus::cancelled();
    }
    // Reads the status and leaves the empty status in its place.
    RecorderStatus take_status() {
        std::lock_guard lock(shared->lock);
        RecorderStatus s = std::move(shared->status);
        shared->status = RecorderStatus{};
        return s;
    }
    // Waits for the capture thread; its failure is not examined.
    void join() {
        if (thread.joinable()) thread.join();
    }
    // Waits at most `bound`; false when the thread had not ended by then (it is then let go,
    // still joined in the background, so nothing waits on it any longer).
    bool join_for(std::chrono::milliseconds bound) {
        if (!thread.joinable()) return true;
        struct Done {
            std::mutex m;
            std::condition_variable cv;
            bool ended = false;
        };
        auto done = std::make_shared<Done>();
        std::thread joiner([t = std::move(thread), done]() mutable {
            t.join();
            std::lock_guard lock(done->m);
            done->ended = true;
            done->cv.notify_all();
        });
        std::unique_lock lock(done->m);
        const bool ended = done->cv.wait_for(lock, bound, [&] { return done->ended; });
        lock.unlock();
        if (ended) {
            joiner.join();
        } else {
            joiner.detach();
        }
        return ended;
    }
};

}  // namespace quibex_core::state
