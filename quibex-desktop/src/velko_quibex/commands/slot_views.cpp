// The views of the slots and of the open project: ButtonInfo and SessionInfo, copied out of the
// locked state.
#include "velko_quibex/commands/info.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>

#include "quibex_core/control_ids.hpp"
#include "quibex_core/layout.hpp"
#include "velko_quibex/commands/skipped_time.hpp"

namespace velko_quibex::commands {

namespace qb = quibex_core::button;
using views::fmax_nan;
using views::fmin_nan;
using views::skipped_between;

// ---- ButtonInfo -------------------------------------------------------------------------------

namespace {

// The default covers Clip itself and also any value without a case, so the view always gets a
// usable name.
const char* function_name(qb::ButtonFunction f) {
    switch (f) {
        case qb::ButtonFunction::StopAll: return "stop_all";
        case qb::ButtonFunction::FireGang: return "fire_gang";
        case qb::ButtonFunction::StopGang: return "stop_gang";
        case qb::ButtonFunction::StopOutput: return "stop_output";
        default: return "clip";
    }
}

const char* retrigger_name(qb::RetriggerMode m) {
    switch (m) {
        case qb::RetriggerMode::PauseResume: return "pause_resume";
        case qb::RetriggerMode::Restart: return "restart";
        case qb::RetriggerMode::Ignore: return "ignore";
        default: return "play_stop";
    }
}

// Two labels differ from the enum names: NoVocals is shown as "Instrumental", and a type without a
// case as "Original".
const char* stem_label(quibex_core::vocal_removal::StemType t) {
    using T = quibex_core::vocal_removal::StemType;
    switch (t) {
        case T::Vocals: return "Vocals";
        case T::NoVocals: return "Instrumental";
        case T::Drums: return "Drums";
        case T::Bass: return "Bass";
        case T::Other: return "Other";
        default: return "Original";
    }
}

// Without editor data, or with a NaN or infinite speed, the clip counts as playing at normal
// speed. The lower bound of 0.1 also matters to effective_duration, which divides by this result.
float effective_speed(const qb::SoundButton& b) {
    if (b.editor_metadata && std::isfinite(b.editor_metadata->speed))
        return std::clamp(b.editor_metadata->speed, 0.1f, 2.0f);
    return 1.0f;
}

// Whole seconds and the remainder are converted separately and then added: 90.25 s becomes 90 plus
// 250000000 / 1e9.
float duration_as_secs(std::chrono::nanoseconds d) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = (d - secs).count();
    return static_cast<float>(secs.count()) + static_cast<float>(nanos) / 1e9f;
}

// Gives the playing time after markers, skip blocks and speed. A 100 s file with markers at 10 and
// 70, a skip block from 20 to 30 and speed 2 gives (70 - 10 - 10) / 2 = 25 s. The slot's own
// length comes first, then the playlist's total; with neither, the result is empty, meaning
// unknown.
std::optional<float> effective_duration(const AppState& s, const qb::SoundButton& b) {
    if (b.duration) {
        const float t = duration_as_secs(*b.duration);
        if (!b.editor_metadata) return fmax_nan(t / 1.0f, 0.01f);
        const auto& ed = *b.editor_metadata;
        // A negative marker becomes 0, and so does a NaN one, because fmax_nan returns the other
        // operand.
        const float in = ed.in_marker_secs ? fmax_nan(*ed.in_marker_secs, 0.0f) : 0.0f;
        float end = t;
        // An out marker past the end of the file is cut to the file's length. One that is NaN,
        // infinite or negative is ignored, which leaves the end at the full length.
        if (ed.out_marker_secs && std::isfinite(*ed.out_marker_secs) && *ed.out_marker_secs >= 0.0f)
            end = fmin_nan(t, *ed.out_marker_secs);
        // An in marker behind the end would give a negative length. With a 60 s file and the
        // marker at 80, the end moves to 80, the span is 0 and the result is the 0.01 floor.
        end = fmax_nan(in, end);
        const float skipped = skipped_between(b.editor_metadata, in, end);
        // Overlapping skip blocks are each subtracted in full, so their sum can exceed the span;
        // the lower bound of 0 catches that.
        const float effective = fmax_nan(end - in - skipped, 0.0f);
        return fmax_nan(effective / effective_speed(b), 0.01f);
    }
    if (b.playlist_id) {
        // The playlist's total is passed on as stored, without markers or speed. An id that
        // matches no playlist falls through to the empty result.
        for (const auto& p : s.playlists)
            if (p.id == *b.playlist_id) return p.total_duration_secs;
    }
    return std::nullopt;
}

const char* const kNoteNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};

}  // namespace

