#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "audio_fixtures.hpp"
#include "quibex_core/playback/meter.hpp"

using namespace quibex_core::playback;
using namespace audio_fixtures;

namespace {

// Runs samples through a metered volume stage in device-sized periods, to the end.
SharedMeter meter_signal(std::vector<float> samples, uint16_t channels, uint32_t rate, float volume = 1.0f,
                         SharedMeter meter = nullptr) {
    if (!meter) meter = std::make_shared<MeterState>();
    MeteredVolumeSource src(std::make_unique<SamplesSource>(channels, rate, std::move(samples)),
                            std::make_shared<SharedVolume>(volume), meter);
    std::vector<float> buf(512 * channels);
    while (src.read(buf.data(), buf.size()) == buf.size()) {
    }
    return meter;
}

std::vector<float> concat(std::initializer_list<std::vector<float>> parts) {
    std::vector<float> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

double dbfs(double db) { return std::pow(10.0, db / 20.0); }

TEST(Meter, EbuMinimumCasesReadTheirLoudness) {
    struct Case {
        const char* name;
        uint32_t rate;
        std::vector<float> signal;
        double integrated;
    };
    const uint32_t r48 = 48000, r44 = 44100;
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
    std::vector<float> buf(4800 * 2);
    src.read(buf.data(), buf.size());
    EXPECT_NEAR(read_meter(meter.get()).momentary_lufs, -23.0, 0.2) << "one block";
    for (int i = 0; i < 5; ++i) src.read(buf.data(), buf.size());
    EXPECT_NEAR(read_meter(meter.get()).momentary_lufs, -23.0, 0.1);
    while (src.read(buf.data(), buf.size()) == buf.size()) {
    }
    EXPECT_EQ(read_meter(meter.get()).momentary_lufs, -INFINITY);
    const uint32_t silent = meter->silent_blocks.load();
    src.read(buf.data(), buf.size());
    EXPECT_EQ(meter->silent_blocks.load(), silent) << "the end is reported once";
}

TEST(Meter, BlocksFollowTheSourceRate) {
    for (uint32_t rate : {48000u, 44100u}) {
        auto meter = std::make_shared<MeterState>();
        MeteredVolumeSource src(std::make_unique<SamplesSource>(1, rate, sine(rate, 1, rate, 1000, 0.5)),
                                std::make_shared<SharedVolume>(1.0f), meter);
        EXPECT_EQ(src.block_len(), rate / 10);
        std::vector<float> buf(rate / 10 - 1);
        src.read(buf.data(), buf.size());
        uint32_t counted = 0;
        for (auto& b : meter->histogram) counted += b.load();
        EXPECT_EQ(counted, 0u);
        src.read(buf.data(), 1);
        for (auto& b : meter->histogram) counted += b.load();
        EXPECT_EQ(counted, 1u) << rate;
    }
}

TEST(Meter, PeaksFollowTheSharedVolumeAndTheMeteredChannels) {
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
    EXPECT_NEAR(std::bit_cast<float>(meter->peaks[5].load()), 0.8f, 1e-6);
}

TEST(Meter, HistogramRestartsAfterThirtySilentBlocksNotTwentyNine) {
    for (uint32_t silent : {29u, 30u}) {
        auto meter = std::make_shared<MeterState>();
        meter->histogram[500].store(7);
        meter->silent_blocks.store(silent);
        meter_signal(sine(4800, 1, 48000, 1000, 0.5), 1, 48000, 1.0f, meter);
        EXPECT_EQ(meter->histogram[500].load(), silent == 30 ? 0u : 7u) << silent;
        EXPECT_EQ(meter->silent_blocks.load(), 1u) << "the loud block reset the count, the end added one";
    }
}

TEST(Meter, LoudBlocksLandInTheTopBinAndSingleBlockIntegratesToItsBin) {
    auto meter = std::make_shared<MeterState>();
    meter_signal(sine(4800, 1, 48000, 1000, 30.0), 1, 48000, 1.0f, meter);  // mean square far above +20 dB
    EXPECT_GE(meter->histogram[1200].load(), 1u);

    MeterState one;
    one.histogram[770].store(1);  // -23 dB
    EXPECT_NEAR(read_meter(&one).integrated_lufs, -23.0 - 0.691, 1e-4);
}

TEST(Meter, MissingMeterAndEmptyHistogramReadAsSilence) {
    auto none = read_meter(nullptr);
    EXPECT_EQ(none.peak, 0.0f);
    EXPECT_EQ(none.momentary_lufs, -INFINITY);
    EXPECT_EQ(none.integrated_lufs, -INFINITY);
    MeterState zero;
    EXPECT_EQ(read_meter(&zero).integrated_lufs, -INFINITY);
}

TEST(Meter, PlainFormAppliesTheVolumeWithoutMetering) {
    auto volume = std::make_shared<SharedVolume>(0.0f);
    MeteredVolumeSource src(std::make_unique<SamplesSource>(1, 48000, std::vector<float>(100, 0.5f)), volume, nullptr);
    EXPECT_FALSE(src.metered());
    std::vector<float> buf(50);
    src.read(buf.data(), 50);
    EXPECT_EQ(buf[10], 0.0f);
    volume->store(1.0f);
    src.read(buf.data(), 50);
    EXPECT_EQ(buf[49], 0.5f) << "the level ramps to the new value across one block";
}

}  // namespace
