#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio_fixtures.hpp"
#include "quibex_core/playback/sink.hpp"

using namespace quibex_core::playback;
using namespace audio_fixtures;

namespace {

std::vector<int16_t> to_i16(const std::vector<float>& s) {
    std::vector<int16_t> out(s.size());
    for (size_t i = 0; i < s.size(); ++i) out[i] = static_cast<int16_t>(std::lround(s[i] * 32768.0f));
    return out;
}

class GraphTest : public ::testing::Test {
protected:
    ManualWorker manual;
    TempDir dir;
    std::string ramp_file(size_t frames, uint16_t channels = 2, uint32_t rate = 48000, const char* name = "ramp.wav") {
        auto path = dir.file(name);
        write_wav_i16(path, channels, rate, to_i16(ramp_signal(frames, channels)));
        return path;
    }
    std::string const_file(size_t frames, float value, uint16_t channels = 2, uint32_t rate = 48000,
                           const char* name = "const.wav") {
        auto path = dir.file(name);
        write_wav_f32(path, channels, rate, std::vector<float>(frames * channels, value));
        return path;
    }
};

float secs(double frames, double rate) { return static_cast<float>(frames / rate); }

TEST_F(GraphTest, SegmentThenWholeFileJoinWithoutGap) {
    Mixer mixer(2, 48000);
    PlainPlayer sink(mixer);
    auto path = ramp_file(1000);
    ASSERT_TRUE(sink.append_segment(path, 1.0f, secs(100, 48000), secs(600, 48000), 1.0f));
    ASSERT_TRUE(sink.append_segment(path, 1.0f, 0.0f, std::nullopt, 1.0f));
    EXPECT_EQ(sink.len(), 2u);

    auto out = render(mixer, 1700, 100);
    for (size_t f = 0; f < 600; ++f)
        for (size_t c = 0; c < 2; ++c) ASSERT_EQ(out[f * 2 + c], ramp_value(100 + f, c)) << "segment frame " << f;
    for (size_t f = 0; f < 1000; ++f)
        for (size_t c = 0; c < 2; ++c) ASSERT_EQ(out[(600 + f) * 2 + c], ramp_value(f, c)) << "second frame " << f;
    for (size_t i = 1600 * 2; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f);
    EXPECT_TRUE(sink.empty());
}

TEST_F(GraphTest, QueueCountDropsWhenFirstSourceEnds) {
    Mixer mixer(2, 48000);
    PlainPlayer sink(mixer);
    auto path = ramp_file(1000);
    sink.append_segment(path, 1.0f, 0.0f, secs(600, 48000), 1.0f);
    sink.append_segment(path, 1.0f, 0.0f, secs(600, 48000), 1.0f);
    render(mixer, 500);
    EXPECT_EQ(sink.len(), 2u);
    render(mixer, 200);
    EXPECT_EQ(sink.len(), 1u);
    render(mixer, 600);
    EXPECT_EQ(sink.len(), 0u);
}

TEST_F(GraphTest, SegmentEdgeValues) {
    // duration 0, negative or NaN plays 0.01 s; start 0, negative or NaN does not seek.
    struct Case {
        float start;
        std::optional<float> duration;
        size_t first_frame;
        size_t frames;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {{0.0f, 0.0f, 0, 480},  {0.0f, -1.0f, 0, 480}, {0.0f, nan, 0, 480},
                          {-2.0f, 0.02f, 0, 960}, {nan, 0.02f, 0, 960},  {secs(50, 48000), std::nullopt, 50, 4950}};
    for (const auto& k : cases) {
        Mixer mixer(2, 48000);
        PlainPlayer sink(mixer);
        auto path = ramp_file(5000);
        ASSERT_TRUE(sink.append_segment(path, 1.0f, k.start, k.duration, 1.0f));
        auto out = render(mixer, 6000);
        size_t played = 0;
        while (played < 6000 && sink.len() == 0 && out[played * 2] != 0.0f) ++played;
        EXPECT_EQ(out[0], ramp_value(k.first_frame, 0));
        EXPECT_EQ(out[(k.frames - 1) * 2 + 1], ramp_value(k.first_frame + k.frames - 1, 1));
        EXPECT_EQ(out[k.frames * 2], 0.0f) << "ends after " << k.frames << " frames";
    }
}

TEST_F(GraphTest, FadeInRisesLinearlyFromZeroAndEndsBelowFullWhenLongerThanSegment) {
    Mixer mixer(2, 48000);
    PlainPlayer sink(mixer);
    auto path = const_file(2000, 0.5f);
    ASSERT_TRUE(sink.append_segment_fadein(path, 1.0f, 0.0f, std::nullopt, secs(400, 48000), 1.0f));
    auto out = render(mixer, 2000);
    for (size_t f = 0; f < 400; ++f) {
        const float want = 0.5f * static_cast<float>(static_cast<double>(f) / 400.0);
        ASSERT_FLOAT_EQ(out[f * 2], want) << f;
        ASSERT_EQ(out[f * 2], out[f * 2 + 1]) << "channels share the factor";
    }
    for (size_t f = 400; f < 2000; ++f) ASSERT_EQ(out[f * 2], 0.5f);

    PlainPlayer short_sink(mixer);
    ASSERT_TRUE(short_sink.append_segment_fadein(path, 1.0f, 0.0f, secs(500, 48000), secs(1000, 48000), 1.0f));
    auto cut = render(mixer, 600);
    EXPECT_FLOAT_EQ(cut[499 * 2], 0.5f * 499.0f / 1000.0f);
    EXPECT_EQ(cut[500 * 2], 0.0f);
}

TEST_F(GraphTest, NoFadeInForZeroNegativeOrNaN) {
    for (float fade : {0.0f, -1.0f, std::numeric_limits<float>::quiet_NaN()}) {
        Mixer mixer(2, 48000);
        PlainPlayer sink(mixer);
        ASSERT_TRUE(sink.append_segment_fadein(const_file(100, 0.25f), 1.0f, 0.0f, std::nullopt, fade, 1.0f));
        EXPECT_EQ(render(mixer, 10)[0], 0.25f);
    }
}

TEST_F(GraphTest, GainZeroIsSilentButStillPlaysItsLength) {
    Mixer mixer(2, 48000);
    PlainPlayer sink(mixer);
    sink.append_segment(const_file(1000, 0.5f), 0.0f, 0.0f, std::nullopt, 1.0f);
    auto out = render(mixer, 500);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0.0f);
    EXPECT_EQ(sink.len(), 1u);
    render(mixer, 600);
    EXPECT_EQ(sink.len(), 0u);
}

TEST_F(GraphTest, PauseHoldsThePositionAndPlayResumesAtTheNextSample) {
    Mixer mixer(2, 48000);
    PlainPlayer sink(mixer);
    sink.append_segment(ramp_file(3000), 1.0f, 0.0f, std::nullopt, 1.0f);
    auto a = render(mixer, 500);
    sink.pause();
    auto silent = render(mixer, 700);
    EXPECT_EQ(*std::max_element(silent.begin(), silent.end()), 0.0f);
    EXPECT_EQ(*std::min_element(silent.begin(), silent.end()), 0.0f);
    sink.play();
    auto b = render(mixer, 10);
    EXPECT_EQ(a[499 * 2], ramp_value(499, 0));
    EXPECT_EQ(b[0], ramp_value(500, 0));
}

TEST_F(GraphTest, StopEndsEverySourceEvenWhenPausedAndOnlyANewAppendPlaysAgain) {
    Mixer mixer(2, 48000);
    PlainPlayer sink(mixer);
    auto path = ramp_file(3000);
    sink.append_segment(path, 1.0f, 0.0f, std::nullopt, 1.0f);
    sink.append_segment(path, 1.0f, 0.0f, std::nullopt, 1.0f);
    render(mixer, 100);
    sink.pause();
    sink.stop();
    render(mixer, 64);
    EXPECT_TRUE(sink.empty());
    sink.play();
    auto out = render(mixer, 100);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0.0f);