std::size_t page_size(const AppState& s) {
    quibex_core::layout::CustomLayout custom;
    custom.cols = s.custom_layout_cols;
    custom.rows = s.custom_layout_rows;
    return quibex_core::layout::grid_shape(s.active_layout, custom).slots_per_page();
}

// Copies one slot into a view and adds what only the wider state knows: reservations, cues, MIDI
// mappings, previews and missing media. The caller holds the lock and passes a valid index; at()
// throws std::out_of_range otherwise.
ButtonInfo button_to_info(const AppState& s, std::size_t index) {
    const qb::SoundButton& b = s.buttons.at(index);
    ButtonInfo i;
    i.index = index;
    // References count from 1 while slots count from 0, so slot 0 gets the reference for 1.
    i.clip_ref = quibex_core::control_ids::clip_ref(index + 1);
    if (b.button_function == qb::ButtonFunction::StopAll) {
        i.event_ref = "EVN:000";
    } else if (b.button_function == qb::ButtonFunction::StopGang && b.stop_gang_id) {
        // The event reference is set only if the gang id parses as a "GNG" reference; otherwise
        // the field stays at its default.
        if (auto n = quibex_core::control_ids::parse_ref_value(*b.stop_gang_id, "GNG"))
            i.event_ref = quibex_core::control_ids::event_ref(*n);
    }
    i.name = b.name;
    if (b.file_path) i.file_path = lossy_text(*b.file_path);
    i.button_function = function_name(b.button_function);
    i.color = b.color;
    i.custom_color_hex = b.custom_color_hex;
    i.gradient_end_color = b.gradient_end_color;
    i.fade_in_secs = b.fade_in_secs;
    i.fade_out_secs = b.fade_out_secs;
    i.shortcut = b.shortcut;
    i.gain = b.gain;
    i.speed = effective_speed(b);
    i.duration_secs = effective_duration(s, b);
    i.output_letter = b.output_letter;
    i.output_number = b.output_number;
    i.stop_output_letter = b.stop_output_letter;
    i.retrigger_mode = retrigger_name(b.retrigger_mode);
    i.playlist_id = b.playlist_id;
    i.playlist_track_count = b.playlist_track_count;
    if (b.editor_metadata)
        for (const auto& l : b.editor_metadata->loop_blocks)
            if (l.end_secs > l.start_secs) i.has_loop = true;
    i.quick_fire = b.quick_fire;
    // A slot counts as triggered when an enabled cue fires it directly or fires the gang it
    // belongs to.
    for (const auto& cue : s.timecode_cues) {
        if (!cue.enabled) continue;
        if (auto fb = cue.action.get_if<qb::TimecodeCueAction::FireButton>(); fb && fb->button_idx == index)
            i.has_timecode_trigger = true;
        if (auto fg = cue.action.get_if<qb::TimecodeCueAction::FireGang>(); fg && b.gang_id && fg->gang_id == *b.gang_id)
            i.has_timecode_trigger = true;
    }
    i.gang_id = b.gang_id;
    i.fire_gang_id = b.fire_gang_id;
    i.stop_gang_id = b.stop_gang_id;
    if (b.stem_metadata) i.stem_label = stem_label(b.stem_metadata->stem_type);
    i.reserved_for_stem = s.is_slot_reserved_for_stem_split(index);
    if (s.conversion_queue.active && s.conversion_queue.active->slot == index) i.reserved_for_conversion = true;
    for (const auto& j : s.conversion_queue.pending)
        if (j.slot == index) i.reserved_for_conversion = true;
    i.pre_post_actions = qb::pre_post_actions_from_chain(b.event_chain);
    // The label comes from the first enabled note-on mapping that fires this slot; the break
    // ignores later ones.
    for (const auto& m : s.midi_mappings) {
        if (!m.enabled || m.filter.kind != quibex_core::midi::MidiMessageKind::NoteOn) continue;
        auto fb = m.action.get_if<quibex_core::midi::MidiMappingAction::FireButton>();
        if (!fb || fb->button_idx != index) continue;
        const unsigned n = m.filter.number.value_or(0);
        // Note 60 gives 60 / 12 - 1 = 4 and name index 0, so the label starts with "C4" and ends
        // with 60. The cast to a signed type comes before the subtraction, so notes 0 to 11 give
        // octave -1 instead of wrapping.
        const long octave = static_cast<long>(n / 12) - 1;
        i.midi_note_label = std::string(kNoteNames[n % 12]) + std::to_string(octave) + " \xC2\xB7 " + std::to_string(n);
        i.has_midi_mapping = true;
        break;
    }
    // The slot number alone isn't enough: the matching preview must also exist, be it the editor's
    // or the slot's own.
    i.is_previewing = (s.editor_preview.has_value() && s.editor_preview_slot == index) ||
                      (s.slot_preview.has_value() && s.slot_preview_slot == index);
    i.protected_from_stop_all = b.protected_from_stop_all;
    // With nothing missing, the walk through the playlists is skipped. Otherwise a slot is marked
    // if its own file is missing or if at least one track of its playlist is.
    if (!s.missing_media.empty()) {
        if (b.file_path && s.missing_media.count(*b.file_path)) i.media_missing = true;
        if (!i.media_missing && b.playlist_id) {
            for (const auto& p : s.playlists) {
                if (p.id != *b.playlist_id) continue;
                for (const auto& t : p.tracks)
                    if (s.missing_media.count(t)) i.media_missing = true;
                break;
            }
        }
    }
    return i;
}

