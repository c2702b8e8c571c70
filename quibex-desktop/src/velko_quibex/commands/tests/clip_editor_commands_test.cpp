// The clip settings dialog's commands through the registry: Save with its order, messages and
// partial application, the exact read of a slot, the "Slot:" swap and the binding removal.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "audio_fixtures.hpp"
#include "command_fixture.hpp"
#include "quibex_core/json/codec.hpp"

namespace {

using namespace commandtest;
namespace qm = quibex_core::midi;
using quibex_core::json::to_json;

// Drives the clip dialog's commands by name, with JSON arguments, against a launched show. A test
// builds a draft with draft(), changes single values through with(), wraps it with a slot number
// in save_args() and sends it with ok() or err(). It then checks the live state through lock() and
// the written state through stored(). Guards from lock() are kept in short scopes or single
// statements, so that the lock is free again when the next command or stored() runs.
class ClipEditorCommandsTest : public CommandFixture {
protected:
    // Slot 0 holds a clip of 1 s: 10 ms of silence, then a steady level (a quiet place to snap to).
    void launch_show(std::size_t slots = 4) {
        const std::string path = (dir.path() / "bed.wav").string();
        // 48000 samples at 48000 per second make the 1 s, and 480 / 48000 = 0.01 s the silent
        // head. The loop test depends on this edge: a loop starting at 0.012 s must move back to
        // about 0.01 s, so another length of silence would break its bounds.
        std::vector<float> s(48000, 0.5f);
        std::fill(s.begin(), s.begin() + 480, 0.0f);
        audio_fixtures::write_wav_f32(path, 1, 48000, s);
        qb::SessionData session;
        for (std::size_t i = 0; i < slots; ++i) {
            qb::ButtonData b;
            b.name = "Slot " + std::to_string(i);
            // The other slots get a name but no file, which lets the tests use slot 1 as a slot
            // without a clip or a known length.
            if (i == 0) b.file_path = path;
            session.buttons.push_back(b);
        }
        launch(session);
    }

    // A draft as the dialog sends it for an untouched slot; tests change what they need.
    static Value draft() {
        // The name differs from the "Slot 0" of the launched show, so a changed name proves that
        // the first step of a save ran. The empty timecode_cues list is not neutral: it means the
        // cues were loaded and there are none, so saving this draft removes the cues that fire the
        // slot. A test that wants them kept must send null.
        return Value::parse(R"({
            "name":"Bed","color":[47,126,137],"custom_color_hex":null,"gradient_end_color":null,
            "quick_fire":false,"protected_from_stop_all":false,"gain":1.0,"speed":1.0,
            "fade_in_secs":0.0,"fade_out_secs":0.0,"shortcut":"","output":null,"retrigger_mode":"play_stop",
            "in_secs":null,"out_secs":null,"loop_in_secs":null,"loop_out_secs":null,"selected_loop":null,
            "loops":[],"skip_in_secs":null,"skip_out_secs":null,"selected_skip":null,"skips":[],
            "markers":[],"pre_actions":[],"post_actions":[],"marker_rules":[],"timecode_cues":[]})");
    }
    // The draft is taken by value, so the caller's copy stays as it was and calls can be nested.
    // The last argument is JSON text, not a plain string: a string value needs its own quotes, as
    // in R"("Q")".
    static Value with(Value d, const std::string& key, const std::string& json) {
        d.set(key, Value::parse(json));
        return d;
    }
    static std::string save_args(std::size_t slot, const Value& d) {
        Value a = Value::object();
        a.set("slot", Value(static_cast<std::uint64_t>(slot)));
        a.set("draft", d);
        return a.dump();
    }
    // The project as it was last written to the database.
    qb::SessionData stored() {
        // The check is an EXPECT because a gtest ASSERT returns without a value and so cannot
        // stand in a function that returns one. A failed load is therefore reported here, and the
        // caller goes on with an empty session.
        auto g = lock();
        auto s = g->db.load_project(g->project_id);
        EXPECT_TRUE(s.has_value());
        return s.value_or(qb::SessionData{});
    }
    static qb::TimecodeCue cue(const std::string& id, qb::TimecodeCueAction action) {
        qb::TimecodeCue c;
        c.id = id;
        c.enabled = true;
        c.action = std::move(action);
        return c;
    }
};

