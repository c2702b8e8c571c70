/*
 * Converts between lists of simple actions (before, after, and on a marker) and the general event
 * chain, and writes the lists as JSON. Building a chain turns each action into one rule whose
 * source tells which list it came from. Reading a chain back sorts rules by that source and skips
 * those the simple form cannot express. The two directions mirror each other, so a change to one
 * action's mapping has to be made in both.
 */
#include "quibex_core/button/pre_post.hpp"

#include <array>
#include <string_view>

namespace quibex_core::button {

namespace {

using A = PrePostAction;

// Looked up by the index of the action's variant, so the texts must follow the order of its
// alternatives.
constexpr std::array<std::string_view, 10> kKindTexts{
    "stop_all",      "stop_all_crash", "stop_gang",     "stop_output",    "fire_button",
    "fire_playlist", "fire_gang",      "trigger_event", "jump_to_marker", "jump_to_marker_and_pause",
};

// Leaves target, jump_marker_id, set_page and marker_id empty; callers fill in just what their
// action needs. An empty target has a meaning of its own, see StopAll.
EventRule base_rule(std::string id, EventSource source, EventAction action) {
    EventRule rule;
    rule.id = std::move(id);
    rule.enabled = true;
    rule.source = source;
    rule.action = action;
    rule.priority = 0;
    return rule;
}

}  // namespace

// The lambda holds id by reference and moves from it, which works because exactly one branch runs
// per call. The action itself is const, so its own strings are copied into the rule.
EventRule PrePostAction::to_event_rule(std::string id, EventSource source) const {
    return std::visit(
        [&](const auto& v) -> EventRule {
            using V = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<V, A::StopAll>) {
                // StopTarget without a target stands for "stop everything";
                // pre_post_action_from_rule depends on this to tell StopAll from StopGang and
                // StopOutput.
                return base_rule(std::move(id), source, EventAction::StopTarget);
            } else if constexpr (std::is_same_v<V, A::StopAllCrash>) {
                return base_rule(std::move(id), source, EventAction::StopAllCrash);
            } else if constexpr (std::is_same_v<V, A::StopGang>) {
                EventRule r = base_rule(std::move(id), source, EventAction::StopTarget);
                r.target = EventTarget::group(v.gang_id);
                return r;
            } else if constexpr (std::is_same_v<V, A::StopOutput>) {
                EventRule r = base_rule(std::move(id), source, EventAction::StopTarget);
                r.target = EventTarget::output(v.output);
                return r;
            } else if constexpr (std::is_same_v<V, A::FireButton>) {
                EventRule r = base_rule(std::move(id), source, EventAction::FireTarget);
                r.target = EventTarget::button(v.button);
                return r;
            } else if constexpr (std::is_same_v<V, A::FirePlaylist>) {
                EventRule r = base_rule(std::move(id), source, EventAction::FireTarget);
                r.target = EventTarget::playlist(v.playlist_id);
                return r;
            } else if constexpr (std::is_same_v<V, A::FireGang>) {
                EventRule r = base_rule(std::move(id), source, EventAction::FireTarget);
                r.target = EventTarget::group(v.gang_id);
                return r;
            } else if constexpr (std::is_same_v<V, A::TriggerEvent>) {
                EventRule r = base_rule(std::move(id), source, EventAction::FireTarget);
                r.target = EventTarget::event(v.reference);
                return r;
            } else if constexpr (std::is_same_v<V, A::JumpToMarker>) {
                EventRule r = base_rule(std::move(id), source, EventAction::JumpToMarker);
                r.jump_marker_id = v.marker_id;
                return r;
            } else {
                // Makes a newly added alternative fail to compile here instead of being treated as
                // a jump.
                static_assert(std::is_same_v<V, A::JumpToMarkerAndPause>);
                EventRule r = base_rule(std::move(id), source, EventAction::JumpToMarkerAndPause);
                r.jump_marker_id = v.marker_id;
                return r;
            }
        },
        value);
}

