// The engine pass over time: markers and skip blocks, loop passes and every loop exit (the
// rendered audio checked across each seam), gapless playlists, skips and totals.

#include <gtest/gtest.h>

#include <functional>

#include "state_fixtures.hpp"
#include "unplayable_fixtures.hpp"

namespace statetest {
namespace {

using audio_fixtures::ramp_value;
using qs::TriggerSource;
using Exit = qb::LoopExitAction;
namespace qp = quibex_core::playlist;

constexpr std::size_t kPerStep = 480;  // frames in one 10 ms engine step

class Engine : public ShowFixture {
protected:
    // A 3 s ramp clip (every frame distinct) in slot 0.
    void start_ramp_show(std::size_t slots = 1) {
        ramp = (dir.path() / "ramp.wav").string();
        audio_fixtures::write_wav_f32(ramp, 2, kRate, audio_fixtures::ramp_signal(kRate * 3, 2));
        start(project_with(std::vector<std::string>(slots, ramp)));
    }
    qb::ClipPlaybackEditor& editor(std::size_t slot) {
        auto& ed = state->buttons[slot].editor_metadata;
        if (!ed) ed.emplace();
        return *ed;
    }
    void fire(std::size_t slot, TriggerSource source = TriggerSource::Ui) {
        state->play_or_stop_with_source_inner(slot, source, 0);
    }
    // Runs the show in 10 ms engine steps: a pass, then 10 ms of audio and clock. `at` runs
    // before the pass of the step whose start time it names.
    std::vector<float> run(std::size_t steps, const std::function<void(std::size_t ms)>& at = nullptr) {
        std::vector<float> left;
        for (std::size_t s = 0; s < steps; ++s) {
            if (at) at(s * 10);
            state->tick_playback();
            auto out = render(kPerStep);
            for (std::size_t i = 0; i < kPerStep; ++i) left.push_back(out[i * 2]);
            advance_ms(10);
        }
        return left;
    }
    std::vector<std::string> messages(qa::AuditEventKind kind) const {
        std::vector<std::string> out;
        for (const auto* e : entries_of(kind)) out.push_back(e->message);
        return out;
    }
    std::string ramp;
};

// Media mapping of rendered audio: wall seconds [from, to) play media from `media`.
struct Piece {
    double from, to, media;
};

// Counts frames that differ from the mapping; the first 5 ms of each later piece is the
// appended segment's fade-in and is skipped. Past the last piece the output must be silent.
std::string check_pieces(const std::vector<float>& left, const std::vector<Piece>& pieces) {
    std::size_t bad = 0;
    std::string first;
    auto note = [&](std::size_t f, float got, float want) {
        if (bad++ == 0) first = "frame " + std::to_string(f) + ": " + std::to_string(got) + " want " + std::to_string(want);
    };
    std::size_t end_of_audio = 0;
    for (std::size_t p = 0; p < pieces.size(); ++p) {
        const auto from = static_cast<std::size_t>(pieces[p].from * kRate + 0.5);
        const auto to = std::min(left.size(), static_cast<std::size_t>(pieces[p].to * kRate + 0.5));
        const auto media = static_cast<std::size_t>(pieces[p].media * kRate + 0.5);
        for (std::size_t f = from + (p == 0 ? 0 : 240); f < to; ++f)
            if (left[f] != ramp_value(media + f - from, 0)) note(f, left[f], ramp_value(media + f - from, 0));
        end_of_audio = to;
    }
    for (std::size_t f = end_of_audio + 480; f < left.size(); ++f)
        if (left[f] != 0.0f) note(f, left[f], 0.0f);
    return bad == 0 ? std::string() : std::to_string(bad) + " frames off; first " + first;
}

TEST_F(Engine, MarkerRulesFireOnceInTheirWindowAndSkipBlocksJump) {
    start_ramp_show(3);
    auto& ed = editor(0);
    for (auto [id, at] : {std::pair{"early", 0.02f}, {"m1", 0.1f}, {"m2", 0.2f}}) {
        qb::PlaybackMarker m;
        m.id = id;
        m.position_secs = at;
        ed.markers.push_back(m);
    }
    qb::SkipBlock skip;
    skip.id = "s1";
    skip.start_secs = 0.3f;
    skip.end_secs = 1.2f;
    ed.skip_blocks.push_back(skip);
    qb::ButtonEventChain chain;
    chain.lockout_ms = 0;
    qb::EventRule every;  // answers every marker: leaves an audit entry each time
    every.id = "every";
    every.source = qb::EventSource::OnMarker;
    every.action = qb::EventAction::FireTarget;
    every.target = qb::EventTarget::event("EVN:050");
    qb::EventRule only_m2 = every;
    only_m2.id = "m2";
    only_m2.marker_id = "m2";
    only_m2.target = qb::EventTarget::button(2);
    chain.rules = {every, only_m2};
    state->buttons[0].event_chain = chain;
    state->buttons[2].gain = 0.0f;  // plays silently, so slot 0's audio can be checked

    fire(0);
    advance_ms(40);  // the first pass after the start only records where the clip is
    render(1920);
    std::size_t jumped_at = 0;
    auto left = run(33, [&](std::size_t ms) {
        if (!jumped_at && state->cart_a.at(0).state.start_offset_secs > 0.0f) jumped_at = ms;
    });
    // "early" (before the first pass) never fires; m1 and m2 fire once each, the marker exactly
    // at a pass's position included.
    EXPECT_EQ(entries_of(qa::AuditEventKind::EventTriggered).size(), 2u);
    EXPECT_EQ(playing(2), 1u);
    // The skip block's start was passed in the pass at 0.30 s: the clip jumped to 1.2 s.
    const auto& c = state->cart_a.at(0);
    EXPECT_FLOAT_EQ(c.state.start_offset_secs, 1.2f);
    ASSERT_GT(jumped_at, 0u);
    const std::size_t seam = (jumped_at - 10 - 40) * 48;  // the jump's audio starts in the pass before
    // The audio after the jump is the file from 1.2 s on (found within one pass of the seam).
    bool found = false;
    for (std::ptrdiff_t d = -960; d <= 960 && !found; ++d) {
        bool all = true;
        for (std::size_t j = 0; j < 100 && all; ++j)
            all = left.at(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(seam) + d) + 300 + j) ==
                  ramp_value(57600 + 300 + j, 0);
        found = all;
    }
    EXPECT_TRUE(found);
    // The clip's end is still the file's end: 1.8 s after the jump.
    ASSERT_TRUE(c.state.end_time);
    EXPECT_NEAR(quibex_core::playback::duration_secs(*c.state.end_time), 1.8, 1e-6);
}

TEST_F(Engine, AJumpInsideALoopingClipKeepsTheClipsRealEnd) {
    start_ramp_show();
    auto& ed = editor(0);
    qb::LoopBlock b;
    b.id = "L1";
    b.start_secs = 0.5f;
    b.end_secs = 1.0f;
    ed.loop_blocks.push_back(b);
    fire(0);
    run(70);
    state->jump_button_to_secs(0, 2.0f);
    const auto& c = state->cart_a.at(0);
    EXPECT_FALSE(c.state.loop_len_secs);
    // 1 s of the file is left after 2.0 s; the loop's timeline (1 s lead-in and pass) must
    // not cut it short.
    ASSERT_TRUE(c.state.end_time);
    EXPECT_NEAR(quibex_core::playback::duration_secs(*c.state.end_time), 1.0, 1e-6);
    auto left = run(60);
    EXPECT_EQ(playing(0), 1u);
    EXPECT_EQ(left[480 * 50], ramp_value(96000 + 480 * 50, 0));
}

TEST_F(Engine, LoopPassesAreQueuedShortlyBeforeEachBoundary) {
    start_ramp_show();
    qb::LoopBlock b;
    b.id = "L1";
    b.start_secs = 0.5f;
    b.end_secs = 1.0f;
    editor(0).loop_blocks.push_back(b);
    fire(0);
    std::vector<std::pair<std::size_t, std::uint32_t>> queued;  // ms, count
    run(200, [&](std::size_t ms) {
        if (!state->cart_a.empty() && state->cart_a[0].loop_pass_count != (queued.empty() ? 0 : queued.back().second))
            queued.push_back({ms, state->cart_a[0].loop_pass_count});
    });
    // Half a loop (0.25 s) before each boundary at 1.0, 1.5 and 2.0 s.
    ASSERT_GE(queued.size(), 3u);
    EXPECT_EQ(queued[0], (std::pair<std::size_t, std::uint32_t>{770, 1}));
    EXPECT_EQ(queued[1], (std::pair<std::size_t, std::uint32_t>{1270, 2}));
    const auto passes = entries_of(qa::AuditEventKind::LoopPass);
    ASSERT_FALSE(passes.empty());
    EXPECT_EQ(passes[0]->message, "loop pass queued");
    EXPECT_EQ(passes[0]->loop_count, 1u);
    EXPECT_FLOAT_EQ(*passes[0]->loop_entry_secs, 0.5f);
    EXPECT_FLOAT_EQ(*passes[0]->loop_exit_secs, 1.0f);
    EXPECT_EQ(passes[0]->source, "internal");
}

// Every exit action, armed at 0.8 s (after the second pass was queued), so the exit happens at
// the boundary at 1.5 s. Loop L1 is 0.5..1.0 s of a 3 s clip.
struct ExitCase {
    const char* name;
    Exit action;
    float fade_out_secs;
    bool second_loop;  // L2 at 2.0..2.5 s
    std::string message;
    std::uint32_t loop_count;
    std::vector<Piece> pieces;  // audio before 1.5 s is always lead-in, pass, pass
};

class LoopExits : public Engine, public ::testing::WithParamInterface<ExitCase> {};

TEST_P(LoopExits, EveryActionLeavesItsEntryAndItsSeam) {
    const ExitCase& tc = GetParam();
    start_ramp_show();
    state->buttons[0].fade_out_secs = tc.fade_out_secs;
    auto& ed = editor(0);
    qb::LoopBlock l1;
    l1.id = "L1";
    l1.start_secs = 0.5f;
    l1.end_secs = 1.0f;
    l1.exit_action = tc.action;
    ed.loop_blocks.push_back(l1);
    if (tc.second_loop) {
        qb::LoopBlock l2 = l1;
        l2.id = "L2";
        l2.start_secs = 2.0f;
        l2.end_secs = 2.5f;
        l2.exit_action = Exit::play_tail();
        ed.loop_blocks.push_back(l2);
    }
    qb::PlaybackMarker m;
    m.id = "M";
    m.position_secs = 2.2f;
    ed.markers.push_back(m);

    fire(0);
    auto left = run(360, [&](std::size_t ms) {
        if (ms == 800) {
            EXPECT_TRUE(state->arm_loop_exit_for_cart_a(0));
        }
    });
    const auto exits = entries_of(qa::AuditEventKind::LoopExit);
    ASSERT_EQ(exits.size(), 1u) << tc.name;
    EXPECT_EQ(exits[0]->message, tc.message);
    EXPECT_EQ(exits[0]->loop_count, tc.loop_count);
    EXPECT_FLOAT_EQ(*exits[0]->loop_entry_secs, 0.5f);
    EXPECT_FLOAT_EQ(*exits[0]->loop_exit_secs, 1.0f);
    if (!tc.pieces.empty()) {
        std::vector<Piece> all{{0.0, 1.0, 0.0}, {1.0, 1.5, 0.5}};
        all.insert(all.end(), tc.pieces.begin(), tc.pieces.end());
        if (tc.pieces.front().to <= 1.0) all = tc.pieces;  // cut short before the second pass
        EXPECT_EQ(check_pieces(left, all), "") << tc.name;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Actions, LoopExits,
    ::testing::Values(
        ExitCase{"tail", Exit::play_tail(), 0, false, "loop exit armed tail", 1, {{1.5, 3.5, 1.0}}},
        ExitCase{"tail_into_loop", Exit::play_tail(), 0, true, "loop exit play tail into loop L2", 0,
                 {{1.5, 2.5, 1.0}, {2.5, 3.0, 2.0}, {3.0, 3.5, 2.0}, {3.5, 4.0, 2.0}}},
        ExitCase{"cut", Exit::cut(), 0, false, "loop exit crash stop", 1, {{0.0, 0.8, 0.0}}},
        ExitCase{"stop", Exit::stop_in_loop(), 0, false, "loop exit stop", 1, {{1.5, 1.5, 1.0}}},
        ExitCase{"stop_with_fade", Exit::stop_in_loop(), 1.0f, false, "loop exit stop with fade", 2, {}},
        ExitCase{"fade_end", Exit::stop_at_fade_end(), 1.0f, false, "loop exit stop with fade", 1, {}},
        ExitCase{"fade_end_unfaded", Exit::stop_at_fade_end(), 0, false, "loop exit stop", 1, {{1.5, 1.5, 1.0}}},
        ExitCase{"marker", Exit::jump_to_marker("M"), 0, false, "loop exit jump to marker M", 1, {{1.5, 2.3, 2.2}}},
        ExitCase{"marker_into_loop", Exit::jump_to_marker("M"), 0, true, "loop exit jump to marker M into loop L2",
                 0, {{1.5, 1.8, 2.2}, {1.8, 2.3, 2.0}, {2.3, 2.8, 2.0}, {2.8, 3.3, 2.0}, {3.3, 4.0, 2.0}}},
        ExitCase{"marker_missing", Exit::jump_to_marker("Z"), 0, false,
                 "loop exit jump to marker Z (not found, stopped)", 1, {{1.5, 1.5, 1.0}}},
        ExitCase{"marker_pause", Exit::jump_to_marker_and_pause("M"), 0, false, "loop exit jump to marker M and pause",
                 1, {}},
        ExitCase{"marker_pause_missing", Exit::jump_to_marker_and_pause("Z"), 0, false,
                 "loop exit jump to marker Z and pause (not found, stopped)", 1, {{1.5, 1.5, 1.0}}},
        ExitCase{"loop", Exit::jump_to_loop("L2"), 0, true, "loop exit jump to loop L2", 0,
                 {{1.5, 2.0, 2.0}, {2.0, 2.5, 2.0}, {2.5, 3.0, 2.0}, {3.0, 3.5, 2.0}, {3.5, 4.0, 2.0}}},
        ExitCase{"loop_missing", Exit::jump_to_loop("L9"), 0, false, "loop exit jump to loop L9 (not found, stopped)",
                 1, {{1.5, 1.5, 1.0}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Engine, AFadedExitEndsTheClipWhenItsFadeEnds) {
    start_ramp_show();
    state->buttons[0].fade_out_secs = 1.0f;
    qb::LoopBlock l1;
    l1.id = "L1";
    l1.start_secs = 0.5f;
    l1.end_secs = 1.0f;
    l1.exit_action = Exit::stop_in_loop();
    editor(0).loop_blocks.push_back(l1);
    fire(0);
    run(100, [&](std::size_t ms) {
        if (ms == 800) state->release_loops_for_button(0);
    });
    EXPECT_FALSE(state->arm_loop_exit_for_cart_a(0));  // a second press during the fade does nothing
    run(90);
    EXPECT_EQ(playing(0), 0u);
    EXPECT_EQ(messages(qa::AuditEventKind::ClipStop), std::vector<std::string>{"clip finished"});
}

TEST_F(Engine, PausedAtTheMarkerAfterAJumpAndPauseExit) {
    start_ramp_show();
    qb::LoopBlock l1;
    l1.id = "L1";
    l1.start_secs = 0.5f;
    l1.end_secs = 1.0f;
    l1.exit_action = Exit::jump_to_marker_and_pause("M");
    auto& ed = editor(0);
    ed.loop_blocks.push_back(l1);
    qb::PlaybackMarker m;
    m.id = "M";
    m.position_secs = 2.2f;
    ed.markers.push_back(m);
    fire(0);
    auto left = run(200, [&](std::size_t ms) {
        if (ms == 800) state->arm_loop_exit_for_cart_a(0);
    });
    const auto& c = state->cart_a.at(0);
    EXPECT_TRUE(c.state.paused);
    EXPECT_FLOAT_EQ(c.state.paused_at_secs, 2.2f);
    EXPECT_EQ(left.back(), 0.0f);
}

TEST_F(Engine, ACrossfadedLoopEnteredFromAnInPointInsideItLoopsTheWholeBlock) {
    start_ramp_show();
    auto& ed = editor(0);
    ed.in_marker_secs = 0.75f;
    qb::LoopBlock l1;
    l1.id = "L1";
    l1.start_secs = 0.5f;
    l1.end_secs = 1.5f;
    l1.crossfade_secs = 0.1f;
    ed.loop_blocks.push_back(l1);
    fire(0);
    const auto& c0 = state->cart_a.at(0);
    // First pass 0.75..1.4, then buffer passes of the whole block less the crossfade.
    EXPECT_NEAR(*c0.state.loop_len_secs, 0.9f, 1e-5);
    EXPECT_NEAR(*c0.state.loop_intro_secs, 0.65f, 1e-5);
    auto left = run(250);
    EXPECT_EQ(state->cart_a.at(0).loop_pass_count, 2u);  // buffers queued before 1.55 s and 2.45 s
    // Each buffer pass starts exactly where the previous one ended: after the crossfade the
    // block's own frames follow at 0.65 + 0.1 (first buffer) and 1.55 + 0.1 (second).
    const std::size_t o = 4800;
    for (std::size_t start : {std::size_t{31200}, std::size_t{74400}})
        for (std::size_t h : {o, o + 1000, std::size_t{43199}})
            EXPECT_EQ(left[start + h], ramp_value(24000 + h, 0)) << start << " " << h;
}

// ---- playlists

class Playlists : public Engine {
protected:
    void start_playlist(std::vector<std::string> tracks, qp::PlaylistMode mode = qp::PlaylistMode::Sequential,
                        qp::PlaylistReplayAction on_replay = qp::PlaylistReplayAction::Stop) {
        auto s = project_with({clip("own.wav", 0.9f, 1.0)});
        s.buttons[0].playlist_id = 3;
        s.buttons[0].retrigger_mode = qb::RetriggerMode::PauseResume;
        qp::PlaylistData pl;
        pl.id = 3;
        pl.name = "Walk-in";
        for (auto& t : tracks) pl.tracks.push_back(t);
        pl.mode = mode;
        pl.on_replay = on_replay;
        s.playlists.push_back(pl);
        start(s);
    }
    std::size_t position() {
        return quibex_core::state::playlist_runtime(state->cart_a.at(0))->current_index;
    }
};

// Frames of `left` in [from, to) that are not `value`.
std::size_t off_value(const std::vector<float>& left, std::size_t from, std::size_t to, float value) {
    std::size_t n = 0;
    for (std::size_t f = from; f < to && f < left.size(); ++f) n += left[f] != value;
    return n;
}

TEST_F(Playlists, TracksJoinWithoutAGapAndTheListStartsAgain) {
    const auto a = clip("a.wav", 0.125f, 0.3), b = clip("b.wav", 0.25f, 0.3);
    start_playlist({a, b});
    fire(0);
    std::vector<std::size_t> positions;
    auto left = run(80, [&](std::size_t ms) {
        if (ms % 100 == 50) positions.push_back(position());
    });
    const std::size_t t = 14400;  // one track
    EXPECT_EQ(off_value(left, 0, t, 0.125f), 0u);
    EXPECT_EQ(off_value(left, t, 2 * t, 0.25f), 0u);
    EXPECT_EQ(off_value(left, 2 * t, 3 * t, 0.125f), 0u);
    EXPECT_EQ(positions, (std::vector<std::size_t>{0, 0, 0, 1, 1, 1, 0, 0}));
    EXPECT_EQ(state->cart_a.size(), 1u);
    EXPECT_EQ(entries_of(qa::AuditEventKind::ClipStop).size(), 0u);  // one instance throughout
}

TEST_F(Playlists, AMissingTrackIsSteppedOverWithoutAGap) {
    const auto a = clip("a.wav", 0.125f, 0.3), gone = (dir.path() / "gone.wav").string(),
               c = clip("c.wav", 0.5f, 0.3);
    start_playlist({a, gone, c});
    fire(0);
    auto left = run(60);
    EXPECT_TRUE(state->missing_media.contains(gone));
    EXPECT_EQ(off_value(left, 0, 14400, 0.125f), 0u);
    EXPECT_EQ(off_value(left, 14400, 28800, 0.5f), 0u);
    EXPECT_EQ(position(), 2u);
}

// A track that is there but cannot play (random bytes named .wav or .mp3, a header without
// audio, an empty file) is stepped over like a missing one: first in the list, the next track
// starts at the trigger; between two tracks, the join stays gapless; and the list goes round.
TEST_F(Playlists, UnplayableTracksAreSteppedOverAtTheStartAndBetweenTracks) {
    const auto bad = unplayable::write_cases(dir.path());
    ASSERT_EQ(bad.size(), 4u);
    const auto a = clip("a.wav", 0.125f, 0.3), c = clip("c.wav", 0.5f, 0.3);
    start_playlist({bad[0].path, a, bad[1].path, bad[2].path, c, bad[3].path});
    fire(0);
    ASSERT_EQ(state->cart_a.size(), 1u);
    EXPECT_EQ(position(), 1u);
    const std::size_t t = 14400;  // one track
    auto left = run(80);
    EXPECT_EQ(off_value(left, 0, t, 0.125f), 0u);
    EXPECT_EQ(off_value(left, t, 2 * t, 0.5f), 0u);
    EXPECT_EQ(off_value(left, 2 * t, 3 * t, 0.125f), 0u);
    for (const auto& b : bad) EXPECT_TRUE(state->missing_media.contains(b.path)) << b.name;
}

TEST_F(Playlists, AOneTrackListRestartsOnAFreshInstance) {
    start_playlist({clip("a.wav", 0.125f, 0.2)});
    fire(0);
    run(25);
    EXPECT_EQ(messages(qa::AuditEventKind::ClipStop), std::vector<std::string>{"clip finished"});
    const auto starts = messages(qa::AuditEventKind::ClipStart);
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[1], "playlist restarted");
    EXPECT_EQ(playing(0), 1u);
}

// The audio thread may drain a track before the pass that would see its end (a late pass):
// the pass still knows which track plays, so the cart, the log and the sound agree, and the
// list starts again on the first track of its new order.
TEST_F(Playlists, ARandomListDrainedBeforeThePassRestartsOnTheTrackItNames) {
    const std::vector<float> values{0.125f, 0.25f, 0.5f};
    std::vector<std::string> tracks;
    for (std::size_t i = 0; i < values.size(); ++i)
        tracks.push_back(clip("t" + std::to_string(i) + ".wav", values[i], 0.1));
    start_playlist(tracks, qp::PlaylistMode::Random);
    auto value_of = [&](const std::filesystem::path& p) {
        for (std::size_t i = 0; i < tracks.size(); ++i)
            if (p == tracks[i]) return values[i];
        return -1.0f;
    };
    auto runtime = [&] { return quibex_core::state::playlist_runtime(state->cart_a.at(0)); };
    auto named = [&] { return value_of(runtime()->play_order[runtime()->current_index]); };

    fire(0);
    const auto first_order = runtime()->play_order;
    auto left = run(25);  // into the last track of the shuffled order
    for (std::size_t t = 0; t < 3; ++t) EXPECT_EQ(off_value(left, t * 4800, (t + 1) * 4800, value_of(first_order[t])), 0u);
    ASSERT_EQ(runtime()->current_index, 2u);

    // The last track plays out and the sink runs dry before the next pass.
    render(4800);
    advance_ms(100);
    state->tick_playback();
    EXPECT_EQ(messages(qa::AuditEventKind::ClipStart).back(), "playlist restarted");
    EXPECT_EQ(messages(qa::AuditEventKind::ClipStop), std::vector<std::string>{"clip finished"});
    ASSERT_EQ(state->cart_a.size(), 1u);
    EXPECT_EQ(runtime()->current_index, 0u);

    // From here every track of the new order is heard in turn, each while the cart names it.
    const auto second_order = runtime()->play_order;
    std::vector<float> heard;
    for (std::size_t step = 0; step < 29; ++step) {
        auto out = render(kPerStep);
        advance_ms(10);
        state->tick_playback();
        const float now_playing = out[(kPerStep - 1) * 2];
        EXPECT_EQ(named(), now_playing) << "step " << step;
        if (heard.empty() || heard.back() != now_playing) heard.push_back(now_playing);
    }
    EXPECT_EQ(heard, (std::vector<float>{value_of(second_order[0]), value_of(second_order[1]),
                                         value_of(second_order[2])}));
}

TEST_F(Playlists, SkipOnReplayMovesOnExceptFromTheInterface) {
    const auto a = clip("a.wav", 0.125f, 1.0), b = clip("b.wav", 0.25f, 1.0);
    start_playlist({a, b}, qp::PlaylistMode::Sequential, qp::PlaylistReplayAction::Skip);
    fire(0);
    run(10);
    EXPECT_FALSE(state->try_skip_playlist_on_replay(0, TriggerSource::Ui));
    advance_ms(100);  // past the debounce
    fire(0, TriggerSource::Hotkey);
    ASSERT_EQ(state->cart_a.size(), 1u);
    EXPECT_EQ(position(), 1u);
    EXPECT_EQ(entries_of(qa::AuditEventKind::ClipStart).back()->message, "playlist skip");
    EXPECT_EQ(entries_of(qa::AuditEventKind::ClipStart).back()->source, "hotkey");
    // The track that gave way ended its instance: one stop entry for it, by the same press.
    ASSERT_EQ(entries_of(qa::AuditEventKind::ClipStop).size(), 1u);
    EXPECT_EQ(entries_of(qa::AuditEventKind::ClipStop).back()->stop_reason, "playlist_skip");
    EXPECT_EQ(entries_of(qa::AuditEventKind::ClipStop).back()->source, "hotkey");
    auto left = run(5);
    EXPECT_EQ(left[100], 0.25f);
    // The last track skips to the first.
    state->skip_playlist_track(0);
    EXPECT_EQ(position(), 0u);
    EXPECT_EQ(entries_of(qa::AuditEventKind::ClipStart).back()->source, "ui");
    // A replay press from the interface pauses as the retrigger mode says.
    advance_ms(100);
    fire(0);
    EXPECT_TRUE(state->cart_a.at(0).state.paused);
}

TEST_F(Playlists, TotalsAddTheKnownDurationsOfPresentTracks) {
    const auto a = clip("a.wav", 0.1f, 0.1), gone = (dir.path() / "gone.wav").string(),
               unknown = (dir.path() / "u.wav").string();
    start_playlist({a, gone, unknown});
    state->db.set_cached_duration(a, 30.0);
    state->db.set_cached_duration(gone, 40.0);
    state->missing_media.insert(gone);
    state->recalculate_playlist_totals();
    EXPECT_EQ(state->playlists.at(0).total_duration_secs, 30.0f);
    state->missing_media.insert(a);
    state->recalculate_playlist_totals();
    EXPECT_FALSE(state->playlists.at(0).total_duration_secs);
}

// ---- chains run by the pass

TEST_F(Engine, EndRulesRunOncePerSlot) {
    start_ramp_show(3);
    qb::ButtonEventChain chain;
    chain.lockout_ms = 1000;
    qb::EventRule r;
    r.id = "after";
    r.source = qb::EventSource::OnStop;
    r.action = qb::EventAction::FireTarget;
    r.target = qb::EventTarget::event("EVN:050");
    chain.rules = {r};
    state->buttons[0].event_chain = chain;
    state->buttons[0].editor_metadata.emplace().out_marker_secs = 0.1f;
    state->buttons[0].retrigger_mode = qb::RetriggerMode::Restart;
    auto ended_runs = [&] { return entries_of(qa::AuditEventKind::EventTriggered).size(); };

    // Two instances of the slot end in the same pass: two entries, one run of the rules.
    fire(0);
    state->buttons[0].quick_fire = true;
    fire(0, TriggerSource::Internal);
    run(12);
    EXPECT_EQ(messages(qa::AuditEventKind::ClipStop), (std::vector<std::string>{"clip finished", "clip finished"}));
    EXPECT_EQ(ended_runs(), 1u);
}

}  // namespace
}  // namespace statetest
