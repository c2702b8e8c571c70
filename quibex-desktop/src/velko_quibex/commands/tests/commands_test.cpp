// The command layer through its registry, against a live show on NullHost with a scratch
// project database.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <tuple>
#include <thread>

#include "commands_test_fixture.hpp"

namespace {

using namespace commandtest;

// Unwraps a command result for the tests that call the registry or hold a Result themselves. An
// Error becomes a recorded, non-fatal failure carrying its text, and the caller goes on with an
// empty object, so lines after it may fail as well; the first failure in the log names the cause.
Value val(const cmd::Result& r) {
    if (auto* e = std::get_if<cmd::Error>(&r)) {
        ADD_FAILURE() << e->text;
        return Value::object();
    }
    return std::get<Value>(r);
}

// ---- ButtonInfo ------------------------------------------------------------------------------

TEST_F(CommandsTest, ButtonInfoJsonHasEveryKeyInByteOrderWithExactNumberText) {
    launch(named_slots(3));
    {
        // The braces end the life of the guard before the next statement takes the lock again for
        // the conversion.
        auto g = lock();
        // 0.1 has no exact binary form. The expected text is the shortest one that names the
        // float, "0.1"; widening the value to double before printing would give
        // 0.10000000149011612 and break the comparison.
        g->buttons[1].fade_in_secs = 0.1f;
        g->buttons[1].gain = 0.5f;
        g->buttons[1].shortcut = "q";
    }
    const Value v = cmd::to_json(cmd::button_to_info(*lock(), 1));
    // The whole text is compared, so a field that is added, renamed or moved fails here and has to
    // be entered by hand. Index 1 yields "ID:002" because references count from one and are padded
    // to three digits. Unset optionals appear as null instead of being left out, and whole floats
    // keep their fraction, as in 0.0.
    EXPECT_EQ(v.dump(),
              R"({"button_function":"clip","clip_ref":"ID:002","color":[38,38,58],"custom_color_hex":null,)"
              R"("duration_secs":null,"event_ref":null,"fade_in_secs":0.1,"fade_out_secs":0.0,)"
              R"("file_path":null,"fire_gang_id":null,"gain":0.5,"gang_id":null,"gradient_end_color":null,)"
              R"("has_loop":false,"has_midi_mapping":false,"has_timecode_trigger":false,"index":1,)"
              R"("is_previewing":false,"media_missing":false,"midi_note_label":null,"name":"Slot 1",)"
              R"("output_letter":null,"output_number":null,"playlist_id":null,"playlist_track_count":null,)"
              R"("pre_post_actions":{"after":[],"before":[],"marker_rules":[]},"protected_from_stop_all":false,)"
              R"("quick_fire":false,"reserved_for_conversion":false,"reserved_for_stem":false,)"
              R"("retrigger_mode":"play_stop","shortcut":"q","speed":1.0,"stem_label":null,"stop_gang_id":null,)"
              R"("stop_output_letter":null})");
}

// The servers write the records straight as text; the views build documents. Both come from one
// field list: the same bytes, keys in byte order at every level, for records with every optional
// part present, nested lists, text that needs escapes and floats that are not finite.
TEST(RecordJson, TextAndDocumentFormsAreTheSameBytes) {
    namespace json = quibex_json;
    // Runs one record through both producers and compares the bytes. Sorting the keys of the
    // document must change nothing, which proves they were in order at nested levels too, and
    // parsing the text and dumping it again must give the same bytes.
    const auto check = [](const auto& record) {
        quibex_json::Writer w;
        cmd::write_json(w, record);
        const Value doc = cmd::to_json(record);
        EXPECT_EQ(w.str(), doc.dump());
        EXPECT_EQ(w.str(), cmd::sorted_keys(doc).dump());
        // Single-precision fields read back as the same text.
        EXPECT_EQ(Value::parse(w.str()).dump(), doc.dump());
    };
    cmd::ButtonInfo b;
    b.index = 7;
    b.clip_ref = "ID:008";
    b.event_ref = "EVN:002";
    b.name = "Quote \" and \\ and \n";
    // The hex escapes are the UTF-8 bytes of an accented e. A hex escape runs on for as long as
    // hex digits follow, so the next character matters: "t" and "." end it, while a letter from a
    // to f would be swallowed into it.
    b.file_path = "/m/\xC3\xA9t\xC3\xA9.wav";
    b.button_function = "stop_gang";
    b.color = {1, 2, 255};
    b.custom_color_hex = "#010203";
    b.gradient_end_color = cmd::Rgb{9, 8, 7};
    b.fade_in_secs = 0.1f;
    // Infinity, like the NaN gain below, has no JSON number. Both forms have to agree on what
    // stands in for it, and the result must still parse.
    b.fade_out_secs = std::numeric_limits<float>::infinity();
    b.shortcut = "q";
    b.gain = std::numeric_limits<float>::quiet_NaN();
    b.speed = 1.5f;
    b.duration_secs = 3.25f;
    b.output_letter = 2;
    b.output_number = 3;
    b.stop_output_letter = 1;
    b.retrigger_mode = "restart";
    b.playlist_id = 4;
    b.playlist_track_count = 12;
    b.has_loop = b.quick_fire = b.has_timecode_trigger = b.reserved_for_stem = true;
    b.gang_id = "GNG:001";
    b.fire_gang_id = "GNG:002";
    b.stop_gang_id = "GNG:003";
    b.stem_label = "Vocals";
    // The three lists hold different action kinds, one with a text argument, one with none and one
    // with a number, so the nested action records are compared in more than one shape.
    b.pre_post_actions.before.push_back({qb::PrePostAction::StopGang{"GNG:001"}});
    b.pre_post_actions.after.push_back({qb::PrePostAction::StopAll{}});
    b.pre_post_actions.marker_rules.push_back({"m-1", {qb::PrePostAction::FireButton{3}}});
    b.midi_note_label = "C4 \xC2\xB7 60";
    b.has_midi_mapping = b.is_previewing = b.protected_from_stop_all = b.media_missing = true;
    check(b);
    // The default record covers the opposite case: optionals unset and lists empty.
    check(cmd::ButtonInfo{});

    cmd::SessionInfo s;
    // A negative id checks that the sign survives in both forms; the tab in the project name below
    // needs an escape.
    s.project_id = -3;
    s.project_ref = "PRJ:002";
    s.project_name = "Show\t2";
    s.custom_layouts = {{"Wide", 12, 2}, {"Tall", 2, 12}};
    s.output_exclusive = {true, false};
    s.output_exclusive_mode = {"CrashStop", "Stop"};
    s.master_volume = 0.7f;
    quibex_core::playlist::PlaylistData list;
    list.id = 5;
    list.name = "Beds";
    list.tracks = {"/a.wav", "/b c.wav"};
    list.crossfade_secs = 0.3f;
    list.custom_color_hex = "#ffffff";
    // The second playlist is a default one, so a filled and an empty record stand side by side in
    // one list.
    s.playlists = {list, quibex_core::playlist::PlaylistData{}};
    qb::GangData gang;
    gang.id = "GNG:001";
    gang.name = "Big Beds";
    gang.members = {{0, 1}, {4, 0}};
    s.gangs = {gang};
    s.timecode_display = "01:02:03.04";
    check(s);
    check(cmd::SessionInfo{});

    cmd::CartStatusInfo c;
    c.letter = "B";
    c.is_active = true;
    c.button_index = 3;
    c.button_name = "Intro +1";
    c.elapsed_secs = 1.5f;
    c.duration_secs = std::numeric_limits<float>::quiet_NaN();
    c.remaining_secs = 0.25f;
    c.phase_label = "IN LOOP (Continue)";
    c.phase_countdown_secs = 2.0f;
    c.playlist_name = "Beds";
    c.track_number = 1;
    c.track_total = 2;
    c.current_track_name = "a.wav";
    c.playlist_remaining_secs = 9.5f;
    c.loop_label = "1";
    c.stack_count = 2;
    c.gang_id = "GNG:001";
    c.stop_output_letter = 0;
    check(c);
    check(cmd::CartStatusInfo{});
}

// The reported duration is the time the slot will really play: the stretch from in point to out
// point, less the skipped parts inside it, divided by the clamped speed, and never below 0.01 s.
TEST_F(CommandsTest, ButtonInfoDurationFollowsInOutSkipsAndSpeed) {
    launch(named_slots(1));
    struct Case {
        std::optional<float> in, out;
        float speed;
        float expected;
    };
    const Case cases[] = {
        {1.0f, 9.0f, 2.0f, 3.0f},    // (9 - 1 - 2) / 2
        {1.0f, 9.0f, 5.0f, 3.0f},    // speed clamped to 2
        {1.0f, -1.0f, 2.0f, 3.5f},   // a negative out point means the end
        {5.0f, 5.0f, 1.0f, 0.01f},   // nothing left plays for the minimum
    };
    for (const auto& c : cases) {
        {
            auto g = lock();
            auto& b = g->buttons[0];
            // The full length matters in the third row, where the negative out point falls back to
            // it: (10 - 1 - 2) / 2 = 3.5.
            b.duration = std::chrono::seconds(10);
            qb::ClipPlaybackEditor ed;
            ed.in_marker_secs = c.in;
            ed.out_marker_secs = c.out;
            ed.speed = c.speed;
            // The skip from 2 s to 4 s takes two seconds out of the first three rows. In the last
            // row it lies before the in point at 5 s, so it has nothing to remove.
            ed.skip_blocks.push_back({"skip-1", 2.0f, 4.0f, std::nullopt});
            b.editor_metadata = ed;
        }
        auto info = cmd::button_to_info(*lock(), 0);
        // Stops the test before the optional is dereferenced, as an empty one would be undefined
        // behaviour there.
        ASSERT_TRUE(info.duration_secs);
        EXPECT_NEAR(*info.duration_secs, c.expected, 1e-5) << "in " << c.in.value_or(-9) << " out " << c.out.value_or(-9)
                                                           << " speed " << c.speed;
    }
}

TEST_F(CommandsTest, ButtonInfoEventReferencesMidiLabelAndLoopFlag) {
    launch(named_slots(4));
    {
        auto g = lock();
        // A Stop All button has the fixed reference EVN:000. A Stop Gang button takes the number
        // of its gang, so GNG:012 becomes EVN:012, and a gang id without a number, such as "Band",
        // yields no reference.
        g->buttons[0].button_function = qb::ButtonFunction::StopAll;
        g->buttons[1].button_function = qb::ButtonFunction::StopGang;
        g->buttons[1].stop_gang_id = "GNG:012";
        g->buttons[2].button_function = qb::ButtonFunction::StopGang;
        g->buttons[2].stop_gang_id = "Band";
        quibex_core::midi::MidiMapping off;
        off.enabled = false;
        off.filter.number = 61;
        off.action = quibex_core::midi::MidiMappingAction::fire_button(3);
        quibex_core::midi::MidiMapping on = off;
        on.enabled = true;
        on.filter.number = 60;
        // The disabled mapping comes first and points at the same button. A lookup that took the
        // first match without checking the enabled flag would label the slot from note 61 instead
        // of 60.
        g->midi_mappings = {off, on};
        qb::ClipPlaybackEditor ed;
        ed.loop_blocks.push_back({"loop-1", 3.0f, 3.0f, 1, qb::LoopExitAction::play_tail(), 0.0f});
        g->buttons[3].editor_metadata = ed;
    }
    // The guard is held to the end of the test: the conversions read the state passed to them, and
    // no registry command is called after this point.
    auto s = lock();
    EXPECT_EQ(cmd::button_to_info(*s, 0).event_ref, "EVN:000");
    EXPECT_EQ(cmd::button_to_info(*s, 1).event_ref, "EVN:012");
    EXPECT_EQ(cmd::button_to_info(*s, 2).event_ref, std::nullopt);
    const auto i3 = cmd::button_to_info(*s, 3);
    // Note 60 is written as C4, then a middle dot (the two escaped bytes in UTF-8), then the
    // number.
    EXPECT_EQ(i3.midi_note_label, "C4 \xC2\xB7 60");
    EXPECT_FALSE(i3.has_loop);  // a loop that ends where it starts is no loop
}

TEST_F(CommandsTest, PageListingFollowsTheLayout) {
    launch(named_slots(20));
    {
        auto g = lock();
        // The page sums below depend on a list of exactly 20 slots, so the length is set here
        // whatever launch left.
        g->buttons.resize(20);
        g->active_layout = quibex_core::layout::Layout::StreamDeckMini;
        // Pages count from zero and this layout shows six slots, so page 3 starts at slot 3 * 6 =
        // 18 and holds the last two, 18 and 19.
        g->current_page = 3;
    }
    auto page = ok("get_buttons");
    ASSERT_EQ(page.as_array().size(), 2u);
    EXPECT_EQ(page.as_array()[0].find("index")->as_u64(), 18u);
    // The temporary guard is released at the end of this statement, before the command runs. Page
    // 4 would start at slot 24, past the end of the list, and the answer is an empty array, not an
    // error.
    lock()->current_page = 4;
    EXPECT_TRUE(ok("get_buttons").as_array().empty());
}

// ---- SessionInfo and carts ----------------------------------------------------------------------

TEST_F(CommandsTest, SessionInfoJsonOrderPagingAndTimecode) {
    launch(named_slots(1));
    {
        auto g = lock();
        // 19 slots cannot be split into two equal pages, so the total of 2 expected below shows
        // that a part-filled last page is counted.
        g->buttons.resize(19);
        // 8999999 hundredths are 89999.99 s: 24 h take 86400 s, 59 min take 3540 s and 59.99 s are
        // left. The hours run past 23 and do not wrap to zero.
        g->timecode_hundredths = 8999999;
        g->timecode_source = 2;
        // With the source faulty and the fallback allowed, the effective source reads "SYS" while
        // the chosen source is still reported as "LTC".
        g->timecode_faulty = true;
        g->timecode_fallback_to_system = true;
        // A NaN reaches the JSON as null, checked at the end of the test; a bare nan would make
        // the reply unreadable to a JSON parser.
        g->master_volume = std::nanf("");
    }
    const Value v = ok("get_session_info");
    const auto& members = v.as_object();
    // The first and last keys serve as a quick probe of the byte order.
    EXPECT_EQ(members.front().first, "active_custom_layout");
    EXPECT_EQ(members.back().first, "ui_orientation");
    EXPECT_EQ(v.find("total_pages")->as_u64(), 2u);
    EXPECT_EQ(v.find("project_ref")->as_string(), "PRJ:001");
    EXPECT_EQ(v.find("timecode_display")->as_string(), "24:59:59.99");
    EXPECT_EQ(v.find("timecode_source")->as_string(), "LTC");
    EXPECT_EQ(v.find("timecode_effective_source")->as_string(), "SYS");
    EXPECT_TRUE(v.find("master_volume")->is_null());
}

TEST_F(CommandsTest, IdleCartsCarryDescriptionsAndLetters) {
    launch(named_slots(1));
    // There are fewer descriptions than carts: two for six. The command has to answer for the
    // remaining carts as well, which the size check covers.
    lock()->cart_descriptions = {"Main", "Band"};
    const Value carts = ok("get_cart_status");
    ASSERT_EQ(carts.as_array().size(), 6u);
    const Value& b = carts.as_array()[1];
    EXPECT_EQ(b.as_object().front().first, "button_index");
    EXPECT_EQ(b.as_object().back().first, "track_total");
    EXPECT_EQ(b.find("letter")->as_string(), "B");
    EXPECT_EQ(b.find("phase_label")->as_string(), "Idle");
    EXPECT_EQ(b.find("description")->as_string(), "Band");
    EXPECT_EQ(b.find("stack_count")->as_u64(), 0u);
    // When the first argument is true there is a single cart, "A", even though the count given is
    // 12. When it is false the letters follow the count, so 9 ends at "I".
    EXPECT_EQ(cmd::cart_letters(true, 12), std::vector<std::string>{"A"});
    EXPECT_EQ(cmd::cart_letters(false, 9).back(), "I");
}

// Follows one clip from the press through the status strip to the stop. The strip takes the name
// from the slot, so "Clip 1" is the button name and not the file name.
TEST_F(CommandsTest, PlayingClipShowsInTheStripAndStopsThroughTheCommands) {
    const auto path = clip("a.wav", 0.25f, 2.0);
    launch(project_with({path}));
    ok("play_or_stop_nonblocking_with_source", R"({"slot":0})");
    // Fatal on failure, since the status fields read next mean nothing unless the clip has
    // started.
    ASSERT_EQ(playing(0), 1u);
    const Value a = ok("get_cart_status").as_array()[0];
    EXPECT_TRUE(a.find("is_active")->as_bool());
    EXPECT_EQ(a.find("button_name")->as_string(), "Clip 1");
    ok("stop_all_force_nonblocking");
    advance_ms(5000);
    lock()->tick_playback();
    EXPECT_EQ(playing(0), 0u);
}

// The page's press of a slot: each start and each stop of a play/stop clip is in the log, the
// stop by the press itself ("retrigger"). A clip paused by its slot ends on the page's Stop All
// (the header and Shift+click send it) and on the forced one; the next press starts it afresh.
TEST_F(CommandsTest, PagePressesAreLoggedAndStopAllEndsAPausedClip) {
    launch(project_with({clip("a.wav", 0.25f, 5.0)}));
    // Reduces the audit log to its clip starts and stops, written as source and kind such as "ui
    // start", so that other entries in the log do not disturb the comparison.
    auto kinds = [&] {
        std::vector<std::string> out;
        for (const auto& e : lock()->playback_audit_log)
            if (e.kind == quibex_core::audit::AuditEventKind::ClipStart || e.kind == quibex_core::audit::AuditEventKind::ClipStop)
                out.push_back(e.source + (e.kind == quibex_core::audit::AuditEventKind::ClipStart ? " start" : " stop"));
        return out;
    };
    // Four presses 300 ms apart cover 1.2 s of a 5 s clip. The clip cannot reach its own end in
    // that time, so the two stops in the log come from the presses.
    for (int press = 0; press < 4; ++press) {
        ok("play_or_stop_nonblocking_with_source", R"({"slot":0})");
        advance_ms(300);
    }
    EXPECT_EQ(kinds(), (std::vector<std::string>{"ui start", "ui stop", "ui start", "ui stop"}));
    EXPECT_EQ(lock()->playback_audit_log.back().stop_reason, "retrigger");

    // Both stop commands go through the same steps on the same slot; the trace names the one that
    // was running when a check fails.
    for (const char* stop : {"stop_all", "stop_all_force_nonblocking"}) {
        SCOPED_TRACE(stop);
        ok("set_button_retrigger_mode", R"({"slot":0,"mode":"pause_resume"})");
        ok("play_or_stop_nonblocking_with_source", R"({"slot":0})");
        advance_ms(300);
        // In pause_resume mode the second press pauses the clip. It stays in the cart with its
        // paused flag set, which is why the slot still counts as playing.
        ok("play_or_stop_nonblocking_with_source", R"({"slot":0})");
        ASSERT_EQ(playing(0), 1u);
        ASSERT_TRUE(lock()->cart_a.at(0).state.paused);
        ok(stop);
        // Checked with no time passed and no tick since the stop: a paused clip has to be gone
        // from the cart as soon as the command is done.
        EXPECT_EQ(playing(0), 0u);
        EXPECT_TRUE(ok("get_all_active_carts").as_array().empty());
        advance_ms(300);
        ok("play_or_stop_nonblocking_with_source", R"({"slot":0})");
        ASSERT_EQ(playing(0), 1u);
        EXPECT_FALSE(lock()->cart_a.at(0).state.paused);
        // A resumed clip would stand near 0.3 s here, the time played before the pause. Zero shows
        // that the press made a new start.
        EXPECT_NEAR(lock()->cart_a.at(0).state.elapsed_secs(), 0.0f, 1e-4);
        // Clears the slot and lets time pass, so the second round begins with nothing playing.
        ok("stop_all_force_nonblocking");
        advance_ms(300);
        lock()->tick_playback();
        advance_ms(300);
    }
}

// ---- non-blocking commands ------------------------------------------------------------------------

TEST_F(CommandsTest, TriggerReturnsAtOnceWhileTheLockIsHeld) {
    // A pooled runner carries the handed-on work on its own threads. That is what allows a command
    // to return while this test keeps the lock.
    auto runner = std::make_shared<qs::PooledActionRunner>();
    launch(named_slots(1), runner);
    // Atomic because the calling thread writes it while the test thread polls it.
    std::atomic<bool> returned{false};
    {
        auto g = lock();  // another holder: the engine pass, a decode, a remote trigger
        std::thread caller([&] {
            registry.call("play_or_stop_nonblocking_with_source", Value::parse(R"({"slot":0})"));
            registry.call("stop_all_force_nonblocking", Value::object());
            returned = true;
        });
        // The calls only hand their work on: they return while the lock stays held (the bound
        // is for a loaded machine; a call that waited for the lock would never return here).
        for (int i = 0; i < 1000 && !returned; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Not an ASSERT: leaving the test here would destroy a thread that has not been joined,
        // and std::thread ends the whole program in that case.
        EXPECT_TRUE(returned.load());
        caller.join();
    }
    // The guard went out of scope with the braces above, so the waiting actions can now take the
    // lock. Waiting for them also keeps them from running on while the show is taken down.
    EXPECT_TRUE(runner->wait_idle(std::chrono::seconds(30))) << "the handed-on actions ran once the lock was free";
}

// Each request for a tone adds its output to tones, so the size of that list tells a start or a
// move, which adds an entry, from a stop, which adds none.
TEST_F(CommandsTest, ToneToggleMovesOrStopsTheTestSound) {
    launch(named_slots(1));
    ok("toggle_test_tone", R"({"output":1})");
    ASSERT_EQ(tones.size(), 1u);
    // The command just asks for the tone. The test puts the instance in place itself, so that the
    // next toggle finds a tone sounding and has to choose between moving and stopping it.
    lock()->test_tone.emplace();  // the engine's instance, unfinished
    ok("toggle_test_tone", R"({"output":2})");  // another output: moves
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_EQ(tones.back(), 2u);
    lock()->test_tone.emplace();
    ok("toggle_test_tone", R"({"output":2})");  // same output: stops
    // No third request was made, and the instance is gone: toggling the output that is already
    // sounding ends the tone.
    EXPECT_EQ(tones.size(), 2u);
    EXPECT_FALSE(lock()->test_tone.has_value());
}

// ---- references ----------------------------------------------------------------------------------

TEST_F(CommandsTest, ClipReferencesTriggerAndAuditAsSent) {
    const auto path = clip("a.wav", 0.25f, 2.0);
    launch(project_with({path, path, path}));
    // Clip references count from one, so zero is malformed just like text without a number, and
    // both get the same message.
    EXPECT_EQ(err("trigger_clip_ref_with_source", R"({"reference":"ID:0"})"), "Invalid clip reference");
    EXPECT_EQ(err("trigger_clip_ref_with_source", R"({"reference":"abc"})"), "Invalid clip reference");
    // The length is read from the live list instead of being taken as 3. One past it is a
    // well-formed reference to a slot that does not exist, and that has an error of its own.
    const std::size_t n = lock()->buttons.size();
    EXPECT_EQ(err("trigger_clip_ref_with_source", "{\"reference\":\"ID:" + std::to_string(n + 1) + "\"}"),
              "clip index out of range");
    // Lower case, a dash as separator and missing zeros are accepted. "id-3" means the third slot,
    // index 2.
    const Value info = ok("trigger_clip_ref_with_source", R"({"reference":"id-3","source":"osc"})");
    EXPECT_EQ(info.find("index")->as_u64(), 2u);
    EXPECT_EQ(playing(2), 1u);
    auto entries = entries_of(quibex_core::audit::AuditEventKind::EventTriggered);
    ASSERT_FALSE(entries.empty());
    // The log keeps the reference as it was sent, "id-3", and not the normal form "ID:003".
    EXPECT_EQ(entries.back().clip_ref, "id-3");
    EXPECT_EQ(entries.back().source, "osc");
    EXPECT_EQ(entries.back().message, "clip reference triggered");
}

TEST_F(CommandsTest, GangProjectAndShortcutReferences) {
    const auto path = clip("a.wav", 0.25f, 2.0);
    launch(project_with({path, path}));
    {
        auto g = lock();
        // The test adds no gang to the gang list. The id on the button is enough for a trigger by
        // reference to find it.
        g->buttons[1].gang_id = "GNG:007";
        g->buttons[0].shortcut = "q";
        g->buttons[1].shortcut = " w";
    }
    EXPECT_EQ(err("trigger_gang_ref", R"({"reference":"GNG:"})"), "gang not found");
    EXPECT_EQ(err("trigger_gang_ref", R"({"reference":"GNG:8"})"), "gang not found");
    // Case, separator and padding are free here too: "gng 7" reaches the button whose id is
    // GNG:007.
    ok("trigger_gang_ref", R"({"reference":"gng 7"})");
    EXPECT_EQ(playing(1), 1u);
    // The key that was sent is trimmed and compared without regard to case, so " Q " finds the
    // slot stored as "q".
    EXPECT_TRUE(ok("play_by_shortcut", R"({"key":" Q "})").as_bool());
    EXPECT_EQ(playing(0), 1u);
    // The stored " w" keeps its blank and so differs from the key "w". A key without a slot is
    // answered with false, not with an error.
    EXPECT_FALSE(ok("play_by_shortcut", R"({"key":"W"})").as_bool());  // stored shortcuts are not trimmed
    // Three refusals with two messages: text that does not parse and number zero are invalid,
    // while 9 is a valid number that no project has.
    EXPECT_EQ(err("switch_project_ref", R"({"reference":"x"})"), "Invalid project reference");
    EXPECT_EQ(err("switch_project_ref", R"({"reference":"PRJ:0"})"), "Invalid project reference");
    EXPECT_EQ(err("switch_project_ref", R"({"reference":"PRJ:9"})"), "Project reference not found");
    EXPECT_EQ(err("trigger_event_ref_with_source", R"({"reference":"EVN:100"})"), "Unsupported event reference");
}

// ---- slot editing ----------------------------------------------------------------------------------

TEST_F(CommandsTest, LiveSettersClampRefuseNonFiniteAndCheckTheIndex) {
    launch(named_slots(2));
    // Values out of range are pulled to the nearest bound and the reply carries what was stored:
    // -1 becomes 0 and 45 becomes 30. Gain is held between 0.1 and 4, so asking for 0 does not
    // silence the clip.
    Value v = ok("set_button_fades", R"({"slot":0,"fade_in_secs":-1,"fade_out_secs":45})");
    EXPECT_EQ(v.find("fade_in_secs")->dump(), "0.0");
    EXPECT_EQ(v.find("fade_out_secs")->dump(), "30.0");
    EXPECT_EQ(ok("set_active_clip_gain", R"({"slot":0,"gain":9})").find("gain")->dump(), "4.0");
    EXPECT_EQ(ok("set_active_clip_gain", R"({"slot":0,"gain":0})").find("gain")->dump(), "0.1");
    // JSON carries no NaN, but the function is also called directly.
    auto refused = cmd::set_active_clip_gain(handle, 0, std::nanf(""));
    ASSERT_TRUE(cmd::failed(refused));
    EXPECT_EQ(std::get<cmd::Error>(refused).text, "Gain must be a finite number");
    // The refused NaN leaves the 0.1 stored by the last accepted call. A plain min and max clamp
    // cannot be relied on to catch NaN, because comparisons with it are false.
    EXPECT_FLOAT_EQ(lock()->buttons[0].gain, 0.1f);
    EXPECT_EQ(err("set_button_fades", R"({"slot":100000,"fade_in_secs":1,"fade_out_secs":1})"), "button index out of range");
    // A missing argument is reported by name, apart from an index that is present but out of
    // range.
    EXPECT_EQ(err("set_button_fades", R"({"fade_in_secs":1,"fade_out_secs":1})"), "Missing argument: slot");
    EXPECT_EQ(err("set_button_retrigger_mode", R"({"slot":0,"mode":"bounce"})"),
              R"(Argument mode must be "pause_resume", "play_stop", "stop_restart", "restart" or "ignore", not "bounce")");
    // "stop_restart" is accepted as another name for "play_stop": the reply shows the mode that
    // was stored, not the word that was sent.
    EXPECT_EQ(ok("set_button_retrigger_mode", R"({"slot":0,"mode":"stop_restart"})").find("retrigger_mode")->as_string(),
              "play_stop");
}

// The live gain sets the level heard: a clip started at 0.5 and set to 0.5 plays at 0.5, not
// 0.25; set to 1.0 it plays at full level.
TEST_F(CommandsTest, LiveGainSetsTheLevelHeard) {
    qb::SessionData session = project_with({clip("dc.wav", 0.8f, 2.0)});
    // Set before launch, so the clip starts with this gain. The file holds a constant 0.8, which
    // makes the first level heard 0.8 * 0.5 = 0.4.
    session.buttons[0].gain = 0.5f;
    launch(session);
    ok("play_or_stop_nonblocking_with_source", R"({"slot":0})");
    ASSERT_EQ(playing(0), 1u);
    // The level ramps across the first period after a change; the last sample is settled.
    auto heard = [&] { return render(1024).back(); };
    EXPECT_FLOAT_EQ(heard(), 0.4f);
    // The first row sets the gain the clip already has. If the new gain were multiplied onto the
    // starting one, the level would be 0.8 * 0.5 * 0.5 = 0.2 instead of 0.4. The other rows give
    // 0.8 * 1.0 = 0.8 and 0.8 * 0.25 = 0.2.
    for (const auto& [gain, level] : {std::pair{0.5f, 0.4f}, std::pair{1.0f, 0.8f}, std::pair{0.25f, 0.2f}}) {
        ok("set_active_clip_gain", R"({"slot":0,"gain":)" + std::to_string(gain) + "}");
        EXPECT_FLOAT_EQ(heard(), level) << gain;
    }
}

TEST_F(CommandsTest, ReservationsRefuseInTheirOrder) {
    launch(named_slots(4));
    {
        auto g = lock();
        qs::ConversionJob j;
        j.slot = 1;
        // A job that is still waiting in the queue already reserves its slot; nothing has been
        // started for it here.
        g->conversion_queue.pending.push_back(j);
        g->recording_target_slot = 2;
        qs::AiJob ai;
        ai.slot = 3;
        ai.target_slots = {3};
        g->ai_queue.active = ai;
    }
    EXPECT_EQ(err("ensure_slot_not_reserved", R"({"slot":1})"), "This slot is reserved for a file conversion");
    EXPECT_EQ(err("ensure_slot_not_reserved", R"({"slot":2})"), "This slot is reserved for a recording");
    // The paste check words its refusal differently from the general one for the same conversion,
    // so the two texts cannot be exchanged.
    EXPECT_EQ(err("can_paste_to_slot", R"({"slot":1})"), "destination slot is reserved");
    ok("can_paste_to_slot", R"({"slot":2})");  // a recording does not block a paste
    // The stem checks apply where the session itself reports slot 3 as reserved by the job set up
    // above.
    if (lock()->is_slot_reserved_for_stem_split(3)) {
        EXPECT_EQ(err("clear_button", R"({"slot":3})"), "This slot is reserved for a stem");
        EXPECT_EQ(err("set_button_action_stop_all", R"({"slot":3})"), "This slot is reserved for a stem");
    }
}

TEST_F(CommandsTest, PasteKeepsOutputNumbersUniqueAndClipOnlyTakesThePlaylistName) {
    launch(named_slots(3));
    {
        auto g = lock();
        // Output 1 with number 1 is now taken by slot 0. The copy pasted into slot 2 keeps the
        // output but has to move on to number 2, as two slots may not share a pair.
        g->buttons[0].output_letter = 1;
        g->buttons[0].output_number = 1;
        quibex_core::playlist::PlaylistData p;
        p.id = 7;
        p.name = "Walk-in";
        p.tracks = {"/x/a.wav", "/x/b.wav"};
        g->playlists.push_back(p);
    }
    const Value copied = ok("copy_button_data", R"({"slot":0})");
    Value args = Value::object();
    args.set("slot", Value(2));
    args.set("data", copied);
    args.set("clip_only", Value(false));
    Value pasted = val(registry.call("paste_button_data", args));
    EXPECT_EQ(pasted.find("output_letter")->as_u64(), 1u);
    EXPECT_EQ(pasted.find("output_number")->as_u64(), 2u);
    // Onto itself with its own number: the number stays.
    args.set("slot", Value(0));
    // The destination is left out when taken numbers are looked up; otherwise slot 0 would clash
    // with itself and move to 2.
    EXPECT_EQ(val(registry.call("paste_button_data", args)).find("output_number")->as_u64(), 1u);

    qb::ButtonData linked;
    linked.name = "x";
    linked.playlist_id = 7;
    // The command takes its data as a JSON value, so the button goes through its stored text form
    // first.
    Value list_only = Value::parse(quibex_json::to_json(linked));
    args = Value::object();
    args.set("slot", Value(1));
    args.set("data", list_only);
    args.set("clip_only", Value(true));
    pasted = val(registry.call("paste_button_data", args));
    // The linked button carries the name "x", but a clip-only paste of a playlist button takes the
    // name of the list. The track count of 2 comes from the list as well.
    EXPECT_EQ(pasted.find("name")->as_string(), "Walk-in");
    EXPECT_EQ(pasted.find("playlist_track_count")->as_u64(), 2u);
}

TEST_F(CommandsTest, ActionButtonsAndOutputAssignment) {
    launch(named_slots(3));
    // No gang with this id has been made in the test. The command accepts it all the same and
    // builds the label from the name it is given.
    Value v = ok("set_button_action_fire_gang", R"({"slot":0,"gang_id":"GNG:404","gang_name":"Horns"})");
    EXPECT_EQ(v.find("name")->as_string(), "Fire Horns");
    EXPECT_EQ(v.find("color")->dump(), "[15,118,110]");
    // Outputs count from zero, so with six of them 5 is the highest and 6 the first one refused.
    // Output 2 is labelled "C".
    EXPECT_EQ(err("set_button_action_stop_output", R"({"slot":1,"output":6})"), "output letter out of range");
    EXPECT_EQ(ok("set_button_action_stop_output", R"({"slot":1,"output":2})").find("name")->as_string(), "Stop Output C");
    // No output clears the output, its number and the gang membership.
    auto gang = ok("create_gang", R"({"name":"Band","members":[{"button_idx":2,"output_letter":1}]})");
    // The null is an explicit "no output". Besides clearing the fields of the slot, it has to take
    // the slot off the member list of its gang, or the two would disagree.
    v = ok("set_button_output_letter", R"({"slot":2,"output":null})");
    EXPECT_TRUE(v.find("output_letter")->is_null());
    EXPECT_TRUE(v.find("output_number")->is_null());
    EXPECT_TRUE(lock()->gangs[0].members.empty());
}

// An output the project does not have is refused and changes nothing: not the slot's output,
// its number, nor its gang's member list (it was once taken as "no output" and answered ok).
TEST_F(CommandsTest, AnOutputBeyondTheProjectsOutputsIsRefused) {
    launch(named_slots(3));
    ok("create_gang", R"({"name":"Band","members":[{"button_idx":2,"output_letter":1}]})");
    ok("set_button_output_letter", R"({"slot":2,"output":1})");
    // Takes the four values a refused call could spoil, under one guard so that they belong to the
    // same moment. It is called once for the starting state and again after the calls that follow.
    const auto before = [&] {
        auto g = lock();
        return std::tuple(g->buttons[2].output_letter, g->buttons[2].output_number, g->gangs[0].members.size(),
                          g->gangs[0].members.at(0).output_letter);
    };
    const auto kept = before();
    // Makes sure there is something to lose; with an empty output, an unwanted clearing would go
    // unnoticed.
    ASSERT_EQ(std::get<0>(kept), std::optional<std::uint64_t>(1));
    // The table below relies on six outputs: 6 is the first index beyond them.
    ASSERT_EQ(lock()->output_total(), 6u);
    struct Case {
        const char* args;
        const char* error;  // nullptr: any refusal of the argument itself
    };
    // 4294967295 is the largest unsigned 32-bit number, so it passes as an argument and is stopped
    // by the range check. One more no longer fits and is refused as an argument, as are the
    // negative number and the text.
    const Case cases[] = {
        {R"({"slot":2,"output":99})", "output letter out of range"},
        {R"({"slot":2,"output":6})", "output letter out of range"},
        {R"({"slot":2,"output":4294967295})", "output letter out of range"},
        {R"({"slot":2,"output":4294967296})", nullptr},
        {R"({"slot":2,"output":-1})", nullptr},
        {R"({"slot":2,"output":"B"})", nullptr},
        {R"({"slot":100000,"output":1})", "button index out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string e = err("set_button_output_letter", c.args);
        if (c.error) EXPECT_EQ(e, c.error);
        else EXPECT_FALSE(e.empty());
        // Compared inside the loop, so that a change is pinned to the arguments that caused it.
        EXPECT_EQ(before(), kept);
    }
    // The last output there is is taken.
    EXPECT_EQ(ok("set_button_output_letter", R"({"slot":2,"output":5})").find("output_letter")->as_u64(), 5u);
}

// ---- gangs and playlists ---------------------------------------------------------------------------

TEST_F(CommandsTest, NewGangIdsNeverReuseARemovedGangsId) {
    launch(named_slots(3));
    EXPECT_EQ(ok("create_gang", R"({"name":"A","members":[]})").find("id")->as_string(), "GNG:001");
    EXPECT_EQ(ok("create_gang", R"({"name":"B","members":[]})").find("id")->as_string(), "GNG:002");
    EXPECT_EQ(ok("create_gang", R"({"name":"C","members":[]})").find("id")->as_string(), "GNG:003");
    {
        auto g = lock();  // the gang editor removes GNG:001
        // GNG:002 and GNG:003 remain. Numbering by list length would give 003 a second time, and
        // filling the gap would bring back 001, which buttons may still refer to. The next id is
        // one above the highest, 004.
        g->gangs.erase(g->gangs.begin());
    }
    EXPECT_EQ(ok("create_gang", R"({"name":"D","members":[]})").find("id")->as_string(), "GNG:004");
    // Names are compared trimmed and without regard to case, so " b " collides with "B". The
    // message quotes the trimmed name as typed.
    EXPECT_EQ(err("create_gang", R"({"name":" b ","members":[]})"), "A gang named \"b\" already exists");
    EXPECT_EQ(err("create_gang", R"({"name":"  ","members":[]})"), "Gang name cannot be empty");
}

TEST_F(CommandsTest, GangMembershipMovesBetweenGangs) {
    launch(named_slots(3));
    ok("create_gang", R"({"name":"A","members":[{"button_idx":1,"output_letter":2},{"button_idx":500,"output_letter":0}]})");
    ok("create_gang", R"({"name":"B","members":[]})");
    EXPECT_EQ(lock()->gangs[0].members.size(), 2u);  // the out-of-range member stays listed
    EXPECT_EQ(err("set_button_gang_id", R"({"slot":1,"gang_id":"GNG:999"})"), "gang not found");
    // Moving the slot takes it out of A and enters it in B with its output, 2, kept. A is left
    // with the entry for slot 500.
    Value v = ok("set_button_gang_id", R"({"slot":1,"gang_id":"GNG:002"})");
    EXPECT_EQ(v.find("gang_id")->as_string(), "GNG:002");
    auto g = lock();
    EXPECT_EQ(g->gangs[0].members.size(), 1u);
    ASSERT_EQ(g->gangs[1].members.size(), 1u);
    EXPECT_EQ(g->gangs[1].members[0].output_letter, 2u);
}

// Some slots are page-turn keys on a Stream Deck, and a playlist placed there could not be fired
// from the deck.
TEST_F(CommandsTest, PlaylistsStayOffPageTurnKeys) {
    launch(named_slots(40));
    {
        auto g = lock();
        quibex_core::playlist::PlaylistData p;
        p.id = 3;
        p.name = "Bed";
        g->playlists.push_back(p);
    }
    // 30 and 35 are 12 and 17 moved on by 18, so the refusal has to hold on the second page as
    // well as on the first.
    for (int slot : {12, 17, 30, 35})
        EXPECT_EQ(err("set_button_playlist_id", "{\"slot\":" + std::to_string(slot) + ",\"playlist_id\":3}"),
                  "Playlists cannot be placed on Stream Deck page-turn buttons");
    // Slot 13, next to a refused key, is accepted. Linking a playlist this way keeps the name the
    // slot already has, unlike the clip-only paste, which takes the name of the list.
    EXPECT_EQ(ok("set_button_playlist_id", R"({"slot":13,"playlist_id":3})").find("name")->as_string(), "Slot 13");
    EXPECT_EQ(err("set_playlist_mode", R"({"playlist_id":9,"mode":"Random"})"), "Playlist not found");
    EXPECT_EQ(ok("set_playlist_mode", R"({"playlist_id":3,"mode":"Random"})").find("playlists")->as_array()[0].find("mode")->as_string(),
              "Random");
}

// ---- layout and page --------------------------------------------------------------------------------

TEST_F(CommandsTest, LayoutFollowsOrientationAndPagesClamp) {
    launch(named_slots(40));
    lock()->buttons.resize(40);
    // A page beyond the end is pulled back to the last one and the page in use is returned. 40
    // slots make three pages, counted 0 to 2.
    EXPECT_EQ(ok("set_page", R"({"page":7})").as_u64(), 2u);
    // With this orientation, asking for "Desktop" stores the portrait form. The caller names the
    // family and the command picks the variant.
    lock()->ui_orientation = 2;
    ok("set_layout", R"({"layout":"Desktop"})");
    EXPECT_EQ(lock()->active_layout, quibex_core::layout::Layout::DesktopPortrait);
    // A name outside the list is refused and changes nothing.
    EXPECT_TRUE(err("set_layout", R"({"layout":"desktop"})").starts_with(R"(Argument layout must be "Desktop", )"));
    EXPECT_EQ(lock()->active_layout, quibex_core::layout::Layout::DesktopPortrait);
    // Both sides are clamped on their own: 12 columns come down to 5 and 0 rows go up to 1, so a
    // custom layout has at least one cell.
    ok("set_custom_layout", R"({"cols":12,"rows":0})");
    EXPECT_EQ(lock()->custom_layout_cols, 5u);
    EXPECT_EQ(lock()->custom_layout_rows, 1u);
}

// ---- projects -----------------------------------------------------------------------------------------

TEST_F(CommandsTest, ProjectDeletionRenumbersAndRemovesOnlyOwnMedia) {
    launch(named_slots(1));
    // This folder under the data directory is the one the application owns. Media found anywhere
    // else must survive the deletion, even though the project refers to it.
    const auto own = dir.path() / "imported_audio";
    std::filesystem::create_directories(own);
    const auto inside = (own / "x.wav").string();
    statetest::write_dc_clip(inside, 0.1f, 0.1);
    dbtest::TempDir elsewhere;
    const auto outside = (elsewhere.path() / "y.wav").string();
    statetest::write_dc_clip(outside, 0.1f, 0.1);
    std::int64_t second = 0;
    {
        auto g = lock();
        second = g->db.create_project("Two").value();
        g->db.create_project("Three").value();
        // The second project refers to both files, so the folder a file lies in is what decides
        // whether it is removed.
        auto data = project_with({inside, outside});
        EXPECT_TRUE(g->db.save_project(second, data).ok());
    }
    const Value r = ok("delete_project", "{\"project_id\":" + std::to_string(second) +
                                              ",\"renumber\":true,\"delete_media\":true}");
    EXPECT_EQ(r.find("deleted_files")->as_u64(), 1u);
    EXPECT_FALSE(std::filesystem::exists(inside));
    EXPECT_TRUE(std::filesystem::exists(outside));  // never outside the application's folder
    // Of three projects the middle one is gone. Renumbering closes the gap, so the third becomes
    // PRJ:002 and the list has no hole.
    std::vector<std::string> refs;
    const Value listed = ok("list_projects");
    for (const auto& p : listed.as_array()) refs.push_back(p.find("project_ref")->as_string());
    EXPECT_EQ(refs, (std::vector<std::string>{"PRJ:001", "PRJ:002"}));
    // Deleting the open project first opens the oldest other one.
    const auto active = lock()->project_id;
    // The open project is the first one, and "Three" is the one left to open. The reply carries
    // the new session, so the caller need not ask for it again.
    const Value gone = ok("delete_project", "{\"project_id\":" + std::to_string(active) +
                                                 ",\"renumber\":false,\"delete_media\":false}");
    EXPECT_EQ(gone.find("session")->find("project_name")->as_string(), "Three");
}

TEST_F(CommandsTest, FailedRowDeletionKeepsTheMedia) {
    launch(named_slots(1));
    const auto media = (dir.path() / "keep.wav").string();
    statetest::write_dc_clip(media, 0.1f, 0.1);
    std::int64_t other = 0;
    {
        auto g = lock();
        other = g->db.create_project("Two").value();
        EXPECT_TRUE(g->db.save_project(other, project_with({media})).ok());
        // The SQLite trigger makes the deletion of any project row fail while reads and other
        // writes still work. It is set after the project has been saved.
        g->db.connection().execute(
            "CREATE TRIGGER no_delete BEFORE DELETE ON projects BEGIN SELECT RAISE(ABORT, 'row is locked'); END");
    }
    // Refused by the file: told in the program's words, none of the database's own.
    EXPECT_EQ(err("delete_project", "{\"project_id\":" + std::to_string(other) + ",\"renumber\":false,\"delete_media\":true}"),
              "The project could not be deleted from the project file.");
    // The row stays, so its file has to stay too. This fixes the order of work: the row is deleted
    // first and media are touched after that has succeeded.
    EXPECT_TRUE(std::filesystem::exists(media));
}

TEST_F(CommandsTest, LastProjectCannotBeDeleted) {
    launch(named_slots(1));
    // launch leaves a single project, the open one. With no other to switch to, the deletion is
    // refused.
    const auto id = lock()->project_id;
    EXPECT_EQ(err("delete_project", "{\"project_id\":" + std::to_string(id) + ",\"renumber\":false,\"delete_media\":false}"),
              "Cannot delete the last project");
}

TEST(PathInside, ComparesCanonicalComponentsCaseSensitively) {
    dbtest::TempDir d;
    // Just the folders are made. The files asked about do not exist, so the check has to work for
    // paths that are not on disk.
    std::filesystem::create_directories(d.path() / "Quibex" / "audio");
    const auto root = d.path() / "Quibex";
    EXPECT_TRUE(cmd::path_inside(root / "audio" / "a.wav", root));
    // As text this path begins with the root, but ".." leads out of it. The next case shares the
    // letters "Quibex" without being that folder, which is why whole components are compared and
    // not a string prefix.
    EXPECT_FALSE(cmd::path_inside(root / ".." / "a.wav", root));
    EXPECT_FALSE(cmd::path_inside(d.path() / "QuibexOther" / "a.wav", root));
    EXPECT_FALSE(cmd::path_inside(d.path() / "quibex" / "a.wav", root));
    // The root does not count as inside itself, so a check that guards a deletion cannot pass for
    // the folder as a whole.
    EXPECT_FALSE(cmd::path_inside(root, root));
}

// ---- preferences, MIDI learn and the registry -----------------------------------------------------------

TEST_F(CommandsTest, TimecodePreferencesClampAndSanitise) {
    launch(named_slots(1));
    // A source outside the list is refused whole, before anything is stored.
    EXPECT_EQ(err("set_timecode_preferences",
                  R"({"source":"ltc","offset_hundredths":9000000,"fallback_to_system":true,"color_hex":"#abcdef","frame_rate":200})"),
              R"(Argument source must be "SystemClock", "Midi" or "Ltc", not "ltc")");
    // The rejected call carried an offset that would have been clamped and stored. Zero shows that
    // nothing was taken from it.
    EXPECT_EQ(lock()->timecode_offset_hundredths, 0);
    // 9000000 is clamped to 8640000 hundredths, which is 86400 s or 24 hours, and 200 frames to
    // 120. The colour is trimmed and put in lower case.
    ok("set_timecode_preferences",
       R"({"source":"SystemClock","offset_hundredths":9000000,"fallback_to_system":true,"color_hex":" #ABCDEF ","frame_rate":200})");
    {
        auto g = lock();
        EXPECT_EQ(g->timecode_source, 0);
        EXPECT_EQ(g->timecode_offset_hundredths, 8640000);
        EXPECT_FLOAT_EQ(g->timecode_frame_rate, 120.0f);
        EXPECT_EQ(g->timecode_color_hex, "#abcdef");
    }
    // The lower bounds: minus 24 hours for the offset and 23 for the frame rate. The three-digit
    // colour is not accepted and gives way to the default, without failing the call.
    ok("set_timecode_preferences",
       R"({"source":"Ltc","offset_hundredths":-9000000,"fallback_to_system":false,"color_hex":"#abc","frame_rate":10})");
    auto g = lock();
    EXPECT_EQ(g->timecode_source, 2);
    EXPECT_EQ(g->timecode_offset_hundredths, -8640000);
    EXPECT_FLOAT_EQ(g->timecode_frame_rate, 23.0f);
    EXPECT_EQ(g->timecode_color_hex, "#ff3b30");
}

TEST_F(CommandsTest, DataFolderRefusesEmptyAndMidiLearnCountsDown) {
    launch(named_slots(2));
    const auto before = lock()->data_dir;
    EXPECT_EQ(err("set_app_data_dir", R"({"folder":""})"), "Storage location cannot be empty");
    // The refused call must leave the folder in use as it was.
    EXPECT_EQ(lock()->data_dir, before);
    EXPECT_EQ(err("start_midi_learn_button", R"({"slot":100000})"), "button index out of range");
    ok("start_midi_learn_button", R"({"slot":1})");
    advance_ms(3700);
    // The reply is a pair, the mappings first and the learn status second, hence index 1.
    const Value learn = ok("get_button_midi_mappings_and_learn_status", R"({"slot":1})").as_array()[1];
    EXPECT_EQ(learn.find("remaining_secs")->as_u64(), 7u);
    EXPECT_EQ(learn.find("button_idx")->as_u64(), 1u);
    EXPECT_TRUE(learn.find("event_ref")->is_null());
    // 10.7 s after the start the time has run out. The count stays at 0 and does not go below it,
    // which matters because it is read as an unsigned number.
    advance_ms(7000);
    EXPECT_EQ(ok("get_midi_mappings_and_learn_status").as_array()[1].find("remaining_secs")->as_u64(), 0u);
    EXPECT_EQ(err("confirm_midi_learn_rebind"), "no pending MIDI rebind conflict");
}

TEST_F(CommandsTest, RebindReplacesTheEnabledNoteMapping) {
    launch(named_slots(10));
    {
        auto g = lock();
        quibex_core::midi::MidiMapping m;
        m.filter.channel = 0;
        m.filter.number = 61;
        m.action = quibex_core::midi::MidiMappingAction::fire_button(9);
        // A copy of the mapping above, switched off. A rebind has to leave it alone although
        // channel and note are the same.
        quibex_core::midi::MidiMapping disabled = m;
        disabled.enabled = false;
        g->midi_mappings = {m, disabled};
        qs::MidiLearnConflict c;
        c.target_slot = 4;
        c.channel = 0;
        c.note = 61;
        g->midi_learn_conflict = c;
    }
    ok("confirm_midi_learn_rebind");
    auto g = lock();
    // Still two: the enabled mapping was removed and the new one added behind the disabled one.
    // Fatal on failure, because the next lines index into the list.
    ASSERT_EQ(g->midi_mappings.size(), 2u);
    EXPECT_FALSE(g->midi_mappings[0].enabled);
    EXPECT_EQ(g->midi_mappings[1].action.get_if<quibex_core::midi::MidiMappingAction::FireButton>()->button_idx, 4u);
    // The text shows channel 0 as ch1, since channels are counted from one for the reader, and
    // note 61 as C#4. The button number stays the plain slot index, 4.
    EXPECT_EQ(g->midi_learn_message, "Rebound C#4 on ch1 \xE2\x86\x92 button 4");
}

TEST_F(CommandsTest, RegistryTagsCommandsAndRejectsBadArguments) {
    launch(named_slots(1));
    // The stops and the controls that stop a playing slot run on the stop lane.
    for (const char* name : {"stop_all", "stop_all_force_nonblocking", "stop_output_force_nonblocking",
                             "stop_button_nonblocking_with_source", "play_or_stop_nonblocking_with_source",
                             "trigger_event_ref_with_source", "play_by_shortcut"})
        EXPECT_EQ(registry.kind_of(name), cmd::Kind::Stop) << name;
    // One example for each of the other kinds. The kind decides how a command is scheduled, so a
    // wrong tag could leave a quick call waiting behind slow work.
    EXPECT_EQ(registry.kind_of("get_buttons"), cmd::Kind::Quick);
    EXPECT_EQ(registry.kind_of("delete_project"), cmd::Kind::Blocking);
    EXPECT_EQ(registry.kind_of("import_quibex_pack"), cmd::Kind::LongJob);
    // The bounds in the text are those of an unsigned 32-bit number. This is the check on the
    // argument, made before the command itself could clamp the page.
    EXPECT_EQ(err("set_page", R"({"page":-1})"), "Argument page must be an integer from 0 to 4294967295");
    // A number does not pass for a boolean: 1 is refused and not read as true.
    EXPECT_EQ(err("set_button_protected_from_stop_all", R"({"slot":0,"protected":1})"),
              "Argument protected must be true or false");
    EXPECT_EQ(err("play_or_stop_nonblocking_with_source", R"({"slot":0,"source":"telepathy"})"),
              R"(Argument source must be "ui", "hotkey", "streamdeck", "open_control_api", "osc", "midi", "timecode", )"
              R"("reference", "internal" or "gang", not "telepathy")");
}

}  // namespace