    sink.append_segment(path, 1.0f, 0.0f, std::nullopt, 1.0f);
    EXPECT_EQ(sink.len(), 1u);
    auto again = render(mixer, 10);
    EXPECT_EQ(again[2], ramp_value(1, 0));
}

TEST_F(GraphTest, PlayerVolumeFactorScalesOutput) {
    Mixer mixer(2, 48000);
    PlainPlayer sink(mixer);
    sink.set_volume(0.5f);
    sink.append_segment(const_file(1000, 0.5f), 1.0f, 0.0f, std::nullopt, 1.0f);
    auto out = render(mixer, 100);
    EXPECT_EQ(out[10], 0.25f);
}

TEST_F(GraphTest, ReleasingTheSinkSilencesItWithoutFurtherCalls) {
    Mixer mixer(2, 48000);
    auto sink = std::make_unique<PlainPlayer>(mixer);
    sink->append_segment(const_file(5000, 0.5f), 1.0f, 0.0f, std::nullopt, 1.0f);
    EXPECT_EQ(render(mixer, 10)[0], 0.5f);
    sink.reset();
    auto out = render(mixer, 100);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0.0f);
    manual.worker->service();
    EXPECT_EQ(manual.worker->registered(), 0u);
}

// What a render tells an output that holds audio ahead of the ear (it writes over what it holds
// when a stop silences the mix): a stop that drops queued audio is told, once; a player let go
// (its instance ended) drops what it had left without being told as a stop, so the end of a
// clip that played out is never cut short; a paused or empty mix does not sound.
TEST_F(GraphTest, ARenderTellsWhetherItSoundedAndWhetherAStopDroppedAudio) {
    Mixer mixer(2, 48000);
    std::vector<float> out(2 * 64);
    auto path = const_file(48000, 0.5f);
    struct Case {
        const char* what;
        bool let_go;  // the player is released instead of stopped
    };
    for (const Case c : {Case{"stopped", false}, Case{"let go", true}}) {
        SCOPED_TRACE(c.what);
        auto sink = std::make_unique<PlainPlayer>(mixer);
        ASSERT_TRUE(sink->append_segment(path, 1.0f, 0.0f, std::nullopt, 1.0f));
        RenderNote note = mixer.render(out.data(), 64);
        EXPECT_TRUE(note.sounding);
        EXPECT_FALSE(note.stopped);
        sink->pause();
        note = mixer.render(out.data(), 64);
        EXPECT_FALSE(note.sounding) << "paused";
        sink->play();
        if (c.let_go) sink.reset();
        else sink->stop();
        note = mixer.render(out.data(), 64);
        EXPECT_FALSE(note.sounding);
        EXPECT_EQ(note.stopped, !c.let_go);
        note = mixer.render(out.data(), 64);
        EXPECT_FALSE(note.stopped) << "told once";
        EXPECT_FALSE(note.sounding);
    }
}

