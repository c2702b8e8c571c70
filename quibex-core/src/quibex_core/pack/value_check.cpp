/*
 * Corrects the values of slots, playlists and the project record in place and collects the texts
 * that tell the user about it. limit_values drives the work: one Checker goes through all the
 * checks and gathers their texts in the order they run. The project record comes first, because
 * the page limit for slot rules is computed from its corrected grid; slots, playlists and gangs
 * follow. Depending on the field, a bad value is limited, emptied, or its whole list entry is
 * erased.
 */
#include "quibex_core/pack/value_check.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "quibex_json/debug_quoted.hpp"
#include "quibex_json/number_text.hpp"
#include "quibex_core/layout.hpp"

namespace quibex_core::pack {

namespace {

using quibex_json::debug_quoted;
using quibex_json::format_f32;

// Holds the notes of one run and the small corrections that write them. Each correction changes
// the caller's value through a reference, so the text of the old value must be taken before it is
// overwritten.
class Checker {
public:
    std::vector<std::string> notes;

    // A time or level the setter limits to [lo, hi]; a value that is not finite (only a package
    // or a record built in memory can hold one) takes the field's default.
    void limit(float& v, float lo, float hi, float dflt, const std::string& what) {
        const float before = v;
        if (!std::isfinite(v)) v = dflt;
        else v = std::clamp(v, lo, hi);
        // NaN compares unequal to everything, itself included, so a NaN replaced by the default is
        // noted too.
        if (v != before || std::signbit(v) != std::signbit(before)) note(what, format_f32(before), format_f32(v));
    }
    // A time that cannot be negative.
    void not_negative(float& v, const std::string& what) { limit(v, 0.0f, INFINITY, 0.0f, what); }

    // Empties an optional value. `shown` is built by the caller before the reset, since the old
    // value can't be read afterwards.
    template <class T>
    void drop(std::optional<T>& v, const std::string& what, const std::string& shown) {
        v.reset();
        note(what, shown, "none");
    }
    // For list entries that go as a whole; it only writes the text, the caller does the erasing.
    void removed(const std::string& what, const std::string& why) { notes.push_back(what + " removed (" + why + ")"); }
    void note(const std::string& what, const std::string& from, const std::string& to) {
        notes.push_back(what + " " + from + " → " + to);
    }

