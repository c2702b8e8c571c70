// The crossfaded loop buffer and the first loop of a playing instance.

#include <gtest/gtest.h>

#include <sys/inotify.h>
#include <unistd.h>

#include <cmath>

#include "state_fixtures.hpp"

namespace statetest {
namespace {

using audio_fixtures::ramp_value;

qb::LoopBlock block(float start, float end, float crossfade, std::string id = "L1") {
    qb::LoopBlock b;
    b.id = std::move(id);
    b.start_secs = start;
    b.end_secs = end;
    b.crossfade_secs = crossfade;
    return b;
}

TEST(LoopCrossfade, LengthIsBoundedByTenSecondsAndHalfTheLoop) {
    EXPECT_FALSE(qs::loop_crossfade_secs(block(0, 4, 0)));
    EXPECT_FALSE(qs::loop_crossfade_secs(block(0, 4, -1)));
    EXPECT_FALSE(qs::loop_crossfade_secs(block(0, 4, NAN)));
    EXPECT_FALSE(qs::loop_crossfade_secs(block(0, 4, INFINITY)));
    EXPECT_FALSE(qs::loop_crossfade_secs(block(1.0f, 1.02f, 0.5f)));  // a loop of 0.02 s never gets one
    EXPECT_FALSE(qs::loop_crossfade_secs(block(2, 1, 0.5f)));
    EXPECT_FLOAT_EQ(*qs::loop_crossfade_secs(block(0, 60, 20)), 10.0f);
    EXPECT_FLOAT_EQ(*qs::loop_crossfade_secs(block(0, 6, 5)), 2.99f);
}

class LoopBuffer : public ShowFixture {
protected:
    void SetUp() override {
        path = (dir.path() / "ramp.wav").string();
        audio_fixtures::write_wav_f32(path, 2, 44100, audio_fixtures::ramp_signal(44100 * 3, 2));
        start(project_with({path}));
    }
    std::string path;
};

TEST_F(LoopBuffer, TailIsCrossfadedIntoHeadAtEqualPower) {
    auto buf = state->ensure_loop_xfade_buffer(0, block(0.5f, 2.5f, 0.5f), path);
    ASSERT_TRUE(buf);
    EXPECT_EQ(buf->channels, 2);
    EXPECT_EQ(buf->sample_rate, 44100u);
    const std::size_t n = 88200, o = 22050, head0 = 22050;  // the region starts at frame 22050
    ASSERT_EQ(buf->samples->size(), (n - o) * 2);
    EXPECT_FLOAT_EQ(buf->duration_secs, 1.5f);
    for (std::size_t h : {std::size_t{0}, std::size_t{100}, o - 1}) {
        const float theta = ((static_cast<float>(h) + 0.5f) / static_cast<float>(o)) * 1.5707964f;
        for (std::size_t c = 0; c < 2; ++c) {
            const float tail = ramp_value(head0 + n - o + h, c), head = ramp_value(head0 + h, c);
            EXPECT_FLOAT_EQ((*buf->samples)[h * 2 + c], tail * std::cos(theta) + head * std::sin(theta));
        }
    }
    // After the crossfade the region's own frames follow.
    EXPECT_FLOAT_EQ((*buf->samples)[o * 2 + 1], ramp_value(head0 + o, 1));
    EXPECT_FLOAT_EQ(buf->samples->back(), ramp_value(head0 + n - o - 1, 1));
}

TEST_F(LoopBuffer, NearlyTheSameRegionReusesTheCachedBuffer) {
    auto first = state->ensure_loop_xfade_buffer(0, block(0.5f, 2.5f, 0.5f), path);
    EXPECT_EQ(state->ensure_loop_xfade_buffer(0, block(0.5004f, 2.5f, 0.5f), path), first);
    auto rebuilt = state->ensure_loop_xfade_buffer(0, block(0.501f, 2.5f, 0.5f), path);
    ASSERT_TRUE(rebuilt);
    EXPECT_NE(rebuilt, first);
    EXPECT_EQ(state->loop_xfade_cache.size(), 1u);  // one entry per slot and file, replaced
}

TEST_F(LoopBuffer, AFailedBuildSaysSoAndCachesNothing) {
    testing::internal::CaptureStderr();
    // Three frames before the end of the file: too few to crossfade.
    const float start = static_cast<float>(44100 * 3 - 3) / 44100.0f;
    EXPECT_FALSE(state->ensure_loop_xfade_buffer(0, block(start, start + 1.0f, 0.1f), path));
    EXPECT_FALSE(state->ensure_loop_xfade_buffer(1, block(0, 1, 0.1f), (dir.path() / "none.wav").string()));
    const auto err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[quibex] loop crossfade buffer build failed for \"" + path + "\" (3.000..4.000 +0.100s); "
                       "looping without crossfade\n"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("none.wav\" (0.000..1.000 +0.100s)"), std::string::npos) << err;
    EXPECT_TRUE(state->loop_xfade_cache.empty());
}

class FirstLoop : public ShowFixture {
protected:
    // A show whose first slot plays a 3 s ramp with `loop` as its one loop block; the ramp's path.
    std::string start_looping(const qb::LoopBlock& loop) {
        const std::string path = (dir.path() / "ramp48.wav").string();
        audio_fixtures::write_wav_f32(path, 2, kRate, audio_fixtures::ramp_signal(kRate * 3, 2));
        auto s = project_with({path});
        qb::ClipPlaybackEditor ed;
        ed.loop_blocks.push_back(loop);
        s.buttons[0].editor_metadata = ed;
        start(s);
        return path;
    }
};

TEST_F(FirstLoop, LeadInThenTheCrossfadedBufferJoinSeamlessly) {
    const std::string path = start_looping(block(0.5f, 1.5f, 0.1f));
    state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    ASSERT_EQ(state->cart_a.size(), 1u);
    const auto& c = state->cart_a[0];
    EXPECT_EQ(c.loop_block_id, "L1");
    EXPECT_EQ(c.state.sink->len(), 2u);  // lead-in with the first pass, then the buffer
    ASSERT_TRUE(c.state.loop_len_secs);
    EXPECT_NEAR(*c.state.loop_len_secs, 0.9f, 1e-6);
    EXPECT_NEAR(*c.state.loop_intro_secs, 1.4f, 1e-6);
    EXPECT_FLOAT_EQ(*c.state.loop_start_secs, 0.5f);

    // The lead-in ends at frame 1.4 s; the buffer's first frame mixes the loop's tail (from
    // 1.4 s) into its head (from 0.5 s).
    const std::size_t lead = 67200, o = 4800;
    auto out = render(lead + 2);
    EXPECT_FLOAT_EQ(out[(lead - 1) * 2], ramp_value(lead - 1, 0));
    const float theta = (0.5f / static_cast<float>(o)) * 1.5707964f;
    EXPECT_FLOAT_EQ(out[lead * 2],
                    ramp_value(lead, 0) * std::cos(theta) + ramp_value(24000, 0) * std::sin(theta));
}

// The first fire is the one made on air: the buffer is built when the project is opened and
// when the loop changes, so the fire finds it and builds nothing; a slot that plays something
// else lets its buffer go.
TEST_F(FirstLoop, TheCrossfadeBufferIsReadyBeforeTheFirstFireAndFollowsTheSlot) {
    const std::string a = (dir.path() / "a.wav").string(), b = (dir.path() / "b.wav").string();
    audio_fixtures::write_wav_f32(a, 2, kRate, audio_fixtures::ramp_signal(kRate * 3, 2));
    audio_fixtures::write_wav_f32(b, 1, kRate, audio_fixtures::ramp_signal(kRate * 2, 1));
    auto s = project_with({a, b, a});
    auto loop = [&](std::size_t slot, qb::LoopBlock l) {
        qb::ClipPlaybackEditor ed;
        ed.loop_blocks.push_back(std::move(l));
        s.buttons[slot].editor_metadata = ed;
    };
    loop(0, block(0.5f, 1.5f, 0.1f));
    loop(1, block(0.2f, 1.2f, 0.2f));
    loop(2, block(0.5f, 1.5f, 0.0f));  // no crossfade: nothing to build
    start(s);
    state->tick_playback();
    ASSERT_EQ(state->loop_xfade_cache.size(), 2u);
    const auto ready = state->cached_loop_xfade_buffer(0, block(0.5f, 1.5f, 0.1f), a);
    ASSERT_TRUE(ready);
    EXPECT_TRUE(state->cached_loop_xfade_buffer(1, block(0.2f, 1.2f, 0.2f), b));

    state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    ASSERT_EQ(state->cart_a.size(), 1u);
    EXPECT_EQ(state->loop_xfade_cache.at({0, a}).buffer, ready);  // used, not built again

    // An edited loop gets its new buffer before it is fired; a slot cleared lets its buffer go.
    state->stop_all_with_source_impl(qs::TriggerSource::Ui, "stop_all", false);
    state->buttons[1].editor_metadata->loop_blocks[0] = block(0.3f, 1.2f, 0.2f);
    state->buttons[0].file_path.reset();
    state->save_session();
    state->tick_playback();
    EXPECT_TRUE(state->cached_loop_xfade_buffer(1, block(0.3f, 1.2f, 0.2f), b));
    EXPECT_FALSE(state->loop_xfade_cache.contains({0, a}));
    EXPECT_EQ(state->loop_xfade_cache.size(), 1u);
}

TEST_F(FirstLoop, AClipWhoseInPointLiesInsideTheLoopStartsAtTheLoopStart) {
    const std::string path = (dir.path() / "ramp48.wav").string();
    audio_fixtures::write_wav_f32(path, 2, kRate, audio_fixtures::ramp_signal(kRate * 3, 2));
    auto s = project_with({path, path});
    qb::ClipPlaybackEditor ed;
    ed.in_marker_secs = 1.0f;
    ed.loop_blocks.push_back(block(0.5f, 1.5f, 0.0f));
    s.buttons[0].editor_metadata = ed;
    qb::ClipPlaybackEditor backwards;
    backwards.loop_blocks.push_back(block(1.5f, 0.5f, 0.0f));  // ignored: plays straight through
    s.buttons[1].editor_metadata = backwards;
    start(s);
    state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    const auto& c = state->cart_a.at(0);
    // The loop start is raised to the in point, so the clip starts there and loops 1.0..1.5.
    EXPECT_FLOAT_EQ(c.state.start_offset_secs, 1.0f);
    EXPECT_FLOAT_EQ(*c.state.loop_len_secs, 0.5f);
    EXPECT_FLOAT_EQ(render(1)[0], ramp_value(48000, 0));

    state->play_or_stop_with_source_inner(1, qs::TriggerSource::Ui, 0);
    const auto& d = state->cart_a.at(1);
    EXPECT_FALSE(d.state.loop_len_secs);
    EXPECT_FALSE(d.loop_block_id);
}

// A plain pass is served from memory: the buffer holds exactly what reading the segment from
// the file gives (fade-in included), and passes keep coming once the file is gone.
TEST_F(FirstLoop, PlainPassesAreDecodedOnceAndQueuedFromMemory) {
    const std::string path = start_looping(block(0.5f, 1.0f, 0.0f));

    auto pass = state->ensure_loop_pass_buffer(0, path, 0.5f, 0.5f, 0.005f);
    ASSERT_TRUE(pass);
    auto chain = quibex_core::playback::build_segment_chain(path, 1.0f, 0.5f, 0.5f, 0.005f, 1.0f);
    ASSERT_TRUE(chain);
    std::vector<float> expected(kRate * 2);
    expected.resize(chain->read(expected.data(), expected.size()));
    EXPECT_EQ(*pass->samples, expected);
    EXPECT_EQ(expected.size(), 24000u * 2);
    EXPECT_EQ(expected[0], 0.0f);  // the fade-in's first frame
    EXPECT_FALSE(state->ensure_loop_pass_buffer(0, path, 0.5f, 30.5f, 0.005f));  // too long to hold

    state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    ASSERT_EQ(state->cart_a.size(), 1u);
    std::vector<float> left;  // channel 0 from the start
    auto step = [&] {
        state->tick_playback();
        auto out = render(480);
        for (std::size_t i = 0; i < 480; ++i) left.push_back(out[i * 2]);
        advance_ms(10);
    };
    for (int i = 0; i < 80; ++i) step();  // the first pass is queued at 0.77 s
    ASSERT_EQ(state->cart_a.at(0).loop_pass_count, 1u);
    std::filesystem::remove(path);
    for (int i = 0; i < 100; ++i) step();
    EXPECT_EQ(state->cart_a.at(0).loop_pass_count, 3u);
    // The pass queued after the file went plays from 1.5 s: its fade-in, then the ramp from 0.5 s.
    EXPECT_FLOAT_EQ(left.at(72000), 0.0f);
    EXPECT_FLOAT_EQ(left.at(72000 + 240), ramp_value(24000 + 240, 0));
    EXPECT_FLOAT_EQ(left.at(72000 + 10000), ramp_value(24000 + 10000, 0));
    EXPECT_EQ(entries_of(qa::AuditEventKind::LoopPass).size(), 3u);
}

// A short loop is read from its file once: its first pass keeps its samples as it plays, and
// every later pass is queued from memory. The file is not opened again after the start.
TEST_F(FirstLoop, AShortLoopIsReadFromItsFileOnce) {
    const std::string path = start_looping(block(0.5f, 1.0f, 0.0f));

    const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(inotify_add_watch(watch, path.c_str(), IN_OPEN), 0);
    auto opens = [&] {
        int n = 0;
        alignas(inotify_event) char buf[4096];
        for (ssize_t got; (got = ::read(watch, buf, sizeof buf)) > 0;)
            for (ssize_t at = 0; at < got; at += static_cast<ssize_t>(sizeof(inotify_event)) +
                                                  reinterpret_cast<inotify_event*>(buf + at)->len)
                ++n;
        return n;
    };
    state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    ASSERT_EQ(state->cart_a.size(), 1u);
    EXPECT_GE(opens(), 1) << "the start opens the file";

    std::vector<float> left;  // channel 0 from the start
    for (int i = 0; i < 180; ++i) {
        state->tick_playback();
        auto out = render(480);
        for (std::size_t k = 0; k < 480; ++k) left.push_back(out[k * 2]);
        advance_ms(10);
    }
    EXPECT_EQ(state->cart_a.at(0).loop_pass_count, 3u);
    EXPECT_EQ(opens(), 0) << "the passes after the first are played from memory";
    ASSERT_TRUE(state->loop_pass_cache.contains({0, path}));
    // Each pass from memory is what reading it from the file gives: its short fade-in, then
    // the ramp from 0.5 s.
    for (std::size_t at : {48000u, 72000u}) {
        EXPECT_FLOAT_EQ(left.at(at), 0.0f);
        EXPECT_FLOAT_EQ(left.at(at + 240), ramp_value(24000 + 240, 0));
        EXPECT_FLOAT_EQ(left.at(at + 10000), ramp_value(24000 + 10000, 0));
    }
    ::close(watch);
}

// Passes are queued by the clock; when the output stops asking for audio (a server gone or
// hung) the clock runs on and nothing plays. Then only the next pass is queued, with its reader
// and buffers, rather than one more at every boundary; once the output asks again the loop
// plays on without a gap.
TEST_F(FirstLoop, AnOutputThatStopsAskingIsQueuedOnlyTheNextPass) {
    start_looping(block(0.5f, 1.0f, 0.0f));
    state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    ASSERT_EQ(state->cart_a.size(), 1u);
    std::vector<float> left;
    auto step = [&](bool output_asks) {
        state->tick_playback();
        if (output_asks) {
            auto out = render(480);
            for (std::size_t i = 0; i < 480; ++i) left.push_back(out[i * 2]);
        }
        advance_ms(10);
    };
    for (int i = 0; i < 100; ++i) step(true);
    const auto passes_before = state->cart_a.at(0).loop_pass_count;
    ASSERT_GE(passes_before, 1u);

    for (int i = 0; i < 1000; ++i) step(false);  // 10 s: twenty boundaries by the clock
    ASSERT_EQ(state->cart_a.size(), 1u);
    EXPECT_LE(state->cart_a[0].state.sink->len(), 2u);  // the pass that plays and the next
    EXPECT_LE(state->cart_a[0].loop_pass_count, passes_before + 2);

    const std::size_t resumed = left.size();
    for (int i = 0; i < 200; ++i) step(true);
    EXPECT_GE(state->cart_a.at(0).loop_pass_count, passes_before + 4) << "the loop goes on once the output asks";
    // Sound throughout: no 10 ms of silence (each pass's fade-in is 5 ms).
    for (std::size_t at = resumed; at + 480 <= left.size(); at += 480) {
        float peak = 0.0f;
        for (std::size_t i = at; i < at + 480; ++i) peak = std::max(peak, std::abs(left[i]));
        ASSERT_GT(peak, 0.0f) << "silent at " << (at - resumed) << " frames after the output asked again";
    }
}

}  // namespace
}  // namespace statetest
