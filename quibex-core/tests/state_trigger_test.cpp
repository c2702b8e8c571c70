// Firing and stopping slots on NullHost with the manual clock: the audit entries, debounce
// windows, retrigger modes, routes and exclusive outputs, one-at-a-time, protection, gangs,
// refusals, fades checked on rendered samples, and bounded rule recursion.

#include <gtest/gtest.h>

#include <algorithm>

#include "state_fixtures.hpp"

namespace statetest {
namespace {

using qb::RetriggerMode;
using qs::TriggerSource;

// Runs f with the error stream captured and returns all it wrote there, so a test can compare a
// refusal message in full. GoogleTest allows one stderr capture at a time, so f must not start
// another.
std::string capture_stderr_of(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// Nothing is started in a SetUp here: a test first shapes its SessionData and then calls start
// itself, because gangs, output letters and rules have to be in the session before the state is
// built from it.
class Trigger : public ShowFixture {
protected:
    // Slots 0..count-1 each play their own constant-value clip of `secs`.
    qb::SessionData clips(std::size_t count, double secs = 2.0) {
        // Slot i plays the constant 0.125 * (i + 1), so slots 0, 1 and 2 give 0.125, 0.25 and
        // 0.375. A rendered sample therefore tells which clips sound and at what gain: 0.375 in a
        // two-slot show is both at full level. These values are exact in binary floating point.
        std::vector<std::string> paths;
        for (std::size_t i = 0; i < count; ++i)
            paths.push_back(clip("c" + std::to_string(i) + ".wav", 0.125f * static_cast<float>(i + 1), secs));
        return project_with(paths);
    }
    // One press of a slot. Whether it starts, stops, pauses or resumes a clip depends on the
    // slot's function, its retrigger mode and what is already playing, so the same call appears
    // below for both starting and stopping.
    void fire(std::size_t slot, TriggerSource source = TriggerSource::Ui) {
        state->play_or_stop_with_source_inner(slot, source, 0);
    }
    // Needs at least one entry in the log, since back() on an empty container is undefined. It
    // returns a reference, so the entry is read before the next press adds to the log.
    const qa::AuditLogEntry& last() const { return state->playback_audit_log.back(); }
};

TEST_F(Trigger, StartWritesItsEntryAndTheFirstSampleIsReadyAtOnce) {
    auto s = clips(1);
    // The clip's value is 0.125, so a gain of 0.5 must give 0.0625 in the samples read at the end
    // of the test.
    s.buttons[0].gain = 0.5f;
    s.buttons[0].name = "Intro";
    start(s);
    fire(0, TriggerSource::Osc);
    ASSERT_EQ(state->cart_a.size(), 1u);
    const auto& e = last();
    EXPECT_EQ(e.kind, qa::AuditEventKind::ClipStart);
    EXPECT_EQ(e.source, "osc");
    EXPECT_EQ(e.message, "clip started");
    EXPECT_EQ(e.button_idx, 0u);
    EXPECT_EQ(e.clip_ref, "ID:001");
    EXPECT_EQ(e.button_name, "Intro");
    EXPECT_EQ(e.cart, "A");
    EXPECT_EQ(e.loop_count, 0u);
    EXPECT_TRUE(e.gang_names.empty());
    EXPECT_FALSE(e.stop_reason);
    // An exact match is possible because the manual clock has not moved since the press.
    EXPECT_EQ(e.timestamp_unix_ms, clock->unix_ms());
    // No decode pass has run: the trigger itself filled the first block.
    auto first = NullHost::render_f32(*host->last_open_output(), 64);
    // 64 frames of two interleaved channels make 128 samples, so index 0 is the first left sample
    // and 127 the last right one. Checking both ends shows that the block is filled throughout and
    // has no ramp at its start.
    ASSERT_EQ(first.size(), 128u);
    EXPECT_FLOAT_EQ(first[0], 0.0625f);
    EXPECT_FLOAT_EQ(first[127], 0.0625f);
}

TEST_F(Trigger, NaturalEndIsAuditedByTheEnginePass) {
    start(clips(1, 0.1));
    fire(0);
    // The clip lasts 0.1 s, which is 4800 frames at 48 kHz; the extra 512 read past its end.
    // Rendering does not move the manual clock, so the clock is advanced separately before the
    // engine pass looks for finished clips.
    render(4800 + 512);
    advance_ms(100);
    state->tick_playback();
    EXPECT_TRUE(state->cart_a.empty());
    const auto& e = last();
    EXPECT_EQ(e.kind, qa::AuditEventKind::ClipStop);
    // The press came from the UI, but the end came from the engine pass, so the entry carries the
    // source of the end and not that of the start.
    EXPECT_EQ(e.source, "internal");
    EXPECT_EQ(e.message, "clip finished");
    EXPECT_EQ(e.stop_reason, "clip_end");
    EXPECT_EQ(e.clip_ref, "ID:001");
    EXPECT_EQ(e.cart, "A");
    EXPECT_EQ(e.loop_count, 0u);
}

TEST_F(Trigger, OutputLettersRouteToTheirCartAndLabelIt) {
    auto s = clips(3);
    s.buttons[0].output_letter = 2;   // cart C, exclusive list 1
    s.buttons[1].output_letter = 40;  // beyond the six outputs: cart A
    s.buttons[2].output_letter = 0;
    start(s);
    fire(0);
    EXPECT_EQ(last().cart, "C");
    // Cart A has a list of its own, cart_a, so the exclusive lists begin with cart B: output
    // letter n is kept at index n - 1, and letter 2 is found at index 1.
    ASSERT_EQ(state->exclusive_carts[1].size(), 1u);
    fire(1);
    EXPECT_EQ(last().cart, "A");
    fire(2);
    // Both the slot with letter 0 and the one with the out-of-range letter 40 have landed here.
    EXPECT_EQ(state->cart_a.size(), 2u);
    // Letter 300 counted from 'A' would not fit in one byte. The label stops at code point 255,
    // which is the two bytes C3 BF in UTF-8.
    EXPECT_EQ(qs::AppState::cart_label_for_slot(true, 300), "\xC3\xBF");  // saturates at 255
}

TEST_F(Trigger, WithoutAValidOutputAPatchModeShowPlaysNothing) {
    auto s = clips(1);
    // An output letter past the last output falls back to cart A in an ordinary show, as the
    // routing test has it. With require_output_assignment set, the same kind of letter makes the
    // press start nothing and leave no audit entry.
    s.buttons[0].output_letter = 9;
    s.require_output_assignment = true;
    start(s);
    const auto entries = state->playback_audit_log.size();
    fire(0);
    EXPECT_EQ(state->pending_no_output_alert, 0u);
    EXPECT_EQ(playing(0), 0u);
    EXPECT_EQ(state->playback_audit_log.size(), entries);
}

TEST_F(Trigger, DebounceDropsPressesInsideTheWindowOnly) {
    auto s = clips(1);
    start(s);
    state->debounce_ms = 50;
    struct Case {
        std::int64_t after_ms;
        TriggerSource source;
        bool accepted;
    };
    // The window includes its last millisecond: 50 ms after the accepted press is still dropped,
    // 51 ms is accepted. Timecode, reference and gang triggers pass after 1 ms because they are
    // not debounced, while a MIDI press is treated like one from the UI.
    for (const auto& c : {Case{50, TriggerSource::Ui, false}, Case{51, TriggerSource::Ui, true},
                          Case{1, TriggerSource::Timecode, true}, Case{1, TriggerSource::Reference, true},
                          Case{1, TriggerSource::Gang, true}, Case{1, TriggerSource::Midi, false}}) {
        SCOPED_TRACE(c.after_ms);
        // Both the clip and the remembered press time have to go before the next case. A clip left
        // over from a dropped press would turn the first press of the case into a stop.
        state->cart_a.clear();
        state->play_debounce.clear();
        fire(0);  // accepted, starts the clip (play_stop)
        ASSERT_EQ(playing(0), 1u);
        advance_ms(c.after_ms);
        fire(0, c.source);  // a second accepted press stops it
        EXPECT_EQ(playing(0), c.accepted ? 0u : 1u);
        advance_ms(1000);
    }
    // A dropped press does not extend the window: it counts from the last accepted one.
    state->cart_a.clear();
    state->play_debounce.clear();
    fire(0);
    advance_ms(30);
    fire(0);  // dropped
    // The third press comes 30 + 21 = 51 ms after the accepted one but 21 ms after the dropped
    // one. If the dropped press had restarted the window, this one would be dropped too and the
    // clip would still play.
    advance_ms(21);
    fire(0);  // 51 ms after the accepted one
    EXPECT_EQ(playing(0), 0u);
}

TEST_F(Trigger, RetriggerModes) {
    // What a second press does to a playing clip. instances_after counts cart_a alone: an instance
    // stopped with a fade time moves to the fading list and is counted in the last field instead.
    struct Case {
        RetriggerMode mode;
        std::size_t instances_after;
        bool paused;
        bool new_instance;
        std::size_t fading;
    };
    const Case cases[] = {
        {RetriggerMode::PauseResume, 1, true, false, 0},
        {RetriggerMode::PlayStop, 0, false, false, 1},
        {RetriggerMode::Restart, 1, false, true, 1},
        {RetriggerMode::Ignore, 1, false, false, 0},
    };
    auto s = clips(1);
    // The fade keeps a stopped instance in the fading list long enough to be counted; the whole
    // case takes 400 ms.
    s.buttons[0].fade_out_secs = 2.0f;
    start(s);
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.mode));
        state->cart_a.clear();
        state->fading.clear();
        state->buttons[0].retrigger_mode = c.mode;
        fire(0);
        // Taken by value, because a restart replaces the instance this time is read from.
        const auto first_start = state->cart_a.at(0).state.started_at;
        // The clock must move between the two presses, or a restarted instance would have the same
        // started_at as the old one and could not be told from it.
        advance_ms(200);
        const auto starts_before = entries_of(qa::AuditEventKind::ClipStart).size();
        fire(0);
        // Has to be an assertion that ends the test, since element 0 is read below whenever an
        // instance is expected.
        ASSERT_EQ(state->cart_a.size(), c.instances_after);
        EXPECT_EQ(state->fading.size(), c.fading);
        if (c.instances_after) {
            EXPECT_EQ(state->cart_a[0].state.paused, c.paused);
            EXPECT_EQ(state->cart_a[0].state.started_at != first_start, c.new_instance);
        }
        EXPECT_EQ(entries_of(qa::AuditEventKind::ClipStart).size(), starts_before + (c.new_instance ? 1 : 0));
        advance_ms(200);
    }
}