// One save with nearly every field changed, checked first in memory and then in the database.
// Several values are out of range or contradict each other, so that the checks show which
// correction is made and which value wins.
TEST_F(ClipEditorCommandsTest, SaveWritesEveryValueInItsSteps) {
    launch_show();
    {
        auto g = lock();
        // Of the three cues just the middle one fires slot 0. The save must drop it, keep the cue
        // of slot 2 and the one that stops everything, and put the draft's cue behind them.
        g->timecode_cues = {cue("tc-other", qb::TimecodeCueAction::fire_button(2)), cue("tc-old", qb::TimecodeCueAction::fire_button(0)),
                            cue("tc-all", qb::TimecodeCueAction::stop_all())};
    }
    Value d = draft();
    // Values beyond the limits are pulled to the nearest limit instead of being refused: gain 5.0
    // is stored as 4.0, speed 0.01 as 0.1 and a fade-in of 40 s as 30 s. The fade-out of 1.5 s is
    // within its range and stays.
    d = with(d, "gain", "5.0");
    d = with(d, "speed", "0.01");
    d = with(d, "fade_in_secs", "40.0");
    d = with(d, "fade_out_secs", "1.5");
    d = with(d, "custom_color_hex", R"("#2f7e89")");
    d = with(d, "gradient_end_color", "[208,93,40]");
    d = with(d, "quick_fire", "true");
    d = with(d, "protected_from_stop_all", "true");
    d = with(d, "shortcut", R"("Q")");
    d = with(d, "output", "1");
    d = with(d, "retrigger_mode", R"("stop_restart")");
    d = with(d, "in_secs", "0.25");
    d = with(d, "out_secs", "0.75");
    d = with(d, "loop_in_secs", "0.3");
    d = with(d, "loop_out_secs", "0.6");
    d = with(d, "skips", R"([{"id":"skip-1","start_secs":0.7,"end_secs":0.72,"jump_marker_id":null},
                             {"id":"skip-2","start_secs":0.3,"end_secs":0.4,"jump_marker_id":null},
                             {"id":"skip-3","start_secs":0.3,"end_secs":0.5,"jump_marker_id":"marker-1"}])");
    // The sent in marker stands at 0.1 s while in_secs says 0.25. The stored marker ends up at
    // 0.25, so the in point decides and the marker's own position is ignored.
    d = with(d, "markers", R"([{"id":"editor_in","kind":"in","position_secs":0.1,"label":"In"},
                               {"id":"marker-1","kind":"jump","position_secs":0.5,"label":"Marker 1"}])");
    d = with(d, "pre_actions", R"([{"fire_button":3}])");
    d = with(d, "marker_rules", R"([{"marker_id":"marker-1","action":"stop_all"},
                                    {"marker_id":"editor_in","action":{"trigger_event":"EVN:002"}}])");
    // 360000 hundredths are 3600 s, one hour. The action sent here is stop_all, but a cue saved
    // from a slot's dialog is stored as firing that slot.
    d = with(d, "timecode_cues", R"([{"id":"tc-1","enabled":false,"timecode_hundredths":360000,"offset_hundredths":0,
                                      "action":"stop_all","repeat_interval_hundredths":100,"repeat_until_hundredths":null}])");
    EXPECT_TRUE(ok("save_clip_settings", save_args(0, d)).is_null());

    {
    auto g = lock();
    const qb::SoundButton& b = g->buttons[0];
    EXPECT_EQ(b.name, "Bed");
    EXPECT_EQ(b.color, (qb::Rgb{47, 126, 137}));
    EXPECT_EQ(b.custom_color_hex, "#2f7e89");
    EXPECT_EQ(b.gradient_end_color, (qb::Rgb{208, 93, 40}));
    EXPECT_TRUE(b.quick_fire);
    EXPECT_TRUE(b.protected_from_stop_all);
    EXPECT_EQ(b.gain, 4.0f);
    EXPECT_EQ(b.fade_in_secs, 30.0f);
    EXPECT_EQ(b.fade_out_secs, 1.5f);
    EXPECT_EQ(b.shortcut, "Q");
    // The draft carries an output but no slot number on it. The save gives the clip number 1 on
    // its new output.
    EXPECT_EQ(b.output_letter, 1u);
    EXPECT_EQ(b.output_number, 1u);
    EXPECT_EQ(b.retrigger_mode, qb::RetriggerMode::PlayStop);
    ASSERT_TRUE(b.editor_metadata);
    const qb::ClipPlaybackEditor& ed = *b.editor_metadata;
    EXPECT_EQ(ed.version, 1);
    EXPECT_EQ(ed.speed, 0.1f);
    EXPECT_EQ(ed.in_marker_secs, 0.25f);
    EXPECT_EQ(ed.out_marker_secs, 0.75f);
    // No loops and none selected: the pending range becomes loop-1 (snapped, the level is steady there).
    ASSERT_EQ(ed.loop_blocks.size(), 1u);
    EXPECT_EQ(ed.loop_blocks[0].id, "loop-1");
    // The tolerance leaves room for snapping, which may move a loop's ends a little. The in and
    // out points above are compared exactly because they are stored as sent.
    EXPECT_NEAR(ed.loop_blocks[0].start_secs, 0.3f, 0.021f);
    EXPECT_NEAR(ed.loop_blocks[0].end_secs, 0.6f, 0.021f);
    // The pending range brings just a start and an end, so the new loop gets a count of 1 and
    // plays the tail on exit.
    EXPECT_EQ(ed.loop_blocks[0].loop_count, 1);
    EXPECT_EQ(ed.loop_blocks[0].exit_action, qb::LoopExitAction::play_tail());
    // Skips sorted by start, equal starts kept in their order.
    ASSERT_EQ(ed.skip_blocks.size(), 3u);
    EXPECT_EQ(ed.skip_blocks[0].id, "skip-2");
    EXPECT_EQ(ed.skip_blocks[1].id, "skip-3");
    EXPECT_EQ(ed.skip_blocks[2].id, "skip-1");
    // The in marker is replaced by one at the in point, the out marker appended.
    ASSERT_EQ(ed.markers.size(), 3u);
    EXPECT_EQ(ed.markers[0].id, "marker-1");
    EXPECT_EQ(ed.markers[1].id, "editor_in");
    EXPECT_EQ(ed.markers[1].position_secs, 0.25f);
    EXPECT_EQ(ed.markers[1].label, "In");
    EXPECT_EQ(ed.markers[2].id, "editor_out");
    EXPECT_EQ(ed.markers[2].kind, qb::MarkerKind::Out);
    // Rules pre-0, marker-0, marker-1 in a chain of depth 8 and 250 ms.
    ASSERT_TRUE(b.event_chain);
    EXPECT_EQ(b.event_chain->max_depth, 8);
    EXPECT_EQ(b.event_chain->lockout_ms, 250u);
    ASSERT_EQ(b.event_chain->rules.size(), 3u);
    EXPECT_EQ(b.event_chain->rules[0].id, "pre-0");
    EXPECT_EQ(b.event_chain->rules[0].source, qb::EventSource::OnPreAction);
    // Rule ids and marker ids look alike here but are separate. The rule id counts the entries of
    // marker_rules from 0, so the rule "marker-0" belongs to the marker "marker-1", and the rule
    // "marker-1" is the one for editor_in.
    EXPECT_EQ(b.event_chain->rules[1].id, "marker-0");
    EXPECT_EQ(b.event_chain->rules[1].marker_id, "marker-1");
    EXPECT_EQ(b.event_chain->rules[2].id, "marker-1");
    EXPECT_EQ(b.event_chain->rules[2].source, qb::EventSource::OnMarker);
    // The other cues stay in front, the edited one fires this slot whatever it said.
    ASSERT_EQ(g->timecode_cues.size(), 3u);
    EXPECT_EQ(g->timecode_cues[0].id, "tc-other");
    EXPECT_EQ(g->timecode_cues[1].id, "tc-all");
    EXPECT_EQ(g->timecode_cues[2].id, "tc-1");
    EXPECT_EQ(g->timecode_cues[2].action, qb::TimecodeCueAction::fire_button(0));
    EXPECT_FALSE(g->timecode_cues[2].enabled);
    }
    // All of it is in the database.
    const qb::SessionData s = stored();
    EXPECT_EQ(s.buttons[0].name, "Bed");
    ASSERT_EQ(s.timecode_cues.size(), 3u);
    EXPECT_EQ(s.timecode_cues[2].repeat_interval_hundredths, 100u);
}

