#include "velko_quibex/app/engine_loop.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>

using namespace velko_quibex;
using namespace std::chrono_literals;
using quibex_json::Value;

namespace {

// A show whose flags the test sets directly.
class FakeShow final : public app::Show {
public:
    bool close_requested = false, closing = false, released = false, armed = false;
    std::atomic<int> passes{0};
    int recorder_releases = 0;
    std::optional<std::chrono::milliseconds> rest;  // what each pass reports
    std::atomic<bool> changed{false};               // another thread held the show since the pass
    bool changed_since_pass() override { return changed; }
    // The thread's waits, as the show's lock tells them: a change or a wake ends one.
    std::mutex m;
    std::condition_variable cv;
    std::atomic<int> waits{0};
    void wait_for_change(std::chrono::steady_clock::time_point until, const std::atomic<bool>& stop) override {
        ++waits;
        std::unique_lock l(m);
        cv.wait_until(l, until, [&] { return changed.load() || stop.load(); });
    }
    void wake_waits() override {
        { std::lock_guard l(m); }
        cv.notify_all();
    }
    void change() {
        {
            std::lock_guard l(m);
            changed = true;
        }
        cv.notify_all();
    }
    void request_close() override { close_requested = true; }
    void finalize_session(std::string_view) override {}
    void set_app_closing() override { closing = true; }
    bool app_closing() override { return closing; }
    void set_streamdeck_released() override { released = true; }
    bool streamdeck_released() override { return released; }
    app::PassResult engine_pass() override {
        ++passes;
        app::PassResult r;
        r.close_requested = std::exchange(close_requested, false);
        r.app_closing = closing;
        r.streamdeck_released = released;
        r.recorder_armed = armed;
        r.snapshot = Value(Value::Object{{"pass", passes.load()}});
        r.rest = rest;
        changed = false;
        return r;
    }
    Value initial_ui() override { return Value::object(); }
    void dismiss_notice() override {}
    int finalize_count() override { return 0; }
    DeviceNames output_device_names() override { return {}; }
    void apply_orientation(bool) override {}
    bool release_unattended_recorder() override {
        if (!armed) return false;
        armed = false;
        ++recorder_releases;
        return true;
    }
};

struct Fixture {
    FakeShow show;
    bridge::EventHub hub;
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    int presents = 0, closes = 0, settles = 0;
    app::EngineLoop loop{show, hub, running, {[this] { ++presents; }, [this] { ++closes; }, [this] { ++settles; }}};
    bridge::EventHub::Cursor cursor = hub.subscribe();
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();

    // The thread's loop over one stretch of time: a look every interval, a pass when one is due.
    int run_for(std::chrono::steady_clock::time_point from, std::chrono::milliseconds length,
                const std::function<void(std::chrono::steady_clock::time_point)>& meanwhile = {}) {
        const int before = show.passes;
        for (auto t = from; t < from + length; t += app::ENGINE_PASS_INTERVAL) {
            if (meanwhile) meanwhile(t);
            if (loop.due(t)) loop.pass(t);
        }
        return show.passes - before;
    }

    std::vector<std::string> drain() {
        std::vector<std::string> out;
        for (auto& m : hub.wait(cursor, 0ms)) out.push_back(m.event + " " + m.data);
        return out;
    }
};

TEST(EngineLoop, CloseRequestIsConsumedOnceAndBringsTheWindowForward) {
    Fixture f;
    f.show.request_close();
    f.show.request_close();
    f.loop.pass(f.t0);
    f.loop.pass(f.t0 + 16ms);
    const auto msgs = f.drain();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "event {\"name\":\"close_requested\",\"payload\":{}}"), 1);
    // Only the latest snapshot is due.
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "snapshot {\"pass\":2,\"snapshot_seq\":1}"), 1);
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "snapshot {\"pass\":1,\"snapshot_seq\":1}"), 0);
    EXPECT_EQ(f.presents, 1);
    EXPECT_EQ(f.closes, 0);
}

