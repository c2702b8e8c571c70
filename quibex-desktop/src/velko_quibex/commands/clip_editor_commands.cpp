// The clip settings dialog's commands. Save takes the whole draft and walks its steps in the
// dialog's order, each step under a lock of its own, so that a refusal leaves the earlier steps
// applied exactly as a step-by-step save would. Files are decoded (loop snapping) with the lock
// released.
#include "velko_quibex/commands/clip_editor_commands.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/json/codec.hpp"
#include "quibex_core/state/edit_helpers.hpp"
#include "quibex_core/vocal_removal/stem_metadata.hpp"
#include "velko_quibex/commands/arguments.hpp"

namespace velko_quibex::commands {

namespace qb = quibex_core::button;
namespace json = quibex_core::json;
using json::Value;
using namespace arguments;

namespace {

const Error kOutOfRange{"button index out of range"};

// ---- argument readers ---------------------------------------------------------------------------
float finite_f32(const Value& a, const char* name) {
    const float v = f32_arg(a, name);
    if (!std::isfinite(v)) throw BadArgument(std::string("Argument ") + name + " must be a finite number");
    return v;
}

// An optional time: null for none. A number beyond a float's range is refused by the reader;
// a negative time is kept (the in and out points are refused by Save's own checks with their
// messages).
std::optional<float> opt_time(const Value& a, const char* name) {
    if (absent(a, name)) return std::nullopt;
    return f32_arg(a, name);
}

std::optional<float> opt_finite_time(const Value& a, const char* name) {
    if (absent(a, name)) return std::nullopt;
    return finite_f32(a, name);
}

Rgb rgb_arg(const Value& v, const char* name) {
    if (!v.is_array() || v.as_array().size() != 3)
        throw BadArgument(std::string("Argument ") + name + " must be a list of three numbers 0 to 255");
    Rgb out{};
    for (std::size_t i = 0; i < 3; ++i) out[i] = static_cast<std::uint8_t>(checked_integer(v.as_array()[i], name, 0, 255));
    return out;
}

const Value::Array& list_arg(const Value& a, const char* name) {
    const Value& v = need(a, name);
    if (!v.is_array()) throw BadArgument(std::string("Argument ") + name + " must be a list");
    return v.as_array();
}

// A list of records with a field table, read by their own codec (types and integer ranges
// checked there).
template <class T>
std::vector<T> records_arg(const Value& a, const char* name) {
    const Value& v = need(a, name);
    if (!v.is_array()) throw BadArgument(std::string("Argument ") + name + " must be a list");
    try {
        return json::from_json<std::vector<T>>(v.dump());
    } catch (const json::JsonError& e) {
        throw BadArgument(std::string("Argument ") + name + ": " + e.what());
    }
}

void require_finite(float v, const char* what) {
    if (!std::isfinite(v)) throw BadArgument(std::string(what) + " must be a finite number");
}

std::vector<qb::PrePostAction> actions_arg(const Value& a, const char* name) {
    std::vector<qb::PrePostAction> out;
    for (const Value& e : list_arg(a, name)) out.push_back(pre_post_action_from_json(e));
    return out;
}

// ---- Save's steps ---------------------------------------------------------------------------------

qb::RetriggerMode retrigger_from_text(const std::string& t) {
    if (t == "pause_resume") return qb::RetriggerMode::PauseResume;
    if (t == "restart") return qb::RetriggerMode::Restart;
    if (t == "ignore") return qb::RetriggerMode::Ignore;
    return qb::RetriggerMode::PlayStop;
}

qb::ClipPlaybackEditor& editing_data(qb::SoundButton& b) {
    if (!b.editor_metadata) b.editor_metadata = qb::ClipPlaybackEditor{};
    return *b.editor_metadata;
}

// Runs `f` on the slot under the lock when the index is in range; an index out of range is
// passed over (the steps that ignore it).
template <class F>
void on_slot(const StateHandle& h, std::size_t slot, F&& f) {
    auto g = h.lock();
    if (slot < g->buttons.size()) f(*g, g->buttons[slot]);
}

// A loop snapped to quiet samples at both ends: never before 0, never shorter than 1 ms, and
// unchanged when the snapped range would be empty or the loop is not a range at all.
void snap_loop(const std::string& file, qb::LoopBlock& loop) {
    if (!(loop.start_secs < loop.end_secs)) return;
    const float start = loop.start_secs, end = loop.end_secs;
    const float s = quibex_core::state::snap_to_zero_crossing(file, start).value_or(start);
    const float e = quibex_core::state::snap_to_zero_crossing(file, end).value_or(end);
    const float new_start = std::min(std::max(s, 0.0f), end - 0.001f);
    const float new_end = std::max(e, new_start + 0.001f);
    if (new_start < new_end) {
        loop.start_secs = new_start;
        loop.end_secs = new_end;
    }
}

// The draft argument: bounded in size, its lists and texts bounded as a record's are.
const Value& draft_arg(const Value& a) {
    static const Value kSample = Value::parse(R"({
        "name":"","color":[0,0,0],"custom_color_hex":null,"gradient_end_color":null,"quick_fire":false,
        "protected_from_stop_all":false,"gain":1.0,"speed":1.0,"fade_in_secs":0.0,"fade_out_secs":0.0,
        "shortcut":"","output":null,"retrigger_mode":"play_stop","in_secs":null,"out_secs":null,
        "loop_in_secs":null,"loop_out_secs":null,"selected_loop":null,"loops":[],"skip_in_secs":null,
        "skip_out_secs":null,"selected_skip":null,"skips":[],"markers":[],"pre_actions":[],"post_actions":[],
        "marker_rules":[],"timecode_cues":null})");
    note({"draft", ArgKind::Record, 0, 0, kMaxRecordBytes, kSample});
    const Value& v = need(a, "draft");
    if (v.dump().size() > kMaxRecordBytes)
        throw BadArgument("Argument draft is too large (at most " + std::to_string(kMaxRecordBytes) + " bytes)");
    check_record_value(v, "draft", "");
    return v;
}

}  // namespace

