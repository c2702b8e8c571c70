/*
 * Plays known signals through a volume stage that also measures loudness, and compares the figures
 * it leaves in a shared MeterState with values worked out by hand or by libebur128. Samples are
 * pulled through MeteredVolumeSource::read, which applies the shared volume and updates the
 * meter's peaks, its histogram of 100 ms blocks and its count of silent blocks. read_meter then
 * turns that state into momentary and integrated loudness. Most tests pull the source directly,
 * one renders it through a Mixer, and some preset or inspect the atomics to pin down a single
 * rule.
 */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <bit>
#include <cmath>
#include <random>

#include "audio_fixtures.hpp"
#include "quibex_core/playback/meter.hpp"
#include "quibex_core/playback/sink.hpp"

using namespace quibex_core::playback;
using namespace audio_fixtures;

namespace {

// Runs samples through a metered volume stage in device-sized periods, to the end.
SharedMeter meter_signal(std::vector<float> samples, uint16_t channels, uint32_t rate, float volume = 1.0f,
                         SharedMeter meter = nullptr) {
    // A caller that passes its own meter can preset its state before the signal runs, as the
    // histogram restart test does.
    if (!meter) meter = std::make_shared<MeterState>();
    MeteredVolumeSource src(std::make_unique<SamplesSource>(channels, rate, std::move(samples)),
                            std::make_shared<SharedVolume>(volume), meter);
    // 512 frames do not divide a 4800-frame block, so blocks end in the middle of a read and the
    // stage has to carry partial blocks over.
    std::vector<float> buf(512 * channels);
    // A short read is the end of the source, and that read is also where the stage reports the end
    // to the meter. A length that is an exact multiple of the buffer takes one more read, which
    // returns 0.
    while (src.read(buf.data(), buf.size()) == buf.size()) {
    }
    return meter;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Converts a peak level to a linear amplitude: -23 gives about 0.0708 and -6.02 gives about 0.5.
double dbfs(double db) { return std::pow(10.0, db / 20.0); }

TEST(Meter, EbuMinimumCasesReadTheirLoudness) {
    struct Case {
        const char* name;
        uint32_t rate;
        std::vector<float> signal;
        double integrated;
    };
    const uint32_t r48 = 48000, r44 = 44100;
    // A sine of amplitude a has mean square a²/2, and two equal channels add up to a², so a stereo
    // tone near 1 kHz reads its own peak level. In the relative gate case the ungated mean is
    // about -24.2, because 20 of the 80 seconds are 13 dB down; the gate 10 below that drops the
    // -36 parts and brings the result back to -23.
    const Case cases[] = {
        {"1 kHz at -23 dBFS, 48 kHz", r48, sine(r48 * 20, 2, r48, 1000, dbfs(-23)), -23.0},
        {"1 kHz at -33 dBFS, 48 kHz", r48, sine(r48 * 20, 2, r48, 1000, dbfs(-33)), -33.0},
        {"1 kHz at -23 dBFS, 44.1 kHz", r44, sine(r44 * 20, 2, r44, 1000, dbfs(-23)), -23.0},
        {"-36/-23/-36 dBFS, 10/60/10 s (relative gate)", r48,
         concat({sine(r48 * 10, 2, r48, 1000, dbfs(-36)), sine(r48 * 60, 2, r48, 1000, dbfs(-23)),
                 sine(r48 * 10, 2, r48, 1000, dbfs(-36))}),
         -23.0},
        {"-72/-36/-72 dBFS (absolute gate drops -72)", r48,
         concat({sine(r48 * 10, 2, r48, 1000, dbfs(-72)), sine(r48 * 60, 2, r48, 1000, dbfs(-36)),
                 sine(r48 * 10, 2, r48, 1000, dbfs(-72))}),
         -36.0},
    };
    for (const auto& k : cases) {
        auto meter = meter_signal(k.signal, 2, k.rate);
        auto r = read_meter(meter.get());
        EXPECT_NEAR(r.integrated_lufs, k.integrated, 0.1) << k.name;
    }
}

TEST(Meter, MomentaryCoversTheLastFourBlocksAndFallsToSilenceWhenTheSourceEnds) {
    auto meter = std::make_shared<MeterState>();
    MeteredVolumeSource src(std::make_unique<SamplesSource>(2, 48000, sine(48000 * 2, 2, 48000, 1000, dbfs(-23))),
                            std::make_shared<SharedVolume>(1.0f), meter);
    // One read of this buffer is exactly one 100 ms block of stereo at 48 kHz.
    std::vector<float> buf(4800 * 2);
    src.read(buf.data(), buf.size());
    // The mean is taken over the blocks measured so far. Counting the three missing blocks of the
    // window as silence would read 6 dB lower, about -29.
    EXPECT_NEAR(read_meter(meter.get()).momentary_lufs, -23.0, 0.2) << "one block";
    // Six blocks have now passed, so the first one, which holds the start of the tone, has left
    // the window and the tolerance can be tighter.
    for (int i = 0; i < 5; ++i) src.read(buf.data(), buf.size());
    EXPECT_NEAR(read_meter(meter.get()).momentary_lufs, -23.0, 0.1);
    while (src.read(buf.data(), buf.size()) == buf.size()) {
    }
    EXPECT_EQ(read_meter(meter.get()).momentary_lufs, -INFINITY);
    // Reading past the end must not count as more silence, or repeated reads of a finished source
    // would push the count towards the histogram restart.
    const uint32_t silent = meter->silent_blocks.load();
    src.read(buf.data(), buf.size());
    EXPECT_EQ(meter->silent_blocks.load(), silent) << "the end is reported once";
}

// A clip stopped mid-sound ends no block: its last figures would stay for ever. The live
// read-out drops M and I after 3 s without a loud block, and the next sound integrates afresh.
TEST(Meter, LiveLoudnessResetsAfterThreeSecondsOfSilence) {
    auto meter = std::make_shared<MeterState>();
    auto play = [&](double level, int blocks) {
        // The signal is one block longer than what is read, so the source does not reach its end
        // and does not clear the momentary figure itself.
        MeteredVolumeSource src(std::make_unique<SamplesSource>(2, 48000, sine(4800 * (blocks + 1), 2, 48000, 1000, dbfs(level))),
                                std::make_shared<SharedVolume>(1.0f), meter);
        std::vector<float> buf(4800 * 2);
        for (int i = 0; i < blocks; ++i) src.read(buf.data(), buf.size());  // stopped before its end
    };
    play(-13, 20);
    // The second argument is the current time in seconds, so the test moves through the silence
    // without waiting. This call sees the new blocks at 100.0, and the 3 s run from there.
    EXPECT_NEAR(read_meter_live(meter.get(), 100.0).momentary_lufs, -13.0, 0.2);
    EXPECT_NEAR(read_meter_live(meter.get(), 102.9).integrated_lufs, -13.0, 0.2) << "not yet 3 s";
    const MeterReading quiet = read_meter_live(meter.get(), 103.0);
    EXPECT_EQ(quiet.momentary_lufs, -INFINITY);
    EXPECT_EQ(quiet.integrated_lufs, -INFINITY);
    EXPECT_EQ(read_meter_live(meter.get(), 200.0).integrated_lufs, -INFINITY);
    // The next sound, 10 dB lower, is measured on its own: nothing of the first is left in it.
    play(-23, 20);
    // Had the first sound stayed in the histogram, 20 blocks at -13 and 20 at -23 would integrate
    // to about -15.6, well outside the tolerance.
    const MeterReading again = read_meter_live(meter.get(), 200.1);
    EXPECT_NEAR(again.momentary_lufs, -23.0, 0.2);
    EXPECT_NEAR(again.integrated_lufs, -23.0, 0.2);
}

TEST(Meter, BlocksFollowTheSourceRate) {
    for (uint32_t rate : {48000u, 44100u}) {
        auto meter = std::make_shared<MeterState>();
        MeteredVolumeSource src(std::make_unique<SamplesSource>(1, rate, sine(rate, 1, rate, 1000, 0.5)),
                                std::make_shared<SharedVolume>(1.0f), meter);
        // A block is a tenth of a second in frames: 4800 at 48 kHz and 4410 at 44.1 kHz.
        EXPECT_EQ(src.block_len(), rate / 10);
        // One sample short of a block, so nothing may be in the histogram yet; the single sample
        // read afterwards completes the block.
        std::vector<float> buf(rate / 10 - 1);
        src.read(buf.data(), buf.size());
        uint32_t counted = 0;
        for (auto& b : meter->histogram) counted += b.load();
        EXPECT_EQ(counted, 0u);
        src.read(buf.data(), 1);
        // The sum carries on from the first loop, which left it at 0.
        for (auto& b : meter->histogram) counted += b.load();
        EXPECT_EQ(counted, 1u) << rate;
    }
}

TEST(Meter, PeaksFollowTheSharedVolumeAndTheMeteredChannels) {
    // The peak is taken after the volume: 0.8 * 0.5 = 0.4. It also outlasts the end of the source,
    // unlike the momentary figure.
    auto stereo = meter_signal(sine(4800, 2, 48000, 1000, 0.8), 2, 48000, 0.5f);
    auto r = read_meter(stereo.get());
    EXPECT_NEAR(r.peak, 0.4f, 1e-3);
    EXPECT_NEAR(r.left_peak, 0.4f, 1e-3);
    EXPECT_NEAR(r.right_peak, 0.4f, 1e-3);

    // Eight channels are metered as six: positions wrap after the sixth sample of a frame.
    std::vector<float> eight(8 * 100);
    for (size_t f = 0; f < 100; ++f)
        for (size_t c = 0; c < 8; ++c) eight[f * 8 + c] = 0.1f * static_cast<float>(c + 1);
    auto meter = std::make_shared<MeterState>();
    MeteredVolumeSource src(std::make_unique<SamplesSource>(8, 48000, eight), std::make_shared<SharedVolume>(1.0f),
                            meter);
    EXPECT_EQ(src.metered_channels(), 6u);
    std::vector<float> buf(eight.size());
    src.read(buf.data(), buf.size());
    EXPECT_EQ(buf, eight) << "metering never changes the audio";
    // Peaks are kept as the bit pattern of a float in an integer atomic. The slot comes from the
    // running sample position, not from the channel within the frame: sample 23 is the eighth
    // channel of frame 2, and 23 mod 6 = 5, so 0.8 reaches slot 5. A count restarted at each frame
    // would leave 0.6 there.
    EXPECT_NEAR(std::bit_cast<float>(meter->peaks[5].load()), 0.8f, 1e-6);
}

TEST(Meter, HistogramRestartsAfterThirtySilentBlocksNotTwentyNine) {
    for (uint32_t silent : {29u, 30u}) {
        auto meter = std::make_shared<MeterState>();
        // Bin 500 stands for -50 dB, far from where the 0.5 sine lands, so its count changes only
        // if the histogram is cleared.
        meter->histogram[500].store(7);
        meter->silent_blocks.store(silent);
        // The signal is exactly one block long: a single loud block, then the end of the source.
        meter_signal(sine(4800, 1, 48000, 1000, 0.5), 1, 48000, 1.0f, meter);
        EXPECT_EQ(meter->histogram[500].load(), silent == 30 ? 0u : 7u) << silent;
        EXPECT_EQ(meter->silent_blocks.load(), 1u) << "the loud block reset the count, the end added one";
    }
}

TEST(Meter, LoudBlocksLandInTheTopBinAndSingleBlockIntegratesToItsBin) {
    auto meter = std::make_shared<MeterState>();
    meter_signal(sine(4800, 1, 48000, 1000, 30.0), 1, 48000, 1.0f, meter);  // mean square far above +20 dB
    // Amplitude 30 has a mean square of 450, about 26.5 dB. It must be held at the last bin
    // instead of indexing past it.
    EXPECT_GE(meter->histogram[1200].load(), 1u);

    MeterState one;
    // Bins are 0.1 dB wide and bin 1200 is +20 dB, so bin 770 is 20 - 43 = -23 dB. The histogram
    // holds plain block energy, and the -0.691 offset of the loudness formula is added on reading.
    one.histogram[770].store(1);  // -23 dB
    EXPECT_NEAR(read_meter(&one).integrated_lufs, -23.0 - 0.691, 1e-4);
}

// libebur128 as an independent reference, loaded at run time with our own declarations of
// the four calls we use.
struct Ebur128 {
    using Init = void* (*)(unsigned, unsigned long, int);
    using Add = int (*)(void*, const float*, size_t);
    using Global = int (*)(void*, double*);
    using Destroy = void (*)(void**);
    // Members are initialised in the order they are declared, so the library handle has to stay
    // above the function pointers that look themselves up in it. If the library is missing they
    // all stay null and ok() is false.
    void* lib = dlopen("libebur128.so.1", RTLD_NOW);
    Init init = lib ? reinterpret_cast<Init>(dlsym(lib, "ebur128_init")) : nullptr;
    Add add = lib ? reinterpret_cast<Add>(dlsym(lib, "ebur128_add_frames_float")) : nullptr;
    Global global = lib ? reinterpret_cast<Global>(dlsym(lib, "ebur128_loudness_global")) : nullptr;
    Destroy destroy = lib ? reinterpret_cast<Destroy>(dlsym(lib, "ebur128_destroy")) : nullptr;
    bool ok() const { return init && add && global && destroy; }
    double integrated(const std::vector<float>& s, unsigned channels, unsigned long rate) {
        // The mode asks for integrated loudness, whose flag in libebur128 includes the momentary
        // bit.
        void* st = init(channels, rate, (1 << 2) | (1 << 0));
        // The library counts frames, not samples, hence the division by the channel count.
        add(st, s.data(), s.size() / channels);
        double out = 0;
        global(st, &out);
        destroy(&st);
        return out;
    }
};

// Programme-like material: a few tones and noise under a slow level envelope, different in
// each channel, with a quiet passage that the relative gate drops.
std::vector<float> programme(uint32_t rate, uint16_t channels, unsigned seed) {
    // A fixed seed gives the same noise on each run, so a disagreement can be reproduced.
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    const size_t frames = rate * 30;
    std::vector<float> s(frames * channels);
    for (size_t f = 0; f < frames; ++f) {
        const double t = static_cast<double>(f) / rate;
        // The envelope swings between 0.1 and 0.5 with a period of 4 s. From 12 to 16 s it falls
        // to 0.02, more than 20 dB under the rest and so well below the relative gate.
        const double env = t > 12 && t < 16 ? 0.02 : 0.3 + 0.2 * std::sin(2 * M_PI * 0.25 * t);
        for (size_t c = 0; c < channels; ++c) {
            const double tone = std::sin(2 * M_PI * (220.0 * (c + 1)) * t) + 0.5 * std::sin(2 * M_PI * 3100.0 * t) +
                                0.3 * std::sin(2 * M_PI * 60.0 * t);
            s[f * channels + c] = static_cast<float>(env * (0.4 * tone + noise(rng)));
        }
    }
    return s;
}

TEST(Meter, AgreesWithLibebur128OnProgrammeMaterial) {
    Ebur128 ref;
    if (!ref.ok()) GTEST_SKIP() << "libebur128 is not installed";
    struct Case {
        uint32_t rate;
        uint16_t channels;
    };
    // The cases vary the rate, which changes the filter coefficients and the block length, and the
    // channel count; six channels also bring in the weights of the surround positions.
    for (const Case k : {Case{48000, 2}, Case{44100, 2}, Case{96000, 1}, Case{48000, 6}}) {
        auto signal = programme(k.rate, k.channels, k.rate + k.channels);
        const double expected = ref.integrated(signal, k.channels, k.rate);
        auto meter = meter_signal(signal, k.channels, k.rate);
        EXPECT_NEAR(read_meter(meter.get()).integrated_lufs, expected, 0.1) << k.rate << " Hz, " << k.channels << " ch";
    }
}

// A clip played through a metered player is measured on its own channels (a mono clip is one
// channel on any output) while it is decoded, and the meter follows what is heard: a block
// counts once it has been played, not when it was read ahead, at the shared volume it was
// played at; the end of the clip clears the momentary reading.
TEST(Meter, PlayedClipIsMeteredOnItsOwnChannelsAsItIsHeard) {
    ManualWorker manual;
    TempDir dir;
    const auto mono = dir.file("mono.wav");
    write_wav_f32(mono, 1, 48000, sine(48000, 1, 48000, 997, 1.0));
    const auto stereo = dir.file("stereo.wav");
    write_wav_f32(stereo, 2, 44100, sine(44100 * 4, 2, 44100, 997, dbfs(-23)));
    struct Case {
        const char* name;
        std::string path;
        float volume;
        double momentary;
        float left_peak, right_peak;
        uint16_t output_channels;
    };
    // One channel at full scale has mean square 0.5, which is -3.01 dB, and half volume takes off
    // another 6.02. A mono clip leaves the right peak at 0 even on a stereo output, because the
    // meter sits before the clip is spread over the outputs.
    const Case cases[] = {
        {"mono 0 dBFS on a stereo output", mono, 1.0f, -3.01, 1.0f, 0.0f, 2},
        {"mono 0 dBFS on a mono output", mono, 1.0f, -3.01, 1.0f, 0.0f, 1},
        {"mono at half volume", mono, 0.5f, -3.01 - 6.02, 0.5f, 0.0f, 2},
        {"mono at volume 0", mono, 0.0f, -INFINITY, 0.0f, 0.0f, 2},
        {"stereo at 44.1 kHz on a 48 kHz output", stereo, 1.0f, -23.0, static_cast<float>(dbfs(-23)),
         static_cast<float>(dbfs(-23)), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Mixer mixer(c.output_channels, 48000);
        auto meter = std::make_shared<MeterState>();
        auto player = VolumeControlledPlayer::connect_new_with_meter(mixer, meter);
        player->volume()->store(c.volume);
        ASSERT_TRUE(player->append_segment(c.path, 1.0f, 0.0f, std::nullopt, 1.0f));
        // 4000 frames is under the 4800 of a block but beyond a quarter block of 1200, so peaks
        // have moved while no loudness is there yet.
        render(mixer, 4000);  // decoded well ahead, but not a whole 100 ms block heard yet
        EXPECT_EQ(read_meter(meter.get()).momentary_lufs, -INFINITY);
        EXPECT_EQ(read_meter(meter.get()).peak > 0.0f, c.volume > 0.0f) << "peaks move every quarter block";
        // Brings the total to 19200 frames, 400 ms, which fills the momentary window with exactly
        // four blocks.
        render(mixer, 48000 * 4 / 10 - 4000);
        const auto r = read_meter(meter.get());
        // The difference of two infinities is NaN, which EXPECT_NEAR would reject, so silence is
        // compared for equality.
        if (std::isinf(c.momentary)) {
            EXPECT_EQ(r.momentary_lufs, c.momentary);
        } else {
            EXPECT_NEAR(r.momentary_lufs, c.momentary, 0.05);
        }
        EXPECT_NEAR(r.left_peak, c.left_peak, 5e-3);
        EXPECT_NEAR(r.right_peak, c.right_peak, 5e-3);
        // 4.4 s rendered in total, longer than the 4 s stereo clip, so both clips have ended.
        render(mixer, 48000 * 4);
        EXPECT_TRUE(player->empty());
        EXPECT_EQ(read_meter(meter.get()).momentary_lufs, -INFINITY) << "the clip has ended";
        if (c.volume == 1.0f) {
            // The tone is steady, so the whole clip integrates to the same figure as its momentary
            // window.
            EXPECT_NEAR(read_meter(meter.get()).integrated_lufs, c.momentary, 0.1);
        }
    }
}

TEST(Meter, MissingMeterAndEmptyHistogramReadAsSilence) {
    auto none = read_meter(nullptr);
    EXPECT_EQ(none.peak, 0.0f);
    EXPECT_EQ(none.momentary_lufs, -INFINITY);
    EXPECT_EQ(none.integrated_lufs, -INFINITY);
    // With no blocks counted there is nothing to average, and the result has to be -INFINITY, not
    // a NaN from dividing by zero.
    MeterState zero;
    EXPECT_EQ(read_meter(&zero).integrated_lufs, -INFINITY);
}

TEST(Meter, PlainFormAppliesTheVolumeWithoutMetering) {
    auto volume = std::make_shared<SharedVolume>(0.0f);
    // A null meter selects the plain form: the volume still applies, but nothing is measured.
    MeteredVolumeSource src(std::make_unique<SamplesSource>(1, 48000, std::vector<float>(100, 0.5f)), volume, nullptr);
    EXPECT_FALSE(src.metered());
    std::vector<float> buf(50);
    src.read(buf.data(), 50);
    EXPECT_EQ(buf[10], 0.0f);
    volume->store(1.0f);
    // The last sample is the one checked, since those before it are still on the ramp from 0 to 1.
    src.read(buf.data(), 50);
    EXPECT_EQ(buf[49], 0.5f) << "the level ramps to the new value across one block";
}

}  // namespace
