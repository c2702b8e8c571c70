// The deck monitor and the device slots over the scripted HID layer.

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "quibex_core/streamdeck/fake_hid.hpp"
#include "quibex_core/streamdeck/manager.hpp"
#include "quibex_core/streamdeck/monitor.hpp"

namespace sd = quibex_core::streamdeck;
using namespace std::chrono_literals;

namespace {

struct Lines {
    std::mutex m;
    std::vector<std::string> lines;
    std::vector<std::string> get() {
        std::lock_guard l(m);
        return lines;
    }
    std::size_t count(const std::string& part) {
        std::lock_guard l(m);
        return static_cast<std::size_t>(
            std::count_if(lines.begin(), lines.end(), [&](const auto& s) { return s.find(part) != std::string::npos; }));
    }
};

struct Rig {
    std::shared_ptr<sd::FakeHid> hid = std::make_shared<sd::FakeHid>();
    std::shared_ptr<Lines> lines = std::make_shared<Lines>();
    std::shared_ptr<std::vector<std::chrono::milliseconds>> waits = std::make_shared<std::vector<std::chrono::milliseconds>>();
    // The clock a key's held time is measured with, moved by the test.
    std::shared_ptr<std::atomic<std::int64_t>> now_ms = std::make_shared<std::atomic<std::int64_t>>(1000);
    sd::MonitorEnv env() {
        sd::MonitorEnv e;
        e.backend = hid;
        auto w = waits;
        e.sleep = [w](std::chrono::milliseconds d) { w->push_back(d); };
        auto l = lines;
        e.log = [l](const std::string& s) {
            std::lock_guard g(l->m);
            l->lines.push_back(s);
        };
        auto t = now_ms;
        e.now = [t] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(t->load())); };
        return e;
    }
};

struct Running {
    sd::Sender<sd::DisplayUpdate> display_tx;
    sd::Receiver<sd::ButtonEvent> button_rx;
    sd::Receiver<std::string> serial_rx;
    std::thread thread;
    std::shared_ptr<sd::Status> result = std::make_shared<sd::Status>();
    std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
    ~Running() {
        display_tx = {};  // the monitor ends when its display channel closes
        if (thread.joinable()) thread.join();
    }
};

std::unique_ptr<Running> start(Rig& rig, sd::DeckKind kind, const std::string& serial) {
    auto r = std::make_unique<Running>();
    auto [btx, brx] = sd::make_channel<sd::ButtonEvent>();
    auto [dtx, drx] = sd::make_channel<sd::DisplayUpdate>();
    auto [stx, srx] = sd::make_channel<std::string>();
    r->display_tx = std::move(dtx);
    r->button_rx = std::move(brx);
    r->serial_rx = std::move(srx);
    r->thread = std::thread([env = rig.env(), kind, serial, stx = std::move(stx), btx = std::move(btx),
                             drx = std::move(drx), result = r->result, done = r->done]() mutable {
        *result = sd::monitor_buttons(env, kind, serial, std::move(stx), std::move(btx), std::move(drx));
        done->store(true);
    });
    return r;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 30000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (f()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return f();
}

sd::RgbImage tile(std::uint8_t shade) { return sd::RgbImage::filled(72, 72, sd::Rgb{shade, shade, shade}); }

std::vector<std::uint8_t> mk2_keys(std::initializer_list<int> down) {
    std::vector<std::uint8_t> r{0x01, 0x00, 0x0F, 0x00};
    r.resize(4 + 15, 0);
    for (int k : down) r[4 + k] = 1;
    return r;
}

// The keys whose pictures a set of output reports carries (second-generation header).
std::vector<int> keys_written(const std::vector<std::vector<std::uint8_t>>& writes) {
    std::vector<int> keys;
    for (const auto& w : writes)
        if (w.size() > 3 && w[3] == 1) keys.push_back(w[2]);
    return keys;
}

}  // namespace

