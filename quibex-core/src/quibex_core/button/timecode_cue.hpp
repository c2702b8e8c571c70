#pragma once

// Timecode cues: a show action fired when the show clock reaches a time of day, once or
// repeatedly. The five show actions are shared with MIDI mappings, which read and write them
// in the same JSON forms.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "quibex_json/codec.hpp"

namespace quibex_core::button {

// The texts of the five show actions, in their order; the one lookup both readers use.
inline constexpr std::array<std::string_view, 5> kShowActionTexts{"fire_button", "stop_button", "fire_gang",
                                                                  "trigger_event", "stop_all"};
std::optional<std::size_t> show_action_index(std::string_view text);

// A show action: one of five variants. `Tag` only gives each user (timecode cues, MIDI
// mappings) its own type and its own name in reader errors.
template <class Tag>
struct ShowAction {
    struct FireButton {  // play or stop the slot at this zero-based index
        std::uint64_t button_idx = 0;
        bool operator==(const FireButton&) const = default;
    };
    struct StopButton {  // stop the slot at this zero-based index
        std::uint64_t button_idx = 0;
        bool operator==(const StopButton&) const = default;
    };
    struct FireGang {  // a gang by its id text
        std::string gang_id;
        bool operator==(const FireGang&) const = default;
    };
    struct TriggerEvent {  // an event reference text such as "EVN:000"
        std::string event_ref;
        bool operator==(const TriggerEvent&) const = default;
    };
    struct StopAll {
        bool operator==(const StopAll&) const = default;
    };

    // The variants in their JSON order; Kind numbers them the same way.
    enum class Kind : std::uint8_t { FireButton = 0, StopButton = 1, FireGang = 2, TriggerEvent = 3, StopAll = 4 };
    using Value = std::variant<FireButton, StopButton, FireGang, TriggerEvent, StopAll>;

    Value value;

    static ShowAction fire_button(std::uint64_t idx) { return {FireButton{idx}}; }
    static ShowAction stop_button(std::uint64_t idx) { return {StopButton{idx}}; }
    static ShowAction fire_gang(std::string gang_id) { return {FireGang{std::move(gang_id)}}; }
    static ShowAction trigger_event(std::string event_ref) { return {TriggerEvent{std::move(event_ref)}}; }
    static ShowAction stop_all() { return {StopAll{}}; }

    Kind kind() const { return static_cast<Kind>(value.index()); }
    template <class V>
    const V* get_if() const {
        return std::get_if<V>(&value);
    }

    bool operator==(const ShowAction&) const = default;
};

struct TimecodeCueActionTag {
    static constexpr std::string_view name = "TimecodeCueAction";
};
using TimecodeCueAction = ShowAction<TimecodeCueActionTag>;

struct TimecodeCue {
    std::string id;  // "tc-<nanoseconds since the epoch>" when the editor made it
    bool enabled = false;
    std::uint64_t timecode_hundredths = 0;  // time of day, hundredths since midnight
    std::int64_t offset_hundredths = 0;     // added to timecode_hundredths
    TimecodeCueAction action;
    std::optional<std::uint64_t> repeat_interval_hundredths;  // none or 0: fires once
    std::optional<std::uint64_t> repeat_until_hundredths;     // not shifted by the offset
    // The show engine's bookkeeping; never in JSON.
    std::uint64_t occurrences_done = 0;
    bool fired = false;

    // timecode + offset, 0 when that is negative (and the largest value when it overflows).
    std::uint64_t effective_hundredths() const;
    bool repeats() const { return repeat_interval_hundredths.value_or(0) != 0; }
    // The time of occurrence k (0 is the first); none when the cue has no such occurrence:
    // past the first for a one-shot cue, later than repeat_until, or beyond the 64-bit range.
    std::optional<std::uint64_t> occurrence_hundredths(std::uint64_t k) const;

    bool operator==(const TimecodeCue&) const = default;
};

namespace detail {
// Shared by the codecs of every ShowAction type. The reader gives the variant index and
// fills `number` (fire_button, stop_button) or `text` (fire_gang, trigger_event).
void write_show_action(quibex_json::Writer& w, std::size_t index, std::uint64_t number, const std::string& text);
std::size_t read_show_action(quibex_json::Reader& r, std::string_view enum_name, std::uint64_t& number,
                             std::string& text);
std::string show_action_debug_text(std::size_t index, std::uint64_t number, const std::string& text);

// The data of an action: the slot index, or the text (the other one stays empty).
template <class Tag>
std::pair<std::uint64_t, const std::string*> show_action_data(const ShowAction<Tag>& a) {
    using A = ShowAction<Tag>;
    static const std::string kNone;
    if (auto p = a.template get_if<typename A::FireButton>()) return {p->button_idx, &kNone};
    if (auto p = a.template get_if<typename A::StopButton>()) return {p->button_idx, &kNone};
    if (auto p = a.template get_if<typename A::FireGang>()) return {0, &p->gang_id};
    if (auto p = a.template get_if<typename A::TriggerEvent>()) return {0, &p->event_ref};
    return {0, &kNone};
}
}  // namespace detail

// The diagnostic text: "FireButton(3)", "FireGang(\"GNG:001\")", "StopAll".
template <class Tag>
std::string debug_text(const ShowAction<Tag>& a) {
    auto [n, t] = detail::show_action_data(a);
    return detail::show_action_debug_text(a.value.index(), n, *t);
}

}  // namespace quibex_core::button

template <class Tag>
struct quibex_json::Codec<quibex_core::button::ShowAction<Tag>> {
    using A = quibex_core::button::ShowAction<Tag>;
    static void write(Writer& w, const A& a) {
        auto [n, t] = quibex_core::button::detail::show_action_data(a);
        quibex_core::button::detail::write_show_action(w, a.value.index(), n, *t);
    }
    static A read(Reader& r) {
        std::uint64_t n = 0;
        std::string t;
        switch (quibex_core::button::detail::read_show_action(r, Tag::name, n, t)) {
            case 0: return A::fire_button(n);
            case 1: return A::stop_button(n);
            case 2: return A::fire_gang(std::move(t));
            case 3: return A::trigger_event(std::move(t));
            default: return A::stop_all();
        }
    }
};

QUIBEX_JSON_DECLARE_CODEC(quibex_core::button::TimecodeCue);