std::optional<ButtonEventChain> chain_from_pre_post_actions(const PrePostActions& actions) {
    // No actions means no chain at all, not a chain with an empty rule list.
    if (actions.before.empty() && actions.after.empty() && actions.marker_rules.empty()) return std::nullopt;
    ButtonEventChain chain;  // version 1, step_to_next false, max_depth 8, lockout 250 ms
    chain.rules.reserve(actions.before.size() + actions.after.size() + actions.marker_rules.size());
    // Numbering restarts at 0 in each list, and the prefix keeps ids apart: two before actions and
    // one after action give "pre-0", "pre-1" and "post-0". The id is also the rule's lockout key,
    // so two rules sharing one would share a lockout.
    for (std::size_t i = 0; i < actions.before.size(); ++i) {
        chain.rules.push_back(actions.before[i].to_event_rule("pre-" + std::to_string(i), EventSource::OnPreAction));
    }
    for (std::size_t i = 0; i < actions.after.size(); ++i) {
        chain.rules.push_back(actions.after[i].to_event_rule("post-" + std::to_string(i), EventSource::OnPostAction));
    }
    for (std::size_t i = 0; i < actions.marker_rules.size(); ++i) {
        const MarkerTriggerRule& t = actions.marker_rules[i];
        EventRule rule = t.action.to_event_rule("marker-" + std::to_string(i), EventSource::OnMarker);
        // This is the marker that sets the rule off, while jump_marker_id is where a jump goes. A
        // rule that jumps to m2 when m1 is reached has marker_id m1 and jump_marker_id m2.
        rule.marker_id = t.marker_id;
        chain.rules.push_back(std::move(rule));
    }
    return chain;
}

// Inverse of to_event_rule, returning nullopt for a rule that has no simple equivalent. Only the
// action, target and jump_marker_id are looked at; enabled, source and marker_id are left to the
// caller.
std::optional<PrePostAction> pre_post_action_from_rule(const EventRule& rule) {
    using K = EventTarget::Kind;
    const std::optional<EventTarget>& t = rule.target;
    switch (rule.action) {
        case EventAction::FireTarget:
            if (!t) return std::nullopt;
            // The kind is checked before each get_if, so the pointer is never null where it is
            // dereferenced. Ranges and outputs end in the default, as no simple action fires them.
            switch (t->kind()) {
                case K::Button: return A{A::FireButton{t->get_if<EventTarget::Button>()->index}};
                case K::Playlist: return A{A::FirePlaylist{t->get_if<EventTarget::Playlist>()->id}};
                case K::Group: return A{A::FireGang{t->get_if<EventTarget::Group>()->gang_id}};
                case K::Event: return A{A::TriggerEvent{t->get_if<EventTarget::Event>()->reference}};
                default: return std::nullopt;
            }
        case EventAction::StopTarget:
            // The missing target is what to_event_rule produces for StopAll, so here it is a valid
            // case, unlike under FireTarget.
            if (!t) return A{A::StopAll{}};
            switch (t->kind()) {
                case K::Group: return A{A::StopGang{t->get_if<EventTarget::Group>()->gang_id}};
                case K::Output: return A{A::StopOutput{t->get_if<EventTarget::Output>()->number}};
                default: return std::nullopt;
            }
        case EventAction::StopAllCrash:
            // to_event_rule never sets a target for this action or the two jumps, so a rule that
            // has one was not built from a simple action and is turned down.
            if (t) return std::nullopt;
            return A{A::StopAllCrash{}};
        case EventAction::JumpToMarker:
            if (t || !rule.jump_marker_id) return std::nullopt;
            return A{A::JumpToMarker{*rule.jump_marker_id}};
        case EventAction::JumpToMarkerAndPause:
            if (t || !rule.jump_marker_id) return std::nullopt;
            return A{A::JumpToMarkerAndPause{*rule.jump_marker_id}};
        case EventAction::ExitLoop:
        case EventAction::SetPage: return std::nullopt;
    }
    // Reached only when the action holds a value outside the enumerators.
    return std::nullopt;
}

