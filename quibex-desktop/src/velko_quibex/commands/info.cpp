/*
 * Turns the live application state into plain records for clip slots, the session and the running
 * carts, then writes those records as JSON. The build functions read an AppState handed to them
 * and take no lock; the get functions lock the handle, call the matching builder and return the
 * finished copy while the guard still lives. Times pass through shared helpers for speed, markers
 * and skip blocks, so a slot and a playing cart apply the same block rule. At the end each record
 * goes through one emit template, which drives either a text sink or a document sink, so both
 * outputs share a single list of fields.
 */
#include "velko_quibex/commands/info.hpp"

#include <algorithm>
#include <any>
#include <cmath>
#include <cstdio>
#include <limits>

#include "quibex_core/control_ids.hpp"
#include "quibex_core/json/codec.hpp"
#include "quibex_core/layout.hpp"

namespace velko_quibex::commands {

namespace qb = quibex_core::button;
namespace qp = quibex_core::playlist;
namespace json = quibex_core::json;
using json::Value;

// ---- shared helpers -------------------------------------------------------------------------

Value f32_value(float v) {
    // NaN and infinity have no JSON number form, so they become null. TreeSink::f32 relies on this
    // to agree with the text sink, which also writes null for them.
    if (!std::isfinite(v)) return Value();
    return Value(v);
}

namespace {

// min and max as the duration rule wants them: a NaN operand yields the other operand.
float fmin_nan(float a, float b) { return std::fmin(a, b); }
// std::max would depend on operand order here: std::max(NaN, b) gives NaN while std::max(a, NaN)
// gives a. With std::fmax a NaN marker simply loses to the other bound.
float fmax_nan(float a, float b) { return std::fmax(a, b); }

}  // namespace

// Sorts the members of every object at any depth by key and leaves array order alone. The value is
// taken by value and moved through the recursion, so callers that pass an rvalue avoid a deep
// copy.
Value sorted_keys(Value v) {
    if (v.is_array()) {
        for (auto& e : v.as_array()) e = sorted_keys(std::move(e));
    } else if (v.is_object()) {
        auto& members = v.as_object();
        for (auto& [k, m] : members) m = sorted_keys(std::move(m));
        // Children are already sorted at this point. The stable sort keeps members with equal keys
        // in their earlier relative order, so the result does not vary when a document holds
        // duplicates.
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return v;
}

// Text that is already valid UTF-8 comes back unchanged. Otherwise the bytes are walked once and
// the invalid ones replaced, so the result can be a JSON string but may no longer name the file on
// disk; use it for display, not for opening.
std::string lossy_text(const std::filesystem::path& p) {
    const std::string& s = p.native();
    if (json::is_valid_utf8(s)) return s;
    // Replace each byte that does not start a valid sequence with U+FFFD.
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        // A length of 0 means the byte cannot start a sequence, as with a stray continuation byte.
        std::size_t len = 0;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) len = 1;
        else if ((c & 0xE0) == 0xC0) len = 2;
        else if ((c & 0xF0) == 0xE0) len = 3;
        else if ((c & 0xF8) == 0xF0) len = 4;
        // The lead byte only suggests a length; the whole slice must still validate, and the size
        // test keeps a sequence cut off at the end from being read past. For the bytes 61 C3 62,
        // C3 suggests two bytes, C3 62 fails, and the output is "a", U+FFFD, "b".
        if (len > 0 && i + len <= s.size() && json::is_valid_utf8(std::string_view(s).substr(i, len))) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
            // Only one byte is skipped, so a valid character right after a bad lead byte survives.
            // The price is one mark per bad byte: a three-byte sequence cut to E2 82 gives two
            // marks.
            ++i;
        }
    }
    return out;
}

// ---- ButtonInfo -------------------------------------------------------------------------------

namespace {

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

// Playback speed limited to 0.1 to 2.0, and 1.0 without editor data. The finite test comes first
// because std::clamp would let a NaN through. The result is never zero, which effective_duration
// needs for its division.
float effective_speed(const qb::SoundButton& b) {
    if (b.editor_metadata && std::isfinite(b.editor_metadata->speed))
        return std::clamp(b.editor_metadata->speed, 0.1f, 2.0f);
    return 1.0f;
}

// The skipped time of the skip blocks inside [in, end].
float skipped_between(const std::optional<qb::ClipPlaybackEditor>& ed, float in, float end) {
    // Blocks are added one by one without merging overlaps, so the sum can exceed the span;
    // callers floor what is left at zero.
    if (!ed) return 0.0f;
    float skipped = 0.0f;
    for (const auto& blk : ed->skip_blocks) {
        const float start = blk.start_secs, stop = blk.end_secs;
        // A block counts only if it has a positive length and touches the span. The test is
        // written as a negated conjunction so that a NaN bound fails it and the block is dropped.
        if (!(end > start && stop > in && stop > start)) continue;
        // Cuts the block to the span before measuring it. With in 2, end 10 and a block from 1 to
        // 4, the stop stays 4, the start is raised to 2, and 2 seconds are added.
        skipped += fmax_nan(in, fmin_nan(end, stop)) - fmin_nan(end, fmax_nan(in, start));
    }
    return skipped;
}

// Converts whole seconds and the nanosecond rest separately, then adds them: 2.5 s becomes 2 plus
// 500000000 / 1e9.
float duration_as_secs(std::chrono::nanoseconds d) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = (d - secs).count();
    return static_cast<float>(secs.count()) + static_cast<float>(nanos) / 1e9f;
}