TEST(StreamDeckMonitor, AbsentDeckIsTriedFiveTimesWithGrowingWaits) {
    Rig rig;
    auto run = start(rig, sd::DeckKind::Mk2, "NOPE");
    run->thread.join();
    ASSERT_TRUE(*run->result);
    EXPECT_EQ(*rig.waits, (std::vector<std::chrono::milliseconds>{100ms, 200ms, 400ms, 800ms, 1600ms}));
    for (int i = 1; i <= 5; ++i) EXPECT_EQ(rig.lines->count("Connect attempt " + std::to_string(i) + "/5 failed"), 1u);
    // A HID layer that cannot start gives no attempt line at all.
    Rig broken;
    broken.hid->fail_contexts(5);
    auto run2 = start(broken, sd::DeckKind::Mk2, "X");
    run2->thread.join();
    ASSERT_TRUE(*run2->result);
    EXPECT_EQ(broken.lines->count("Connect attempt"), 0u);
}

// A deadline for waits on the monitor's thread, never reached unless something is wrong.
constexpr auto kDeadline = 30000ms;

// The monitor reads the deck once a pass. Its reads are held at a gate between passes, so that
// what the test sends while one waits there is all taken by the one pass that follows, whatever
// the machine's load; the test checks what that pass did once the next read waits at the gate.
TEST(StreamDeckMonitor, IdentifiesPreparesCoalescesAndReportsKeys) {
    Rig rig;
    auto dev = rig.hid->add(0x0080, "D\x02SER");
    dev->set_feature_reply(0x06, {0x00, 'A', 'B', 'C', 0x01, '1'});
    dev->hold_reads();
    auto run = start(rig, sd::DeckKind::Mk2, "D\x02SER");
    // A failed check must not leave the monitor waiting at the gate.
    struct Release {
        std::shared_ptr<sd::FakeDevice> dev;
        ~Release() { dev->release_reads(); }
    } release{dev};
    ASSERT_TRUE(dev->wait_for_held_read(kDeadline));
    EXPECT_EQ(rig.lines->count("Stream Deck ready"), 1u);
    // The serial loses its U+0001 and differs from the descriptor, whose control character shows as "?".
    auto got = run->serial_rx.try_recv();
    ASSERT_TRUE(std::holds_alternative<std::string>(got));
    EXPECT_EQ(std::get<std::string>(got), "ABC1");
    EXPECT_EQ(rig.lines->count("Descriptor serial 'D?SER' differs from device serial 'ABC1'; using device serial"), 1u);
    // Reset, then brightness 75, while preparing.
    auto f = dev->features();
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0][0], 0x03);
    EXPECT_EQ(f[0][1], 0x02);
    EXPECT_EQ(f[1][2], 75);
    dev->clear_records();

    // One pass: two pictures for key 3 (the second wins), one for key 20 (dropped), three
    // brightness values (the last wins).
    run->display_tx.send(sd::SetImage{3, tile(10)});
    run->display_tx.send(sd::SetBrightness{30});
    run->display_tx.send(sd::SetImage{3, tile(200)});
    run->display_tx.send(sd::SetImage{20, tile(1)});
    run->display_tx.send(sd::SetBrightness{40});
    run->display_tx.send(sd::SetBrightness{50});
    ASSERT_TRUE(dev->let_one_read_through(kDeadline));
    EXPECT_EQ(keys_written(dev->writes()), std::vector<int>{3});
    f = dev->features();
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0][2], 50);

    // The same picture again is not written; a changed one is.
    dev->clear_records();
    run->display_tx.send(sd::SetImage{3, tile(200)});
    run->display_tx.send(sd::SetImage{4, tile(90)});
    ASSERT_TRUE(dev->let_one_read_through(kDeadline));
    EXPECT_EQ(keys_written(dev->writes()), std::vector<int>{4});
    // After a Clear (the deck is reset) every key is written again; pictures before the
    // Clear in the same pass are dropped.
    dev->clear_records();
    run->display_tx.send(sd::SetImage{5, tile(5)});
    run->display_tx.send(sd::Clear{});
    run->display_tx.send(sd::SetImage{3, tile(200)});
    ASSERT_TRUE(dev->let_one_read_through(kDeadline));
    EXPECT_EQ(keys_written(dev->writes()), std::vector<int>{3});
    ASSERT_FALSE(dev->features().empty());
    EXPECT_EQ(dev->features()[0][1], 0x02) << "the Clear resets the deck";

    // A held key: Pressed on the way down, Released with its key and held time on the way up.
    dev->push_input(mk2_keys({7}));
    ASSERT_TRUE(dev->let_one_read_through(kDeadline));
    rig.now_ms->fetch_add(60);
    dev->push_input(mk2_keys({}));
    ASSERT_TRUE(dev->let_one_read_through(kDeadline));
    std::vector<sd::ButtonEvent> events;
    for (auto e = run->button_rx.try_recv(); std::holds_alternative<sd::ButtonEvent>(e); e = run->button_rx.try_recv())
        events.push_back(std::get<sd::ButtonEvent>(e));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<sd::Pressed>(events[0]));
    const auto* rel = std::get_if<sd::Released>(&events[1]);
    ASSERT_TRUE(rel);
    EXPECT_EQ(rel->key, 7);
    EXPECT_EQ(rel->held, 60ms);

    // Closing the display channel: the pass still writes what it received, then the monitor ends well.
    dev->clear_records();
    run->display_tx.send(sd::SetImage{0, tile(77)});
    run->display_tx = sd::Sender<sd::DisplayUpdate>();
    dev->release_reads();
    run->thread.join();
    EXPECT_FALSE(*run->result);
    EXPECT_EQ(keys_written(dev->writes()), std::vector<int>{0});
    // Its end shows to the manager as a closed event channel.
    std::variant<sd::ButtonEvent, sd::RecvError> last = run->button_rx.try_recv();
    EXPECT_EQ(std::get<sd::RecvError>(last), sd::RecvError::Disconnected);
}

