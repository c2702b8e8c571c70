/*
 * Works out when a cue fires and gives cues and show actions their JSON and diagnostic texts.
 * Occurrence times build on the effective time, so the offset shifts every repeat. The show action
 * helpers take a plain index, number and text, which lets the templates in the header share them;
 * the text tables, the variant and the index tests must therefore keep one order.
 */
#include "quibex_core/button/timecode_cue.hpp"

#include <limits>
#include <vector>

#include "quibex_json/debug_quoted.hpp"

using quibex_core::button::TimecodeCue;

template <>
struct quibex_json::RecordDesc<TimecodeCue> {
    static constexpr std::string_view name = "TimecodeCue";
    // occurrences_done and fired are the engine's bookkeeping and stay out of JSON.
    static constexpr auto fields = std::make_tuple(
        field("id", &TimecodeCue::id),
        field("enabled", &TimecodeCue::enabled).opt_key(),
        field("timecode_hundredths", &TimecodeCue::timecode_hundredths),
        field("offset_hundredths", &TimecodeCue::offset_hundredths).opt_key(),
        field("action", &TimecodeCue::action),
        field("repeat_interval_hundredths", &TimecodeCue::repeat_interval_hundredths).empty(),
        field("repeat_until_hundredths", &TimecodeCue::repeat_until_hundredths).empty());
};
QUIBEX_JSON_RECORD_CODEC(TimecodeCue)

namespace quibex_core::button {

// The result equals the action's Kind number: "fire_gang" gives 2. Matching is case-sensitive.
std::optional<std::size_t> show_action_index(std::string_view text) {
    for (std::size_t i = 0; i < kShowActionTexts.size(); ++i) {
        if (kShowActionTexts[i] == text) return i;
    }
    return std::nullopt;
}

// The result does not wrap at midnight: 8639900 (23:59:59) with an offset of 200 gives 8640100.
std::uint64_t TimecodeCue::effective_hundredths() const {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    if (offset_hundredths >= 0) {
        auto add = static_cast<std::uint64_t>(offset_hundredths);
        // Compares with the room left below the maximum, because the sum itself could wrap round.
        return timecode_hundredths > kMax - add ? kMax : timecode_hundredths + add;
    }
    // Magnitude of a negative offset, without overflowing at the smallest i64.
    std::uint64_t sub = static_cast<std::uint64_t>(-(offset_hundredths + 1)) + 1;
    // A timecode of 100 with offset -30 gives 70, and with offset -150 gives 0.
    return sub >= timecode_hundredths ? 0 : timecode_hundredths - sub;
}

std::optional<std::uint64_t> TimecodeCue::occurrence_hundredths(std::uint64_t k) const {
    const std::uint64_t first = effective_hundredths();
    // Leaving here for one-shot cues also guarantees that the interval read below is present and
    // not zero, as the division needs.
    if (!repeats()) {
        if (k == 0) return first;
        return std::nullopt;
    }
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t interval = *repeat_interval_hundredths;
    // Tests by division that first + k * interval fits before computing it.
    if (k > (kMax - first) / interval) return std::nullopt;
    const std::uint64_t at = first + k * interval;
    // The end time is inclusive: from 1000 every 500 until 2000, k = 2 exists and k = 3 does not.
    // An end before the first time leaves no occurrence at all.
    if (repeat_until_hundredths && at > *repeat_until_hundredths) return std::nullopt;
    return at;
}

namespace detail {

using namespace quibex_json;
using namespace quibex_json::detail;

namespace {

// Indexed like kShowActionTexts, so both need the same order.
constexpr std::array<std::string_view, 5> kDebugNames{"FireButton", "StopButton", "FireGang", "TriggerEvent",
                                                      "StopAll"};
// Must stay the last index: the tests below take everything under it as carrying data.
constexpr std::size_t kStopAll = 4;

}  // namespace

// Gives {"fire_button":3} for an action with data, but the bare string "stop_all" for the one
// without. The index is not range-checked.
void write_show_action(Writer& w, std::size_t index, std::uint64_t number, const std::string& text) {
    const std::string_view name = kShowActionTexts[index];
    if (index == kStopAll) {
        w.string(name);
        return;
    }
    w.begin_object();
    w.key(name);
    if (index < 2) w.u64(number);
    else w.string(text);
    w.end_object();
}

// Only stop_all may come as a bare name; it is also accepted as an object key with a unit value.
// Just the output that belongs to the variant is assigned, so the caller initialises both.
std::size_t read_show_action(Reader& r, std::string_view enum_name, std::uint64_t& number, std::string& text) {
    static const std::vector<std::string_view> names(kShowActionTexts.begin(), kShowActionTexts.end());
    VariantHead h = read_variant_head(r, enum_name, names);
    if (!h.object_form) {
        if (h.index != kStopAll) fail_unit_for_newtype(r);
        return kStopAll;
    }
    if (h.index < 2) number = Codec<std::uint64_t>::read(r);
    else if (h.index < kStopAll) text = r.read_string();
    else r.read_unit();
    end_variant_object(r);
    return h.index;
}

std::string show_action_debug_text(std::size_t index, std::uint64_t number, const std::string& text) {
    std::string out(kDebugNames[index]);
    if (index < 2) out += "(" + std::to_string(number) + ")";
    else if (index < kStopAll) out += "(" + debug_quoted(text) + ")";
    return out;
}

}  // namespace detail

}  // namespace quibex_core::button
