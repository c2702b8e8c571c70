// The Stream Deck manager thread on a live show with scripted decks.

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "quibex_core/streamdeck/fake_hid.hpp"
#include "quibex_core/streamdeck/keymap.hpp"
#include "state_fixtures.hpp"
#include "velko_quibex/streamdeck_control.hpp"

namespace sd = quibex_core::streamdeck;
namespace sdd = quibex_core::streamdeck_display;
using quibex_core::layout::Layout;
using namespace std::chrono_literals;
namespace qs = quibex_core::state;
namespace qb = quibex_core::button;

namespace {

struct Calls {
    std::mutex m;
    std::vector<std::string> lines;
    std::vector<std::size_t> played, stopped;
    bool has_line(const std::string& part) {
        std::lock_guard l(m);
        return std::any_of(lines.begin(), lines.end(), [&](const auto& s) { return s.find(part) != std::string::npos; });
    }
    std::vector<std::size_t> plays() {
        std::lock_guard l(m);
        return played;
    }
};

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 30000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return f();
}

std::vector<std::uint8_t> mk2_keys(std::initializer_list<int> down) {
    std::vector<std::uint8_t> r{0x01, 0x00, 0x0F, 0x00};
    r.resize(4 + 15, 0);
    for (int k : down) r[4 + k] = 1;
    return r;
}

class DeckShow : public statetest::ShowFixture {
protected:
    void launch(std::size_t slots) {
        qb::SessionData s;
        for (std::size_t i = 0; i < slots; ++i) {
            qb::ButtonData b;
            b.name = "Slot " + std::to_string(i + 1);
            s.buttons.push_back(b);
        }
        start(s);
        handle = qs::StateHandle(std::move(state));
    }
    ~DeckShow() override {
        stop();
        if (handle) handle.lock()->session_finalized = true;
    }

    velko_quibex::StreamDeckDeps deps() {
        velko_quibex::StreamDeckDeps d;
        d.backend = hid;
        d.vendor_app_running = [] { return false; };
        auto c = calls;
        d.log = [c](const std::string& s) {
            std::lock_guard l(c->m);
            c->lines.push_back(s);
        };
        d.play_or_stop = [c](std::size_t slot) {
            std::lock_guard l(c->m);
            c->played.push_back(slot);
        };
        d.stop_slot = [c](std::size_t slot) {
            std::lock_guard l(c->m);
            c->stopped.push_back(slot);
        };
        d.monitor_sleep = [](std::chrono::milliseconds) { std::this_thread::sleep_for(1ms); };
        return d;
    }

    void run(velko_quibex::StreamDeckDeps d) {
        thread = std::thread([h = handle, r = running, d = std::move(d)]() mutable {
            velko_quibex::run_streamdeck_thread(h, r, std::move(d));
        });
    }

    bool released() { return handle.lock()->streamdeck_released; }

    void stop() {
        if (!thread.joinable()) return;
        handle.lock()->app_closing = true;
        thread.join();
    }

    std::shared_ptr<sd::FakeDevice> mk2(const std::string& serial) {
        auto dev = hid->add(0x0080, serial);
        std::vector<std::uint8_t> reply{0x00};
        for (char ch : serial) reply.push_back(static_cast<std::uint8_t>(ch));
        dev->set_feature_reply(0x06, reply);
        return dev;
    }

    qs::StateHandle handle;
    std::shared_ptr<sd::FakeHid> hid = std::make_shared<sd::FakeHid>();
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    std::thread thread;
};

}  // namespace

TEST_F(DeckShow, QuitReportsTheDecksReleasedInEveryEnding) {
    launch(3);
    // The run flag cleared before the first pass: released with no deck.
    running->store(false);
    run(deps());
    thread.join();
    EXPECT_TRUE(released());

    // The fonts cannot be read: the thread ends at start and still reports released.
    handle.lock()->streamdeck_released = false;
    running->store(true);
    auto broken = deps();
    broken.load_fonts = [] { return std::variant<sdd::Fonts, std::string>(std::string("[quibex-sd] Failed to load Outfit font: bad")); };
    run(std::move(broken));
    thread.join();
    EXPECT_TRUE(released());
    EXPECT_TRUE(calls->has_line("Failed to load Outfit font"));

    // A deck attached: quit shows the exit logo on it, waits for its monitor, then reports.
    handle.lock()->streamdeck_released = false;
    auto dev = mk2("EXIT1");
    run(deps());
    ASSERT_TRUE(eventually([&] { return calls->has_line("Stream Deck ready"); }));
    ASSERT_TRUE(eventually([&] { return dev->write_count() > 0; }));
    EXPECT_FALSE(released());
    dev->clear_records();
    handle.lock()->app_closing = true;
    thread.join();
    EXPECT_TRUE(released());
    // Fifteen exit tiles of the Standard layout, each a picture of its own key.
    std::set<int> keys;
    for (const auto& w : dev->writes())
        if (w[3] == 1) keys.insert(w[2]);
    EXPECT_EQ(keys.size(), 15u);
}

