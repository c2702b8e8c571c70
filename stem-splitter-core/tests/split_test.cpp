// The separation pipeline with a tiny model written by the test: stems of the input's length,
// silence where the model gives zeros, the spectral branch added to the time branch, progress
// events in order, and the checks on what a model returns.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <vector>

#include "stem_splitter_core/core/audio.hpp"
#include "stem_splitter_core/core/splitter.hpp"
#include "stem_splitter_core/io/progress.hpp"
#include "tiny_models.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace audio = stem_splitter_core::core::audio;
namespace splitter = stem_splitter_core::core::splitter;
namespace io = stem_splitter_core::io;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace {

using stem_tests::TempDir;

std::mutex g_events_mutex;
std::vector<std::string> g_events;

void listen() {
    static bool once = [] {
        io::set_split_progress_callback([](const io::SplitProgress& e) {
            std::lock_guard lock(g_events_mutex);
            g_events.push_back(io::progress_text(e));
        });
        return true;
    }();
    (void)once;
    std::lock_guard lock(g_events_mutex);
    g_events.clear();
}

std::vector<std::string> events() {
    std::lock_guard lock(g_events_mutex);
    return g_events;
}

// Interleaved test signal: a sine on the left, a different one on the right (well below the
// Nyquist bin that the spectral branch drops), exactly representable after 16-bit writing.
audio::AudioData signal(std::size_t frames, std::uint16_t channels) {
    audio::AudioData a;
    a.sample_rate = 44100;
    a.channels = channels;
    for (std::size_t i = 0; i < frames; ++i) {
        for (std::uint16_t c = 0; c < channels; ++c) {
            double v = 0.4 * std::sin(2.0 * M_PI * (c == 0 ? 440.0 : 660.0) * i / 44100.0);
            a.samples.push_back(static_cast<float>(std::trunc(v * 32767.0) / 32767.0));
        }
    }
    return a;
}

audio::AudioData read(const std::string& path) {
    auto r = audio::read_audio(path);
    EXPECT_TRUE(r.ok()) << path;
    return r.ok() ? std::move(r).value() : audio::AudioData{};
}

float max_diff_scaled(const audio::AudioData& got, const audio::AudioData& in, float gain) {
    float m = 0.0f;
    for (std::size_t i = 0; i < got.samples.size(); ++i) m = std::max(m, std::abs(got.samples[i] - gain * in.samples[i]));
    return m;
}

// Sources: vocals = input (time branch), drums = silence, bass = half the input through the
// spectral branch only, other = a quarter of the input through the time branch.
fs::path good_model(const fs::path& dir) {
    fs::path p = dir / "tiny.onnx";
    tiny_models::write_separation_model(p, {1.0f, 0.0f, 0.0f, 0.25f}, {0.0f, 0.0f, 0.5f, 0.0f});
    return p;
}

}  // namespace

TEST(SplitFile, MakesFourStemsOfTheInputsLengthWithProgressInOrder) {
    TempDir dir;
    const std::size_t hop = splitter::local_model_manifest().hop;
    // Three full hops: three chunks, the last one reaching 100 percent.
    const std::size_t frames = 3 * hop;
    auto in = signal(frames, 2);
    ASSERT_TRUE(audio::write_audio(dir.path() / "song.final.wav", in).ok());
    listen();
    splitter::SplitOptions opts;
    opts.output_dir = (dir.path() / "out" / "deeper").string();
    opts.model_name = "htdemucs_ort_v1";
    opts.local_model = good_model(dir.path());
    auto r = splitter::split_file((dir.path() / "song.final.wav").string(), opts);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value().vocals_path, opts.output_dir + "/song.final_vocals.wav");
    EXPECT_EQ(r.value().other_path, opts.output_dir + "/song.final_other.wav");

    const std::string n = std::to_string(frames);
    EXPECT_THAT(events(), ElementsAre("resolve_model", "engine_preload", "read_audio", "infer", "Splitting (33%) 1/3",
                                      "Splitting (67%) 2/3", "Splitting (100%) 3/3", "write_stems",
                                      "Writing vocals (100%) " + n + "/" + n, "Writing drums (100%) " + n + "/" + n,
                                      "Writing bass (100%) " + n + "/" + n, "Writing other (100%) " + n + "/" + n,
                                      "finalize", "Finishing (100%)"));

    auto vocals = read(r.value().vocals_path);
    auto drums = read(r.value().drums_path);
    auto bass = read(r.value().bass_path);
    auto other = read(r.value().other_path);
    for (const auto* s : {&vocals, &drums, &bass, &other}) {
        EXPECT_EQ(s->sample_rate, 44100u);
        EXPECT_EQ(s->channels, 2u);
        EXPECT_EQ(s->samples.size(), 2 * frames);
    }
    // Written as value * 32767, read back as value / 32768: within two steps of 16 bits.
    EXPECT_LT(max_diff_scaled(vocals, in, 1.0f), 2.0f / 32767.0f);
    for (float v : drums.samples) ASSERT_EQ(v, 0.0f);
    EXPECT_LT(max_diff_scaled(bass, in, 0.5f), 3.0f / 32767.0f);
    EXPECT_LT(max_diff_scaled(other, in, 0.25f), 2.0f / 32767.0f);
    // The temporary stem folder is gone; only the four results are in the output folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(opts.output_dir), fs::directory_iterator()), 4);
}

