#pragma once

// The shared handle to the one show state: one mutex guarding the whole record, shared by
// reference count between every thread that touches the show.
//
// A guard that is destroyed while an exception unwinds the stack (an operation failed under
// the lock) poisons the mutex: the record may be half changed, so every later lock ends the
// program with the fatal-error line instead of working on it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "quibex_core/state/fatal.hpp"

namespace quibex_core::state {

template <class T>
class SharedHandle {
    struct Inner {
        explicit Inner(std::unique_ptr<T> v) : value(std::move(v)) {}
        std::mutex mutex;
        std::atomic<bool> poisoned{false};
        std::atomic<std::uint64_t> locks{0};
        std::atomic<int> urgent{0};  // lockers waiting with lock_urgent()
        // A thread waiting for the record to be held by another (wait_for_lock_after()): a
        // release tells it only while one waits, so that no lock pays for a wake-up nobody needs.
        std::atomic<int> watchers{0};
        std::mutex watch_mutex;
        std::condition_variable watched;
        std::unique_ptr<T> value;

        void tell_watchers() {
            if (watchers.load() == 0) return;
            { std::lock_guard l(watch_mutex); }
            watched.notify_all();
        }
    };

public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : inner_(std::exchange(other.inner_, nullptr)), lock_(std::move(other.lock_)),
              exceptions_(other.exceptions_), counted_(other.counted_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!inner_) return;
            if (std::uncaught_exceptions() > exceptions_) inner_->poisoned.store(true);
            if (!counted_) return;
            lock_.unlock();
            inner_->tell_watchers();
        }
        T& operator*() const { return *inner_->value; }
        T* operator->() const { return inner_->value.get(); }
        T& get() const { return *inner_->value; }

    private:
        friend class SharedHandle;
        Guard(Inner* inner, std::unique_lock<std::mutex> lock, bool counted)
            : inner_(inner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()), counted_(counted) {}
        Inner* inner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_;
        bool counted_;
    };

    SharedHandle() = default;
    explicit SharedHandle(std::unique_ptr<T> value) : inner_(std::make_shared<Inner>(std::move(value))) {}

    // Takes the lock for one operation. A poisoned state is a fatal error. While a locker
    // waits with lock_urgent(), a new one waits for it to be served first.
    Guard lock() const {
        for (int u = inner_->urgent.load(std::memory_order_acquire); u > 0;
             u = inner_->urgent.load(std::memory_order_acquire))
            inner_->urgent.wait(u, std::memory_order_acquire);
        return take();
    }

    // The lock for the engine pass and the stops: served before every locker that comes after
    // it, so that no stream of other operations (a controller switching projects back to back)
    // can keep the pass from running, as a plain mutex that the same threads take again and
    // again may.
    Guard lock_urgent() const {
        inner_->urgent.fetch_add(1, std::memory_order_acq_rel);
        struct Served {
            Inner* inner;
            ~Served() {
                inner->urgent.fetch_sub(1, std::memory_order_acq_rel);
                inner->urgent.notify_all();
            }
        };
        std::unique_lock<std::mutex> lock(inner_->mutex);
        Served served{inner_.get()};
        return take(std::move(lock));
    }

    // The lock for a look that changes nothing a reader builds on (a poll that finds nothing
    // to do, or hands on a flag only it reads): it is not counted by lock_count(), so that the
    // polls of a show at rest neither wake the engine pass nor spoil what readers keep.
    Guard lock_unnoted() const {
        for (int u = inner_->urgent.load(std::memory_order_acquire); u > 0;
             u = inner_->urgent.load(std::memory_order_acquire))
            inner_->urgent.wait(u, std::memory_order_acquire);
        return take(std::unique_lock<std::mutex>(inner_->mutex), false);
    }

    // Waits until the lock has been taken (and let go) since lock_count() read `seen`, until
    // `deadline`, or until `stop` is set and wake() called: true when it was taken. The thread
    // sleeps until one of them happens.
    bool wait_for_lock_after(std::uint64_t seen, std::chrono::steady_clock::time_point deadline,
                             const std::atomic<bool>& stop) const {
        Inner& in = *inner_;
        in.watchers.fetch_add(1);
        bool taken = false;
        {
            std::unique_lock l(in.watch_mutex);
            in.watched.wait_until(l, deadline, [&] {
                taken = in.locks.load() != seen;
                return taken || stop.load();
            });
        }
        in.watchers.fetch_sub(1);
        return taken;
    }
    // Has every wait_for_lock_after() look at its stop flag again now.
    void wake() const {
        { std::lock_guard l(inner_->watch_mutex); }
        inner_->watched.notify_all();
    }

private:
    Guard take(std::unique_lock<std::mutex> lock, bool counted = true) const {
        if (inner_->poisoned.load()) {
            lock.unlock();
            fatal_error("show state lock poisoned by an earlier failure");
        }
        if (counted) inner_->locks.fetch_add(1);
        return Guard(inner_.get(), std::move(lock), counted);
    }
    Guard take() const { return take(std::unique_lock<std::mutex>(inner_->mutex)); }

public:

    // A reference that does not keep the value alive (a pool owned by the value itself).
    class Weak {
    public:
        Weak() = default;
        // The handle again, or nothing once the value is gone.
        std::optional<SharedHandle> lock_handle() const {
            if (auto inner = inner_.lock()) {
                SharedHandle h;
                h.inner_ = std::move(inner);
                return h;
            }
            return std::nullopt;
        }

    private:
        friend class SharedHandle;
        std::weak_ptr<Inner> inner_;
    };
    Weak weak() const {
        Weak w;
        w.inner_ = inner_;
        return w;
    }

    // How many times the lock has been taken. The record changes only under the lock, so while
    // this count stays the same nothing can have changed: a reader may keep serving what it
    // built from the record under the lock, as long as the count it read then is still current.
    std::uint64_t lock_count() const { return inner_->locks.load(); }

    bool is_poisoned() const { return inner_->poisoned.load(); }
    long use_count() const { return inner_.use_count(); }
    explicit operator bool() const { return inner_ != nullptr; }

private:
    std::shared_ptr<Inner> inner_;
};

}  // namespace quibex_core::state
