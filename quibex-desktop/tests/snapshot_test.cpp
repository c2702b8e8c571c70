// The live snapshot's per-output lists, recorder status and MIDI rebind question, built from a
// show on NullHost.
#include "velko_quibex/app/snapshot.hpp"

#include <gtest/gtest.h>

#include <bit>

#include "state_fixtures.hpp"
#include "velko_quibex/app/show.hpp"
#include "velko_quibex/commands/info.hpp"

namespace {

namespace app = velko_quibex::app;
namespace qs = quibex_core::state;
namespace qb = quibex_core::button;
using quibex_json::Value;

class SnapshotTest : public statetest::ShowFixture {
protected:
    qs::AppState& s() { return *state; }
    // A meter whose first two channels peak at `left` and `right`.
    static quibex_core::playback::SharedMeter meter(float left, float right) {
        auto m = std::make_shared<quibex_core::playback::MeterState>();
        m->peaks[0] = std::bit_cast<std::uint32_t>(left);
        m->peaks[1] = std::bit_cast<std::uint32_t>(right);
        return m;
    }
    static std::vector<std::string> field(const Value& list, const char* key) {
        std::vector<std::string> out;
        for (const auto& v : list.as_array()) out.push_back(v.find(key)->dump());
        return out;
    }
    // The show as the program wires it, over one stored project, with the test's clock and host;
    // finalised when the test ends, so its end writes nothing more.
    struct WiredShow {
        std::unique_ptr<app::Show> show;
        qs::StateHandle handle;
        ~WiredShow() { handle.lock()->session_finalized = true; }
    };
    WiredShow wired_show(const qb::SessionData& project, const std::string& name = "Show") {
        auto db = open_db();
        store_project(db, project, name);
        qs::StateServices services;
        services.host = host;
        services.clock = clock;
        services.runner = std::make_shared<qs::InlineActionRunner>();
        auto show = app::make_show(std::move(db), std::nullopt, app::ShowSettings{}, std::move(services));
        auto handle = *show->state_handle();
        return WiredShow{std::move(show), std::move(handle)};
    }
};

TEST_F(SnapshotTest, EveryOutputLetterGetsALevelAndAViewEvenWithoutAMeter) {
    start(project_with({}));
    s().output_count = qb::OutputCount::Three;
    s().meters = {meter(0.5f, 0.25f)};
    const Value levels = app::output_levels_json(s());
    const Value views = app::output_views_json(s());
    for (const Value* list : {&levels, &views}) {
        EXPECT_EQ(field(*list, "letter"), (std::vector<std::string>{"\"A\"", "\"B\"", "\"C\""}));
        EXPECT_EQ(field(*list, "index"), (std::vector<std::string>{"0", "1", "2"}));
        EXPECT_EQ(field(*list, "channel_peaks"), (std::vector<std::string>{"[0.5,0.25]", "[0.0,0.0]", "[0.0,0.0]"}));
        EXPECT_EQ(field(*list, "peak"), (std::vector<std::string>{"0.5", "0.0", "0.0"}));
        // Silence and a missing meter read minus infinity, written as null.
        EXPECT_EQ(field(*list, "momentary_lufs"), (std::vector<std::string>{"null", "null", "null"}));
        EXPECT_EQ(field(*list, "integrated_lufs"), (std::vector<std::string>{"null", "null", "null"}));
    }
    EXPECT_EQ(field(views, "carts"), (std::vector<std::string>{"[]", "[]", "[]"}));

    s().cart_mode = qs::CartMode::SingleOutput;
    EXPECT_EQ(app::output_levels_json(s()).as_array().size(), 1u);
    EXPECT_EQ(app::output_views_json(s()).as_array().size(), 1u);
}

TEST_F(SnapshotTest, ViewsListTheInstancesPlayingOnTheirOutput) {
    start(project_with({clip("a.wav", 0.5f, 2.0), clip("b.wav", 0.5f, 2.0)}));
    s().play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    s().play_or_stop_with_source_inner(1, qs::TriggerSource::Ui, 0);
    ASSERT_EQ(s().cart_a.size(), 2u);
    const Value views = app::output_views_json(s());
    const Value& main = *views.as_array()[0].find("carts");
    ASSERT_EQ(main.as_array().size(), 2u);
    EXPECT_EQ(main.as_array()[0].find("button_index")->dump(), "0");
    EXPECT_EQ(main.as_array()[1].find("button_index")->dump(), "1");
    EXPECT_EQ(main.as_array()[1].find("letter")->dump(), "\"A\"");
    for (std::size_t j = 1; j < views.as_array().size(); ++j) EXPECT_EQ(views.as_array()[j].find("carts")->dump(), "[]");
}

TEST_F(SnapshotTest, TestToneMarksOnlyItsOutputWhileItPlays) {
    start(project_with({}));
    s().output_count = qb::OutputCount::Three;
    struct Case {
        const char* what;
        bool tone;
        bool stopped;
        std::optional<std::size_t> output;
        std::vector<std::string> marks;
    };
    const std::vector<Case> cases = {
        {"playing on output 2", true, false, 2, {"false", "false", "true"}},
        {"playing on the main mix", true, false, std::nullopt, {"false", "false", "false"}},
        {"finished", true, true, 2, {"false", "false", "false"}},
        {"no tone, output left set", false, false, 1, {"false", "false", "false"}},
    };
    for (const auto& c : cases) {
        s().test_tone.reset();
        if (c.tone) {
            s().test_tone.emplace();
            s().test_tone->stopped = c.stopped;
        }
        s().test_tone_output = c.output;
        EXPECT_EQ(field(app::output_views_json(s()), "test_tone_active"), c.marks) << c.what;
    }
}

TEST_F(SnapshotTest, RecordingStatusIsNullWithoutARecorder) {
    start(project_with({}));
    EXPECT_TRUE(app::recording_status_json(s()).is_null());
    s().recorder.emplace();
    auto& r = *s().recorder;
    r.button_idx = 3;
    r.device_name = "Desk";
    r.sample_rate = 8000;
    r.channels = 2;
    r.shared->state.store(static_cast<std::uint8_t>(quibex_core::recorder::RecorderState::CountIn));
    r.shared->count_in_remaining.store(2.5f);
    r.shared->frames_written.store(4000);
    r.shared->level.store(0.25f);
    r.shared->last_error->set("Input stream error: x");
    EXPECT_EQ(app::recording_status_json(s()).dump(),
              R"({"device_name":"Desk","input_device":null,"error":"Input stream error: x","count_in_remaining":2.5,)"
              R"("button_idx":3,"elapsed_secs":0.5,"level":0.25,"sample_rate":8000,"channels":2,"phase":1})");
    // The input chosen for it, which every page's dialog shows (none: the system's default).
    s().record_input_device_name = "Desk Mic";
    const auto status = app::recording_status_json(s());
    const auto* input = status.find("input_device");
    ASSERT_TRUE(input && input->is_string());
    EXPECT_EQ(input->as_string(), "Desk Mic");
}

TEST_F(SnapshotTest, MidiLearnTargetLabels) {
    qb::SessionData session = project_with({"/x/a.wav", "/x/b.wav"});
    session.buttons[0].name = "Intro";
    session.buttons[1].name = "";
    start(session);
    qb::GangData band;
    band.id = "GNG:002";
    band.name = "Band";
    const std::vector<qb::GangData> gangs{band};
    struct Case {
        app::MidiLearnTarget target;
        std::string label;
    };
    // The show keeps a whole page of slots; indices at or past their count have no slot.
    const std::size_t count = s().buttons.size();
    const std::vector<Case> cases = {
        {std::size_t{0}, "Intro"},
        {std::size_t{1}, ""},  // an empty name stays empty
        {count - 1, s().buttons.back().name},
        {count, "Button " + std::to_string(count)},
        {count + 40, "Button " + std::to_string(count + 40)},
        {std::string("EVN:000"), "Stop All"},
        {std::string("EVN:002"), "Stop Band"},
        {std::string("EVN:003"), "EVN:003"},  // no gang GNG:003
        {std::string("nonsense"), "nonsense"},
    };
    for (const auto& c : cases) EXPECT_EQ(app::midi_learn_target_label(c.target, s().buttons, gangs), c.label) << c.label;
}

TEST_F(SnapshotTest, MidiNoteText) {
    EXPECT_EQ(app::midi_note_text(0, 60), "C4 (ch1)");
    EXPECT_EQ(app::midi_note_text(9, 61), "C#4 (ch10)");
    EXPECT_EQ(app::midi_note_text(15, 0), "C-1 (ch16)");
    EXPECT_EQ(app::midi_note_text(0, 127), "G9 (ch1)");
}

TEST_F(SnapshotTest, RebindQuestionNamesTheNoteTheLearnTargetAndTheCurrentBinding) {
    qb::SessionData session = project_with({"/x/0.wav", "/x/1.wav", "/x/2.wav", "/x/3.wav", "/x/4.wav"});
    session.buttons[1].name = "Bed";
    session.buttons[4].name = "Intro";
    start(session);
    qb::GangData band;
    band.id = "GNG:002";
    band.name = "Band";
    s().gangs = {band};
    EXPECT_TRUE(app::midi_rebind_question(s()).is_null());

    qs::MidiLearnConflict c;
    c.target_slot = 4;
    c.existing = "EVN:002";
    c.channel = 9;
    c.note = 61;
    s().midi_learn_conflict = c;
    const std::string first = R"j({"current_label":"Stop Band","note_label":"C#4 (ch10)","target_label":"Intro"})j";
    EXPECT_EQ(app::midi_rebind_question(s()).dump(), first);

    // A note bound to a slot now, learned for a slot past the end.
    const std::string past = std::to_string(s().buttons.size() + 3);
    c.target_slot = s().buttons.size() + 3;
    c.existing = "button 1";
    s().midi_learn_conflict = c;
    const std::string to_slot = R"j({"current_label":"Bed","note_label":"C#4 (ch10)","target_label":"Button )j" + past + "\"}";
    EXPECT_EQ(app::midi_rebind_question(s()).dump(), to_slot);

    // Learned for an event; the note is bound to a slot past the end.
    c.target_slot.reset();
    c.target_event_ref = "EVN:000";
    c.existing = "button " + past;
    s().midi_learn_conflict = c;
    const std::string to_event = R"j({"current_label":"Button )j" + past + R"j(","note_label":"C#4 (ch10)","target_label":"Stop All"})j";
    EXPECT_EQ(app::midi_rebind_question(s()).dump(), to_event);
}

// An idle engine only checks: a pass in which nothing changed makes no JSON and publishes
// nothing; a change (a clip that starts, a meter that moves, the clock) is published again.
TEST_F(SnapshotTest, AnIdlePassPublishesNothingAndAChangeIsPublished) {
    auto wired = wired_show(project_with({clip("a.wav", 0.5f, 2.0)}));
    auto& show = wired.show;
    auto& handle = wired.handle;

    const Value first = show->engine_pass().snapshot;
    ASSERT_TRUE(first.is_object());
    EXPECT_TRUE(first.find("buttons"));
    EXPECT_TRUE(first.find("output_views"));
    EXPECT_TRUE(show->engine_pass().snapshot.is_null());
    EXPECT_TRUE(show->engine_pass().snapshot.is_null());

    handle.lock()->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    const Value playing = show->engine_pass().snapshot;
    ASSERT_TRUE(playing.is_object());
    EXPECT_EQ(playing.find("active_carts")->as_array().size(), 1u);
    // Only what changed is made again: the project summary and the device list did not.
    EXPECT_FALSE(playing.find("session_info"));
    EXPECT_FALSE(playing.find("audio_outputs"));

    // The time a playing clip shows moves on with the clock.
    advance_ms(100);
    EXPECT_TRUE(show->engine_pass().snapshot.is_object());
}

// A pass that finds the show untouched since the last one and at rest does not build the slot
// page and the summary again; whatever changed meanwhile, through the lock or by the pass's own
// clock, is still published in that pass, as a pass that builds everything shows it.
TEST_F(SnapshotTest, WhatChangesBetweenIdlePassesIsPublishedAsAFullBuildShowsIt) {
    namespace cmd = velko_quibex::commands;
    auto wired = wired_show(project_with({clip("a.wav", 0.5f, 0.05)}));
    auto& show = wired.show;
    auto& handle = wired.handle;

    // What a page holds: each part as the last pass that carried it left it.
    Value buttons, session;
    auto pass = [&] {
        const Value snap = show->engine_pass().snapshot;
        if (!snap.is_object()) return false;
        if (const Value* b = snap.find("buttons")) buttons = *b;
        if (const Value* i = snap.find("session_info")) session = *i;
        // The clock comes in every snapshot on its own, and the page shows it in the summary.
        if (const Value* t = snap.find("timecode_display"); t && session.is_object()) session.set("timecode_display", *t);
        return true;
    };
    auto full_build = [&] {
        auto g = handle.lock();
        Value list = Value::array();
        for (const auto& b : cmd::build_buttons(*g)) list.push_back(cmd::to_json(b));
        return std::pair{list.dump(), cmd::to_json(cmd::state_to_session_info(*g)).dump()};
    };
    auto settle = [&] {
        // The pass after a full build finds the show untouched.
        (void)pass();
        (void)pass();
    };

    struct Case {
        const char* what;
        std::function<void()> change;  // made between two passes
    };
    const std::vector<Case> cases = {
        {"the clock moves", [&] { clock->set_local_time_of_day({10, 20, 30, 450'000'000}); }},
        {"a slot is renamed", [&] { handle.lock()->buttons[0].name = "Renamed"; }},
        {"the summary's options change", [&] {
             auto g = handle.lock();
             g->project_name = "Evening";
             g->master_volume = 0.5f;
             g->playlists.push_back({});
         }},
        {"the clock source changes and the clock moves", [&] {
             handle.lock()->timecode_source = 1;
             clock->set_local_time_of_day({11, 0, 0, 0});
         }},
        {"a clip plays to its end",
         [&] {
             handle.lock()->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
             (void)pass();
             advance_ms(500);
             (void)pass();
             handle.lock()->buttons[0].name = "After";
         }},
        {"the page turns", [&] { handle.lock()->current_page = 1; }},
    };
    (void)pass();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settle();
        c.change();
        EXPECT_TRUE(pass()) << "the change was not published";
        const auto [b, i] = full_build();
        EXPECT_EQ(buttons.dump(), b);
        EXPECT_EQ(session.dump(), i);
        // Once published, an idle pass with the clock standing still publishes nothing.
        (void)pass();
        EXPECT_FALSE(pass());
    }
}

