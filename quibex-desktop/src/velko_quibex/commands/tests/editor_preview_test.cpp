// The clip editor preview commands through the registry, against a live show on
// NullHost with a scratch project database and the manual clock driving the preview's time.
#include <gtest/gtest.h>

#include <chrono>

#include "command_fixture.hpp"

namespace {

using namespace commandtest;
using namespace std::chrono_literals;

// A missing key fails the test but does not end it: the reference then goes to a static null that
// outlives the call. Otherwise it points into v, so a result taken from a temporary must be used
// within the same statement.
const Value& at(const Value& v, const char* key) {
    static const Value null;
    const Value* f = v.find(key);
    EXPECT_TRUE(f) << "no key " << key << " in " << v.dump();
    return f ? *f : null;
}
// The bounds-checked at() throws on an index past the end, which fails the test instead of reading
// outside the array.
const Value& item(const Value& v, std::size_t i) { return v.as_array().at(i); }

class EditorPreviewTest : public commandtest::CommandFixture {
protected:
    void SetUp() override {
        // Slot 0 and 1: a 10 s clip; slot 2: empty.
        const std::string a = clip("a.wav", 0.25f, 10.0);
        const std::string b = clip("b.wav", 0.5f, 10.0);
        auto session = project_with({a, b});
        // A slot without a file, used to see what happens when there is nothing to play.
        session.buttons.push_back(qb::ButtonData{});
        launch(session);
    }
    Value status() { return ok("get_editor_preview_status"); }
    // Asks for an audition around a jump. The four times are, in order, lead-in start, boundary,
    // jump target and lead-out end; with the defaults it plays 1 to 2 and then 5 to 6.
    void boundary(std::size_t slot, const char* kind, const std::string& times = "1.0, 2.0, 5.0, 6.0") {
        // Parsing the times as an array and dumping each element turns the short text into named
        // arguments without formatting numbers by hand.
        const auto t = Value::parse("[" + times + "]");
        ok("play_editor_preview_boundary",
           "{\"slot\":" + std::to_string(slot) + ",\"lead_in_start_secs\":" + item(t, 0).dump() +
               ",\"boundary_secs\":" + item(t, 1).dump() + ",\"jump_target_secs\":" + item(t, 2).dump() +
               ",\"lead_out_end_secs\":" + item(t, 3).dump() + ",\"kind\":\"" + kind + "\"}");
    }
};

// A loop block needs both ends and an end after the start, so equal ends and a missing end are
// tried before a valid pair. Each call replaces the whole draft.
TEST_F(EditorPreviewTest, DraftGetsALoopBlockOnlyForAForwardLoop) {
    ok("set_editor_preview_draft", R"({"slot":0,"in_secs":0.5,"out_secs":9.0,"loop_start_secs":4.0,"loop_end_secs":4.0,"start_secs":1.5})");
    {
        auto g = lock();
        ASSERT_TRUE(g->editor_preview_draft);
        EXPECT_EQ(g->editor_preview_draft_slot, 0u);
        // Start and end are both 4.0, a loop of no length, and get no block. The in and out points
        // of the same call are kept all the same.
        EXPECT_TRUE(g->editor_preview_draft->loop_blocks.empty());
        EXPECT_EQ(g->editor_preview_draft->in_marker_secs, 0.5f);
        EXPECT_EQ(g->editor_preview_draft->out_marker_secs, 9.0f);
        EXPECT_EQ(g->editor_preview_start_secs, 1.5f);
        EXPECT_FALSE(g->editor_preview) << "a draft starts nothing";
    }
    ok("set_editor_preview_draft", R"({"slot":0,"loop_start_secs":2.0,"start_secs":0})");
    EXPECT_TRUE(lock()->editor_preview_draft->loop_blocks.empty()) << "a loop end is missing";
    ok("set_editor_preview_draft", R"({"slot":0,"loop_start_secs":2.0,"loop_end_secs":6.5,"start_secs":0})");
    {
        auto g = lock();
        ASSERT_EQ(g->editor_preview_draft->loop_blocks.size(), 1u);
        const auto& b = g->editor_preview_draft->loop_blocks[0];
        EXPECT_EQ(b.id, "loop-1");
        EXPECT_EQ(b.start_secs, 2.0f);
        EXPECT_EQ(b.end_secs, 6.5f);
        EXPECT_EQ(b.crossfade_secs, 0.0f);
        EXPECT_EQ(b.exit_action, qb::LoopExitAction::play_tail());
        // The in point of 0.5 from the first call is gone: fields left out of a new draft are
        // unset, not carried over.
        EXPECT_FALSE(g->editor_preview_draft->in_marker_secs);
    }
    // The draft plays instead of the stored data: the loop makes the preview loop.
    ok("set_editor_preview_playing", R"({"slot":0,"playing":true})");
    {
        auto g = lock();
        ASSERT_TRUE(g->editor_preview);
        EXPECT_EQ(g->editor_preview_slot, 0u);
        // The stored slot has no loop, so these values can only come from the draft.
        EXPECT_EQ(g->editor_preview->loop_start_secs, 2.0f);
        EXPECT_TRUE(g->editor_preview->loop_len_secs);
    }
    // Clearing the draft of another slot does nothing; of this slot drops it, the preview plays on.
    ok("clear_editor_preview_draft", R"({"slot":1})");
    EXPECT_TRUE(lock()->editor_preview_draft);
    ok("clear_editor_preview_draft", R"({"slot":0})");
    EXPECT_FALSE(lock()->editor_preview_draft);
    // The slot number goes together with the draft; one without the other would point at nothing.
    EXPECT_FALSE(lock()->editor_preview_draft_slot);
    EXPECT_TRUE(lock()->editor_preview);
}

// The command works as a toggle: slot and kind decide whether a running audition is the same one,
// and the same one asked for again is stopped.
TEST_F(EditorPreviewTest, SameBoundaryTwiceStartsThenStops) {
    boundary(0, "loop");
    {
        auto g = lock();
        ASSERT_TRUE(g->editor_preview);
        EXPECT_EQ(g->editor_preview_slot, 0u);
        EXPECT_EQ(g->editor_preview_audition_slot, 0u);
        // The boundary code is 0 for a loop audition and 1 for a skip; 2 means that none is armed,
        // as the checks after the stop show.
        EXPECT_EQ(g->editor_preview_boundary, 0);
        EXPECT_EQ(g->editor_preview_start_secs, 1.0f);
        // Lead-in 1..2 and lead-out 5..6 back to back.
        EXPECT_EQ(g->editor_preview->start_offset_secs, 1.0f);
        // The intro is boundary minus lead-in start, 2 - 1 = 1 s, after which playback jumps to
        // the target at 5. With the lead-out of 6 - 5 = 1 s, the end time comes to 2 s.
        EXPECT_EQ(g->editor_preview->loop_intro_secs, 1.0f);
        EXPECT_EQ(g->editor_preview->loop_start_secs, 5.0f);
        EXPECT_EQ(g->editor_preview->end_time, std::chrono::nanoseconds(2s));
    }
    Value st = status();
    EXPECT_TRUE(at(st, "playing").as_bool());
    EXPECT_EQ(at(st, "button").as_u64(), 0u);
    // elapsed_secs is a position in the clip, not time since the start: the manual clock has not
    // moved, yet it reads 1.0.
    EXPECT_EQ(at(st, "elapsed_secs").as_f64(), 1.0) << "the position: the lead-in start";
    EXPECT_EQ(at(st, "length_secs").as_f64(), 2.0);
    EXPECT_EQ(at(st, "boundary_kind").as_string(), "loop");
    EXPECT_TRUE(at(st, "boundary_active").as_bool());

    // The same kind again (other times): the audition stops and is disarmed.
    boundary(0, "loop", "3.0, 4.0, 7.0, 8.0");
    {
        auto g = lock();
        EXPECT_FALSE(g->editor_preview);
        EXPECT_FALSE(g->editor_preview_slot);
        EXPECT_FALSE(g->editor_preview_audition_slot);
        EXPECT_FALSE(g->editor_preview_audition);
        EXPECT_EQ(g->editor_preview_boundary, 2);
    }
    st = status();
    EXPECT_FALSE(at(st, "playing").as_bool());
    EXPECT_TRUE(at(st, "button").is_null());
    // With nothing playing the position falls back to 0, while button, length and kind become
    // null. A reader has to expect both forms.
    EXPECT_EQ(at(st, "elapsed_secs").as_f64(), 0.0);
    EXPECT_TRUE(at(st, "length_secs").is_null());
    EXPECT_TRUE(at(st, "boundary_kind").is_null());
    EXPECT_FALSE(at(st, "boundary_active").as_bool());
}

// The opposite of the toggle: a request that differs in kind or slot, or that finds the audition
// already finished, starts a new one.
TEST_F(EditorPreviewTest, AnotherKindOrSlotSwitchesTheAudition) {
    boundary(0, "loop");
    boundary(0, "skip", "2.0, 3.0, 8.0, 9.0");
    {
        auto g = lock();
        ASSERT_TRUE(g->editor_preview) << "the skip audition starts instead";
        EXPECT_EQ(g->editor_preview_boundary, 1);
        EXPECT_EQ(g->editor_preview->start_offset_secs, 2.0f);
        // The jump target of the second request, which shows that the loop audition was replaced
        // and not merely relabelled.
        EXPECT_EQ(g->editor_preview->loop_start_secs, 8.0f);
    }
    EXPECT_EQ(at(status(), "boundary_kind").as_string(), "skip");
    // The skip code 1 asked for again stops it.
    ok("play_editor_preview_boundary",
       R"({"slot":0,"lead_in_start_secs":2,"boundary_secs":3,"jump_target_secs":8,"lead_out_end_secs":9,"kind":1})");
    // The kind may also be sent as its number. 1 is the same as "skip", so this request matches
    // the running audition and stops it.
    EXPECT_FALSE(lock()->editor_preview);

    // A loop audition of slot 1 ends any other preview first.
    ok("set_editor_preview_playing", R"({"slot":0,"playing":true})");
    // The plain preview of slot 0 is not an audition, so there is nothing to toggle. It gives way
    // and slot 1 takes over both slot fields.
    boundary(1, "loop");
    {
        auto g = lock();
        ASSERT_TRUE(g->editor_preview);
        EXPECT_EQ(g->editor_preview_slot, 1u);
        EXPECT_EQ(g->editor_preview_audition_slot, 1u);
    }
    // A finished audition of the same kind is started again, not stopped.
    {
        auto g = lock();
        // Setting the flag by hand makes the preview finished without moving the clock.
        g->editor_preview->stopped = true;
    }
    boundary(1, "loop");
    ASSERT_TRUE(lock()->editor_preview);
    // Had the finished audition been treated as a running one, the request would have removed it
    // and the assertion above would have failed.
    EXPECT_FALSE(lock()->editor_preview->stopped);
    // Stopping the slot's preview disarms the audition but keeps a draft.
    ok("set_editor_preview_draft", R"({"slot":1,"out_secs":4.0,"start_secs":0})");
    boundary(1, "loop");
    ok("stop_editor_preview_for_button", R"({"slot":0})");
    EXPECT_TRUE(lock()->editor_preview) << "another slot's stop leaves it";
    ok("stop_editor_preview_for_button", R"({"slot":1})");
    {
        auto g = lock();
        EXPECT_FALSE(g->editor_preview);
        EXPECT_FALSE(g->editor_preview_audition_slot);
        EXPECT_EQ(g->editor_preview_boundary, 2);
        // Stopping a slot's preview and dropping its draft are separate steps; only
        // clear_editor_preview_draft removes the draft, so edits survive a stop.
        EXPECT_TRUE(g->editor_preview_draft);
    }
}

// Follows one preview through its life: idle, running, finished, restarted, stopped and replaced.
// A finished preview stays in the state until something replaces it, so "there is a preview" and
// "it is still running" have to be told apart.
TEST_F(EditorPreviewTest, PlayingAfterTheEndRestartsFromTheStoredStart) {
    ok("set_editor_preview_playing", R"({"slot":0,"playing":false})");
    EXPECT_FALSE(lock()->editor_preview) << "stop with nothing playing does nothing";

    ok("set_editor_preview_draft", R"({"slot":0,"out_secs":2.5,"start_secs":1.0})");
    ok("set_editor_preview_playing", R"({"slot":0,"playing":true})");
    {
        auto g = lock();
        ASSERT_TRUE(g->editor_preview);
        EXPECT_EQ(g->editor_preview->start_offset_secs, 1.0f);
        // The end time is a length counted from the start position: out point 2.5 minus start 1.0
        // gives 1.5 s.
        EXPECT_EQ(g->editor_preview->end_time, std::chrono::nanoseconds(1500ms));
        EXPECT_FALSE(g->editor_preview->is_finished());
    }
    // Asked to play while it plays: nothing changes.
    const auto first_start = lock()->editor_preview->started_at;
    advance_ms(500);
    ok("set_editor_preview_playing", R"({"slot":0,"playing":true})");
    // The start time tells a preview left alone from one restarted; after 500 ms on the clock a
    // restart would have given a later one.
    EXPECT_EQ(lock()->editor_preview->started_at, first_start);

    // Past its end the preview is finished but still reported as playing.
    advance_ms(1500);
    EXPECT_TRUE(lock()->editor_preview->is_finished());
    Value st = status();
    EXPECT_TRUE(at(st, "playing").as_bool());
    EXPECT_EQ(at(st, "button").as_u64(), 0u);
    EXPECT_EQ(at(st, "length_secs").as_f64(), 1.5);
    // A missing number becomes 0.0 and fails the comparison, so an absent position cannot pass as
    // one past the end.
    EXPECT_GE(at(st, "elapsed_secs").as_f64().value_or(0.0), 1.5);
    EXPECT_FALSE(at(st, "boundary_active").as_bool());

    // Asked to stop a finished one: nothing.
    ok("set_editor_preview_playing", R"({"slot":0,"playing":false})");
    // The stop leaves the finished preview in place, whereas the same request removes a running
    // one further down.
    ASSERT_TRUE(lock()->editor_preview);
    // Asked to play it: it starts again from the stored start.
    ok("set_editor_preview_playing", R"({"slot":0,"playing":true})");
    {
        auto g = lock();
        ASSERT_TRUE(g->editor_preview);
        EXPECT_FALSE(g->editor_preview->is_finished());
        EXPECT_GT(g->editor_preview->started_at, first_start);
        // The restart goes back to the stored 1.0, not to the position where the first run ended.
        EXPECT_EQ(g->editor_preview->start_offset_secs, 1.0f);
    }
    // Asked to stop it while it runs: it stops.
    ok("set_editor_preview_playing", R"({"slot":0,"playing":false})");
    EXPECT_FALSE(lock()->editor_preview);
    EXPECT_FALSE(lock()->editor_preview_slot);

    // Playing another slot replaces the preview; a slot without a file or out of range starts nothing.
    ok("set_editor_preview_playing", R"({"slot":1,"playing":true})");
    EXPECT_EQ(lock()->editor_preview_slot, 1u);
    // The stored data (no out point): from the shared start position to the end.
    EXPECT_EQ(lock()->editor_preview->end_time, std::chrono::nanoseconds(9s));
    ok("set_editor_preview_playing", R"({"slot":2,"playing":true})");
    EXPECT_FALSE(lock()->editor_preview) << "the running preview was stopped, nothing new plays";
    ok("set_editor_preview_playing", R"({"slot":1,"playing":true})");
    ok("set_editor_preview_playing", R"({"slot":100000,"playing":true})");
    // Unlike the empty slot, an index past the list is turned down before the running preview is
    // touched, so slot 1 plays on.
    EXPECT_EQ(lock()->editor_preview_slot, 1u);
}

TEST_F(EditorPreviewTest, PreviewSoundsOnTheMainMixAtTheSlotsGain) {
    // The gain is written straight into the slot, so the preview has to take it from there and not
    // from a draft.
    lock()->buttons[1].gain = 0.5f;
    ok("set_editor_preview_playing", R"({"slot":1,"playing":true})");
    const auto out = render(4800);
    ASSERT_FALSE(out.empty());
    // Only the last sample is compared, so the start of the rendered block does not matter.
    EXPECT_NEAR(out.back(), 0.25f, 1e-6f) << "0.5 in the file at gain 0.5";
    ok("set_editor_preview_playing", R"({"slot":1,"playing":false})");
    const auto after = render(4800);
    ASSERT_FALSE(after.empty());
    // The match has to be exact: by the end of the block after the stop, the preview must add
    // nothing to the mix.
    EXPECT_EQ(after.back(), 0.0f);
}

// The helper first removes the markers of the given kind, however many there are, and then appends
// one if a time is given. Markers of other kinds keep their order.
TEST_F(EditorPreviewTest, SyncMarkerReplacesTheMarkersOfOneKind) {
    std::vector<qb::PlaybackMarker> markers{
        {"in", qb::MarkerKind::In, 0.5f, "In"},
        {"ls-a", qb::MarkerKind::LoopStart, 1.0f, std::nullopt},
        {"out", qb::MarkerKind::Out, 9.0f, "Out"},
        {"ls-b", qb::MarkerKind::LoopStart, 2.0f, "B"},
    };
    auto list = markers;
    // No time means removal: both loop starts, ls-a and ls-b, go, and the id and label passed in
    // are not used.
    cmd::sync_editor_marker(list, qb::MarkerKind::LoopStart, "loop-start", "Loop", std::nullopt);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "in");
    EXPECT_EQ(list[1].id, "out");
    cmd::sync_editor_marker(list, qb::MarkerKind::In, "in-2", "In point", 1.25f);
    ASSERT_EQ(list.size(), 2u);
    // The old In marker went and the new one joins at the end, behind the Out marker at 9.0
    // although its own time is 1.25. The list is not sorted by time.
    EXPECT_EQ(list[0].id, "out");
    EXPECT_EQ(list[1], (qb::PlaybackMarker{"in-2", qb::MarkerKind::In, 1.25f, "In point"}));