// ---- readers ----------------------------------------------------------------------------------------

qb::PrePostAction pre_post_action_from_json(const Value& v) {
    using A = qb::PrePostAction;
    if (v.is_string()) {
        if (v.as_string() == "stop_all") return A{A::StopAll{}};
        if (v.as_string() == "stop_all_crash") return A{A::StopAllCrash{}};
        throw BadArgument("Unknown action kind: " + v.as_string());
    }
    if (!v.is_object() || v.as_object().size() != 1) throw BadArgument("An action must be a kind text or a one-key object");
    const auto& [key, value] = *v.as_object().begin();
    auto text = [&]() -> std::string {
        if (!value.is_string()) throw BadArgument("Action " + key + " takes a text");
        return value.as_string();
    };
    auto number = [&](std::uint64_t hi) -> std::uint64_t { return checked_integer(value, key.c_str(), 0, hi); };
    constexpr auto kU64 = std::numeric_limits<std::uint64_t>::max();
    if (key == "stop_gang") return A{A::StopGang{text()}};
    if (key == "stop_output") return A{A::StopOutput{number(kU64)}};
    if (key == "fire_button") return A{A::FireButton{number(kU64)}};
    if (key == "fire_playlist") return A{A::FirePlaylist{static_cast<std::uint32_t>(number(UINT32_MAX))}};
    if (key == "fire_gang") return A{A::FireGang{text()}};
    if (key == "trigger_event") return A{A::TriggerEvent{text()}};
    if (key == "jump_to_marker") return A{A::JumpToMarker{text()}};
    if (key == "jump_to_marker_and_pause") return A{A::JumpToMarkerAndPause{text()}};
    throw BadArgument("Unknown action kind: " + key);
}