TEST_F(DeckShow, ConnectUnplugAndReconnectWithinTheRescan) {
    launch(20);
    handle.lock()->monitor_is_portrait = true;  // Auto orientation on a portrait monitor
    auto dev = mk2("DECK1");
    run(deps());
    ASSERT_TRUE(eventually([&] { return handle.lock()->streamdeck_connected; }));
    {
        auto g = handle.lock();
        EXPECT_EQ(g->active_layout, Layout::StreamDeckStandardPortrait) << "the layout follows the first deck";
        EXPECT_EQ(g->current_page, 0u);
        EXPECT_EQ(g->streamdeck_pages.size(), 1u);
    }
    EXPECT_TRUE(calls->has_line("Starting monitoring for deck 1 (Mk2 / StreamDeckStandard) via descriptor serial 'DECK1'"));
    // The keys are painted; the first tick's Clear resets the deck before its pictures. A
    // picture takes more than one report: the paint is whole once each of the fifteen keys has
    // had the last report of its picture (a count of reports may be taken halfway).
    ASSERT_TRUE(eventually([&] {
        std::set<int> keys;
        for (const auto& w : dev->writes())
            if (w.size() > 3 && w[3] == 1) keys.insert(w[2]);
        return keys.size() == 15;
    }));
    const auto written = dev->write_count();
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(dev->write_count(), written) << "unchanged keys are not written again";

    dev->unplug();
    ASSERT_TRUE(eventually([&] { return calls->has_line("Monitoring thread for deck 1 (DECK1) exited"); }));
    ASSERT_TRUE(eventually([&] { return !handle.lock()->streamdeck_connected; }, 5000ms));
    EXPECT_TRUE(handle.lock()->streamdeck_pages.empty());

    handle.lock()->streamdeck_brightness = 55;
    dev->clear_records();
    dev->plug();
    ASSERT_TRUE(eventually([&] { return handle.lock()->streamdeck_connected; }, 5000ms));
    ASSERT_TRUE(eventually([&] { return dev->open_count() == 2 && dev->write_count() >= 15; }));
    // The reconnected deck takes the configured brightness after its start.
    ASSERT_TRUE(eventually([&] {
        const auto f = dev->features();
        return std::any_of(f.begin(), f.end(), [](const auto& r) { return r[1] == 0x08 && r[2] == 55; });
    }));
}

TEST_F(DeckShow, APressAfterAPageTurnUsesTheNewPage) {
    launch(45);  // three pages of fifteen
    {
        auto g = handle.lock();
        g->streamdeck_match_layout_on_connect = false;
        g->active_layout = Layout::StreamDeckStandard;
    }
    auto dev = mk2("PRESS");
    run(deps());
    ASSERT_TRUE(eventually([&] { return calls->has_line("Stream Deck ready"); }));
    ASSERT_TRUE(eventually([&] { return handle.lock()->streamdeck_pages.size() == 1; }));
    // Hold the last key for 0.6 s (next page), then tap the first key before the manager's
    // next pass: the tap already counts on the new page.
    dev->push_input(mk2_keys({14}));
    // The hold counts from when the monitor reads the press, however late that is.
    ASSERT_TRUE(eventually([&] { return dev->pending_reads() == 0; }));
    std::this_thread::sleep_for(600ms);
    dev->push_input(mk2_keys({}));
    dev->push_input(mk2_keys({0}));
    dev->push_input(mk2_keys({}));
    ASSERT_TRUE(eventually([&] { return !calls->plays().empty(); }));
    EXPECT_EQ(calls->plays(), std::vector<std::size_t>{15});
    EXPECT_EQ(handle.lock()->streamdeck_pages.at(0), 1u);
    EXPECT_EQ(handle.lock()->current_page, 0u) << "pages are not latched";
}