// Every end of an instance is in the log: a press that stops its own clip (play/stop, the stop
// half of restart) writes one stop entry with the press's source and the reason "retrigger",
// so each start has its end whatever the road (API, OSC, the page).
TEST_F(Trigger, EveryRetriggerStopWritesOneStopEntryWithItsSource) {
    // One retrigger mode pressed from one source, with the text that source must have in the audit
    // log.
    struct Case {
        RetriggerMode mode;
        TriggerSource source;
        const char* text;
    };
    const Case cases[] = {
        {RetriggerMode::PlayStop, TriggerSource::OpenControlApi, "open_control_api"},
        {RetriggerMode::PlayStop, TriggerSource::Osc, "osc"},
        {RetriggerMode::PlayStop, TriggerSource::Ui, "ui"},
        {RetriggerMode::Restart, TriggerSource::OpenControlApi, "open_control_api"},
        {RetriggerMode::Restart, TriggerSource::Osc, "osc"},
        {RetriggerMode::Restart, TriggerSource::Ui, "ui"},
    };
    auto s = clips(1);
    s.buttons[0].fade_out_secs = 0.5f;
    s.buttons[0].output_letter = 2;  // an instance on cart C: the entry names its cart
    start(s);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text) + (c.mode == RetriggerMode::Restart ? " restart" : " play/stop"));
        state->buttons[0].retrigger_mode = c.mode;
        // Ends whatever the previous case left playing. The 600 ms that follow outlast the 0.5 s
        // fade, so the engine pass can drop the faded instances and the case starts from silence.
        state->stop_all_with_source_impl(TriggerSource::Ui, "stop_all", true);
        advance_ms(600);
        state->tick_playback();
        ASSERT_EQ(playing(0), 0u);
        // Taken after the clean-up, so the stop entries of the clean-up are not counted as part of
        // the case.
        const std::size_t before = state->playback_audit_log.size();
        for (int press = 0; press < 4; ++press) {
            fire(0, c.source);
            advance_ms(300);
        }
        std::vector<std::string> kinds;
        for (std::size_t i = before; i < state->playback_audit_log.size(); ++i) {
            const auto& e = state->playback_audit_log[i];
            kinds.push_back(e.kind == qa::AuditEventKind::ClipStart ? "start" : e.kind == qa::AuditEventKind::ClipStop ? "stop" : "other");
            EXPECT_EQ(e.source, c.text);
            EXPECT_EQ(e.button_idx, 0u);
            EXPECT_EQ(e.cart, "C");
            if (e.kind == qa::AuditEventKind::ClipStop) {
                EXPECT_EQ(e.message, "clip stop requested");
                EXPECT_EQ(e.stop_reason, "retrigger");
            }
        }
        // Four presses in play/stop alternate and give four entries. In restart the first press
        // gives a start and each of the other three a stop followed by a start, 1 + 3 * 2 = 7 in
        // all. The stop must come before the start that replaces it.
        const std::vector<std::string> want = c.mode == RetriggerMode::PlayStop
                                                  ? std::vector<std::string>{"start", "stop", "start", "stop"}
                                                  : std::vector<std::string>{"start", "stop", "start", "stop", "start",
                                                                             "stop", "start"};
        EXPECT_EQ(kinds, want);
        // The faded instances leave quietly: their end is logged once, by the press.
        advance_ms(1000);
        // The 1000 ms cover the 0.5 s fades but not a whole clip: the last restarted instance
        // began 1.3 s ago and lasts 2 s. A natural end therefore cannot add an entry of its own
        // here.
        state->tick_playback();
        EXPECT_EQ(state->playback_audit_log.size(), before + want.size());
    }
}

