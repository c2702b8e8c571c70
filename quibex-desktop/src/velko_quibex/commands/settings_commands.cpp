// Preferences, status getters, the clip editor preview, media, device configuration,
// recording and MIDI learn.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iostream>
#include <set>
#include <system_error>

#include "quibex_core/file_identity.hpp"
#include "quibex_json/codec.hpp"
#include "quibex_core/media_scan/media_scan.hpp"
#include "quibex_core/media_scan/references.hpp"
#include "quibex_core/replace_file.hpp"
#include "velko_quibex/commands/commands.hpp"

namespace velko_quibex::commands {

namespace qb = quibex_core::button;
namespace qg = quibex_core::global_settings;
namespace qs = quibex_core::state;
namespace fs = std::filesystem;
using quibex_json::Value;

namespace {
// Gives a default Value when the text is absent, so callers can set the key either way and the
// reader of the object always finds it.
Value opt_text(const std::optional<std::string>& v) { return v ? Value(*v) : Value(); }
// Indexed by note number modulo 12, so the order matters: C must stay at 0 for the octave
// reckoning in confirm_midi_learn_rebind to agree.
const char* const kNoteNames[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
}  // namespace

// ---- preferences -------------------------------------------------------------------------------

Value get_preferences(const StateHandle& h) {
    // The lock is held until the object is complete, so the values belong to one moment. The
    // reference below is only good while this guard lives.
    auto g = h.lock();
    const AppState& s = *g;
    Value v = Value::object();
    v.set("auto_apply_default_fades", s.auto_apply_default_fades);
    v.set("default_fade_in_secs", f32_value(s.default_fade_in_secs));
    v.set("default_fade_out_secs", f32_value(s.default_fade_out_secs));
    v.set("auto_apply_normalization", s.auto_apply_normalization);
    v.set("normalization_method", s.normalization_method);
    // The words are those set_non_wav_import_action accepts, so a value read here can be sent back
    // unchanged. A new enum value without a branch would show as "ask".
    const char* nw = s.non_wav_import_action == qb::NonWavImportAction::AlwaysConvert  ? "always_convert"
                     : s.non_wav_import_action == qb::NonWavImportAction::LeaveAsNative ? "leave_as_native"
                                                                                        : "ask";
    v.set("non_wav_import_action", nw);
    v.set("lock_out_mode", std::string(quibex_json::enum_text(s.lock_out_mode)));
    // Stored as a number: 1 is Landscape, 2 is Portrait, and any other number reads as Auto.
    v.set("ui_orientation", s.ui_orientation == 1 ? "Landscape" : s.ui_orientation == 2 ? "Portrait" : "Auto");
    Value desc = Value::array();
    for (const auto& d : s.cart_descriptions) desc.push_back(Value(d));
    v.set("cart_descriptions", std::move(desc));
    Value excl = Value::array();
    for (bool b : s.output_exclusive) excl.push_back(Value(b));
    v.set("output_exclusive", std::move(excl));
    Value modes = Value::array();
    for (auto m : s.output_exclusive_mode)
        modes.push_back(Value(m == qb::OutputExclusiveMode::CrashStop ? "CrashStop" : "Stop"));
    v.set("output_exclusive_mode", std::move(modes));
    v.set("show_cart_strip", s.show_cart_strip);
    v.set("clips_fill_area", s.clips_fill_area);
    v.set("show_grid_lines", s.show_grid_lines);
    v.set("require_output_assignment", s.require_output_assignment);
    v.set("single_output_quick_fire_all", s.single_output_quick_fire_all);
    v.set("single_output_one_at_a_time", s.single_output_one_at_a_time);
    v.set("truncate_button_names", s.truncate_button_names);
    v.set("gang_members_use_gang_color", s.gang_members_use_gang_color);
    v.set("streamdeck_text_effect", s.streamdeck_text_effect);
    v.set("streamdeck_exit_logo_path", opt_text(s.streamdeck_exit_logo_path));
    v.set("vocal_separation_engine", s.vocal_separation_engine);
    // A fixed text, not read from the state: no setting changes it.
    v.set("vocal_separation_model", "htdemucs_ort_v1");
    // The count goes through normalize_stem_count on the way out, so the number shown can differ
    // from the one stored.
    v.set("vocal_separation_stems", Value(static_cast<std::uint64_t>(quibex_core::button::normalize_stem_count(s.vocal_separation_stems))));
    // Mirrors the coding in set_timecode_preferences: 2 is Ltc, 1 is Midi, the rest is the system
    // clock. Both places must change together.
    v.set("timecode_source", s.timecode_source == 2 ? "Ltc" : s.timecode_source == 1 ? "Midi" : "SystemClock");
    v.set("timecode_frame_rate", f32_value(s.timecode_frame_rate));
    // Signed, unlike the counts and ports below, because the offset may be negative.
    v.set("timecode_offset_hundredths", Value(static_cast<std::int64_t>(s.timecode_offset_hundredths)));
    v.set("timecode_fallback_to_system", s.timecode_fallback_to_system);
    v.set("timecode_color_hex", s.timecode_color_hex);
    v.set("ltc_input_mode", std::string(qs::ltc_input_mode_text(s.ltc_input_mode)));
    v.set("selected_ltc_device_name", opt_text(s.selected_ltc_device_name));
    v.set("selected_mtc_port_name", opt_text(s.selected_mtc_port_name));
    v.set("ltc_locked", s.ltc_locked);
    v.set("time_display_resolution", std::string(quibex_json::enum_text(s.time_display_resolution)));
    v.set("app_data_dir", lossy_text(s.data_dir));
    v.set("selected_midi_input_port", opt_text(s.selected_midi_input_port));
    v.set("audit_retention_limit", Value(static_cast<std::uint64_t>(s.audit_retention_limit)));
    v.set("debounce_ms", Value(static_cast<std::uint64_t>(s.debounce_ms)));
    v.set("web_api_port", Value(static_cast<std::uint64_t>(s.web_api_port)));
    v.set("osc_port", Value(static_cast<std::uint64_t>(s.osc_port)));
    v.set("streamdeck_brightness", Value(static_cast<std::uint64_t>(s.streamdeck_brightness)));
    v.set("streamdeck_text_animation_ms", Value(static_cast<std::uint64_t>(s.streamdeck_text_animation_ms)));
    v.set("streamdeck_orientation_degrees", Value(static_cast<std::uint64_t>(s.streamdeck_orientation_degrees)));
    v.set("streamdeck_latch_pages", s.streamdeck_latch_pages);
    v.set("streamdeck_show_page_turn_buttons", s.streamdeck_show_page_turn_buttons);
    v.set("streamdeck_match_layout_on_connect", s.streamdeck_match_layout_on_connect);
    v.set("always_fullscreen_on_load", s.always_fullscreen_on_load);
    v.set("large_menus", s.large_menus);
    v.set("audio_buffer_ms", Value(static_cast<std::uint64_t>(s.settings.audio_buffer_ms)));
    v.set("ltc_input_gain", f32_value(s.ltc_input_gain));
    v.set("ltc_detected_fps", f32_value(s.ltc_detected_fps));
    v.set("ltc_input_level", f32_value(s.ltc_input_level));
    return v;
}

void set_import_settings(const StateHandle& h, bool auto_fades, float fade_in, float fade_out, bool auto_normalize,
                         const std::string& method) {
    // The five values change under one hold of the lock, so no reader that takes it sees the new
    // fade times with the old switches. The save is asked for before the lock is let go.
    auto g = h.lock();
    g->auto_apply_default_fades = auto_fades;
    g->default_fade_in_secs = fade_in;
    g->default_fade_out_secs = fade_out;
    g->auto_apply_normalization = auto_normalize;
    g->normalization_method = method;
    g->save_session();
}

void set_import_copy_mode(const StateHandle& h, const std::string& mode) {
    // Only the two exact words choose a fixed behaviour; any other text, an empty one included,
    // falls back to asking each time.
    const auto m = mode == "never"         ? qg::ImportCopyMode::Never
                   : mode == "always_copy" ? qg::ImportCopyMode::AlwaysCopy
                                           : qg::ImportCopyMode::AskEachTime;
    auto g = h.lock();
    // Choosing the mode already in force ends here, without a save.
    if (g->settings.import_copy_to_library == m) return;
    g->settings.import_copy_to_library = m;
    // Through the save, so that a save still queued with the old value cannot land after it.
    g->save_session();
}

void set_non_wav_import_action(const StateHandle& h, const std::string& action) {
    auto g = h.lock();
    // Unknown text becomes Ask, the choice that converts nothing without a question.
    g->non_wav_import_action = action == "always_convert"    ? qb::NonWavImportAction::AlwaysConvert
                               : action == "leave_as_native" ? qb::NonWavImportAction::LeaveAsNative
                                                             : qb::NonWavImportAction::Ask;
    g->save_session();
}

void set_truncate_button_names(const StateHandle& h, bool on) {
    auto g = h.lock();
    g->truncate_button_names = on;
    g->save_session();
}

void set_streamdeck_text_effect(const StateHandle& h, const std::string& effect) {
    auto g = h.lock();
    g->streamdeck_text_effect = effect;
    g->save_session();
}

void set_streamdeck_exit_logo(const StateHandle& h, std::optional<std::string> path) {
    auto g = h.lock();
    // No path clears the logo; get_preferences then reports the key with a default Value.
    g->streamdeck_exit_logo_path = std::move(path);
    g->save_session();
}

void set_timecode_preferences(const StateHandle& h, const std::string& source, std::int32_t offset, bool fallback,
                              const std::string& color, float frame_rate) {
    auto g = h.lock();
    // The numbers are the ones get_preferences turns back into text; text other than "Ltc" or
    // "Midi" selects the system clock, 0.
    g->timecode_source = source == "Ltc" ? 2 : source == "Midi" ? 1 : 0;
    // Out-of-range rates are pulled to the nearest limit, not refused: 12 is stored as 23, and 240
    // as 120.
    g->timecode_frame_rate = std::clamp(frame_rate, 23.0f, 120.0f);
    // Clamped on both sides in the same way: 9000000 is stored as 8640000, and -9000000 as
    // -8640000.
    g->timecode_offset_hundredths = std::clamp<std::int32_t>(offset, -8640000, 8640000);
    g->timecode_fallback_to_system = fallback;
    // What is stored is the sanitized text, so get_preferences can answer with a colour other than
    // the one passed in.
    g->timecode_color_hex = qs::sanitize_timecode_color(color);
    g->save_session();
}

void set_timecode_device_config(const StateHandle& h, std::optional<std::string> ltc_device,
                                const std::string& ltc_mode, std::optional<std::string> mtc_port) {
    auto g = h.lock();
    // An empty name means no device was chosen. It is turned into none here, so the state holds
    // one form of "not selected" for the device and for the port below.
    if (ltc_device && ltc_device->empty()) ltc_device.reset();
    if (mtc_port && mtc_port->empty()) mtc_port.reset();
    g->selected_ltc_device_name = std::move(ltc_device);
    g->selected_mtc_port_name = std::move(mtc_port);
    // Only the exact word "Serial" selects the serial input; all other text means audio.
    g->ltc_input_mode = ltc_mode == "Serial" ? qs::LtcInputMode::Serial : qs::LtcInputMode::Audio;
    g->save_session();
}

namespace {

// Writes, reads back and removes a small file in `folder`; the system's reason when any step fails.
std::optional<std::string> write_probe(const fs::path& folder) {
    // The process id in the name keeps two running instances that probe the same folder from
    // meeting on one file.
    const fs::path probe = folder / (".quibex-write-probe-" + std::to_string(::getpid()));
    // O_EXCL makes the open fail when the name is already taken, so the probe never overwrites an
    // existing file, and the unlink below removes only what was made here. O_NOFOLLOW refuses a
    // link under that name.
    const int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Nothing was created on this path, so there is nothing to close or remove.
    if (fd < 0) return quibex_core::media_scan::io_error_text(std::error_code(errno, std::system_category()));
    // The array's size counts the closing zero byte, so seven bytes are written and compared, not
    // six.
    static constexpr char kBytes[] = "quibex";
    std::optional<std::string> why;
    char back[sizeof kBytes] = {};
    // The steps run in order and stop at the first failure. fsync brings out errors that a write
    // into the cache would hide, and pread at offset 0 is needed because the write left the file
    // position at the end.
    if (::write(fd, kBytes, sizeof kBytes) != static_cast<ssize_t>(sizeof kBytes) || ::fsync(fd) != 0 ||
        ::pread(fd, back, sizeof back, 0) != static_cast<ssize_t>(sizeof back))
        why = quibex_core::media_scan::io_error_text(std::error_code(errno, std::system_category()));
    else if (std::string_view(back, sizeof back) != std::string_view(kBytes, sizeof kBytes))
        why = "what was written did not read back";
    ::close(fd);
    // Removal is tried even after a failed step, so no probe stays behind when it can be removed.
    // Its own error is reported only when there is no earlier one, which would explain more. A
    // folder that lets files be made but not removed fails as well.
    if (::unlink(probe.c_str()) != 0 && !why)
        why = quibex_core::media_scan::io_error_text(std::error_code(errno, std::system_category()));
    // No text means that all steps passed, the removal included.
    return why;
}

}  // namespace

// Moves the data folder in three stages: the candidate is checked, made and probed without the
// state lock, then the state is switched under it, then the small address files are copied, again
// without it. Each refusal returns before the state is touched, so the old folder stays in use. On
// success the answer is the normalized path as text.
Outcome<std::string> set_app_data_dir(const StateHandle& h, const std::string& folder) {
    if (folder.empty()) return Error{"Storage location cannot be empty"};
    namespace fi = quibex_core::file_identity;
    namespace ms = quibex_core::media_scan;
    const fs::path given = folder;
    fs::path current, db_file;
    {
        // Only the two paths are copied under the lock; the disk work that follows can be slow and
        // must not hold up the other users of the state.
        auto g = h.lock();
        current = g->data_dir;
        db_file = g->db.connection().filename();
    }
    // A relative path never counts as the current folder, since what it names depends on the
    // working directory. It then has to pass the full check below.
    const bool same = given.is_absolute() && fi::same_file(given, current);
    // The folder is looked at and made before the lock is taken. It must be new, empty or
    // already this database's: the media scan lists the data folder's unreferenced audio for
    // deletion, which must never be someone's music library or home folder, nor the media of
    // another installation (whose database or mark is there). Audio in a folder this database
    // has not owned passes only when the projects use it.
    if (!same && ms::data_folder_refusal(given, db_file)) {
        // The references are gathered only once the plain check has refused, as they matter only
        // for a folder that holds audio. The state lock is not held here, and the call is given
        // the handle.
        const auto in_use = ms::settled_references(h);
        // The second check decides. If the references could not be had, a null pointer is passed,
        // which repeats the plain check and gives no leave for audio found there.
        if (auto refusal = ms::data_folder_refusal(given, db_file, in_use ? &*in_use : nullptr)) return Error{*refusal};
    }
    // Stored in one spelling: absolute, without "." or ".." steps or doubled separators.
    const fs::path neu = fi::normal_path(given);
    // The text serves messages and the answer; the state below gets the path itself, so bytes that
    // do not convert to text are not lost from it.
    const std::string text = lossy_text(neu);
    // Made, and shown to take a file, before it is accepted: a folder on a read-only disk or
    // in a system folder would lose every recording and import made into it.
    std::error_code ec;
    // A folder that is already there is no error for this call, so choosing the current or an
    // empty existing folder passes on to the probe.
    fs::create_directories(neu, ec);
    if (ec) return Error{"Storage location cannot be created: " + text + ": " + ms::io_error_text(ec)};
    if (auto why = write_probe(neu)) return Error{"Storage location cannot be written: " + text + ": " + *why};
    // Marked as this database's once it passed as one (the folder in use only when unmarked).
    if (!same) ms::mark_data_folder(neu, db_file);
    else (void)ms::claim_data_folder(neu, db_file);
    // Kept outside the block below because the copying after it needs the former folder once the
    // lock is free.
    fs::path old;
    {
        auto g = h.lock();
        // Read again, not taken from the first look: the lock was free in between, and another
        // call may have moved the folder meanwhile.
        old = g->data_dir;
        // Written by the save with the settings (the answer waits for it): a file that refuses
        // it now gets it with the next save that it takes, as every other edit.
        g->data_dir = neu;
        g->chosen_data_dir = neu;
        // The mark comes before the save request, so the settings already count as unsaved when
        // save_session runs.
        g->mark_settings_unsaved();
        g->save_session();
    }
    // Compared as files on disk, not as texts: a new spelling of the same folder needs no copying,
    // as source and target would be one file.
    if (!fi::same_file(old, neu)) {
        // The control ports and the page's kept address go along, so that neither changes
        // with the move (the copy keeps the address file readable by the user alone).
        // A copy cut short is never left for the next start to find.
        for (const char* name : {"quibex_control_endpoints.json", "quibex_ui_address.json"}) {
            const fs::path from = old / name;
            const fs::path to = neu / name;
            struct stat st {};
            // A source that is missing or not a regular file is skipped. So is one whose name
            // already exists in the new folder: going back to a folder used before keeps the files
            // found there.
            if (::stat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || fs::exists(to, ec)) continue;
            quibex_core::replace_file::Options keep;
            // Keeps the permission bits and drops the file type: a mode of 0100600 gives 0600.
            keep.mode = st.st_mode & 0777;
            (void)quibex_core::replace_file::copy_file(from, to, keep);
        }
    }
    // The move counts as done even when a copy above failed; those results are dropped on purpose
    // with the void casts.
    return text;
}

// ---- status ------------------------------------------------------------------------------------

Value get_ai_split_status(const StateHandle& h) {
    auto g = h.lock();
    const auto& q = g->ai_queue;
    Value v = Value::object();
    Value slots = Value::array();
    // With a running job the slot, targets and text come from it. Otherwise the same keys are
    // still set, with an empty list for the targets, so the reader needs no check for missing
    // keys.
    if (q.active) {
        v.set("slot_index", Value(static_cast<std::uint64_t>(q.active->slot)));
        for (auto sl : q.active->target_slots) slots.push_back(Value(static_cast<std::uint64_t>(sl)));
        v.set("output_slots", std::move(slots));
        v.set("status_text", q.active->message);
    } else {
        v.set("slot_index", Value());
        v.set("output_slots", std::move(slots));
        // "Queue idle" shows only when jobs wait and none runs; with nothing waiting the text is
        // empty.
        v.set("status_text", q.pending.empty() ? "" : "Queue idle");
    }
    v.set("queued_count", Value(static_cast<std::uint64_t>(q.pending.size())));
    v.set("finished_count", Value(static_cast<std::uint64_t>(q.history.size())));
    v.set("is_running", q.active.has_value());
    v.set("progress_percent", Value(static_cast<std::uint64_t>(q.active ? q.active->progress : 0)));
    return v;
}

Value get_conversion_status(const StateHandle& h) {
    auto g = h.lock();
    const auto& q = g->conversion_queue;
    // Shows the running job, else the one queued last, as queue_conversion appends at the back.
    // With slots 3 and 5 waiting and nothing running, slot 5 is reported. The pointer leads into
    // the queue and is good only under the lock.
    const qs::ConversionJob* job = q.active ? &*q.active : (q.pending.empty() ? nullptr : &q.pending.back());
    Value v = Value::object();
    v.set("slot_index", job ? Value(static_cast<std::uint64_t>(job->slot)) : Value());
    // Carries the job's message, such as "Converting intro.mp3…", not the bare file name.
    v.set("file_name", job ? job->message : std::string());
    v.set("queued_count", Value(static_cast<std::uint64_t>(q.pending.size())));
    v.set("finished_count", Value(static_cast<std::uint64_t>(q.history.size())));
    // Stays false while a job only waits, even though the slot and text above already describe
    // that job.
    v.set("is_converting", q.active.has_value());
    v.set("progress_percent", Value(static_cast<std::uint64_t>(job ? job->progress : 0)));
    return v;
}

std::pair<bool, bool> get_streamdeck_status(const StateHandle& h) {
    auto g = h.lock();
    // Only whether a notice exists is told, not its text.
    return {g->streamdeck_connected, g->streamdeck_notice.has_value()};
}

// ---- clip editor preview -----------------------------------------------------------------------

Value get_editor_preview_status(const StateHandle& h) {
    auto g = h.lock();
    const AppState& s = *g;
    Value v = Value::object();
    // True as long as a preview object exists; the other fields hang on it, so leftovers of an
    // ended preview are not reported.
    const bool playing = s.editor_preview.has_value();
    v.set("button", playing && s.editor_preview_slot ? Value(static_cast<std::uint64_t>(*s.editor_preview_slot)) : Value());
    v.set("playing", playing);
    v.set("elapsed_secs", playing ? f32_value(s.editor_preview->elapsed_secs()) : Value(0.0));
    Value length;
    // Left as a default Value when the preview has no known end, which a reader can tell apart
    // from a length of zero.
    if (playing && s.editor_preview->end_time)
        length = f32_value(std::chrono::duration<float>(*s.editor_preview->end_time).count());
    v.set("length_secs", length);
    const bool armed = playing && s.editor_preview_audition_slot.has_value();
    // Boundary 0 is the loop and 1 the skip; 2 is what disarm_boundary leaves and has no word, so
    // the key then holds a default Value.
    v.set("boundary_kind", armed && s.editor_preview_boundary < 2 ? Value(s.editor_preview_boundary == 0 ? "loop" : "skip")
                                                                  : Value());
    v.set("boundary_active", armed);
    return v;
}

namespace {
// Clears the three audition fields together so that they never disagree. It takes the state itself
// and does not lock, so the caller must hold the lock.
void disarm_boundary(AppState& s) {
    s.editor_preview_audition.reset();
    s.editor_preview_audition_slot.reset();
    s.editor_preview_boundary = 2;
}
}  // namespace

void set_editor_preview_draft(const StateHandle& h, std::size_t slot, std::optional<float> in_secs,
                              std::optional<float> out_secs, std::optional<float> loop_start,
                              std::optional<float> loop_end, float start_secs) {
    auto g = h.lock();
    AppState& s = *g;
    if (slot >= s.buttons.size()) return;
    // Starts from a copy of the clip's own editor data, so fields not passed here keep their
    // values. The button is not changed; only the draft is.
    qb::ClipPlaybackEditor ed = s.buttons[slot].editor_metadata.value_or(qb::ClipPlaybackEditor{});
    ed.in_marker_secs = in_secs;
    ed.out_marker_secs = out_secs;
    ed.loop_blocks.clear();
    // A loop needs both ends, with the end after the start: 2.0 to 5.5 makes one block, while 4.0
    // to 4.0, or a missing end, leaves the draft without loops.
    if (loop_start && loop_end && *loop_end > *loop_start) {
        qb::LoopBlock b;
        b.id = "loop-1";
        b.start_secs = *loop_start;
        b.end_secs = *loop_end;
        b.exit_action = qb::LoopExitAction::play_tail();
        b.crossfade_secs = 0.0f;
        ed.loop_blocks.push_back(std::move(b));
    }
    s.editor_preview_draft = std::move(ed);
    // Set along with the draft, because clear_editor_preview_draft decides by this slot whether
    // the draft is its own.
    s.editor_preview_draft_slot = slot;
    s.editor_preview_start_secs = start_secs;
    // An audition armed earlier was set up for the former markers, so it does not outlive them.
    disarm_boundary(s);
}

void clear_editor_preview_draft(const StateHandle& h, std::size_t slot) {
    auto g = h.lock();
    // A late clear from one clip's editor must not drop the draft of another. With no draft at all
    // the comparison is unequal too, and nothing happens.
    if (g->editor_preview_draft_slot != slot) return;
    g->editor_preview_draft.reset();
    g->editor_preview_draft_slot.reset();
    disarm_boundary(*g);
}

void stop_editor_preview_for_button(const StateHandle& h, std::size_t slot) {
    auto g = h.lock();
    AppState& s = *g;
    // Only the preview of this slot is stopped; a request for another slot, or with no slot set,
    // changes nothing.
    if (s.editor_preview_slot != slot) return;
    // The sink may be absent, and it is stopped before the preview that holds it is dropped in the
    // next step.
    if (s.editor_preview && s.editor_preview->sink) s.editor_preview->sink->stop();
    s.editor_preview.reset();
    disarm_boundary(s);
    s.editor_preview_slot.reset();
}

// ---- media -------------------------------------------------------------------------------------

void queue_conversion(const StateHandle& h, const Services& sv, std::size_t slot, const std::string& source) {
    const fs::path p = source;
    std::string display = "audio file";
    // The name ends up in a message that goes out as JSON, so one that is not valid UTF-8 gives
    // way to the general words. "/music/intro.mp3" shows as "intro.mp3", and "/music/" as "audio
    // file".
    if (p.has_filename() && p.filename() != "." && p.filename() != ".." &&
        quibex_json::is_valid_utf8(p.filename().native())) {
        display = p.filename().native();
    }
    {
        // The job enters the queue before the conversion is started, so the status getter can show
        // it from the beginning. The block ends the lock before the start hook is called with the
        // handle.
        auto g = h.lock();
        qs::ConversionJob job;
        job.source_path = source;
        job.message = "Converting " + display + "\xE2\x80\xA6";
        job.slot = slot;
        // Ties the job to the project open at this moment, as another may be open by the time it
        // ends.
        job.project_id = g->project_id;
        g->conversion_queue.pending.push_back(std::move(job));
    }
    // The hook is optional; without one the job just stays in the queue.
    if (sv.start_conversion) sv.start_conversion(h, slot, source);
}

Value get_missing_media(const StateHandle& h) {
    auto g = h.lock();
    const AppState& s = *g;
    struct Item {
        fs::path path;
        std::vector<std::string> labels;
    };
    // A file that is not there is known by its normal form: two spellings of it are one entry.
    namespace fi = quibex_core::file_identity;
    // Compares by text after normalizing, without looking at the disk, since a missing file has no
    // identity there. The second argument must already be normalized.
    auto same_missing = [](const fs::path& a, const fs::path& normal) { return fi::lexically_normal_path(a) == normal; };
    std::vector<Item> items;
    std::set<fs::path> listed;
    for (const auto& path : s.missing_media) {
        const fs::path normal = fi::lexically_normal_path(path);
        // The first spelling met is the one listed; later ones with the same normal form are
        // skipped.
        if (!listed.insert(normal).second) continue;
        Item it{path, {}};
        for (const auto& b : s.buttons) {
            if (!b.file_path || !same_missing(*b.file_path, normal)) continue;
            std::string name = b.name;
            // Also true for an empty name, as all_of holds over no characters. The clip is then
            // labelled by its file's stem.
            const bool blank = std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c); });
            if (blank) name = path.has_stem() ? lossy_text(path.stem()) : "Untitled";
            if (name.empty()) name = "Untitled";
            std::string label = "Clip \"" + name + "\"";
            // Clips that share a name give one label, so the list says which names use the file,
            // not how many clips.
            if (std::find(it.labels.begin(), it.labels.end(), label) == it.labels.end()) it.labels.push_back(label);
        }
        for (const auto& p : s.playlists)
            for (const auto& t : p.tracks)
                if (same_missing(t, normal)) {
                    it.labels.push_back("Playlist \"" + p.name + "\"");
                    // One label is enough for a playlist, however often the file occurs in it.
                    break;
                }
        // A missing file that no clip and no playlist refers to is left out of the answer.
        if (!it.labels.empty()) items.push_back(std::move(it));
    }
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        return quibex_core::playlist::PathLess{}(a.path, b.path);
    });
    Value out = Value::array();
    for (const auto& it : items) {
        Value o = Value::object();
        o.set("path", lossy_text(it.path));
        Value used = Value::array();
        for (const auto& l : it.labels) used.push_back(Value(l));
        o.set("used_by", std::move(used));
        out.push_back(std::move(o));
    }
    return out;
}