// A save is not undone when a later step refuses it: what the earlier steps wrote stays. This test
// fixes where that border lies, with the name before the in and out check and the markers, loops,
// event chain and cues after it.
TEST_F(ClipEditorCommandsTest, ARefusedSaveKeepsTheEarlierStepsAndChangesNothingAfter) {
    struct Case {
        const char* in;
        const char* out;
        std::size_t slot;
        const char* message;
    };
    // The equal pair 5.0 and 5.0 shows that the out marker must be strictly greater than the in
    // marker. 5.0 s also lies beyond the 1 s clip, yet the message is about the order of the two.
    // The last case has nothing wrong in its draft and fails on the slot alone.
    const Case cases[] = {
        {"-1.0", "null", 0, "In marker must be a non-negative number"},
        {"null", "-1.0", 0, "Out marker must be a non-negative number"},
        {"5.0", "5.0", 0, "Out marker must be greater than in marker"},
        {"5.0", "4.0", 0, "Out marker must be greater than in marker"},
        {"null", "null", 100, "button index out of range"},
    };
    launch_show();
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.in) + " " + c.out);
        {
            // Each case needs a fresh start, since the one before it left the name "Bed" behind.
            // The marker at 0.5 s and the cue are there so that a step running after the refusal
            // would visibly overwrite them.
            auto g = lock();
            g->buttons[0].name = "Slot 0";
            g->buttons[0].editor_metadata = qb::ClipPlaybackEditor{};
            g->buttons[0].editor_metadata->in_marker_secs = 0.5f;
            g->buttons[0].event_chain.reset();
            g->timecode_cues = {cue("tc-kept", qb::TimecodeCueAction::fire_button(0))};
        }
        Value d = with(with(draft(), "in_secs", c.in), "out_secs", c.out);
        // The loop and the action are valid, so if their steps ran after the refusal, the checks
        // for no loops and no event chain would fail.
        d = with(d, "loops", R"([{"id":"loop-1","start_secs":0.1,"end_secs":0.2,"loop_count":1,"exit_action":"cut","crossfade_secs":0.0}])");
        d = with(d, "pre_actions", R"(["stop_all"])");
        EXPECT_EQ(err("save_clip_settings", save_args(c.slot, d)), c.message);
        auto g = lock();
        // The name step ran before the refusal (for a slot that exists); nothing later did.
        EXPECT_EQ(g->buttons[0].name, c.slot == 0 ? "Bed" : "Slot 0");
        EXPECT_EQ(g->buttons[0].editor_metadata->in_marker_secs, 0.5f);
        EXPECT_TRUE(g->buttons[0].editor_metadata->loop_blocks.empty());
        EXPECT_FALSE(g->buttons[0].event_chain);
        ASSERT_EQ(g->timecode_cues.size(), 1u);
        EXPECT_EQ(g->timecode_cues[0].id, "tc-kept");
    }
}