// A session closed with clips playing ends each of them in the log, once, before the session's
// own end: a quit leaves no start without its end. An instance already fading out (its end
// logged by its stop) gets no second entry.
TEST_F(Trigger, ASessionClosedWithClipsPlayingLogsEachEndBeforeItsOwn) {
    auto s = clips(3, 10.0);
    s.buttons[1].output_letter = 2;  // on cart C
    // With a 2 s fade, slot 2 is still fading when the session is closed 300 ms after its start,
    // which is the state this test needs.
    s.buttons[2].fade_out_secs = 2.0f;
    start(s);
    fire(0);
    fire(1, TriggerSource::Osc);
    fire(2);
    advance_ms(300);
    fire(2);  // stops it: it fades out, its end logged now
    state->finalize_session("close_confirm");
    // The log in memory keeps the newest entries: the session's last ones are read from its end.
    const auto& log = state->playback_audit_log;
    // Without this check, log.size() - 3 would wrap around to a huge index on a shorter log, as
    // the size is unsigned.
    ASSERT_GE(log.size(), 3u);
    std::vector<std::string> tail;
    for (std::size_t i = log.size() - 3; i < log.size(); ++i) {
        const auto& e = log[i];
        if (e.kind == qa::AuditEventKind::ClipStop) {
            tail.push_back("stop " + std::to_string(*e.button_idx) + " " + *e.cart);
            EXPECT_EQ(e.stop_reason, "close_confirm");
            EXPECT_EQ(e.source, "internal");
        } else {
            tail.push_back(e.kind == qa::AuditEventKind::SessionClose ? "close" : "other");
        }
    }
    // The order counts: cart A's clip ends first, then the one on an exclusive cart, and the
    // session's own entry comes last.
    EXPECT_EQ(tail, (std::vector<std::string>{"stop 0 A", "stop 1 C", "close"}));
    // Slot 2's end was logged once, by its stop.
    EXPECT_EQ(std::count_if(log.begin(), log.end(),
                            [](const qa::AuditLogEntry& e) {
                                return e.kind == qa::AuditEventKind::ClipStop && e.button_idx == 2u;
                            }),
              1);
}

