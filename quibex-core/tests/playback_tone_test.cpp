/*
 * Checks the built-in test tone file and how the output engine routes it. The first test decodes
 * the embedded WAV and measures peaks in chosen time windows to confirm which channel is silent
 * when. The engine tests run on a scripted host without real devices: the fixture creates the
 * meters and opens the main stream, a test starts a tone, and rendering a block by hand pulls
 * audio through the mixer, after which the meter can be read. Where no mixer can be found or the
 * sound cannot be decoded, the tests check the log line and that no tone remains set.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "audio_fixtures.hpp"
#include "quibex_core/audio_backend/null_host.hpp"
#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/playback/output_engine.hpp"
#include "quibex_core/playback/test_tone.hpp"

using namespace quibex_core::playback;
using namespace quibex_core::audio_backend;
using audio_fixtures::ManualWorker;

namespace {

TEST(TestTone, EmbeddedFileHasTheLayoutAndIdentificationPattern) {
    auto bytes = glits_wav();
    // The data tag at 680 and its 8-byte chunk header put the samples at 688; 120 s x 44100 frames
    // x 4 bytes add 21168000, which makes 21168688.
    ASSERT_EQ(bytes.size(), 21168688u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), 4), "RIFF");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 36), 4), "bext");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 680), 4), "data");

    auto dec = Decoder::open_memory(bytes);
    ASSERT_TRUE(dec) << dec.error();
    EXPECT_EQ(dec.value()->channels(), 2);
    EXPECT_EQ(dec.value()->sample_rate(), 44100u);
    EXPECT_EQ(dec.value()->total_duration()->count(), 120'000'000'000);
    auto all = decode_all(*dec.value()).value();
    ASSERT_EQ(all.samples.size(), 5292000u * 2);
    // Highest absolute sample of one channel from one time up to, not including, another. Samples
    // are interleaved, so frame f of channel ch is at f * 2 + ch: 4.0 s is frame 176400, and its
    // right sample has index 352801.
    auto peak = [&](double from, double to, int ch) {
        float p = 0;
        for (size_t f = size_t(from * 44100); f < size_t(to * 44100); ++f) p = std::max(p, std::fabs(all.samples[f * 2 + ch]));
        return p;
    };
    EXPECT_NEAR(peak(0.0, 0.1, 0), 0.2f, 1e-3);
    EXPECT_EQ(peak(4.0, 4.25, 0), 0.0f) << "left break";
    EXPECT_NEAR(peak(4.0, 4.25, 1), 0.2f, 1e-3);
    EXPECT_EQ(peak(4.5, 4.75, 1), 0.0f) << "first right break";
    EXPECT_EQ(peak(5.0, 5.25, 1), 0.0f) << "second right break";
    // The tone between the two right breaks, measured 10 ms inside each edge so that neither break
    // touches the window.
    EXPECT_NEAR(peak(4.26, 4.49, 1), 0.2f, 1e-3);
    EXPECT_EQ(peak(116.0, 116.25, 0), 0.0f);
    EXPECT_NEAR(peak(119.5, 120.0, 0), 0.2f, 1e-3) << "ends with tone";
}

NullDeviceScript dev(std::string name) {
    NullDeviceScript d;
    d.name = std::move(name);
    return d;
}

class EngineTest : public ::testing::Test {
protected:
    ManualWorker manual;
    std::shared_ptr<NullHost> host = std::make_shared<NullHost>(std::vector<NullDeviceScript>{dev("Main"), dev("Cart A")});
    OutputEngine engine;
    void SetUp() override {
        // The host has to be in place before a stream is opened, because the engine opens its
        // streams on it and the tests look them up there.
        engine.host = host;
        engine.create_meters(6);
        engine.open_main_stream(std::nullopt, 0);
    }
    // Passes over closed streams, so a device that was reopened gives its current one. The result
    // is null when there is none, and the tests below use it without a check.
    std::shared_ptr<NullStreamRecord> stream_of(const std::string& device) {
        for (auto& s : host->streams())
            if (s->device_name == device && !s->closed) return s;
        return nullptr;
    }
};

TEST_F(EngineTest, ToneMovesBetweenOutputsAndShowsOnTheOutputsMeter) {
    // Only output 0 gets a device of its own; the outputs after it have none, which is what sends
    // the tone for output 1 to the main mix.
    engine.open_cart_streams(false, {std::string("Cart A")}, 6, 0);
    engine.play_test_tone(0);
    ASSERT_TRUE(engine.test_tone.has_value());
    EXPECT_EQ(engine.test_tone_output, 0u);
    auto cart = stream_of("Cart A");
    auto out = NullHost::render_f32(*cart, 4800);
    EXPECT_GT(*std::max_element(out.begin(), out.end()), 0.19f);
    EXPECT_NEAR(read_meter(engine.meters[0].get()).peak, 0.2f, 1e-3);

    engine.play_test_tone(1);  // no stream of its own: the main mix, still output B's tone
    EXPECT_EQ(engine.test_tone_output, 1u);
    // The old stream is still open after the move, so it is rendered once more to show that its
    // mixer no longer holds the tone.
    auto cart_after = NullHost::render_f32(*cart, 256);
    EXPECT_EQ(*std::max_element(cart_after.begin(), cart_after.end()), 0.0f) << "A fell silent";
    auto main = NullHost::render_f32(*stream_of("Main"), 4800);
    EXPECT_GT(*std::max_element(main.begin(), main.end()), 0.19f);
    EXPECT_NEAR(read_meter(engine.meters[1].get()).peak, 0.2f, 1e-3);

    engine.play_test_tone(9);  // beyond the meters: main mix, unmetered
    EXPECT_EQ(engine.test_tone_output, 9u);
    engine.stop_test_tone();
    EXPECT_FALSE(engine.test_tone.has_value());
    EXPECT_FALSE(engine.test_tone_output.has_value());
}

TEST_F(EngineTest, NoMixerStopsThePreviousToneAndSaysSo) {
    // Starts a tone that does play, so that the failing request below has something to stop; both
    // the tone and its output number must be cleared, not left at the old values.
    engine.play_test_tone(std::nullopt);
    ASSERT_TRUE(engine.test_tone.has_value());
    // A multi-channel route whose slot is outside its group: no fall-back.
    engine.cart_mc_routes = {std::make_pair(size_t(0), size_t(5))};
    engine.multichannel_groups.emplace_back();
    testing::internal::CaptureStderr();
    engine.play_test_tone(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quibex] no mixer available for test tone\n");
    EXPECT_FALSE(engine.test_tone.has_value());
    EXPECT_FALSE(engine.test_tone_output.has_value());

    // Without a main stream the default route has no mixer either, and the same line is logged.
    engine.main_stream.reset();
    testing::internal::CaptureStderr();
    engine.play_test_tone(std::nullopt);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quibex] no mixer available for test tone\n");
}

TEST_F(EngineTest, UndecodableEmbeddedSoundReportsTheDecoderError) {
    // Four bytes are too short for a WAV header. Only the start of the log line is compared, as
    // the rest is the decoder's own text.
    const uint8_t junk[] = {1, 2, 3, 4};
    testing::internal::CaptureStderr();
    engine.play_embedded_sound(junk, "quibex-bark.wav", "bark", std::nullopt);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), ::testing::StartsWith("[quibex] failed to decode quibex-bark.wav: "));
    EXPECT_FALSE(engine.test_tone.has_value());
}

}  // namespace