// An output that holds `ahead` frames of what it hands on, as a sound server that has fallen
// behind is given seconds of it, and an ear that hears each frame `ahead` frames after it was
// handed on: whatever was written over before the ear got there is what is heard.
struct HoldingOutput {
    HoldingOutput(const Mixer& m, size_t ahead_frames, size_t margin_frames, size_t lanes = 8)
        : mixer(m), ahead(ahead_frames), margin(margin_frames) {
        size_t frames = 1;
        while (frames < 4 * ahead) frames <<= 1;
        ring.assign(frames * m.channels(), 0.0f);
        lane_audio.assign(frames * m.channels() * lanes, 0.0f);
        lane_level.assign(frames * lanes, 0.0f);
        held.ring = ring.data();
        held.frames = frames;
        held.lane_audio = lanes ? lane_audio.data() : nullptr;
        held.lane_level = lanes ? lane_level.data() : nullptr;
        held.lanes = lanes;
        held.holding = true;
    }
    // Hands on one period.
    void period(size_t n = 256) {
        const size_t ch = mixer.channels();
        const uint64_t write = held.write_frame;
        held.heard_frame = write > ahead ? write - ahead : 0;
        for (uint64_t f = heard.size() / ch; f < held.heard_frame; ++f)
            for (size_t c = 0; c < ch; ++c) heard.push_back(ring[(f & (held.frames - 1)) * ch + c]);
        held.earliest = std::min<uint64_t>(held.heard_frame + margin, write);
        held.rewritten_from = UINT64_MAX;
        held.rewritten_to = 0;
        if (feed_readers) mixer.worker()->service();
        std::vector<float> out(n * ch);
        mixer.render(out.data(), n, &held);
        if (held.rewritten_from < write) {
            ++rewrites;
            EXPECT_GE(held.rewritten_from, held.earliest) << "only what the ear has not reached is written over";
            EXPECT_GT(held.rewritten_to, held.rewritten_from) << "what was written over is told whole";
        }
        for (size_t i = 0; i < n; ++i)
            for (size_t c = 0; c < ch; ++c) ring[((write + i) & (held.frames - 1)) * ch + c] = out[i * ch + c];
        held.write_frame = write + n;
    }
    void until_written(uint64_t frame) {
        while (held.write_frame < frame) period();
    }
    void until_heard(uint64_t frame) {
        while (heard.size() / mixer.channels() < frame) period();
    }
    float at(uint64_t frame, size_t channel = 0) const { return heard[frame * mixer.channels() + channel]; }

    Mixer mixer;
    size_t ahead, margin;
    std::vector<float> ring, lane_audio, lane_level;
    HeldAudio held;
    std::vector<float> heard;
    size_t rewrites = 0;
    bool feed_readers = true;  // off: the readers' rings are not filled before a period
};

// With half a second held ahead, a clip started while another plays is written over what is
// held, from just past what the ear hears, and heard from there on, whole: not after all that
// was held has played out.
TEST_F(GraphTest, AStartWhileAnotherPlaysIsPlacedIntoWhatTheOutputHolds) {
    Mixer mixer(2, 48000);
    HoldingOutput output(mixer, 24000, 480);
    PlainPlayer bed(mixer);
    ASSERT_TRUE(bed.append_segment(const_file(240000, 0.25f), 1.0f, 0.0f, std::nullopt, 1.0f));
    output.until_written(48000);
    PlainPlayer start(mixer);
    ASSERT_TRUE(start.append_segment(const_file(96000, 0.5f, 2, 48000, "start.wav"), 1.0f, 0.0f, std::nullopt, 1.0f));
    const uint64_t asked_at = output.held.write_frame - output.ahead;  // what the ear hears when it is asked for
    output.until_heard(asked_at + 96000 + 2000);
    uint64_t first = 0;
    while (first < asked_at + 96000 && output.at(first) < 0.5f) ++first;
    EXPECT_LE(first, asked_at + output.margin + 256) << "heard " << first - asked_at << " frames after it was asked for";
    for (uint64_t f = first; f < first + 96000; ++f)
        ASSERT_FLOAT_EQ(output.at(f), 0.75f) << "frame " << f - first << " of the start";
    for (uint64_t f = first + 96000; f < first + 97000; ++f) ASSERT_FLOAT_EQ(output.at(f), 0.25f);
    EXPECT_GT(output.rewrites, 0u);
    EXPECT_EQ(mixer.underruns(), 0u);
}

