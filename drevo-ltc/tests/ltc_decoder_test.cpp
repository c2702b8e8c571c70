#include "drevo_ltc/decoder.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ltc_signal.hpp"

namespace {

using drevo_ltc::decoder::DecodedFrame;
using drevo_ltc::decoder::FrameKind;
using drevo_ltc::decoder::LockState;
using drevo_ltc::decoder::LtcAudioDecoder;
using drevo_ltc::timecode::FrameRate;
using drevo_ltc::timecode::Timecode;
using ltc_test::Encoder;
using ltc_test::Label;
using ltc_test::Signal;

Label label_of(const Timecode& tc) { return {tc.hours, tc.minutes, tc.seconds, tc.frames}; }

struct Output {
    DecodedFrame frame;
    double at;  // seconds of signal fed when it came out
};

// Feeds the signal in 50 ms blocks, the clock following the samples exactly.
class Feeder {
public:
    explicit Feeder(float sample_rate) : decoder(sample_rate), rate_(sample_rate) {}

    void feed(const std::vector<float>& samples) {
        const auto block = static_cast<std::size_t>(rate_ * 0.05f);
        for (std::size_t pos = 0; pos < samples.size(); pos += block) {
            const std::size_t n = std::min(block, samples.size() - pos);
            fed_ += n;
            decoder.process_samples(std::span<const float>(samples.data() + pos, n), now());
            for (const auto& f : decoder.take_output()) out.push_back({f, seconds()});
        }
    }
    void feed_silence(double secs) { feed(std::vector<float>(static_cast<std::size_t>(secs * rate_), 0.0f)); }

    double seconds() const { return static_cast<double>(fed_) / rate_; }
    LtcAudioDecoder::Instant now() const {
        return t0_ + std::chrono::duration_cast<LtcAudioDecoder::Clock::duration>(std::chrono::duration<double>(seconds()));
    }

    std::vector<Output> decoded() const {
        std::vector<Output> d;
        for (const auto& o : out)
            if (o.frame.kind == FrameKind::Decoded) d.push_back(o);
        return d;
    }