// Unlike the refusals above, a draft that cannot be read is turned down before the first step, so
// even the name stays "Slot 0". No reset is needed between the cases for the same reason.
TEST_F(ClipEditorCommandsTest, AMalformedDraftChangesNothingAtAll) {
    // Each entry replaces one field of a good draft. 1e39 is a valid JSON number but more than a
    // float can hold (about 3.4e38), 256 is one more than a colour byte holds, and 4294967296 is
    // 2^32, one more than the largest 32-bit number. The last entry is a rule without its
    // marker_id.
    const std::pair<const char*, const char*> cases[] = {
        {"color", "[0,0,256]"},
        {"gain", "1e39"},
        {"in_secs", "1e39"},  // beyond a float: refused as an argument, before the earlier steps
        {"output", "12"},
        {"pre_actions", R"(["fire_everything"])"},
        {"pre_actions", R"([{"fire_playlist":4294967296}])"},
        {"post_actions", R"([{"stop_output":-1}])"},
        {"loops", R"([{"id":"loop-1","start_secs":1e39,"end_secs":2.0,"loop_count":1,"exit_action":"cut","crossfade_secs":0.0}])"},
        {"loops", R"([{"id":"loop-1","start_secs":1.0,"end_secs":2.0,"loop_count":70000,"exit_action":"cut","crossfade_secs":0.0}])"},
        {"timecode_cues", R"([{"id":"tc-1","enabled":true,"timecode_hundredths":-5,"offset_hundredths":0,"action":"stop_all",
                               "repeat_interval_hundredths":null,"repeat_until_hundredths":null}])"},
        {"marker_rules", R"([{"action":"stop_all"}])"},
    };
    launch_show();
    for (const auto& [key, json] : cases) {
        SCOPED_TRACE(key);
        // Any message will do here, so the wording can change without breaking the test.
        EXPECT_FALSE(err("save_clip_settings", save_args(0, with(draft(), key, json))).empty());
        EXPECT_EQ(lock()->buttons[0].name, "Slot 0");
    }
}

