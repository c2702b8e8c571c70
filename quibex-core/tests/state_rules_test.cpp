// Gang helpers, slot housekeeping tables, event references and the running of event chains.

#include <gtest/gtest.h>

#include "quibex_core/state/edit_helpers.hpp"
#include "state_fixtures.hpp"

namespace statetest {
namespace {

using qs::AppState;
using qs::TriggerSource;

// The checker returns the error text to show, or nullopt when the name is accepted. Its last
// argument is the id of the gang being renamed, or nullopt for a new gang.
TEST(GangHelpers, NamesMustBeNonEmptyAndUniqueIgnoringCase) {
    std::vector<qb::GangData> gangs(2);
    gangs[0].id = "GNG:001";
    gangs[0].name = "drums";
    gangs[1].id = "GNG:002";
    gangs[1].name = "Horns";
    EXPECT_EQ(AppState::validate_gang_name(gangs, "  ", std::nullopt), "Gang name cannot be empty");
    // The name is trimmed and compared without case, but the message quotes it as typed after
    // trimming: "Drums", not the stored "drums".
    EXPECT_EQ(AppState::validate_gang_name(gangs, " Drums ", std::nullopt), "A gang named \"Drums\" already exists");
    // A gang may be renamed to its own name in another case, because the entry with the given id
    // is left out of the comparison. The next check shows that this exempts only that one gang.
    EXPECT_EQ(AppState::validate_gang_name(gangs, "DRUMS", std::string("GNG:001")), std::nullopt);
    EXPECT_EQ(AppState::validate_gang_name(gangs, "horns", std::string("GNG:001")),
              "A gang named \"horns\" already exists");
    EXPECT_EQ(AppState::validate_gang_name(gangs, "Strings", std::nullopt), std::nullopt);
}

// The second argument is the cart's letter as a number. A cart with no numbered clips starts at 1,
// and gaps are filled before the numbering goes on.
TEST(GangHelpers, LowestFreeClipNumberWithinACart) {
    std::vector<qb::SoundButton> b(5);
    EXPECT_EQ(AppState::lowest_available_output_number(b, 1), 1u);
    for (std::size_t i : {0u, 1u, 2u}) b[i].output_letter = 1;
    b[0].output_number = 1;
    b[1].output_number = 4;
    b[2].output_number = 2;
    b[3].output_letter = 2;  // another cart's number does not count
    b[3].output_number = 3;
    // Cart 1 holds 1, 4 and 2 in slot order, so the lowest gap is 3, even though 4 is taken and
    // slot 3 uses 3 in cart 2.
    EXPECT_EQ(AppState::lowest_available_output_number(b, 1), 3u);
}

// Group names are trimmed before duplicates are dropped, so " Zed " and "Zed" become one target.
// The disabled rule and the name that is blank after trimming add nothing.
TEST(GangHelpers, GangTargetsAreTheEnabledGroupRulesSortedOnce) {
    std::vector<qb::SoundButton> b(1);
    qb::ButtonEventChain chain;
    for (auto [g, enabled] : {std::pair{" Zed ", true}, std::pair{"Alpha", true}, std::pair{"Zed", true},
                              std::pair{"Off", false}, std::pair{"  ", true}}) {
        qb::EventRule r;
        r.enabled = enabled;
        r.target = qb::EventTarget::group(g);
        chain.rules.push_back(r);
    }
    b[0].event_chain = chain;
    EXPECT_EQ(AppState::gang_targets_for_button(b, 0), (std::vector<std::string>{"Alpha", "Zed"}));
    // Index 3 is past the single slot, and the answer is an empty list rather than an out-of-range
    // access.
    EXPECT_TRUE(AppState::gang_targets_for_button(b, 3).empty());
}

TEST(SlotHelpers, PageTurnKeys) {
    using L = quibex_core::layout::Layout;
    // With 18 slots to a Desktop page, the turn keys sit at offsets 12 and 17 of each page: 30 is
    // 18 + 12 and 35 is 18 + 17.
    for (std::size_t s : {12u, 17u, 30u, 35u}) EXPECT_TRUE(AppState::is_streamdeck_page_turn_slot(L::Desktop, s)) << s;
    for (std::size_t s : {0u, 13u, 16u, 18u}) EXPECT_FALSE(AppState::is_streamdeck_page_turn_slot(L::Desktop, s)) << s;
    EXPECT_TRUE(AppState::is_streamdeck_page_turn_slot(L::StreamDeckMini, 3));
    EXPECT_TRUE(AppState::is_streamdeck_page_turn_slot(L::StreamDeckMini, 5));
    EXPECT_FALSE(AppState::is_streamdeck_page_turn_slot(L::StreamDeckMini, 4));
    EXPECT_TRUE(AppState::is_streamdeck_page_turn_slot(L::Custom, 12));  // Custom uses the Desktop keys
}

TEST(SlotHelpers, SnapFindsTheQuietestNearbySample) {
    dbtest::TempDir dir;
    const auto silent = (dir.path() / "silent.wav").string();
    audio_fixtures::write_wav_f32(silent, 2, 48000, std::vector<float>(48000 * 2, 0.0f));
    // In silence only the distance counts: the sample position nearest the time.
    EXPECT_NEAR(*qs::snap_to_zero_crossing(silent, 0.01f), 0.01f, 1e-5f);
    // A time before the start of the file snaps to the first sample.
    EXPECT_NEAR(*qs::snap_to_zero_crossing(silent, -3.0f), 0.0f, 1e-6f);

    // Loud everywhere but one left-channel sample at frame 1000.
    const auto loud = (dir.path() / "loud.wav").string();
    std::vector<float> s(48000 * 2, 0.5f);
    // The samples are interleaved in stereo, so index 2000 is frame 1000, left channel. The right
    // channel stays at 0.5 there, so a quiet sample in one channel is enough to attract the snap.
    s[2000] = 0.0f;
    audio_fixtures::write_wav_f32(loud, 2, 48000, s);
    // The search starts 5 ms late, which is 240 frames at 48 kHz, and has to come back to frame
    // 1000.
    EXPECT_NEAR(*qs::snap_to_zero_crossing(loud, 1000.0f / 48000.0f + 0.005f), 1000.0f / 48000.0f, 1e-6f);

    // A file that cannot be opened gives an empty result, not the unsnapped time.
    EXPECT_FALSE(qs::snap_to_zero_crossing((dir.path() / "none.wav").string(), 0.5f));
}

TEST(SlotHelpers, PasteTextMustBeValidUtf8) {
    const std::vector<std::uint8_t> ok{'C', 'a', 'f', 0xC3, 0xA9};
    EXPECT_EQ(qs::paste_text_from_bytes(ok), "Caf\xC3\xA9");
    // In order: a two-byte sequence cut short, an overlong encoding of NUL, the surrogate U+D800,
    // and a byte that never occurs in UTF-8.
    for (const auto& bad : {std::vector<std::uint8_t>{0xC3}, std::vector<std::uint8_t>{0xC0, 0x80},
                            std::vector<std::uint8_t>{0xED, 0xA0, 0x80}, std::vector<std::uint8_t>{0xFF}})
        EXPECT_FALSE(qs::paste_text_from_bytes(bad));
    EXPECT_EQ(qs::paste_text_owned("clip"), "clip");
}

// Six two-second clips in slots 0 to 5. Slot 4 is both in gang GNG:007 and protected from
// stop-all, so one fixture can tell a stop-all from a gang stop.
class Rules : public ShowFixture {
protected:
    void SetUp() override {
        std::vector<std::string> paths;
        for (int i = 0; i < 6; ++i) paths.push_back(clip("c" + std::to_string(i) + ".wav", 0.1f, 2.0));
        auto s = project_with(paths);
        s.buttons[4].gang_id = "GNG:007";
        s.buttons[4].protected_from_stop_all = true;
        qb::GangData g;
        g.id = "GNG:007";
        g.name = "Seven";
        s.gangs.push_back(g);
        start(s);
    }
    void fire(std::size_t slot) { state->play_or_stop_with_source_inner(slot, TriggerSource::Ui, 0); }
    static qb::EventRule rule(std::string id, qb::EventSource source, qb::EventAction action,
                              std::optional<qb::EventTarget> target, std::uint16_t priority = 0) {
        qb::EventRule r;
        r.id = std::move(id);
        r.source = source;
        r.action = action;
        r.target = std::move(target);
        r.priority = priority;
        return r;
    }
};

TEST_F(Rules, EventReferences) {
    fire(0);
    fire(4);
    EXPECT_EQ(state->trigger_event_ref_with_source("EVN:000", TriggerSource::Osc), std::nullopt);
    // This is a reference to the live log, so its size and last entry follow each call below.
    const auto& log = state->playback_audit_log;
    // reference entry, stop-all entry, one stop entry for the unprotected clip
    ASSERT_GE(log.size(), 3u);
    // Entries are counted from the end because the two clip starts above have already written to
    // the log.
    const auto& ref = log[log.size() - 3];
    EXPECT_EQ(ref.kind, qa::AuditEventKind::EventTriggered);
    EXPECT_EQ(ref.message, "event reference triggered");
    EXPECT_EQ(ref.event_ref, "EVN:000");
    EXPECT_EQ(ref.source, "osc");
    const auto& all = log[log.size() - 2];
    EXPECT_EQ(all.message, "stop all event executed");
    EXPECT_EQ(all.stop_reason, "event_ref_stop_all");
    EXPECT_EQ(log.back().stop_reason, "event_ref_stop_all");
    EXPECT_EQ(log.back().button_idx, 0u);

    // Both spellings resolve to gang 7: case, the separator and leading zeros do not matter, and
    // the entry after the reference carries the normalized EVN:007.
    for (const char* text : {"EVN:7", "evn 007"}) {
        SCOPED_TRACE(text);
        const std::size_t at = log.size();
        EXPECT_EQ(state->trigger_event_ref_with_source(text, TriggerSource::Midi), std::nullopt);
        EXPECT_EQ(log[at].event_ref, text);  // the reference entry keeps the text as given
        EXPECT_EQ(log[at + 1].event_ref, "EVN:007");
        if (std::string_view(text) == "EVN:7") {
            ASSERT_EQ(log.size(), at + 3);
            EXPECT_EQ(log.back().stop_reason, "event_ref_stop_gang");
            EXPECT_EQ(log.back().button_idx, 4u);  // protection does not shield a gang stop
        } else {
            // The clip still fading from the first stop has its end in the log: no second one.
            EXPECT_EQ(log.size(), at + 2);
        }
    }
    // A number that matches nothing the project offers is "unsupported", while text that does not
    // parse as a number is "invalid".
    const auto before = log.size();
    EXPECT_EQ(state->trigger_event_ref_with_source("EVN:100", TriggerSource::Ui), "Unsupported event reference");
    EXPECT_EQ(state->trigger_event_ref_with_source("EVN:8", TriggerSource::Ui), "Unsupported event reference");
    EXPECT_EQ(state->trigger_event_ref_with_source("EVN:x1", TriggerSource::Ui), "Invalid event reference");
    EXPECT_EQ(log.size(), before + 3);  // the first entry is written even when the reference fails
}

TEST_F(Rules, MaxDepthLimitsHowDeepAChainRuns) {
    qb::ButtonEventChain chain;
    // A limit of 0 still lets the chain run when its slot is pressed directly; it only stops the
    // chain when another chain fired the slot.
    chain.max_depth = 0;
    chain.lockout_ms = 0;
    chain.rules.push_back(rule("a", qb::EventSource::OnPreAction, qb::EventAction::FireTarget, qb::EventTarget::button(2)));
    state->buttons[1].event_chain = chain;
    qb::ButtonEventChain outer;
    outer.lockout_ms = 0;
    outer.rules.push_back(rule("b", qb::EventSource::OnPreAction, qb::EventAction::FireTarget, qb::EventTarget::button(1)));
    state->buttons[0].event_chain = outer;

    fire(1);  // depth 0: runs, fires slot 2
    EXPECT_EQ(playing(2), 1u);
    state->stop_all_with_source_impl(TriggerSource::Ui, "stop_all", true);
    // Time must pass and a tick must run so that the stopped clips are gone before the counts
    // below are taken.
    advance_ms(200);
    state->tick_playback();
    fire(0);  // fires slot 1 at depth 2: slot 1's chain does not run
    EXPECT_EQ(playing(1), 1u);
    EXPECT_EQ(playing(2), 0u);
}

// With step_to_next a press fires one rule: the first in priority order that is not cooling down.
// At one clock instant, three presses therefore reach p1a, p1b and p2, which start slots 1, 2 and
// 3.
TEST_F(Rules, StepToNextWithACooldownStepsThroughTheRules) {
    qb::ButtonEventChain chain;
    chain.step_to_next = true;
    chain.lockout_ms = 1000;
    // Stored out of priority order; equal priorities keep their stored order.
    chain.rules.push_back(rule("p2", qb::EventSource::OnPostAction, qb::EventAction::FireTarget, qb::EventTarget::button(3), 2));
    chain.rules.push_back(rule("p1a", qb::EventSource::OnPostAction, qb::EventAction::FireTarget, qb::EventTarget::button(1), 1));
    chain.rules.push_back(rule("p1b", qb::EventSource::OnPostAction, qb::EventAction::FireTarget, qb::EventTarget::button(2), 1));
    state->buttons[0].event_chain = chain;
    // The chain is run directly, so slot 0 itself never plays and its press debounce plays no
    // part.
    auto press = [&] { state->execute_event_chain(0, qb::EventSource::OnPostAction, TriggerSource::Ui, 0, std::nullopt); };
    press();
    EXPECT_EQ(playing(1), 1u);
    EXPECT_EQ(playing(2), 0u);
    press();
    EXPECT_EQ(playing(2), 1u);
    press();
    EXPECT_EQ(playing(3), 1u);
    advance_ms(999);
    press();  // every rule still cooling down
    EXPECT_EQ(playing(1), 1u);
    // All three rules fired at the same instant, so all are free at exactly 1000 ms, and p1a comes
    // first again. The clips last two seconds, so slot 1 is still playing and the press toggles it
    // off.
    advance_ms(1);
    press();  // p1a is free again: its slot (play_stop) stops
    EXPECT_EQ(playing(1), 0u);
}

TEST_F(Rules, ADebouncedStopPressStillRunsItsPreAndPostActions) {
    state->debounce_ms = 50;
    state->buttons[1].quick_fire = true;
    state->buttons[2].quick_fire = true;
    qb::ButtonEventChain chain;
    // Without a lockout the rules can fire again only 10 ms later; a cooldown would hide whether
    // the dropped press ran them.
    chain.lockout_ms = 0;
    chain.rules.push_back(rule("pre", qb::EventSource::OnPreAction, qb::EventAction::FireTarget, qb::EventTarget::button(1)));
    chain.rules.push_back(rule("post", qb::EventSource::OnPostAction, qb::EventAction::FireTarget, qb::EventTarget::button(2)));
    state->buttons[0].event_chain = chain;
    // This opens the 50 ms stop window that the second press falls into.
    state->stop_button(0, TriggerSource::Ui);  // nothing playing: still both chains
    advance_ms(10);
    state->stop_button(0, TriggerSource::Ui);  // inside the stop window of slot 0
    // Both rules ran for the dropped press (their slots' own play windows then drop the fire).
    EXPECT_EQ(state->event_rule_last_fired.at("pre"), clock->now());
    EXPECT_EQ(state->event_rule_last_fired.at("post"), clock->now());
    EXPECT_EQ(playing(1), 1u);
    EXPECT_EQ(playing(2), 1u);
}

TEST_F(Rules, CrashStopAndSetPage) {
    fire(0);
    fire(4);
    qb::ButtonEventChain chain;
    chain.lockout_ms = 0;
    chain.rules.push_back(rule("crash", qb::EventSource::OnStop, qb::EventAction::StopAllCrash, std::nullopt));
    // Priority 1 places this after the crash rule at priority 0. Without step_to_next both rules
    // run in one pass.
    auto page = rule("page", qb::EventSource::OnStop, qb::EventAction::SetPage, std::nullopt, 1);
    // The page is beyond the end on purpose: it is limited to the last page, index 5, rather than
    // refused.
    page.set_page = 50;
    chain.rules.push_back(page);
    state->buttons[5].event_chain = chain;
    state->execute_event_chain(5, qb::EventSource::OnStop, TriggerSource::Internal, 0, std::nullopt);
    // No time passes and no tick runs before this check, so a crash stop removes clips at once,
    // the protected slot 4 included.
    EXPECT_TRUE(state->cart_a.empty());
    EXPECT_EQ(state->playback_audit_log.back().stop_reason, "event_chain_crash");
    EXPECT_EQ(state->current_page, 5u);  // 100 slots, 18 per page: 6 pages
    // The output is already silent at sample 100, so no fade tail is left from the 0.1 clips.
    EXPECT_FLOAT_EQ(render(256)[100], 0.0f);
}

}  // namespace
}  // namespace statetest
