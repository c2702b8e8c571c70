#pragma once

// What the bridge pushes to the UI over Server-Sent Events: the latest engine snapshot (a
// newer one replaces one not yet sent), the latest status, and one-shot events that every
// connected page receives once, in order.
//
// A request that only a page can answer (the user asked to close the window) must not be lost
// when no page listens yet, as while the window's page is still loading: it is kept and goes to
// the first page that subscribes, once.
//
// The snapshot's heavy parts, the slot list and the project summary, change seldom while the
// rest changes every pass: each connection gets them only when they changed since it last got
// them (its first snapshot has them all); the page keeps the last ones it received.
//
// In a busy show the per-output lists change with every pass, but only by a few figures (a
// position, a level): a page that asks for it (`Cursor::patches`) is sent a changed part as a
// patch against the version it holds, when it holds the one before and the patch is shorter
// (see `json_patch`), and of the light members only those that changed since the snapshot
// before, when it holds that one. Its first snapshot on each stream has everything whole.
//
// A page's stream may end and the page open the next one (the server ends a stream after a
// bounded number of bytes, since a web view may keep all of one open stream's bytes): each
// one-shot event carries an id naming this hub and its position, and a page that names the
// last one it read resumes right after it, neither losing nor repeating one.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quibex_json/value.hpp"

namespace velko_quibex::bridge {

struct SseMessage {
    std::string event;
    std::string data;  // one line of JSON
    std::string id;    // none when empty
};

// "id: <id>\nevent: <name>\ndata: <json>\n\n" (the id line only when it has one).
std::string format_sse(const SseMessage& m);

// A patch that makes `to` from `from`: `[v]` is the value v itself; `{"o":{key:patch,...},
// "d":[key,...]}` changes an object's members (those named in "d" are removed; "d" only when
// some are); `{"a":[[index,patch],...],"n":length}` changes an array's items by index and sets
// its length. Members and items that did not change are not named.
quibex_json::Value json_patch(const quibex_json::Value& from, const quibex_json::Value& to);
// `from` with the patch applied (the page's own copy of this is in the UI, snapshot_patch.ts).
quibex_json::Value apply_json_patch(const quibex_json::Value& from, const quibex_json::Value& patch);

class EventHub {
public:
    // Where one connection stands.
    struct Cursor {
        std::uint64_t snapshot_seen = 0;
        std::uint64_t status_seen = 0;
        std::uint64_t next_event = 0;
        std::array<std::uint64_t, 7> parts_seen{};  // versions of the heavy parts sent
        bool page = false;                           // a page: counts as listening, takes kept requests
        // Snapshots sent on this connection (each carries its number as "snapshot_seq"), the
        // last one its page said it has applied, and whether its page says so at all.
        std::uint64_t snapshots_sent = 0;
        std::uint64_t snapshots_applied = 0;
        bool paced = false;
        // Takes changed parts as patches ("patches" in the snapshot) where it can.
        bool patches = false;
    };
    // How many snapshots a page that says what it applied may have unread: a web view reads its
    // stream whether or not its page keeps up, and keeps every byte until the page has read it,
    // so a page that draws slower than the engine pass would otherwise pile them up without
    // bound. What changes meanwhile goes in the next snapshot it is sent.
    static constexpr std::uint64_t SNAPSHOTS_AHEAD = 30;
    // The snapshot members sent only when changed, in this order: the slot page, the project
    // summary and the per-output lists (an engine pass leaves out those that did not change).
    static constexpr std::array<std::string_view, 7> HEAVY_PARTS{
        "buttons", "session_info", "cart_statuses", "active_carts", "output_levels", "output_views", "audio_outputs"};

    void publish_snapshot(const quibex_json::Value& snapshot);
    void publish_status(const quibex_json::Value& status);
    void push_event(const std::string& name, const quibex_json::Value& payload);
    // An event every listening page gets, as push_event; while no page listens it is kept
    // (an identical one kept already is not kept twice) for the first page to read its stream.
    void push_request(const std::string& name, const quibex_json::Value& payload);

    EventHub();

    // A new page gets the current snapshot and status at once, the requests kept while no page
    // listened, and the events pushed from now on. It listens until `unsubscribe`.
    // `last_event_id`: the id of the last event the page read on an earlier stream (or its
    // stream's start, see `resume_point`). When it names this hub and a position the hub still
    // holds, the page gets every event after it instead, in order; any other text (another
    // hub's, too old, ahead of what exists, malformed) makes a fresh start.
    Cursor subscribe(std::string_view last_event_id = {}, bool patches = false);
    void unsubscribe(Cursor& cursor);
    // Follows what is new (to wake the streams) without counting as a page: it takes no kept
    // request.
    Cursor watch();
    // Waits up to the timeout for something new; returns what is due for this cursor (empty
    // after a time-out or once closed).
    std::vector<SseMessage> wait(Cursor& cursor, std::chrono::milliseconds timeout);
    // The page of this connection has applied its snapshot number `seq`: from now on it is sent
    // a new one only while fewer than SNAPSHOTS_AHEAD are unapplied. A number it was not sent
    // changes nothing.
    void snapshot_applied(Cursor& cursor, std::uint64_t seq);
    // The id that names where this cursor stands: before its next event.
    std::string resume_point(Cursor& cursor);
    const std::string& hub_id() const { return hub_id_; }
    // How many pages listen now (a page that went away is noticed within about a second).
    std::size_t pages() const;
    // Wakes every waiter for good (process end).
    void close();
    bool closed() const;

private:
    static constexpr std::size_t MAX_EVENTS = 256;
    // The id of the position before event number `position` (0 before the first).
    std::string id_at(std::uint64_t position) const;
    void append_event(SseMessage message, bool pages_only = false);
    const std::string hub_id_;  // 16 hex digits, new for each hub
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool closed_ = false;
    std::uint64_t snapshot_version_ = 0;
    std::string snapshot_;  // without the heavy parts
    struct Part {
        std::uint64_t version = 0;  // 0 until first published
        std::string text;
        std::string patch;  // from the version before to this one; empty when whole is shorter
    };
    // The parts last published, whole: what the next patches are made against. Only the
    // publisher touches them (under publish_m_).
    std::mutex publish_m_;
    std::array<std::optional<quibex_json::Value>, HEAVY_PARTS.size()> published_;
    // The light members last published, by name, as "name":value texts.
    std::vector<std::pair<std::string, std::string>> published_rest_;
    bool published_ok_ = false;  // a snapshot was published
    // The light members that changed in the last snapshot, as an object text; none when the
    // changes alone cannot make it (the first snapshot, a member gone).
    std::optional<std::string> snapshot_changes_;
    std::array<Part, HEAVY_PARTS.size()> parts_;
    std::uint64_t status_version_ = 0;
    std::string status_;
    std::uint64_t first_event_ = 0;  // sequence number of events_.front()
    struct Event {
        SseMessage message;
        bool pages_only;  // a request kept while no page listened: for a page resuming before it
    };
    std::deque<Event> events_;
    static constexpr std::size_t MAX_KEPT = 16;
    std::size_t pages_ = 0;       // subscribed pages
    // Requests made while no page listened, each with its position among the events: a page
    // that resumes from before it reads it there, in order; any other reads it first.
    struct Kept {
        SseMessage message;
        std::uint64_t position;
    };
    std::vector<Kept> kept_;
};

}  // namespace velko_quibex::bridge
