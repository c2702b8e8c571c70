// The engine snapshot on the event stream: the slot list and the project summary reach each
// connection only when they changed since it last got them; a page that connects later gets
// everything in its first snapshot. Requests made while no page listens wait for one.
#include "velko_quibex/bridge/event_hub.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

namespace {

using quibex_json::Value;
using velko_quibex::bridge::EventHub;

// A snapshot shaped as the engine pass sends it, with `slots` slot records.
Value snapshot(int pass, const std::string& first_slot_name, const std::string& project, std::size_t slots = 100) {
    Value buttons = Value::array();
    for (std::size_t i = 0; i < slots; ++i) {
        Value b = Value::object();
        b.set("index", static_cast<std::uint64_t>(i));
        b.set("name", i == 0 ? first_slot_name : "Clip " + std::to_string(i + 1));
        b.set("file_path", "/media/show/clip" + std::to_string(i + 1) + ".wav");
        b.set("color", Value(Value::Array{38, 38, 58}));
        b.set("gain", 1.0);
        b.set("fade_in_secs", 0.0);
        b.set("fade_out_secs", 1.5);
        b.set("is_playing", false);
        buttons.push_back(std::move(b));
    }
    Value session = Value::object();
    session.set("project_name", project);
    Value s = Value::object();
    s.set("cart_statuses", Value::array());
    s.set("output_levels", Value(Value::Array{static_cast<double>(pass) / 100.0}));
    s.set("buttons", std::move(buttons));
    s.set("session_info", std::move(session));
    s.set("project_name", project);
    return s;
}

// The one snapshot due for the cursor, parsed.
Value next_snapshot(EventHub& hub, EventHub::Cursor& c, std::size_t* bytes = nullptr) {
    for (const auto& m : hub.wait(c, std::chrono::milliseconds(0))) {
        if (m.event != "snapshot") continue;
        if (bytes) *bytes = m.data.size();
        return Value::parse(m.data);
    }
    ADD_FAILURE() << "no snapshot was due";
    return Value();
}

TEST(EventHubSnapshots, SlotsAndSessionAreSentOnlyWhenChangedSinceTheConnectionLastGotThem) {
    EventHub hub;
    auto early = hub.subscribe();
    hub.publish_snapshot(snapshot(1, "Walk-in", "Gala"));
    std::size_t full = 0;
    Value first = next_snapshot(hub, early, &full);
    ASSERT_TRUE(first.find("buttons"));
    EXPECT_EQ(first.find("buttons")->as_array().size(), 100u);
    EXPECT_EQ(first.find("session_info")->find("project_name")->as_string(), "Gala");
    EXPECT_GT(full, 8000u);

    // Passes that change neither: only the light members, a small fraction of the bytes.
    for (int pass = 2; pass < 5; ++pass) {
        hub.publish_snapshot(snapshot(pass, "Walk-in", "Gala"));
        std::size_t bytes = 0;
        Value v = next_snapshot(hub, early, &bytes);
        EXPECT_FALSE(v.find("buttons"));
        EXPECT_FALSE(v.find("session_info"));
        EXPECT_EQ(v.find("output_levels")->as_array()[0].as_f64(), pass / 100.0);
        EXPECT_LT(bytes * 20, full);
    }

    // A page connecting now gets everything first.
    auto late = hub.subscribe();
    Value late_first = next_snapshot(hub, late);
    EXPECT_TRUE(late_first.find("buttons"));
    EXPECT_TRUE(late_first.find("session_info"));

    // One slot renamed: the slot list goes to both, the summary to neither.
    hub.publish_snapshot(snapshot(5, "Overture", "Gala"));
    for (auto* c : {&early, &late}) {
        Value v = next_snapshot(hub, *c);
        ASSERT_TRUE(v.find("buttons"));
        EXPECT_EQ(v.find("buttons")->as_array()[0].find("name")->as_string(), "Overture");
        EXPECT_FALSE(v.find("session_info"));
    }

    // A change a connection did not read before a newer snapshot replaced it still reaches it.
    hub.publish_snapshot(snapshot(6, "Overture", "Gala II"));
    hub.publish_snapshot(snapshot(7, "Overture", "Gala II"));
    Value v = next_snapshot(hub, early);
    EXPECT_EQ(v.find("session_info")->find("project_name")->as_string(), "Gala II");
    EXPECT_EQ(v.find("project_name")->as_string(), "Gala II");
    EXPECT_FALSE(v.find("buttons"));
}

// A page that says which snapshots it applied is sent only a few more than it applied: a web
// view reads the stream whether or not its page keeps up, and keeps every byte unread. What
// changes while it is held back reaches it in the next snapshot it is sent. A page that says
// nothing is sent every one.
TEST(EventHubSnapshots, APageThatSaysWhatItAppliedIsSentOnlyAFewMoreThanItApplied) {
    EventHub hub;
    auto page = hub.subscribe();
    auto silent = hub.subscribe();
    const auto seq = [](const Value& v) { return v.find("snapshot_seq")->as_u64().value_or(0); };
    hub.publish_snapshot(snapshot(1, "Walk-in", "Gala"));
    EXPECT_EQ(seq(next_snapshot(hub, page)), 1u);
    EXPECT_EQ(seq(next_snapshot(hub, silent)), 1u);
    // A number it was never sent says nothing.
    hub.snapshot_applied(page, 2);
    hub.snapshot_applied(page, 1);

    const auto snapshots_due = [&](EventHub::Cursor& c) {
        std::size_t n = 0;
        for (const auto& m : hub.wait(c, std::chrono::milliseconds(0))) n += m.event == "snapshot";
        return n;
    };
    std::uint64_t sent = 1;
    for (int pass = 2; pass < 200; ++pass) {
        hub.publish_snapshot(snapshot(pass, "Walk-in", pass >= 150 ? "Gala II" : "Gala"));
        sent += snapshots_due(page);
        EXPECT_EQ(snapshots_due(silent), 1u) << pass;
    }
    EXPECT_EQ(sent, 1 + EventHub::SNAPSHOTS_AHEAD);
    // Held back, nothing is due for it, so its stream does not spin.
    EXPECT_TRUE(hub.wait(page, std::chrono::milliseconds(0)).empty());

    // Caught up: the newest pass, with the summary that changed while it was held back.
    hub.snapshot_applied(page, sent);
    Value v = next_snapshot(hub, page);
    EXPECT_EQ(seq(v), sent + 1);
    EXPECT_EQ(v.find("output_levels")->as_array()[0].as_f64(), 199 / 100.0);
    ASSERT_TRUE(v.find("session_info"));
    EXPECT_EQ(v.find("session_info")->find("project_name")->as_string(), "Gala II");
    EXPECT_EQ(v.find("project_name")->as_string(), "Gala II");
}

// A patch makes the newer value from the older whatever changed: members added, removed,
// changed in depth or to another type; items changed, added or cut off; nulls kept as values.
TEST(JsonPatch, MakesTheNewerValueFromTheOlder) {
    using velko_quibex::bridge::apply_json_patch;
    using velko_quibex::bridge::json_patch;
    struct Case {
        const char* what;
        const char* from;
        const char* to;
    };
    const Case cases[] = {
        {"one figure in depth", R"({"a":[{"p":1.5,"n":"x"},{"p":2}],"b":null})", R"({"a":[{"p":1.75,"n":"x"},{"p":2}],"b":null})"},
        {"a member added and one removed", R"({"a":1,"b":2})", R"({"a":1,"c":null})"},
        {"a member becomes null", R"({"lufs":-23.5})", R"({"lufs":null})"},
        {"items added", R"([1,2])", R"([1,2,{"x":[3]}])"},
        {"items cut off", R"([1,2,3,4])", R"([1,5])"},
        {"to an empty list", R"([{"a":1}])", R"([])"},
        {"another type", R"({"a":[1]})", R"({"a":{"b":[1]}})"},
        {"a list in place of an object", R"({"a":1})", R"([1])"},
        {"a member named as the patch's own", R"({"o":{"d":1},"a":[1],"n":2})", R"({"o":{"d":2},"a":[],"n":3})"},
        {"a number", "1", "2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const Value from = Value::parse(c.from), to = Value::parse(c.to);
        const Value patch = json_patch(from, to);
        EXPECT_EQ(apply_json_patch(from, patch).dump(), to.dump()) << patch.dump();
        // Through its text, as the page gets it.
        EXPECT_EQ(apply_json_patch(from, Value::parse(patch.dump())).dump(), to.dump()) << patch.dump();
    }
}

// A busy show: eight clips play on two outputs, and each pass moves their positions and the
// meters. A page that takes patches (and of the light members only those that changed) gets
// less than half the bytes of one that takes everything whole, and what it makes of them is
// exactly what was published, pass by pass. A page that missed a version (it was held back,
// or it read two passes at once) gets everything whole.
TEST(EventHubSnapshots, AChangedPartGoesAsAPatchToAPageThatHoldsTheVersionBefore) {
    const auto busy = [](int pass) {
        Value carts = Value::array();
        for (int i = 0; i < 8; ++i) {
            Value c = Value::object();
            c.set("letter", i < 4 ? "A" : "B");
            c.set("button_index", static_cast<std::uint64_t>(i * 7));
            c.set("name", "Crowd ambience " + std::to_string(i));
            c.set("file_path", "/media/show/crowd_ambience_" + std::to_string(i) + ".wav");
            c.set("position_secs", pass * 0.016 + i);
            c.set("duration_secs", 180.0 + i);
            c.set("remaining_text", std::to_string(180 - pass / 60) + "." + std::to_string(pass % 60));
            c.set("gain", 1.0);
            c.set("fading", false);
            c.set("looping", i % 2 == 0);
            carts.push_back(std::move(c));
        }
        Value outputs = Value::array();
        for (int o = 0; o < 2; ++o) {
            Value v = Value::object();
            v.set("letter", o == 0 ? "A" : "B");
            v.set("peak", 0.5 + 0.001 * ((pass * (o + 3)) % 97));
            v.set("momentary_lufs", pass % 5 == 0 ? Value() : Value(-20.0 - 0.01 * (pass % 13)));
            v.set("integrated_lufs", -23.0);
            outputs.push_back(std::move(v));
        }
        Value s = Value::object();
        s.set("cart_statuses", carts);
        s.set("active_carts", carts);
        s.set("output_levels", std::move(outputs));
        s.set("project_name", "Gala");
        s.set("timecode_display", "12:00:" + std::to_string(10 + pass / 60));
        return s;
    };
    EventHub hub;
    auto whole = hub.subscribe();
    auto patched = hub.subscribe({}, /*patches=*/true);
    std::size_t whole_bytes = 0, patched_bytes = 0;
    Value held = Value::object();  // the patched page's copy of each part
    for (int pass = 1; pass <= 120; ++pass) {
        SCOPED_TRACE("pass " + std::to_string(pass));
        hub.publish_snapshot(busy(pass));
        std::size_t bytes = 0;
        const Value w = next_snapshot(hub, whole, &bytes);
        whole_bytes += bytes;
        const Value p = next_snapshot(hub, patched, &bytes);
        patched_bytes += bytes;
        EXPECT_EQ(p.find("patches") != nullptr, pass > 1) << "the first snapshot has every part whole";
        // Of the light members, the first snapshot has all, the others those that changed.
        EXPECT_EQ(p.find("project_name") != nullptr, pass == 1);
        EXPECT_EQ(p.find("timecode_display") != nullptr, pass == 1 || pass % 60 == 0);
        for (const auto& [key, value] : p.as_object())
            if (key != "patches") held.set(key, value);
        if (const Value* patches = p.find("patches"))
            for (const auto& [key, patch] : patches->as_object()) {
                ASSERT_TRUE(held.find(key)) << key << ": a patch to a part the page does not hold";
                held.set(key, velko_quibex::bridge::apply_json_patch(*held.find(key), patch));
            }
        for (const char* part : {"cart_statuses", "active_carts", "output_levels", "project_name", "timecode_display"}) {
            ASSERT_TRUE(w.find(part)) << part;
            ASSERT_TRUE(held.find(part)) << part;
            EXPECT_EQ(held.find(part)->dump(), w.find(part)->dump()) << part;
        }
        if (HasFailure()) return;
    }
    std::printf("[stream] 120 busy passes: %zu bytes whole, %zu bytes with patches\n", whole_bytes, patched_bytes);
    EXPECT_LT(patched_bytes * 2, whole_bytes);

    // Two passes published before it reads: the part it holds is two versions old.
    hub.publish_snapshot(busy(121));
    hub.publish_snapshot(busy(122));
    const Value caught_up = next_snapshot(hub, patched);
    EXPECT_FALSE(caught_up.find("patches"));
    EXPECT_TRUE(caught_up.find("project_name"));
    ASSERT_TRUE(caught_up.find("cart_statuses"));
    EXPECT_EQ(caught_up.find("cart_statuses")->dump(), busy(122).find("cart_statuses")->dump());
    // A page that did not ask for patches never gets one.
    EXPECT_FALSE(next_snapshot(hub, whole).find("patches"));
}

// The events one read of the cursor gets, as "name" texts.
std::vector<std::string> event_names(EventHub& hub, EventHub::Cursor& c) {
    std::vector<std::string> out;
    for (const auto& m : hub.wait(c, std::chrono::milliseconds(0)))
        if (m.event == "event") out.push_back(Value::parse(m.data).find("name")->as_string());
    return out;
}

using Names = std::vector<std::string>;

TEST(EventHubRequests, ARequestMadeWhileNoPageListensGoesOnceToTheFirstPageThatReadsItsStream) {
    EventHub hub;
    auto watcher = hub.watch();  // the server's waker is no page
    hub.push_request("close_requested", Value::object());
    hub.push_event("job_progress", Value::object());
    hub.push_request("close_requested", Value::object());  // asked again: still one request
    hub.push_request("menu", Value(Value::Object{{"id", "mac_quit"}}));
    EXPECT_EQ(event_names(hub, watcher), Names{"job_progress"});

    auto page = hub.subscribe();
    auto second = hub.subscribe();
    EXPECT_EQ(event_names(hub, page), (Names{"close_requested", "menu"}));
    EXPECT_EQ(event_names(hub, page), Names{});
    EXPECT_EQ(event_names(hub, second), Names{});
    // A request while pages listen goes to each of them, and is not kept for a later page.
    hub.push_request("close_requested", Value::object());
    auto third = hub.subscribe();
    EXPECT_EQ(event_names(hub, page), Names{"close_requested"});
    EXPECT_EQ(event_names(hub, second), Names{"close_requested"});
    EXPECT_EQ(event_names(hub, third), Names{});

    // Once every page has gone, a request waits again.
    for (auto* c : {&page, &second, &third}) hub.unsubscribe(*c);
    hub.unsubscribe(page);  // leaving twice counts once
    hub.push_request("close_requested", Value::object());
    auto late = hub.subscribe();
    EXPECT_EQ(event_names(hub, late), Names{"close_requested"});
}

}  // namespace