    // Through the registry the changed list is the answer.
    const Value r = ok("sync_editor_marker",
                       R"({"markers":[{"id":"a","kind":"loop_end","position_secs":3.0,"label":null},)"
                       R"({"id":"b","kind":"jump","position_secs":4.0,"label":"J"}],)"
                       R"("kind":"loop_end","id":"le","label":"Loop end","time_secs":5.5})");
    // Marker a is of the replaced kind and goes, b stays in front, and the new le follows it.
    ASSERT_EQ(r.as_array().size(), 2u);
    EXPECT_EQ(at(item(r, 0), "id").as_string(), "b");
    EXPECT_EQ(at(item(r, 1), "id").as_string(), "le");
    EXPECT_EQ(at(item(r, 1), "kind").as_string(), "loop_end");
    EXPECT_EQ(at(item(r, 1), "position_secs").as_f64(), 5.5);
    EXPECT_EQ(at(item(r, 1), "label").as_string(), "Loop end");
    // time_secs is left out here, which counts as no time, so the only marker is removed and the
    // answer is an empty list instead of null.
    const Value none = ok("sync_editor_marker", R"({"markers":[{"id":"a","kind":"jump","position_secs":3.0,"label":null}],)"
                                                R"("kind":"jump","id":"j","label":"Jump"})");
    EXPECT_TRUE(none.as_array().empty());
}