Value reveal_file(const Services& sv, const std::string& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    // A path whose status cannot be read gets the same answer as one that is not there.
    if (ec || !fs::exists(st)) {
        std::cerr << "[quibex] reveal_file: path does not exist: \"" << path << "\"\n";
        // When this runs as a registered command, Registry::call turns the exception into an error
        // text.
        throw std::runtime_error("The file does not exist: " + path);
    }
    // The file manager gets the folder as a file:// URI, so no path can pass as an option.
    fs::path abs = fs::absolute(path, ec).lexically_normal();
    const std::string uri = "file://" + lossy_text(abs.parent_path());
    // xdg-open ends at once with a failure when no file manager is installed; one that opens
    // the folder either ends well or keeps running.
    const auto status = sv.spawn_detached ? sv.spawn_detached({"xdg-open", uri}, std::chrono::seconds(2))
                                          : std::optional<int>(-1);
    Value v = Value::object();
    // No status means the opener was still running after the two seconds, which counts as shown.
    // Without a spawn hook the status is -1, so the answer is not revealed.
    const bool revealed = !status || *status == 0;
    v.set("revealed", revealed);
    if (!revealed) {
        std::cerr << "[quibex] reveal_file: no file manager could show \"" << lossy_text(abs) << "\"\n";
        // Added only on failure, so that the caller can show the user where the file lies.
        v.set("path", lossy_text(abs));
    }
    return v;
}