// A pass queued behind one that has played out in what is held, but not yet in the ear, goes on
// at the very frame where the first ended (a loop stays gapless however far ahead the output
// holds); and a player counts a source as playing until its end has been heard.
TEST_F(GraphTest, APassQueuedLateGoesOnAtTheFrameWhereTheHeldOneEnds) {
    Mixer mixer(2, 48000);
    HoldingOutput output(mixer, 24000, 480);
    PlainPlayer loop(mixer);
    auto path = ramp_file(1000);
    output.until_written(48000);
    ASSERT_TRUE(loop.append_segment(path, 1.0f, 0.0f, std::nullopt, 1.0f));
    const uint64_t begun = output.held.write_frame - output.ahead + output.margin;
    output.period();  // placed, and played out in what is held: its end is still half a second off
    output.period();
    EXPECT_EQ(loop.len(), 1u) << "the ear has not heard its end";
    ASSERT_TRUE(loop.append_segment(path, 1.0f, 0.0f, std::nullopt, 1.0f));
    output.until_heard(begun + 1000);
    EXPECT_EQ(loop.len(), 1u) << "the first pass has been heard, the second not yet";
    output.until_heard(begun + 3000);
    EXPECT_EQ(loop.len(), 0u);
    for (uint64_t f = 0; f < begun; ++f) ASSERT_EQ(output.at(f), 0.0f) << "frame " << f;
    for (size_t pass = 0; pass < 2; ++pass)
        for (size_t f = 0; f < 1000; ++f)
            for (size_t c = 0; c < 2; ++c)
                ASSERT_EQ(output.at(begun + pass * 1000 + f, c), ramp_value(f, c)) << "pass " << pass << " frame " << f;
    for (uint64_t f = begun + 2000; f < begun + 3000; ++f) ASSERT_EQ(output.at(f), 0.0f);
}

// A stop, or a new level (a fade's step, a gain change), is given to what is held from just
// past the ear at once, whether or not another clip plays beside it; a player with no lane left
// for it is still silenced at once by a stop that leaves nothing sounding.
TEST_F(GraphTest, AStopOrANewLevelIsGivenToWhatIsHeldAtOnce) {
    struct Case {
        const char* what;
        bool bed;        // another clip (0.25) plays beside it
        size_t lanes;
        float level;     // the clip's (0.5) new level, or a stop when negative
        float expected;  // heard once the change is in
    };
    const Case cases[] = {
        {"stop alone", false, 8, -1.0f, 0.0f},
        {"stop beside another", true, 8, -1.0f, 0.25f},
        {"stop alone, no lane", false, 0, -1.0f, 0.0f},
        {"level halved beside another", true, 8, 0.5f, 0.5f},
        {"faded to nothing, then stopped", false, 8, 0.0f, 0.0f},
    };
    const auto bed_path = const_file(480000, 0.25f, 2, 48000, "bed.wav");
    const auto clip_path = const_file(480000, 0.5f);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mixer mixer(2, 48000);
        HoldingOutput output(mixer, 24000, 480, c.lanes);
        PlainPlayer bed(mixer);
        if (c.bed) ASSERT_TRUE(bed.append_segment(bed_path, 1.0f, 0.0f, std::nullopt, 1.0f));
        auto clip = VolumeControlledPlayer::connect_new_with_meter(mixer, nullptr);
        ASSERT_TRUE(clip->append_segment(clip_path, 1.0f, 0.0f, std::nullopt, 1.0f));
        output.until_written(48000);
        const uint64_t changed_at = output.held.write_frame;
        if (c.level < 0.0f) clip->stop();
        else clip->volume()->store(c.level);
        output.period();
        if (c.level == 0.0f) clip->stop();
        output.until_heard(changed_at + 2000);
        const uint64_t ear = changed_at - output.ahead;
        const float before = c.bed ? 0.75f : 0.5f;
        for (uint64_t f = ear - 1000; f < ear + output.margin; ++f) ASSERT_FLOAT_EQ(output.at(f), before) << "frame " << f;
        for (uint64_t f = ear + output.margin + 256; f < changed_at + 2000; ++f)
            ASSERT_NEAR(output.at(f), c.expected, 1e-6) << "frame " << f - ear << " past the ear";
    }
}

// A clip whose every frame can be told apart: frame f of `frames` reads 0.1 + 0.4 f / frames.
std::string counting_file(TempDir& dir, size_t frames) {
    std::vector<float> s(frames * 2);
    for (size_t f = 0; f < frames; ++f)
        s[2 * f] = s[2 * f + 1] = 0.1f + 0.4f * static_cast<float>(f) / static_cast<float>(frames);
    auto path = dir.file("counting.wav");
    write_wav_f32(path, 2, 48000, s);
    return path;
}

