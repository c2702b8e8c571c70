/*
 * Carries values from one owner to another through a core that both ends share: a mutex, a deque
 * and one flag per end. make_channel builds the core and wraps it in a Sender and a Receiver,
 * which can be moved but not copied. Sending appends under the lock and receiving takes from the
 * front, and neither waits for the other side to act. Destroying an end, or assigning over it,
 * lowers its flag, which is how the other side learns that it is gone.
 */
#pragma once

// An unbounded first-in-first-out channel with one sending and one receiving end. A send
// fails only when the receiving end is gone; a receive tells an empty queue from a closed one
// (the sending end is gone and nothing is left).

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>

namespace quibex_core::streamdeck {

enum class RecvError { Empty, Disconnected };

namespace detail {
template <class T>
struct ChannelCore {
    std::mutex m;
    std::deque<T> queue;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
public:
    Sender() = default;
    explicit Sender(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}
    Sender(Sender&& o) noexcept : core_(std::move(o.core_)) {}
    // The channel held so far is let go first, so its receiver sees a closed channel; the self
    // check keeps an end from closing its own.
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // Gives the value back when the receiving end is gone.
    std::optional<T> send(T value) {
        if (!core_) return std::optional<T>(std::move(value));
        std::lock_guard l(core_->m);
        // Tested under the same lock as the push, so the receiving end cannot go away between the
        // test and the push.
        if (!core_->receiver_alive) return std::optional<T>(std::move(value));
        core_->queue.push_back(std::move(value));
        return std::nullopt;
    }
    explicit operator bool() const { return core_ != nullptr; }

private:
    void release() {
        if (!core_) return;
        std::lock_guard l(core_->m);
        core_->sender_alive = false;
        core_.reset();
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
public:
    Receiver() = default;
    explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> c) : core_(std::move(c)) {}
    Receiver(Receiver&& o) noexcept : core_(std::move(o.core_)) {}
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            core_ = std::move(o.core_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    std::variant<T, RecvError> try_recv() {
        if (!core_) return RecvError::Disconnected;
        std::lock_guard l(core_->m);
        // The queue is looked at before the flag, so values sent before the sender went away still
        // arrive: after sends of 1 and 2 and the sender's end, the calls give 1, 2, then
        // Disconnected.
        if (!core_->queue.empty()) {
            T v = std::move(core_->queue.front());
            core_->queue.pop_front();
            return v;
        }
        return core_->sender_alive ? RecvError::Empty : RecvError::Disconnected;
    }
    explicit operator bool() const { return core_ != nullptr; }

private:
    void release() {
        if (!core_) return;
        std::lock_guard l(core_->m);
        core_->receiver_alive = false;
        core_->queue.clear();
        core_.reset();
    }
    std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelCore<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace quibex_core::streamdeck
