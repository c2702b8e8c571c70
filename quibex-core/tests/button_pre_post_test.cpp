/*
 * Checks how pre and post actions turn into event rules, how the three action lists become a
 * button's event chain and back, and what JSON they give. kind_cases() feeds both the rule test
 * and the JSON test, so a new kind needs a row there. The other tests send hand-made lists or
 * chains through chain_from_pre_post_actions() and pre_post_actions_from_chain(). Lists survive
 * that round trip, but a chain loses whatever the lists have no place for.
 */
#include <gtest/gtest.h>

#include <string>

#include "quibex_core/button/pre_post.hpp"

using namespace quibex_core::button;
using namespace quibex_json;

namespace {

using A = PrePostAction;

// Every kind once, with the rule it becomes and its JSON value.
struct KindCase {
    PrePostAction action;
    EventAction rule_action;
    std::optional<EventTarget> target;
    std::optional<std::string> jump_marker_id;
    const char* json;
};

// The expected values are written out by hand, so a changed mapping shows up as a failure. Several
// kinds share a rule action and differ in the target alone: stop_gang and stop_output both become
// StopTarget, and stop_all is StopTarget with no target. The playlist id 4294967295 is the largest
// 32-bit unsigned value and must come through unchanged.
std::vector<KindCase> kind_cases() {
    return {
        {A{A::StopAll{}}, EventAction::StopTarget, std::nullopt, std::nullopt, R"("stop_all")"},
        {A{A::StopAllCrash{}}, EventAction::StopAllCrash, std::nullopt, std::nullopt, R"("stop_all_crash")"},
        {A{A::StopGang{"g1"}}, EventAction::StopTarget, EventTarget::group("g1"), std::nullopt, R"({"stop_gang":"g1"})"},
        {A{A::StopOutput{2}}, EventAction::StopTarget, EventTarget::output(2), std::nullopt, R"({"stop_output":2})"},
        {A{A::FireButton{3}}, EventAction::FireTarget, EventTarget::button(3), std::nullopt, R"({"fire_button":3})"},
        {A{A::FirePlaylist{4294967295u}}, EventAction::FireTarget, EventTarget::playlist(4294967295u), std::nullopt,
         R"({"fire_playlist":4294967295})"},
        {A{A::FireGang{"g2"}}, EventAction::FireTarget, EventTarget::group("g2"), std::nullopt, R"({"fire_gang":"g2"})"},
        {A{A::TriggerEvent{"EVN:001"}}, EventAction::FireTarget, EventTarget::event("EVN:001"), std::nullopt,
         R"({"trigger_event":"EVN:001"})"},
        {A{A::JumpToMarker{"m"}}, EventAction::JumpToMarker, std::nullopt, "m", R"({"jump_to_marker":"m"})"},
        {A{A::JumpToMarkerAndPause{""}}, EventAction::JumpToMarkerAndPause, std::nullopt, "",
         R"({"jump_to_marker_and_pause":""})"},
    };
}

// The id and source are the caller's and are passed on as given; the action, target and jump
// marker come from the kind. Each row also goes back through pre_post_action_from_rule(), so no
// two kinds may become rules that look alike.
TEST(PrePostAction, EveryKindBecomesItsRule) {
    for (const auto& c : kind_cases()) {
        EventRule r = c.action.to_event_rule("pre-0", EventSource::OnPostAction);
        EXPECT_EQ(r.id, "pre-0");
        EXPECT_TRUE(r.enabled);
        EXPECT_EQ(r.source, EventSource::OnPostAction);
        EXPECT_EQ(r.action, c.rule_action) << c.json;
        EXPECT_EQ(r.priority, 0);
        EXPECT_EQ(r.target, c.target) << c.json;
        EXPECT_EQ(r.jump_marker_id, c.jump_marker_id) << c.json;
        EXPECT_FALSE(r.set_page);
        // marker_id names the marker that sets off a rule, jump_marker_id the one to jump to, so
        // even the jump kinds leave marker_id unset.
        EXPECT_FALSE(r.marker_id);
        // The lists show the rule as the same action again.
        EXPECT_EQ(pre_post_action_from_rule(r), c.action) << c.json;
    }
}

TEST(PrePostAction, FireButtonRuleCompactText) {
    EventRule r = A{A::FireButton{3}}.to_event_rule("pre-0", EventSource::OnPreAction);
    EXPECT_EQ(to_json(r),
              R"({"id":"pre-0","enabled":true,"source":"on_pre_action","action":"fire_target","priority":0,)"
              R"("target":{"button":3},"jump_marker_id":null,"set_page":null,"marker_id":null})");
}

TEST(PrePostAction, JsonValueOfEveryKind) {
    for (const auto& c : kind_cases()) EXPECT_EQ(to_json(c.action), c.json);
}

// The order holds at both levels: after, before, marker_rules outside, and action ahead of
// marker_id inside a rule, although the struct takes the marker id first.
TEST(PrePostActions, JsonKeysComeOutInAlphabeticalOrder) {
    PrePostActions lists;
    lists.before = {A{A::StopAll{}}};
    lists.after = {A{A::StopOutput{2}}};
    lists.marker_rules = {{"m1", A{A::FireButton{0}}}};
    EXPECT_EQ(to_json(lists),
              R"({"after":[{"stop_output":2}],"before":["stop_all"],)"
              R"("marker_rules":[{"action":{"fire_button":0},"marker_id":"m1"}]})");
    EXPECT_EQ(to_json(PrePostActions{}), R"({"after":[],"before":[],"marker_rules":[]})");
    EXPECT_EQ(to_json(PrePostActions{{}, {}, {{"m", A{A::StopAllCrash{}}}}}, Layout::Pretty),
              "{\n"
              "  \"after\": [],\n"
              "  \"before\": [],\n"
              "  \"marker_rules\": [\n"
              "    {\n"
              "      \"action\": \"stop_all_crash\",\n"
              "      \"marker_id\": \"m\"\n"
              "    }\n"
              "  ]\n"
              "}");
}

// Rules are laid out as before, after, marker_rules, and each list counts from zero. With two
// before actions, one after action and two marker rules, index 2 is post-0 and indexes 3 and 4 are
// marker-0 and marker-1.
TEST(PrePostActions, ChainFromListsNumbersRulesPerList) {
    PrePostActions lists;
    lists.before = {A{A::FireGang{"g"}}, A{A::StopAll{}}};
    lists.after = {A{A::JumpToMarker{"m"}}};
    lists.marker_rules = {{"intro", A{A::FireButton{3}}}, {"", A{A::StopAllCrash{}}}};
    auto chain = chain_from_pre_post_actions(lists);
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->version, 1);
    EXPECT_FALSE(chain->step_to_next);
    EXPECT_EQ(chain->max_depth, 8);
    EXPECT_EQ(chain->lockout_ms, 250u);
    std::vector<std::string> ids;
    for (const auto& r : chain->rules) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"pre-0", "pre-1", "post-0", "marker-0", "marker-1"}));
    EXPECT_EQ(chain->rules[0].source, EventSource::OnPreAction);
    EXPECT_EQ(chain->rules[2].source, EventSource::OnPostAction);
    EXPECT_EQ(chain->rules[3].source, EventSource::OnMarker);
    EXPECT_EQ(chain->rules[3].marker_id, "intro");
    EXPECT_EQ(chain->rules[4].marker_id, "");  // an empty marker id is kept
    EXPECT_FALSE(chain->rules[0].marker_id);
    // Reading the lists back gives the same lists.
    EXPECT_EQ(pre_post_actions_from_chain(*chain), lists);
    EXPECT_EQ(pre_post_actions_from_chain(chain), lists);
}