// A pause is heard at once, however much is held ahead (what is held of the clip is taken out
// of it), and its resume too, going on from the very frame the ear heard last: every frame of
// the clip is heard once, in order, whether or not another clip plays beside it.
TEST_F(GraphTest, APauseIsHeardAtOnceAndItsResumeGoesOnFromTheFrameHeardLast) {
    const size_t clip_frames = 96000;
    const auto clip_path = counting_file(dir, clip_frames);
    const auto bed_path = const_file(480000, 0.25f, 2, 48000, "bed.wav");
    for (const bool with_bed : {false, true}) {
        SCOPED_TRACE(with_bed ? "beside another" : "alone");
        Mixer mixer(2, 48000);
        HoldingOutput output(mixer, 24000, 480);
        PlainPlayer bed(mixer);
        if (with_bed) ASSERT_TRUE(bed.append_segment(bed_path, 1.0f, 0.0f, std::nullopt, 1.0f));
        auto clip = VolumeControlledPlayer::connect_new_with_meter(mixer, nullptr);
        ASSERT_TRUE(clip->append_segment(clip_path, 1.0f, 0.0f, std::nullopt, 1.0f));
        output.until_written(48000);
        const uint64_t paused_at = output.held.write_frame;
        clip->pause();
        output.until_written(paused_at + 48000);  // a second paused
        const uint64_t resumed_at = output.held.write_frame;
        clip->play();
        output.until_heard(resumed_at + clip_frames);
        EXPECT_EQ(clip->len(), 0u) << "played to its end";

        // Where the clip was heard, and which of its frames.
        const float under = with_bed ? 0.25f : 0.0f;
        std::vector<uint64_t> when;
        std::vector<long> which;
        for (uint64_t f = 0; f < output.heard.size() / 2; ++f) {
            const float v = output.at(f) - under;
            if (v < 0.05f) continue;
            when.push_back(f);
            which.push_back(std::lround((v - 0.1f) / 0.4f * static_cast<float>(clip_frames)));
        }
        ASSERT_EQ(which.size(), clip_frames) << "every frame of the clip is heard once";
        size_t gap = 0;
        for (size_t i = 0; i < which.size(); ++i) {
            ASSERT_EQ(which[i], long(i)) << "heard in order";
            if (i > 0 && when[i] != when[i - 1] + 1) {
                ASSERT_EQ(gap, 0u) << "one pause, one gap";
                gap = i;
            }
        }
        ASSERT_GT(gap, 0u);
        const uint64_t ear_at_pause = paused_at - output.ahead, ear_at_resume = resumed_at - output.ahead;
        EXPECT_GE(when[gap - 1] + 1, ear_at_pause) << "what was heard is not taken back";
        EXPECT_LE(when[gap - 1] + 1, ear_at_pause + output.margin + 256) << "the pause is heard at once";
        EXPECT_GE(when[gap], ear_at_resume);
        EXPECT_LE(when[gap], ear_at_resume + output.margin + 256) << "the resume is heard at once";
        if (with_bed)
            for (uint64_t f = when[gap - 1] + 1; f < when[gap]; ++f)
                ASSERT_NEAR(output.at(f), 0.25f, 1e-5) << "the other clip plays on, frame " << f;
        EXPECT_EQ(mixer.underruns(), 0u);
    }
}

// A clip that begins where much is held is read from its start far ahead of the ear, faster
// than its reader fills: it is read only as far as its reader has it, and the rest is placed
// where it belongs once the reader has it, so no silence is put into it. Here the clip's
// first block covers the frames up to the one being handed on and a little of that period.
TEST_F(GraphTest, AClipReadAheadOfItsReaderIsHeldWithoutSilenceInIt) {
    const size_t clip_frames = 20000;
    const auto clip_path = counting_file(dir, clip_frames);
    Mixer mixer(2, 48000);
    const size_t margin = 480;
    HoldingOutput output(mixer, AudioWorker::kFirstBlockFrames + margin - 100, margin);
    output.until_written(48000);
    PlainPlayer clip(mixer);
    ASSERT_TRUE(clip.append_segment(clip_path, 1.0f, 0.0f, std::nullopt, 1.0f));
    output.feed_readers = false;  // its reader has the first block only
    output.period();
    output.period();
    output.feed_readers = true;
    output.until_heard(output.held.write_frame + clip_frames);

    std::vector<uint64_t> when;
    std::vector<long> which;
    for (uint64_t f = 0; f < output.heard.size() / 2; ++f) {
        const float v = output.at(f);
        if (v < 0.05f) continue;
        when.push_back(f);
        which.push_back(std::lround((v - 0.1f) / 0.4f * static_cast<float>(clip_frames)));
    }
    ASSERT_EQ(which.size(), clip_frames) << "every frame of the clip is heard once";
    for (size_t i = 0; i < which.size(); ++i) {
        ASSERT_EQ(which[i], long(i)) << "heard in order";
        if (i > 0) ASSERT_EQ(when[i], when[i - 1] + 1) << "no silence in it, before frame " << i;
    }
    EXPECT_EQ(mixer.underruns(), 0u);
}

