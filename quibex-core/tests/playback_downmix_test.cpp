// Clips whose channel count differs from their output's: every channel is mixed in by the
// ITU-R BS.775 coefficients (a centre at -3 dB into left and right, surrounds at -3 dB into
// their side, the low-frequency channel left out), never cut to the first channels.

#include <gtest/gtest.h>

#include <cmath>

#include "quibex_core/audio_conversion/wav_file.hpp"
#include "quibex_core/playback/source.hpp"
#include "state_fixtures.hpp"

using namespace quibex_core::playback;

namespace {

constexpr float h = 0.70710678f;  // -3 dB
constexpr float q = 0.5f;         // -6 dB

TEST(Downmix, CoefficientsForEachLayout) {
    struct Case {
        const char* name;
        uint16_t in;
        uint64_t mask;  // 0: the usual layout for the count
        uint16_t out;
        std::vector<float> matrix;  // out rows × in columns
    };
    using namespace speaker;
    const Case cases[] = {
        {"mono to stereo", 1, 0, 2, {h, h}},
        {"stereo to mono", 2, 0, 1, {h, h}},
        {"stereo to stereo", 2, 0, 2, {1, 0, 0, 1}},
        // L R C LFE Ls Rs
        {"5.1 to stereo", 6, 0, 2, {1, 0, h, 0, h, 0, /**/ 0, 1, h, 0, 0, h}},
        {"5.1 to mono", 6, 0, 1, {h, h, 1, 0, q, q}},
        {"5.1 with side surrounds to stereo", 6,
         kFrontLeft | kFrontRight | kFrontCentre | kLowFrequency | kSideLeft | kSideRight, 2,
         {1, 0, h, 0, h, 0, /**/ 0, 1, h, 0, 0, h}},
        // L R C LFE Lb Rb Ls Rs
        {"7.1 to stereo", 8, 0, 2, {1, 0, h, 0, h, 0, h, 0, /**/ 0, 1, h, 0, 0, h, 0, h}},
        // L R Lb Rb
        {"quad to stereo", 4, 0, 2, {1, 0, h, 0, /**/ 0, 1, 0, h}},
        // L R C LFE Cb Ls Rs
        {"6.1 to stereo", 7, 0, 2, {1, 0, h, 0, q, h, 0, /**/ 0, 1, h, 0, q, 0, h}},
        {"stereo on a 5.1 output", 2, 0, 6, {1, 0, /**/ 0, 1, /**/ 0, 0, /**/ 0, 0, /**/ 0, 0, /**/ 0, 0}},
        {"mono on a 5.1 output is its centre", 1, 0, 6, {0, 0, 1, 0, 0, 0}},
        {"a mask that does not fit the count is ignored", 2, kFrontCentre, 1, {h, h}},
        // Nothing known about ten channels: channel n plays on output channel n.
        {"unknown layout", 10, 0, 2, {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, /**/ 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(channel_matrix(c.in, c.mask, c.out), c.matrix);
    }
}

// A 5.1 clip with a tone in its centre channel only, played through the show on a stereo
// output device: both output channels carry the centre at -3 dB, sample for sample.
class DownmixShow : public statetest::ShowFixture {};

TEST_F(DownmixShow, FiveOneCentreToneReachesBothSidesOfAStereoOutput) {
    constexpr size_t kFrames = 4800;
    std::vector<int16_t> pcm(kFrames * 6, 0);
    for (size_t f = 0; f < kFrames; ++f)
        pcm[f * 6 + 2] =
            static_cast<int16_t>(std::lround(16000.0 * std::sin(2.0 * M_PI * 1000.0 * f / statetest::kRate)));
    const std::string path = (dir.path() / "centre.wav").string();
    {
        auto w = quibex_core::audio_conversion::Pcm16WavWriter::create(path, 6, statetest::kRate);
        ASSERT_TRUE(w) << w.error();
        ASSERT_FALSE(w.value().write(pcm));
        ASSERT_FALSE(w.value().finalize());
    }
    start(project_with({path}));
    state->play_or_stop_with_source_inner(0, quibex_core::state::TriggerSource::Ui, 0);
    ASSERT_EQ(playing(0), 1u);
    const auto out = render(kFrames);
    ASSERT_EQ(out.size(), kFrames * 2);
    size_t loud = 0;
    for (size_t f = 0; f < kFrames; ++f) {
        const float centre = static_cast<float>(pcm[f * 6 + 2]) / 32768.0f;
        ASSERT_EQ(out[f * 2], centre * h) << "frame " << f;
        ASSERT_EQ(out[f * 2 + 1], centre * h) << "frame " << f;
        loud += std::fabs(out[f * 2]) > 0.3f;
    }
    EXPECT_GT(loud, kFrames / 4);
}

}  // namespace
