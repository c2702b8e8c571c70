#pragma once

// A clip slot's event rules: each rule performs one action on one target when one of the
// slot's own events happens. Stored compact in the slot row's `event_chain` column and nested
// in the slot record.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <utility>
#include <vector>

#include "quibex_json/codec.hpp"

namespace quibex_core::button {

// The slot event that selects a rule.
enum class EventSource : std::uint8_t {
    OnPlay = 0,
    OnStop = 1,
    OnNearEnd = 2,
    OnLoopExit = 3,
    OnPreAction = 4,
    OnPostAction = 5,
    OnMarker = 6,
};

// What a rule does.
enum class EventAction : std::uint8_t {
    FireTarget = 0,
    StopTarget = 1,
    StopAllCrash = 2,
    ExitLoop = 3,
    JumpToMarker = 4,
    JumpToMarkerAndPause = 5,
    SetPage = 6,
};

// What a rule's action acts on: one of six variants, each with one value.
struct EventTarget {
    struct Button {  // a slot by its zero-based index
        std::uint64_t index = 0;
        bool operator==(const Button&) const = default;
    };
    struct ButtonRange {  // slots start..end, both included
        std::uint64_t start = 0;
        std::uint64_t end = 0;
        bool operator==(const ButtonRange&) const = default;
    };
    struct Playlist {  // a playlist by its id
        std::uint32_t id = 0;
        bool operator==(const Playlist&) const = default;
    };
    struct Group {  // a gang by its id text
        std::string gang_id;
        bool operator==(const Group&) const = default;
    };
    struct Event {  // an event reference text such as "EVN:000"
        std::string reference;
        bool operator==(const Event&) const = default;
    };
    struct Output {  // an output by number (0 is output A)
        std::uint64_t number = 0;
        bool operator==(const Output&) const = default;
    };

    // The variants in their JSON order; Kind numbers them the same way.
    enum class Kind : std::uint8_t { Button = 0, ButtonRange = 1, Playlist = 2, Group = 3, Event = 4, Output = 5 };
    using Value = std::variant<Button, ButtonRange, Playlist, Group, Event, Output>;

    Value value{Button{}};

    static EventTarget button(std::uint64_t index) { return {Button{index}}; }
    static EventTarget button_range(std::uint64_t start, std::uint64_t end) { return {ButtonRange{start, end}}; }
    static EventTarget playlist(std::uint32_t id) { return {Playlist{id}}; }
    static EventTarget group(std::string gang_id) { return {Group{std::move(gang_id)}}; }
    static EventTarget event(std::string reference) { return {Event{std::move(reference)}}; }
    static EventTarget output(std::uint64_t number) { return {Output{number}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value);
    }

    bool operator==(const EventTarget&) const = default;
};

struct EventRule {
    std::string id;  // also the key of the rule's lockout
    bool enabled = true;
    EventSource source = EventSource::OnPlay;
    EventAction action = EventAction::FireTarget;
    std::uint16_t priority = 0;                 // lower runs first
    std::optional<EventTarget> target;
    std::optional<std::string> jump_marker_id;  // the two jump actions
    std::optional<std::uint64_t> set_page;      // set_page: zero-based page
    std::optional<std::string> marker_id;       // on_marker: the marker, absent = any

    bool operator==(const EventRule&) const = default;
};

struct ButtonEventChain {
    std::uint16_t version = 1;
    bool step_to_next = false;     // one event performs at most one rule
    std::uint8_t max_depth = 8;    // deepest nesting at which the chain still runs
    std::uint32_t lockout_ms = 250;
    std::vector<EventRule> rules;

    bool operator==(const ButtonEventChain&) const = default;
};

}  // namespace quibex_core::button

template <>
struct quibex_json::EnumDesc<quibex_core::button::EventSource> {
    using E = quibex_core::button::EventSource;
    static constexpr std::string_view name = "EventSource";
    static constexpr std::array<EnumText<E>, 7> texts{{
        {"on_play", E::OnPlay},
        {"on_stop", E::OnStop},
        {"on_near_end", E::OnNearEnd},
        {"on_loop_exit", E::OnLoopExit},
        {"on_pre_action", E::OnPreAction},
        {"on_post_action", E::OnPostAction},
        {"on_marker", E::OnMarker},
    }};
};

template <>
struct quibex_json::EnumDesc<quibex_core::button::EventAction> {
    using E = quibex_core::button::EventAction;
    static constexpr std::string_view name = "EventAction";
    static constexpr std::array<EnumText<E>, 7> texts{{
        {"fire_target", E::FireTarget},
        {"stop_target", E::StopTarget},
        {"stop_all_crash", E::StopAllCrash},
        {"exit_loop", E::ExitLoop},
        {"jump_to_marker", E::JumpToMarker},
        {"jump_to_marker_and_pause", E::JumpToMarkerAndPause},
        {"set_page", E::SetPage},
    }};
};

// {"button":3}, {"button_range":{"start":2,"end":5}} (also read from [2,5]), ...
QUIBEX_JSON_DECLARE_CODEC(quibex_core::button::EventTarget::ButtonRange);
QUIBEX_JSON_DECLARE_CODEC(quibex_core::button::EventTarget);
QUIBEX_JSON_DECLARE_CODEC(quibex_core::button::EventRule);
// Column text: quibex_json::from_json<ButtonEventChain>; nested value (null = no chain):
// Codec<std::optional<ButtonEventChain>>.
QUIBEX_JSON_DECLARE_CODEC(quibex_core::button::ButtonEventChain);