// Stop All ends a paused clip too (it is no longer in the lists or on the strip), from every
// road into the engine, forced or not; the next press of the slot starts it afresh.
TEST_F(Trigger, APausedClipEndsOnEveryStopOfEverything) {
    // One way to stop everything, its output or its gang, with the stop reason it must leave in
    // the log.
    struct Road {
        const char* name;
        std::function<void(qs::AppState&)> stop;
        const char* reason;
    };
    const Road roads[] = {
        {"stop all (header, API, OSC)", [](qs::AppState& s) { s.stop_all_with_source_impl(TriggerSource::Ui, "stop_all", false); },
         "stop_all"},
        {"forced stop all", [](qs::AppState& s) { s.stop_all_with_source_impl(TriggerSource::Ui, "stop_all_force", true); },
         "stop_all_force"},
        {"Stop All slot", [](qs::AppState& s) { s.play_or_stop_with_source_inner(1, TriggerSource::Ui, 0); }, "stop_all_button"},
        {"EVN:000", [](qs::AppState& s) { EXPECT_FALSE(s.trigger_event_ref_with_source("EVN:000", TriggerSource::OpenControlApi)); },
         "event_ref_stop_all"},
        {"stop of its output", [](qs::AppState& s) { s.stop_output_with_source_impl(0, TriggerSource::Ui, "stop_output", false); },
         "stop_output"},
        {"stop of its gang", [](qs::AppState& s) { s.stop_gang_by_id("GNG:001", TriggerSource::Ui, "stop_gang_button"); },
         "stop_gang_button"},
    };
    auto s = clips(2, 5.0);
    s.buttons[0].retrigger_mode = RetriggerMode::PauseResume;
    // A playing clip with this fade time would move to the fading list when stopped. The paused
    // one must not, although its slot asks for a fade.
    s.buttons[0].fade_out_secs = 2.0f;
    s.buttons[0].gang_id = "GNG:001";
    // Slot 1 has a clip but acts as a Stop All slot, so pressing it is one of the roads and does
    // not start sound.
    s.buttons[1].button_function = qb::ButtonFunction::StopAll;
    start(s);
    for (const auto& road : roads) {
        SCOPED_TRACE(road.name);
        fire(0);
        advance_ms(300);
        // The slot is in pause/resume mode, so this second press pauses the clip. playing() counts
        // a paused instance as well, which is why it still returns 1.
        fire(0);
        ASSERT_EQ(playing(0), 1u);
        ASSERT_TRUE(state->cart_a.at(0).state.paused);
        advance_ms(300);
        road.stop(*state);
        EXPECT_EQ(playing(0), 0u) << "a paused clip is ended at once";
        EXPECT_TRUE(state->fading.empty()) << "nothing is left that can never finish";
        ASSERT_FALSE(entries_of(qa::AuditEventKind::ClipStop).empty());
        EXPECT_EQ(last().kind, qa::AuditEventKind::ClipStop);
        EXPECT_EQ(last().button_idx, 0u);
        EXPECT_EQ(last().stop_reason, road.reason);
        // The next press starts the clip from its beginning.
        advance_ms(300);
        const auto starts = entries_of(qa::AuditEventKind::ClipStart).size();
        fire(0);
        ASSERT_EQ(playing(0), 1u);
        EXPECT_FALSE(state->cart_a.at(0).state.paused);
        // Resuming would go on from the 0.3 s at which the clip was paused, so an elapsed time
        // near 0 shows that this is a new instance.
        EXPECT_NEAR(state->cart_a.at(0).state.elapsed_secs(), 0.0f, 1e-4);
        EXPECT_EQ(entries_of(qa::AuditEventKind::ClipStart).size(), starts + 1);
        // Here the clip is playing, so the stop does start its 2 s fade. The 2100 ms and the
        // engine pass after it clear the fading list before the next road.
        state->stop_all_with_source_impl(TriggerSource::Ui, "stop_all", true);
        advance_ms(2100);
        state->tick_playback();
        ASSERT_EQ(playing(0), 0u);
        advance_ms(300);
    }
}

TEST_F(Trigger, APausedClipResumesWhateverItsModeButQuickFireStartsAnother) {
    auto s = clips(2);
    s.buttons[0].retrigger_mode = RetriggerMode::PauseResume;
    start(s);
    fire(0);
    advance_ms(300);
    fire(0);
    ASSERT_TRUE(state->cart_a[0].state.paused);
    EXPECT_NEAR(state->cart_a[0].state.paused_at_secs, 0.3f, 1e-4);
    auto silent = render(256);
    EXPECT_FLOAT_EQ(silent[200], 0.0f);
    // A press on a playing clip in this mode does nothing. That the next press resumes the clip
    // shows that a paused instance is handled before the mode is looked at.
    state->buttons[0].retrigger_mode = RetriggerMode::Ignore;
    advance_ms(500);
    const auto entries = state->playback_audit_log.size();
    fire(0);
    EXPECT_FALSE(state->cart_a[0].state.paused);
    // The 500 ms spent paused are not counted: elapsed time goes on from 0.3 s and not from 0.8 s.
    EXPECT_NEAR(state->cart_a[0].state.elapsed_secs(), 0.3f, 1e-4);
    EXPECT_EQ(state->playback_audit_log.size(), entries);  // a resume writes nothing

    state->buttons[1].quick_fire = true;
    fire(1);
    // Paused directly, because a press on a quick-fire slot would start another instance. The next
    // press does so even though a paused one exists, which leaves two.
    state->pause_button_instances(1);
    advance_ms(100);
    fire(1);
    EXPECT_EQ(playing(1), 2u);
}