    // An accepted colour is stored in lower case without a note, so "#FFAA00" quietly becomes
    // "#ffaa00"; only a refused one is emptied and reported.
    void colour(std::optional<std::string>& hex, const std::string& where) {
        if (!hex) return;
        if (auto ok = checked_colour_hex(*hex)) hex = *ok;
        else drop(hex, where + " colour", debug_quoted(*hex));
    }
};

// A zero-based number as the user counts (from 1), also for the largest 64-bit value.
std::string one_based(std::uint64_t v) {
    // Adding 1 to the largest value would wrap to 0, so its successor, 2^64, is spelled out as
    // text.
    return v == UINT64_MAX ? "18446744073709551616" : std::to_string(v + 1);
}

std::string slot_name(std::size_t index) { return "slot " + one_based(index); }

void check_editor(Checker& c, button::ClipPlaybackEditor& ed, const std::string& where) {
    c.limit(ed.speed, kMinSpeed, kMaxSpeed, 1.0f, where + " speed");
    // The in and out points: a point the setter refuses (negative, not finite, an out point
    // not after the in point) is not taken.
    auto bad_time = [](const std::optional<float>& t) { return t && !(std::isfinite(*t) && *t >= 0.0f); };
    if (bad_time(ed.in_marker_secs)) c.drop(ed.in_marker_secs, where + " in point", format_f32(*ed.in_marker_secs));
    if (bad_time(ed.out_marker_secs)) c.drop(ed.out_marker_secs, where + " out point", format_f32(*ed.out_marker_secs));
    // Compared only when both points survived the checks above. With in 5 and out 5 the out point
    // goes and the in point stays; with in -1 and out 3 the in point is already gone and 3 is
    // kept.
    if (ed.in_marker_secs && ed.out_marker_secs && !(*ed.out_marker_secs > *ed.in_marker_secs))
        c.drop(ed.out_marker_secs, where + " out point", format_f32(*ed.out_marker_secs) + " (not after the in point)");

    // Loops and skips: never before the start of the file, and a range that is not one is
    // no loop or skip at all.
    auto check_range = [&](auto& blocks, const char* kind) {
        std::erase_if(blocks, [&](auto& b) {
            const std::string what = where + " " + kind + " " + debug_quoted(b.id);
            if (!std::isfinite(b.start_secs) || !std::isfinite(b.end_secs)) {
                c.removed(what, "its ends are not numbers");
                return true;
            }
            // The start is moved to 0 before the ends are compared, so -2 to 3 becomes 0 to 3,
            // while -2 to -1 becomes 0 to -1 and is removed.
            c.not_negative(b.start_secs, what + " start");
            if (!(b.end_secs > b.start_secs)) {
                c.removed(what, "its end " + format_f32(b.end_secs) + " is not after its start " +
                                    format_f32(b.start_secs));
                return true;
            }
            return false;
        });
    };
    check_range(ed.loop_blocks, "loop");
    // Runs after the range check, so a loop that was removed gets no crossfade note.
    for (auto& l : ed.loop_blocks) c.not_negative(l.crossfade_secs, where + " loop " + debug_quoted(l.id) + " crossfade");
    check_range(ed.skip_blocks, "skip");
    for (auto& m : ed.markers) {
        const std::string what = where + " marker " + debug_quoted(m.id);
        c.not_negative(m.position_secs, what);
    }
    // Points are corrected but none is removed; a negative time moves to 0.
    for (auto& p : ed.gain_envelope) {
        c.not_negative(p.time_secs, where + " envelope point time");
        c.limit(p.gain, 0.0f, kMaxEnvelopeGain, 1.0f, where + " envelope point gain");
    }
}

}  // namespace

// Accepts exactly '#' and six hex digits and returns them in lower case; "#fff" or a name gives
// nothing. The casts to unsigned char are needed because the character functions are undefined for
// negative char values, which non-ASCII bytes can be.
std::optional<std::string> checked_colour_hex(const std::string& t) {
    const bool ok = t.size() == 7 && t[0] == '#' &&
                    std::all_of(t.begin() + 1, t.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); });
    if (!ok) return std::nullopt;
    std::string lower = t;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower;
}

