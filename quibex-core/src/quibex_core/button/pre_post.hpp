#pragma once

// The clip settings editor's simple view of an event chain: pre-actions, post-actions and
// marker triggers. The chain is what is stored; these lists are built from it and turned
// back into it on save.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <utility>
#include <vector>

#include "quibex_core/button/event_chain.hpp"
#include "quibex_json/codec.hpp"

namespace quibex_core::button {

// One action of the lists: one of ten kinds, in their JSON order.
struct PrePostAction {
    struct StopAll {
        bool operator==(const StopAll&) const = default;
    };
    struct StopAllCrash {
        bool operator==(const StopAllCrash&) const = default;
    };
    struct StopGang {
        std::string gang_id;
        bool operator==(const StopGang&) const = default;
    };
    struct StopOutput {
        std::uint64_t output = 0;  // 0 is output A
        bool operator==(const StopOutput&) const = default;
    };
    struct FireButton {
        std::uint64_t button = 0;  // zero-based slot index
        bool operator==(const FireButton&) const = default;
    };
    struct FirePlaylist {
        std::uint32_t playlist_id = 0;
        bool operator==(const FirePlaylist&) const = default;
    };
    struct FireGang {
        std::string gang_id;
        bool operator==(const FireGang&) const = default;
    };
    struct TriggerEvent {
        std::string reference;  // an event reference text
        bool operator==(const TriggerEvent&) const = default;
    };
    struct JumpToMarker {
        std::string marker_id;
        bool operator==(const JumpToMarker&) const = default;
    };
    struct JumpToMarkerAndPause {
        std::string marker_id;
        bool operator==(const JumpToMarkerAndPause&) const = default;
    };

    using Value = std::variant<StopAll, StopAllCrash, StopGang, StopOutput, FireButton, FirePlaylist, FireGang,
                               TriggerEvent, JumpToMarker, JumpToMarkerAndPause>;

    Value value;

    // The rule that performs this action: the given id and source, enabled, priority 0, no
    // page and no marker id.
    EventRule to_event_rule(std::string id, EventSource source) const;

    bool operator==(const PrePostAction&) const = default;
};

struct MarkerTriggerRule {
    std::string marker_id;
    PrePostAction action;

    bool operator==(const MarkerTriggerRule&) const = default;
};

struct PrePostActions {
    std::vector<PrePostAction> before;
    std::vector<PrePostAction> after;
    std::vector<MarkerTriggerRule> marker_rules;

    bool operator==(const PrePostActions&) const = default;
};

// The chain that the editor saves for the three lists: rules "pre-<i>", "post-<i>" and
// "marker-<i>" in this order, with version 1, step_to_next false, max_depth 8 and lockout
// 250 ms. No chain at all when the three lists are empty.
std::optional<ButtonEventChain> chain_from_pre_post_actions(const PrePostActions& actions);

// The three lists shown for a chain. Disabled rules and rules the lists cannot show are
// passed over; ids, priorities and the chain's limits are not part of the lists.
PrePostActions pre_post_actions_from_chain(const ButtonEventChain& chain);
PrePostActions pre_post_actions_from_chain(const std::optional<ButtonEventChain>& chain);

// The action the lists show for a rule's action and target, if any (the source is not looked at).
std::optional<PrePostAction> pre_post_action_from_rule(const EventRule& rule);

}  // namespace quibex_core::button

// Writers only: these are never read back. Object keys come out in alphabetical order
// (`after`, `before`, `marker_rules`; `action`, `marker_id`).
template <>
struct quibex_json::Codec<quibex_core::button::PrePostAction> {
    static void write(::quibex_json::Writer& w, const quibex_core::button::PrePostAction& v);
};
template <>
struct quibex_json::Codec<quibex_core::button::MarkerTriggerRule> {
    static void write(::quibex_json::Writer& w, const quibex_core::button::MarkerTriggerRule& v);
};
template <>
struct quibex_json::Codec<quibex_core::button::PrePostActions> {
    static void write(::quibex_json::Writer& w, const quibex_core::button::PrePostActions& v);
};