// Builds the views of the current page only. With 100 slots and 48 per page, page 2 starts at 96
// and holds the last 4 slots, while page 3 is empty.
std::vector<ButtonInfo> build_buttons(const AppState& s) {
    const std::size_t size = page_size(s);
    const std::size_t n = s.buttons.size();
    std::vector<ButtonInfo> out;
    // first = page × size, saturating: a page past the end is empty.
    if (size != 0 && s.current_page > (std::numeric_limits<std::size_t>::max() / size)) return out;
    const std::size_t first = s.current_page * size;
    if (first >= n) return out;
    // Comparing the size with what is left, n - first, avoids an overflow in first + size; the
    // check above guarantees that first is below n, so the subtraction can't wrap.
    const std::size_t end = std::min(n, size > n - first ? n : first + size);
    out.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) out.push_back(button_to_info(s, i));
    return out;
}

// The lock is held while the whole page is built, so all its entries describe the same moment.
std::vector<ButtonInfo> get_buttons(const StateHandle& h) {
    auto g = h.lock();
    return build_buttons(*g);
}

// ---- SessionInfo ------------------------------------------------------------------------------

std::string format_timecode(std::uint64_t t) {
    char buf[64];
    // The input counts hundredths of a second, so 360000 make an hour and 6000 a minute: 366150
    // gives 01:01:01.50. Hours aren't wrapped at 24, and the buffer has room for the largest
    // 64-bit value.
    std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu.%02llu", static_cast<unsigned long long>(t / 360000),
                  static_cast<unsigned long long>((t / 6000) % 60), static_cast<unsigned long long>((t / 100) % 60),
                  static_cast<unsigned long long>(t % 100));
    return buf;
}