// Playing time of a slot after markers, skip blocks and speed. A 10 s file with markers at 2 and
// 8, a skip block from 3 to 4 and speed 2 gives (8 - 2 - 1) / 2 = 2.5 s. A known file length wins
// over the playlist total, and with neither the answer is empty.
std::optional<float> effective_duration(const AppState& s, const qb::SoundButton& b) {
    if (b.duration) {
        const float t = duration_as_secs(*b.duration);
        if (!b.editor_metadata) return fmax_nan(t / 1.0f, 0.01f);
        const auto& ed = *b.editor_metadata;
        // A negative or NaN in marker counts as the start of the file.
        const float in = ed.in_marker_secs ? fmax_nan(*ed.in_marker_secs, 0.0f) : 0.0f;
        float end = t;
        // An out marker that is negative or not finite is ignored, and one beyond the file is cut
        // to the file length.
        if (ed.out_marker_secs && std::isfinite(*ed.out_marker_secs) && *ed.out_marker_secs >= 0.0f)
            end = fmin_nan(t, *ed.out_marker_secs);
        // With the out marker before the in marker the span becomes empty instead of negative, and
        // the final floor then reports 0.01 s.
        end = fmax_nan(in, end);
        const float skipped = skipped_between(b.editor_metadata, in, end);
        const float effective = fmax_nan(end - in - skipped, 0.0f);
        return fmax_nan(effective / effective_speed(b), 0.01f);
    }
    if (b.playlist_id) {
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

// Builds the record of one slot by combining the slot itself with the state around it: playlists,
// timecode cues, MIDI mappings, conversion jobs, previews and missing media. The index must be
// below the number of buttons, since at() throws otherwise. The caller keeps the state locked
// meanwhile.
ButtonInfo button_to_info(const AppState& s, std::size_t index) {
    const qb::SoundButton& b = s.buttons.at(index);
    ButtonInfo i;
    i.index = index;
    // References count from 1 while index counts from 0, so slot 0 is passed as 1.
    i.clip_ref = quibex_core::control_ids::clip_ref(index + 1);
    if (b.button_function == qb::ButtonFunction::StopAll) {
        i.event_ref = "EVN:000";
    } else if (b.button_function == qb::ButtonFunction::StopGang && b.stop_gang_id) {
        // The event reference reuses the number held in the gang id. An id that does not parse
        // leaves event_ref unset.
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
    // A loop block of zero or negative length does not make the slot a looping one.
    if (b.editor_metadata)
        for (const auto& l : b.editor_metadata->loop_blocks)
            if (l.end_secs > l.start_secs) i.has_loop = true;
    i.quick_fire = b.quick_fire;
    // An enabled cue reaches the slot either directly by its index or through the gang the slot
    // belongs to. A slot without a gang can only match the first way.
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
    // A slot is reserved both by the job now running and by those still waiting, so both places
    // are searched.
    if (s.conversion_queue.active && s.conversion_queue.active->slot == index) i.reserved_for_conversion = true;
    for (const auto& j : s.conversion_queue.pending)
        if (j.slot == index) i.reserved_for_conversion = true;
    i.pre_post_actions = qb::pre_post_actions_from_chain(b.event_chain);
    // The first enabled note-on mapping that fires this slot gives the label; the break keeps
    // later mappings from replacing it.
    for (const auto& m : s.midi_mappings) {
        if (!m.enabled || m.filter.kind != quibex_core::midi::MidiMessageKind::NoteOn) continue;
        auto fb = m.action.get_if<quibex_core::midi::MidiMappingAction::FireButton>();
        if (!fb || fb->button_idx != index) continue;
        const unsigned n = m.filter.number.value_or(0);
        // The cast to a signed type must come before the subtraction, or notes 0 to 11 would wrap
        // around in unsigned arithmetic. Note 60 gives 60 / 12 - 1 = 4 and name index 0, so the
        // label starts with "C4"; note 0 starts with "C-1".
        const long octave = static_cast<long>(n / 12) - 1;
        i.midi_note_label = std::string(kNoteNames[n % 12]) + std::to_string(octave) + " \xC2\xB7 " + std::to_string(n);
        i.has_midi_mapping = true;
        break;
    }
    // The slot numbers are optional, and an empty one never equals an index, so a preview without
    // a slot marks no button.
    i.is_previewing = (s.editor_preview.has_value() && s.editor_preview_slot == index) ||
                      (s.slot_preview.has_value() && s.slot_preview_slot == index);
    i.protected_from_stop_all = b.protected_from_stop_all;
    // Skips all media lookups when nothing is missing. Otherwise the slot's own file is tried
    // first, and the playlist's tracks only if that file is not missing; one missing track is
    // enough to mark the slot.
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

// Records for the current page only, each with its index in the whole project, not its place on
// the page.
std::vector<ButtonInfo> build_buttons(const AppState& s) {
    const std::size_t size = page_size(s);
    const std::size_t n = s.buttons.size();
    std::vector<ButtonInfo> out;
    // first = page × size, saturating: a page past the end is empty.
    if (size != 0 && s.current_page > (std::numeric_limits<std::size_t>::max() / size)) return out;
    const std::size_t first = s.current_page * size;
    if (first >= n) return out;
    // Compares against n - first so that first + size is added only when it fits. With 50 buttons,
    // 20 per page and page 2, first is 40, only 10 remain, and end is 50; page 3 starts at 60 and
    // is empty.
    const std::size_t end = std::min(n, size > n - first ? n : first + size);
    out.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) out.push_back(button_to_info(s, i));
    return out;
}

// The guard lasts until the vector is complete, so the whole page shows one moment of the state.
// Code that already holds the state calls build_buttons.
std::vector<ButtonInfo> get_buttons(const StateHandle& h) {
    auto g = h.lock();
    return build_buttons(*g);
}

// ---- SessionInfo ------------------------------------------------------------------------------

std::string format_timecode(std::uint64_t t) {
    // The count is in hundredths of a second: 360000 to the hour, 6000 to the minute. 754321 gives
    // 2 hours, 125 % 60 = 5 minutes, 7543 % 60 = 43 seconds and 21, so "02:05:43.21". Hours are
    // not wrapped at 24 and simply grow wider, which the buffer has room for.
    char buf[64];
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

SessionInfo state_to_session_info(AppState& s) {
    SessionInfo i;
    i.project_id = s.project_id;
    const auto number = s.project_number();
    // A project without a number, or with a negative one, is shown under reference 1; the test
    // must precede the cast to unsigned.
    i.project_ref = quibex_core::control_ids::project_ref(number && *number >= 0 ? static_cast<std::uint64_t>(*number) : 1);
    i.project_name = s.project_name;
    i.current_page = s.current_page;
    i.buttons_per_page = page_size(s);
    i.total_clips = s.buttons.size();
    // Counting at least one clip makes an empty project report one page, not none.
    const std::size_t n = std::max<std::size_t>(s.buttons.size(), 1);
    // Division rounded up: 50 clips at 20 per page give 2 full pages plus 1 for the remaining 10.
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

// Fills just the four derived timecode fields, from the state alone, so they can be refreshed
// without rebuilding the session record. The order matters: the effective source reads the source
// and the fault flag set just before it.
void set_timecode_info(SessionInfo& i, const AppState& s) {
    i.timecode_display = format_timecode(s.timecode_hundredths);
    i.timecode_source = timecode_source_text(s.timecode_source);
    // Source 0 is the system clock and is never reported as faulty, even if the state flag is
    // still set.
    i.timecode_faulty = s.timecode_source != 0 && s.timecode_faulty;
    // With LTC chosen, a fault and the fallback enabled, this reads "SYS" while timecode_source
    // still says "LTC". Without the fallback both stay "LTC" and only the fault flag shows the
    // trouble.
    i.timecode_effective_source = (i.timecode_faulty && s.timecode_fallback_to_system) ? "SYS" : i.timecode_source;
}

SessionInfo get_session_info(const StateHandle& h) {
    auto g = h.lock();
    return state_to_session_info(*g);
}

// ---- cart status ------------------------------------------------------------------------------

std::vector<std::string> cart_letters(bool single_output, std::size_t output_count) {
    if (single_output) return {"A"};
    std::vector<std::string> out;
    // At most 12 letters, A to L, however large the count. Single-output mode has only A and
    // ignores the count.
    for (std::size_t i = 0; i < std::min<std::size_t>(output_count, 12); ++i) out.push_back(std::string(1, static_cast<char>('A' + i)));
    return out;
}

namespace {

// The tone object can outlive its sound, so a finished tone counts as off. The letter is compared
// as an index: "C" is output 2.
bool test_tone_on(const AppState& s, const std::string& letter) {
    if (!s.test_tone || s.test_tone->is_finished() || !s.test_tone_output || letter.empty()) return false;
    return *s.test_tone_output == static_cast<std::size_t>(letter[0] - 'A');
}

const char* exit_action_name(qb::LoopExitAction::Kind k) {
    using K = qb::LoopExitAction::Kind;
    switch (k) {
        case K::Cut: return "Crash Stop";
        case K::StopInLoop: return "Stop in Loop";
        case K::StopAtFadeEnd: return "Stop";
        case K::JumpToMarker: return "Jump to Marker";
        case K::JumpToMarkerAndPause: return "Jump to Marker & Pause";
        case K::JumpToLoop: return "Jump to Loop";
        default: return "Continue";
    }
}

float secs_of(std::chrono::nanoseconds d) { return std::chrono::duration<float>(d).count(); }

}  // namespace

// Record for a letter with nothing playing. The description is filled in only here; cart_to_status
// leaves it at its default. A letter beyond the stored descriptions keeps the default too.
CartStatusInfo empty_cart(const std::string& letter, const AppState& s) {
    CartStatusInfo c;
    c.letter = letter;
    c.is_iding = test_tone_on(s, letter);
    c.phase_label = "Idle";
    const std::size_t pos = letter.empty() ? 0 : static_cast<std::size_t>(letter[0] - 'A');
    if (pos < s.cart_descriptions.size()) c.description = s.cart_descriptions[pos];
    return c;
}

// Describes one playing cart in three steps: identity from the cart and its slot, then one of
// three timing phases (no loop, at or past the loop start, before the loop), then playlist data if
// the cart runs one. The cart's slot index must exist, since at() throws otherwise.
CartStatusInfo cart_to_status(AppState& s, const std::string& letter, const quibex_core::playback::ActiveCart& cart) {
    const qb::SoundButton& b = s.buttons.at(cart.button_idx);
    const auto& ps = cart.state;
    CartStatusInfo c;
    c.letter = letter;
    c.is_active = true;
    c.is_iding = test_tone_on(s, letter);
    c.button_index = cart.button_idx;
    // The name comes from the cart, while colour and gang ids come from the slot as it is now.
    c.button_name = cart.name;
    c.color = b.color;
    c.gang_id = b.gang_id;
    c.fire_gang_id = b.fire_gang_id;
    c.stop_gang_id = b.stop_gang_id;
    c.stop_output_letter = b.stop_output_letter;
    c.stack_count = 1;
    c.elapsed_secs = ps.elapsed_secs();
    if (ps.end_time) c.duration_secs = secs_of(*ps.end_time);
    c.is_paused = ps.paused;

    // The floor keeps the later division by speed from dividing by zero.
    const float speed = std::max(ps.speed, 0.01f);
    // A position inside the media, comparable with markers and loop points, unlike elapsed_secs
    // above. A paused cart uses the position stored at the pause.
    const float position = ps.paused ? ps.paused_at_secs : ps.media_elapsed_secs();
    const std::optional<float> end_pos = cart.out_point_secs;
    const bool has_loop = ps.loop_len_secs.has_value();
    const float loop_start = ps.loop_start_secs.value_or(0.0f);

    // The loop block that names the exit action and the label.
    const qb::LoopBlock* block = nullptr;
    if (b.editor_metadata && !b.editor_metadata->loop_blocks.empty()) {
        const auto& blocks = b.editor_metadata->loop_blocks;
        // The first block serves as a fallback when the cart names no block or names one that is
        // no longer in the list.
        block = &blocks.front();
        if (cart.loop_block_id)
            for (const auto& l : blocks)
                if (l.id == *cart.loop_block_id) {
                    block = &l;
                    break;
                }
        std::string id = block->id;
        // Drops the prefix only at the start of the id, so "loop-3" is labelled "3" and any other
        // id is shown whole.
        if (id.rfind("loop-", 0) == 0) id = id.substr(5);
        c.loop_label = id;
    }

    if (!has_loop) {
        if (auto rem = ps.time_remaining()) {
            const float remaining = secs_of(*rem);
            // Only skip blocks between the current position and the out point shorten the rest;
            // without an out point none are subtracted.
            const float skipped = end_pos ? skipped_between(b.editor_metadata, position, *end_pos) : 0.0f;
            c.remaining_secs = std::max(remaining - skipped, 0.0f);
            // The warning covers the last five seconds, both ends excluded, so a cart at exactly
            // zero shows none.
            c.is_warning = *c.remaining_secs > 0.0f && *c.remaining_secs < 5.0f;
        }
        c.phase_countdown_secs = c.remaining_secs;
    } else if (position >= loop_start) {
        c.in_loop = true;
        const float t = ps.seconds_to_loop_boundary().value_or(0.0f);
        const float loop_end = loop_start + *ps.loop_len_secs;
        // Time left is the rest of the current pass plus the stretch from the loop end to the out
        // point, less skips in that stretch. With 5 s to the boundary, a loop ending at 20, an out
        // point of 30 and a skip block from 22 to 24, this gives 5 + 10 - 2 = 13.
        float after = 0.0f, skipped = 0.0f;
        if (end_pos && *end_pos > loop_end) {
            after = *end_pos - loop_end;
            skipped = skipped_between(b.editor_metadata, loop_end, *end_pos);
        }
        c.remaining_secs = std::max(t + after - skipped, 0.0f);
        const std::string head = cart.exiting_loop ? "Exiting Loop" : "IN LOOP";
        // Gives for example "IN LOOP (Stop)"; without a loop block in the slot the text has no
        // bracket.
        c.phase_label = block ? head + " (" + exit_action_name(block->exit_action.kind) + ")" : head;
        // Passed on as an optional, so an unknown boundary stays empty here, although the sum
        // above counted it as zero.
        c.phase_countdown_secs = ps.seconds_to_loop_boundary();
    } else {
        if (end_pos)
            c.remaining_secs =
                std::max(*end_pos - position - skipped_between(b.editor_metadata, position, *end_pos), 0.0f);
        c.phase_label = "Time to Loop";
        // Media distance divided by speed gives the wait: loop start 10, position 4 and speed 2
        // make 3 seconds.
        c.phase_countdown_secs = std::max((loop_start - position) / speed, 0.0f);
    }

    if (cart.playlist) {
        // The pointer form of any_cast yields null on a different type instead of throwing; such a
        // cart is then reported like a single clip.
        if (const auto* run = std::any_cast<qp::PlaylistRuntimeState>(&*cart.playlist)) {
            c.is_playlist = true;
            if (b.playlist_id)
                for (const auto& p : s.playlists)
                    if (p.id == *b.playlist_id) {
                        c.playlist_name = p.name;
                        break;
                    }
            const std::size_t i = run->current_index, n = run->play_order.size();
            c.track_total = n;
            // Track numbers count from 1 for display.
            c.track_number = i + 1;
            if (i < n && run->play_order[i].has_filename()) c.current_track_name = lossy_text(run->play_order[i].filename());
            // The lengths the playlist knows (the duration cache's, checked against the files
            // when it started, and those learnt since): the status is built under the state
            // lock on every pass, so it never looks at a file itself.
            auto d = [&](const std::filesystem::path& t) -> float {
                auto it = run->known_durations.find(t);
                // A track of unknown length adds nothing, so the total can be too low until its
                // length is learnt.
                return it != run->known_durations.end() ? secs_of(it->second) : 0.0f;
            };
            float total = 0.0f;
            // Only the current track is reduced by the elapsed time; later ones count in full.
            // Lengths of 30, 40 and 50 with 10 elapsed on the first give 20 + 40 + 50 = 110.
            if (i < n) total = std::max(d(run->play_order[i]) - c.elapsed_secs, 0.0f);
            for (std::size_t j = i + 1; j < n; ++j) total += d(run->play_order[j]);
            c.playlist_remaining_secs = total;
        }
    }
    return c;
}

// One record per output letter, in letter order, idle letters included, so the strip keeps its
// shape whatever is playing.
std::vector<CartStatusInfo> build_cart_status(AppState& s) {
    std::vector<CartStatusInfo> out;
    for (const auto& letter : cart_letters(s.single_output(), s.output_total())) {
        const std::size_t pos = static_cast<std::size_t>(letter[0] - 'A');
        const std::vector<quibex_core::playback::ActiveCart>* list = nullptr;
        // Output A has a list of its own; the others are stored from B on, so B, at position 1, is
        // entry 0 of exclusive_carts.
        if (pos == 0) list = &s.cart_a;
        else if (pos - 1 < s.exclusive_carts.size()) list = &s.exclusive_carts[pos - 1];
        if (!list || list->empty()) {
            out.push_back(empty_cart(letter, s));
            continue;
        }
        // The last cart in the list stands for the whole stack. With three carts the count becomes
        // 3 and the name gains " +2", replacing the single count set by cart_to_status.
        CartStatusInfo c = cart_to_status(s, letter, list->back());
        c.stack_count = list->size();
        if (list->size() >= 2) c.button_name += " +" + std::to_string(list->size() - 1);
        out.push_back(std::move(c));
    }
    return out;
}

// One record per playing cart, with stacks spread out and idle letters left out, followed by the
// editor preview if it has a valid slot.
std::vector<CartStatusInfo> build_all_active_carts(AppState& s) {
    std::vector<CartStatusInfo> out;
    for (const auto& cart : s.cart_a) out.push_back(cart_to_status(s, "A", cart));
    for (std::size_t k = 0; k < s.exclusive_carts.size(); ++k)
        for (const auto& cart : s.exclusive_carts[k])
            out.push_back(cart_to_status(s, std::string(1, static_cast<char>('B' + k)), cart));
    if (s.editor_preview && s.editor_preview_slot && *s.editor_preview_slot < s.buttons.size()) {
        const auto& b = s.buttons[*s.editor_preview_slot];
        const auto& ps = *s.editor_preview;
        CartStatusInfo c;
        // A letter cart_letters never yields, as that stops at L, so the preview cannot be
        // mistaken for an output. The record is filled by hand because a preview has only a
        // playback state and no cart.
        c.letter = "P";
        c.is_active = true;
        c.button_index = *s.editor_preview_slot;
        c.button_name = b.name;
        c.color = b.color;
        c.elapsed_secs = ps.elapsed_secs();
        if (ps.end_time) c.duration_secs = secs_of(*ps.end_time);
        if (auto r = ps.time_remaining()) c.remaining_secs = secs_of(*r);
        c.phase_label = "Preview";
        c.phase_countdown_secs = c.remaining_secs;
        c.is_paused = ps.paused;
        c.stack_count = 1;
        out.push_back(std::move(c));
    }
    return out;
}

std::vector<CartStatusInfo> get_cart_status(const StateHandle& h) {
    auto g = h.lock();
    return build_cart_status(*g);
}

std::vector<CartStatusInfo> get_all_active_carts(const StateHandle& h) {
    auto g = h.lock();
    return build_all_active_carts(*g);
}

// ---- JSON forms --------------------------------------------------------------------------------
//
// Each record is written by one field list, in ascending key order, into either of two sinks:
// straight into JSON text (what the servers send), or into a document (for the callers that
// add to it). Both give the same text, byte for byte.

namespace {

// JSON text, written as it goes.
class TextSink {
public:
    // Keeps a reference, so the writer must outlive the sink. The method names match those of
    // TreeSink, since the emit templates call either one.
    explicit TextSink(json::Writer& w) : w_(w) {}
    void begin_object() { w_.begin_object(); }
    void end_object() { w_.end_object(); }
    void begin_array() { w_.begin_array(); }
    void end_array() { w_.end_array(); }
    // Returns the sink so that a key and its value can be chained, or the sink passed on to a
    // helper such as rgb.
    TextSink& key(std::string_view k) {
        w_.key(k);
        return *this;
    }
    void null() { w_.null(); }
    void boolean(bool v) { w_.boolean(v); }
    void u64(std::uint64_t v) { w_.u64(v); }
    void i64(std::int64_t v) { w_.i64(v); }
    // A float with the shortest text that reads back as the same float; null when not finite.
    void f32(float v) { w_.f32(v); }
    void string(std::string_view v) { w_.string(v); }
    void actions(const qb::PrePostActions& a) { json::Codec<qb::PrePostActions>::write(w_, a); }

private:
    json::Writer& w_;
};

// A document, members appended in the order written (no key search, no sorting).
class TreeSink {
public:
    // The stack holds pointers to the containers still open. They stay valid because a parent
    // gains no new member until its child is closed, so its storage does not move meanwhile. Each
    // begin needs its matching end.
    void begin_object() { stack_.push_back(&place(Value::object())); }
    void begin_array() { stack_.push_back(&place(Value::array())); }
    void end_object() { stack_.pop_back(); }
    void end_array() { stack_.pop_back(); }
    TreeSink& key(std::string_view k) {
        // Held until the next place call uses it, so inside an object each value needs its own key
        // call first.
        key_ = std::string(k);
        return *this;
    }
    void null() { place(Value()); }
    void boolean(bool v) { place(Value(v)); }
    void u64(std::uint64_t v) { place(Value(v)); }
    void i64(std::int64_t v) { place(Value(v)); }
    void f32(float v) { place(f32_value(v)); }
    void string(std::string_view v) { place(Value(std::string(v))); }
    // The action forms hold no floats, so their text reads back exactly.
    void actions(const qb::PrePostActions& a) { place(Value::parse(json::to_json(a))); }

    // Moves the document out, so call it once, after the outermost container is closed.
    Value take() { return std::move(root_); }

private:
    // Stores a value where the writing currently stands: as the root if nothing is open, at the
    // end of an open array, or under the pending key of an open object. The returned reference
    // points at the stored value, which the begin methods push on the stack.
    Value& place(Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return root_;
        }
        Value& top = *stack_.back();
        if (top.is_array()) {
            top.as_array().push_back(std::move(v));
            return top.as_array().back();
        }
        top.as_object().emplace_back(std::move(key_), std::move(v));
        return top.as_object().back().second;
    }

    Value root_;
    std::vector<Value*> stack_;
    std::string key_;
};

// An absent value is written as null rather than left out, so readers find the same keys in each
// record. The other optional helpers follow the same rule.
template <class S>
void opt_text(S& s, const std::optional<std::string>& v) {
    if (v) s.string(*v);
    else s.null();
}

template <class S, class T>
void opt_uint(S& s, const std::optional<T>& v) {
    if (v) s.u64(static_cast<std::uint64_t>(*v));
    else s.null();
}

template <class S>
void opt_f32(S& s, const std::optional<float>& v) {
    if (v) s.f32(*v);
    else s.null();
}

template <class S>
void rgb(S& s, const Rgb& c) {
    s.begin_array();
    for (auto b : c) s.u64(b);
    s.end_array();
}

// The order of these calls is the order of the output, since the document sink does not sort. A
// new field must go in at its alphabetical place, and it then appears in both forms.
template <class S>
void emit(S& s, const ButtonInfo& i) {
    s.begin_object();
    s.key("button_function").string(i.button_function);
    s.key("clip_ref").string(i.clip_ref);
    rgb(s.key("color"), i.color);
    opt_text(s.key("custom_color_hex"), i.custom_color_hex);
    opt_f32(s.key("duration_secs"), i.duration_secs);
    opt_text(s.key("event_ref"), i.event_ref);
    s.key("fade_in_secs").f32(i.fade_in_secs);
    s.key("fade_out_secs").f32(i.fade_out_secs);
    opt_text(s.key("file_path"), i.file_path);
    opt_text(s.key("fire_gang_id"), i.fire_gang_id);
    s.key("gain").f32(i.gain);
    opt_text(s.key("gang_id"), i.gang_id);
    // The key is written before the choice, so either branch must supply exactly one value.
    s.key("gradient_end_color");
    if (i.gradient_end_color) rgb(s, *i.gradient_end_color);
    else s.null();
    s.key("has_loop").boolean(i.has_loop);
    s.key("has_midi_mapping").boolean(i.has_midi_mapping);
    s.key("has_timecode_trigger").boolean(i.has_timecode_trigger);
    s.key("index").u64(i.index);
    s.key("is_previewing").boolean(i.is_previewing);
    s.key("media_missing").boolean(i.media_missing);
    opt_text(s.key("midi_note_label"), i.midi_note_label);
    s.key("name").string(i.name);
    opt_uint(s.key("output_letter"), i.output_letter);
    opt_uint(s.key("output_number"), i.output_number);
    opt_uint(s.key("playlist_id"), i.playlist_id);
    opt_uint(s.key("playlist_track_count"), i.playlist_track_count);
    s.key("pre_post_actions").actions(i.pre_post_actions);
    s.key("protected_from_stop_all").boolean(i.protected_from_stop_all);
    s.key("quick_fire").boolean(i.quick_fire);
    s.key("reserved_for_conversion").boolean(i.reserved_for_conversion);
    s.key("reserved_for_stem").boolean(i.reserved_for_stem);
    s.key("retrigger_mode").string(i.retrigger_mode);
    opt_text(s.key("shortcut"), i.shortcut);
    s.key("speed").f32(i.speed);
    opt_text(s.key("stem_label"), i.stem_label);
    opt_text(s.key("stop_gang_id"), i.stop_gang_id);
    opt_uint(s.key("stop_output_letter"), i.stop_output_letter);
    s.end_object();
}

template <class S>
void emit(S& s, const qb::GangData& g) {
    s.begin_object();
    rgb(s.key("color"), g.color);
    opt_text(s.key("custom_color_hex"), g.custom_color_hex);
    s.key("id").string(g.id);
    s.key("members");
    s.begin_array();
    for (const auto& m : g.members) {
        s.begin_object();
        s.key("button_idx").u64(m.button_idx);
        s.key("output_letter").u64(m.output_letter);
        s.end_object();
    }
    s.end_array();
    s.key("name").string(g.name);
    s.end_object();
}

template <class S>
void emit(S& s, const qp::PlaylistData& p) {
    s.begin_object();
    rgb(s.key("color"), p.color);
    s.key("crossfade_secs").f32(p.crossfade_secs);
    opt_text(s.key("custom_color_hex"), p.custom_color_hex);
    s.key("id").u64(p.id);
    s.key("mode").string(json::enum_text(p.mode));
    s.key("name").string(p.name);
    s.key("on_replay").string(json::enum_text(p.on_replay));
    s.key("tracks");
    s.begin_array();
    // One such track fails the whole record, and a session record too, as it embeds its playlists.
    // With the text sink the writer has by then received everything before this track, so a caller
    // that catches the exception must discard that output. File paths in ButtonInfo go through
    // lossy_text instead.
    for (const auto& t : p.tracks) {
        // A track that is not valid text cannot be a JSON string: the conversion fails.
        if (!json::is_valid_utf8(t.native())) throw std::runtime_error("path contains invalid UTF-8 characters");
        s.string(t.native());
    }
    s.end_array();
    s.end_object();
}

// Playlists and gangs are nested through their own emit overloads, so a change there also changes
// the session form.
template <class S>
void emit(S& s, const SessionInfo& i) {
    s.begin_object();
    s.key("active_custom_layout").u64(i.active_custom_layout);
    s.key("buttons_per_page").u64(i.buttons_per_page);
    s.key("cart_mode").string(i.cart_mode);
    s.key("clips_fill_area").boolean(i.clips_fill_area);
    s.key("current_page").u64(i.current_page);
    s.key("custom_layout_cols").u64(i.custom_layout_cols);
    s.key("custom_layout_rows").u64(i.custom_layout_rows);
    s.key("custom_layouts");
    s.begin_array();
    for (const auto& c : i.custom_layouts) {
        s.begin_object();
        s.key("cols").u64(c.cols);
        s.key("name").string(c.name);
        s.key("rows").u64(c.rows);
        s.end_object();
    }
    s.end_array();
    s.key("gang_members_use_gang_color").boolean(i.gang_members_use_gang_color);
    s.key("gangs");
    s.begin_array();
    for (const auto& g : i.gangs) emit(s, g);
    s.end_array();
    s.key("layout").string(i.layout);
    s.key("ltc_locked").boolean(i.ltc_locked);
    s.key("master_volume").f32(i.master_volume);
    s.key("monitor_is_portrait").boolean(i.monitor_is_portrait);
    s.key("output_count").string(i.output_count);
    s.key("output_exclusive");
    s.begin_array();
    for (bool b : i.output_exclusive) s.boolean(b);
    s.end_array();
    s.key("output_exclusive_mode");
    s.begin_array();
    for (const auto& m : i.output_exclusive_mode) s.string(m);
    s.end_array();
    s.key("playlists");
    s.begin_array();
    for (const auto& p : i.playlists) emit(s, p);
    s.end_array();
    // The only signed number in these records, hence i64 where the rest use u64.
    s.key("project_id").i64(i.project_id);
    s.key("project_name").string(i.project_name);
    s.key("project_ref").string(i.project_ref);
    s.key("require_output_assignment").boolean(i.require_output_assignment);
    s.key("show_cart_strip").boolean(i.show_cart_strip);
    s.key("show_grid_lines").boolean(i.show_grid_lines);
    s.key("single_output_one_at_a_time").boolean(i.single_output_one_at_a_time);
    s.key("single_output_quick_fire_all").boolean(i.single_output_quick_fire_all);
    s.key("timecode_color_hex").string(i.timecode_color_hex);
    s.key("timecode_display").string(i.timecode_display);
    s.key("timecode_effective_source").string(i.timecode_effective_source);
    s.key("timecode_faulty").boolean(i.timecode_faulty);
    s.key("timecode_source").string(i.timecode_source);
    s.key("total_clips").u64(i.total_clips);
    s.key("total_pages").u64(i.total_pages);
    s.key("ui_orientation").string(i.ui_orientation);
    s.end_object();
}

// For an idle letter the optional fields come out as null and is_active is false, under the same
// keys as a playing cart.
template <class S>
void emit(S& s, const CartStatusInfo& c) {
    s.begin_object();
    opt_uint(s.key("button_index"), c.button_index);
    s.key("button_name").string(c.button_name);
    rgb(s.key("color"), c.color);
    opt_text(s.key("current_track_name"), c.current_track_name);
    s.key("description").string(c.description);
    opt_f32(s.key("duration_secs"), c.duration_secs);
    s.key("elapsed_secs").f32(c.elapsed_secs);
    opt_text(s.key("fire_gang_id"), c.fire_gang_id);
    opt_text(s.key("gang_id"), c.gang_id);
    s.key("in_loop").boolean(c.in_loop);
    s.key("is_active").boolean(c.is_active);
    s.key("is_iding").boolean(c.is_iding);
    s.key("is_paused").boolean(c.is_paused);
    s.key("is_playlist").boolean(c.is_playlist);
    s.key("is_warning").boolean(c.is_warning);
    s.key("letter").string(c.letter);
    opt_text(s.key("loop_label"), c.loop_label);
    opt_f32(s.key("phase_countdown_secs"), c.phase_countdown_secs);
    s.key("phase_label").string(c.phase_label);
    opt_text(s.key("playlist_name"), c.playlist_name);
    opt_f32(s.key("playlist_remaining_secs"), c.playlist_remaining_secs);
    opt_f32(s.key("remaining_secs"), c.remaining_secs);
    s.key("stack_count").u64(c.stack_count);
    opt_text(s.key("stop_gang_id"), c.stop_gang_id);
    opt_uint(s.key("stop_output_letter"), c.stop_output_letter);
    opt_uint(s.key("track_number"), c.track_number);
    opt_uint(s.key("track_total"), c.track_total);
    s.end_object();
}

// Builds the document form, for callers that go on to change it.
template <class R>
Value tree_of(const R& record) {
    TreeSink s;
    emit(s, record);
    return s.take();
}

// Writes straight into the caller's writer without building a document first; the record lands
// wherever that writer currently stands.
template <class R>
void text_of(json::Writer& w, const R& record) {
    TextSink s(w);
    emit(s, record);
}

}  // namespace

Value to_json(const ButtonInfo& i) { return tree_of(i); }
Value to_json(const SessionInfo& i) { return tree_of(i); }
Value to_json(const CartStatusInfo& c) { return tree_of(c); }
Value to_json(const qb::GangData& g) { return tree_of(g); }
Value to_json(const qp::PlaylistData& p) { return tree_of(p); }
// Goes through the codec's text and parses it back, the same route TreeSink::actions takes, so
// both give the same form.
Value to_json(const qb::PrePostActions& actions) { return Value::parse(json::to_json(actions)); }

void write_json(json::Writer& w, const ButtonInfo& i) { text_of(w, i); }
void write_json(json::Writer& w, const SessionInfo& i) { text_of(w, i); }
void write_json(json::Writer& w, const CartStatusInfo& c) { text_of(w, c); }

}  // namespace velko_quibex::commands
