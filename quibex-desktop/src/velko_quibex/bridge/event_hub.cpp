#include "velko_quibex/bridge/event_hub.hpp"

#include <algorithm>

namespace velko_quibex::bridge {

std::string format_sse(const SseMessage& m) { return "event: " + m.event + "\ndata: " + m.data + "\n\n"; }

void EventHub::publish_snapshot(const quibex_json::Value& snapshot) {
    using quibex_json::Value;
    // The light members as one object text; each heavy part on its own, to be compared with
    // what was published before.
    std::string rest = "{";
    std::array<std::optional<std::string>, HEAVY_PARTS.size()> parts;
    if (snapshot.is_object()) {
        for (const auto& [key, value] : snapshot.as_object()) {
            std::size_t part = 0;
            while (part < HEAVY_PARTS.size() && HEAVY_PARTS[part] != key) ++part;
            if (part < HEAVY_PARTS.size()) {
                parts[part] = value.dump();
                continue;
            }
            if (rest.size() > 1) rest += ',';
            rest += Value(key).dump();
            rest += ':';
            rest += value.dump();
        }
    }
    rest += '}';
    {
        std::lock_guard l(m_);
        snapshot_ = std::move(rest);
        ++snapshot_version_;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (!parts[i] || (parts_[i].version > 0 && parts_[i].text == *parts[i])) continue;
            parts_[i].text = std::move(*parts[i]);
            ++parts_[i].version;
        }
    }
    cv_.notify_all();
}

void EventHub::publish_status(const quibex_json::Value& status) {
    std::string text = status.dump();
    {
        std::lock_guard l(m_);
        status_ = std::move(text);
        ++status_version_;
    }
    cv_.notify_all();
}

namespace {

std::string event_text(const std::string& name, const quibex_json::Value& payload) {
    quibex_json::Value body = quibex_json::Value::object();
    body.set("name", name);
    body.set("payload", payload);
    return body.dump();
}

}  // namespace

void EventHub::push_event(const std::string& name, const quibex_json::Value& payload) {
    std::string text = event_text(name, payload);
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

void EventHub::push_request(const std::string& name, const quibex_json::Value& payload) {
    std::string text = event_text(name, payload);
    {
        std::lock_guard l(m_);
        if (pages_ == 0) {
            // Nobody to ask yet: the first page to read its stream gets it.
            const bool known = std::any_of(kept_.begin(), kept_.end(), [&](const SseMessage& m) { return m.data == text; });
            if (!known && kept_.size() < MAX_KEPT) kept_.push_back({"event", std::move(text)});
            return;
        }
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
    ++pages_;
    Cursor c{0, 0, first_event_ + events_.size()};
    c.page = true;
    return c;
}

void EventHub::unsubscribe(Cursor& c) {
    std::lock_guard l(m_);
    if (!c.page) return;
    c.page = false;
    --pages_;
}

std::size_t EventHub::pages() const {
    std::lock_guard l(m_);
    return pages_;
}

EventHub::Cursor EventHub::watch() {
    std::lock_guard l(m_);
    return Cursor{0, 0, first_event_ + events_.size()};
}

void EventHub::snapshot_applied(Cursor& c, std::uint64_t seq) {
    {
        std::lock_guard l(m_);
        if (seq == 0 || seq > c.snapshots_sent) return;
        c.paced = true;
        if (seq > c.snapshots_applied) c.snapshots_applied = seq;
    }
    cv_.notify_all();
}

std::vector<SseMessage> EventHub::wait(Cursor& c, std::chrono::milliseconds timeout) {
    std::unique_lock l(m_);
    // A snapshot held back for a page that has not caught up stays due: the next one it is
    // sent has what changed meanwhile.
    const auto snapshot_due = [&] {
        return snapshot_version_ > c.snapshot_seen && (!c.paced || c.snapshots_sent - c.snapshots_applied < SNAPSHOTS_AHEAD);
    };
    const auto due = [&] {
        return closed_ || snapshot_due() || (status_version_ > c.status_seen) ||
               (first_event_ + events_.size() > c.next_event) || (c.page && !kept_.empty());
    };
    cv_.wait_for(l, timeout, due);
    std::vector<SseMessage> out;
    if (closed_) return out;
    // Requests kept while no page listened come first, to this page alone.
    if (c.page && !kept_.empty()) {
        out = std::move(kept_);
        kept_.clear();
    }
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
    if (snapshot_due()) {
        c.snapshot_seen = snapshot_version_;
        std::string text = snapshot_;
        text.pop_back();  // the closing brace; the heavy parts this connection lacks go before it
        for (std::size_t i = 0; i < parts_.size(); ++i) {
            if (parts_[i].version <= c.parts_seen[i]) continue;
            c.parts_seen[i] = parts_[i].version;
            if (text.size() > 1) text += ',';
            text += '"';
            text += HEAVY_PARTS[i];
            text += "\":";
            text += parts_[i].text;
        }
        if (text.size() > 1) text += ',';
        text += "\"snapshot_seq\":" + std::to_string(++c.snapshots_sent);
        text += '}';
        out.push_back({"snapshot", std::move(text)});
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
