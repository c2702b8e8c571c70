// The exact cart records of a looping clip and of a playing playlist, read through
// get_cart_status and get_all_active_carts while the show runs on the injected manual clock:
// every time value follows from the clock, so each is checked to the float.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>

#include "command_fixture.hpp"
#include "quibex_core/regular_file.hpp"

namespace commandtest {
namespace {

namespace qp = quibex_core::playlist;

class CartStatus : public CommandFixture {
protected:
    // Engine steps of 10 ms: a pass, 10 ms of audio, 10 ms of clock (as the engine tests run).
    void run_ms(std::size_t ms) {
        for (std::size_t t = 0; t < ms; t += 10) {
            lock()->tick_playback();
            render(480);
            advance_ms(10);
        }
        lock()->tick_playback();
    }
    cmd::CartStatusInfo strip_a() { return cmd::get_cart_status(handle).at(0); }
    void fire(std::size_t slot) { ok("play_or_stop_nonblocking_with_source", "{\"slot\":" + std::to_string(slot) + "}"); }
    // Slot 0: a 3 s clip with its out point at 2.5 s, a 1 s fade-out, a skip block 1.5..1.7 s
    // and the loop "loop-7" over 0.5..1.0 s, left by "Stop" (stop at the fade's end).
    static qb::SessionData looping_clip(const std::string& path) {
        qb::SessionData s = project_with({path});
        qb::ClipPlaybackEditor ed;
        ed.out_marker_secs = 2.5f;
        qb::SkipBlock skip;
        skip.id = "skip-1";
        skip.start_secs = 1.5f;
        skip.end_secs = 1.7f;
        ed.skip_blocks.push_back(skip);
        qb::LoopBlock loop;
        loop.id = "loop-7";
        loop.start_secs = 0.5f;
        loop.end_secs = 1.0f;
        loop.exit_action = qb::LoopExitAction::stop_at_fade_end();
        ed.loop_blocks.push_back(loop);
        s.buttons[0].editor_metadata = ed;
        s.buttons[0].gang_id = "GNG:004";
        s.buttons[0].fade_out_secs = 1.0f;
        return s;
    }
    // Slot 0 plays playlist 3 "Walk-in" of three tracks: 0.2 s, 0.3 s and 0.4 s (their paths).
    std::array<std::string, 3> launch_walk_in() {
        const std::array<std::string, 3> tracks{clip("a.wav", 0.125f, 0.2), clip("b.wav", 0.25f, 0.3),
                                                clip("c.wav", 0.5f, 0.4)};
        qb::SessionData s = project_with({clip("own.wav", 0.9f, 1.0)});
        s.buttons[0].playlist_id = 3;
        qp::PlaylistData pl;
        pl.id = 3;
        pl.name = "Walk-in";
        pl.tracks = {tracks[0], tracks[1], tracks[2]};
        pl.mode = qp::PlaylistMode::Sequential;
        s.playlists.push_back(pl);
        launch(s);
        return tracks;
    }
};

TEST_F(CartStatus, ALoopingClipCountsToItsLoopThenShowsTheLoopAndItsExit) {
    launch(looping_clip(clip("loop.wav", 0.25f, 3.0)));
    fire(0);
    run_ms(200);

    // Before the loop: time to the loop start, and the time to the out point less the skip.
    cmd::CartStatusInfo c = strip_a();
    EXPECT_TRUE(c.is_active);
    EXPECT_EQ(c.letter, "A");
    EXPECT_EQ(c.button_index, 0u);
    EXPECT_EQ(c.button_name, "Clip 1");
    EXPECT_EQ(c.gang_id, "GNG:004");
    EXPECT_EQ(c.stack_count, 1u);
    EXPECT_FLOAT_EQ(c.elapsed_secs, 0.2f);
    EXPECT_FALSE(c.in_loop);
    EXPECT_FALSE(c.is_warning);
    EXPECT_EQ(c.phase_label, "Time to Loop");
    ASSERT_TRUE(c.phase_countdown_secs);
    EXPECT_FLOAT_EQ(*c.phase_countdown_secs, 0.3f);
    ASSERT_TRUE(c.remaining_secs);
    EXPECT_FLOAT_EQ(*c.remaining_secs, 2.5f - 0.2f - 0.2f);
    EXPECT_EQ(c.loop_label, "7");
    EXPECT_FALSE(c.is_playlist);
    EXPECT_FALSE(c.track_number);
    EXPECT_FALSE(c.playlist_remaining_secs);

    // In the loop at 0.7 s: to the boundary at 1.0 s, plus the tail after the loop to the out
    // point (1.5 s) less the skipped 0.2 s.
    run_ms(500);
    c = strip_a();
    EXPECT_FLOAT_EQ(c.elapsed_secs, 0.7f);
    EXPECT_TRUE(c.in_loop);
    EXPECT_FALSE(c.is_warning);
    EXPECT_EQ(c.phase_label, "IN LOOP (Stop)");
    ASSERT_TRUE(c.phase_countdown_secs);
    EXPECT_FLOAT_EQ(*c.phase_countdown_secs, 0.3f);
    ASSERT_TRUE(c.remaining_secs);
    EXPECT_FLOAT_EQ(*c.remaining_secs, 0.3f + 1.5f - 0.2f);

    // One pass later (1.4 s) the loop goes round: 0.1 s to the boundary at 1.5 s.
    run_ms(700);
    c = strip_a();
    EXPECT_TRUE(c.in_loop);
    ASSERT_TRUE(c.phase_countdown_secs);
    EXPECT_NEAR(*c.phase_countdown_secs, 0.1f, 1e-5f);
    EXPECT_NEAR(*c.remaining_secs, 0.1f + 1.3f, 1e-5f);

    // A second trigger arms the loop's exit: a fading exit is under way at once.
    fire(0);
    c = strip_a();
    EXPECT_EQ(c.phase_label, "Exiting Loop (Stop)");
    EXPECT_TRUE(c.in_loop);
    EXPECT_NEAR(*c.phase_countdown_secs, 0.1f, 1e-5f);

    // The active list carries the same record (letter A), and the strip's other outputs idle.
    const auto active = cmd::get_all_active_carts(handle);
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0], c);
    const auto strip = cmd::get_cart_status(handle);
    ASSERT_GE(strip.size(), 2u);
    EXPECT_EQ(strip[1].phase_label, "Idle");
}

