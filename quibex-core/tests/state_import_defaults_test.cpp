// The project's import defaults as a finished recording takes them: a take is a new clip, so
// it gets the default fades and the normalised level like a clip added any other way; a slot
// that already holds a file is never given them.
#include <gtest/gtest.h>

#include <cmath>
#include <tuple>

#include "state_fixtures.hpp"

namespace {

using namespace statetest;

class ImportDefaultsTest : public ShowFixture {
protected:
    void SetUp() override {
        qb::SessionData project = project_with({clip("kept.wav", 0.5f, 0.1)});
        for (int i = 0; i < 3; ++i) project.buttons.push_back(qb::ButtonData{});
        start(project);
        state->auto_apply_default_fades = true;
        state->default_fade_in_secs = 1.5f;
        state->default_fade_out_secs = 2.5f;
        state->auto_apply_normalization = true;
        state->normalization_method = "Peak";
    }
    // A finished take of `value` for the slot, as the recorder thread leaves it for the pass.
    void finish_take(std::size_t slot, float value) {
        const std::string path = clip("Recording 1.wav", value, 0.1);
        state->recorder.emplace();
        state->recorder->button_idx = slot;
        state->recording_target_slot = slot;
        state->recorder->result->outcome = quibex_core::recorder::RecorderOutcome::saved(path);
    }
};

TEST_F(ImportDefaultsTest, AFinishedRecordingTakesTheFadesAndTheNormalisedLevel) {
    finish_take(2, 0.25f);
    testing::internal::CaptureStderr();
    state->tick_playback();
    testing::internal::GetCapturedStderr();
    ASSERT_FALSE(state->recorder);
    ASSERT_TRUE(state->buttons[2].file_path);
    // Peak: the take's -12.04 dBFS brought to -1 dBFS.
    const float expected = std::pow(10.0f, (-1.0f + 20.0f * -std::log10(0.25f)) / 20.0f);
    const auto stored = [&] {
        state->flush_disk_writes();
        return state->db.load_project(state->project_id);
    }();
    ASSERT_TRUE(stored);
    const auto& live = state->buttons[2];
    const auto& kept = stored->buttons[2];
    for (const auto& [what, fade_in, fade_out, gain] :
         {std::tuple{"live", live.fade_in_secs, live.fade_out_secs, live.gain},
          std::tuple{"stored", kept.fade_in_secs, kept.fade_out_secs, kept.gain}}) {
        EXPECT_EQ(fade_in, 1.5f) << what;
        EXPECT_EQ(fade_out, 2.5f) << what;
        EXPECT_NEAR(gain, expected, 1e-3f) << what;
    }
}

TEST_F(ImportDefaultsTest, OnlyASlotWithoutAFileTakesThem) {
    EXPECT_FALSE(state->takes_new_clip(0));
    EXPECT_TRUE(state->takes_new_clip(1));
    EXPECT_FALSE(state->takes_new_clip(state->buttons.size()));
    // A clip already in a slot keeps its settings, whatever is asked.
    state->buttons[0].fade_in_secs = 0.2f;
    state->apply_new_clip_defaults(0, qs::NewClipDefaults{false, qs::ClipLevels{-3.0f, -9.0f}});
    EXPECT_EQ(state->buttons[0].fade_in_secs, 0.2f);
    EXPECT_EQ(state->buttons[0].gain, 1.0f);
    // A slot whose load was refused holds no file: nothing is given to it.
    state->apply_new_clip_defaults(1, qs::NewClipDefaults{true, qs::ClipLevels{-3.0f, -9.0f}});
    EXPECT_EQ(state->buttons[1].fade_in_secs, 0.0f);
}

// The normalisation rule shared with the clip editor's Normalize: Peak to -1 dB, anything else
// RMS to -12 dB, held to 0.1..4.
TEST(NormalizedGain, MethodsTargetsAndLimits) {
    const struct {
        const char* method;
        quibex_core::state::ClipLevels levels;
        const char* name;
        float gain;
    } cases[] = {
        {"Peak", {-7.0f, -20.0f}, "Peak", std::pow(10.0f, 6.0f / 20.0f)},
        {"PEAK", {-7.0f, -20.0f}, "Peak", std::pow(10.0f, 6.0f / 20.0f)},
        {"Rms", {-7.0f, -18.0f}, "Rms", std::pow(10.0f, 6.0f / 20.0f)},
        {"peaks", {-7.0f, -18.0f}, "Rms", std::pow(10.0f, 6.0f / 20.0f)},
        {"Peak", {-96.0f, -96.0f}, "Peak", 4.0f},
        {"Rms", {0.0f, 20.0f}, "Rms", 0.1f},
    };
    for (const auto& c : cases) {
        const auto g = quibex_core::state::normalized_gain(c.method, c.levels);
        EXPECT_EQ(g.method, c.name) << c.method;
        EXPECT_NEAR(g.gain, c.gain, 1e-5f) << c.method;
    }
}

}  // namespace
