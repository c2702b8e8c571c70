/*
 * Starts editor and slot previews on an OutputEngine that plays into a NullHost, then checks both
 * the state the engine publishes and the exact samples rendered. The clip's samples encode their
 * own frame index, so a rendered value tells which moment of the file is heard. The tests set
 * markers, loops or drafts on the slots and the engine, press a preview button through the
 * fixture, and render by hand. Preview time comes from a fake clock that moves separately from
 * rendering, so elapsed time and audio position are tested independently.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio_fixtures.hpp"
#include "quibex_core/audio_backend/null_host.hpp"
#include "quibex_core/playback/output_engine.hpp"

using namespace quibex_core::playback;
using namespace quibex_core::audio_backend;
using namespace quibex_core::button;
using namespace std::chrono_literals;
using audio_fixtures::ManualWorker;
using audio_fixtures::TempDir;

namespace {

// The clip and the device share this rate, so frames pass through without resampling and samples
// can be compared exactly. The 60 s clip has 480000 frames; divided by 2^20 each index is exact in
// a float and stays below 0.46.
constexpr uint32_t kRate = 8000;
// Every frame carries its own index, so the position of any rendered sample is known.
float at(double secs) { return static_cast<float>(std::llround(secs * kRate)) / 1048576.0f; }

// Fixture with eight slots that share one clip, a scripted stereo device and an open main stream.
// Members are destroyed in reverse order, so the worker and the temporary directory, declared
// first, outlive the engine that uses them.
class PreviewTest : public ::testing::Test {
protected:
    ManualWorker manual;
    TempDir dir;
    std::shared_ptr<NullHost> host;
    OutputEngine engine;
    std::vector<SoundButton> slots = std::vector<SoundButton>(8);
    // Records the durations the engine reports through set_cached_duration, so tests can see which
    // path a length was stored for.
    std::vector<std::pair<std::string, double>> cached;
    // SetUp fills in just the duration callback; the crossfade test adds ensure_loop_xfade_buffer
    // itself, before it starts the preview.
    PreviewServices services;
    std::string path;
    // The time the engine sees. It stands still until a test advances it; rendering does not move
    // it.
    Instant now = Instant{} + 100s;

    void SetUp() override {
        // The clock source is shared by the whole program and this lambda holds a pointer to the
        // fixture, so TearDown has to clear it before the fixture goes away.
        PlaybackClock::source = [this] { return now; };
        NullDeviceScript d;
        d.name = "Main";
        d.default_config = {2, kRate, SampleFormat::F32};
        host = std::make_shared<NullHost>(std::vector<NullDeviceScript>{d});
        engine.host = host;
        engine.create_meters(2);
        // Previews play on the main stream; without one a press does nothing, as the failure test
        // shows.
        engine.open_main_stream(std::nullopt, 0);
        std::vector<float> s(60 * kRate * 2);
        // Both channels carry the same value, so checking the left one is enough.
        for (size_t f = 0; f < 60 * kRate; ++f) s[f * 2] = s[f * 2 + 1] = static_cast<float>(f) / 1048576.0f;
        path = dir.file("clip.wav");
        audio_fixtures::write_wav_f32(path, 2, kRate, s);
        for (auto& slot : slots) slot.file_path = path;
        services.set_cached_duration = [this](const std::string& p, double secs) { cached.emplace_back(p, secs); };
    }
    void TearDown() override { PlaybackClock::source = nullptr; }

    std::vector<float> render(double secs) {
        auto stream = host->last_open_output();
        std::vector<float> out;
        // Renders in pieces of up to 1024 frames, 128 ms at this rate, so that decoding can keep
        // up with playback between them.
        for (size_t left = static_cast<size_t>(std::llround(secs * kRate)); left > 0;) {
            const size_t n = std::min<size_t>(left, 1024);
            // The decode worker is run here before each piece is pulled, which keeps the result
            // independent of thread timing.
            manual.worker->service();
            auto part = NullHost::render_f32(*stream, n);
            out.insert(out.end(), part.begin(), part.end());
            left -= n;
        }
        return out;
    }
    // Turns seconds into a frame index and picks its left sample; the buffer is interleaved
    // stereo, hence the factor 2.
    static float sample(const std::vector<float>& out, double secs) { return out[static_cast<size_t>(std::llround(secs * kRate)) * 2]; }
    void editor(size_t b) { engine.play_or_stop_editor_preview(b, slots, services); }
    // Creates the slot's metadata on first use, so a slot that no test touches keeps having none.
    ClipPlaybackEditor& meta(size_t b) {
        if (!slots[b].editor_metadata) slots[b].editor_metadata = ClipPlaybackEditor{};
        return *slots[b].editor_metadata;
    }
};

TEST_F(PreviewTest, EditorPreviewTogglesAndReplacesAnotherSlot) {
    editor(5);
    ASSERT_TRUE(engine.editor_preview.has_value());
    EXPECT_EQ(engine.editor_preview_button, 5u);
    EXPECT_EQ(*engine.editor_preview->end_time, 60s) << "once through to the end";
    EXPECT_EQ(cached.back().second, 60.0);
    EXPECT_EQ(*slots[5].duration, 60s);
    // Pressing another slot moves the preview there, while pressing the same slot again stops it.
    editor(3);
    EXPECT_EQ(engine.editor_preview_button, 3u);
    editor(3);
    EXPECT_FALSE(engine.editor_preview.has_value());
    EXPECT_FALSE(engine.editor_preview_button.has_value());
    editor(99);  // not a slot: nothing happens
    EXPECT_FALSE(engine.editor_preview.has_value());
}

TEST_F(PreviewTest, EditorPreviewSpeedIsClampedFromTheDraft) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The speed is held between 0.1 and 2. NaN fails every ordered comparison, so it needs its own
    // rule and falls back to normal speed.
    for (auto [given, used] : {std::pair{3.0f, 2.0f}, {0.05f, 0.1f}, {nan, 1.0f}}) {
        ClipPlaybackEditor draft;
        draft.speed = given;
        engine.editor_preview_draft = draft;
        engine.editor_preview_draft_button = 2;
        // Without the reset the next press on the same slot would stop the running preview instead
        // of starting one with the new draft.
        engine.editor_preview.reset();
        editor(2);
        ASSERT_TRUE(engine.editor_preview.has_value());
        EXPECT_EQ(engine.editor_preview->speed, used);
    }
}

TEST_F(PreviewTest, BoundaryPreviewPlaysLeadInThenLeadOut) {
    engine.editor_preview_boundary_active = true;
    engine.editor_preview_boundary_button = 1;
    // Lead-in from 8 to 10 s, then lead-out from 2 to 4 s. This gives a first part of 2 s, a total
    // of 4 s and a start offset of 8 s.
    engine.editor_preview_boundary_secs = {8.0f, 10.0f, 2.0f, 4.0f};
    editor(1);
    ASSERT_TRUE(engine.editor_preview.has_value());
    auto& st = *engine.editor_preview;
    EXPECT_EQ(*st.end_time, 4s);
    EXPECT_EQ(*st.loop_len_secs, 4.0f);
    EXPECT_EQ(*st.loop_intro_secs, 2.0f);
    EXPECT_EQ(st.start_offset_secs, 8.0f);
    // Moves the clock without rendering, which shows that the elapsed time follows the clock and
    // not the audio.
    now += 2500ms;
    EXPECT_FLOAT_EQ(st.elapsed_secs(), 2.5f);
    // Half a second more than the preview lasts, so the silence after its end is rendered too.
    auto out = render(4.5);
    EXPECT_EQ(sample(out, 0.0), at(8.0));
    EXPECT_EQ(sample(out, 1.999), at(9.999));
    EXPECT_EQ(sample(out, 2.0), at(2.0)) << "the lead-out starts at the jump target";
    EXPECT_EQ(sample(out, 3.999), at(3.999));
    EXPECT_EQ(sample(out, 4.2), 0.0f);
    EXPECT_FALSE(st.is_finished()) << "a boundary preview is never finished by time";

    // Too short a boundary plays the region from the lead-in start instead.
    engine.editor_preview_boundary_secs = {5.0f, 5.01f, 2.0f, 2.005f};
    engine.editor_preview.reset();
    editor(1);
    EXPECT_FALSE(engine.editor_preview->loop_len_secs.has_value());
    EXPECT_EQ(engine.editor_preview->start_offset_secs, 0.0f) << "no start set: the region from 0";
}

TEST_F(PreviewTest, LoopWithoutBufferPlaysLeadUpThenTheLoopFromMemory) {
    meta(0).loop_blocks = {LoopBlock{"loop-1", 10.0f, 14.0f, 1, {}, 0.0f}};
    // Starting at 12 s inside the 10 to 14 s loop leaves a lead-up of 2 s; with one pass of 4 s,
    // end_time is 6 s. The sound goes on looping beyond that.
    engine.editor_preview_start_secs = 12.0f;
    editor(0);
    ASSERT_TRUE(engine.editor_preview.has_value());
    auto& st = *engine.editor_preview;
    EXPECT_EQ(*st.loop_len_secs, 4.0f);
    EXPECT_EQ(*st.loop_intro_secs, 2.0f);
    EXPECT_EQ(*st.loop_start_secs, 10.0f);
    EXPECT_EQ(*st.end_time, 6s);
    auto out = render(11.0);
    EXPECT_EQ(sample(out, 0.0), at(12.0));
    EXPECT_EQ(sample(out, 2.0), at(10.0));
    EXPECT_EQ(sample(out, 5.999), at(13.999));
    EXPECT_EQ(sample(out, 6.0), at(10.0)) << "seamless second pass";
    // 10.5 s less the 2 s lead-up is 8.5 s of looping: two full passes and 0.5 s, which is 10.5 s
    // in the file.
    EXPECT_EQ(sample(out, 10.5), at(10.5));
}

TEST_F(PreviewTest, LoopWithCrossfadeBufferUsesTheBufferAfterTheLeadUp) {
    meta(0).loop_blocks = {LoopBlock{"loop-1", 10.0f, 14.0f, 1, {}, 0.5f}};
    engine.editor_preview_start_secs = 8.0f;
    // 0.75 is higher than any sample of the clip, so buffer and file cannot be mistaken for each
    // other. Its 3.5 s are the 4 s loop less the 0.5 s crossfade.
    std::vector<float> buf(static_cast<size_t>(3.5 * kRate) * 2, 0.75f);
    auto shared = std::make_shared<const std::vector<float>>(buf);
    services.ensure_loop_xfade_buffer = [&](size_t, const LoopBlock&, const std::string&) {
        return std::optional(quibex_core::loop_buffer::LoopBuffer{shared, kRate, 2});
    };
    editor(0);
    auto& st = *engine.editor_preview;
    EXPECT_FLOAT_EQ(*st.loop_len_secs, 3.5f);
    // The file plays from 8 s up to 13.5 s, where the crossfade begins, and the buffer takes over
    // from there. 5.5 + 3.5 gives the 9 s of end_time.
    EXPECT_FLOAT_EQ(*st.loop_intro_secs, 5.5f);
    EXPECT_EQ(*st.end_time, 9s);
    auto out = render(9.5);
    EXPECT_EQ(sample(out, 5.499), at(13.499));
    EXPECT_EQ(sample(out, 5.5), 0.75f);
    // 9.2 s lies 0.2 s into the second pass of the buffer.
    EXPECT_EQ(sample(out, 9.2), 0.75f) << "the buffer repeats";
}

TEST_F(PreviewTest, RegionsThatPlayOnce) {
    struct Case {
        float start;
        std::optional<float> out;
        Duration end_time;
        float offset;
        bool loop;
    };
    // Start after the loop; start beyond the out point; an out point beyond the file.
    const Case cases[] = {{20.0f, 30.0f, 10s, 20.0f, true}, {40.0f, 30.0f, 10ms, 30.0f, true}, {0.0f, 90.0f, 60s, 0.0f, false}};
    for (const auto& k : cases) {
        meta(4).loop_blocks.clear();
        if (k.loop) meta(4).loop_blocks = {LoopBlock{"loop-1", 10.0f, 14.0f, 1, {}, 0.0f}};
        meta(4).out_marker_secs = k.out;
        engine.editor_preview_start_secs = k.start;
        engine.editor_preview.reset();
        editor(4);
        ASSERT_TRUE(engine.editor_preview.has_value());
        EXPECT_FALSE(engine.editor_preview->loop_len_secs.has_value()) << k.start;
        EXPECT_EQ(*engine.editor_preview->end_time, k.end_time) << k.start;
        EXPECT_EQ(engine.editor_preview->start_offset_secs, k.offset);
    }
}

TEST_F(PreviewTest, PreviewFailuresAreQuietOrOneLine) {
    // Dropping the stream is a normal state for the engine, so a press neither prints nor starts
    // anything.
    engine.main_stream.reset();
    testing::internal::CaptureStderr();
    editor(0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no main stream: nothing printed";
    EXPECT_FALSE(engine.editor_preview.has_value());

    engine.open_main_stream(std::nullopt, 0);
    // The file does not exist, so opening fails. The quotes in its name check that the path is
    // escaped in the message, which keeps it to one readable line.
    slots[0].file_path = dir.file("gone \"x\".wav");
    testing::internal::CaptureStderr();
    editor(0);
    EXPECT_THAT(testing::internal::GetCapturedStderr(),
                ::testing::StartsWith("[quibex] preview open \"" + dir.file("gone \\\"x\\\".wav") + "\": "));
    // This file exists and opens, so the failure moves on to decoding and has its own message. The
    // temporary stream closes at the end of the statement, so the text is on disk before the
    // preview reads it.
    std::ofstream(dir.file("junk.wav")) << "junk";
    slots[0].file_path = dir.file("junk.wav");
    testing::internal::CaptureStderr();
    engine.play_or_stop_slot_preview(0, slots, {}, 1.0f, services);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), ::testing::StartsWith("[quibex] preview decode \""));
}

TEST_F(PreviewTest, SlotPreviewPlaysInToOutAtMasterVolumeWithoutMetering) {
    meta(2).in_marker_secs = 5.0f;
    meta(2).out_marker_secs = 12.0f;
    // In at 5 s and out at 12 s leave 7 s to play.
    engine.play_or_stop_slot_preview(2, slots, {}, 0.5f, services);
    ASSERT_TRUE(engine.slot_preview.has_value());
    EXPECT_EQ(engine.slot_preview_button, 2u);
    EXPECT_EQ(*engine.slot_preview->end_time, 7s);
    EXPECT_EQ(engine.slot_preview->elapsed_secs(), 0.0f);
    auto out = render(7.5);
    // Halving a float of this size is exact, so the scaled samples can still be compared for
    // equality.
    EXPECT_EQ(sample(out, 0.0), at(5.0) * 0.5f);
    EXPECT_EQ(sample(out, 6.999), at(11.999) * 0.5f);
    EXPECT_EQ(sample(out, 7.2), 0.0f);
    // The preview was audible at half volume, yet the meter saw nothing: slot previews bypass the
    // output meters.
    EXPECT_EQ(read_meter(engine.meters[0].get()).peak, 0.0f);

    // A stop-all slot does nothing and the running preview keeps playing.
    slots[6].button_function = ButtonFunction::StopAll;
    engine.play_or_stop_slot_preview(6, slots, {}, 1.0f, services);
    EXPECT_EQ(engine.slot_preview_button, 2u);
    engine.play_or_stop_slot_preview(2, slots, {}, 1.0f, services);
    EXPECT_FALSE(engine.slot_preview.has_value());
}

TEST_F(PreviewTest, SlotPreviewEdgePointsFadesAndPlaylists) {
    meta(1).in_marker_secs = 12.0f;
    meta(1).out_marker_secs = 5.0f;
    engine.play_or_stop_slot_preview(1, slots, {}, 1.0f, services);
    EXPECT_EQ(*engine.slot_preview->end_time, 5s) << "in after out: the in point is ignored";

    // An out point beyond the file is cut to its length, as in the editor preview.
    meta(3).out_marker_secs = 90.0f;
    slots[3].fade_in_secs = 1.0f;
    engine.play_or_stop_slot_preview(3, slots, {}, 1.0f, services);
    EXPECT_EQ(engine.slot_preview_button, 3u) << "another slot replaces the preview at once";
    EXPECT_EQ(*engine.slot_preview->end_time, 60s);
    // The level is already 0 right after the press, before anything is rendered, so the first
    // samples cannot come out at full volume.
    EXPECT_EQ(engine.slot_preview->volume->load(), 0.0f) << "a fade-in starts silent";

    quibex_core::playlist::PlaylistData list;
    list.id = 7;
    list.tracks = {path};
    // With no file of its own, the slot takes its audio from the linked playlist, found by id in
    // the list passed to the call.
    slots[4].file_path.reset();
    slots[4].playlist_id = 7;
    engine.play_or_stop_slot_preview(4, slots, {list}, 1.0f, services);
    EXPECT_EQ(engine.slot_preview_button, 4u);
    // The track's length is cached for the track; the playlist slot does not take it as its own.
    EXPECT_EQ(cached.back(), std::make_pair(path, 60.0));
    EXPECT_FALSE(slots[4].duration.has_value());
    list.tracks.clear();
    engine.play_or_stop_slot_preview(5, slots, {list}, 1.0f, services);
    slots[5].file_path.reset();
    slots[5].playlist_id = 7;
    engine.play_or_stop_slot_preview(5, slots, {list}, 1.0f, services);
    EXPECT_FALSE(engine.slot_preview.has_value()) << "an empty linked playlist plays nothing";
}

}  // namespace