// ---- devices -----------------------------------------------------------------------------------

Value get_device_config(const StateHandle& h) {
    auto g = h.lock();
    const AppState& s = *g;
    // Unset entries stay in the list as default Values, so each name keeps the position of its
    // output.
    auto names = [](const std::vector<std::optional<std::string>>& list) {
        Value a = Value::array();
        for (const auto& n : list) a.push_back(opt_text(n));
        return a;
    };
    Value v = Value::object();
    v.set("cart_device_names", names(s.cart_device_names));
    Value offs = Value::array();
    for (const auto& o : s.cart_asio_channel_offsets) offs.push_back(o ? Value(*o) : Value());
    v.set("cart_asio_channel_offsets", std::move(offs));
    v.set("mode", s.audio_backend == qg::AudioBackend::MultiChannel ? "multi_channel" : "device_per_output");
    v.set("cart_mc_device_names", names(s.cart_mc_device_names));
    v.set("selected_device_name", opt_text(s.selected_device_name));
    v.set("asio_device_name", opt_text(s.asio_device_name));
    return v;
}

// ---- recording and MIDI learn -------------------------------------------------------------------

void cancel_recording(const StateHandle& h, std::optional<std::size_t> slot) {
    auto g = h.lock();
    // With a slot given, the recording is left alone if either its target or the running recorder
    // belongs to another slot. A call for slot 4 while slot 2 records changes nothing; a call
    // without a slot cancels whatever is there.
    if (slot && ((g->recording_target_slot && *g->recording_target_slot != *slot) ||
                 (g->recorder && g->recorder->button_idx != *slot)))
        return;
    // Taken out of the state first, so the state no longer names a recorder, whether or not the
    // thread ends in time.
    std::optional<qs::RecorderHandle> rec = std::exchange(g->recorder, std::nullopt);
    if (rec) {
        // The request must come before the wait, which would otherwise run to its bound. The state
        // lock is held throughout, so that bound also limits how long others wait for it.
        rec->request_cancel();
        // Bounded: a recorder thread that never ends must not hold the show.
        if (!rec->join_for(g->recorder_join_bound))
            std::cerr << "[quibex] cancel_recording: recorder thread did not end in time; letting it go\n";
    }
    // Also reached without a recorder, when a target was picked but recording had not begun.
    g->recording_target_slot.reset();
}