TEST_F(DeckShow, KeyReleasesMapToSlotsInEveryOrientation) {
    launch(60);
    handle.lock()->buttons.resize(60);  // exactly four pages of fifteen
    struct Case {
        sd::DeckKind kind;
        Layout layout;
        unsigned degrees;
        std::size_t page;
        std::uint8_t key;
        std::chrono::milliseconds held;
        std::optional<std::size_t> played;   // the slot triggered
        std::optional<std::size_t> new_page;  // or the page turned to
    };
    const std::vector<Case> cases = {
        {sd::DeckKind::Mk2, Layout::StreamDeckStandard, 0, 2, 0, 100ms, 30, {}},
        {sd::DeckKind::Mk2, Layout::StreamDeckStandard, 0, 2, 10, 600ms, {}, 1},
        {sd::DeckKind::Mk2, Layout::StreamDeckStandard, 0, 0, 10, 600ms, 10, {}},
        {sd::DeckKind::Mk2, Layout::StreamDeckStandard, 0, 3, 14, 600ms, 59, {}},  // last page
        {sd::DeckKind::Mk2, Layout::StreamDeckStandard, 0, 0, 14, 600ms, {}, 1},
        {sd::DeckKind::Mk2, Layout::StreamDeckStandard, 180, 0, 0, 100ms, 14, {}},
        {sd::DeckKind::Mk2, Layout::StreamDeckStandard, 180, 0, 14, 100ms, 0, {}},
        {sd::DeckKind::Mk2, Layout::StreamDeckStandardPortrait, 90, 0, 4, 100ms, 0, {}},
        {sd::DeckKind::Mk2, Layout::StreamDeckStandardPortrait, 270, 0, 10, 100ms, 0, {}},
        {sd::DeckKind::Xl, Layout::StreamDeckXLPortrait, 90, 0, 0, 100ms, 28, {}},
        {sd::DeckKind::Xl, Layout::StreamDeckXLPortrait, 90, 0, 7, 100ms, 0, {}},
        {sd::DeckKind::Mini, Layout::StreamDeckMini, 450, 0, 0, 100ms, 4, {}},  // 450 acts as 90
        {sd::DeckKind::Xl, Layout::Desktop, 0, 0, 20, 100ms, 20, {}},
        {sd::DeckKind::Xl, Layout::Desktop, 0, 3, 31, 100ms, {}, {}},  // beyond the slots: nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.key)) + " at " + std::to_string(c.degrees));
        {
            auto g = handle.lock();
            g->active_layout = c.layout;
            g->streamdeck_orientation_degrees = static_cast<std::uint16_t>(c.degrees);
            g->streamdeck_pages = {c.page};
        }
        calls->played.clear();
        velko_quibex::handle_key_release(handle, deps(), 0, c.kind, c.key, c.held);
        if (c.played)
            EXPECT_EQ(calls->plays(), std::vector<std::size_t>{*c.played});
        else
            EXPECT_TRUE(calls->plays().empty());
        EXPECT_EQ(handle.lock()->streamdeck_pages[0], c.new_page.value_or(c.page));
    }
    // Every key of every deck shows the slot it triggers: the picture side inverts the press side.
    for (const auto kind : {sd::DeckKind::Mini, sd::DeckKind::Mk2, sd::DeckKind::Xl, sd::DeckKind::Plus})
        for (unsigned deg : {0u, 90u, 180u, 270u}) {
            const auto grid = sd::deck_key_grid(kind);
            for (std::size_t key = 0; key < grid.cols * grid.rows; ++key)
                EXPECT_EQ(sd::key_for_position(sd::logical_key(key, grid, deg), grid, deg), key);
        }
}

TEST_F(DeckShow, AHoldOfASecondStopsASlotPlayingAsAPlaylist) {
    launch(15);
    {
        auto g = handle.lock();
        g->streamdeck_match_layout_on_connect = false;
        g->active_layout = Layout::StreamDeckStandard;
        g->buttons[3].playlist_id = 1;
        g->buttons[4].playlist_id = 2;  // in a playlist, not playing
        quibex_core::playback::ActiveCart run;
        run.button_idx = 3;
        g->cart_a.push_back(std::move(run));
        quibex_core::playback::ActiveCart plain;
        plain.button_idx = 5;  // playing, not in a playlist
        g->cart_a.push_back(std::move(plain));
    }
    // The monitor's clock moves on by a fixed step at every key report it reads, so a press
    // followed by a release counts as held for exactly that step, however the threads run.
    auto step = std::make_shared<std::atomic<std::int64_t>>(0);
    auto reads = std::make_shared<std::atomic<std::int64_t>>(0);
    auto d = deps();
    d.monitor_clock = [step, reads] {
        const auto n = reads->fetch_add(1) + 1;
        return std::chrono::steady_clock::time_point(std::chrono::milliseconds(n * step->load()));
    };
    auto dev = mk2("HOLD");
    run(std::move(d));
    ASSERT_TRUE(eventually([&] { return calls->has_line("Stream Deck ready"); }));

    struct Case {
        int key;
        std::int64_t held_ms;
        std::optional<std::size_t> stopped, played;
    };
    const Case cases[] = {
        {3, 1200, 3, {}},   // playing as a playlist, held 1.2 s: stopped
        {3, 1000, 3, {}},   // exactly one second counts
        {3, 300, {}, 3},    // a short press goes to the slot's own function
        {3, 999, {}, 3},    // under a second
        {4, 1200, {}, 4},   // in a playlist but not playing
        {5, 1200, {}, 5},   // playing but not in a playlist
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("key " + std::to_string(c.key) + " held " + std::to_string(c.held_ms) + " ms");
        {
            std::lock_guard l(calls->m);
            calls->played.clear();
            calls->stopped.clear();
        }
        step->store(c.held_ms);
        dev->push_input(mk2_keys({c.key}));
        dev->push_input(mk2_keys({}));
        ASSERT_TRUE(eventually([&] {
            std::lock_guard l(calls->m);
            return calls->played.size() + calls->stopped.size() == 1;
        }));
        std::lock_guard l(calls->m);
        EXPECT_EQ(calls->stopped, c.stopped ? std::vector<std::size_t>{*c.stopped} : std::vector<std::size_t>{});
        EXPECT_EQ(calls->played, c.played ? std::vector<std::size_t>{*c.played} : std::vector<std::size_t>{});
    }
}