TEST_F(CartStatus, APlaylistShowsItsTrackPositionAndWhatIsLeftOfTheList) {
    launch_walk_in();
    // The scan puts every track's length in the duration cache, from which the list's
    // remaining time takes the tracks that have not been queued yet.
    cmd::scan_missing_durations(handle, services);
    fire(0);
    run_ms(100);

    cmd::CartStatusInfo c = strip_a();
    EXPECT_TRUE(c.is_playlist);
    EXPECT_EQ(c.playlist_name, "Walk-in");
    EXPECT_EQ(c.track_number, 1u);
    EXPECT_EQ(c.track_total, 3u);
    EXPECT_EQ(c.current_track_name, "a.wav");
    EXPECT_FLOAT_EQ(c.elapsed_secs, 0.1f);
    ASSERT_TRUE(c.playlist_remaining_secs);
    EXPECT_FLOAT_EQ(*c.playlist_remaining_secs, 0.1f + 0.3f + 0.4f);
    EXPECT_EQ(c.phase_label, "");
    EXPECT_FALSE(c.in_loop);

    // Into the second track, at 0.25 s. The pass that finds the first track's end (the one at
    // 0.21 s, one step after the audio joined) starts the second track's time.
    run_ms(150);
    c = strip_a();
    EXPECT_EQ(c.track_number, 2u);
    EXPECT_EQ(c.track_total, 3u);
    EXPECT_EQ(c.current_track_name, "b.wav");
    ASSERT_TRUE(c.playlist_remaining_secs);
    EXPECT_FLOAT_EQ(c.elapsed_secs, 0.04f);
    EXPECT_FLOAT_EQ(*c.playlist_remaining_secs, (0.3f - 0.04f) + 0.4f);
    EXPECT_EQ(cmd::get_all_active_carts(handle).at(0), c);

    // The third track at 0.6 s, started by the pass at 0.51 s.
    run_ms(350);
    c = strip_a();
    EXPECT_EQ(c.track_number, 3u);
    EXPECT_EQ(c.current_track_name, "c.wav");
    EXPECT_FLOAT_EQ(c.elapsed_secs, 0.09f);
    EXPECT_FLOAT_EQ(*c.playlist_remaining_secs, 0.4f - 0.09f);
    ASSERT_TRUE(c.remaining_secs);  // the instance's own time: what is left of this track
    EXPECT_FLOAT_EQ(*c.remaining_secs, 0.4f - 0.09f);
}

// The strip is built under the state lock on every pass: it goes by the lengths the playlist
// knows and never looks at a track's file (on a share that stopped answering, that look would
// hold the lock), even for tracks whose length nobody knows yet.
TEST_F(CartStatus, APlaylistsStripLooksAtNoFile) {
    const auto tracks = launch_walk_in();
    fire(0);
    run_ms(50);

    std::atomic<int> looks{0};
    quibex_core::regular_file::set_open_hook([&](const std::filesystem::path& p) {
        if (p == tracks[1] || p == tracks[2]) ++looks;
    });
    const cmd::CartStatusInfo c = strip_a();
    quibex_core::regular_file::set_open_hook(nullptr);
    EXPECT_EQ(looks.load(), 0);
    EXPECT_TRUE(c.is_playlist);
    EXPECT_TRUE(c.playlist_remaining_secs);
}

// A plain clip of 6 s warns while less than 5 s and more than 0 s are left.
TEST_F(CartStatus, APlainClipWarnsInItsLastFiveSeconds) {
    launch(project_with({clip("six.wav", 0.25f, 6.0)}));
    fire(0);
    run_ms(1000);
    cmd::CartStatusInfo c = strip_a();
    ASSERT_TRUE(c.remaining_secs);
    EXPECT_FLOAT_EQ(*c.remaining_secs, 5.0f);
    EXPECT_FALSE(c.is_warning);
    EXPECT_EQ(c.phase_label, "");
    EXPECT_EQ(c.phase_countdown_secs, c.remaining_secs);
    EXPECT_FALSE(c.loop_label);
    run_ms(100);
    c = strip_a();
    EXPECT_FLOAT_EQ(*c.remaining_secs, 4.9f);
    EXPECT_TRUE(c.is_warning);
    ASSERT_TRUE(c.duration_secs);
    EXPECT_FLOAT_EQ(*c.duration_secs, 6.0f);
}

}  // namespace
}  // namespace commandtest