// An empty before list takes up no index, so post-0 comes first. Equal actions on two markers stay
// two rules.
TEST(PrePostActions, OnePostActionAndTwoMarkerTriggers) {
    PrePostActions lists;
    lists.after = {A{A::StopAll{}}};
    lists.marker_rules = {{"a", A{A::StopAll{}}}, {"b", A{A::StopAll{}}}};
    auto chain = chain_from_pre_post_actions(lists);
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->rules.size(), 3u);
    EXPECT_EQ(chain->rules[0].id, "post-0");
    EXPECT_EQ(chain->rules[1].id, "marker-0");
    EXPECT_EQ(chain->rules[2].id, "marker-1");
}

// Without actions the result is no chain at all, not a chain with zero rules, and a missing chain
// reads back as empty lists.
TEST(PrePostActions, EmptyListsRemoveTheChain) {
    EXPECT_EQ(chain_from_pre_post_actions(PrePostActions{}), std::nullopt);
    EXPECT_EQ(pre_post_actions_from_chain(std::optional<ButtonEventChain>{}), PrePostActions{});
}

// Saving builds a fresh chain from the lists and does not patch the old one. The OnPlay rule
// disappears, rule y with priority 9 comes back as pre-0 with priority 0, and the lockout of 1000
// falls back to 250.
TEST(PrePostActions, SavingDropsWhatTheListsCannotShow) {
    ButtonEventChain old;
    old.lockout_ms = 1000;
    old.step_to_next = true;
    old.max_depth = 2;
    EventRule on_play = A{A::FireButton{1}}.to_event_rule("x", EventSource::OnPlay);
    EventRule pre = A{A::FireButton{2}}.to_event_rule("y", EventSource::OnPreAction);
    pre.priority = 9;
    old.rules = {on_play, pre};
    PrePostActions lists = pre_post_actions_from_chain(old);
    EXPECT_TRUE(lists.after.empty());
    ASSERT_EQ(lists.before.size(), 1u);
    auto saved = chain_from_pre_post_actions(lists);
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->lockout_ms, 250u);
    EXPECT_FALSE(saved->step_to_next);
    EXPECT_EQ(saved->max_depth, 8);
    ASSERT_EQ(saved->rules.size(), 1u);
    EXPECT_EQ(saved->rules[0].id, "pre-0");
    EXPECT_EQ(saved->rules[0].priority, 0);
}

