// The MTC reader against a fake MIDI input and the show's manual clock: quarter frames
// publish external time, the lock drops after half a second of silence, and leaving the
// MIDI source closes the port.

#include <thread>

#include "fake_midi.hpp"
#include "remote_fixture.hpp"
#include "velko_quibex/mtc_control.hpp"

namespace {

using namespace remotetest;
namespace mtc = velko_quibex::mtc_control;

// Reads whichever of the two fields the state type has. It must be a template: only there does if
// constexpr drop the branch whose field does not exist.
template <class S>
bool locked_of(const S& s) {
    if constexpr (requires { s.mtc_locked; }) return s.mtc_locked;
    else return s.mtc_running;
}
template <class S>
bool has_last_byte(const S& s) {
    if constexpr (requires { s.mtc_last_byte_at; }) return s.mtc_last_byte_at.has_value();
    else return s.mtc_last_frame_at.has_value();
}

// The eight quarter frames of hh:mm:ss:ff at a rate code, pieces 0 to 7.
std::vector<std::uint8_t> quarter_frames(int h, int m, int s, int f, int rate_code) {
    // Each value is split into a low and a high nibble, low first; the last piece joins the top
    // bit of the hour with the rate code. 01:02:03:04 at code 1 gives 4, 0, 3, 0, 2, 0, 1, 2.
    const int values[8] = {f & 15, f >> 4, s & 15, s >> 4, m & 15, m >> 4, h & 15, ((h >> 4) & 1) | (rate_code << 1)};
    std::vector<std::uint8_t> out;
    for (int p = 0; p < 8; ++p) {
        out.push_back(0xF1);
        out.push_back(static_cast<std::uint8_t>((p << 4) | values[p]));
    }
    return out;
}

class MtcReader : public RemoteShow {
protected:
    void SetUp() override {
        start_show(three_clips());
        bus = std::make_shared<FakeMidiBus>();
        bus->ports = {"MTC In"};
        {
            // Source and port are set before the thread starts, so that it finds them on its first
            // look.
            auto g = handle.lock();
            g->timecode_source = mtc::kSourceMidi;
            g->selected_mtc_port_name = "MTC In";
        }
        running = std::make_shared<std::atomic<bool>>(true);
        thread = std::thread(mtc::run_mtc_thread, handle, running, fake_factory(bus));
        // Bytes sent before the port is open could be lost, so each test begins connected.
        ASSERT_TRUE(eventually([&] { return bus->connected(); }));
    }
    void TearDown() override {
        // The flag must be cleared first, or the join would wait on a thread that is still told to
        // run.
        running->store(false);
        thread.join();
    }

    std::optional<std::uint64_t> external() { return handle.lock()->external_timecode_hundredths; }

    std::shared_ptr<FakeMidiBus> bus;
    std::shared_ptr<std::atomic<bool>> running;
    std::thread thread;
};

TEST_F(MtcReader, QuarterFramesPublishTheTimeAndLock) {
    struct Case {
        int h, m, s, f, code;
        // Frame 93079 / 25 is 3723.16 s, so 372316; frame 30 at 30000/1001 frames a second is
        // 1.001 s, so 100 whole hundredths.
        std::uint64_t hundredths;
    };
    // 01:02:03:04 at 25 fps is frame 93079; one second at 29.97 drop-frame is frame 30.
    for (const Case c : {Case{1, 2, 3, 4, 1, 372316}, Case{0, 0, 1, 0, 2, 100}}) {
        auto bytes = quarter_frames(c.h, c.m, c.s, c.f, c.code);
        // Split anywhere: the assembly carries across packets.
        bus->send({bytes.begin(), bytes.begin() + 5});
        // Five bytes are two quarter frames and the 0xF1 of the third, whose data byte arrives
        // only in this packet.
        bus->send({bytes.begin() + 5, bytes.end()});
        EXPECT_TRUE(eventually([&] { return external() == c.hundredths; })) << external().value_or(0);
        EXPECT_TRUE(locked_of(*handle.lock()));
    }
}

TEST_F(MtcReader, SilenceDropsTheLockButKeepsTheLastByteTime) {
    bus->send(quarter_frames(0, 0, 10, 0, 3));
    ASSERT_TRUE(eventually([&] { return external() == std::optional<std::uint64_t>(1000); }));
    advance_ms(499);
    // A real pause: the show's clock stands at 499 ms while the thread gets time to drop the lock
    // wrongly.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(locked_of(*handle.lock()));
    // The limit is inclusive: at exactly 500 ms the lock goes.
    advance_ms(1);
    EXPECT_TRUE(eventually([&] { return !locked_of(*handle.lock()); }));
    // Read without waiting, so the time must already be gone when the lock is seen to drop.
    EXPECT_EQ(external(), std::nullopt);
    EXPECT_TRUE(has_last_byte(*handle.lock()));
}

TEST_F(MtcReader, LeavingTheMidiSourceClosesThePortAndClearsTheLock) {
    bus->send(quarter_frames(0, 0, 10, 0, 3));
    ASSERT_TRUE(eventually([&] { return locked_of(*handle.lock()); }));
    handle.lock()->timecode_source = 0;
    EXPECT_TRUE(eventually([&] { return !bus->connected(); }));
    // Unlike silence, leaving the source also forgets when the last byte came.
    EXPECT_TRUE(eventually([&] {
        auto g = handle.lock();
        return !locked_of(*g) && !has_last_byte(*g);
    }));
}

TEST(MtcSysexLine, FirstSixteenBytesOfLongSysexOnly) {
    std::vector<std::uint8_t> twenty(20, 0x0A);
    twenty[0] = 0xF0;
    EXPECT_EQ(mtc::sysex_line(twenty),
              "[quibex-mtc] SysEx received: [F0, 0A, 0A, 0A, 0A, 0A, 0A, 0A, 0A, 0A, 0A, 0A, 0A, 0A, 0A, 0A]");
    // The right first byte, but too short to be reported.
    EXPECT_EQ(mtc::sysex_line(std::vector<std::uint8_t>(10, 0xF0)), "");
    // Longer, but it does not start with 0xF0, so it is no SysEx.
    EXPECT_EQ(mtc::sysex_line(std::vector<std::uint8_t>(12, 0xF1)), "");
}

}  // namespace