TEST(StreamDeckMonitor, UnplugEndsAtOnceAndReadErrorsCountToFive) {
    Rig rig;
    auto dev = rig.hid->add(0x0080, "S1");
    auto run = start(rig, sd::DeckKind::Mk2, "S1");
    ASSERT_TRUE(eventually([&] { return rig.lines->count("Stream Deck ready") == 1; }));
    dev->unplug();
    run->thread.join();
    ASSERT_TRUE(*run->result);
    EXPECT_EQ(rig.lines->count("Read error"), 0u);

    Rig rig2;
    auto dev2 = rig2.hid->add(0x0080, "S2");
    for (int i = 0; i < 5; ++i) dev2->push_read_error(sd::DeviceError::make("timeout talking to deck"));
    auto run2 = start(rig2, sd::DeckKind::Mk2, "S2");
    run2->thread.join();
    ASSERT_TRUE(*run2->result);
    EXPECT_EQ((*run2->result)->display, "timeout talking to deck");
    for (int i = 1; i <= 4; ++i) EXPECT_EQ(rig2.lines->count("Read error (" + std::to_string(i) + "/5)"), 1u);
    EXPECT_EQ(rig2.lines->count("Read error (5/5)"), 0u);
}

TEST(StreamDeckMonitor, FailedPicturesAndReadsTogetherEndTheMonitor) {
    Rig rig;
    auto dev = rig.hid->add(0x0080, "S3");
    auto run = start(rig, sd::DeckKind::Mk2, "S3");
    ASSERT_TRUE(eventually([&] { return rig.lines->count("Stream Deck ready") == 1; }));
    // Two empty pictures fail to convert; three reads fail after them.
    for (int i = 0; i < 3; ++i) dev->push_read_error(sd::DeviceError::make("io"));
    run->display_tx.send(sd::SetImage{1, sd::RgbImage{}});
    run->display_tx.send(sd::SetImage{2, sd::RgbImage{}});
    run->thread.join();
    ASSERT_TRUE(*run->result);
    EXPECT_EQ(rig.lines->count("set_button_image"), 2u);
}

TEST(StreamDeckSlots, SerialUsability) {
    EXPECT_FALSE(sd::is_serial_usable(""));
    EXPECT_FALSE(sd::is_serial_usable("???"));
    EXPECT_FALSE(sd::is_serial_usable("\x01\x02\x03"));
    EXPECT_TRUE(sd::is_serial_usable("A"));
    EXPECT_TRUE(sd::is_serial_usable("?A?"));
    EXPECT_TRUE(sd::is_serial_usable("  "));
    EXPECT_FALSE(sd::is_serial_usable("\xC3\xA9\xC3\xBC"));
}