TEST(PrePostActions, RulesTheListsCannotShowArePassedOver) {
    // Leaves enabled at its default, which has to be true: the rules at the end of this test are
    // made here and must show up in the lists.
    auto make = [](EventSource s, EventAction a, std::optional<EventTarget> t) {
        EventRule r;
        r.id = "r";
        r.source = s;
        r.action = a;
        r.target = std::move(t);
        return r;
    };
    const EventSource pre = EventSource::OnPreAction;
    // Each row fails to match a list entry for one reason: its source has no list, its action or
    // target type belongs to no kind, or a marker id or target it needs is not set. StopAllCrash
    // is the reverse case, since it counts only without a target.
    std::vector<EventRule> hidden = {
        make(pre, EventAction::ExitLoop, std::nullopt),
        make(pre, EventAction::SetPage, std::nullopt),
        make(pre, EventAction::FireTarget, EventTarget::button_range(1, 2)),
        make(pre, EventAction::StopTarget, EventTarget::button_range(1, 2)),
        make(pre, EventAction::StopTarget, EventTarget::button(1)),
        make(pre, EventAction::StopTarget, EventTarget::playlist(1)),
        make(pre, EventAction::StopTarget, EventTarget::event("EVN:000")),
        make(pre, EventAction::FireTarget, EventTarget::output(1)),
        make(pre, EventAction::FireTarget, std::nullopt),
        make(pre, EventAction::StopAllCrash, EventTarget::output(1)),
        make(pre, EventAction::JumpToMarker, std::nullopt),           // no marker id
        make(pre, EventAction::JumpToMarkerAndPause, std::nullopt),   // no marker id
        make(EventSource::OnMarker, EventAction::StopTarget, std::nullopt),  // no marker id
        make(EventSource::OnStop, EventAction::StopTarget, std::nullopt),
        make(EventSource::OnNearEnd, EventAction::StopTarget, std::nullopt),
    };
    // The marker id is there, but a jump action has no field for a target, so showing this rule
    // would lose the target.
    EventRule jump_with_target = make(pre, EventAction::JumpToMarker, EventTarget::button(1));
    jump_with_target.jump_marker_id = "m";
    hidden.push_back(jump_with_target);
    EventRule disabled = make(pre, EventAction::StopTarget, std::nullopt);
    disabled.enabled = false;
    hidden.push_back(disabled);
    for (const auto& r : hidden) {
        ButtonEventChain c;
        c.rules = {r};
        EXPECT_EQ(pre_post_actions_from_chain(c), PrePostActions{}) << to_json(r);
    }
    // The lists ignore rule ids and priorities.
    ButtonEventChain c;
    EventRule post = make(EventSource::OnPostAction, EventAction::StopTarget, EventTarget::group("g"));
    post.id = "anything";
    post.priority = 40;
    // Like the hidden marker rule above except for the marker id set next, which is what lets it
    // be shown. Having no target, it reads as StopAll.
    EventRule marker = make(EventSource::OnMarker, EventAction::StopTarget, std::nullopt);
    marker.marker_id = "m7";
    c.rules = {post, marker};
    PrePostActions lists = pre_post_actions_from_chain(c);
    EXPECT_EQ(lists.after, (std::vector<PrePostAction>{A{A::StopGang{"g"}}}));
    EXPECT_EQ(lists.marker_rules, (std::vector<MarkerTriggerRule>{{"m7", A{A::StopAll{}}}}));
}

}  // namespace