TEST_F(Trigger, ExclusiveOutputStopFadesWhileCrashStopCuts) {
    for (auto mode : {qb::OutputExclusiveMode::Stop, qb::OutputExclusiveMode::CrashStop}) {
        SCOPED_TRACE(static_cast<int>(mode));
        auto s = clips(2);
        for (auto& b : s.buttons) {
            b.output_letter = 1;
            b.fade_out_secs = 1.0f;
        }
        // Indexed by output letter: A is not exclusive and B is. Both slots use letter 1, so they
        // share cart B, whose clips are in exclusive_carts[0].
        s.output_exclusive = {false, true};
        s.output_exclusive_mode = {qb::OutputExclusiveMode::Stop, mode};
        start(s, mode == qb::OutputExclusiveMode::Stop ? "stop" : "crash");
        fire(0);  // 0.125
        render(512);
        fire(1);  // 0.25
        ASSERT_EQ(state->exclusive_carts[0].size(), 1u);
        EXPECT_EQ(state->exclusive_carts[0][0].button_idx, 1u);
        // The clip that gave way has its end in the log, by the start that displaced it.
        const auto stops = entries_of(qa::AuditEventKind::ClipStop);
        ASSERT_EQ(stops.size(), 1u);
        EXPECT_EQ(stops[0]->button_idx, 0u);
        EXPECT_EQ(stops[0]->cart, "B");
        EXPECT_EQ(stops[0]->stop_reason, "exclusive_output");
        auto out = render(512);
        if (mode == qb::OutputExclusiveMode::Stop) {
            EXPECT_EQ(state->fading.size(), 1u);
            // No engine pass has run since the stop, so the old clip still has gain 1 and the sum
            // is 0.125 + 0.25.
            EXPECT_FLOAT_EQ(out[300], 0.375f);  // the old clip fades from full level
        } else {
            EXPECT_TRUE(state->fading.empty());
            // The old clip is cut as soon as the new one starts, which leaves the new clip's 0.25
            // alone.
            EXPECT_FLOAT_EQ(out[300], 0.25f);
        }
        state->session_finalized = true;
        // This round's state is destroyed before the next round calls start again in the same
        // test.
        state.reset();
    }
}

TEST_F(Trigger, OneAtATimeStopsTheOthersButNotProtectedClips) {
    auto s = clips(3);
    s.cart_mode = "SingleOutput";
    s.single_output_one_at_a_time = true;
    s.buttons[0].protected_from_stop_all = true;
    start(s);
    fire(0);
    fire(1);
    fire(2);
    // Slot 1's start spares the protected slot 0, and slot 2's start stops slot 1. All three are
    // still in the list because this kind of stop marks the instance with fade_out_started_at and
    // leaves it in its cart until an engine pass finds the fade over.
    ASSERT_EQ(state->cart_a.size(), 3u);
    EXPECT_FALSE(state->cart_a[0].state.fade_out_started_at);
    EXPECT_TRUE(state->cart_a[1].state.fade_out_started_at);
    EXPECT_FALSE(state->cart_a[2].state.fade_out_started_at);
    const auto stops = entries_of(qa::AuditEventKind::ClipStop);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0]->button_idx, 1u);
    EXPECT_EQ(stops[0]->source, "internal");
    EXPECT_EQ(stops[0]->stop_reason, "single_output_one_at_a_time");
    EXPECT_EQ(stops[0]->message, "clip stop requested");
}

TEST_F(Trigger, StopAllSparesProtectedClipsUnlessForced) {
    auto s = clips(2);
    s.buttons[0].protected_from_stop_all = true;
    s.buttons[1].output_letter = 3;
    start(s);
    fire(0);
    fire(1);
    const auto before = state->playback_audit_log.size();
    state->stop_all_with_source_impl(TriggerSource::Ui, "stop_all", false);
    // Two clips play but one entry is added, since the protected slot 0 is passed over.
    ASSERT_EQ(state->playback_audit_log.size(), before + 1);
    EXPECT_EQ(last().button_idx, 1u);
    EXPECT_EQ(last().cart, "D");
    EXPECT_EQ(last().stop_reason, "stop_all");
    EXPECT_FALSE(state->cart_a[0].state.fade_out_started_at);

    state->stop_all_with_source_impl(TriggerSource::Ui, "stop_all_force", true);
    EXPECT_TRUE(state->cart_a[0].state.fade_out_started_at);
    EXPECT_EQ(last().stop_reason, "stop_all_force");
    EXPECT_EQ(last().button_idx, 0u);
    // Every end is logged once: the clip still fading from the first stop has its entry and
    // gets no second one from the forced stop, nor a "clip finished" when its fade is over.
    EXPECT_EQ(state->playback_audit_log.size(), before + 2);
    // These slots have no fade time of their own, so their fades are short and are over well
    // within 200 ms.
    advance_ms(200);
    state->tick_playback();
    EXPECT_TRUE(state->cart_a.empty());
    EXPECT_EQ(state->playback_audit_log.size(), before + 2);
}