ClipSettingsDraft draft_from_json(const Value& v) {
    if (!v.is_object()) throw BadArgument("Argument draft must be an object");
    // The draft's fields are not arguments of the command: their reads go to a log of their own.
    ArgumentLog fields;
    ClipSettingsDraft d;
    d.name = text_arg(v, "name");
    d.color = rgb_arg(need(v, "color"), "color");
    d.custom_color_hex = opt_text_arg(v, "custom_color_hex");
    if (!absent(v, "gradient_end_color")) d.gradient_end_color = rgb_arg(need(v, "gradient_end_color"), "gradient_end_color");
    d.quick_fire = bool_arg(v, "quick_fire");
    d.protected_from_stop_all = bool_arg(v, "protected_from_stop_all");
    d.gain = finite_f32(v, "gain");
    d.speed = finite_f32(v, "speed");
    d.fade_in_secs = finite_f32(v, "fade_in_secs");
    d.fade_out_secs = finite_f32(v, "fade_out_secs");
    d.shortcut = text_arg(v, "shortcut");
    // Twelve outputs at most (A to L); an output past the project's count saves as none.
    if (!absent(v, "output")) d.output = int_arg_in<std::uint64_t>(v, "output", 0, 11);
    d.retrigger_mode = text_choice_arg(v, "retrigger_mode", enum_choices<qb::RetriggerMode>());
    d.in_secs = opt_time(v, "in_secs");
    d.out_secs = opt_time(v, "out_secs");
    d.loop_in_secs = opt_finite_time(v, "loop_in_secs");
    d.loop_out_secs = opt_finite_time(v, "loop_out_secs");
    d.selected_loop = opt_text_arg(v, "selected_loop");
    d.loops = records_arg<qb::LoopBlock>(v, "loops");
    for (const auto& l : d.loops) {
        require_finite(l.start_secs, "A loop's start");
        require_finite(l.end_secs, "A loop's end");
        require_finite(l.crossfade_secs, "A loop's crossfade");
    }
    d.skip_in_secs = opt_finite_time(v, "skip_in_secs");
    d.skip_out_secs = opt_finite_time(v, "skip_out_secs");
    d.selected_skip = opt_text_arg(v, "selected_skip");
    d.skips = records_arg<qb::SkipBlock>(v, "skips");
    for (const auto& s : d.skips) {
        require_finite(s.start_secs, "A skip's start");
        require_finite(s.end_secs, "A skip's end");
    }
    d.markers = records_arg<qb::PlaybackMarker>(v, "markers");
    for (const auto& m : d.markers) require_finite(m.position_secs, "A marker's position");
    d.actions.before = actions_arg(v, "pre_actions");
    d.actions.after = actions_arg(v, "post_actions");
    for (const Value& e : list_arg(v, "marker_rules")) {
        if (!e.is_object()) throw BadArgument("A marker trigger must be an object");
        qb::MarkerTriggerRule rule;
        rule.marker_id = text_arg(e, "marker_id");
        rule.action = pre_post_action_from_json(need(e, "action"));
        d.actions.marker_rules.push_back(std::move(rule));
    }
    if (!absent(v, "timecode_cues")) d.timecode_cues = records_arg<qb::TimecodeCue>(v, "timecode_cues");
    return d;
}

// ---- commands --------------------------------------------------------------------------------------

Outcome<Value> get_clip_editor_draft(const StateHandle& h, std::size_t slot) {
    auto g = h.lock();
    if (slot >= g->buttons.size()) return kOutOfRange;
    const qb::SoundButton& b = g->buttons[slot];
    Value v = Value::object();
    v.set("editor", b.editor_metadata ? Value::parse(json::to_json(*b.editor_metadata)) : Value());
    v.set("stem_metadata", b.stem_metadata ? Value::parse(json::to_json(*b.stem_metadata)) : Value());
    v.set("pre_post_actions", Value::parse(json::to_json(qb::pre_post_actions_from_chain(b.event_chain))));
    // The editor's timeline spans the whole file: the file's own length, not the part of it the
    // slot plays (that is the slot's duration, which In, Out and skips shorten).
    v.set("file_duration_secs", b.duration ? f32_value(std::chrono::duration<float>(*b.duration).count()) : Value());
    return v;
}