namespace {
const char* timecode_source_text(std::uint8_t v) {
    switch (v) {
        case 1: return "MIDI";
        case 2: return "LTC";
        default: return "SYS";
    }
}
const char* orientation_text(std::uint8_t v) {
    switch (v) {
        case 1: return "Landscape";
        case 2: return "Portrait";
        default: return "Auto";
    }
}
}  // namespace

// Gathers the project-wide settings into one copy, including whole playlists and gangs, so the
// caller must hold the lock until it returns.
SessionInfo state_to_session_info(AppState& s) {
    SessionInfo i;
    i.project_id = s.project_id;
    const auto number = s.project_number();
    // A project number that is missing or negative is shown as 1.
    i.project_ref = quibex_core::control_ids::project_ref(number && *number >= 0 ? static_cast<std::uint64_t>(*number) : 1);
    i.project_name = s.project_name;
    i.current_page = s.current_page;
    i.buttons_per_page = page_size(s);
    i.total_clips = s.buttons.size();
    // An empty project counts as one slot so that it still has one page. The division below rounds
    // up: 100 slots at 48 per page make 3 pages.
    const std::size_t n = std::max<std::size_t>(s.buttons.size(), 1);
    i.total_pages = n / i.buttons_per_page + (n % i.buttons_per_page != 0 ? 1 : 0);
    i.layout = std::string(quibex_core::layout::layout_name(s.active_layout));
    i.custom_layout_cols = s.custom_layout_cols;
    i.custom_layout_rows = s.custom_layout_rows;
    for (const auto& c : s.custom_layouts)
        i.custom_layouts.push_back({c.name, static_cast<std::size_t>(c.cols), static_cast<std::size_t>(c.rows)});
    i.active_custom_layout = s.active_custom_layout;
    i.ui_orientation = orientation_text(s.ui_orientation);
    i.monitor_is_portrait = s.monitor_is_portrait;
    i.cart_mode = s.single_output() ? "SingleOutput" : "Default";
    i.output_count = std::string(qb::output_count_name(s.output_count));
    i.output_exclusive = s.output_exclusive;
    for (auto m : s.output_exclusive_mode)
        i.output_exclusive_mode.push_back(m == qb::OutputExclusiveMode::CrashStop ? "CrashStop" : "Stop");
    i.show_cart_strip = s.show_cart_strip;
    i.clips_fill_area = s.clips_fill_area;
    i.show_grid_lines = s.show_grid_lines;
    i.require_output_assignment = s.require_output_assignment;
    i.single_output_quick_fire_all = s.single_output_quick_fire_all;
    i.single_output_one_at_a_time = s.single_output_one_at_a_time;
    i.master_volume = s.master_volume;
    i.playlists = s.playlists;
    i.gangs = s.gangs;
    set_timecode_info(i, s);
    i.timecode_color_hex = s.timecode_color_hex;
    i.ltc_locked = s.ltc_locked;
    i.gang_members_use_gang_color = s.gang_members_use_gang_color;
    return i;
}

// Writes only the timecode fields, so it can also refresh a SessionInfo that was filled earlier.
void set_timecode_info(SessionInfo& i, const AppState& s) {
    i.timecode_display = format_timecode(s.timecode_hundredths);
    i.timecode_source = timecode_source_text(s.timecode_source);
    // Source 0, shown as "SYS", is never reported as faulty, whatever the flag says.
    i.timecode_faulty = s.timecode_source != 0 && s.timecode_faulty;
    // Reads two fields set just above, so it must stay last. A faulty "LTC" source shows "SYS"
    // here if the fallback is on and "LTC" if it is off, while timecode_source keeps the chosen
    // one.
    i.timecode_effective_source = (i.timecode_faulty && s.timecode_fallback_to_system) ? "SYS" : i.timecode_source;
}

SessionInfo get_session_info(const StateHandle& h) {
    auto g = h.lock();
    return state_to_session_info(*g);
}

}  // namespace velko_quibex::commands
