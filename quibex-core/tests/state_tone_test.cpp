// The line-up tone of the show state: route, replacement, stop and the no-mixer case.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "state_fixtures.hpp"

namespace statetest {
namespace {

class Tone : public ShowFixture {
protected:
    void SetUp() override { start(project_with({})); }
    // The largest magnitude in 0.1 s of the main stream's output (both channels).
    float peak() {
        float p = 0.0f;
        for (float v : render(4800)) p = std::max(p, std::fabs(v));
        return p;
    }
};

std::string stderr_of(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

TEST_F(Tone, PlaysOnceOnTheMainMixAndAReplacementStopsTheOldOne) {
    state->play_test_tone(std::nullopt);
    ASSERT_TRUE(state->test_tone);
    EXPECT_FALSE(state->test_tone_output);
    ASSERT_TRUE(state->test_tone->end_time);
    EXPECT_EQ(state->test_tone->end_time->count(), 120'000'000'000);
    EXPECT_NEAR(peak(), 0.2f, 0.01f);

    // Output 9 has no stream of its own: the main mix, still counted as output 9's tone. The
    // tones are in phase, so an old one left playing would double the level.
    state->play_test_tone(9);
    ASSERT_TRUE(state->test_tone);
    EXPECT_EQ(state->test_tone_output, 9u);
    EXPECT_NEAR(peak(), 0.2f, 0.01f);

    state->stop_test_tone();
    EXPECT_FALSE(state->test_tone);
    EXPECT_FALSE(state->test_tone_output);
    peak();  // what was already read ahead
    EXPECT_EQ(peak(), 0.0f);
}

TEST_F(Tone, WithoutAMixerItSaysSoAndTheOldToneIsStopped) {
    state->play_test_tone(0);
    ASSERT_TRUE(state->test_tone);
    auto stream = std::move(state->main_stream);
    state->main_stream.reset();
    EXPECT_EQ(stderr_of([&] { state->play_test_tone(0); }), "[quibex] no mixer available for test tone\n");
    EXPECT_FALSE(state->test_tone);
    EXPECT_FALSE(state->test_tone_output);
    state->main_stream = std::move(stream);
    peak();
    EXPECT_EQ(peak(), 0.0f);
}

TEST_F(Tone, TheBarkTakesTheToneSlotAndAStopEndsIt) {
    state->play_test_tone(3);
    EXPECT_NEAR(peak(), 0.2f, 0.01f);
    state->play_bark(3);
    ASSERT_TRUE(state->test_tone);
    EXPECT_EQ(state->test_tone_output, 3u);
    ASSERT_TRUE(state->test_tone->end_time);
    EXPECT_NEAR(quibex_core::playback::duration_secs(*state->test_tone->end_time), 155925.0 / 44100.0, 1e-6);
    EXPECT_EQ(state->test_tone->started_at, clock->now());
    peak();  // the tone's read-ahead, then the bark's first yelp at 0.1 s
    float loud = 0.0f;
    for (int i = 0; i < 3; ++i) loud = std::max(loud, peak());
    EXPECT_GT(loud, 0.3f);
    state->stop_test_tone();
    EXPECT_FALSE(state->test_tone);
    EXPECT_FALSE(state->test_tone_output);
    peak();
    EXPECT_EQ(peak(), 0.0f);
}

TEST_F(Tone, ABarkWithoutAMixerSaysSo) {
    state->play_bark(std::nullopt);
    ASSERT_TRUE(state->test_tone);
    EXPECT_FALSE(state->test_tone_output);
    auto stream = std::move(state->main_stream);
    state->main_stream.reset();
    EXPECT_EQ(stderr_of([&] { state->play_bark(1); }), "[quibex] no mixer available for bark\n");
    EXPECT_FALSE(state->test_tone);
    state->main_stream = std::move(stream);
}

}  // namespace
}  // namespace statetest