// Null and an empty list mean different things for the cues. With null the slot's cues are left as
// they are, so a save sent before the dialog has loaded them cannot delete them; with [] they are
// removed.
TEST_F(ClipEditorCommandsTest, CuesAreRewrittenOnlyOnceTheDialogHasLoadedThem) {
    launch_show();
    lock()->timecode_cues = {cue("tc-a", qb::TimecodeCueAction::fire_button(0)), cue("tc-b", qb::TimecodeCueAction::stop_all())};
    Value d = draft();
    d.set("timecode_cues", Value());
    ok("save_clip_settings", save_args(0, d));
    ASSERT_EQ(lock()->timecode_cues.size(), 2u);
    EXPECT_EQ(lock()->timecode_cues[0].id, "tc-a");
    // Loaded and emptied: the slot's cue goes, the others stay.
    ok("save_clip_settings", save_args(0, draft()));
    ASSERT_EQ(lock()->timecode_cues.size(), 1u);
    EXPECT_EQ(lock()->timecode_cues[0].id, "tc-b");
}

TEST_F(ClipEditorCommandsTest, LoopsTakeThePendingRangeAsWrittenAndAreSnappedWithinTheirBounds) {
    launch_show();
    const char* two = R"([{"id":"loop-1","start_secs":0.5,"end_secs":0.7,"loop_count":2,"exit_action":"cut","crossfade_secs":0.5},
                          {"id":"loop-2","start_secs":0.012,"end_secs":0.9,"loop_count":1,"exit_action":{"jump_to_loop":"loop-1"},"crossfade_secs":0.0}])";
    {
        auto g = lock();
        // The key is the slot together with the loop id. Having "loop-gone" under slots 0 and 1
        // shows that the cleanup compares both and not the id alone.
        g->loop_xfade_cache[{0, "loop-gone"}] = {};
        g->loop_xfade_cache[{0, "loop-1"}] = {};
        g->loop_xfade_cache[{1, "loop-gone"}] = {};
    }
    // A selected loop takes the pending range; the loop that starts in the silent head snaps
    // back to its last quiet sample (10 ms), and never below 0.
    Value d = with(with(draft(), "loops", two), "selected_loop", R"("loop-1")");
    // The pending 0.55 to 0.65 s replaces the 0.5 to 0.7 s written in loop-1, the selected loop.
    // Its other values must survive, and loop-2 is snapped from its own start.
    d = with(with(d, "loop_in_secs", "0.55"), "loop_out_secs", "0.65");
    ok("save_clip_settings", save_args(0, d));
    {
        auto g = lock();
        const auto& loops = g->buttons[0].editor_metadata->loop_blocks;
        ASSERT_EQ(loops.size(), 2u);
        EXPECT_NEAR(loops[0].start_secs, 0.55f, 0.021f);
        EXPECT_NEAR(loops[0].end_secs, 0.65f, 0.021f);
        EXPECT_EQ(loops[0].loop_count, 2);
        // The crossfade is kept as sent, although 0.5 s is now longer than the loop of about 0.1
        // s.
        EXPECT_EQ(loops[0].crossfade_secs, 0.5f);
        // The silent samples are 0 to 479, and sample 479 lies at 479 / 48000 = 0.00998 s, inside
        // these bounds. The unsnapped start of 0.012 would fail the upper one.
        EXPECT_GE(loops[1].start_secs, 0.0099f);
        EXPECT_LE(loops[1].start_secs, 0.0101f);
        EXPECT_EQ(loops[1].exit_action, qb::LoopExitAction::jump_to_loop("loop-1"));
        // The cached buffer of the deleted loop goes; the kept loop's and other slots' stay.
        EXPECT_FALSE(g->loop_xfade_cache.contains({0, "loop-gone"}));
        EXPECT_TRUE(g->loop_xfade_cache.contains({0, "loop-1"}));
        EXPECT_TRUE(g->loop_xfade_cache.contains({1, "loop-gone"}));
    }
    // Loops but none selected: the pending range changes nothing. A loop that is not a range
    // is neither snapped nor corrected.
    d = with(draft(), "loops", R"([{"id":"loop-1","start_secs":0.8,"end_secs":0.012,"loop_count":1,"exit_action":"play_tail","crossfade_secs":0.0}])");
    d = with(with(d, "loop_in_secs", "0.1"), "loop_out_secs", "0.2");
    ok("save_clip_settings", save_args(0, d));
    auto g = lock();
    const auto& loops = g->buttons[0].editor_metadata->loop_blocks;
    ASSERT_EQ(loops.size(), 1u);
    // Exact comparison proves that nothing was snapped: the end at 0.012 s lies as close to the
    // silent head as the start that moved above. The pending 0.1 to 0.2 s must not show up either.
    EXPECT_EQ(loops[0].start_secs, 0.8f);
    EXPECT_EQ(loops[0].end_secs, 0.012f);
}