// The window can be closed while its page is still loading: the request waits for the page.
TEST(EngineLoop, CloseRequestMadeBeforeThePageListensReachesThePageThatConnectsLater) {
    Fixture f;
    f.hub.unsubscribe(f.cursor);  // no page yet
    f.show.request_close();
    f.loop.pass(f.t0);
    f.loop.pass(f.t0 + 16ms);
    f.cursor = f.hub.subscribe();  // the page connects
    const auto msgs = f.drain();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.front(), "event {\"name\":\"close_requested\",\"payload\":{}}");
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), msgs.front()), 1);
    EXPECT_EQ(f.presents, 1);
}

TEST(EngineLoop, WindowClosesOnceWhenTheDecksAreReleased) {
    Fixture f;
    f.show.set_app_closing();
    f.loop.pass(f.t0);
    EXPECT_EQ(f.closes, 0);
    f.show.set_streamdeck_released();
    f.loop.pass(f.t0 + 16ms);
    f.loop.pass(f.t0 + 32ms);
    EXPECT_EQ(f.closes, 1);
    const auto msgs = f.drain();
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "event {\"name\":\"closing\",\"payload\":{}}"), 1);
}

TEST(EngineLoop, UnreportedReleaseIsWaitedForAtMostTheBound) {
    for (bool interrupted : {false, true}) {
        Fixture f;
        if (interrupted) f.running->store(false);
        else f.show.set_app_closing();
        f.loop.pass(f.t0);
        f.loop.pass(f.t0 + app::STREAMDECK_RELEASE_BOUND - 1ms);
        EXPECT_EQ(f.closes, 0);
        testing::internal::CaptureStderr();
        f.loop.pass(f.t0 + app::STREAMDECK_RELEASE_BOUND);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(f.closes, 1);
        EXPECT_NE(err.find("[quibex] Stream Deck release not reported within 5000 ms"), std::string::npos) << err;
    }
}

TEST(EngineLoop, RunningShowNeverClosesTheWindow) {
    Fixture f;
    for (int i = 0; i < 10; ++i) f.loop.pass(f.t0 + i * 1s);
    EXPECT_EQ(f.closes, 0);
}

// An armed recorder that no page shows (the page that armed it went away) is let go once a
// reload's time has passed; while any page listens, or while one comes back in time, it stays.
TEST(EngineLoop, AnArmedRecorderWithoutAPageIsReleasedAfterTheBound) {
    const auto bound = app::UNATTENDED_RECORDER_BOUND;
    {
        Fixture f;  // a page listens throughout
        f.show.armed = true;
        for (int i = 0; i < 4; ++i) f.loop.pass(f.t0 + i * bound);
        EXPECT_EQ(f.show.recorder_releases, 0);
    }
    {
        Fixture f;  // the page reloads: gone for less than the bound
        f.show.armed = true;
        f.hub.unsubscribe(f.cursor);
        f.loop.pass(f.t0);
        f.loop.pass(f.t0 + bound - 1ms);
        f.cursor = f.hub.subscribe();
        f.loop.pass(f.t0 + bound);
        f.loop.pass(f.t0 + 3 * bound);
        EXPECT_EQ(f.show.recorder_releases, 0);
    }
    {
        Fixture f;  // the only page closed
        f.show.armed = true;
        f.hub.unsubscribe(f.cursor);
        f.loop.pass(f.t0);
        f.loop.pass(f.t0 + bound - 1ms);
        EXPECT_EQ(f.show.recorder_releases, 0);
        f.loop.pass(f.t0 + bound);
        EXPECT_EQ(f.show.recorder_releases, 1);
        f.loop.pass(f.t0 + 3 * bound);
        EXPECT_EQ(f.show.recorder_releases, 1);
    }
}

