// The bark through the command layer with the program's hooks (the show state's own tone and
// bark operations): it takes the test-sound slot from the tone, stop_test_tone ends it, and it
// sounds on its route's output with that output's meter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "command_fixture.hpp"
#include "quibex_core/playback/bark_sound.hpp"
#include "quibex_core/playback/meter.hpp"

namespace commandtest {
namespace {

class Bark : public CommandFixture {
protected:
    void SetUp() override {
        services.play_test_tone = [](cmd::AppState& s, std::optional<std::size_t> out) { s.play_test_tone(out); };
        services.play_bark = [](cmd::AppState& s, std::optional<std::size_t> out) { s.play_bark(out); };
        launch(project_with({}));
    }
    // The largest magnitude of the main stream's output over `secs` (both channels).
    float peak(double secs) {
        float p = 0.0f;
        for (float v : render(static_cast<std::size_t>(secs * statetest::kRate))) p = std::max(p, std::fabs(v));
        return p;
    }
    float meter_peak(std::size_t output) {
        auto g = lock();
        return output < g->meters.size() ? quibex_core::playback::read_meter(g->meters[output].get()).peak : -1.0f;
    }
};

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

TEST(BarkSound, IsTheEmbeddedStereoWavOfTheSpecifiedSize) {
    const auto wav = quibex_core::playback::bark_wav();
    ASSERT_EQ(wav.size(), 623'744u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(le32(wav, 4), 623'744u - 8);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 12), "WAVE");
    EXPECT_EQ(wav[22], 2);                 // channels
    EXPECT_EQ(le32(wav, 24), 44'100u);     // rate
    EXPECT_EQ(wav[34], 16);                // bits
    EXPECT_EQ(le32(wav, 40), 623'700u);    // sample data: 155,925 frames
}

TEST_F(Bark, ReplacesThePlayingToneAndSoundsOnItsRoute) {
    ok("play_test_tone", R"({"output":1})");
    {
        auto g = lock();
        ASSERT_TRUE(g->test_tone);
        EXPECT_EQ(g->test_tone_output, 1u);
    }
    EXPECT_NEAR(peak(0.1), 0.2f, 0.01f);  // the tone: a sine at 0.2 of full scale

    ok("play_bark", R"({"output":1})");
    {
        auto g = lock();
        ASSERT_TRUE(g->test_tone);
        EXPECT_EQ(g->test_tone_output, 1u);  // no stream of its own: the main mix, as output 1's
        ASSERT_TRUE(g->test_tone->end_time);
        EXPECT_NEAR(quibex_core::playback::duration_secs(*g->test_tone->end_time), 155'925.0 / 44'100.0, 1e-6);
        EXPECT_FALSE(g->test_tone->is_finished());
    }
    peak(0.02);  // what the tone had read ahead
    // The first yelp starts 0.1 s in and is louder than the tone ever is.
    EXPECT_GT(peak(0.3), 0.3f);
    EXPECT_GT(meter_peak(1), 0.3f);  // output 1's meter, not the main mix's
    EXPECT_EQ(meter_peak(0), 0.0f);

    // A second bark starts over: one instance, the old one stopped.
    ok("play_bark", R"({"output":1})");
    EXPECT_TRUE(lock()->test_tone);
}

TEST_F(Bark, StopTestToneStopsTheBark) {
    ok("play_bark", R"({"output":0})");
    ASSERT_TRUE(lock()->test_tone);
    EXPECT_GT(peak(0.3), 0.3f);
    ok("stop_test_tone");
    {
        auto g = lock();
        EXPECT_FALSE(g->test_tone);
    }
    peak(0.05);  // read ahead
    EXPECT_EQ(peak(0.3), 0.0f);
}

TEST_F(Bark, WithoutAMixerItSaysSoAndTheToneIsGone) {
    ok("play_test_tone", R"({"output":2})");
    std::optional<quibex_core::audio_backend::OutputStreamPtr> stream;
    {
        auto g = lock();
        stream = std::move(g->main_stream);
        g->main_stream.reset();
    }
    testing::internal::CaptureStderr();
    ok("play_bark", R"({"output":2})");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[quibex] no mixer available for bark\n");
    auto g = lock();
    EXPECT_FALSE(g->test_tone);
    EXPECT_FALSE(g->test_tone_output);
    g->main_stream = std::move(stream);
}

TEST_F(Bark, ToneControlOfTheOutputStopsABarkThere) {
    ok("play_bark", R"({"output":1})");
    ok("toggle_test_tone", R"({"output":1})");
    EXPECT_FALSE(lock()->test_tone);
}

// Output 1 with a device of its own ("Cart B"): the bark sounds there and not on the main mix.
class BarkOnItsOwnStream : public CommandFixture {
protected:
    void SetUp() override {
        statetest::NullDeviceScript cart;
        cart.name = "Cart B";
        host->set_devices({main_device(), cart}, 0);
        auto db = open_db();
        store_project(db, project_with({}));
        auto gs = db.load_global_settings();
        gs.cart_device_names[1] = "Cart B";
        ASSERT_TRUE(db.save_global_settings(gs).ok());
        start_with(std::move(db));
        handle = qs::StateHandle(std::move(state));
        services.runner = std::make_shared<qs::InlineActionRunner>();
        services.play_bark = [](cmd::AppState& s, std::optional<std::size_t> out) { s.play_bark(out); };
        cmd::register_commands(registry, handle, services);
    }
    std::shared_ptr<quibex_core::audio_backend::NullStreamRecord> stream_of(const std::string& device) {
        for (auto& s : host->streams())
            if (s->device_name == device && !s->closed) return s;
        return nullptr;
    }
    static float peak_of(const std::vector<float>& v) {
        float p = 0.0f;
        for (float x : v) p = std::max(p, std::fabs(x));
        return p;
    }
};

TEST_F(BarkOnItsOwnStream, SoundsOnTheOutputsDeviceOnly) {
    auto cart = stream_of("Cart B"), main = stream_of("Main");
    ASSERT_TRUE(cart);
    ASSERT_TRUE(main);
    ok("play_bark", R"({"output":1})");
    EXPECT_EQ(lock()->test_tone_output, 1u);
    float cart_peak = 0.0f, main_peak = 0.0f;
    for (int i = 0; i < 8; ++i) {  // 0.4 s in blocks of 0.05 s, the decode worker serviced between
        worker.worker->service();
        cart_peak = std::max(cart_peak, peak_of(quibex_core::audio_backend::NullHost::render_f32(*cart, 2400)));
        main_peak = std::max(main_peak, peak_of(quibex_core::audio_backend::NullHost::render_f32(*main, 2400)));
    }
    EXPECT_GT(cart_peak, 0.3f);
    EXPECT_EQ(main_peak, 0.0f);
}

}  // namespace
}  // namespace commandtest
