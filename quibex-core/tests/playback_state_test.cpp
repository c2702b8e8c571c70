/*
 * Checks the timing arithmetic of a playing clip against a clock that the tests move by hand. The
 * fixture points PlaybackClock at its own instant, so time stands still until a test calls
 * advance, and the state's queries then answer from the new instant. A fake sink takes the place
 * of the audio output, and fades are watched through a shared volume to which the test keeps its
 * own pointer. Fade levels are written by update_fade, so a test advances first, updates next and
 * reads the volume last.
 */
#include <gtest/gtest.h>

#include "quibex_core/playback/playback_state.hpp"

using namespace quibex_core::playback;
using namespace std::chrono_literals;

namespace {

// The sink is moved into the state and is out of the test's reach afterwards, so stop() reports
// through a pointer to a flag the test owns; that flag has to outlive the state.
class FakeSink : public AudioSink {
public:
    bool* stopped = nullptr;
    bool is_empty = false;
    void set_volume(float) override {}
    void stop() override {
        if (stopped) *stopped = true;
    }
    void pause() override {}
    bool empty() const override { return is_empty; }
    void play() override {}
    std::optional<Duration> append_file(const std::string&, float, float) override { return std::nullopt; }
    bool append_segment(const std::string&, float, float, std::optional<float>, float) override { return false; }
    bool append_segment_fadein(const std::string&, float, float, std::optional<float>, float, float) override {
        return false;
    }
    bool append_loop_buffer(const quibex_core::loop_buffer::LoopBuffer&, float, float) override { return true; }
    size_t len() const override { return is_empty ? 0 : 1; }
};

class StateTest : public ::testing::Test {
protected:
    Instant now = Instant{} + 1000s;
    void SetUp() override {
        // The lambda reads the fixture's member through this, so advance takes effect at once.
        // TearDown has to clear it, or the static source would keep a pointer to a destroyed
        // fixture.
        PlaybackClock::source = [this] { return now; };
    }
    void TearDown() override { PlaybackClock::source = nullptr; }
    void advance(Duration d) { now += d; }
    PlaybackState make(std::optional<Duration> end, bool looping, float fade_in, float fade_out, float offset,
                       float loop_len, SharedVolumePtr volume = nullptr) {
        return PlaybackState::new_with_timeline(std::make_unique<FakeSink>(), end, looping, fade_in, fade_out, offset,
                                                loop_len, std::move(volume));
    }
};

TEST_F(StateTest, InAndOutPointsAtSpeedOneAndTwo) {
    // The end counts from the offset, not from the start of the file: position runs from 10 to 40,
    // so 29 s later it is 39 and still playing, and one more second finishes it.
    auto s = make(30s, false, 0, 0, 10.0f, 0);
    EXPECT_FLOAT_EQ(s.elapsed_secs(), 10.0f);
    EXPECT_EQ(*s.time_remaining(), 30s);
    advance(29s);
    EXPECT_FLOAT_EQ(s.elapsed_secs(), 39.0f);
    EXPECT_FALSE(s.is_finished());
    advance(1s);
    EXPECT_TRUE(s.is_finished());
    EXPECT_FALSE(s.time_remaining().has_value());

    auto fast = make(30s, false, 0, 0, 10.0f, 0);
    // At speed 2 the 30 s of material last 15 s of clock time, so 14.9 s is just short of the end
    // and 15 s is on it.
    fast.speed = 2.0f;
    EXPECT_EQ(*fast.time_remaining(), 15s);
    advance(14900ms);
    EXPECT_FALSE(fast.is_finished());
    advance(100ms);
    EXPECT_TRUE(fast.is_finished());
}

TEST_F(StateTest, FadeInWritesTheSharedVolume) {
    auto vol = std::make_shared<SharedVolume>(1.0f);
    auto s = make(std::nullopt, false, 0.5f, 0, 0, 0, vol);
    // The volume was created at 1.0; building a state with a fade-in has already pulled it to 0,
    // before the first update_fade.
    EXPECT_EQ(vol->load(), 0.0f);
    s.level = 0.8f;
    // Half of the 500 ms fade times the level: 0.5 x 0.8 = 0.4.
    advance(250ms);
    s.update_fade();
    EXPECT_FLOAT_EQ(vol->load(), 0.4f);
    advance(250ms);
    s.update_fade();
    EXPECT_FLOAT_EQ(vol->load(), 0.8f);
    EXPECT_TRUE(s.fade_in_done);
}

TEST_F(StateTest, EndOfFileFadeStartsFadeOutSecondsBeforeTheEndAndLastsAtLeast100ms) {
    for (float fade_out : {2.0f, 0.05f}) {
        auto vol = std::make_shared<SharedVolume>(1.0f);
        bool stopped = false;
        auto sink = std::make_unique<FakeSink>();
        sink->stopped = &stopped;
        auto s = PlaybackState::new_with_timeline(std::move(sink), 10s, false, 0, fade_out, 0, 0, vol);
        // With a 2 s fade the start is due at 8 s and is probed at 7.999 and 8.001. With 0.05 s it
        // is due at 9.95 s, but the fade length is raised to 100 ms, so it runs past the 10 s end.
        advance(duration_from_secs(10.0 - fade_out) - 1ms);
        s.maybe_start_eof_fade();
        EXPECT_FALSE(s.eof_fade_started);
        advance(2ms);  // the position is a 32-bit float, so allow a hair of rounding
        s.maybe_start_eof_fade();
        EXPECT_TRUE(s.eof_fade_started);
        EXPECT_EQ(s.fade_out_ms, fade_out == 2.0f ? 2000u : 100u);
        advance(std::chrono::milliseconds(s.fade_out_ms / 2));
        s.update_fade();
        EXPECT_NEAR(vol->load(), 0.5f, 0.01f);
        // One and a half fade lengths have now passed; the update that finds the fade over stops
        // the sink and leaves the volume at exactly 0.
        advance(std::chrono::milliseconds(s.fade_out_ms));
        s.update_fade();
        EXPECT_TRUE(stopped);
        EXPECT_TRUE(s.is_finished());
        EXPECT_EQ(vol->load(), 0.0f);
        now = Instant{} + 1000s;
    }
}

TEST_F(StateTest, StopDuringFadeInFadesFromWhereTheFadeInGotAndRampWaitsForFadeOut) {
    auto vol = std::make_shared<SharedVolume>(1.0f);
    auto s = make(std::nullopt, false, 1.0f, 0, 0, 0, vol);
    // The fade-in got to 0.4, and half of a one-second fade-out from there gives 0.4 x 0.5 = 0.2.
    // A fade-out that began at full volume would give 0.5, an audible jump.
    advance(400ms);
    s.update_fade();
    s.ramp_level_to(0.5f);
    s.start_fade_out(1.0f);
    advance(500ms);
    s.update_fade();
    EXPECT_NEAR(vol->load(), 0.2f, 1e-6);
    EXPECT_FLOAT_EQ(s.level, 1.0f) << "the ramp does not advance during a fade-out";
}

TEST_F(StateTest, LoopBoundaries) {
    auto s = make(std::nullopt, true, 0, 0, 0, 4.0f);
    // 5 s into a 4 s loop is 1 s into its second round, so 3 s remain; at 8 s two rounds are
    // complete and the position wraps to 0.
    advance(5s);
    EXPECT_FLOAT_EQ(*s.seconds_to_loop_boundary(), 3.0f);
    advance(3s);
    EXPECT_FLOAT_EQ(*s.seconds_to_loop_boundary(), 0.0f) << "exactly on a boundary is 0, not 4";
    EXPECT_FLOAT_EQ(s.elapsed_secs(), 0.0f);

    auto intro = make(std::nullopt, true, 0, 0, 0, 4.0f);
    // Loop rounds are counted from the end of the 2 s intro. At 1.9 s there is no boundary to
    // report yet; at 3 s the loop is 1 s old, leaving 3.
    intro.loop_intro_secs = 2.0f;
    advance(1900ms);
    EXPECT_FALSE(intro.seconds_to_loop_boundary().has_value());
    advance(1100ms);
    EXPECT_FLOAT_EQ(*intro.seconds_to_loop_boundary(), 3.0f);

    auto empty_sink = std::make_unique<FakeSink>();
    empty_sink->is_empty = true;
    auto looping = PlaybackState::new_with_timeline(std::move(empty_sink), 4s, true, 0, 0, 0, 4.0f, nullptr);
    EXPECT_FALSE(looping.is_finished()) << "a looping instance ends only through a stop";
}

TEST_F(StateTest, SpeedZeroCountsAsOneHundredth) {
    auto s = make(1s, false, 0, 0, 0, 0);
    // 50 s x 0.01 = 0.5 s played; the other 0.5 s needs 0.5 / 0.01 = 50 s more. A plain zero would
    // divide by zero here.
    s.speed = 0.0f;
    advance(50s);
    EXPECT_NEAR(s.elapsed_secs(), 0.5f, 1e-5);
    EXPECT_NEAR(duration_secs(*s.time_remaining()), 50.0, 1e-4);
}

TEST_F(StateTest, PauseAndResumeContinueFromThePausedPosition) {
    auto s = make(60s, false, 0, 0, 10.0f, 0);
    advance(2500ms);
    s.pause_now();
    EXPECT_FLOAT_EQ(s.paused_at_secs, 12.5f);
    // If paused time counted, the position would be 72.5, beyond the 70 s at which this clip ends,
    // and is_finished would be true.
    advance(60s);
    EXPECT_FLOAT_EQ(s.elapsed_secs(), 12.5f);
    EXPECT_FALSE(s.is_finished());
    s.resume_from_pause();
    EXPECT_FLOAT_EQ(s.elapsed_secs(), 12.5f);
    const auto started = s.started_at;
    s.resume_from_pause();
    EXPECT_EQ(s.started_at, started) << "not paused: nothing changes";
}

}  // namespace