Done save_clip_settings(const StateHandle& h, std::size_t slot, ClipSettingsDraft d) {
    // Steps 2 to 6: the General tab's values.
    on_slot(h, slot, [&](AppState&, qb::SoundButton& b) { b.name = d.name; });
    on_slot(h, slot, [&](AppState&, qb::SoundButton& b) { b.color = d.color; });
    on_slot(h, slot, [&](AppState&, qb::SoundButton& b) { b.custom_color_hex = d.custom_color_hex; });
    on_slot(h, slot, [&](AppState&, qb::SoundButton& b) { b.gradient_end_color = d.gradient_end_color; });
    on_slot(h, slot, [&](AppState&, qb::SoundButton& b) { b.quick_fire = d.quick_fire; });
    (void)set_button_protected_from_stop_all(h, slot, d.protected_from_stop_all);
    // Steps 8 to 13: level, speed, fades, shortcut, output and retrigger mode.
    on_slot(h, slot, [&](AppState&, qb::SoundButton& b) { b.gain = std::clamp(d.gain, 0.1f, 4.0f); });
    on_slot(h, slot, [&](AppState&, qb::SoundButton& b) { editing_data(b).speed = std::clamp(d.speed, 0.1f, 2.0f); });
    (void)set_button_fades(h, slot, d.fade_in_secs, d.fade_out_secs);
    on_slot(h, slot, [&](AppState&, qb::SoundButton& b) {
        b.shortcut = d.shortcut.empty() ? std::nullopt : std::optional<std::string>(d.shortcut);
    });
    (void)set_button_output_letter(h, slot, d.output ? std::optional<std::size_t>(*d.output) : std::nullopt);
    (void)set_button_retrigger_mode(h, slot, retrigger_from_text(d.retrigger_mode));

    // Step 14: the in and out points, checked in this order.
    {
        auto g = h.lock();
        if (slot >= g->buttons.size()) return kOutOfRange;
        auto non_negative = [](float t) { return std::isfinite(t) && t >= 0.0f; };  // -0 counts as 0
        if (d.in_secs && !non_negative(*d.in_secs)) return Error{"In marker must be a non-negative number"};
        if (d.out_secs && !non_negative(*d.out_secs)) return Error{"Out marker must be a non-negative number"};
        if (d.in_secs && d.out_secs && !(*d.out_secs > *d.in_secs))
            return Error{"Out marker must be greater than in marker"};
        auto& ed = editing_data(g->buttons[slot]);
        ed.in_marker_secs = d.in_secs;
        ed.out_marker_secs = d.out_secs;
    }

    // Step 15: the loops, with the pending range applied to the selected loop (or made the first
    // loop), then snapped to quiet samples. The file is decoded with the lock released.
    std::vector<qb::LoopBlock> loops = d.loops;
    if (d.loop_in_secs && d.loop_out_secs) {
        if (d.selected_loop) {
            auto it = std::find_if(loops.begin(), loops.end(), [&](const qb::LoopBlock& l) { return l.id == *d.selected_loop; });
            if (it != loops.end()) {
                it->start_secs = *d.loop_in_secs;
                it->end_secs = *d.loop_out_secs;
            }
        } else if (loops.empty()) {
            qb::LoopBlock l;
            l.id = "loop-1";
            l.start_secs = *d.loop_in_secs;
            l.end_secs = *d.loop_out_secs;
            l.loop_count = 1;
            l.exit_action = qb::LoopExitAction::play_tail();
            l.crossfade_secs = 0.0f;
            loops.push_back(std::move(l));
        }
    }
    std::optional<std::string> file;
    {
        auto g = h.lock();
        if (slot >= g->buttons.size()) return kOutOfRange;
        if (g->buttons[slot].file_path) file = g->buttons[slot].file_path->string();
    }
    std::vector<qb::LoopBlock> snapped = loops;
    if (file)
        for (auto& l : snapped) snap_loop(*file, l);
    {
        auto g = h.lock();
        AppState& s = *g;
        if (slot >= s.buttons.size()) return kOutOfRange;
        std::set<std::string> kept;
        for (const auto& l : loops) kept.insert(l.id);
        auto stale = [&](const auto& entry) { return entry.first.first == slot && !kept.contains(entry.first.second); };
        std::erase_if(s.loop_xfade_cache, stale);
        std::erase_if(s.loop_pass_cache, stale);
        qb::SoundButton& b = s.buttons[slot];
        // Snapped against the file the slot held when the loops were read; a file swapped in
        // meanwhile keeps the loops as the operator set them.
        const bool same_file = b.file_path.has_value() == file.has_value() && (!file || b.file_path->string() == *file);
        editing_data(b).loop_blocks = same_file ? std::move(snapped) : std::move(loops);
    }

    // Step 16: the skips, the pending range applied the same way, sorted by start (stable).
    std::vector<qb::SkipBlock> skips = d.skips;
    if (d.skip_in_secs && d.skip_out_secs) {
        if (d.selected_skip) {
            auto it = std::find_if(skips.begin(), skips.end(), [&](const qb::SkipBlock& s) { return s.id == *d.selected_skip; });
            if (it != skips.end()) {
                it->start_secs = *d.skip_in_secs;
                it->end_secs = *d.skip_out_secs;
            }
        } else if (skips.empty()) {
            qb::SkipBlock s;
            s.id = "skip-1";
            s.start_secs = *d.skip_in_secs;
            s.end_secs = *d.skip_out_secs;
            skips.push_back(std::move(s));
        }
    }
    {
        auto g = h.lock();
        if (slot >= g->buttons.size()) return kOutOfRange;
        std::stable_sort(skips.begin(), skips.end(),
                         [](const qb::SkipBlock& a, const qb::SkipBlock& b) { return a.start_secs < b.start_secs; });
        editing_data(g->buttons[slot]).skip_blocks = std::move(skips);
    }

    // Step 17: the markers, with the in and out markers brought up to date.
    {
        auto g = h.lock();
        if (slot >= g->buttons.size()) return kOutOfRange;
        auto& markers = editing_data(g->buttons[slot]).markers;
        markers = d.markers;
        sync_editor_marker(markers, qb::MarkerKind::In, "editor_in", "In", d.in_secs);
        sync_editor_marker(markers, qb::MarkerKind::Out, "editor_out", "Out", d.out_secs);
    }

    // Step 18: the three action lists become the slot's event chain (none when all are empty).
    {
        auto g = h.lock();
        if (slot < g->buttons.size()) {
            g->buttons[slot].event_chain = qb::chain_from_pre_post_actions(d.actions);
            g->save_session();
        }
    }

    // Step 19: the cues that fire this slot, after every other cue of the project.
    if (d.timecode_cues) {
        auto g = h.lock();
        AppState& s = *g;
        if (slot >= s.buttons.size()) return kOutOfRange;
        std::vector<qb::TimecodeCue> cues;
        cues.reserve(s.timecode_cues.size() + d.timecode_cues->size());
        for (auto& c : s.timecode_cues) {
            auto f = c.action.get_if<qb::TimecodeCueAction::FireButton>();
            if (!(f && f->button_idx == slot)) cues.push_back(std::move(c));
        }
        for (auto& c : *d.timecode_cues) {
            c.action = qb::TimecodeCueAction::fire_button(slot);
            c.occurrences_done = 0;
            c.fired = false;
            cues.push_back(std::move(c));
        }
        s.timecode_cues = std::move(cues);
        s.save_session();
    }

    // Step 20: the preview of the slot ends and its draft is forgotten; the project is saved
    // when anything changed since.
    stop_editor_preview_for_button(h, slot);
    clear_editor_preview_draft(h, slot);
    save_session(h);
    return std::nullopt;
}