// At rest on the system clock the pages move the clock's hundredths on by themselves: a pass
// in which only they moved publishes nothing and lets the loop rest until the shown second
// moves on; a new second is published with the clock alone. Any hold of the show by another
// thread is seen without the lock; anything that plays, moves or is due on its own ends the
// rest, and what plays has its hundredths published.
TEST_F(SnapshotTest, AShowAtRestPublishesOnlyNewSecondsAndRestsUntilTheNext) {
    using std::chrono::milliseconds;
    app::PassResult r;
    {
    auto wired = wired_show(project_with({clip("a.wav", 0.5f, 2.0)}));
    auto& show = wired.show;
    auto& handle = wired.handle;
    clock->set_local_time_of_day({10, 20, 30, 0});
    (void)show->engine_pass();
    (void)show->engine_pass();

    clock->set_local_time_of_day({10, 20, 30, 250'000'000});
    r = show->engine_pass();
    EXPECT_TRUE(r.snapshot.is_null()) << r.snapshot.dump();
    EXPECT_EQ(r.rest, milliseconds(750));
    EXPECT_FALSE(show->changed_since_pass());
    (void)handle.lock()->project_name;  // another thread holds the show
    EXPECT_TRUE(show->changed_since_pass());

    clock->set_local_time_of_day({10, 20, 31, 20'000'000});
    r = show->engine_pass();
    ASSERT_TRUE(r.snapshot.is_object());
    EXPECT_EQ(r.snapshot.find("timecode_display")->dump(), "\"10:20:31.02\"");
    // The summary is not sent again for the clock.
    EXPECT_FALSE(r.snapshot.find("session_info"));
    EXPECT_EQ(r.rest, milliseconds(980));
    }

    struct Case {
        const char* what;
        std::function<void()> change;
        bool published;  // the pass in which the hundredths move publishes a snapshot
    };
    qs::StateHandle handle;
    const std::vector<Case> cases = {
        {"a clip plays", [&] { handle.lock()->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0); }, true},
        {"the clock follows MIDI time", [&] {
             auto g = handle.lock();
             g->timecode_source = 1;
             g->timecode_fallback_to_system = true;
         }, true},
        {"a timecode cue waits", [&] {
             qb::TimecodeCue cue;
             cue.enabled = true;
             cue.timecode_hundredths = 3'800'000;
             handle.lock()->timecode_cues.push_back(cue);
         }, false},
        {"the test tone sounds", [&] { handle.lock()->test_tone.emplace(); }, false},
        {"a meter moves", [&] { handle.lock()->meters = {meter(0.5f, 0.5f)}; }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto wired = wired_show(project_with({clip("a.wav", 0.5f, 2.0)}), c.what);
        handle = wired.handle;
        auto& passes = *wired.show;
        clock->set_local_time_of_day({10, 20, 30, 0});
        (void)passes.engine_pass();
        c.change();
        (void)passes.engine_pass();
        clock->set_local_time_of_day({10, 20, 30, 500'000'000});
        r = passes.engine_pass();
        EXPECT_FALSE(r.rest);
        ASSERT_EQ(r.snapshot.is_object(), c.published) << r.snapshot.dump();
        if (c.published) EXPECT_EQ(r.snapshot.find("timecode_display")->dump(), "\"10:20:30.50\"");
    }
}