TEST_F(Trigger, StopAllFadesEvenAnUnfadedClipOverTheFloor) {
    start(clips(1, 5.0));
    fire(0);
    state->stop_all_with_source_impl(TriggerSource::Ui, "stop_all", false);
    // Stop All gives a clip without a fade time a 100 ms fade. After 99 ms the gain is 1 - 99/100
    // = 0.01, so the clip is still in its cart at 0.125 * 0.01 = 0.00125.
    advance_ms(99);
    state->tick_playback();
    ASSERT_EQ(state->cart_a.size(), 1u);
    // The first block after an engine pass can still hold samples read ahead at the earlier gain,
    // so it is thrown away and the next one is measured. The fade-out test does the same.
    render(256);
    auto tail = render(256);
    EXPECT_NEAR(tail[100], 0.125f * 0.01f, 1e-6);
    advance_ms(1);
    state->tick_playback();
    EXPECT_TRUE(state->cart_a.empty());
    render(256);
    EXPECT_FLOAT_EQ(render(256)[100], 0.0f);
}

TEST_F(Trigger, StopAllFadesASlotPreviewToo) {
    auto s = clips(2);
    s.buttons[1].fade_out_secs = 0.5f;
    start(s);
    auto preview = state->prepare_active_cart(1, 0);
    ASSERT_TRUE(preview);
    // Builds the preview by hand from a prepared instance. It is held apart from the carts, so
    // Stop All has to deal with it separately.
    state->slot_preview = std::move(preview->state);
    state->slot_preview_slot = 1;
    state->stop_all_with_source_impl(TriggerSource::Ui, "stop_all", false);
    ASSERT_TRUE(state->slot_preview);
    EXPECT_EQ(state->slot_preview->fade_out_ms, 500u);
    advance_ms(500);
    // At 500 ms the slot's 0.5 s fade is exactly over. The pass clears the preview and its slot
    // number together.
    state->tick_playback();
    EXPECT_FALSE(state->slot_preview);
    EXPECT_FALSE(state->slot_preview_slot);
}

TEST_F(Trigger, StopOfOneCartEndsAnUnfadedClipAtOnce) {
    auto s = clips(2);
    s.buttons[0].output_letter = 1;
    s.buttons[1].output_letter = 1;
    s.buttons[1].protected_from_stop_all = true;
    start(s);
    fire(0);
    fire(1);
    // Unlike Stop All, stopping one output gives no minimum fade: a clip without a fade time
    // leaves its list at once, with no engine pass needed. The protected clip stays until the
    // forced stop.
    state->stop_output_with_source_impl(1, TriggerSource::Ui, "stop_output", false);
    ASSERT_EQ(state->exclusive_carts[0].size(), 1u);
    EXPECT_EQ(state->exclusive_carts[0][0].button_idx, 1u);
    EXPECT_EQ(last().cart, "B");
    state->stop_output_with_source_impl(1, TriggerSource::Ui, "stop_output_force", true);
    EXPECT_TRUE(state->exclusive_carts[0].empty());
    // A cart this project does not have stops nothing.
    state->stop_output_with_source_impl(30, TriggerSource::Ui, "stop_output", false);
}

TEST_F(Trigger, FadeOutLastsTheSlotsFadeTime) {
    auto s = clips(1);
    s.buttons[0].fade_out_secs = 1.0f;  // value 0.125
    start(s);
    fire(0);
    render(512);
    state->stop_button(0, TriggerSource::Ui);
    EXPECT_EQ(last().stop_reason, "user_stop");
    EXPECT_EQ(last().source, "ui");
    // The slot's own stop moves the instance out of its cart into the fading list, where it stays
    // until the fade is over.
    ASSERT_EQ(state->fading.size(), 1u);
    EXPECT_FLOAT_EQ(render(256)[10], 0.125f);  // gains change only in engine passes
    advance_ms(500);
    state->tick_playback();
    render(256);
    // Halfway through the 1 s fade the gain is 1 - 500/1000 = 0.5, so 0.125 becomes 0.0625.
    EXPECT_FLOAT_EQ(render(256)[10], 0.0625f);
    // At 999 ms the instance must still be there; the one millisecond added afterwards completes
    // the fade and removes it.
    advance_ms(499);
    state->tick_playback();
    EXPECT_EQ(state->fading.size(), 1u);
    advance_ms(1);
    state->tick_playback();
    EXPECT_TRUE(state->fading.empty());
    render(256);
    EXPECT_FLOAT_EQ(render(256)[10], 0.0f);
}

TEST_F(Trigger, StopButtonEndsOneInstanceAndItsPressIsDebounced) {
    auto s = clips(1);
    s.buttons[0].quick_fire = true;
    start(s);
    state->debounce_ms = 50;
    fire(0);
    advance_ms(100);
    fire(0);
    ASSERT_EQ(playing(0), 2u);
    // Accepted at the very instant of the second start press, so presses that stop are timed in a
    // window of their own.
    state->stop_button(0, TriggerSource::Ui);
    EXPECT_EQ(playing(0), 1u);
    advance_ms(10);
    state->stop_button(0, TriggerSource::Ui);  // inside the stop window
    EXPECT_EQ(playing(0), 1u);
    // 10 + 41 = 51 ms after the accepted stop. The press dropped at 10 ms did not extend the
    // window, or this one would be dropped as well.
    advance_ms(41);
    state->stop_button(0, TriggerSource::Ui);
    EXPECT_EQ(playing(0), 0u);
}