std::vector<std::string> limit_values(std::vector<button::ButtonData>& buttons,
                                      std::vector<playlist::PlaylistData>& playlists, button::SessionData& project,
                                      std::size_t slot_count) {
    Checker c;
    const std::uint64_t outputs = button::output_count_number(project.output_count);

    // The project record: default fades as slot fades, the custom grid as its record makes it.
    c.limit(project.default_fade_in_secs, 0.0f, kMaxFadeSecs, 0.0f, "project default fade-in");
    c.limit(project.default_fade_out_secs, 0.0f, kMaxFadeSecs, 0.0f, "project default fade-out");
    auto grid = [&](std::uint64_t& v, const std::string& what) {
        const std::uint64_t before = v;
        v = std::clamp<std::uint64_t>(v, 1, 12);
        if (v != before) c.note(what, std::to_string(before), std::to_string(v));
    };
    grid(project.custom_layout_cols, "project custom grid columns");
    grid(project.custom_layout_rows, "project custom grid rows");
    for (auto& l : project.custom_layouts) {
        grid(l.cols, "custom layout " + debug_quoted(l.name) + " columns");
        grid(l.rows, "custom layout " + debug_quoted(l.name) + " rows");
    }
    // Index 0 stays valid with no custom layouts at all, hence the minimum of 1. With three
    // layouts, index 3 is reset to 0 and shown as 4 → 1.
    if (project.active_custom_layout >= std::max<std::size_t>(project.custom_layouts.size(), 1)) {
        c.note("project custom layout in use", one_based(project.active_custom_layout), "1");
        project.active_custom_layout = 0;
    }
    const std::uint8_t stems = button::normalize_stem_count(project.vocal_separation_stems);
    if (stems != project.vocal_separation_stems) {
        c.note("project stem count", std::to_string(project.vocal_separation_stems), std::to_string(stems));
        project.vocal_separation_stems = stems;
    }

    // Page numbers count from 0 up to the last page of the project as it will open.
    layout::CustomLayout custom;
    custom.cols = project.custom_layout_cols;
    custom.rows = project.custom_layout_rows;
    // A layout name that isn't recognised counts as Desktop for the page size; the stored name is
    // left as it is.
    const auto active = layout::layout_from_string(project.active_layout).value_or(layout::Layout::Desktop);
    const std::size_t per_page = layout::grid_shape(active, custom).slots_per_page();
    const std::size_t slots = std::max<std::size_t>(slot_count, 1);
    // Rounds up to whole pages, then takes the zero-based last one: 50 slots at 20 a page give 2 +
    // 1 - 1 = 2, and 40 give 2 + 0 - 1 = 1. The minimum of one slot above keeps the subtraction
    // from wrapping below 0.
    const std::uint64_t last_page = slots / per_page + (slots % per_page != 0 ? 1 : 0) - 1;

    for (std::size_t i = 0; i < buttons.size(); ++i) {
        auto& b = buttons[i];
        const std::string where = slot_name(i);
        c.limit(b.gain, kMinGain, kMaxGain, 1.0f, where + " gain");
        c.limit(b.fade_in_secs, 0.0f, kMaxFadeSecs, 0.0f, where + " fade-in");
        c.limit(b.fade_out_secs, 0.0f, kMaxFadeSecs, 0.0f, where + " fade-out");
        c.colour(b.custom_color_hex, where);
        // Output numbers are zero-based: with 4 outputs, 3 is the last valid one, and 4 is dropped
        // and shown as 5.
        if (b.output_letter && *b.output_letter >= outputs)
            c.drop(b.output_letter, where + " output", one_based(*b.output_letter));
        if (b.stop_output_letter && *b.stop_output_letter >= outputs)
            c.drop(b.stop_output_letter, where + " stop output", one_based(*b.stop_output_letter));
        if (b.editor_metadata) check_editor(c, *b.editor_metadata, where);
        if (b.event_chain)
            for (auto& rule : b.event_chain->rules)
                if (rule.set_page && *rule.set_page > last_page) {
                    // Noted before the assignment, while the old page can still be read. With a
                    // last page of 2, page 7 is shown as 8 → 3.
                    c.note(where + " rule " + debug_quoted(rule.id) + " page", one_based(*rule.set_page),
                           one_based(last_page));
                    rule.set_page = last_page;
                }
    }

    for (auto& p : playlists) {
        const std::string where = "playlist " + debug_quoted(p.name);
        c.not_negative(p.crossfade_secs, where + " crossfade");
        c.colour(p.custom_color_hex, where);
    }
    for (auto& g : project.gangs) {
        const std::string where = "gang " + debug_quoted(g.name);
        c.colour(g.custom_color_hex, where);
        // A member stays only if both its slot and its output exist; when neither does, the
        // missing slot is given as the reason. This uses slot_count itself, not the raised
        // minimum, so with 0 slots every member is removed.
        std::erase_if(g.members, [&](const button::GangMember& m) {
            if (m.button_idx < slot_count && m.output_letter < outputs) return false;
            c.removed(where + " member slot " + one_based(m.button_idx) + " on output " +
                          one_based(m.output_letter),
                      m.button_idx < slot_count ? "no such output" : "no such slot");
            return true;
        });
    }
    // The notes are a member of a local object, so without the explicit move the return would copy
    // the vector.
    return std::move(c.notes);
}

}  // namespace quibex_core::pack
