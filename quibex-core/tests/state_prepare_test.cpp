// Preparing an instance from a playlist, speed and the duration cache, and loading files
// into slots.

#include <gtest/gtest.h>

#include "quibex_core/playback/probe.hpp"
#include "state_fixtures.hpp"
#include "unplayable_fixtures.hpp"

namespace statetest {
namespace {

class Prepare : public ShowFixture {};

// The project's playlist 7, "Walk-in", of these tracks.
void add_walk_in(qb::SessionData& s, decltype(quibex_core::playlist::PlaylistData::tracks) tracks) {
    quibex_core::playlist::PlaylistData pl;
    pl.id = 7;
    pl.name = "Walk-in";
    pl.tracks = std::move(tracks);
    s.playlists.push_back(std::move(pl));
}

TEST_F(Prepare, PlaylistSlotsPlayTheirFirstAvailableTrackNeverTheirOwnFile) {
    const auto own = clip("own.wav", 0.5f, 1.0);
    const auto t1 = (dir.path() / "missing.wav").string();
    const auto t2 = clip("t2.wav", 0.25f, 1.0);
    auto s = project_with({own, own});
    qb::ClipPlaybackEditor ed;
    ed.speed = 1.5f;  // a playlist ignores the clip's speed
    ed.in_marker_secs = 0.25f;
    s.buttons[0].editor_metadata = ed;
    s.buttons[0].playlist_id = 7;
    s.buttons[1].playlist_id = 8;  // no such playlist
    add_walk_in(s, {t1, t2});
    start(s);
    state->missing_media.insert(t1);

    state->play_or_stop_with_source_inner(1, qs::TriggerSource::Ui, 0);
    EXPECT_TRUE(state->cart_a.empty());

    state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    ASSERT_EQ(state->cart_a.size(), 1u);
    const auto& c = state->cart_a[0];
    ASSERT_TRUE(c.playlist.has_value());
    const auto& rt = std::any_cast<const quibex_core::playlist::PlaylistRuntimeState&>(*c.playlist);
    EXPECT_EQ(rt.current_index, 1u);
    EXPECT_FLOAT_EQ(c.state.speed, 1.0f);
    EXPECT_FLOAT_EQ(c.state.start_offset_secs, 0.25f);
    EXPECT_EQ(state->playback_audit_log.back().playlist_id, 7u);
    EXPECT_FLOAT_EQ(render(1)[0], 0.25f);
    // The track's duration went into the database cache, not into the slot: the slot's own
    // file keeps its length (the slot shows its playlist's running time, not a track's).
    state->flush_disk_writes();
    EXPECT_NEAR(*state->db.get_cached_duration(t2), 1.0, 1e-9);
}

TEST_F(Prepare, APlaylistSlotNeverTakesItsTracksLengthAsItsOwn) {
    const auto t1 = clip("t1.wav", 0.25f, 1.0);
    const auto t2 = clip("t2.wav", 0.25f, 2.0);
    auto s = project_with({t1});
    s.buttons[0].file_path.reset();
    s.buttons[0].playlist_id = 7;
    add_walk_in(s, {t1, t2});
    start(s);
    ASSERT_FALSE(state->buttons[0].duration.has_value());
    state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    ASSERT_EQ(state->cart_a.size(), 1u);
    EXPECT_FALSE(state->buttons[0].duration.has_value()) << "the first track's 1 s is not the slot's";
}

TEST_F(Prepare, SpeedIsClampedAndMovesTheClock) {
    auto s = project_with({clip("a.wav", 0.5f, 4.0)});
    qb::ClipPlaybackEditor ed;
    ed.speed = 3.0f;
    s.buttons[0].editor_metadata = ed;
    start(s);
    state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    const auto& c = state->cart_a.at(0);
    EXPECT_FLOAT_EQ(c.state.speed, 2.0f);
    advance_ms(500);
    EXPECT_NEAR(c.state.elapsed_secs(), 1.0f, 1e-6);
}

TEST_F(Prepare, LoadingAFileNamesTheSlotAfterItsStem) {
    start(project_with({}));
    const auto wav = clip("Opening Theme.wav", 0.1f, 0.5);
    state->buttons[2].button_function = qb::ButtonFunction::StopAll;
    state->buttons[2].color = {9, 9, 9};
    state->buttons[2].editor_metadata = qb::ClipPlaybackEditor{};
    state->load_file_into_button(2, wav);
    const auto& b = state->buttons[2];
    EXPECT_EQ(b.name, "Opening Theme");
    EXPECT_EQ(b.button_function, qb::ButtonFunction::Clip);
    EXPECT_EQ(b.color, qb::kDefaultColor);  // an action slot becoming a clip loses its colour
    EXPECT_FALSE(b.editor_metadata);
    EXPECT_NEAR(std::chrono::duration<double>(*b.duration).count(), 0.5, 1e-9);
    state->flush_disk_writes();  // the cache is written by the disk writer, off the lock
    ASSERT_TRUE(state->db.get_cached_duration(wav));
    EXPECT_NEAR(*state->db.get_cached_duration(wav), 0.5, 1e-9);

    state->load_file_into_button(3, (dir.path() / ".wav").string());
    EXPECT_EQ(state->buttons[3].name, ".wav");
    state->load_file_into_button(4, (dir.path() / "sub" / "..").string());
    EXPECT_EQ(state->buttons[4].name, "Clip");
    state->load_file_into_button(500, wav);  // out of range: nothing
}

// A file whose container claims more than decodes (the first half of an MP3 still states the
// whole length): the length measured when it came in is the slot's and the playing clip's,
// for as long as the file is the one it was measured on.
TEST_F(Prepare, TheMeasuredLengthStandsOverTheContainersClaimWhileTheFileIsUnchanged) {
    const auto mp3 = unplayable::write_cut_mp3(dir.path());
    ASSERT_FALSE(mp3.half.empty());
    auto probe = quibex_core::playback::probe_playable(mp3.half);
    ASSERT_TRUE(probe) << probe.error();
    const double real = quibex_core::playback::duration_secs(probe.value().duration());
    ASSERT_NEAR(real, 1.99, 0.05);
    start(project_with({}));
    state->load_file_into_button(0, mp3.half, probe.value().duration());
    EXPECT_NEAR(std::chrono::duration<double>(*state->buttons[0].duration).count(), real, 1e-6);
    EXPECT_NEAR(state->db.get_cached_duration(mp3.half).value_or(0), real, 1e-6);

    auto end_of_start = [&] {
        advance_ms(500);  // past the debounce of the start before
        state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
        EXPECT_EQ(state->cart_a.size(), 1u);
        const auto end = state->cart_a.empty() ? std::nullopt : state->cart_a[0].state.end_time;
        state->stop_all_with_source_impl(qs::TriggerSource::Ui, "test", false);
        state->cart_a.clear();
        return end ? std::chrono::duration<double>(*end).count() : -1.0;
    };
    EXPECT_NEAR(end_of_start(), real, 1e-3);
    EXPECT_NEAR(std::chrono::duration<double>(*state->buttons[0].duration).count(), real, 1e-6);

    // The whole file written over it: the measure no longer describes it, its claim is read.
    std::filesystem::copy_file(mp3.whole, mp3.half, std::filesystem::copy_options::overwrite_existing);
    EXPECT_NEAR(end_of_start(), 4.05, 0.02);
}

}  // namespace
}  // namespace statetest
