#include "velko_quibex/app/engine_loop.hpp"

#include <gtest/gtest.h>

using namespace velko_quibex;
using namespace std::chrono_literals;
using quibex_json::Value;

namespace {

// A show whose flags the test sets directly.
class FakeShow final : public app::Show {
public:
    bool close_requested = false, closing = false, released = false, armed = false;
    int passes = 0, recorder_releases = 0;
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
        r.snapshot = Value(Value::Object{{"pass", passes}});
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
    int presents = 0, closes = 0;
    app::EngineLoop loop{show, hub, running, {[this] { ++presents; }, [this] { ++closes; }}};
    bridge::EventHub::Cursor cursor = hub.subscribe();
    std::chrono::steady_clock::time_point t0 = std::chrono::steady_clock::now();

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
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "snapshot {\"pass\":2}"), 1);
    EXPECT_EQ(std::count(msgs.begin(), msgs.end(), "snapshot {\"pass\":1}"), 0);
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

}  // namespace