    LtcAudioDecoder decoder;
    std::vector<Output> out;

private:
    float rate_;
    std::size_t fed_ = 0;
    LtcAudioDecoder::Instant t0_ = LtcAudioDecoder::Clock::time_point{} + std::chrono::hours(1);
};

// Every decoded frame must carry the label encoded at its place, in order, with at most
// `allowed_missing` frames not reported at all.
void expect_follows(const std::vector<Output>& decoded, const Signal& signal, std::size_t allowed_missing) {
    ASSERT_FALSE(decoded.empty());
    std::size_t at = 0;
    std::size_t missing = 0;
    for (const auto& o : decoded) {
        const Label got = label_of(o.frame.timecode);
        while (at < signal.labels.size() && !(signal.labels[at] == got)) {
            ++at;
            ++missing;
        }
        ASSERT_LT(at, signal.labels.size()) << "reported " << ltc_test::to_text(got) << " was never encoded";
        EXPECT_EQ(o.frame.timecode.drop_frame, signal.drop_frame);
        ++at;
    }
    EXPECT_LE(missing, allowed_missing);
}

struct StreamCase {
    const char* name;
    double fps;
    float sample_rate;
    Label start;
    FrameRate rate;
};

const StreamCase kStreams[] = {
    {"fps24_48k", 24.0, 48000.0f, {1, 2, 3, 4}, FrameRate::Fps24},
    {"fps25_44k1", 25.0, 44100.0f, {10, 59, 58, 20}, FrameRate::Fps25},
    // Crosses minute 1, where drop-frame labels 00 and 01 do not exist, and minute 10, where they do.
    {"fps29_97df_48k", 29.97, 48000.0f, {0, 0, 59, 20}, FrameRate::Fps29_97Drop},
    {"fps29_97df_tenth_minute", 29.97, 48000.0f, {0, 9, 59, 20}, FrameRate::Fps29_97Drop},
    {"fps30_96k", 30.0, 96000.0f, {23, 59, 59, 10}, FrameRate::Fps30},
};

class StreamTest : public ::testing::TestWithParam<StreamCase> {};

TEST_P(StreamTest, ForwardLocksAndReportsTheEncodedTimes) {
    const auto& c = GetParam();
    Encoder enc(c.sample_rate, c.fps);
    enc.set(c.start);
    Signal s;
    enc.encode(s, 3 * static_cast<int>(c.fps + 1));
    Feeder feeder(c.sample_rate);
    feeder.feed(s.samples);

    const auto decoded = feeder.decoded();
    // The first whole frame is reported; every later one follows without substitution.
    ASSERT_GE(decoded.size(), s.labels.size() - 1);
    EXPECT_EQ(label_of(decoded.front().frame.timecode), s.labels.front());
    expect_follows(decoded, s, 1);
    for (const auto& o : decoded) {
        EXPECT_FALSE(o.frame.substituted);
        EXPECT_FALSE(o.frame.reverse);
        EXPECT_EQ(o.frame.rate, c.rate);
    }
    EXPECT_EQ(feeder.decoder.current_rate(), c.rate);
    EXPECT_EQ(feeder.decoder.lock_state(), LockState::Receiving);
}

TEST_P(StreamTest, BackwardLocksAndReportsTheEncodedTimes) {
    const auto& c = GetParam();
    Encoder enc(c.sample_rate, c.fps);
    enc.set(c.start);
    enc.skip(2 * static_cast<int>(c.fps + 1));
    Signal s;
    enc.encode(s, 2 * static_cast<int>(c.fps + 1), /*reverse=*/true);
    Feeder feeder(c.sample_rate);
    feeder.feed(s.samples);

    const auto decoded = feeder.decoded();
    ASSERT_GE(decoded.size(), s.labels.size() - 1);
    expect_follows(decoded, s, 1);
    for (const auto& o : decoded) {
        EXPECT_TRUE(o.frame.reverse);
        EXPECT_FALSE(o.frame.substituted);
        EXPECT_EQ(o.frame.rate, c.rate);
    }
}

TEST_P(StreamTest, LevelAndPolarityDoNotMatter) {
    const auto& c = GetParam();
    Encoder enc(c.sample_rate, c.fps);
    enc.set(c.start);
    Signal s;
    enc.encode(s, 2 * static_cast<int>(c.fps + 1));
    for (float gain : {-1.0f, 0.01f, -0.02f, 8.0f}) {
        SCOPED_TRACE(gain);
        Signal scaled = s;
        for (auto& x : scaled.samples) x *= gain;
        Feeder feeder(c.sample_rate);
        feeder.feed(scaled.samples);
        const auto decoded = feeder.decoded();
        // Only the first frame may be lost, when the signal starts on an edge.
        ASSERT_GE(decoded.size(), s.labels.size() - 2);
        expect_follows(decoded, s, 2);
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, StreamTest, ::testing::ValuesIn(kStreams),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LtcAudioDecoder, LevelRideAndPolarityFlipMidStream) {
    Encoder enc(48000, 25);
    enc.set({5, 0, 0, 0});
    Signal s;
    enc.encode(s, 100);
    // The level falls by 40 dB over the first half; at frame 60 the polarity flips.
    for (std::size_t i = 0; i < s.samples.size(); ++i) {
        const double t = static_cast<double>(i) / static_cast<double>(s.frame_start[50]);
        float gain = static_cast<float>(std::pow(10.0, -2.0 * std::min(t, 1.0)));
        if (i >= s.frame_start[60]) gain = -gain;
        s.samples[i] *= gain;
    }
    Feeder feeder(48000);
    feeder.feed(s.samples);
    const auto decoded = feeder.decoded();
    // The flip costs at most the frame it falls into; no wrong time is ever reported.
    expect_follows(decoded, s, 2);
    EXPECT_GE(decoded.size(), 97u);
}

TEST(LtcAudioDecoder, DropoutIsBridgedByTheFlywheelThenDecodingResumes) {
    Encoder enc(48000, 25);
    enc.set({2, 0, 0, 0});
    Signal before, after;
    enc.encode(before, 50);
    enc.skip(50);  // two seconds of dropout
    enc.encode(after, 50);

    Feeder feeder(48000);
    feeder.feed(before.samples);
    feeder.feed_silence(2.0);
    // The step into silence closes the last bit of the take.
    const Output last = feeder.decoded().back();
    ASSERT_EQ(label_of(last.frame.timecode), (Label{2, 0, 1, 24}));
    const double last_decoded_at = last.at;
    const auto last_decoded = last.frame.timecode.to_abs_frames(FrameRate::Fps25);

    std::vector<Output> flywheel;
    for (const auto& o : feeder.out)
        if (o.frame.kind == FrameKind::Flywheel) flywheel.push_back(o);
    ASSERT_FALSE(flywheel.empty());
    // It starts once the 0.5 s time-out has run out, and counts on from the last frame at
    // the nominal rate: each frame is the one due at the moment it is put out.
    EXPECT_GE(flywheel.front().at - last_decoded_at, 0.5);
    EXPECT_LT(flywheel.front().at - last_decoded_at, 0.6);
    for (std::size_t i = 0; i < flywheel.size(); ++i) {
        const auto n = flywheel[i].frame.timecode.to_abs_frames(FrameRate::Fps25);
        EXPECT_EQ(n, last_decoded + 1 + i);
        const double due_at = last_decoded_at + static_cast<double>(i + 1) / 25.0;
        EXPECT_LE(due_at, flywheel[i].at + 1e-9);
        EXPECT_LT(flywheel[i].at - due_at, 0.5 + 0.051);
    }
    EXPECT_NEAR(static_cast<double>(flywheel.size()), 2.0 * 25.0, 2.0);
    EXPECT_EQ(feeder.decoder.lock_state(), LockState::Flywheel);

    const std::size_t before_resume = feeder.out.size();
    feeder.feed(after.samples);
    std::vector<Output> resumed;
    for (std::size_t i = before_resume; i < feeder.out.size(); ++i)
        if (feeder.out[i].frame.kind == FrameKind::Decoded) resumed.push_back(feeder.out[i]);
    // After the gap the decoder needs one whole frame again before it reports.
    ASSERT_GE(resumed.size(), 48u);
    expect_follows(resumed, after, 2);
    for (const auto& o : resumed) EXPECT_FALSE(o.frame.substituted);
    EXPECT_EQ(feeder.decoder.lock_state(), LockState::Receiving);
}

TEST(LtcAudioDecoder, SingleBadFrameIsReplacedAndARealJumpIsFollowedAfterFiveSeconds) {
    Encoder enc(48000, 25);
    Signal s;
    enc.set({10, 0, 0, 0});
    enc.encode(s, 30);
    // One frame carrying a wrong time, then the stream carries on as before.
    enc.set({17, 33, 0, 0});
    enc.encode(s, 1);
    enc.set({10, 0, 1, 6});
    enc.encode(s, 30);
    // The source jumps for good.
    enc.set({20, 0, 0, 0});
    enc.encode(s, 7 * 25);

    Feeder feeder(48000);
    feeder.feed(s.samples);
    const auto decoded = feeder.decoded();
    ASSERT_GE(decoded.size(), s.labels.size() - 1);

    const auto it_bad = std::find_if(decoded.begin(), decoded.end(), [](const Output& o) { return o.frame.substituted; });
    ASSERT_NE(it_bad, decoded.end());
    EXPECT_EQ(label_of(it_bad->frame.timecode), (Label{10, 0, 1, 5}));
    EXPECT_FALSE((it_bad + 1)->frame.substituted);
    EXPECT_EQ(label_of((it_bad + 1)->frame.timecode), (Label{10, 0, 1, 6}));

    // The jump: the count runs on for 5 s, then the new time is taken.
    const auto first_new = std::find_if(decoded.begin(), decoded.end(),
                                        [](const Output& o) { return o.frame.timecode.hours == 20; });
    ASSERT_NE(first_new, decoded.end());
    const auto jump_start =
        std::find_if(it_bad + 1, decoded.end(), [](const Output& o) { return o.frame.substituted; });
    ASSERT_NE(jump_start, decoded.end());
    EXPECT_NEAR(first_new->at - jump_start->at, 5.0, 0.1);
    for (auto it = jump_start; it != first_new; ++it) {
        EXPECT_TRUE(it->frame.substituted);
        EXPECT_EQ(it->frame.timecode.hours, 10);
    }
    EXPECT_FALSE(first_new->frame.substituted);
    for (auto it = first_new + 1; it != decoded.end(); ++it) EXPECT_FALSE(it->frame.substituted);
}

TEST(LtcAudioDecoder, RateChangeIsTakenAfterFiveSecondsAndThePairStaysTogether) {
    Feeder feeder(48000);
    {
        Encoder enc(48000, 25);
        enc.set({1, 0, 0, 0});
        Signal s;
        enc.encode(s, 50);
        feeder.feed(s.samples);
    }
    EXPECT_EQ(feeder.decoder.current_rate(), FrameRate::Fps25);
    const double switched_at = feeder.seconds();
    {
        Encoder enc(48000, 30);
        enc.set({1, 0, 2, 0});
        Signal s;
        enc.encode(s, 7 * 30);
        feeder.feed(s.samples);
    }
    EXPECT_EQ(feeder.decoder.current_rate(), FrameRate::Fps30);
    const auto decoded = feeder.decoded();
    const auto first30 = std::find_if(decoded.begin(), decoded.end(),
                                      [](const Output& o) { return o.frame.rate == FrameRate::Fps30; });
    ASSERT_NE(first30, decoded.end());
    // The smoothed frame length takes about two seconds to settle on the new rate; the
    // change is confirmed five seconds after that, never sooner.
    EXPECT_GE(first30->at - switched_at, 5.0);
    EXPECT_LE(first30->at - switched_at, 7.5);

    // From 30 the decoder picks only between 30 and 29.97 (drop-frame by the flag).
    {
        Encoder enc(48000, 29.97);
        enc.set({1, 0, 20, 0});
        Signal s;
        enc.encode(s, 7 * 30);
        feeder.feed(s.samples);
    }
    EXPECT_EQ(feeder.decoder.current_rate(), FrameRate::Fps29_97Drop);
    {
        Encoder enc(48000, 25);
        enc.set({1, 0, 40, 0});
        Signal s;
        enc.encode(s, 7 * 25);
        feeder.feed(s.samples);
    }
    EXPECT_NE(feeder.decoder.current_rate(), FrameRate::Fps25);
}

TEST(LtcAudioDecoder, NoiseBetweenTakesDoesNotLockOutTheNextSignal) {
    Feeder feeder(96000);
    // Two seconds of noise crossing zero every sample or two.
    std::vector<float> noise(2 * 96000);
    std::uint32_t lcg = 12345;
    for (auto& x : noise) {
        lcg = lcg * 1664525u + 1013904223u;
        x = static_cast<float>(static_cast<std::int32_t>(lcg)) / 2147483648.0f * 0.01f;
    }
    feeder.feed(noise);
    Encoder enc(96000, 24);
    enc.set({3, 0, 0, 0});
    Signal s;
    enc.encode(s, 48);
    feeder.feed(s.samples);
    const auto decoded = feeder.decoded();
    ASSERT_GE(decoded.size(), 40u);
    expect_follows(decoded, s, 8);
}

TEST(LtcAudioDecoder, UnusableSampleRateFallsBackAndNeverReportsFromGarbage) {
    for (float rate : {0.0f, -48000.0f, std::nanf(""), 1e30f}) {
        LtcAudioDecoder d(rate);
        EXPECT_EQ(d.sample_rate(), 48000.0f);
        std::vector<float> junk(4800);
        for (std::size_t i = 0; i < junk.size(); ++i) junk[i] = (i % 7 < 3) ? std::nanf("") : 1e38f * ((i % 3) ? 1.f : -1.f);
        d.process_samples(junk, LtcAudioDecoder::Clock::now());
        EXPECT_TRUE(d.output().empty());
    }
}

}  // namespace

namespace {

struct RateCase {
    const char* name;
    double fps;
    FrameRate rate;
};

const RateCase kRates[] = {
    {"fps24", 24.0, FrameRate::Fps24},
    {"fps25", 25.0, FrameRate::Fps25},
    {"fps29_97df", 29.97, FrameRate::Fps29_97Drop},
    {"fps30", 30.0, FrameRate::Fps30},
};

// A capture can begin anywhere in a frame, the sync word included. Whatever the first
// sample, the decoder settles on the encoded rate and reports every frame it decodes with the
// encoded time, never a substitute.
TEST(LtcAudioDecoder, EveryStartingOffsetFindsTheEncodedRate) {
    for (const auto& c : kRates) {
        Encoder enc(48000, c.fps);
        enc.set({4, 0, 0, 0});
        Signal s;
        enc.encode(s, 3 * 30);
        const std::size_t frame_len = s.frame_start[1] - s.frame_start[0];
        for (int offset = 0; offset < 80; ++offset) {
            SCOPED_TRACE(std::string(c.name) + " starting at bit " + std::to_string(offset));
            const std::size_t first = s.frame_start[1] + frame_len * static_cast<std::size_t>(offset) / 80;
            Signal cut;
            cut.samples.assign(s.samples.begin() + static_cast<std::ptrdiff_t>(first), s.samples.end());
            for (std::size_t i = 0; i < s.labels.size(); ++i)
                if (s.frame_start[i] >= first) cut.labels.push_back(s.labels[i]);
            cut.drop_frame = s.drop_frame;

            Feeder feeder(48000);
            feeder.feed(cut.samples);
            ASSERT_EQ(feeder.decoder.current_rate(), c.rate);
            const auto decoded = feeder.decoded();
            for (const auto& o : decoded) {
                ASSERT_FALSE(o.frame.substituted);
                ASSERT_EQ(o.frame.rate, c.rate);
            }
            expect_follows(decoded, cut, 3);
        }
    }
}

// Frames lost to a short dropout (shorter than the flywheel's time-out) leave the count where
// the source is: the first frame after the gap waits for a second to confirm it, and from
// then on the reported time is the received one, not a count that lags behind.
TEST(LtcAudioDecoder, ShortDropoutResynchronisesToTheReceivedTime) {
    for (const auto& c : kRates) {
        for (int lost = 1; lost <= 10; ++lost) {
            SCOPED_TRACE(std::string(c.name) + " with " + std::to_string(lost) + " frames lost");
            Encoder enc(48000, c.fps);
            enc.set({5, 10, 0, 0});
            Signal before, after;
            enc.encode(before, 2 * 30);
            enc.skip(lost);
            enc.encode(after, 2 * 30);
            const std::size_t frame_len = before.frame_start[1] - before.frame_start[0];

            Feeder feeder(48000);
            feeder.feed(before.samples);
            feeder.feed(std::vector<float>(frame_len * static_cast<std::size_t>(lost), 0.0f));
            const std::size_t resume = feeder.out.size();
            feeder.feed(after.samples);
            std::vector<Output> resumed;
            for (std::size_t i = resume; i < feeder.out.size(); ++i)
                if (feeder.out[i].frame.kind == FrameKind::Decoded) resumed.push_back(feeder.out[i]);
            ASSERT_GE(resumed.size(), after.labels.size() - 4);
            for (const auto& o : resumed) ASSERT_FALSE(o.frame.substituted);
            expect_follows(resumed, after, 4);
        }
    }
}

// A corrupt frame arriving just as a jump has waited its five seconds is not taken as the new
// time: the jump is followed only by frames that run on from each other.
TEST(LtcAudioDecoder, ACorruptFrameNeverBecomesTheTime) {
    // The corrupt frame lands at each place around the end of the five seconds in turn.
    for (int at = 5 * 25 - 3; at <= 5 * 25 + 3; ++at) {
        SCOPED_TRACE("corrupt frame " + std::to_string(at) + " frames into the jump");
        Encoder enc(48000, 25);
        Signal s;
        enc.set({10, 0, 0, 0});
        enc.encode(s, 30);
        enc.set({12, 0, 0, 0});  // the source jumps for good
        enc.encode(s, at);
        const Label resume = enc.current();
        enc.set({9, 57, 0, 0});
        enc.encode(s, 1);
        enc.set(resume);
        enc.skip(1);
        enc.encode(s, 3 * 25);

        Feeder feeder(48000);
        feeder.feed(s.samples);
        const auto decoded = feeder.decoded();
        ASSERT_FALSE(decoded.empty());
        for (const auto& o : decoded) ASSERT_NE(o.frame.timecode.hours, 9) << ltc_test::to_text(label_of(o.frame.timecode));
        // The take's last frame may wait for an edge that never comes; the one before it is due.
        const Label last = label_of(decoded.back().frame.timecode);
        EXPECT_TRUE(last == s.labels.back() || last == s.labels[s.labels.size() - 2]) << ltc_test::to_text(last);
        EXPECT_FALSE(decoded.back().frame.substituted);
    }
}

}  // namespace
