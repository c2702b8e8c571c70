#include "velko_quibex/bridge/event_hub.hpp"

namespace velko_quibex::bridge {

std::string format_sse(const SseMessage& m) { return "event: " + m.event + "\ndata: " + m.data + "\n\n"; }

void EventHub::publish_snapshot(const quibex_core::json::Value& snapshot) {
    std::string text = snapshot.dump();
    {
        std::lock_guard l(m_);
        snapshot_ = std::move(text);
        ++snapshot_version_;
    }
    cv_.notify_all();
}

void EventHub::publish_status(const quibex_core::json::Value& status) {
    std::string text = status.dump();
    {
        std::lock_guard l(m_);
        status_ = std::move(text);
        ++status_version_;
    }
    cv_.notify_all();
}

void EventHub::push_event(const std::string& name, const quibex_core::json::Value& payload) {
    quibex_core::json::Value body = quibex_core::json::Value::object();
    body.set("name", name);
    body.set("payload", payload);
    std::string text = body.dump();
    {
        std::lock_guard l(m_);
        events_.push_back({"event", std::move(text)});
        while (events_.size() > MAX_EVENTS) {
            events_.pop_front();
            ++first_event_;
        }
    }
    cv_.notify_all();
}

EventHub::Cursor EventHub::subscribe() {
    std::lock_guard l(m_);
    return Cursor{0, 0, first_event_ + events_.size()};
}

std::vector<SseMessage> EventHub::wait(Cursor& c, std::chrono::milliseconds timeout) {
    std::unique_lock l(m_);
    const auto due = [&] {
        return closed_ || (snapshot_version_ > c.snapshot_seen) || (status_version_ > c.status_seen) ||
               (first_event_ + events_.size() > c.next_event);
    };
    cv_.wait_for(l, timeout, due);
    std::vector<SseMessage> out;
    if (closed_) return out;
    // One-shot events first, in order; a connection that fell behind the kept window skips
    // what it missed.
    if (c.next_event < first_event_) c.next_event = first_event_;
    while (c.next_event < first_event_ + events_.size()) {
        out.push_back(events_[static_cast<std::size_t>(c.next_event - first_event_)]);
        ++c.next_event;
    }
    if (status_version_ > c.status_seen) {
        c.status_seen = status_version_;
        out.push_back({"status", status_});
    }
    if (snapshot_version_ > c.snapshot_seen) {
        c.snapshot_seen = snapshot_version_;
        out.push_back({"snapshot", snapshot_});
    }
    return out;
}

void EventHub::close() {
    {
        std::lock_guard l(m_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool EventHub::closed() const {
    std::lock_guard l(m_);
    return closed_;
}

}  // namespace velko_quibex::bridge