TEST(SplitFile, AShortMonoInputMakesOnePaddedChunkWithBothChannelsAlike) {
    TempDir dir;
    auto in = signal(1000, 1);
    ASSERT_TRUE(audio::write_audio(dir.path() / "short", in).ok());  // no extension: content decides
    listen();
    splitter::SplitOptions opts;
    opts.output_dir = (dir.path() / "out").string();
    opts.local_model = good_model(dir.path());
    auto r = splitter::split_file((dir.path() / "short").string(), opts);
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_THAT(events(), ::testing::Contains("Splitting (100%) 1/1"));
    auto vocals = read(r.value().vocals_path);
    ASSERT_EQ(vocals.samples.size(), 2000u);
    for (std::size_t i = 0; i < 1000; ++i) {
        ASSERT_NEAR(vocals.samples[2 * i], in.samples[i], 2.0f / 32767.0f);
        ASSERT_EQ(vocals.samples[2 * i + 1], vocals.samples[2 * i]);
    }
}

TEST(SplitFile, InputErrorsComeBackAsMessages) {
    TempDir dir;
    splitter::SplitOptions opts;
    opts.output_dir = (dir.path() / "out").string();
    opts.local_model = good_model(dir.path());
    auto missing = splitter::split_file((dir.path() / "nope.wav").string(), opts);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(), "Failed to open audio file: \"" + (dir.path() / "nope.wav").string() + "\"");
    ASSERT_TRUE(audio::write_audio(dir.path() / "empty.wav", audio::AudioData{{}, 44100, 2}).ok());
    auto empty = splitter::split_file((dir.path() / "empty.wav").string(), opts);
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error().display(), "Empty audio");
    EXPECT_FALSE(fs::exists(opts.output_dir));
}

// What a model returns is checked before anything is sized from it. Each model runs in its own
// process, since the engine keeps the first model it loads.
class SplitFileDeathTest : public ::testing::TestWithParam<std::tuple<std::vector<float>, std::int64_t, const char*>> {};

TEST_P(SplitFileDeathTest, RefusesAModelsBadSizes) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto& [gains, bins, expected] = GetParam();
    EXPECT_EXIT(
        {
            TempDir dir;
            tiny_models::write_separation_model(dir.path() / "bad.onnx", gains, gains, bins);
            ASSERT_TRUE(audio::write_audio(dir.path() / "a.wav", signal(100, 2)).ok());
            splitter::SplitOptions opts;
            opts.output_dir = (dir.path() / "out").string();
            opts.local_model = dir.path() / "bad.onnx";
            auto r = splitter::split_file((dir.path() / "a.wav").string(), opts);
            std::fprintf(stderr, "%s\n", r.ok() ? "ok" : r.error().display().c_str());
            std::exit(r.ok() ? 0 : 3);
        },
        ::testing::ExitedWithCode(3), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Models, SplitFileDeathTest,
    ::testing::Values(
        // The runtime gives no tensor for an empty output; either way the model is refused.
        std::make_tuple(std::vector<float>{}, std::int64_t{2048},
                        "Output 'output' is not a tensor|Model returned 0 sources \\(1 to 8 are supported\\)"),
        std::make_tuple(std::vector<float>(9, 1.0f), std::int64_t{2048}, "Model returned 9 sources"),
        std::make_tuple(std::vector<float>{1.0f, 1.0f}, std::int64_t{1024},
                        "Unexpected freq output shape: \\[1, 2, 4, 1024, 336\\], expected \\[1, 2, 4, 2048, 336\\]")));
