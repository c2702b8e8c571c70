/*
 * Tests the audio LTC decoder against signals built bit by bit. A test fills a Fields, frame_bits
 * lays it out as the 80 bits of a frame, Wave turns bits into samples, and run pushes those one by
 * one into a decoder. Wave keeps its level and position between calls, so successive frames join
 * without a seam. A bit is complete only when the next edge arrives, which is why the audio tests
 * append one more 0 bit. packed bypasses the audio and hands the bits straight to extract_fields.
 */
#include "drevo_ltc/audio_decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <vector>

namespace {

using drevo_ltc::audio_decoder::AudioLtcDecoder;
using drevo_ltc::audio_decoder::FrameBits;
using drevo_ltc::audio_decoder::LtcFrame;
using drevo_ltc::audio_decoder::SyncState;

// Nothing here checks ranges: a test can ask for minute 60 or hour 24 to get a frame the decoder
// must refuse. Tests fill the members by position, so their order matters.
struct Fields {
    int hours = 0, minutes = 0, seconds = 0, frames = 0;
    bool drop_frame = false;
    std::array<std::uint8_t, 8> groups{};  // each written with its lowest-numbered bit as LSB
};

// Numbers go in least significant bit first, with units and tens in separate fields: hour 23 sets
// bits 48 and 49 for the 3 and bit 57 for the 2. Bits 11, 27, 43 and 59 stay clear; a test that
// needs them sets them afterwards.
std::array<bool, 80> frame_bits(const Fields& f) {
    std::array<bool, 80> b{};
    auto put = [&](int first, int count, int value) {
        for (int i = 0; i < count; ++i) b[first + i] = ((value >> i) & 1) != 0;
    };
    // Two bits of tens: 40 and above can only be written with units past 9.
    const int frame_tens = std::min(f.frames / 10, 3);
    put(0, 4, f.frames - 10 * frame_tens);
    put(8, 2, frame_tens);
    b[10] = f.drop_frame;
    put(16, 4, f.seconds % 10);
    put(24, 3, f.seconds / 10);
    put(32, 4, f.minutes % 10);
    put(40, 3, f.minutes / 10);
    put(48, 4, f.hours % 10);
    put(56, 2, f.hours / 10);
    // The groups start at bits 4, 12, 20 and so on up to 60, in the gaps between the time digits,
    // so neither overwrites the other.
    for (int g = 0; g < 8; ++g) put(4 + 8 * g, 4, f.groups[g]);
    const int sync[16] = {0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1};
    for (int i = 0; i < 16; ++i) b[64 + i] = sync[i] != 0;
    return b;
}

// Bits 0 to 63 go to low and the sync word to high, where its pattern becomes 0xBFFC. Only ones
// are written, so the zeros rely on FrameBits starting out cleared.
FrameBits packed(const std::array<bool, 80>& b) {
    FrameBits fb;
    for (unsigned i = 0; i < 80; ++i)
        if (b[i]) {
            if (i < 64) fb.low |= std::uint64_t{1} << i;
            else fb.high = static_cast<std::uint16_t>(fb.high | (1u << (i - 64)));
        }
    return fb;
}

// Biphase mark as a square wave: an edge at every bit start, one more mid-bit for a 1.
class Wave {
public:
    // The stream opens with one 0 bit: its first edge is at sample 0, where the decoder
    // cannot see it, so that bit carries no data.
    explicit Wave(double samples_per_bit) : half_(samples_per_bit / 2.0) { bits({false}); }
    void bits(const std::vector<bool>& bits) {
        for (bool bit : bits) {
            level_ = -level_;
            half(level_);
            if (bit) level_ = -level_;
            half(level_);
        }
    }
    void frame(const Fields& f, bool reverse = false) {
        auto b = frame_bits(f);
        std::vector<bool> v(b.begin(), b.end());
        if (reverse) std::reverse(v.begin(), v.end());
        bits(v);
    }
    std::vector<float> samples;

private:
    void half(float level) {
        // The exact position is kept as a fraction and samples are added until they reach it, so
        // rounding does not build up. At 16.7 samples per bit the halves end at 8.35 and 16.7,
        // which gives 9 samples and then 8.
        pos_ += half_;
        while (static_cast<double>(samples.size()) < pos_) samples.push_back(level);
    }
    double half_;
    double pos_ = 0.0;
    float level_ = 0.5f;
};

// Empties the decoder's frame list after copying it, so a second call on the same decoder returns
// only what the new samples produced.
std::vector<LtcFrame> run(AudioLtcDecoder& d, const std::vector<float>& samples) {
    for (float s : samples) d.push_sample(s);
    std::vector<LtcFrame> out(d.frames().begin(), d.frames().end());
    d.frames().clear();
    return out;
}

// The first argument is the starting bit period, 20 samples at 30 frames per second; the other two
// are the bit lengths at 130 and 20 frames per second, about 4.6 and 30 samples.
AudioLtcDecoder decoder_at_48k() { return AudioLtcDecoder(48000.0f / 30 / 80, 48000.0f / 130 / 80, 48000.0f / 20 / 80); }

TEST(AudioLtcDecoder, ReadsConsecutiveFramesForwardAndBackward) {
    for (double spb : {20.0, 25.0, 16.7}) {
        SCOPED_TRACE(spb);
        Wave fw(spb);
        for (int f : {4, 5, 6}) fw.frame({1, 2, 3, f});
        fw.bits({false});  // the edge that closes the last bit
        auto d = decoder_at_48k();
        auto frames = run(d, fw.samples);
        ASSERT_EQ(frames.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(frames[i].frames, 4 + i);
            EXPECT_EQ(frames[i].hours, 1);
            EXPECT_EQ(frames[i].minutes, 2);
            EXPECT_EQ(frames[i].seconds, 3);
            EXPECT_FALSE(frames[i].reverse);
            // From one sync word to the next: 80 bits.
            if (i > 0) {
                EXPECT_NEAR(frames[i].samples, 80 * spb, 2.0);
            }
        }

        // Played backward, the sync word comes ahead of its frame's data, so here the length of
        // the first frame is checked too. The labels count down, as they would on a tape running
        // in reverse.
        Wave bw(spb);
        for (int f : {6, 5, 4}) bw.frame({1, 2, 3, f}, /*reverse=*/true);
        bw.bits({false});
        auto r = decoder_at_48k();
        frames = run(r, bw.samples);
        ASSERT_EQ(frames.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(frames[i].frames, 6 - i);
            EXPECT_TRUE(frames[i].reverse);
            EXPECT_NEAR(frames[i].samples, 80 * spb, 2.0 + 0.5 * spb);
        }
        EXPECT_EQ(r.sync_state(), SyncState::Reverse);
    }
}

TEST(AudioLtcDecoder, NoFrameIsReadBeforeAWholeOneArrived) {
    // A sync word 20 bits into the stream: the register before it holds zeros, not a frame.
    Wave w(20);
    std::vector<bool> bits(4, false);
    auto b = frame_bits({0, 0, 0, 0});
    bits.insert(bits.end(), b.begin() + 64, b.end());
    w.bits(bits);
    w.frame({12, 34, 56, 7});
    w.bits({false});
    auto d = decoder_at_48k();
    auto frames = run(d, w.samples);
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].hours, 12);
    EXPECT_EQ(frames[0].frames, 7);
}