// Fixes how the commands are scheduled and how bad arguments are answered. The error texts are
// compared in full, so a change in wording or in the order of the listed choices shows up here.
TEST_F(EditorPreviewTest, RegistryKindsAndArgumentErrors) {
    EXPECT_EQ(registry.kind_of("set_editor_preview_playing"), cmd::Kind::Blocking);
    EXPECT_EQ(registry.kind_of("play_editor_preview_boundary"), cmd::Kind::Blocking);
    EXPECT_EQ(registry.kind_of("sync_editor_marker"), cmd::Kind::Quick);
    EXPECT_EQ(err("set_editor_preview_playing", R"({"playing":true})"), "Missing argument: slot");
    EXPECT_EQ(err("set_editor_preview_playing", R"({"slot":0})"), "Missing argument: playing");
    EXPECT_EQ(err("play_editor_preview_boundary",
                  R"({"slot":0,"lead_in_start_secs":1,"boundary_secs":2,"jump_target_secs":3,"lead_out_end_secs":4,"kind":"jump"})"),
              R"(Argument kind must be "loop" or "skip", not "jump")");
    // Four arguments are missing, but only the first one read is named.
    EXPECT_EQ(err("play_editor_preview_boundary", R"({"slot":0,"kind":"loop"})"), "Missing argument: lead_in_start_secs");
    EXPECT_EQ(err("sync_editor_marker", R"({"markers":[],"kind":"middle","id":"x","label":"X"})"),
              R"(Argument kind must be "in", "out", "loop_start", "loop_end", "skip_start", "skip_end" or "jump", not "middle")");
    EXPECT_EQ(err("sync_editor_marker", R"({"kind":"in","id":"x","label":"X"})"), "Missing argument: markers");
    // None of the refused calls left a preview or an armed audition behind: the arguments are
    // checked before the state changes.
    EXPECT_FALSE(lock()->editor_preview);
    EXPECT_FALSE(lock()->editor_preview_audition_slot);
}

}  // namespace