// Rules keep their chain order within each list. Ids, priorities and the chain's own settings are
// not carried over, so a chain rebuilt from the result has fresh ids, priority 0 and default
// settings.
PrePostActions pre_post_actions_from_chain(const ButtonEventChain& chain) {
    PrePostActions out;
    for (const EventRule& rule : chain.rules) {
        if (!rule.enabled) continue;
        std::optional<PrePostAction> action = pre_post_action_from_rule(rule);
        if (!action) continue;
        switch (rule.source) {
            case EventSource::OnPreAction: out.before.push_back(std::move(*action)); break;
            case EventSource::OnPostAction: out.after.push_back(std::move(*action)); break;
            case EventSource::OnMarker:
                // A rule without marker_id applies to any marker. MarkerTriggerRule names one
                // specific marker, so such a rule is left out.
                if (rule.marker_id) out.marker_rules.push_back({*rule.marker_id, std::move(*action)});
                break;
            // The remaining sources, such as OnPlay or OnLoopExit, have no list to go into.
            default: break;
        }
    }
    return out;
}

PrePostActions pre_post_actions_from_chain(const std::optional<ButtonEventChain>& chain) {
    // The counterpart of the nullopt from chain_from_pre_post_actions: no chain gives three empty
    // lists.
    if (!chain) return {};
    return pre_post_actions_from_chain(*chain);
}

}  // namespace quibex_core::button

namespace qb = quibex_core::button;
namespace qj = quibex_json;

void qj::Codec<qb::PrePostAction>::write(Writer& w, const qb::PrePostAction& v) {
    std::string_view text = qb::kKindTexts[v.value.index()];
    std::visit(
        [&](const auto& x) {
            using V = std::decay_t<decltype(x)>;
            using PA = qb::PrePostAction;
            // The two actions without data are bare texts, such as "stop_all"; the others are
            // one-key objects, such as {"fire_button":4}.
            if constexpr (std::is_same_v<V, PA::StopAll> || std::is_same_v<V, PA::StopAllCrash>) {
                w.string(text);
                return;
            } else {
                w.begin_object();
                w.key(text);
                // Both gang actions store gang_id, and the final else covers the two jumps, which
                // store marker_id. An alternative without that member would not compile there.
                if constexpr (std::is_same_v<V, PA::StopGang> || std::is_same_v<V, PA::FireGang>) w.string(x.gang_id);
                else if constexpr (std::is_same_v<V, PA::StopOutput>) w.u64(x.output);
                else if constexpr (std::is_same_v<V, PA::FireButton>) w.u64(x.button);
                else if constexpr (std::is_same_v<V, PA::FirePlaylist>) w.u64(x.playlist_id);
                else if constexpr (std::is_same_v<V, PA::TriggerEvent>) w.string(x.reference);
                else w.string(x.marker_id);
                w.end_object();
            }
        },
        v.value);
}

void qj::Codec<qb::MarkerTriggerRule>::write(Writer& w, const qb::MarkerTriggerRule& v) {
    w.begin_object();
    w.key("action");
    Codec<qb::PrePostAction>::write(w, v.action);
    w.key("marker_id");
    w.string(v.marker_id);
    w.end_object();
}

void qj::Codec<qb::PrePostActions>::write(Writer& w, const qb::PrePostActions& v) {
    w.begin_object();
    // Keys go out in alphabetical order, here and in MarkerTriggerRule, and all three lists are
    // written even when empty.
    w.key("after");
    Codec<std::vector<qb::PrePostAction>>::write(w, v.after);
    w.key("before");
    Codec<std::vector<qb::PrePostAction>>::write(w, v.before);
    w.key("marker_rules");
    Codec<std::vector<qb::MarkerTriggerRule>>::write(w, v.marker_rules);
    w.end_object();
}
