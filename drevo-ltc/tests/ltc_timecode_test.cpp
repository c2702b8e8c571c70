/*
 * Tests the conversion between frame counts and timecode labels, in both directions. A table pins
 * labels where the counting changes, a sweep through whole days shows that no label is repeated or
 * out of order, and the last test covers day lengths and input outside the normal range. Expected
 * values are written out as numbers, so an error shared by both directions cannot cancel itself
 * out there.
 */
#include "drevo_ltc/timecode.hpp"

#include <gtest/gtest.h>

namespace {

using drevo_ltc::timecode::FrameRate;
using drevo_ltc::timecode::frames_per_day;
using drevo_ltc::timecode::Timecode;

struct Conversion {
    FrameRate rate;
    // Counted from midnight, subframes included. At Fps50 each frame holds two: 01:02:03:04 is
    // frame 93079 at 25, so its second subframe is 2 * 93079 + 1.
    std::uint64_t frames;
    Timecode tc;
};

// Labels at the edges of the counting of each kind of rate.
const Conversion kConversions[] = {
    {FrameRate::Fps29_97Drop, 1799, {true, 0, 0, 59, 29, 0}},
    {FrameRate::Fps29_97Drop, 1800, {true, 0, 1, 0, 2, 0}},
    {FrameRate::Fps29_97Drop, 17982, {true, 0, 10, 0, 0, 0}},
    {FrameRate::Fps29_97Drop, 17981, {true, 0, 9, 59, 29, 0}},
    {FrameRate::Fps29_97Drop, 107892, {true, 1, 0, 0, 0, 0}},
    {FrameRate::Fps29_97Drop, 2589407, {true, 23, 59, 59, 29, 0}},
    // 29.97 without drop-frame counts 30 labels in every second.
    {FrameRate::Fps29_97, 108000, {false, 1, 0, 0, 0, 0}},
    {FrameRate::Fps25, 93079, {false, 1, 2, 3, 4, 0}},
    {FrameRate::Fps24, 2073599, {false, 23, 59, 59, 23, 0}},
    {FrameRate::Fps23_976, 86400, {false, 1, 0, 0, 0, 0}},
    {FrameRate::Fps50, 2 * 93079 + 1, {false, 1, 2, 3, 4, 1}},
    {FrameRate::Fps59_94Drop, 2 * 1800 + 1, {true, 0, 1, 0, 2, 1}},
    {FrameRate::Fps120Film, 5 * 24 + 4, {false, 0, 0, 1, 0, 4}},
};

TEST(Timecode, ConvertsBothWays) {
    for (const auto& c : kConversions) {
        SCOPED_TRACE(c.frames);
        EXPECT_EQ(c.tc.to_abs_frames(c.rate), c.frames);
        EXPECT_EQ(Timecode::from_abs_frames(c.frames, c.rate), c.tc);
    }
}

// Uses ASSERT so that a broken rule stops at the first bad frame instead of reporting millions.
TEST(Timecode, EveryFrameOfADayRoundTripsAndLabelsRunInOrder) {
    for (auto rate : {FrameRate::Fps29_97Drop, FrameRate::Fps25, FrameRate::Fps59_94Drop}) {
        const auto day = frames_per_day(rate);
        Timecode prev = Timecode::from_abs_frames(0, rate);
        for (std::uint64_t n = 1; n < day; ++n) {
            const Timecode tc = Timecode::from_abs_frames(n, rate);
            ASSERT_EQ(tc.to_abs_frames(rate), n);
            // Labels only grow.
            ASSERT_LT(std::tie(prev.hours, prev.minutes, prev.seconds, prev.frames, prev.subframe),
                      std::tie(tc.hours, tc.minutes, tc.seconds, tc.frames, tc.subframe));
            // Minute 1 starts at label 02, so count 1800 is 00:01:00:02, while minute 10 keeps 00
            // and 01.
            if (drevo_ltc::timecode::is_drop_frame(rate) && tc.seconds == 0 && tc.minutes % 10 != 0) {
                ASSERT_GE(tc.frames, 2);
            }
            prev = tc;
        }
    }
}

TEST(Timecode, DayLengthsAndWrap) {
    // An hour has 108000 labels less two in 54 of its minutes, which leaves 107892; 24 such hours
    // make 2589408.
    EXPECT_EQ(frames_per_day(FrameRate::Fps29_97Drop), 2589408u);
    EXPECT_EQ(frames_per_day(FrameRate::Fps59_94Drop), 2u * 2589408u);
    EXPECT_EQ(frames_per_day(FrameRate::Fps120Film), 5u * 2073600u);
    // A day or more is reduced to one day.
    EXPECT_EQ(Timecode::from_abs_frames(frames_per_day(FrameRate::Fps25) + 7, FrameRate::Fps25),
              (Timecode{false, 0, 0, 0, 7, 0}));
    // A drop-frame flag on a rate without drop-frame counting counts every label.
    EXPECT_EQ((Timecode{true, 0, 1, 0, 0, 0}.to_abs_frames(FrameRate::Fps30)), 1800u);
    // Out-of-range fields are counted as they stand, without wrapping.
    EXPECT_EQ((Timecode{false, 255, 255, 255, 255, 0}.to_abs_frames(FrameRate::Fps25)),
              (255u * 3600u + 255u * 60u + 255u) * 25u + 255u);
}

}  // namespace