void clear_recording_error(const StateHandle& h) { h.lock()->recording_error.reset(); }

std::optional<std::string> get_record_input_device(const StateHandle& h) {
    // The temporary guard lives to the end of the statement, so the name is copied out while the
    // lock is still held.
    return h.lock()->record_input_device_name;
}

Done start_midi_learn_button(const StateHandle& h, std::size_t slot) {
    auto g = h.lock();
    if (slot >= g->buttons.size()) return Error{"button index out of range"};
    g->midi_learn_target = slot;
    // A learn session aims at a button or an event, not both, so an event left from before is
    // cleared.
    g->midi_learn_event_ref.reset();
    g->midi_learn_started_at = g->clock->now();
    // A conflict from an earlier session would otherwise still be open to
    // confirm_midi_learn_rebind.
    g->midi_learn_conflict.reset();
    return std::nullopt;
}

void cancel_midi_learn_rebind(const StateHandle& h) {
    auto g = h.lock();
    // Dropping the conflict leaves the existing mapping for the note as it was; only a confirm
    // replaces it.
    g->midi_learn_conflict.reset();
    g->midi_learn_target.reset();
    g->midi_learn_event_ref.reset();
}

void cancel_midi_learn(const StateHandle& h) {
    auto g = h.lock();
    g->midi_learn_target.reset();
    g->midi_learn_event_ref.reset();
    g->midi_learn_started_at.reset();
    g->midi_learn_conflict.reset();
}