// Slot 1 starts with an event chain without rules and no editor data. Saving with empty action
// lists removes the chain instead of storing an empty one, creates the editor data, and turns the
// empty shortcut text into no shortcut.
TEST_F(ClipEditorCommandsTest, EmptyActionListsLeaveNoChainAndASlotWithoutDataGetsOne) {
    launch_show();
    lock()->buttons[1].event_chain = qb::ButtonEventChain{};
    ok("save_clip_settings", save_args(1, with(draft(), "speed", "1.5")));
    auto g = lock();
    EXPECT_FALSE(g->buttons[1].event_chain);
    ASSERT_TRUE(g->buttons[1].editor_metadata);
    EXPECT_EQ(g->buttons[1].editor_metadata->speed, 1.5f);
    EXPECT_EQ(g->buttons[1].editor_metadata->version, 1);
    EXPECT_FALSE(g->buttons[1].shortcut);
}

// A double holds whole numbers exactly up to 2^53. 2^53 + 1 = 9007199254740993 would come back as
// 9007199254740992 if any step on the way went through one, so these values catch such a detour
// both in reading and in saving.
TEST_F(ClipEditorCommandsTest, TheDraftReadAndSaveKeepLargeNumbersExact) {
    launch_show();
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    {
        auto g = lock();
        qb::PrePostActions a;
        // No slot has this index. An action's target is kept as given and not checked against the
        // size of the show.
        a.before.push_back({qb::PrePostAction::FireButton{kMax}});
        a.after.push_back({qb::PrePostAction::StopOutput{(1ull << 53) + 1}});
        g->buttons[0].event_chain = qb::chain_from_pre_post_actions(a);
    }
    const Value read = ok("get_clip_editor_draft", R"({"slot":0})");
    ASSERT_TRUE(read.is_object());
    // Comparing the dumped text checks the digits themselves. It also ties the test to the order
    // of the keys in the output.
    EXPECT_EQ(read.find("pre_post_actions")->dump(),
              R"({"after":[{"stop_output":9007199254740993}],"before":[{"fire_button":18446744073709551615}],"marker_rules":[]})");
    EXPECT_TRUE(read.find("editor")->is_null());
    EXPECT_TRUE(read.find("stem_metadata")->is_null());
    Value d = with(draft(), "pre_actions", R"([{"fire_button":18446744073709551615}])");
    d = with(d, "timecode_cues", R"([{"id":"tc-1700000000123456789","enabled":true,"timecode_hundredths":18446744073709551615,
                                      "offset_hundredths":-9223372036854775808,"action":{"fire_button":0},
                                      "repeat_interval_hundredths":9007199254740993,"repeat_until_hundredths":null}])");
    ok("save_clip_settings", save_args(0, d));
    auto g = lock();
    EXPECT_EQ(g->buttons[0].event_chain->rules[0].target->get_if<qb::EventTarget::Button>()->index, kMax);
    EXPECT_EQ(g->timecode_cues[0].id, "tc-1700000000123456789");
    EXPECT_EQ(g->timecode_cues[0].timecode_hundredths, kMax);
    EXPECT_EQ(g->timecode_cues[0].offset_hundredths, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(g->timecode_cues[0].repeat_interval_hundredths, (1ull << 53) + 1);
}