// At rest the loop only looks: a second of rest takes one pass, not sixty. Whatever another
// thread does to the show is taken at the next look, and a show that stops resting (or never
// rested) is passed every interval.
TEST(EngineLoop, AShowAtRestIsPassedOnlyWhenItChangesOrItsRestRunsOut) {
    {
        Fixture f;
        f.show.rest = 1000ms;
        EXPECT_EQ(f.run_for(f.t0, 1000ms), 1);
        EXPECT_EQ(f.run_for(f.t0 + 1000ms, 1000ms), 1);
    }
    {
        Fixture f;  // a command comes in during the rest: the next look passes
        f.show.rest = 1000ms;
        int at_change = -1;
        const auto change_at = f.t0 + 400ms;
        f.run_for(f.t0, 1000ms, [&](auto t) {
            if (t >= change_at && at_change < 0) {
                f.show.changed = true;
                at_change = f.show.passes;
            }
            if (t == change_at + app::ENGINE_PASS_INTERVAL) EXPECT_EQ(f.show.passes, at_change + 1);
        });
        EXPECT_EQ(f.show.passes, 2);
    }
    {
        Fixture f;  // never at rest
        EXPECT_EQ(f.run_for(f.t0, 1600ms), 100);
    }
    {
        Fixture f;  // the show starts moving: every interval from the first pass that saw it
        f.show.rest = 1000ms;
        f.run_for(f.t0, 500ms);
        f.show.rest.reset();
        f.show.changed = true;
        EXPECT_EQ(f.run_for(f.t0 + 500ms, 320ms), 20);
    }
}

// The memory the voices freed is given back once the show has rested a moment after it played:
// once for each rest (also the first, after the start), never while something plays.
TEST(EngineLoop, TheShowSettlesOnceForEachRestAfterItPlayed) {
    Fixture f;
    auto t = f.t0;
    f.show.rest.reset();  // playing
    f.run_for(t, 5s);
    t += 5s;
    EXPECT_EQ(f.settles, 0) << "settled while something played";
    f.show.rest = 100ms;  // at rest: passes a tenth of a second apart
    f.run_for(t, app::SETTLED_AFTER / 2);
    t += app::SETTLED_AFTER / 2;
    EXPECT_EQ(f.settles, 0) << "settled before the rest had lasted";
    f.run_for(t, 10s);
    t += 10s;
    EXPECT_EQ(f.settles, 1) << "not settled once for a long rest";
    f.show.rest.reset();  // a trigger: plays again, then rests again
    f.run_for(t, 1s);
    t += 1s;
    f.show.rest = 100ms;
    f.run_for(t, 10s);
    EXPECT_EQ(f.settles, 2) << "not settled again after it played";
}

// The loop's own thread: a show at rest is not looked at again until it changes or its rest
// runs out (the thread sleeps meanwhile), a change is passed at once, and a loop that ends
// does not wait for the rest to run out.
TEST(EngineLoop, TheThreadSleepsThroughARestAndWakesForAChange) {
    FakeShow show;
    bridge::EventHub hub;
    show.rest = 60s;
    auto loop = std::make_unique<app::EngineLoop>(show, hub, std::make_shared<std::atomic<bool>>(true),
                                                  app::EngineLoopHooks{});
    loop->start();
    for (int i = 0; i < 500 && show.waits == 0; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(show.passes, 1);
    std::this_thread::sleep_for(200ms);  // twelve intervals: a polling loop would have looked again
    EXPECT_EQ(show.waits, 1) << "the thread woke during a rest with nothing changed";
    EXPECT_EQ(show.passes, 1);
    show.change();
    for (int i = 0; i < 500 && show.passes == 1; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(show.passes, 2) << "a change during the rest was not passed";
    auto ended = std::async(std::launch::async, [&loop] { loop.reset(); });
    EXPECT_EQ(ended.wait_for(10s), std::future_status::ready) << "the end waited for the rest";
}

// The close road and an armed recorder waiting for its page run on their own time: a show in
// either never rests, nor one whose program was told to end.
TEST(EngineLoop, ClosingAnArmedRecorderOrAnEndingProgramKeepThePassesGoing) {
    const std::vector<std::pair<const char*, std::function<void(Fixture&)>>> cases = {
        {"closing", [](Fixture& f) { f.show.set_app_closing(); }},
        {"armed recorder without a page", [](Fixture& f) {
             f.show.armed = true;
             f.hub.unsubscribe(f.cursor);
         }},
        {"program ending", [](Fixture& f) { f.running->store(false); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        Fixture f;
        f.show.rest = 1000ms;
        make(f);
        EXPECT_EQ(f.run_for(f.t0, 320ms), 20);
    }
}

}  // namespace