TEST(StreamDeckSlots, StartBrightnessAndSerialReports) {
    Rig rig;
    auto d1 = rig.hid->add(0x0080, "ONE");
    auto d2 = rig.hid->add(0x0063, "TWO");
    d1->set_feature_reply(0x06, {0x00, 'O', 'N', 'E'});
    d2->set_feature_reply(0x03, {0, 0, 0, 0, 'T', 'W', 'O', '!'});
    sd::StreamDeckManager mgr(rig.env());
    mgr.slots.resize(3);
    mgr.slots[0].descriptor_serial = "ONE";
    mgr.slots[0].kind = sd::DeckKind::Mk2;
    mgr.slots[1].descriptor_serial = "TWO";
    mgr.slots[1].kind = sd::DeckKind::Mini;
    mgr.slots[1].layout = quibex_core::layout::Layout::StreamDeckMini;
    EXPECT_EQ(mgr.start_slot(2), std::optional<std::string>("device has no serial"));
    ASSERT_FALSE(mgr.start_slot(0));
    ASSERT_FALSE(mgr.start_slot(1));
    EXPECT_EQ(rig.lines->count("Starting monitoring for deck 2 (Mini / StreamDeckMini) via descriptor serial 'TWO'"), 1u);
    // Starting a running slot changes nothing.
    ASSERT_FALSE(mgr.start_slot(0));
    EXPECT_EQ(rig.lines->count("Starting monitoring"), 2u);
    // Serial reports: one identification line each, no duplicate in the known list.
    ASSERT_TRUE(eventually([&] {
        mgr.poll_serial_updates();
        return mgr.known_serials.size() == 2;
    }));
    EXPECT_EQ(rig.lines->count("Deck now identified as ONE"), 1u);
    EXPECT_EQ(rig.lines->count("Deck now identified as TWO!"), 1u);
    // The idle slot is skipped; both running slots take the brightness.
    EXPECT_FALSE(mgr.set_brightness(40));
    ASSERT_TRUE(eventually([&] {
        auto f = d2->features();
        return !f.empty() && f.back()[5] == 40;
    }));
    // The first deck's monitor ends (unplugged): the next brightness stops at it.
    d1->unplug();
    ASSERT_TRUE(eventually([&] { return mgr.slots[0].monitor->finished(); }));
    auto failed = mgr.set_brightness(60);
    ASSERT_TRUE(failed);
    EXPECT_EQ(std::get<sd::SetBrightness>(*failed).percent, 60);
    // Ending: close every display channel and join.
    for (auto& s : mgr.slots) s.display_tx.reset();
    for (auto& s : mgr.slots)
        if (s.monitor) s.monitor->join();
}

TEST(StreamDeckMonitor, APictureWhoseWriteFailedIsWrittenAgainWithoutBeingSentAgain) {
    Rig rig;
    auto dev = rig.hid->add(0x0080, "S9");
    auto run = start(rig, sd::DeckKind::Mk2, "S9");
    ASSERT_TRUE(eventually([&] { return rig.lines->count("Stream Deck ready") == 1; }));
    dev->clear_records();
    // The manager sends a key once, when its picture changes; the write fails once.
    dev->fail_writes(1, sd::DeviceError::make("io"));
    run->display_tx.send(sd::SetImage{6, tile(90)});
    ASSERT_TRUE(eventually([&] { return rig.lines->count("flush") == 1; }));
    // A later pass writes it without a new send.
    ASSERT_TRUE(eventually([&] { return keys_written(dev->writes()) == std::vector<int>{6}; }));
    const auto count = dev->write_count();
    // Written once: later passes leave it alone.
    run->display_tx.send(sd::SetImage{6, tile(90)});
    dev->push_input(mk2_keys({}));  // a report read means a pass went by
    ASSERT_TRUE(eventually([&] { return dev->pending_reads() == 0; }));
    dev->push_input(mk2_keys({}));
    ASSERT_TRUE(eventually([&] { return dev->pending_reads() == 0; }));
    EXPECT_EQ(dev->write_count(), count);
    run->display_tx = {};
    run->thread.join();
}