// A meter that stops moving settles at silence within a couple of seconds of passes, and the
// show then rests: it never creeps towards zero for ever.
TEST_F(SnapshotTest, ASettledMeterLetsTheShowRest) {
    auto wired = wired_show(project_with({}));
    auto& show = wired.show;
    wired.handle.lock()->meters = {meter(1.0f, 1.0f)};
    int passes = 0;
    while (!show->engine_pass().rest && passes < 1000) ++passes;
    EXPECT_LT(passes, 150);
    EXPECT_EQ(field(app::output_levels_json(*wired.handle.lock()), "peak").front(), "0.0");
}

}  // namespace

namespace {

// The recorder is part of what every page is sent: the pass's snapshot carries its slot and
// phase, so a page that did not arm it (a reload, another tab) shows it. Without a page, only
// an armed recorder is let go; a count-in or a take goes on.
TEST_F(SnapshotTest, ThePassCarriesTheRecorderAndOnlyAnArmedOneIsReleasedUnattended) {
    namespace rec = quibex_core::recorder;
    qb::SessionData project = project_with({});
    for (int i = 0; i < 4; ++i) project.buttons.push_back(qb::ButtonData{});
    auto wired = wired_show(project);
    auto& show = wired.show;
    auto& handle = wired.handle;
    auto arm = [&](rec::RecorderState state) {
        auto g = handle.lock();
        g->recorder.emplace();
        g->recorder->button_idx = 2;
        g->recorder->shared->state.store(static_cast<std::uint8_t>(state));
        g->recording_target_slot = 2;
    };

    arm(rec::RecorderState::Armed);
    app::PassResult r = show->engine_pass();
    EXPECT_TRUE(r.recorder_armed);
    ASSERT_TRUE(r.snapshot.is_object());
    const Value* status = r.snapshot.find("recording_status");
    ASSERT_TRUE(status && status->is_object());
    EXPECT_EQ(status->find("button_idx")->dump(), "2");
    EXPECT_EQ(status->find("phase")->dump(), "0");

    testing::internal::CaptureStderr();
    EXPECT_TRUE(show->release_unattended_recorder());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("the armed recorder is released"), std::string::npos);
    {
        auto g = handle.lock();
        EXPECT_FALSE(g->recorder);
        EXPECT_FALSE(g->recording_target_slot);
    }
    r = show->engine_pass();
    EXPECT_FALSE(r.recorder_armed);
    ASSERT_TRUE(r.snapshot.is_object());
    EXPECT_TRUE(r.snapshot.find("recording_status")->is_null());

    for (auto running : {rec::RecorderState::CountIn, rec::RecorderState::Recording, rec::RecorderState::Finishing}) {
        arm(running);
        EXPECT_FALSE(show->engine_pass().recorder_armed);
        EXPECT_FALSE(show->release_unattended_recorder());
        auto g = handle.lock();
        EXPECT_TRUE(g->recorder);
        EXPECT_EQ(g->recording_target_slot, 2u);
        g->recorder.reset();
        g->recording_target_slot.reset();
    }
}

}  // namespace
