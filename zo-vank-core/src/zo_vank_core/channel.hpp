#pragma once

// An unbounded channel between one worker thread and the UI side: sends never wait, receives
// are attempts, and the receiver learns when the sender is gone.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace zo_vank_core {

template <typename T>
class Channel {
    struct Shared {
        std::mutex m;
        std::deque<T> queue;
        bool sender_alive = true;
        bool receiver_alive = true;
    };

public:
    class Sender {
    public:
        explicit Sender(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        Sender(Sender&&) = default;
        Sender(const Sender&) = delete;
        ~Sender() {
            if (!s_) return;
            std::lock_guard lock(s_->m);
            s_->sender_alive = false;
        }
        // False when the receiver is gone (the value is dropped).
        bool send(T value) const {
            std::lock_guard lock(s_->m);
            if (!s_->receiver_alive) return false;
            s_->queue.push_back(std::move(value));
            return true;
        }

    private:
        std::shared_ptr<Shared> s_;
    };

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
        Receiver(Receiver&&) = default;
        Receiver& operator=(Receiver&&) = default;
        Receiver(const Receiver&) = delete;
        ~Receiver() {
            if (!s_) return;
            std::lock_guard lock(s_->m);
            s_->receiver_alive = false;
            s_->queue.clear();
        }
        // The next value, or none when nothing is waiting (sent yet, or ever).
        std::optional<T> try_recv() {
            std::lock_guard lock(s_->m);
            if (s_->queue.empty()) return std::nullopt;
            T v = std::move(s_->queue.front());
            s_->queue.pop_front();
            return v;
        }
        // The sender is gone and everything it sent has been taken.
        bool disconnected() const {
            std::lock_guard lock(s_->m);
            return !s_->sender_alive && s_->queue.empty();
        }

    private:
        std::shared_ptr<Shared> s_;
    };

    static std::pair<Sender, Receiver> make() {
        auto s = std::make_shared<Shared>();
        return {Sender(s), Receiver(s)};
    }
};

}  // namespace zo_vank_core
