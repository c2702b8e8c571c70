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
    if (!std::isfinite(v)) return Value();
    return Value(static_cast<double>(v));
}

namespace {

Value opt_f32(const std::optional<float>& v) { return v ? f32_value(*v) : Value(); }
Value opt_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
template <class T>
Value opt_uint(const std::optional<T>& v) {
    return v ? Value(static_cast<std::uint64_t>(*v)) : Value();
}
Value rgb_value(const Rgb& c) {
    Value a = Value::array();
    for (auto b : c) a.push_back(Value(static_cast<std::uint64_t>(b)));
    return a;
}

// min and max as the duration rule wants them: a NaN operand yields the other operand.
float fmin_nan(float a, float b) { return std::fmin(a, b); }
float fmax_nan(float a, float b) { return std::fmax(a, b); }

}  // namespace

Value sorted_keys(Value v) {
    if (v.is_array()) {
        for (auto& e : v.as_array()) e = sorted_keys(std::move(e));
    } else if (v.is_object()) {
        auto& members = v.as_object();
        for (auto& [k, m] : members) m = sorted_keys(std::move(m));
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return v;
}

std::string lossy_text(const std::filesystem::path& p) {
    const std::string& s = p.native();
    if (json::is_valid_utf8(s)) return s;
    // Replace each byte that does not start a valid sequence with U+FFFD.
    std::string out;
    std::size_t i = 0;
    while (i < s.size()) {
        std::size_t len = 0;
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) len = 1;
        else if ((c & 0xE0) == 0xC0) len = 2;
        else if ((c & 0xF0) == 0xE0) len = 3;
        else if ((c & 0xF8) == 0xF0) len = 4;
        if (len > 0 && i + len <= s.size() && json::is_valid_utf8(std::string_view(s).substr(i, len))) {
            out.append(s, i, len);
            i += len;
        } else {
            out += "\xEF\xBF\xBD";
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

float effective_speed(const qb::SoundButton& b) {
    if (b.editor_metadata && std::isfinite(b.editor_metadata->speed))
        return std::clamp(b.editor_metadata->speed, 0.1f, 2.0f);
    return 1.0f;
}

// The skipped time of the skip blocks inside [in, end].
float skipped_between(const std::optional<qb::ClipPlaybackEditor>& ed, float in, float end) {
    if (!ed) return 0.0f;
    float skipped = 0.0f;
    for (const auto& blk : ed->skip_blocks) {
        const float start = blk.start_secs, stop = blk.end_secs;
        if (!(end > start && stop > in && stop > start)) continue;
        skipped += fmax_nan(in, fmin_nan(end, stop)) - fmin_nan(end, fmax_nan(in, start));
    }
    return skipped;
}

float duration_as_secs(std::chrono::nanoseconds d) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
    const auto nanos = (d - secs).count();
    return static_cast<float>(secs.count()) + static_cast<float>(nanos) / 1e9f;
}

std::optional<float> effective_duration(const AppState& s, const qb::SoundButton& b) {
    if (b.duration) {
        const float t = duration_as_secs(*b.duration);
        if (!b.editor_metadata) return fmax_nan(t / 1.0f, 0.01f);
        const auto& ed = *b.editor_metadata;
        const float in = ed.in_marker_secs ? fmax_nan(*ed.in_marker_secs, 0.0f) : 0.0f;
        float end = t;
        if (ed.out_marker_secs && std::isfinite(*ed.out_marker_secs) && *ed.out_marker_secs >= 0.0f)
            end = fmin_nan(t, *ed.out_marker_secs);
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

ButtonInfo button_to_info(const AppState& s, std::size_t index) {
    const qb::SoundButton& b = s.buttons.at(index);
    ButtonInfo i;
    i.index = index;
    i.clip_ref = quibex_core::control_ids::clip_ref(index + 1);
    if (b.button_function == qb::ButtonFunction::StopAll) {
        i.event_ref = "EVN:000";
    } else if (b.button_function == qb::ButtonFunction::StopGang && b.stop_gang_id) {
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
    for (const auto& m : s.midi_mappings) {
        if (!m.enabled || m.filter.kind != quibex_core::midi::MidiMessageKind::NoteOn) continue;
        auto fb = m.action.get_if<quibex_core::midi::MidiMappingAction::FireButton>();
        if (!fb || fb->button_idx != index) continue;
        const unsigned n = m.filter.number.value_or(0);
        const long octave = static_cast<long>(n / 12) - 1;
        i.midi_note_label = std::string(kNoteNames[n % 12]) + std::to_string(octave) + " \xC2\xB7 " + std::to_string(n);
        i.has_midi_mapping = true;
        break;
    }
    i.is_previewing = (s.editor_preview.has_value() && s.editor_preview_slot == index) ||
                      (s.slot_preview.has_value() && s.slot_preview_slot == index);
    i.protected_from_stop_all = b.protected_from_stop_all;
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

std::vector<ButtonInfo> build_buttons(const AppState& s) {
    const std::size_t size = page_size(s);
    const std::size_t n = s.buttons.size();
    std::vector<ButtonInfo> out;
    // first = page × size, saturating: a page past the end is empty.
    if (size != 0 && s.current_page > (std::numeric_limits<std::size_t>::max() / size)) return out;
    const std::size_t first = s.current_page * size;
    if (first >= n) return out;
    const std::size_t end = std::min(n, size > n - first ? n : first + size);
    out.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) out.push_back(button_to_info(s, i));
    return out;
}

std::vector<ButtonInfo> get_buttons(const StateHandle& h) {
    auto g = h.lock();
    return build_buttons(*g);
}

Value to_json(const qb::PrePostActions& actions) {
    // The action forms are the project model's; they hold no floats, so their text reads back exactly.
    return sorted_keys(Value::parse(json::to_json(actions)));
}

Value to_json(const ButtonInfo& i) {
    Value v = Value::object();
    v.set("index", Value(static_cast<std::uint64_t>(i.index)));
    v.set("clip_ref", i.clip_ref);
    v.set("event_ref", opt_text(i.event_ref));
    v.set("name", i.name);
    v.set("file_path", opt_text(i.file_path));
    v.set("button_function", i.button_function);
    v.set("color", rgb_value(i.color));
    v.set("custom_color_hex", opt_text(i.custom_color_hex));
    v.set("gradient_end_color", i.gradient_end_color ? rgb_value(*i.gradient_end_color) : Value());
    v.set("fade_in_secs", f32_value(i.fade_in_secs));
    v.set("fade_out_secs", f32_value(i.fade_out_secs));
    v.set("shortcut", opt_text(i.shortcut));
    v.set("gain", f32_value(i.gain));
    v.set("speed", f32_value(i.speed));
    v.set("duration_secs", opt_f32(i.duration_secs));
    v.set("output_letter", opt_uint(i.output_letter));
    v.set("output_number", opt_uint(i.output_number));
    v.set("stop_output_letter", opt_uint(i.stop_output_letter));
    v.set("retrigger_mode", i.retrigger_mode);
    v.set("playlist_id", opt_uint(i.playlist_id));
    v.set("playlist_track_count", opt_uint(i.playlist_track_count));
    v.set("has_loop", i.has_loop);
    v.set("quick_fire", i.quick_fire);
    v.set("has_timecode_trigger", i.has_timecode_trigger);
    v.set("gang_id", opt_text(i.gang_id));
    v.set("fire_gang_id", opt_text(i.fire_gang_id));
    v.set("stop_gang_id", opt_text(i.stop_gang_id));
    v.set("stem_label", opt_text(i.stem_label));
    v.set("reserved_for_stem", i.reserved_for_stem);
    v.set("reserved_for_conversion", i.reserved_for_conversion);
    v.set("pre_post_actions", to_json(i.pre_post_actions));
    v.set("midi_note_label", opt_text(i.midi_note_label));
    v.set("has_midi_mapping", i.has_midi_mapping);
    v.set("is_previewing", i.is_previewing);
    v.set("protected_from_stop_all", i.protected_from_stop_all);
    v.set("media_missing", i.media_missing);
    return sorted_keys(std::move(v));
}

// ---- SessionInfo ------------------------------------------------------------------------------

std::string format_timecode(std::uint64_t t) {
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
    i.project_ref = quibex_core::control_ids::project_ref(number && *number >= 0 ? static_cast<std::uint64_t>(*number) : 1);
    i.project_name = s.project_name;
    i.current_page = s.current_page;
    i.buttons_per_page = page_size(s);
    i.total_clips = s.buttons.size();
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
    i.timecode_display = format_timecode(s.timecode_hundredths);
    i.timecode_source = timecode_source_text(s.timecode_source);
    i.timecode_faulty = s.timecode_source != 0 && s.timecode_faulty;
    i.timecode_effective_source = (i.timecode_faulty && s.timecode_fallback_to_system) ? "SYS" : i.timecode_source;
    i.timecode_color_hex = s.timecode_color_hex;
    i.ltc_locked = s.ltc_locked;
    i.gang_members_use_gang_color = s.gang_members_use_gang_color;
    return i;
}

SessionInfo get_session_info(const StateHandle& h) {
    auto g = h.lock();
    return state_to_session_info(*g);
}

Value to_json(const qb::GangData& gang) {
    Value v = Value::object();
    v.set("id", gang.id);
    v.set("name", gang.name);
    Value members = Value::array();
    for (const auto& m : gang.members) {
        Value o = Value::object();
        o.set("button_idx", Value(m.button_idx));
        o.set("output_letter", Value(m.output_letter));
        members.push_back(std::move(o));
    }
    v.set("members", std::move(members));
    v.set("color", rgb_value(gang.color));
    v.set("custom_color_hex", opt_text(gang.custom_color_hex));
    return sorted_keys(std::move(v));
}

Value to_json(const qp::PlaylistData& p) {
    Value v = Value::object();
    v.set("id", Value(static_cast<std::uint64_t>(p.id)));
    v.set("name", p.name);
    Value tracks = Value::array();
    for (const auto& t : p.tracks) {
        // A track that is not valid text cannot be a JSON string: the conversion fails.
        if (!json::is_valid_utf8(t.native())) throw std::runtime_error("path contains invalid UTF-8 characters");
        tracks.push_back(Value(t.native()));
    }
    v.set("tracks", std::move(tracks));
    v.set("mode", std::string(json::enum_text(p.mode)));
    v.set("crossfade_secs", f32_value(p.crossfade_secs));
    v.set("on_replay", std::string(json::enum_text(p.on_replay)));
    v.set("color", rgb_value(p.color));
    v.set("custom_color_hex", opt_text(p.custom_color_hex));
    return sorted_keys(std::move(v));
}

Value to_json(const SessionInfo& i) {
    Value v = Value::object();
    v.set("project_id", Value(i.project_id));
    v.set("project_ref", i.project_ref);
    v.set("project_name", i.project_name);
    v.set("current_page", Value(static_cast<std::uint64_t>(i.current_page)));
    v.set("total_pages", Value(static_cast<std::uint64_t>(i.total_pages)));
    v.set("buttons_per_page", Value(static_cast<std::uint64_t>(i.buttons_per_page)));
    v.set("total_clips", Value(static_cast<std::uint64_t>(i.total_clips)));
    v.set("layout", i.layout);
    v.set("custom_layout_cols", Value(static_cast<std::uint64_t>(i.custom_layout_cols)));
    v.set("custom_layout_rows", Value(static_cast<std::uint64_t>(i.custom_layout_rows)));
    Value layouts = Value::array();
    for (const auto& c : i.custom_layouts) {
        Value o = Value::object();
        o.set("name", c.name);
        o.set("cols", Value(static_cast<std::uint64_t>(c.cols)));
        o.set("rows", Value(static_cast<std::uint64_t>(c.rows)));
        layouts.push_back(std::move(o));
    }
    v.set("custom_layouts", std::move(layouts));
    v.set("active_custom_layout", Value(static_cast<std::uint64_t>(i.active_custom_layout)));
    v.set("ui_orientation", i.ui_orientation);
    v.set("monitor_is_portrait", i.monitor_is_portrait);
    v.set("cart_mode", i.cart_mode);
    v.set("output_count", i.output_count);
    Value excl = Value::array();
    for (bool b : i.output_exclusive) excl.push_back(Value(b));
    v.set("output_exclusive", std::move(excl));
    Value modes = Value::array();
    for (const auto& m : i.output_exclusive_mode) modes.push_back(Value(m));
    v.set("output_exclusive_mode", std::move(modes));
    v.set("show_cart_strip", i.show_cart_strip);
    v.set("clips_fill_area", i.clips_fill_area);
    v.set("show_grid_lines", i.show_grid_lines);
    v.set("require_output_assignment", i.require_output_assignment);
    v.set("single_output_quick_fire_all", i.single_output_quick_fire_all);
    v.set("single_output_one_at_a_time", i.single_output_one_at_a_time);
    v.set("master_volume", f32_value(i.master_volume));
    Value playlists = Value::array();
    for (const auto& p : i.playlists) playlists.push_back(to_json(p));
    v.set("playlists", std::move(playlists));
    Value gangs = Value::array();
    for (const auto& g : i.gangs) gangs.push_back(to_json(g));
    v.set("gangs", std::move(gangs));
    v.set("timecode_display", i.timecode_display);
    v.set("timecode_source", i.timecode_source);
    v.set("timecode_effective_source", i.timecode_effective_source);
    v.set("timecode_color_hex", i.timecode_color_hex);
    v.set("timecode_faulty", i.timecode_faulty);
    v.set("ltc_locked", i.ltc_locked);
    v.set("gang_members_use_gang_color", i.gang_members_use_gang_color);
    return sorted_keys(std::move(v));
}

// ---- cart status ------------------------------------------------------------------------------

std::vector<std::string> cart_letters(bool single_output, std::size_t output_count) {
    if (single_output) return {"A"};
    std::vector<std::string> out;
    for (std::size_t i = 0; i < std::min<std::size_t>(output_count, 12); ++i) out.push_back(std::string(1, static_cast<char>('A' + i)));
    return out;
}

namespace {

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

CartStatusInfo empty_cart(const std::string& letter, const AppState& s) {
    CartStatusInfo c;
    c.letter = letter;
    c.is_iding = test_tone_on(s, letter);
    c.phase_label = "Idle";
    const std::size_t pos = letter.empty() ? 0 : static_cast<std::size_t>(letter[0] - 'A');
    if (pos < s.cart_descriptions.size()) c.description = s.cart_descriptions[pos];
    return c;
}

CartStatusInfo cart_to_status(AppState& s, const std::string& letter, const quibex_core::playback::ActiveCart& cart) {
    const qb::SoundButton& b = s.buttons.at(cart.button_idx);
    const auto& ps = cart.state;
    CartStatusInfo c;
    c.letter = letter;
    c.is_active = true;
    c.is_iding = test_tone_on(s, letter);
    c.button_index = cart.button_idx;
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

    const float speed = std::max(ps.speed, 0.01f);
    const float position = ps.paused ? ps.paused_at_secs : ps.media_elapsed_secs();
    const std::optional<float> end_pos = cart.out_point_secs;
    const bool has_loop = ps.loop_len_secs.has_value();
    const float loop_start = ps.loop_start_secs.value_or(0.0f);

    // The loop block that names the exit action and the label.
    const qb::LoopBlock* block = nullptr;
    if (b.editor_metadata && !b.editor_metadata->loop_blocks.empty()) {
        const auto& blocks = b.editor_metadata->loop_blocks;
        block = &blocks.front();
        if (cart.loop_block_id)
            for (const auto& l : blocks)
                if (l.id == *cart.loop_block_id) {
                    block = &l;
                    break;
                }
        std::string id = block->id;
        if (id.rfind("loop-", 0) == 0) id = id.substr(5);
        c.loop_label = id;
    }

    if (!has_loop) {
        if (auto rem = ps.time_remaining()) {
            const float remaining = secs_of(*rem);
            const float skipped = end_pos ? skipped_between(b.editor_metadata, position, *end_pos) : 0.0f;
            c.remaining_secs = std::max(remaining - skipped, 0.0f);
            c.is_warning = *c.remaining_secs > 0.0f && *c.remaining_secs < 5.0f;
        }
        c.phase_countdown_secs = c.remaining_secs;
    } else if (position >= loop_start) {
        c.in_loop = true;
        const float t = ps.seconds_to_loop_boundary().value_or(0.0f);
        const float loop_end = loop_start + *ps.loop_len_secs;
        float after = 0.0f, skipped = 0.0f;
        if (end_pos && *end_pos > loop_end) {
            after = *end_pos - loop_end;
            skipped = skipped_between(b.editor_metadata, loop_end, *end_pos);
        }
        c.remaining_secs = std::max(t + after - skipped, 0.0f);
        const std::string head = cart.exiting_loop ? "Exiting Loop" : "IN LOOP";
        c.phase_label = block ? head + " (" + exit_action_name(block->exit_action.kind) + ")" : head;
        c.phase_countdown_secs = ps.seconds_to_loop_boundary();
    } else {
        if (end_pos)
            c.remaining_secs =
                std::max(*end_pos - position - skipped_between(b.editor_metadata, position, *end_pos), 0.0f);
        c.phase_label = "Time to Loop";
        c.phase_countdown_secs = std::max((loop_start - position) / speed, 0.0f);
    }

    if (cart.playlist) {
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
            c.track_number = i + 1;
            if (i < n && run->play_order[i].has_filename()) c.current_track_name = lossy_text(run->play_order[i].filename());
            auto d = [&](const std::filesystem::path& t) -> float {
                auto it = run->known_durations.find(t);
                if (it != run->known_durations.end()) return secs_of(it->second);
                if (auto cached = s.db.get_cached_duration(t)) return static_cast<float>(*cached);
                return 0.0f;
            };
            float total = 0.0f;
            if (i < n) total = std::max(d(run->play_order[i]) - c.elapsed_secs, 0.0f);
            for (std::size_t j = i + 1; j < n; ++j) total += d(run->play_order[j]);
            c.playlist_remaining_secs = total;
        }
    }
    return c;
}

std::vector<CartStatusInfo> build_cart_status(AppState& s) {
    std::vector<CartStatusInfo> out;
    for (const auto& letter : cart_letters(s.single_output(), s.output_total())) {
        const std::size_t pos = static_cast<std::size_t>(letter[0] - 'A');
        const std::vector<quibex_core::playback::ActiveCart>* list = nullptr;
        if (pos == 0) list = &s.cart_a;
        else if (pos - 1 < s.exclusive_carts.size()) list = &s.exclusive_carts[pos - 1];
        if (!list || list->empty()) {
            out.push_back(empty_cart(letter, s));
            continue;
        }
        CartStatusInfo c = cart_to_status(s, letter, list->back());
        c.stack_count = list->size();
        if (list->size() >= 2) c.button_name += " +" + std::to_string(list->size() - 1);
        out.push_back(std::move(c));
    }
    return out;
}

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

Value to_json(const CartStatusInfo& c) {
    Value v = Value::object();
    v.set("letter", c.letter);
    v.set("is_active", c.is_active);
    v.set("is_iding", c.is_iding);
    v.set("button_index", opt_uint(c.button_index));
    v.set("button_name", c.button_name);
    v.set("color", rgb_value(c.color));
    v.set("elapsed_secs", f32_value(c.elapsed_secs));
    v.set("duration_secs", opt_f32(c.duration_secs));
    v.set("remaining_secs", opt_f32(c.remaining_secs));
    v.set("is_warning", c.is_warning);
    v.set("is_paused", c.is_paused);
    v.set("in_loop", c.in_loop);
    v.set("phase_label", c.phase_label);
    v.set("phase_countdown_secs", opt_f32(c.phase_countdown_secs));
    v.set("is_playlist", c.is_playlist);
    v.set("playlist_name", opt_text(c.playlist_name));
    v.set("track_number", opt_uint(c.track_number));
    v.set("track_total", opt_uint(c.track_total));
    v.set("current_track_name", opt_text(c.current_track_name));
    v.set("playlist_remaining_secs", opt_f32(c.playlist_remaining_secs));
    v.set("loop_label", opt_text(c.loop_label));
    v.set("stack_count", Value(static_cast<std::uint64_t>(c.stack_count)));
    v.set("description", c.description);
    v.set("gang_id", opt_text(c.gang_id));
    v.set("fire_gang_id", opt_text(c.fire_gang_id));
    v.set("stop_gang_id", opt_text(c.stop_gang_id));
    v.set("stop_output_letter", opt_uint(c.stop_output_letter));
    return sorted_keys(std::move(v));
}

}  // namespace velko_quibex::commands