TEST_F(ClipEditorCommandsTest, TheDraftReadGivesTheWholeFileWhateverPartOfItTheSlotPlays) {
    launch_show();
    lock()->buttons[0].duration = std::chrono::seconds(1);
    // The 1 s clip trimmed to 0.2..0.7 s with a skip over the same range: the slot plays 0.01 s
    // (its duration, which the grid shows), while the editor still spans the whole second.
    struct Case {
        const char* what;
        const char* in;
        const char* out;
        const char* skips;
        float playable;
    };
    // From 0.2 to 0.7 s leaves 0.5 s. The skip covers all of that, which would leave nothing, and
    // the reported duration is then 0.01 s and not 0. The cases run on the same slot one after the
    // other, so the later ones also show that the file's length is not taken from a duration an
    // earlier save has shortened.
    for (const Case& c : {Case{"untouched", "null", "null", "[]", 1.0f}, Case{"in and out", "0.2", "0.7", "[]", 0.5f},
                          Case{"in and out with a skip over them", "0.2", "0.7",
                               R"([{"id":"skip-1","start_secs":0.2,"end_secs":0.7,"jump_marker_id":null}])", 0.01f}}) {
        SCOPED_TRACE(c.what);
        Value d = with(with(draft(), "in_secs", c.in), "out_secs", c.out);
        ok("save_clip_settings", save_args(0, with(d, "skips", c.skips)));
        EXPECT_EQ(ok("get_clip_editor_draft", R"({"slot":0})").find("file_duration_secs")->dump(), "1.0");
        const Value buttons = ok("get_buttons", "{}");
        EXPECT_NEAR(buttons.as_array().at(0).find("duration_secs")->as_f64().value(), c.playable, 1e-4);
    }
    // A slot whose length is not known yet has none.
    EXPECT_TRUE(ok("get_clip_editor_draft", R"({"slot":1})").find("file_duration_secs")->is_null());
}

TEST_F(ClipEditorCommandsTest, TheDraftReadRefusesASlotOutOfRange) {
    launch_show();
    const std::size_t past_end = lock()->buttons.size();  // the show holds at least its layout's slots
    EXPECT_EQ(err("get_clip_editor_draft", R"({"slot":)" + std::to_string(past_end) + "}"), "button index out of range");
    // An index no show can hold is refused as an argument, never narrowed to a small one.
    for (const char* name : {"get_clip_editor_draft", "set_button_output_number", "save_clip_settings"})
        EXPECT_EQ(err(name, R"({"slot":4294967296,"number":1,"draft":{}})"), "Argument slot must be an integer from 0 to 4294967295")
            << name;
}

