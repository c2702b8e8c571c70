// Timecode cues on the show clock: the window (last, now], repeats, re-arming after the time
// went backwards, never firing for a time already past, external LTC/MTC time and its loss.

#include <gtest/gtest.h>

#include "state_fixtures.hpp"

namespace statetest {
namespace {

class Timecode : public ShowFixture {
protected:
    void SetUp() override { start(project_with({clip("a.wav", 0.1f, 1.0)})); }
    // A cue whose every firing leaves one "event reference triggered" entry.
    void add_cue(std::uint64_t at, std::optional<std::uint64_t> every = std::nullopt,
                 std::optional<std::uint64_t> until = std::nullopt) {
        qb::TimecodeCue c;
        c.id = "tc-" + std::to_string(state->timecode_cues.size());
        c.enabled = true;
        c.timecode_hundredths = at;
        c.action = qb::TimecodeCueAction::trigger_event("EVN:050");
        c.repeat_interval_hundredths = every;
        c.repeat_until_hundredths = until;
        state->timecode_cues.push_back(c);
    }
    // Sets the system time of day and runs the pass's clock step.
    void at(std::uint32_t h, std::uint32_t m, std::uint32_t s, std::uint32_t cs = 0) {
        clock->set_local_time_of_day({h, m, s, cs * 10'000'000});
        state->tick_timecode();
    }
    std::size_t fired() const {
        std::size_t n = 0;
        for (const auto& e : state->playback_audit_log)
            n += e.message == "event reference triggered" && e.source == "timecode";
        return n;
    }
};

constexpr std::uint64_t kTen = 3'600'000;  // 10:00:00.00

TEST_F(Timecode, ACueFiresOnceInTheWindowThatReachesIt) {
    add_cue(kTen);
    at(9, 59, 59, 50);
    EXPECT_EQ(fired(), 0u);
    at(9, 59, 59, 99);
    EXPECT_EQ(fired(), 0u);
    at(10, 0, 0);  // upper bound included
    EXPECT_EQ(fired(), 1u);
    at(10, 0, 0);
    at(10, 0, 5);
    EXPECT_EQ(fired(), 1u);
    EXPECT_EQ(state->timecode_hundredths, kTen + 500);
}

TEST_F(Timecode, ATimeAlreadyPastAtStartNeverFires) {
    add_cue(kTen);
    add_cue(kTen, 6000);  // every minute
    at(10, 0, 5);
    at(10, 0, 59);
    EXPECT_EQ(fired(), 0u);
    at(10, 1, 0);
    EXPECT_EQ(fired(), 1u);  // the repeat at 10:01:00, never the 10:00:00 one
}

TEST_F(Timecode, APassCoveringSeveralRepeatsFiresEachUpToTheLimit) {
    add_cue(kTen, 1000, kTen + 2500);
    at(9, 59, 59);
    at(10, 0, 30);
    EXPECT_EQ(fired(), 3u);  // 10:00:00, :10 and :20
    at(10, 1, 0);
    EXPECT_EQ(fired(), 3u);
}

TEST_F(Timecode, GoingBackwardsReArmsWithoutFiring) {
    add_cue(kTen);
    at(9, 59, 59);
    at(10, 0, 1);
    EXPECT_EQ(fired(), 1u);
    at(9, 0, 0);  // a rewind fires nothing ...
    EXPECT_EQ(fired(), 1u);
    EXPECT_FALSE(state->timecode_cues[0].fired);
    at(10, 0, 0);  // ... and the cue fires again when the time passes it
    EXPECT_EQ(fired(), 2u);
}

TEST_F(Timecode, OffsetsSaturateAtMidnight) {
    state->timecode_offset_hundredths = -500;
    at(0, 0, 3);
    EXPECT_EQ(state->timecode_hundredths, 0u);
}

TEST_F(Timecode, FramesAreConvertedAtTheirRateWithTheRateClamped) {
    state->set_external_timecode_from_frames(90'000, 25.0f);
    EXPECT_EQ(*state->external_timecode_hundredths, 360'000u);
    state->set_external_timecode_from_frames(100, 0.0f);
    EXPECT_EQ(*state->external_timecode_hundredths, 10'000u);
    state->set_external_timecode_from_frames(100, 200.0f);
    EXPECT_EQ(*state->external_timecode_hundredths, 83u);
}

TEST_F(Timecode, LtcTimeFreewheelsThroughShortDropoutsAndIsLostAfterHalfASecond) {
    state->timecode_source = 2;
    state->timecode_fallback_to_system = false;
    add_cue(360'000);        // 01:00:00.00: before the first frame, never fires
    add_cue(360'000 + 100);  // 01:00:01.00
    at(12, 0, 0);
    state->set_external_timecode_from_frames(90'000, 25.0f);  // 01:00:00.00
    state->ltc_locked = true;
    state->tick_timecode();
    EXPECT_EQ(fired(), 0u);
    EXPECT_FALSE(state->timecode_faulty);
    advance_ms(1000);
    state->set_external_timecode_from_frames(90'025, 25.0f);
    state->tick_timecode();
    EXPECT_EQ(fired(), 1u);

    // The reader loses the signal: the clock runs on from the last frame for 400 ms ...
    state->ltc_locked = false;
    state->clear_external_timecode();
    advance_ms(400);
    state->tick_timecode();
    EXPECT_EQ(state->timecode_hundredths, 360'100u + 40);
    EXPECT_TRUE(state->timecode_faulty);
    EXPECT_FALSE(state->timecode_on_fallback);
    // ... and at 500 ms it is lost: without fallback the clock holds its last value.
    advance_ms(100);
    state->tick_timecode();
    EXPECT_FALSE(state->external_timecode_hundredths);
    EXPECT_EQ(state->timecode_hundredths, 360'140u);
    advance_ms(1000);
    state->tick_timecode();
    EXPECT_EQ(state->timecode_hundredths, 360'140u);
    // With fallback on, the system clock takes over.
    state->timecode_fallback_to_system = true;
    at(12, 0, 0);
    EXPECT_EQ(state->timecode_hundredths, 4'320'000u);
    EXPECT_TRUE(state->timecode_on_fallback);
}

TEST_F(Timecode, CueActionsReachTheirSlots) {
    qb::TimecodeCue c;
    c.enabled = true;
    c.timecode_hundredths = kTen;
    c.action = qb::TimecodeCueAction::fire_button(0);
    state->timecode_cues.push_back(c);
    c.timecode_hundredths = kTen + 100;
    c.action = qb::TimecodeCueAction::stop_all();
    state->timecode_cues.push_back(c);
    c.timecode_hundredths = kTen + 50;
    c.action = qb::TimecodeCueAction::fire_button(99);  // no such slot: skipped
    state->timecode_cues.push_back(c);
    at(9, 59, 59);
    at(10, 0, 0);
    EXPECT_EQ(playing(0), 1u);
    EXPECT_EQ(entries_of(qa::AuditEventKind::ClipStart).back()->source, "timecode");
    at(10, 0, 1);
    const auto stops = entries_of(qa::AuditEventKind::ClipStop);
    ASSERT_FALSE(stops.empty());
    EXPECT_EQ(stops.back()->stop_reason, "timecode_cue");
}

}  // namespace
}  // namespace statetest