// More clips sound at once than the output keeps lanes for: the one without a lane is heard at
// once and whole, and its stop or new level is heard as soon as on an output that holds no more
// than usual (it is held no further ahead than that), not once all that is held has played.
TEST_F(GraphTest, AClipBeyondTheLanesIsHeldShallowSoItsStopOrNewLevelIsHeardSoon) {
    struct Case {
        const char* what;
        float level;     // the clip's (0.5) new level, or a stop when negative
        float expected;  // heard once the change is in (the bed, 0.25, plays on)
    };
    const Case cases[] = {{"stop", -1.0f, 0.25f}, {"level halved", 0.5f, 0.5f}};
    const auto bed_path = const_file(480000, 0.25f, 2, 48000, "bed.wav");
    const auto clip_path = const_file(480000, 0.5f);
    const uint64_t shallow = 4800;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Mixer mixer(2, 48000);
        HoldingOutput output(mixer, 24000, 480, 1);  // one lane, which the bed takes
        output.held.shallow = shallow;
        PlainPlayer bed(mixer);
        ASSERT_TRUE(bed.append_segment(bed_path, 1.0f, 0.0f, std::nullopt, 1.0f));
        output.until_written(48000);
        auto clip = VolumeControlledPlayer::connect_new_with_meter(mixer, nullptr);
        ASSERT_TRUE(clip->append_segment(clip_path, 1.0f, 0.0f, std::nullopt, 1.0f));
        const uint64_t started_at = output.held.write_frame - output.ahead;
        output.until_written(output.held.write_frame + 24000);
        const uint64_t changed_at = output.held.write_frame;
        if (c.level < 0.0f) clip->stop();
        else clip->volume()->store(c.level);
        output.until_heard(changed_at + 2000);
        uint64_t first = started_at;
        while (first < changed_at && output.at(first) < 0.7f) ++first;
        EXPECT_LE(first, started_at + output.margin + 256) << "the start is heard at once";
        const uint64_t ear = changed_at - output.ahead;
        for (uint64_t f = first; f < ear; ++f) ASSERT_FLOAT_EQ(output.at(f), 0.75f) << "frame " << f << ", whole";
        for (uint64_t f = ear + output.margin + shallow + 512; f < changed_at + 2000; ++f)
            ASSERT_NEAR(output.at(f), c.expected, 1e-6) << "frame " << f - ear << " past the ear";
        EXPECT_EQ(mixer.underruns(), 0u);
    }
}

// The meter follows what is heard: a clip read seconds ahead of the ear shows nothing until the
// ear reaches it, then its level, and its loudness ends when its end is heard, not when it was read.
TEST_F(GraphTest, WhatIsHeldAheadReachesTheMeterWhenItIsHeard) {
    Mixer mixer(2, 48000);
    HoldingOutput output(mixer, 24000, 4800);  // a wide margin: the ear is far from it for a while
    output.until_written(48000);
    auto meter = std::make_shared<MeterState>();
    auto clip = VolumeControlledPlayer::connect_new_with_meter(mixer, meter);
    ASSERT_TRUE(clip->append_segment(const_file(14400, 0.5f), 1.0f, 0.0f, std::nullopt, 1.0f));
    const uint64_t begun = output.held.write_frame - output.ahead + output.margin;
    output.until_written(output.held.write_frame + 3072);  // read to its end, and placed
    ASSERT_LT(output.heard.size() / 2, begun);
    EXPECT_EQ(read_meter(meter.get()).peak, 0.0f) << "nothing of it has been heard";
    output.until_heard(begun + 9600 + 512);  // two of its three blocks
    const MeterReading playing = read_meter(meter.get());
    EXPECT_NEAR(playing.peak, 0.5f, 1e-3);
    EXPECT_GT(playing.momentary_lufs, -70.0f) << "its loudness while it is heard";
    output.until_heard(begun + 14400 + 512);
    EXPECT_EQ(read_meter(meter.get()).momentary_lufs, -INFINITY) << "its end has been heard";
}

// A mixer rendered by an output that holds nothing ahead after one that held seconds of it (the
// output was replaced): a clip that played out in what was held ends, and one that goes on is
// at its own level again.
TEST_F(GraphTest, AfterAnOutputThatHeldAudioAnotherThatHoldsNoneEndsAndLevelsClipsAsUsual) {
    Mixer mixer(2, 48000);
    HoldingOutput output(mixer, 24000, 480);
    output.until_written(48000);
    auto ended = VolumeControlledPlayer::connect_new_with_meter(mixer, nullptr);
    ASSERT_TRUE(ended->append_segment(const_file(4800, 0.5f), 1.0f, 0.0f, std::nullopt, 1.0f));
    auto going_on = VolumeControlledPlayer::connect_new_with_meter(mixer, nullptr);
    going_on->volume()->store(0.5f);
    ASSERT_TRUE(going_on->append_segment(const_file(96000, 0.5f, 2, 48000, "long.wav"), 1.0f, 0.0f, std::nullopt, 1.0f));
    output.until_written(output.held.write_frame + 2048);
    ASSERT_EQ(ended->len(), 1u) << "its end is held, not heard yet";
    auto out = render(mixer, 1024);
    EXPECT_EQ(ended->len(), 0u);
    EXPECT_FLOAT_EQ(out[2 * 1000], 0.25f) << "the other at its level";
}

// A mono clip is a centre: it reaches both sides of a stereo mixer at -3 dB, so it is as loud
// on the output as it measures on its own.
TEST_F(GraphTest, MonoSourceReachesBothChannelsOfAStereoMixerAtMinus3dB) {
    Mixer mixer(2, 48000);
    PlainPlayer sink(mixer);
    sink.append_segment(ramp_file(100, 1), 1.0f, 0.0f, std::nullopt, 1.0f);
    auto out = render(mixer, 50);
    EXPECT_EQ(out[20], ramp_value(10, 0) * 0.70710678f);
    EXPECT_EQ(out[21], ramp_value(10, 0) * 0.70710678f);
}

