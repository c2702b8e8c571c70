#include "velko_quibex/bridge/event_hub.hpp"

#include <algorithm>
#include <charconv>
#include <random>

namespace velko_quibex::bridge {

std::string format_sse(const SseMessage& m) {
    std::string out;
    if (!m.id.empty()) out += "id: " + m.id + "\n";
    return out + "event: " + m.event + "\ndata: " + m.data + "\n\n";
}

namespace {

// Tells this hub's ids from those of an earlier process (a page left open across a restart).
std::string new_hub_id() {
    std::random_device rd;
    const std::uint64_t n = (static_cast<std::uint64_t>(rd()) << 32) ^ rd();
    static const char* hex = "0123456789abcdef";
    std::string out(16, '0');
    for (int i = 0; i < 16; ++i) out[static_cast<std::size_t>(i)] = hex[(n >> (60 - 4 * i)) & 15];
    return out;
}

constexpr std::size_t HUB_ID_DIGITS = 16;
constexpr std::size_t POSITION_DIGITS = 20;  // a 64-bit number at most

// The position a Last-Event-ID of this hub names: "<hub id>.<decimal digits>", nothing else.
std::optional<std::uint64_t> position_of(std::string_view id, std::string_view hub) {
    if (id.size() <= HUB_ID_DIGITS + 1 || id.size() > HUB_ID_DIGITS + 1 + POSITION_DIGITS) return std::nullopt;
    if (id.substr(0, HUB_ID_DIGITS) != hub || id[HUB_ID_DIGITS] != '.') return std::nullopt;
    const std::string_view digits = id.substr(HUB_ID_DIGITS + 1);
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    std::uint64_t n = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    return n;
}

}  // namespace

namespace {

using quibex_json::Value;

Value whole(const Value& v) { return Value(Value::Array{v}); }

}  // namespace

Value json_patch(const Value& from, const Value& to) {
    if (from.is_object() && to.is_object()) {
        const auto& old = from.as_object();
        Value changed = Value::object();
        for (const auto& [key, value] : to.as_object()) {
            const Value* before = from.find(key);
            if (!before) changed.set(key, whole(value));
            else if (!(*before == value)) changed.set(key, json_patch(*before, value));
        }
        Value removed = Value::array();
        for (const auto& [key, value] : old)
            if (!to.find(key)) removed.push_back(Value(key));
        Value patch = Value::object();
        patch.set("o", std::move(changed));
        if (!removed.as_array().empty()) patch.set("d", std::move(removed));
        return patch;
    }
    if (from.is_array() && to.is_array()) {
        const auto& old = from.as_array();
        const auto& now = to.as_array();
        Value items = Value::array();
        for (std::size_t i = 0; i < now.size(); ++i) {
            if (i < old.size() && old[i] == now[i]) continue;
            items.push_back(Value(Value::Array{Value(static_cast<std::uint64_t>(i)),
                                               i < old.size() ? json_patch(old[i], now[i]) : whole(now[i])}));
        }
        Value patch = Value::object();
        patch.set("a", std::move(items));
        patch.set("n", static_cast<std::uint64_t>(now.size()));
        return patch;
    }
    return whole(to);
}

Value apply_json_patch(const Value& from, const Value& patch) {
    if (patch.is_array()) return patch.as_array().empty() ? Value() : patch.as_array()[0];
    if (!patch.is_object()) return from;
    if (const Value* items = patch.find("a")) {
        Value out = from.is_array() ? from : Value::array();
        auto& list = out.as_array();
        const Value* n = patch.find("n");
        const std::size_t length = n && n->as_u64() ? static_cast<std::size_t>(*n->as_u64()) : list.size();
        list.resize(length);
        if (items->is_array())
            for (const Value& item : items->as_array()) {
                if (!item.is_array() || item.as_array().size() != 2) continue;
                const auto i = item.as_array()[0].as_u64();
                if (i && *i < list.size()) list[*i] = apply_json_patch(list[*i], item.as_array()[1]);
            }
        return out;
    }
    Value out = from.is_object() ? from : Value::object();
    if (const Value* removed = patch.find("d"); removed && removed->is_array())
        for (const Value& key : removed->as_array())
            if (key.is_string())
                std::erase_if(out.as_object(), [&](const auto& member) { return member.first == key.as_string(); });
    if (const Value* changed = patch.find("o"); changed && changed->is_object())
        for (const auto& [key, member] : changed->as_object()) {
            const Value* before = out.find(key);
            out.set(key, apply_json_patch(before ? *before : Value(), member));
        }
    return out;
}

EventHub::EventHub() : hub_id_(new_hub_id()) {}

std::string EventHub::id_at(std::uint64_t position) const { return hub_id_ + "." + std::to_string(position); }

void EventHub::append_event(SseMessage message, bool pages_only) {
    events_.push_back({std::move(message), pages_only});
    while (events_.size() > MAX_EVENTS) {
        events_.pop_front();
        ++first_event_;
    }
}

void EventHub::publish_snapshot(const quibex_json::Value& snapshot) {
    // The light members as one object text; each heavy part on its own, to be compared with
    // what was published before.
    std::string rest = "{";
    std::array<std::optional<std::string>, HEAVY_PARTS.size()> parts;
    std::array<std::string, HEAVY_PARTS.size()> patches;
    std::string rest_changed = "{";
    std::vector<std::pair<std::string, std::string>> rest_now;
    // One publisher at a time: each part's patch is made against the part published before.
    std::lock_guard publishing(publish_m_);
    if (snapshot.is_object()) {
        for (const auto& [key, value] : snapshot.as_object()) {
            std::size_t part = 0;
            while (part < HEAVY_PARTS.size() && HEAVY_PARTS[part] != key) ++part;
            if (part < HEAVY_PARTS.size()) {
                std::optional<Value>& before = published_[part];
                if (before && *before == value) {
                    parts[part] = std::nullopt;  // unchanged: nothing to send
                    continue;
                }
                parts[part] = value.dump();
                if (before) {
                    std::string patch = json_patch(*before, value).dump();
                    if (patch.size() < parts[part]->size()) patches[part] = std::move(patch);
                }
                before = value;
                continue;
            }
            std::string member = Value(key).dump() + ':' + value.dump();
            // The light members that differ from the snapshot before, for the pages that hold it.
            const auto before = std::find_if(published_rest_.begin(), published_rest_.end(),
                                             [&](const auto& m) { return m.first == key; });
            if (before == published_rest_.end() || before->second != member) {
                if (rest_changed.size() > 1) rest_changed += ',';
                rest_changed += member;
            }
            rest_now.emplace_back(key, member);
            if (rest.size() > 1) rest += ',';
            rest += member;
        }
    }
    rest += '}';
    // A member left out of this snapshot that the one before had: the changes alone would not
    // say so, and the whole goes instead.
    bool changes_say_all = published_ok_;
    for (const auto& [key, member] : published_rest_)
        if (std::none_of(rest_now.begin(), rest_now.end(), [&](const auto& m) { return m.first == key; }))
            changes_say_all = false;
    published_rest_ = std::move(rest_now);
    published_ok_ = true;
    {
        std::lock_guard l(m_);
        snapshot_ = std::move(rest);
        snapshot_changes_ = changes_say_all ? std::optional<std::string>(std::move(rest_changed) + '}') : std::nullopt;
        ++snapshot_version_;
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (!parts[i] || (parts_[i].version > 0 && parts_[i].text == *parts[i])) continue;
            parts_[i].text = std::move(*parts[i]);
            parts_[i].patch = std::move(patches[i]);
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
        append_event({"event", std::move(text), {}});
    }
    cv_.notify_all();
}

void EventHub::push_request(const std::string& name, const quibex_json::Value& payload) {
    std::string text = event_text(name, payload);
    {
        std::lock_guard l(m_);
        if (pages_ == 0) {
            // Nobody to ask yet: the first page to read its stream gets it. It goes among the
            // events too, so that a page between two of its streams reads it in its place.
            const bool known = std::any_of(kept_.begin(), kept_.end(), [&](const Kept& k) { return k.message.data == text; });
            if (known || kept_.size() >= MAX_KEPT) return;
            kept_.push_back({{"event", text, {}}, first_event_ + events_.size()});
        }
        append_event({"event", std::move(text), {}}, pages_ == 0);
    }
    cv_.notify_all();
}

EventHub::Cursor EventHub::subscribe(std::string_view last_event_id, bool patches) {
    std::lock_guard l(m_);
    ++pages_;
    const std::uint64_t end = first_event_ + events_.size();
    Cursor c{0, 0, end};
    c.page = true;
    c.patches = patches;
    const auto from = last_event_id.empty() ? std::nullopt : position_of(last_event_id, hub_id_);
    if (from && *from >= first_event_ && *from <= end) {
        c.next_event = *from;
        // Requests kept since then are read in their place among the events.
        std::erase_if(kept_, [&](const Kept& k) { return k.position >= *from; });
    }
    return c;
}

std::string EventHub::resume_point(Cursor& c) {
    std::lock_guard l(m_);
    // A connection that fell behind the kept window skips what it missed (as `wait` does).
    if (c.next_event < first_event_) c.next_event = first_event_;
    return id_at(c.next_event);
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
    // They carry no id: the page's place among the events stays where it is.
    if (c.page && !kept_.empty()) {
        for (auto& k : kept_) out.push_back(std::move(k.message));
        kept_.clear();
    }
    // One-shot events first, in order, each with the id of the place after it; a connection
    // that fell behind the kept window skips what it missed.
    if (c.next_event < first_event_) c.next_event = first_event_;
    while (c.next_event < first_event_ + events_.size()) {
        const Event& e = events_[static_cast<std::size_t>(c.next_event - first_event_)];
        ++c.next_event;
        if (e.pages_only && !c.page) continue;
        out.push_back(e.message);
        out.back().id = id_at(c.next_event);
    }
    if (status_version_ > c.status_seen) {
        c.status_seen = status_version_;
        out.push_back({"status", status_, {}});
    }
    if (snapshot_due()) {
        // A page that takes patches and holds the snapshot before gets only the light members
        // that changed since (it keeps the others).
        const bool changes_only = c.patches && snapshot_changes_ && c.snapshot_seen + 1 == snapshot_version_;
        c.snapshot_seen = snapshot_version_;
        std::string text = changes_only ? *snapshot_changes_ : snapshot_;
        text.pop_back();  // the closing brace; the heavy parts this connection lacks go before it
        std::string patches;
        for (std::size_t i = 0; i < parts_.size(); ++i) {
            if (parts_[i].version <= c.parts_seen[i]) continue;
            // A patch only onto the version this page holds.
            const bool patch = c.patches && !parts_[i].patch.empty() && c.parts_seen[i] + 1 == parts_[i].version;
            c.parts_seen[i] = parts_[i].version;
            std::string& into = patch ? patches : text;
            if (into.size() > 1) into += ',';
            into += '"';
            into += HEAVY_PARTS[i];
            into += "\":";
            into += patch ? parts_[i].patch : parts_[i].text;
        }
        if (!patches.empty()) {
            if (text.size() > 1) text += ',';
            text += "\"patches\":{" + patches + "}";
        }
        if (text.size() > 1) text += ',';
        text += "\"snapshot_seq\":" + std::to_string(++c.snapshots_sent);
        text += '}';
        out.push_back({"snapshot", std::move(text), {}});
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