void set_midi_mappings(const StateHandle& h, std::vector<quibex_core::midi::MidiMapping> mappings) {
    auto g = h.lock();
    // Replaces the whole list and does not merge: mappings the caller leaves out are gone.
    g->midi_mappings = std::move(mappings);
    g->save_session();
}

Done confirm_midi_learn_rebind(const StateHandle& h) {
    auto g = h.lock();
    AppState& s = *g;
    if (!s.midi_learn_conflict) return Error{"no pending MIDI rebind conflict"};
    // Copied, so that the values used below do not depend on the conflict kept in the state, which
    // is cleared before the end.
    const qs::MidiLearnConflict c = *s.midi_learn_conflict;
    // Removes every enabled note-on mapping for this channel and note, so the new one is the only
    // one that answers it. Disabled mappings and other message kinds stay.
    std::erase_if(s.midi_mappings, [&](const quibex_core::midi::MidiMapping& m) {
        return m.enabled && m.filter.kind == quibex_core::midi::MidiMessageKind::NoteOn && m.filter.channel == c.channel &&
               m.filter.number == c.note;
    });
    quibex_core::midi::MidiMapping m;
    m.id = "mapping-" + std::to_string(s.clock->unix_ms() * 1000000ULL);
    m.enabled = true;
    m.filter.kind = quibex_core::midi::MidiMessageKind::NoteOn;
    m.filter.channel = c.channel;
    m.filter.number = c.note;
    std::string label;
    // A slot takes precedence over an event reference when the conflict carries both.
    if (c.target_slot) {
        m.action = quibex_core::midi::MidiMappingAction::fire_button(*c.target_slot);
        label = "button " + std::to_string(*c.target_slot);
    } else {
        m.action = quibex_core::midi::MidiMappingAction::trigger_event(c.target_event_ref.value_or(""));
        label = c.target_event_ref.value_or("");
    }
    s.midi_mappings.push_back(std::move(m));
    // Note 60 gives 60 % 12 = 0, "C", and 60 / 12 - 1 = 4, so "C4"; note 0 gives "C-1". The cast
    // to int lets the octave go below zero.
    const std::string note = std::string(kNoteNames[c.note % 12]) + std::to_string(static_cast<int>(c.note / 12) - 1);
    // Channels count from 0 in the state and from 1 in the message: channel 0 reads "ch1".
    s.midi_learn_message = "Rebound " + note + " on ch" + std::to_string(c.channel + 1) + " \xE2\x86\x92 " + label;
    // Cleared so that a second confirm finds no conflict and returns the error instead of adding
    // the mapping twice.
    s.midi_learn_conflict.reset();
    s.save_session();
    return std::nullopt;
}

}  // namespace velko_quibex::commands