TEST_F(GraphTest, LoopBufferAppendedTwicePlaysTwiceFromItsFirstSample) {
    Mixer mixer(2, 48000);
    PlainPlayer sink(mixer);
    auto samples = std::make_shared<const std::vector<float>>(ramp_signal(300, 2));
    quibex_core::loop_buffer::LoopBuffer buffer{samples, 48000, 2};
    EXPECT_TRUE(sink.append_loop_buffer(buffer, 1.0f, 1.0f));
    EXPECT_TRUE(sink.append_loop_buffer(buffer, 1.0f, 1.0f));
    auto out = render(mixer, 700);
    for (size_t f = 0; f < 600; ++f) ASSERT_EQ(out[f * 2 + 1], ramp_value(f % 300, 1)) << f;
    EXPECT_EQ(out[600 * 2], 0.0f);
}

TEST_F(GraphTest, AppendFileReportsLengthIndependentOfSpeedAndNothingForMissingFiles) {
    Mixer mixer(2, 48000);
    PlainPlayer sink(mixer);
    auto path = ramp_file(48000);
    for (float speed : {1.0f, 2.0f, 0.5f}) {
        auto len = sink.append_file(path, 1.0f, speed);
        ASSERT_TRUE(len.has_value());
        EXPECT_EQ(len->count(), 1'000'000'000);
    }
    const size_t before = sink.len();
    EXPECT_FALSE(sink.append_file(dir.file("missing.wav"), 1.0f, 1.0f).has_value());
    EXPECT_FALSE(sink.append_segment(dir.path().string(), 1.0f, 0.0f, std::nullopt, 1.0f)) << "a folder";
    std::ofstream(dir.file("junk.wav")) << "not audio at all";
    EXPECT_FALSE(sink.append_segment(dir.file("junk.wav"), 1.0f, 0.0f, std::nullopt, 1.0f));
    EXPECT_EQ(sink.len(), before);
}

TEST_F(GraphTest, StartBeyondTheEndEndsAlmostAtOnce) {
    Mixer mixer(2, 48000);
    PlainPlayer sink(mixer);
    ASSERT_TRUE(sink.append_segment(ramp_file(1000), 1.0f, 5.0f, std::nullopt, 1.0f));
    render(mixer, 64);
    EXPECT_EQ(sink.len(), 0u);
}

TEST(Varispeed, StageOnlyWhenTheSpeedDiffersFromOneByMoreThanEpsilon) {
    struct Case {
        float speed;
        uint32_t rate;
    };
    const float inf = std::numeric_limits<float>::infinity();
    const Case cases[] = {{1.0f, 44100},
                          {std::nextafter(1.0f, 2.0f), 44100},
                          {1.0f + std::ldexp(1.0f, -22), 44100},
                          {std::numeric_limits<float>::quiet_NaN(), 44100},
                          {inf, 44100},
                          {0.5f, 22050},
                          {2.0f, 88200}};
    for (const auto& k : cases) {
        auto src = std::make_unique<SamplesSource>(1, 44100, std::vector<float>(44100, 0.1f));
        auto out = with_varispeed(std::move(src), k.speed);
        EXPECT_EQ(out->sample_rate(), k.rate) << k.speed;
        if (k.speed == 0.5f) {
            EXPECT_EQ(out->total_duration()->count(), 2'000'000'000);
        }
    }
}

TEST_F(GraphTest, HalfSpeedPlaysTwiceAsLongThroughTheOutputRateConversion) {
    Mixer mixer(2, 44100);
    PlainPlayer sink(mixer);
    ASSERT_TRUE(sink.append_segment(const_file(4410, 0.5f, 1, 44100), 1.0f, 0.0f, std::nullopt, 0.5f));
    size_t frames = 0;
    while (!sink.empty() && frames < 20000) {
        render(mixer, 64, 64);
        frames += 64;
    }
    EXPECT_NEAR(static_cast<double>(frames), 8820.0, 64.0);
}

TEST_F(GraphTest, UnderrunPlaysSilenceIsCountedAndPlaybackContinuesWhereItWas) {
    Mixer mixer(2, 48000);
    PlainPlayer sink(mixer);
    sink.append_segment(ramp_file(20000), 1.0f, 0.0f, std::nullopt, 1.0f);
    // The append decoded the first block; without the decode worker the ring runs dry.
    const size_t first = AudioWorker::kFirstBlockFrames;
    auto out = render(mixer, first + 512, 256, /*service=*/false);
    EXPECT_EQ(out[(first - 1) * 2], ramp_value(first - 1, 0));
    EXPECT_EQ(out[(first + 100) * 2], 0.0f);
    EXPECT_GE(mixer.underruns(), 1u);
    auto later = render(mixer, 10);
    EXPECT_EQ(later[0], ramp_value(first, 0));
}

TEST(Graph, ClosedMixerGivesAPlayerThatAcceptsAppendsAndPlaysNothing) {
    ManualWorker manual;
    Mixer mixer(2, 48000);
    mixer.close();
    PlainPlayer sink(mixer);
    auto samples = std::make_shared<const std::vector<float>>(std::vector<float>(100, 0.5f));
    EXPECT_TRUE(sink.append_loop_buffer({samples, 48000, 2}, 1.0f, 1.0f));
    render(mixer, 200);
    EXPECT_EQ(sink.len(), 1u);
}

}  // namespace

namespace {

// A start must reach its output by a time: one the output takes in time plays; one whose
// output first asks after the time (it stopped asking meanwhile) never plays, nor does one that
// its holder found missed first, however late the output asks again. Sinks without a time are
// never missed, nor is a mixer rendered by hand rather than paced by a device.
TEST_F(GraphTest, AStartThatDoesNotReachItsOutputInTimeNeverPlays) {
    using std::chrono::milliseconds;
    const auto now = std::chrono::steady_clock::now();
    auto path = const_file(4800, 0.25f);
    struct Case {
        const char* what;
        std::optional<std::chrono::steady_clock::time_point> deadline;
        bool asked_first;  // the holder asks (missed_output) before the output renders
        bool plays;
        bool paced = true;
    };
    const Case cases[] = {
        {"no time", std::nullopt, false, true},
        {"taken in time", now + milliseconds(60000), false, true},
        {"taken in time, asked after", now + milliseconds(60000), true, true},
        {"the output asks only after the time", now - milliseconds(1), false, false},
        {"found missed by its holder first", now - milliseconds(1), true, false},
        {"rendered by hand after the time", now - milliseconds(1), false, true, false},
        {"rendered by hand, asked after the time", now - milliseconds(1), true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Mixer mixer(2, 48000);
        mixer.set_paced(c.paced);
        PlainPlayer sink(mixer);
        ASSERT_TRUE(sink.append_segment(path, 1.0f, 0.0f, std::nullopt, 1.0f));
        if (c.deadline) sink.must_reach_output_by(*c.deadline);
        if (c.asked_first && c.plays && c.paced) render(mixer, 10);  // the output takes it first
        if (c.asked_first) EXPECT_EQ(sink.missed_output(std::chrono::steady_clock::now()), !c.plays);
        const auto out = render(mixer, 100);
        EXPECT_EQ(out[0] == 0.25f, c.plays);
        EXPECT_EQ(sink.missed_output(std::chrono::steady_clock::now()), !c.plays);
        if (!c.plays) EXPECT_TRUE(sink.empty()) << "its source is dropped";
    }
}

}  // namespace

namespace {

// Descriptors of this process open on `path`.
size_t open_on(const std::string& path) {
    size_t n = 0;
    const auto target = std::filesystem::canonical(path);
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto link = std::filesystem::read_symlink(fd.path(), ec);
        n += !ec && link == target;
    }
    return n;
}

// An output that no longer asks for audio (its server was killed, stopped or hangs) never takes
// what was queued for it: a player released meanwhile frees its voices, and with them their
// files and read-ahead rings, at once (the decode pool lets go of the rings at its next pass);
// the mixer's look for released players frees the players themselves. What is still in use
// stays queued and plays once the output asks again.
TEST_F(GraphTest, WhatAnOutputThatNoLongerAsksHasNotTakenIsFreedWhenReleased) {
    Mixer mixer(2, 48000);
    mixer.set_paced(true);
    // Longer than a voice reads ahead, so that each voice still holds its file when released.
    const auto path = const_file(8 * 48000, 0.25f);
    const auto kept_path = const_file(8 * 48000, 0.5f, 2, 48000, "kept.wav");
    // Queued while the output asks for nothing.
    auto kept = std::make_unique<PlainPlayer>(mixer);
    ASSERT_TRUE(kept->append_segment(kept_path, 1.0f, 0.0f, std::nullopt, 1.0f));
    std::vector<std::unique_ptr<PlainPlayer>> released;
    for (int i = 0; i < 8; ++i) {
        released.push_back(std::make_unique<PlainPlayer>(mixer));
        ASSERT_TRUE(released.back()->append_segment(path, 1.0f, 0.0f, std::nullopt, 1.0f));
        ASSERT_TRUE(released.back()->append_segment(path, 1.0f, 0.5f, std::nullopt, 1.0f));
    }
    manual.worker->service();
    EXPECT_EQ(open_on(path), 16u);
    EXPECT_EQ(manual.worker->registered(), 17u);

    released.clear();
    manual.worker->service();  // the decode pool's next pass
    EXPECT_EQ(open_on(path), 0u) << "the files close with the players, not when the output asks again";
    EXPECT_EQ(manual.worker->registered(), 1u) << "their rings are dropped";
    EXPECT_EQ(mixer.drop_released_players(), 8u);
    EXPECT_EQ(mixer.drop_released_players(), 0u) << "the player in use stays queued";
    EXPECT_EQ(open_on(kept_path), 1u);

    // The output asks again: the player still in use plays, nothing released does.
    const auto out = render(mixer, 100);
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(*std::max_element(out.begin(), out.end()), 0.5f);
    kept.reset();
    render(mixer, 100);
    manual.worker->service();
    EXPECT_EQ(manual.worker->registered(), 0u);
    EXPECT_EQ(open_on(kept_path), 0u);
}

}  // namespace
