// Every command of the layer in the registry: its name, how it may be run, and how its JSON
// arguments become the function's arguments. Bad arguments give a clear error and change
// nothing.
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "quibex_json/codec.hpp"
#include "quibex_core/layout.hpp"
#include "velko_quibex/commands/arguments.hpp"
#include "velko_quibex/commands/audit_commands.hpp"
#include "velko_quibex/commands/clip_editor_commands.hpp"
#include "velko_quibex/commands/combined_commands.hpp"
#include "velko_quibex/commands/commands.hpp"
#include "velko_quibex/commands/database_repair_commands.hpp"
#include "velko_quibex/commands/import_commands.hpp"
#include "velko_quibex/commands/media_commands.hpp"
#include "velko_quibex/commands/menu_commands.hpp"
#include "velko_quibex/commands/project_commands.hpp"
#include "velko_quibex/commands/preferences_commands.hpp"
#include "velko_quibex/commands/playlist_gang_commands.hpp"
#include "velko_quibex/commands/pack_commands.hpp"
#include "velko_quibex/commands/spoton_commands.hpp"
#include "velko_quibex/commands/stems_commands.hpp"

namespace velko_quibex::commands {

namespace qb = quibex_core::button;
namespace qp = quibex_core::playlist;
namespace json = quibex_json;
using quibex_json::Value;
using namespace arguments;

namespace {

// The source a trigger is recorded with; absent: the command's own.
TriggerSource source_arg(const Value& a, TriggerSource fallback) {
    // Built on the first call, and C++ makes that first run thread-safe. A text's position in the
    // list equals the number of its TriggerSource, and the cast at the end of this function relies
    // on that, so the list must stay unsorted and without gaps.
    static const std::vector<std::string> texts = [] {
        std::vector<std::string> out;
        // The bound is the highest source number, inclusive, which gives ten texts. A source
        // numbered 10 would not be among the accepted texts until this bound is raised.
        for (std::uint8_t i = 0; i <= 9; ++i)
            out.emplace_back(quibex_core::state::trigger_source_text(static_cast<TriggerSource>(i)));
        return out;
    }();
    // An absent source is not an error: the empty optional leads to the fallback, which the
    // handlers below set to Ui for clicks and Reference for references.
    const auto text = opt_text_choice_arg(a, "source", texts);
    if (!text) return fallback;
    // Turns the text back into its number by position: the text at index 3 gives TriggerSource 3.
    // The lookup counts on the reader having let through one of these texts, since a failed find
    // would give 10, one past the last source.
    const auto at = std::find(texts.begin(), texts.end(), *text) - texts.begin();
    return static_cast<TriggerSource>(at);
}

// Turns a core function's outcome into a command's answer. An Error passes through untouched and
// conv never runs; otherwise conv makes the JSON. conv is a plain function pointer, which is why
// the small wrappers such as info_json exist: each names one to_json for one type.
template <class T>
Result answer(Outcome<T> o, Value (*conv)(const T&)) {
    if (auto* e = std::get_if<Error>(&o)) return *e;
    return conv(std::get<T>(o));
}
// A Done reads the other way round from a success flag: when it holds something, that is the
// error, and an empty one means the work was done. Success has nothing to report, so it answers a
// default Value.
Result answer(Done d) {
    if (d) return *d;
    return Value();
}

// A recorder armed: it is, whatever became of the save that keeps the chosen input, so the
// answer says both ({"armed": true, "save_error": null or why the choice is not in the file}).
Result armed_answer(Done d) {
    // A recorder that could not be armed answers its own error, and the save is not waited for
    // here. Registry::call does not wait for it either, because it skips the wait when the result
    // is an Error.
    if (d) return *d;
    // This takes the save ticket out of its place before Registry::call looks for it. If it were
    // left there, a failed save would replace the whole answer with an error, although the
    // recorder is armed. The wait can last up to the ten-second commit bound, so the commands
    // using this are registered as Blocking.
    const auto save_error = wait_for_own_save();
    Value out = Value::object();
    out.set("armed", Value(true));
    // Null covers two cases: the save was committed, or no save was queued at all. A text means
    // the choice is held in memory but is not confirmed in the file.
    out.set("save_error", save_error ? Value(*save_error) : Value(nullptr));
    return out;
}

// These three fix the argument type, so that answer can take them as function pointers.
Value info_json(const ButtonInfo& i) { return to_json(i); }
Value session_json(const SessionInfo& i) { return to_json(i); }
Value gang_json(const qb::GangData& g) { return to_json(g); }

Value delete_json(const DeleteProjectResult& r) {
    Value v = Value::object();
    v.set("session", to_json(r.session));
    v.set("deleted_files", Value(r.deleted_files));
    v.set("freed_bytes", Value(r.freed_bytes));
    v.set("kept_shared_files", Value(r.kept_shared_files));
    return v;
}

// For types that have a to_json returning a Value. An empty list answers an empty array, not null,
// so the caller can loop over it without a check.
template <class T>
Value list_json(const std::vector<T>& list) {
    Value a = Value::array();
    for (const auto& e : list) a.push_back(to_json(e));
    return a;
}

// Records with a field table, in their stored JSON form.
template <class T>
Value records_json(const std::vector<T>& list) {
    // Here to_json is the codec's, which writes JSON text. The text is parsed back into a Value so
    // that the array holds objects; pushing the text itself would give the page strings.
    Value a = Value::array();
    for (const auto& e : list) a.push_back(Value::parse(quibex_json::to_json(e)));
    return a;
}

// The normalisation methods the Import tab offers: peak amplitude or average loudness.
const std::vector<std::string> kNormalizationMethods = {"Peak", "Rms"};

// "loop" or "skip" (also 0 or 1, the codes the engine keeps).
PreviewBoundaryKind boundary_kind_arg(const Value& a, const char* name) {
    static const std::vector<std::string> texts = {"loop", "skip"};
    // A value that is present but not a string is tried as a code first. An absent value skips
    // this block and is left to the text reader below.
    if (const Value* v = a.find(name); v && !v->is_string()) {
        // The numeric path returns without reaching text_choice_arg, so it has to note the choice
        // itself.
        note(choice_read(name, texts));
        // 0 and 1 are cast directly. A 2, or a value that is no unsigned integer, falls through to
        // the text reader and is handled there like other unusable input.
        if (auto n = v->as_u64(); n && *n <= 1) return static_cast<PreviewBoundaryKind>(*n);
    }
    // Skip is simply what is left when the text is not "loop", which holds as long as the list has
    // two texts. A third one would need its own branch here.
    return text_choice_arg(a, name, texts) == "loop" ? PreviewBoundaryKind::Loop : PreviewBoundaryKind::Skip;
}

}  // namespace

// The handlers outlive this call, so they capture the state handle and the services by value. The
// reference to the registry is held by the add helper alone, which ends with this function.
// Registry::add replaces a command that is already stored under the same name, so names must stay
// distinct across these groups for both commands to exist.
void register_commands(Registry& r, StateHandle handle, Services services) {
    const StateHandle h = std::move(handle);
    const Services sv = std::move(services);
    // Registration goes through add_checked rather than straight to Registry::add, so a new
    // command in this function should use this helper too.
    auto add = [&r](const char* name, Kind kind, std::function<Result(const Value&)> f) {
        add_checked(r, name, kind, std::move(f));
    };
    // Registry::call runs the handler on the calling thread whatever its kind; the kind is there
    // for callers to ask through kind_of. Inside call one kind matters: a Stop is answered without
    // waiting for the disk, while the others wait up to ten seconds for a save they queued and
    // answer an error if it is not committed by then.
    const Kind Q = Kind::Quick, B = Kind::Blocking, S = Kind::Stop;
    // The reads a tab makes as one job, and switch_project (combined_commands.cpp).
    register_combined_commands(r, h, sv);
    // The clip grid's and clip card's commands (grid_commands.cpp).
    register_grid_commands(r, h, sv);
    // The media library's jobs (media_commands.cpp).
    register_media_commands(r, h, sv);
    // Audio file import into a slot (import_commands.cpp).
    register_import_commands(r, h, sv);
    // The slot and cart menus' own commands and the page's file picker (menu_commands.cpp).
    register_menu_commands(r, h);
    // Pack export and import (pack_commands.cpp).
    register_pack_commands(r, h, sv);
    // Packages of the older cart software (spoton_commands.cpp).
    register_spoton_commands(r, h, sv);
    // The projects dialog: create and rename (project_commands.cpp).
    register_project_commands(r, h, sv);
    // Its repair and recovery of the database file (database_repair_commands.cpp).
    register_database_repair_commands(r, h);
    // The audit log viewer: its filtered window and the exports (audit_commands.cpp).
    register_audit_commands(r, h);
    // The Preferences dialog's setters (preferences_commands.cpp).
    register_preferences_commands(r, h, sv);
    // The clip settings dialog's read, Save, "Slot:" swap and binding removal (clip_editor_commands.cpp).
    register_clip_editor_commands(r, h);
    // The playlist dialog's and the gang editor's commands (playlist_gang_commands.cpp).
    register_playlist_gang_commands(r, h, sv);
    // Stem separation: the queue, its views and the model check (stems_commands.cpp).
    register_stem_commands(r, h);

    // ---- records ---------------------------------------------------------------------------
    add("get_buttons", Q, [h](const Value&) -> Result { return list_json(get_buttons(h)); });
    add("get_session_info", Q, [h](const Value&) -> Result { return to_json(get_session_info(h)); });
    add("get_cart_status", Q, [h](const Value&) -> Result { return list_json(get_cart_status(h)); });
    add("get_all_active_carts", Q, [h](const Value&) -> Result { return list_json(get_all_active_carts(h)); });

    // ---- triggers and stops ------------------------------------------------------------------
    // A click on a playing clip's card stops it.
    add("play_or_stop_nonblocking_with_source", S, [h, sv](const Value& a) -> Result {
        // Registered as Stop although it can also start a clip, because the same click must be
        // able to silence one. As a Stop, its answer does not wait for a save.
        play_or_stop_nonblocking_with_source(h, sv, index_arg(a, "slot"), source_arg(a, TriggerSource::Ui));
        return Value();
    });
    add("stop_button_nonblocking_with_source", S, [h, sv](const Value& a) -> Result {
        stop_button_nonblocking_with_source(h, sv, index_arg(a, "slot"), source_arg(a, TriggerSource::Ui));
        return Value();
    });
    add("stop_all", S, [h](const Value&) -> Result {
        stop_all(h);
        return Value();
    });
    add("stop_all_force_nonblocking", S, [h, sv](const Value&) -> Result {
        stop_all_force_nonblocking(h, sv);
        return Value();
    });
    add("stop_output_force_nonblocking", S, [h, sv](const Value& a) -> Result {
        stop_output_force_nonblocking(h, sv, index_arg(a, "output"));
        return Value();
    });
    add("play_test_tone", Q, [h, sv](const Value& a) -> Result {
        play_test_tone(h, sv, index_arg(a, "output"));
        return Value();
    });
    add("stop_test_tone", Q, [h, sv](const Value&) -> Result {
        stop_test_tone(h, sv);
        return Value();
    });
    add("toggle_test_tone", Q, [h, sv](const Value& a) -> Result {
        toggle_test_tone(h, sv, index_arg(a, "output"));
        return Value();
    });
    add("play_bark", Q, [h, sv](const Value& a) -> Result {
        play_bark(h, sv, index_arg(a, "output"));
        return Value();
    });

    // ---- references --------------------------------------------------------------------------
    add("trigger_clip_ref_with_source", B, [h](const Value& a) -> Result {
        // The fallback differs from the click commands: a trigger without a source is recorded as
        // Reference. On success the caller gets the button's info.
        return answer(trigger_clip_ref_with_source(h, text_arg(a, "reference"), source_arg(a, TriggerSource::Reference)),
                      info_json);
    });
    // Every event reference stops: everything (EVN:000) or a gang.
    add("trigger_event_ref_with_source", S, [h](const Value& a) -> Result {
        // There is no payload here, so the one-argument answer is used: a default Value on
        // success, or the error.
        return answer(trigger_event_ref_with_source(h, text_arg(a, "reference"), source_arg(a, TriggerSource::Reference)));
    });
    add("trigger_gang_ref", B, [h](const Value& a) -> Result { return answer(trigger_gang_ref(h, text_arg(a, "reference"))); });
    add("switch_project_ref", B, [h](const Value& a) -> Result {
        return answer(switch_project_ref(h, text_arg(a, "reference")), session_json);
    });
    // A slot's key stops it while it plays; the start it may set off opens its file elsewhere.
    add("play_by_shortcut", S, [h](const Value& a) -> Result { return Value(play_by_shortcut(h, text_arg(a, "key"))); });

    // ---- slot editing -----------------------------------------------------------------------
    add("set_button_fades", Q, [h](const Value& a) -> Result {
        // The info answered is built from memory, but Registry::call hands it over after the
        // queued save is committed. If that save fails, the info is dropped and the caller gets
        // the error, while the change itself stays in memory to be written later. The same goes
        // for the other edits that queue a save.
        return answer(set_button_fades(h, index_arg(a, "slot"), f32_arg(a, "fade_in_secs"), f32_arg(a, "fade_out_secs")),
                      info_json);
    });
    add("set_active_clip_gain", Q, [h](const Value& a) -> Result {
        return answer(set_active_clip_gain(h, index_arg(a, "slot"), f32_arg(a, "gain")), info_json);
    });
    add("set_button_retrigger_mode", Q, [h](const Value& a) -> Result {
        // The accepted texts come from the enum type given to choice_arg, so no list of modes is
        // kept here.
        const auto mode = choice_arg<qb::RetriggerMode>(a, "mode");
        return answer(set_button_retrigger_mode(h, index_arg(a, "slot"), mode), info_json);
    });
    add("set_button_protected_from_stop_all", Q, [h](const Value& a) -> Result {
        return answer(set_button_protected_from_stop_all(h, index_arg(a, "slot"), bool_arg(a, "protected")), info_json);
    });
    add("clear_button", Q, [h](const Value& a) -> Result { return answer(clear_button(h, index_arg(a, "slot")), info_json); });
    add("clear_all_clips", B, [h](const Value&) -> Result {
        // A function that returns nothing can still fail: an exception thrown inside a handler is
        // caught by Registry::call and becomes an Error. This is why such handlers can answer a
        // plain Value without a check.
        clear_all_clips(h);
        return Value();
    });
    add("copy_button_data", Q, [h](const Value& a) -> Result {
        auto d = copy_button_data(h, index_arg(a, "slot"));
        // Nothing to copy is a normal result and answers a default Value, not an error, so the
        // caller has to check for it before using the answer.
        if (!d) return Value();
        return Value::parse(quibex_json::to_json(*d));
    });
    // A slot that cannot take a paste comes back as an Error with the reason, not as false.
    // Success carries no value.
    add("can_paste_to_slot", Q, [h](const Value& a) -> Result { return answer(can_paste_to_slot(h, index_arg(a, "slot"))); });
    add("paste_button_data", B, [h](const Value& a) -> Result {
        // Slot and data are read in statements of their own because C++ does not fix the order in
        // which function arguments are evaluated. This way a bad slot is reported before a bad
        // record. A record that cannot be read ends the command before paste_button_data is
        // entered.
        const auto slot = index_arg(a, "slot");
        auto data = record_arg<qb::ButtonData>(a, "data");
        return answer(paste_button_data(h, slot, std::move(data), bool_arg(a, "clip_only"),
                                        opt_f32_arg(a, "duration_secs")),
                      info_json);
    });
    // Like can_paste_to_slot, this is a check whose answer is the absence of an error.
    add("ensure_slot_not_reserved", Q,
        [h](const Value& a) -> Result { return answer(ensure_slot_not_reserved(h, index_arg(a, "slot"))); });
    add("set_button_output_letter", B, [h](const Value& a) -> Result {
        // An absent output reaches the setter as an empty optional. A misspelt key would look just
        // the same, which is why Registry::call refuses unknown argument names for the commands
        // that have an entry in its argument table.
        return answer(set_button_output_letter(h, index_arg(a, "slot"), opt_index_arg(a, "output")), info_json);
    });
    add("set_button_action_stop_all", B,
        [h](const Value& a) -> Result { return answer(set_button_action_stop_all(h, index_arg(a, "slot")), info_json); });
    add("set_button_action_fire_gang", B, [h](const Value& a) -> Result {
        return answer(set_button_action_fire_gang(h, index_arg(a, "slot"), text_arg(a, "gang_id"), text_arg(a, "gang_name")),
                      info_json);
    });
    add("set_button_action_stop_gang", B, [h](const Value& a) -> Result {
        return answer(set_button_action_stop_gang(h, index_arg(a, "slot"), text_arg(a, "gang_id"), text_arg(a, "gang_name")),
                      info_json);
    });
    add("set_button_action_stop_output", B, [h](const Value& a) -> Result {
        // Here the output is required, unlike in set_button_output_letter, where it may be left
        // out.
        return answer(set_button_action_stop_output(h, index_arg(a, "slot"), index_arg(a, "output")), info_json);
    });

    // ---- gangs and playlists ------------------------------------------------------------------
    add("create_gang", B, [h](const Value& a) -> Result {
        std::vector<qb::GangMember> members;
        // The list is read by hand below, not through a reader such as record_arg, so its kind and
        // size limit have to be noted by hand as well.
        note({"members", ArgKind::Record, 0, 0, kMaxRecordBytes, Value::array()});
        const Value& list = need(a, "members");
        // The type is checked before as_array is used, and the count before the first entry is
        // read, so an oversized list is refused without being walked. An empty list passes both
        // checks and is left to create_gang to judge.
        if (!list.is_array()) return Error{"Argument members must be a list"};
        if (list.as_array().size() > kMaxRecordListItems) return Error{"Argument members has too many entries"};
        // Each entry is treated as a small argument object of its own, so the usual index reader
        // applies to its two fields. The members gather in a local vector, and a bad entry ends
        // the command before create_gang runs, so no half-filled gang is made.
        for (const auto& m : list.as_array()) members.push_back({index_arg(m, "button_idx"), index_arg(m, "output_letter")});
        return answer(create_gang(h, text_arg(a, "name"), members), gang_json);
    });
    add("set_button_gang_id", B, [h](const Value& a) -> Result {
        return answer(set_button_gang_id(h, index_arg(a, "slot"), opt_text_arg(a, "gang_id")), info_json);
    });
    add("set_button_playlist_id", B, [h](const Value& a) -> Result {
        // Read first, so that a bad slot is reported before a bad playlist id. The id is optional
        // and, when absent, is passed on as an empty optional.
        const auto slot = index_arg(a, "slot");
        return answer(set_button_playlist_id(h, slot, opt_int_arg<std::uint32_t>(a, "playlist_id")), info_json);
    });
    add("set_playlist_mode", B, [h](const Value& a) -> Result {
        // The id and the mode are read in this order before the call, which fixes which of two bad
        // arguments is reported. The answer is the session info, not a single playlist.
        const auto id = int_arg<std::uint32_t>(a, "playlist_id");
        const auto mode = choice_arg<qp::PlaylistMode>(a, "mode");
        return answer(set_playlist_mode(h, id, mode), session_json);
    });
    add("set_playlist_replay_action", B, [h](const Value& a) -> Result {
        const auto id = int_arg<std::uint32_t>(a, "playlist_id");
        const auto act = choice_arg<qp::PlaylistReplayAction>(a, "action");
        return answer(set_playlist_replay_action(h, id, act), session_json);
    });
    add("clear_all_cart_assignments", B, [h](const Value&) -> Result {
        clear_all_cart_assignments(h);
        return Value();
    });

    // ---- layout and page -----------------------------------------------------------------------
    add("set_layout", B, [h](const Value& a) -> Result {
        // The accepted texts are taken from the Layout enum, and set_layout receives the chosen
        // text.
        set_layout(h, text_choice_arg(a, "layout", enum_choices<quibex_core::layout::Layout>()));
        return Value();
    });
    add("set_custom_layout", B, [h](const Value& a) -> Result {
        set_custom_layout(h, index_arg(a, "cols"), index_arg(a, "rows"));
        return Value();
    });
    add("select_custom_layout", B, [h](const Value& a) -> Result {
        select_custom_layout(h, index_arg(a, "index"));
        return Value();
    });
    add("set_page", Q, [h](const Value& a) -> Result {
        // Answers the page that set_page returns, not the one asked for, so the caller should show
        // the number in the answer.
        return Value(static_cast<std::uint64_t>(set_page(h, index_arg(a, "page"))));
    });

    // ---- projects ------------------------------------------------------------------------------
    add("list_projects", B, [h](const Value&) -> Result {
        Value out = Value::array();
        for (const auto& p : list_projects(h)) {
            Value o = Value::object();
            o.set("id", Value(p.id));
            o.set("slot", Value(static_cast<std::uint64_t>(p.slot)));
            o.set("project_ref", p.project_ref);
            o.set("name", p.name);
            o.set("asset_file_count", Value(p.asset_file_count));
            o.set("asset_bytes", Value(p.asset_bytes));
            out.push_back(std::move(o));
        }
        return out;
    });
    add("delete_project", B, [h](const Value& a) -> Result {
        // Both flags use the required reader, so the caller has to state whether to renumber and
        // whether to delete the media; nothing is assumed for a missing one.
        return answer(delete_project(h, i64_arg(a, "project_id"), bool_arg(a, "renumber"), bool_arg(a, "delete_media")),
                      delete_json);
    });
    add("save_session", B, [h](const Value&) -> Result {
        save_session(h);
        return Value();
    });
    add("finalize_session", B, [h](const Value& a) -> Result {
        finalize_session(h, text_arg(a, "reason"));
        return Value();
    });

    // ---- preferences ---------------------------------------------------------------------------
    add("get_preferences", B, [h](const Value&) -> Result { return get_preferences(h); });
    add("set_import_settings", B, [h](const Value& a) -> Result {
        // Declarators in one declaration are evaluated from left to right, so the fade-in is read
        // before the fade-out.
        const float in = f32_arg(a, "default_fade_in_secs"), out = f32_arg(a, "default_fade_out_secs");
        // JSON has no NaN or infinity, but it can hold a number such as 1e39, which lies beyond
        // the float range of about 3.4e38. The check comes before the setter, so a refused value
        // leaves the settings as they were.
        if (!std::isfinite(in) || !std::isfinite(out)) return Error{"Fade times must be finite numbers"};
        // The remaining arguments are read while this call is being prepared. If one is bad, the
        // exception leaves before the setter is entered, so the settings are not changed in part.
        set_import_settings(h, bool_arg(a, "auto_apply_default_fades"), in, out, bool_arg(a, "auto_apply_normalization"),
                            text_choice_arg(a, "normalization_method", kNormalizationMethods));
        return Value();
    });
    add("set_import_copy_mode", B, [h](const Value& a) -> Result {
        set_import_copy_mode(h, text_choice_arg(a, "mode", {"never", "always_copy", "ask_each_time"}));
        return Value();
    });
    add("set_non_wav_import_action", B, [h](const Value& a) -> Result {
        set_non_wav_import_action(h, text_choice_arg(a, "action", {"ask", "always_convert", "leave_as_native"}));
        return Value();
    });
    add("set_truncate_button_names", B, [h](const Value& a) -> Result {
        set_truncate_button_names(h, bool_arg(a, "enabled"));
        return Value();
    });
    add("set_streamdeck_text_effect", B, [h](const Value& a) -> Result {
        set_streamdeck_text_effect(h, text_choice_arg(a, "effect", {"truncate", "scroll", "bounce"}));
        return Value();
    });
    add("set_streamdeck_exit_logo", B, [h](const Value& a) -> Result {
        set_streamdeck_exit_logo(h, opt_path_arg(a, "path"));
        return Value();
    });
    add("set_timecode_preferences", B, [h](const Value& a) -> Result {
        const float rate = f32_arg(a, "frame_rate");
        // The rate is checked before the other arguments are read, so a rate that is not finite is
        // the problem reported even when others are bad too.
        if (!std::isfinite(rate)) return Error{"Frame rate must be a finite number"};
        // A signed 32-bit offset; the setter keeps it within a day either way.
        const auto off = int_arg<std::int32_t>(a, "offset_hundredths");
        set_timecode_preferences(h, text_choice_arg(a, "source", {"SystemClock", "Midi", "Ltc"}), off, bool_arg(a, "fallback_to_system"),
                                 text_arg(a, "color_hex"), rate);
        return Value();
    });
    add("set_timecode_device_config", B, [h](const Value& a) -> Result {
        // Both device names are optional and reach the setter as empty optionals when left out;
        // the input mode must be given.
        set_timecode_device_config(h, opt_text_arg(a, "ltc_device_name"), text_choice_arg(a, "ltc_input_mode", {"Audio", "Serial"}),
                                   opt_text_arg(a, "mtc_port_name"));
        return Value();
    });
    add("set_app_data_dir", B, [h](const Value& a) -> Result {
        // Unwrapped by hand because the success value is a plain string, for which there is no
        // converter to pass to answer.
        auto o = set_app_data_dir(h, path_arg(a, "folder"));
        if (auto* e = std::get_if<Error>(&o)) return *e;
        return Value(std::get<std::string>(o));
    });

    // ---- status --------------------------------------------------------------------------------
    add("get_ai_split_status", Q, [h](const Value&) -> Result { return get_ai_split_status(h); });
    add("get_conversion_status", Q, [h](const Value&) -> Result { return get_conversion_status(h); });
    // Runs pgrep and pkill and waits up to two seconds for the application to go.
    add("kill_elgato", B, [h](const Value&) -> Result { return Value(kill_elgato::kill_elgato(h)); });
    add("set_lock_out_mode", B, [h](const Value& a) -> Result {
        set_lock_out_mode(h, choice_arg<quibex_core::global_settings::LockOutMode>(a, "mode"));
        return Value();
    });
    add("get_streamdeck_status", Q, [h](const Value&) -> Result {
        // The pair is answered as an array of two, so the page must read it by position: connected
        // first, app second. Swapping the pushes would swap their meaning without an error.
        auto [connected, app] = get_streamdeck_status(h);
        Value v = Value::array();
        v.push_back(Value(connected));
        v.push_back(Value(app));
        return v;
    });

    // ---- clip editor preview -------------------------------------------------------------------
    add("get_editor_preview_status", Q, [h](const Value&) -> Result { return get_editor_preview_status(h); });
    add("set_editor_preview_draft", Q, [h](const Value& a) -> Result {
        // The four marks are optional, and an absent one is passed on as an empty optional. The
        // start position is required.
        set_editor_preview_draft(h, index_arg(a, "slot"), opt_f32_arg(a, "in_secs"), opt_f32_arg(a, "out_secs"),
                                 opt_f32_arg(a, "loop_start_secs"), opt_f32_arg(a, "loop_end_secs"),
                                 f32_arg(a, "start_secs"));
        return Value();
    });
    add("clear_editor_preview_draft", Q, [h](const Value& a) -> Result {
        clear_editor_preview_draft(h, index_arg(a, "slot"));
        return Value();
    });
    add("stop_editor_preview_for_button", Q, [h](const Value& a) -> Result {
        stop_editor_preview_for_button(h, index_arg(a, "slot"));
        return Value();
    });
    // Starting a preview opens and decodes the file under the lock.
    add("set_editor_preview_playing", B, [h](const Value& a) -> Result {
        const auto slot = index_arg(a, "slot");
        set_editor_preview_playing(h, slot, bool_arg(a, "playing"));
        return Value();
    });
    add("play_editor_preview_boundary", B, [h](const Value& a) -> Result {
        // Read in order, so a missing argument is reported first to last.
        const auto slot = index_arg(a, "slot");
        // One declaration evaluates its parts from left to right, so these four are read in the
        // order written. The kind is read inside the call below, after them, and so is reported
        // last.
        const float t0 = f32_arg(a, "lead_in_start_secs"), t1 = f32_arg(a, "boundary_secs");
        const float t2 = f32_arg(a, "jump_target_secs"), t3 = f32_arg(a, "lead_out_end_secs");
        play_editor_preview_boundary(h, slot, t0, t1, t2, t3, boundary_kind_arg(a, "kind"));
        return Value();
    });
    // Works on the list it is given and answers the changed list; takes no lock.
    add("sync_editor_marker", Q, [](const Value& a) -> Result {
        // The markers are a local copy parsed from the arguments, and the handler captures no
        // state handle. The change therefore exists in the answer alone, and the caller must keep
        // the returned list. An absent time is passed on as an empty optional.
        auto markers = record_arg<std::vector<qb::PlaybackMarker>>(a, "markers");
        const auto kind = choice_arg<qb::MarkerKind>(a, "kind");
        const std::string id = text_arg(a, "id");
        const std::string label = text_arg(a, "label");
        sync_editor_marker(markers, kind, id, label, opt_f32_arg(a, "time_secs"));
        return records_json(markers);
    });

    // ---- media -----------------------------------------------------------------------------------
    add("queue_conversion", Q, [h, sv](const Value& a) -> Result {
        queue_conversion(h, sv, index_arg(a, "slot"), path_arg(a, "path"));
        return Value();
    });
    add("get_missing_media", B, [h](const Value&) -> Result { return get_missing_media(h); });
    add("reveal_file", B, [sv](const Value& a) -> Result { return reveal_file(sv, path_arg(a, "path")); });

    // ---- devices, recording and MIDI learn ------------------------------------------------------
    add("get_device_config", Q, [h](const Value&) -> Result { return get_device_config(h); });
    add("get_audio_devices", B, [h](const Value&) -> Result { return list_json(get_audio_devices(h)); });
    add("get_multichannel_devices", B, [h](const Value&) -> Result {
        // The lock lasts for this one statement, so the device query below runs without holding up
        // other users of the state. Without a host the answer is an empty list, not an error.
        auto host = h.lock()->host;
        return list_json(host ? get_multichannel_devices(*host) : std::vector<DeviceInfo>{});
    });
    add("get_audio_input_devices", B, [h](const Value&) -> Result {
        // The same pattern as for the multichannel devices: fetch the host under the lock, then
        // query without it.
        auto host = h.lock()->host;
        return list_json(host ? get_audio_input_devices(*host) : std::vector<DeviceInfo>{});
    });
    add("get_serial_ports", B, [sv](const Value&) -> Result {
        Value out = Value::array();
        // The services may supply their own port lister, and the built-in one is used when they do
        // not. The list is a temporary that belongs to this loop, so its strings can be moved out.
        for (auto& p : sv.serial_ports ? sv.serial_ports() : get_serial_ports()) out.push_back(Value(std::move(p)));
        return out;
    });
    add("set_audio_backend", B, [h](const Value& a) -> Result {
        set_audio_backend(h, text_choice_arg(a, "mode", enum_choices<quibex_core::global_settings::AudioBackend>()),
                          opt_text_arg(a, "device_name"));
        return Value();
    });
    add("set_cart_asio_channel_offset", B, [h](const Value& a) -> Result {
        set_cart_asio_channel_offset(h, index_arg(a, "output"), u64_arg(a, "offset"));
        return Value();
    });
    add("check_missing_devices", B, [h, sv](const Value&) -> Result { return list_json(check_missing_devices(h, sv)); });
    add("cancel_recording", B, [h](const Value& a) -> Result {
        // The slot may be left out, in which case cancel_recording gets an empty optional.
        cancel_recording(h, opt_index_arg(a, "slot"));
        return Value();
    });
    add("start_recording_monitor", B, [h, sv](const Value& a) -> Result {
        // The slot is read ahead of the call so that a bad slot is reported before a bad input
        // device.
        const auto slot = index_arg(a, "slot");
        return armed_answer(start_recording_monitor(h, sv, slot, opt_text_arg(a, "input_device")));
    });
    add("switch_recording_input", B, [h, sv](const Value& a) -> Result {
        const auto slot = index_arg(a, "slot");
        return armed_answer(switch_recording_input(h, sv, slot, opt_text_arg(a, "input_device")));
    });
    // It makes the take's file: it may wait on the disk.
    add("start_recording", B, [h](const Value&) -> Result { return answer(start_recording(h)); });
    add("stop_recording", Q, [h](const Value&) -> Result { return answer(stop_recording(h)); });
    add("get_record_input_gain", Q, [h](const Value&) -> Result { return Value(get_record_input_gain(h)); });
    add("get_record_count_in", Q, [h](const Value&) -> Result { return Value(get_record_count_in(h)); });
    add("set_record_input_gain", B,
        [h](const Value& a) -> Result { return answer(set_record_input_gain(h, f32_arg(a, "gain"))); });
    add("set_record_count_in", B, [h](const Value& a) -> Result {
        set_record_count_in(h, bool_arg(a, "on"));
        return Value();
    });
    add("clear_recording_error", Q, [h](const Value&) -> Result {
        clear_recording_error(h);
        return Value();
    });
    add("get_record_input_device", Q, [h](const Value&) -> Result {
        auto d = get_record_input_device(h);
        // No chosen device answers a default Value, which keeps it distinct from a device whose
        // name is an empty text.
        return d ? Value(*d) : Value();
    });
    add("start_midi_learn_button", Q,
        [h](const Value& a) -> Result { return answer(start_midi_learn_button(h, index_arg(a, "slot"))); });
    add("cancel_midi_learn_rebind", Q, [h](const Value&) -> Result {
        cancel_midi_learn_rebind(h);
        return Value();
    });
    add("cancel_midi_learn", Q, [h](const Value&) -> Result {
        cancel_midi_learn(h);
        return Value();
    });
    add("confirm_midi_learn_rebind", B, [h](const Value&) -> Result { return answer(confirm_midi_learn_rebind(h)); });
    add("get_midi_mappings", B, [h](const Value&) -> Result { return records_json(get_midi_mappings(h)); });
    add("get_button_timecode_cues", B,
        [h](const Value& a) -> Result { return records_json(get_button_timecode_cues(h, index_arg(a, "slot"))); });
    add("normalize_button_gain", B, [h](const Value& a) -> Result {
        // The method is optional here, while set_import_settings requires one; both accept the
        // same two texts.
        auto o = normalize_button_gain(h, index_arg(a, "slot"), opt_text_choice_arg(a, "method", kNormalizationMethods));
        if (auto* e = std::get_if<Error>(&o)) return *e;
        return to_json(std::get<NormalizeGainResult>(o));
    });
    add("get_button_waveform", B, [h](const Value& a) -> Result {
        // The answer holds one number per bin.
        auto o = get_button_waveform(h, index_arg(a, "slot"), int_arg_in<std::size_t>(a, "bins", 0, kMaxWaveformBins));
        if (auto* e = std::get_if<Error>(&o)) return *e;
        Value out = Value::array();
        for (float p : std::get<std::vector<float>>(o)) out.push_back(Value(p));
        return out;
    });
    add("scan_missing_durations", Kind::LongJob, [h, sv](const Value&) -> Result {
        // The answer comes once this returns, because Registry::call runs the handler directly, so
        // the caller's thread is busy for the whole scan.
        scan_missing_durations(h, sv);
        return Value();
    });
    add("refresh_media_presence", Kind::LongJob, [h, sv](const Value&) -> Result {
        refresh_media_presence(h, sv);
        return Value();
    });
    add("set_midi_mappings", B, [h](const Value& a) -> Result {
        // The whole list is read before the setter runs, so one unreadable entry leaves the
        // current mappings in place.
        auto list = record_arg<std::vector<quibex_core::midi::MidiMapping>>(a, "mappings");
        set_midi_mappings(h, std::move(list));
        return Value();
    });

    // The commands that take records or lists: their arguments may run to megabytes, every
    // other command's fit in a few kilobytes.
    for (const char* name : {"add_tracks_to_playlist", "consolidate_duplicate_group", "create_gang",
                             "delete_orphaned_files", "import_spoton_pkg", "list_folder", "paste_button_data", "save_clip_settings",
                             "set_gang_color", "set_midi_mappings", "set_playlist_color", "sync_editor_marker"})
        r.allow_large_arguments(name);
}

}  // namespace velko_quibex::commands