TEST(AudioLtcDecoder, OutOfRangeFrameIsDroppedWithoutLosingSync) {
    // The tens digits 6 and 2 fit their fields, so these frames have a correct sync word and
    // layout and only their values are wrong. The good frames on either side must both come out.
    for (Fields bad : {Fields{0, 60, 0, 0}, Fields{0, 0, 60, 0}, Fields{24, 0, 0, 0}, Fields{0, 0, 0, 40}}) {
        Wave w(20);
        w.frame({1, 0, 0, 1});
        w.frame(bad);
        w.frame({1, 0, 0, 3});
        w.bits({false});
        auto d = decoder_at_48k();
        auto frames = run(d, w.samples);
        ASSERT_EQ(frames.size(), 2u);
        EXPECT_EQ(frames[1].frames, 3);
        EXPECT_EQ(d.sync_state(), SyncState::Forward);
    }
}

TEST(AudioLtcDecoder, LongGapResetsToSearching) {
    Wave w(20);
    w.frame({1, 0, 0, 1});
    w.bits({false});
    auto d = decoder_at_48k();
    run(d, w.samples);
    ASSERT_EQ(d.sync_state(), SyncState::Forward);
    // The level holds for 200 samples, ten bit periods, before the closing edge. That edge is
    // needed because the decoder measures time between edges.
    std::vector<float> gap(200, w.samples.back());
    gap.push_back(-w.samples.back());
    run(d, gap);
    EXPECT_EQ(d.sync_state(), SyncState::Searching);
    // One frame was sent before the gap, so a zero here means the reset also restarts the count.
    EXPECT_EQ(d.frames_decoded(), 0u);
    EXPECT_FLOAT_EQ(d.bit_period(), 20.0f) << "the bit period stays";
}

TEST(AudioLtcDecoder, ExtractFieldsReadsUserBitsAndFlags) {
    Fields f{23, 59, 59, 29, true, {1, 2, 3, 4, 5, 6, 7, 8}};
    auto bits = frame_bits(f);
    bits[11] = true;
    bits[27] = true;
    bits[43] = true;
    bits[59] = false;
    auto frame = AudioLtcDecoder::extract_fields(packed(bits), false, 1600);
    ASSERT_TRUE(frame);
    // Each group comes out with its four bits mirrored, because Fields takes the lowest-numbered
    // bit as the least significant and the decoder as the most: 1 (0001) becomes 8 (1000), and 3
    // (0011) becomes 12 (1100).
    EXPECT_EQ(frame->user_bits, (std::array<std::uint8_t, 8>{8, 4, 12, 2, 10, 6, 14, 1}));
    EXPECT_TRUE(frame->drop_frame);
    EXPECT_TRUE(frame->colour_frame);
    EXPECT_TRUE(frame->flag27);
    EXPECT_TRUE(frame->flag43);
    EXPECT_FALSE(frame->flag59);
    EXPECT_EQ(frame->subframe_index, 3);
    EXPECT_EQ(frame->samples, 1600u);
    EXPECT_EQ(frame->hours, 23);
    EXPECT_EQ(frame->frames, 29);
}

TEST(AudioLtcDecoder, InitialPeriodAndThresholdAt48k) {
    // At 30 frames per second a 1 is two edges about 10 samples apart: a short interval
    // against the threshold of 15.
    auto d = decoder_at_48k();
    EXPECT_FLOAT_EQ(d.bit_period(), 20.0f);
    Wave w(20);
    // Groups of 15 make all 32 user bits ones, so the period is tested on many half-bit intervals.
    // 15 also reads the same in either bit order.
    w.frame({0, 0, 0, 0, false, {15, 15, 15, 15, 15, 15, 15, 15}});
    w.frame({0, 0, 0, 1, false, {15, 15, 15, 15, 15, 15, 15, 15}});
    w.bits({false});
    auto frames = run(d, w.samples);
    ASSERT_GE(frames.size(), 1u);
    EXPECT_EQ(frames.back().user_bits[0], 15);
    EXPECT_NEAR(d.bit_period(), 20.0f, 0.5f);
}

}  // namespace