TEST_F(Trigger, GangsFireAndStopTogether) {
    auto s = clips(4);
    for (std::size_t i : {0u, 1u, 2u}) s.buttons[i].gang_id = "GNG:001";
    s.buttons[1].protected_from_stop_all = true;
    s.buttons[2].button_function = qb::ButtonFunction::FireGang;  // a member that fires its own gang
    s.buttons[2].fire_gang_id = "GNG:001";
    s.buttons[3].button_function = qb::ButtonFunction::StopGang;
    s.buttons[3].stop_gang_id = "GNG:001";
    qb::GangData g;
    g.id = "GNG:001";
    g.name = "Band";
    g.color = {1, 2, 3};
    s.gangs.push_back(g);
    start(s);
    // The session gave these slots other names; start has named them after their function and the
    // gang, and has given the stop slot the gang's colour.
    EXPECT_EQ(state->buttons[2].name, "Fire Band");
    EXPECT_EQ(state->buttons[3].name, "Stop Band");
    EXPECT_EQ(state->buttons[3].color, (qb::Rgb{1, 2, 3}));

    fire(2);  // the fire-gang slot
    EXPECT_EQ(playing(0), 1u);
    EXPECT_EQ(playing(1), 1u);
    const auto starts = entries_of(qa::AuditEventKind::ClipStart);
    // Slot 2 belongs to the gang it fires, yet it adds no start and does not fire the gang again:
    // slots 0 and 1 are started once each, with "gang" as their source.
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0]->source, "gang");
    EXPECT_EQ(starts[0]->button_idx, 0u);

    fire(3);  // the stop-gang slot fades every member, protected or not
    ASSERT_EQ(state->cart_a.size(), 2u);
    for (const auto& c : state->cart_a) EXPECT_TRUE(c.state.fade_out_started_at);
    EXPECT_EQ(last().stop_reason, "stop_gang_button");
    advance_ms(100);
    state->tick_playback();
    EXPECT_TRUE(state->cart_a.empty());

    // Starting one member starts the others; stopping it by its own mode leaves them.
    advance_ms(100);
    fire(0);
    EXPECT_EQ(playing(1), 1u);
    advance_ms(100);
    // The clip is stopped by its own play/stop mode, which acts on this slot alone. Ending the
    // whole gang takes a stop-gang slot.
    fire(0);
    EXPECT_EQ(playing(0), 0u);
    EXPECT_EQ(playing(1), 1u);
}

TEST_F(Trigger, SingleOutputModeNeverFiresGangs) {
    auto s = clips(3);
    s.cart_mode = "SingleOutput";
    s.buttons[0].gang_id = "g";
    s.buttons[1].gang_id = "g";
    s.buttons[2].button_function = qb::ButtonFunction::FireGang;
    s.buttons[2].fire_gang_id = "g";
    start(s);
    // In this mode the fire-gang slot starts nothing at all, and a press of a member starts that
    // member without the others.
    fire(2);
    EXPECT_TRUE(state->cart_a.empty());
    fire(0);
    EXPECT_EQ(playing(1), 0u);
}

TEST_F(Trigger, ReservedSlotsRefuseClearAndLoad) {
    const auto path = clip("new.wav", 0.1f, 0.2);
    start(clips(1));
    // A conversion waiting to deliver into slot 3 of the current project reserves that slot. The
    // recording target set further down reserves slot 4 in the same way.
    state->conversion_queue.pending.push_back(qs::ConversionJob{"in.mp3", {}, "Queued", {}, 3, 0, 0, state->project_id});
    state->buttons[3].name = "Keep";
    EXPECT_EQ(capture_stderr_of([&] { state->clear_button(3); }), "[quibex] Refused to clear reserved slot 3\n");
    EXPECT_EQ(state->buttons[3].name, "Keep");
    state->recording_target_slot = 4;
    EXPECT_EQ(capture_stderr_of([&] { state->load_file_into_button(4, path); }),
              "[quibex] Refused to load file into reserved slot 4\n");
    EXPECT_FALSE(state->buttons[4].file_path);

    // Clearing a playing slot empties it and leaves its sound playing.
    fire(0);
    state->clear_button(0);
    // The instance no longer depends on the slot once it has started, so emptying the slot does
    // not cut the sound.
    EXPECT_EQ(state->buttons[0], qb::SoundButton::empty());
    EXPECT_EQ(state->cart_a.size(), 1u);
    EXPECT_FLOAT_EQ(render(256)[10], 0.125f);

    state->load_file_into_button(5, path);
    // The slot takes its name from the file name without the extension.
    EXPECT_EQ(state->buttons[5].name, "new");
    ASSERT_TRUE(state->buttons[5].duration);
    EXPECT_NEAR(std::chrono::duration<double>(*state->buttons[5].duration).count(), 0.2, 1e-6);
}