TEST_F(ClipEditorCommandsTest, SlotNumberSwapsWithTheSlotHoldingIt) {
    launch_show();
    {
        // Slots 0 and 1 share an output with the numbers 1 and 2, slot 2 has number 2 on another
        // output, and slot 3 is on none. A number has to be unique within its output, not across
        // the show.
        auto g = lock();
        g->buttons[0].output_letter = 0;
        g->buttons[0].output_number = 1;
        g->buttons[1].output_letter = 0;
        g->buttons[1].output_number = 2;
        g->buttons[2].output_letter = 1;
        g->buttons[2].output_number = 2;
    }
    // Slot 0 asks for 2, which slot 1 holds, so slot 1 receives the 1 that slot 0 gives up. The
    // command answers with the new number.
    EXPECT_EQ(*ok("set_button_output_number", R"({"slot":0,"number":2})").find("output_number"), Value(2u));
    {
        auto g = lock();
        EXPECT_EQ(g->buttons[0].output_number, 2u);
        EXPECT_EQ(g->buttons[1].output_number, 1u);
        EXPECT_EQ(g->buttons[2].output_number, 2u);  // another output is not touched
    }
    EXPECT_EQ(stored().buttons[1].output_number, 1u);
    // A number nobody holds is simply taken; the slot's own number changes nothing.
    ok("set_button_output_number", R"({"slot":0,"number":7})");
    EXPECT_EQ(lock()->buttons[0].output_number, 7u);
    ok("set_button_output_number", R"({"slot":0,"number":7})");
    EXPECT_EQ(err("set_button_output_number", R"({"slot":3,"number":1})"), "clip has no output letter");
    const std::size_t past_end = lock()->buttons.size();
    EXPECT_EQ(err("set_button_output_number", R"({"slot":)" + std::to_string(past_end) + R"(,"number":1})"),
              "button index out of range");
    // Both numbers are refused, and the check below that slot 0 still has 7 shows that a refusal
    // changes nothing.
    EXPECT_NE(err("set_button_output_number", R"({"slot":0,"number":0})"), "");
    EXPECT_NE(err("set_button_output_number", R"({"slot":0,"number":10002})"), "");
    EXPECT_EQ(lock()->buttons[0].output_number, 7u);
    EXPECT_FALSE(lock()->buttons[3].output_number);
}

TEST_F(ClipEditorCommandsTest, RemovingABindingRemovesEveryMappingWithItsIdAndSaves) {
    launch_show();
    auto mapping = [](const std::string& id, std::uint64_t slot) {
        qm::MidiMapping m;
        m.id = id;
        m.action = qm::MidiMappingAction::fire_button(slot);
        return m;
    };
    // The two mappings named m-1 are not next to each other, and m-2 fires the same slot as they
    // do. This shows that all matches go and that the id decides, not the slot.
    lock()->midi_mappings = {mapping("m-1", 0), mapping("m-2", 0), mapping("m-1", 0), mapping("m-3", 1)};
    ok("remove_midi_mapping", R"({"id":"m-1"})");
    ASSERT_EQ(lock()->midi_mappings.size(), 2u);
    EXPECT_EQ(lock()->midi_mappings[0].id, "m-2");
    EXPECT_EQ(lock()->midi_mappings[1].id, "m-3");
    ASSERT_EQ(stored().midi_mappings.size(), 2u);
    // Already gone: nothing removed, no error.
    ok("remove_midi_mapping", R"({"id":"m-1"})");
    EXPECT_EQ(lock()->midi_mappings.size(), 2u);
}

}  // namespace

namespace {

// A cache that cannot take the new row (here its folder is missing) still lets the dialog
// show the waveform, reduced to the width it asked for, as a working cache would have served it.
TEST_F(ClipEditorCommandsTest, AFailingPeakCacheStillShowsTheWaveform) {
    launch_show();
    // The answer of the working cache must be fetched before the cache is replaced, as it is the
    // yardstick for the second one. The length is set in a statement of its own, so its lock is
    // released before the command runs.
    const std::string served = [&] {
        lock()->buttons[0].duration = std::chrono::milliseconds(1000);
        return ok("get_button_waveform", R"({"slot":0,"bins":200})").dump();
    }();
    lock()->peak_cache = quibex_core::peak_cache::PeakCacheDb{(dir.path() / "gone" / "peaks.pek").string()};
    const Value uncached = ok("get_button_waveform", R"({"slot":0,"bins":200})");
    EXPECT_EQ(uncached.as_array().size(), 200u);
    // Equal text means that all 200 values agree. Each stands for 48000 / 200 = 240 samples of the
    // clip, so returning unreduced peaks would already fail the size check above.
    EXPECT_EQ(uncached.dump(), served);
}

}  // namespace