Outcome<ButtonInfo> set_button_output_number(const StateHandle& h, std::size_t slot, std::uint64_t number) {
    auto g = h.lock();
    AppState& s = *g;
    if (slot >= s.buttons.size()) return kOutOfRange;
    qb::SoundButton& b = s.buttons[slot];
    if (!b.output_letter) return Error{"clip has no output letter"};
    if (b.output_number != number) {
        const auto previous = b.output_number;
        for (std::size_t i = 0; i < s.buttons.size(); ++i) {
            if (i == slot || s.buttons[i].output_letter != b.output_letter || s.buttons[i].output_number != number) continue;
            s.buttons[i].output_number = previous;
            break;
        }
        b.output_number = number;
        s.save_session();
    }
    return button_to_info(s, slot);
}

void remove_midi_mapping(const StateHandle& h, const std::string& id) {
    auto g = h.lock();
    std::erase_if(g->midi_mappings, [&](const quibex_core::midi::MidiMapping& m) { return m.id == id; });
    g->save_session();
}

// ---- registration ------------------------------------------------------------------------------------

void register_clip_editor_commands(Registry& r, const StateHandle& handle) {
    const StateHandle h = handle;
    auto add = [&r](const char* name, Kind kind, std::function<Result(const Value&)> f) {
        add_checked(r, name, kind, std::move(f));
    };
    constexpr std::uint64_t kMaxSlot = quibex_core::database::kMaxSlotsPerProject;

    add("get_clip_editor_draft", Kind::Quick, [h](const Value& a) -> Result {
        auto o = get_clip_editor_draft(h, index_arg(a, "slot"));
        if (auto* e = std::get_if<Error>(&o)) return *e;
        return std::get<Value>(std::move(o));
    });
    // Decodes the clip around each loop end to snap it (with the lock released) and saves.
    add("save_clip_settings", Kind::Blocking, [h](const Value& a) -> Result {
        const auto slot = index_arg(a, "slot");
        if (auto e = save_clip_settings(h, slot, draft_from_json(draft_arg(a)))) return *e;
        return Value();
    });
    // A number from 1 to one past the most slots a project holds.
    add("set_button_output_number", Kind::Blocking, [h](const Value& a) -> Result {
        const auto slot = index_arg(a, "slot");
        auto o = set_button_output_number(h, slot, int_arg_in<std::uint64_t>(a, "number", 1, kMaxSlot + 1));
        if (auto* e = std::get_if<Error>(&o)) return *e;
        return to_json(std::get<ButtonInfo>(o));
    });
    add("remove_midi_mapping", Kind::Blocking, [h](const Value& a) -> Result {
        remove_midi_mapping(h, text_arg(a, "id"));
        return Value();
    });
}

}  // namespace velko_quibex::commands