TEST_F(Trigger, AFileThatCannotBeOpenedIsMissingAndStartsNothing) {
    auto s = project_with({(dir.path() / "gone.wav").string()});
    start(s);
    const auto entries = state->playback_audit_log.size();
    const auto err = capture_stderr_of([&] { fire(0); });
    // The text after the path is the reason for the failure and can differ between systems, so
    // only the beginning is compared: rfind with position 0 matches at the start of the string or
    // not at all.
    EXPECT_EQ(err.rfind("[quibex] open \"" + (dir.path() / "gone.wav").string() + "\": ", 0), 0u) << err;
    EXPECT_EQ(state->missing_media.count(dir.path() / "gone.wav"), 1u);
    EXPECT_EQ(state->playback_audit_log.size(), entries);
    EXPECT_TRUE(state->cart_a.empty());
}

// Builds a rule from the four values these tests vary and leaves its other fields at their
// defaults.
qb::EventRule rule(std::string id, qb::EventSource source, qb::EventAction action, qb::EventTarget target) {
    qb::EventRule r;
    r.id = std::move(id);
    r.source = source;
    r.action = action;
    r.target = std::move(target);
    return r;
}

TEST_F(Trigger, APreActionThatStopsItsOwnSlotDoesNotRecurse) {
    auto s = clips(1);
    qb::ButtonEventChain chain;
    // With the lockout off, it cannot be what ends the recursion. The rule stops slot 0 while slot
    // 0 is being fired, and the press must still leave one clip playing that can be stopped
    // normally.
    chain.lockout_ms = 0;
    chain.rules.push_back(
        rule("self", qb::EventSource::OnPreAction, qb::EventAction::StopTarget, qb::EventTarget::button(0)));
    s.buttons[0].event_chain = chain;
    start(s);
    fire(0);
    EXPECT_EQ(playing(0), 1u);
    advance_ms(100);
    state->stop_button(0, TriggerSource::Ui);
    EXPECT_EQ(playing(0), 0u);
}

TEST_F(Trigger, ACycleOfRulesStaysBoundedWhateverMaxDepthSays) {
    auto s = clips(2);
    for (std::size_t i : {0u, 1u}) {
        qb::ButtonEventChain chain;
        chain.lockout_ms = 0;
        chain.max_depth = 255;
        // 1 - i points each slot at the other, so slot 0 fires slot 1, which fires slot 0 again,
        // and so on.
        chain.rules.push_back(rule("r" + std::to_string(i), qb::EventSource::OnPreAction, qb::EventAction::FireTarget,
                                   qb::EventTarget::button(1 - i)));
        s.buttons[i].event_chain = chain;
        s.buttons[i].quick_fire = true;  // every trigger starts another instance
    }
    start(s);
    fire(0);
    EXPECT_GE(playing(0), 1u);
    EXPECT_GE(playing(1), 1u);
    // Quick fire turns each trigger into one more instance, so the size of the cart measures how
    // far the cycle ran. One press may leave four at most, although max_depth allows 255.
    EXPECT_LE(state->cart_a.size(), 4u);
}

TEST_F(Trigger, InAndOutPointsSpeedAndFadeInShapeTheInstance) {
    const std::string path = (dir.path() / "ramp.wav").string();
    // The ramp has a different value in each frame and channel, so a rendered sample shows exactly
    // which position of the file is being played.
    audio_fixtures::write_wav_f32(path, 2, kRate, audio_fixtures::ramp_signal(kRate * 2, 2));
    auto s = project_with({path, path});
    qb::ClipPlaybackEditor ed;
    ed.in_marker_secs = 0.5f;
    ed.out_marker_secs = 5.0f;  // beyond the file: clamped to its 2 s
    s.buttons[0].editor_metadata = ed;
    qb::ClipPlaybackEditor late = ed;
    late.in_marker_secs = 1.5f;
    late.out_marker_secs = 1.0f;  // at or before the in point: playback starts at 0
    s.buttons[1].editor_metadata = late;
    s.buttons[1].fade_in_secs = 0.5f;
    start(s);
    fire(0);
    const auto& c = state->cart_a.at(0);
    EXPECT_FLOAT_EQ(c.state.start_offset_secs, 0.5f);
    ASSERT_TRUE(c.state.end_time);
    // The out point of 5 s is cut to the file's 2 s, and 2 - 0.5 leaves 1.5 s to play.
    EXPECT_EQ(*c.state.end_time, std::chrono::milliseconds(1500));
    auto out = render(4);
    // The in point of 0.5 s is frame 24000 at 48 kHz. The samples are interleaved, so out[3] is
    // the right channel of the second frame, 24001.
    EXPECT_FLOAT_EQ(out[0], audio_fixtures::ramp_value(24000, 0));
    EXPECT_FLOAT_EQ(out[3], audio_fixtures::ramp_value(24001, 1));
    // Empties cart_a, so that the next start is found at index 0 again. The reference c must not
    // be used after this.
    state->stop_all_with_source_impl(TriggerSource::Ui, "stop_all", true);
    advance_ms(100);
    state->tick_playback();

    fire(1);
    const auto& d = state->cart_a.at(0);
    EXPECT_FLOAT_EQ(d.state.start_offset_secs, 0.0f);
    // The in point of 1.5 s lies after the out point of 1.0 s and is replaced by 0, while the out
    // point is kept, which gives exactly 1 s.
    EXPECT_EQ(*d.state.end_time, std::chrono::seconds(1));
    EXPECT_FALSE(d.state.fade_in_done);
    EXPECT_FLOAT_EQ(render(4)[0], 0.0f);  // the fade-in starts from silence
}

}  // namespace
}  // namespace statetest
