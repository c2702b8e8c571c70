// The session as a whole: its snapshot records, the change hash, the save, the finalisation
// at shutdown and the switch to another project inside the live state.

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>
#include <set>
#include <system_error>

#include <sqlite3.h>

#include "quibex_core/database/audit_store.hpp"
#include "quibex_core/file_identity.hpp"
#include "quibex_json/codec.hpp"
#include "quibex_core/media_scan/references.hpp"
#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/diagnostics.hpp"
#include "quibex_core/state/project_read.hpp"
#include "quibex_core/state/siphash.hpp"

namespace quibex_core::state {

button::SessionData AppState::build_project_options() const {
    button::SessionData s;
    s.auto_apply_default_fades = auto_apply_default_fades;
    s.default_fade_in_secs = default_fade_in_secs;
    s.default_fade_out_secs = default_fade_out_secs;
    s.auto_apply_normalization = auto_apply_normalization;
    s.normalization_method = normalization_method;
    s.cart_mode = single_output() ? "SingleOutput" : "Default";
    s.output_count = output_count;
    s.cart_descriptions = cart_descriptions;
    s.carts_exclusive = false;
    s.output_exclusive = output_exclusive;
    s.output_exclusive_mode = output_exclusive_mode;
    s.show_cart_strip = show_cart_strip;
    s.clips_fill_area = clips_fill_area;
    s.show_grid_lines = show_grid_lines;
    s.require_output_assignment = require_output_assignment;
    s.single_output_quick_fire_all = single_output_quick_fire_all;
    s.single_output_one_at_a_time = single_output_one_at_a_time;
    s.next_playlist_id = next_playlist_id;
    s.active_layout = std::string(layout::layout_name(active_layout));
    s.custom_layout_cols = custom_layout_cols;
    s.custom_layout_rows = custom_layout_rows;
    s.custom_layouts = custom_layouts;
    s.active_custom_layout = active_custom_layout;
    s.vocal_separation_engine = vocal_separation_engine;
    s.vocal_separation_model = vocal_separation_model;
    s.vocal_separation_stems = vocal_separation_stems;
    s.non_wav_import_action = non_wav_import_action;
    s.timecode_cues = timecode_cues;
    s.midi_mappings = midi_mappings;
    return s;
}

button::SessionData AppState::build_session_data() const {
    button::SessionData s = build_project_options();
    s.buttons.reserve(buttons.size());
    for (const auto& b : buttons) s.buttons.push_back(b.to_data());
    s.playlists = playlists;
    s.gangs = gangs;
    s.playback_audit_log.assign(playback_audit_log.begin(), playback_audit_log.end());
    return s;
}

global_settings::GlobalSettings AppState::build_global_settings() const {
    global_settings::GlobalSettings g = settings;
    g.cart_device_names = cart_device_names;
    g.cart_asio_channel_offsets = cart_asio_channel_offsets;
    g.cart_mc_device_names = cart_mc_device_names;
    g.selected_device_name = selected_device_name;
    g.asio_device_name = asio_device_name;
    g.audio_backend = audio_backend;
    g.truncate_button_names = truncate_button_names;
    g.always_fullscreen_on_load = always_fullscreen_on_load;
    g.gang_members_use_gang_color = gang_members_use_gang_color;
    g.large_menus = large_menus;
    g.active_layout = std::string(layout::layout_name(active_layout));
    g.ui_orientation = ui_orientation == 2 ? "Portrait" : ui_orientation == 1 ? "Landscape" : "Auto";
    g.custom_layout_cols = custom_layout_cols;
    g.custom_layout_rows = custom_layout_rows;
    g.lock_out_mode = lock_out_mode;
    g.time_display_resolution = time_display_resolution;
    g.streamdeck_brightness = streamdeck_brightness;
    g.streamdeck_exit_logo_path = streamdeck_exit_logo_path;
    g.streamdeck_pages = streamdeck_pages;
    g.streamdeck_latch_pages = streamdeck_latch_pages;
    g.streamdeck_show_page_turn_buttons = streamdeck_show_page_turn_buttons;
    g.streamdeck_match_layout_on_connect = streamdeck_match_layout_on_connect;
    g.streamdeck_text_effect = streamdeck_text_effect;
    g.streamdeck_text_animation_ms = streamdeck_text_animation_ms;
    g.streamdeck_orientation_degrees = streamdeck_orientation_degrees;
    g.web_api_port = web_api_port;
    g.osc_port = osc_port;
    g.debounce_ms = debounce_ms;
    g.timecode_source = timecode_source == 2 ? "Ltc" : timecode_source == 1 ? "Midi" : "SystemClock";
    g.timecode_frame_rate = timecode_frame_rate;
    g.timecode_offset_hundredths = timecode_offset_hundredths;
    g.timecode_fallback_to_system = timecode_fallback_to_system;
    g.timecode_color_hex = sanitize_timecode_color(timecode_color_hex);
    g.selected_ltc_device_name = selected_ltc_device_name;
    g.selected_mtc_port_name = selected_mtc_port_name;
    g.selected_midi_input_port = selected_midi_input_port;
    g.ltc_input_mode = std::string(ltc_input_mode_text(ltc_input_mode));
    g.ltc_input_gain = ltc_input_gain;
    g.ltc_locked = ltc_locked;
    g.ltc_detected_fps = ltc_detected_fps;
    g.ltc_input_level = ltc_input_level;
    g.record_input_device_name = record_input_device_name;
    g.record_input_gain = record_input_gain;
    g.record_count_in = record_count_in;
    g.audit_retention_limit = audit_retention_limit;
    g.app_data_dir = database::path_text(data_dir);
    // The same clamps as every stored settings record.
    global_settings::normalize(g);
    return g;
}

namespace {
template <class T>
void feed_json(SipHasher13& h, const T& record) {
    std::string text;
    try {
        text = quibex_json::to_json(record);
    } catch (const std::exception&) {
        return;  // a record that cannot be written adds nothing
    }
    h.write_u64(static_cast<std::uint64_t>(text.size()));
    h.write(text.data(), text.size());
}

std::uint64_t save_hash_of(const button::SessionData& session, const global_settings::GlobalSettings& settings) {
    SipHasher13 h(0, 0);
    feed_json(h, session);
    feed_json(h, settings);
    return h.finish();
}
}  // namespace

std::uint64_t AppState::session_save_hash() const { return save_hash_of(build_session_data(), build_global_settings()); }

namespace {

// The stored fields of a slot as its record has them (the run-time ones aside).
bool same_stored(const button::SoundButton& b, const button::ButtonData& d) {
    return b.name == d.name && b.file_path == d.file_path && b.color == d.color &&
           b.custom_color_hex == d.custom_color_hex && b.gradient_end_color == d.gradient_end_color &&
           b.fade_in_secs == d.fade_in_secs && b.fade_out_secs == d.fade_out_secs && b.shortcut == d.shortcut &&
           b.gain == d.gain && b.stem_metadata == d.stem_metadata && b.output_letter == d.output_letter &&
           b.output_number == d.output_number && b.retrigger_mode == d.retrigger_mode &&
           b.playlist_id == d.playlist_id && b.button_function == d.button_function && b.quick_fire == d.quick_fire &&
           b.editor_metadata == d.editor_metadata && b.event_chain == d.event_chain && b.gang_id == d.gang_id &&
           b.fire_gang_id == d.fire_gang_id && b.stop_gang_id == d.stop_gang_id &&
           b.stop_output_letter == d.stop_output_letter && b.protected_from_stop_all == d.protected_from_stop_all;
}

// One part compared with what the last save took: unchanged, the next save shares it.
template <class T>
bool part_changed(const std::shared_ptr<const T>& last, T now, std::shared_ptr<const T>* next) {
    const bool changed = !last || *last != now;
    if (next) *next = changed ? std::make_shared<const T>(std::move(now)) : last;
    return changed;
}

}  // namespace

SaveChanges AppState::changes_since_save(SessionSave* next) const {
    SaveChanges c;
    // A save made for another project or another file tells nothing about this one.
    const std::uint64_t connection = const_cast<database::AppDatabase&>(db).connection().serial();
    const SavedParts* last =
        saved_ && saved_->project_id == project_id && saved_->connection == connection ? &*saved_ : nullptr;
    static const SavedParts none;
    const SavedParts& was = last ? *last : none;
    c.all = !last;
    c.options = part_changed(was.options, build_project_options(), next ? &next->options : nullptr);
    c.gangs = part_changed(was.gangs, gangs, next ? &next->gangs : nullptr);
    c.playlists = part_changed(was.playlists, playlists, next ? &next->playlists : nullptr);
    c.settings = part_changed(was.settings, build_global_settings(), next ? &next->settings : nullptr);

    // Slot by slot: only a slot that changed is copied; the list of the others is shared.
    const SlotList* old = was.slots.get();
    std::shared_ptr<SlotList> fresh;
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        if (old && i < old->size() && same_stored(buttons[i], *(*old)[i])) continue;
        c.slots.push_back(i);
        if (!next) continue;
        if (!fresh) fresh = std::make_shared<SlotList>(old ? *old : SlotList{});
        if (fresh->size() <= i) fresh->resize(buttons.size());
        (*fresh)[i] = std::make_shared<const button::ButtonData>(buttons[i].to_data());
    }
    c.slot_count = !old || old->size() != buttons.size();
    if (next) {
        if (c.slot_count && !fresh) fresh = std::make_shared<SlotList>(old ? *old : SlotList{});
        if (fresh) fresh->resize(buttons.size());
        next->slots = fresh ? std::shared_ptr<const SlotList>(std::move(fresh)) : was.slots;
    }
    return c;
}

void AppState::take_as_saved(const SessionSave& save) {
    saved_ = SavedParts{project_id, db.connection().serial(), save.options, save.slots, save.gangs, save.playlists,
                        save.settings};
}

bool AppState::has_unsaved_changes() const { return save_forced_ || changes_since_save(nullptr).any(); }

void AppState::mark_session_saved() {
    SessionSave now;
    changes_since_save(&now);
    take_as_saved(now);
    save_forced_ = false;
}

void AppState::mark_session_unsaved() {
    saved_.reset();
    save_forced_ = true;
}

void AppState::save_session() {
    collect_save_reports();
    DiskWriter* w = writer();
    SessionSave save;
    save.changes = changes_since_save(&save);
    // At quit the file is checked to hold every slot of the show, changed or not: a tool or a
    // lost page may have taken rows (or the whole table) that only memory still has.
    save.changes.check_rows = std::exchange(check_rows_next_save_, false);
    if (std::exchange(settings_forced_, false)) save.changes.settings = true;
    save.data_dir = chosen_data_dir;
    // Nothing changed: no save, unless the last one failed or audit rows wait to be written
    // again (a save of another project that failed is tried again before the next real save).
    if (!save.changes.any() && !save_forced_ && !(w && w->holds_unsaved_rows())) {
        // The edit changed nothing a save would write: its answer waits for the save still on its
        // way, if any, which holds the state as it is.
        if (auto last = last_save_ticket_.lock(); last && last->pending()) note_save_ticket(std::move(last));
        return;
    }
    save.project_id = project_id;
    save.project_name = project_name;
    save.generation = ++save_generation_;
    take_as_saved(save);
    save_forced_ = false;
    // The token the edit's answer waits on (without the lock) until the writer has committed.
    auto ticket = std::make_shared<SaveTicket>();
    last_save_ticket_ = ticket;
    note_save_ticket(ticket);
    if (!w) {
        ticket->resolve(write_session_here(save));
        return;
    }
    save.tickets.push_back(std::move(ticket));
    // Only the changed records were copied; the writer writes them after what is queued before.
    w->save_session(std::move(save));
}

void AppState::collect_save_reports() {
    if (!disk_writer_) return;
    follow_show_file();
    const auto r = disk_writer_->take_save_report();
    if (!r) return;
    // In the order the saves were written: a whole save mends what an earlier failure reported,
    // and the first failure after it is the one shown.
    if (r->succeeded) pending_save_notice.reset();
    if (r->failure && !pending_save_notice) pending_save_notice = r->failure;
    save_failures += r->failures;
    saves_finished_through_ = std::max(saves_finished_through_, r->last_generation);
    // The last save asked for failed: the state is not in the file, so the next save writes.
    if (r->last_failed && r->last_generation == save_generation_) save_forced_ = true;
}

bool AppState::session_stored() {
    collect_save_reports();
    if (has_unsaved_changes()) return false;
    return !disk_writer_ || saves_finished_through_ == save_generation_;
}

AppState::QueuedWrites AppState::queued_writes() {
    QueuedWrites q;
    q.writer_ = disk_writer_;
    if (q.writer_) q.mark_ = q.writer_->checked_mark();
    return q;
}

void AppState::follow_show_file() {
    if (!disk_writer_ || !disk_writer_->move_waiting()) return;
    auto move = disk_writer_->take_move();
    if (!move || !move->db) return;
    const std::filesystem::path was_at = db.connection().filename();
    // The old file's connections (this one, and the writer's holding its write lock) close on
    // the writer's thread, without touching what lies at the old path now.
    std::vector<database::AppDatabase> old = std::move(move->retired);
    database::forgo_checkpoint_on_close(db.connection());
    old.push_back(std::move(db));
    db = std::move(*move->db);
    disk_writer_->close_later(std::move(old));
    db.connection().give_up_waiting_while(disk_writer_->moving_flag());
    database::ignore_failure([&] { db.connection().execute("PRAGMA wal_autocheckpoint = 0"); });
    disk_writer_->move_done();
    // The writer is on this file already; the next save writes the open project whole, as
    // after any change of connection.
    disk_writer_serial_ = db.connection().serial();
    // The copy may lack the open project (a file whose bytes were lost holds only what could be
    // read): its row is made under the same id, so that the next save, which writes it whole,
    // has a place to go.
    if (!db.get_project_name(project_id)) {
        if (auto made = db.create_project(project_name); made.ok() && made.value() != project_id) {
            database::ignore_failure([&] {
                db.connection()
                    .prepare("UPDATE projects SET id = ?1 WHERE id = ?2 AND NOT EXISTS (SELECT 1 FROM projects WHERE id = ?1)")
                    .bind(1, project_id)
                    .bind(2, made.value())
                    .run();
            });
        }
        (void)db.set_active_project_id(project_id);
        mark_session_unsaved();
    }
    if (move->beside) saved_beside_ = move->notice;
    if (!was_at.empty() && move->now_at.filename() == was_at.filename() &&
        move->now_at.parent_path() != was_at.parent_path()) {
        // The same file, moved with its folder: media kept in that folder go on being kept
        // there, never in a folder found at its old path.
        const auto from = was_at.parent_path();
        const auto to = move->now_at.parent_path();
        const auto rel = data_dir.lexically_relative(from);
        if (!rel.empty() && *rel.begin() != "..") data_dir = (rel == "." ? to : to / rel);
        // SQLite knows the index file by its old name, which may now be another program's:
        // closed without the checkpoint that would remove it by that name.
        database::forgo_checkpoint_on_close(db.connection());
    }
    db_recovery_notice = db_recovery_notice ? *db_recovery_notice + "\n\n" + move->notice : move->notice;
    start_notices.push_back(move->notice);
    if (start_notices.size() > kMaxStartNotices) start_notices.erase(start_notices.begin());
}

void wait_for_saves(const StateHandle& handle) {
    AppState::QueuedWrites queued;
    {
        auto g = handle.lock();
        queued = g->queued_writes();
    }
    queued.wait();
    // The file may have moved on the way: the caller reads it where it is now.
    handle.lock()->follow_show_file();
}

std::optional<std::string> AppState::write_session_here(const SessionSave& save) {
    bool ok = true;
    std::optional<std::string> failure;
    const auto project = save.changes.project() ? db.save_project_parts(project_id, project_parts(save))
                                                : database::Status::success();
    if (!project.ok()) {
        ok = false;
        ++save_failures;
        log_line("[quibex] save_session project failed: " + project.error().text());
        failure = "Project could not be saved: " + project.error().text();
        if (!pending_save_notice) pending_save_notice = failure;
    }
    if (save.settings && (save.changes.all || save.changes.settings)) {
        auto settings_status = db.save_global_settings(*save.settings);
        if (settings_status.ok() && save.data_dir) settings_status = db.set_app_data_dir(*save.data_dir);
        if (!settings_status.ok()) {
            if (ok) ++save_failures;
            ok = false;
            log_line("[quibex] save_session global settings failed: " + settings_status.error().text());
            if (!failure) failure = "Settings could not be saved: " + settings_status.error().text();
            if (!pending_save_notice) pending_save_notice = failure;
        }
    }
    if (ok) {
        // What the notice reported is mended: the show is stored again.
        pending_save_notice.reset();
    } else {
        // What the file kept is not known: the next save writes everything.
        mark_session_unsaved();
    }
    // A save that worked prints nothing: it follows every edit, and a routine line after each
    // one would hide the lines that matter.
    return failure;
}

void AppState::retire_disk_writer() {
    // The next use binds a writer to the connection in place then, even the same one.
    disk_writer_serial_ = std::numeric_limits<std::uint64_t>::max();
    if (!disk_writer_) return;
    // What the old writer still holds goes to the file it was opened on (after a repair the
    // commands have waited for it already, so this is no wait), and what became of it is taken
    // in; nothing is left pending.
    // Saves of other projects that the old file refused are handed on: the new writer writes
    // them into the projects of the same names (the open project is saved from memory anyway).
    disk_writer_->flush();
    collect_save_reports();
    for (auto& save : disk_writer_->take_unsaved())
        if (save->project_name != project_name) handed_on_.push_back(std::move(save));
    // Its connection closes here.
    disk_writer_.reset();
    // Without a writer this connection folds the log into the file itself again.
    database::ignore_failure([&] { db.connection().execute("PRAGMA wal_autocheckpoint = 1000"); });
}

void AppState::bind_disk_writer() {
    retire_disk_writer();
    disk_writer_serial_ = db.connection().serial();
    std::vector<std::shared_ptr<const SessionSave>> unsaved = std::move(handed_on_);
    handed_on_.clear();
    saves_finished_through_ = save_generation_;
    // The stored log's tables before anything loads a project, since a load reads them.
    try {
        install_audit_journal(db.connection());
        audit_seq_ = std::max(audit_seq_, last_audit_journal_seq(db.connection()));
        if (const std::string file = db.connection().filename(); !file.empty()) {
            std::optional<database::FileId> opened;
            if (const auto id = db.opened_file()) opened = database::FileId{id->first, id->second};
            disk_writer_ = std::make_shared<DiskWriter>(file, opened);
            disk_writer_->hold_unsaved(unsaved);
            // A write of this connection that meets the old file's lock while the writer moves
            // the show to a copy answers at once.
            db.connection().give_up_waiting_while(disk_writer_->moving_flag());
            // Only the writer folds the log into the file while it is there: it looks at the
            // file before each batch, and a change of the file's bytes that no fold of its own
            // explains is a change from outside.
            database::ignore_failure([&] { db.connection().execute("PRAGMA wal_autocheckpoint = 0"); });
        }
    } catch (const database::sqlite::Error& e) {
        log_line(std::string("[quibex] audit journal not available (entries are stored with each save): ") + e.what());
    }
}

DiskWriter* AppState::writer() {
    if (db.connection().serial() != disk_writer_serial_) bind_disk_writer();
    return disk_writer_.get();
}

void AppState::finalize_session(std::string_view reason) {
    if (session_finalized) return;
    session_finalized = true;
    cancel_pending_starts([](std::size_t, const PendingStart&) { return true; });

    if (recorder) {
        RecorderHandle handle = std::move(*recorder);
        recorder.reset();
        handle.request_cancel();
        // The capture thread never takes the state lock, so it ends; a device call that hangs
        // must still not hold up the shutdown for ever.
        if (!handle.join_for(recorder_join_bound))
            log_line("[quibex] recording thread did not end within " +
                     std::to_string(recorder_join_bound.count()) + " ms at shutdown; not waiting for it");
    }
    recording_target_slot.reset();

    // Every instance still playing (or paused) ends with the session: each gets its end in the
    // log, with the session's reason, before the session's own end.
    {
        std::vector<audit::AuditLogEntry> ended;
        for (auto& c : cart_a) collect_stop(ended, c, "A", TriggerSource::Internal, reason);
        for (std::size_t r = 0; r < exclusive_carts.size(); ++r)
            for (auto& c : exclusive_carts[r]) collect_stop(ended, c, cart_label_for_slot(true, r), TriggerSource::Internal, reason);
        for (auto& e : ended) {
            e.message = "clip stopped at session close";
            append_audit(std::move(e));
        }
    }

    auto groups = std::move(multichannel_groups);
    multichannel_groups.clear();
    for (auto& g : groups) {
        if (g.state.stream) (void)g.state.stream->pause();
    }
    groups.clear();
    main_stream.reset();
    cart_streams.clear();

    audit::AuditLogEntry e;
    e.timestamp_unix_ms = wall_ms();
    e.kind = audit::AuditEventKind::SessionClose;
    e.source = "internal";
    e.message = "session closed";
    e.stop_reason = std::string(reason);
    append_audit(std::move(e));

    check_rows_next_save_ = true;
    save_session();
    // The save and the last entries are in the file before the log is checkpointed into it:
    // at shutdown only, the wait is made with the lock held, and bounded.
    if (disk_writer_ && !disk_writer_->flush_for(final_write_bound))
        log_line("[quibex] the last save was not written within " + std::to_string(final_write_bound.count()) +
                 " ms at shutdown; not waiting for it");
    collect_save_reports();
    if (disk_writer_ && disk_writer_->holds_unsaved())
        log_line("[quibex] saves that the database refused could not be written before shutdown");
    // Not the file the next start opens: said once more as the show closes.
    if (saved_beside_) log_line("[quibex] " + *saved_beside_);
    db.checkpoint();
}

bool AppState::switch_project(std::int64_t new_project_id) {
    if (recording_target_slot) {
        log_line("[quibex] Refused to switch project while a recording is active");
        return false;
    }
    save_session();
    // This switch reads the project on the state's own connection: what the disk writer holds
    // (this save, a save of the project to be opened) must be in the file first.
    flush_disk_writes();
    auto loaded = db.load_project(new_project_id, kAuditMemory);
    if (!loaded) return false;
    DetachedProject project;
    project.id = new_project_id;
    project.session = std::move(*loaded);
    project.name = db.get_project_name(new_project_id).value_or("Project");
    return adopt_project(std::move(project));
}

std::int64_t AppState::db_write_mark() const {
    sqlite3* conn = const_cast<database::AppDatabase&>(db).connection().handle();
    // The saves are written by the disk writer on its own connection: each one queued counts too.
    return (conn ? sqlite3_total_changes64(conn) : 0) + static_cast<std::int64_t>(save_generation_);
}

bool AppState::adopt_project(DetachedProject project) {
    if (recording_target_slot) {
        log_line("[quibex] Refused to switch project while a recording is active");
        return false;
    }
    // A save of this project that the file refused is still held: that is the project as it
    // was last edited, not what the file has.
    if (disk_writer_)
        if (auto held = disk_writer_->unsaved_copy(project.id, project.name)) project.session = std::move(*held);
    const std::int64_t new_project_id = project.id;
    const button::SessionData& session = project.session;
    // Its stored log may have been written whole just before (a pack imported into it).
    stored_log_replaced();
    database::ignore_failure([&] {
        db.connection().prepare("UPDATE meta SET active_project_id = ?1 WHERE id = 1").bind(1, new_project_id).step();
    });

    // The stop entries still belong to the project that is closing.
    stop_all_with_source_impl(TriggerSource::Ui, "stop_all", false);
    cancel_pending_starts([](std::size_t, const PendingStart&) { return true; });

    buttons = build_buttons(session, project.cached_lengths);
    ++project_opens;
    // Lengths the cache did not hold are measured from the next engine pass on.
    lengths_wanted_ = true;
    project_name = std::move(project.name);
    project_id = new_project_id;
    current_page = 0;
    apply_project_options(session);
    assign_missing_output_numbers();
    resize_per_output_lists();
    ui_orientation = settings.ui_orientation == "Portrait" ? 2 : settings.ui_orientation == "Landscape" ? 1 : 0;

    external_timecode_hundredths.reset();
    timecode_cue_position.reset();
    session_finalized = false;
    tick_timecode();
    return true;
}

struct ProjectSwitchLane {
    std::mutex mutex;
    std::condition_variable done_cv;
    std::optional<std::int64_t> wanted;  // the last project asked for, not yet taken
    std::uint64_t asked = 0;             // switches asked for so far
    std::uint64_t done = 0;              // the switches asked for up to this one are made
    bool running = false;
    std::int64_t last_target = 0;
    bool last_ok = false;
};

std::shared_ptr<ProjectSwitchLane> make_project_switch_lane() { return std::make_shared<ProjectSwitchLane>(); }

namespace {
bool switch_project_now(const StateHandle& handle, std::int64_t new_project_id);
}

bool switch_project(const StateHandle& handle, std::int64_t new_project_id) {
    std::shared_ptr<ProjectSwitchLane> lane = handle.lock()->project_switch_lane;
    std::unique_lock l(lane->mutex);
    const std::uint64_t ticket = ++lane->asked;
    lane->wanted = new_project_id;
    for (;;) {
        if (lane->done >= ticket) return lane->last_target == new_project_id ? lane->last_ok : true;
        if (lane->running) {
            lane->done_cv.wait(l);
            continue;
        }
        // This caller makes the switch for every one asked for so far: to the last project.
        lane->running = true;
        const std::int64_t target = *lane->wanted;
        const std::uint64_t covers = lane->asked;
        lane->wanted.reset();
        l.unlock();
        bool ok = false;
        try {
            ok = switch_project_now(handle, target);
        } catch (...) {
            l.lock();
            lane->running = false;
            lane->done_cv.notify_all();
            throw;
        }
        l.lock();
        lane->running = false;
        lane->done = covers;
        lane->last_target = target;
        lane->last_ok = ok;
        lane->done_cv.notify_all();
    }
}

namespace {
bool switch_project_now(const StateHandle& handle, std::int64_t new_project_id) {
    // A save of the project to be opened, from when it was last open, may still be queued:
    // written before the read, without the lock.
    wait_for_saves(handle);
    bool switched = false;
    read_project_unlocked(
        handle,
        [&](AppState& s) -> std::optional<std::int64_t> {
            if (s.recording_target_slot) {
                log_line("[quibex] Refused to switch project while a recording is active");
                return std::nullopt;
            }
            // Reopening the open project reads what this save writes, without the lock too.
            s.save_session();
            return new_project_id;
        },
        [&](AppState& s, std::optional<DetachedProject> project) {
            if (!project) return;
            // What changed in the open project meanwhile is stored before it closes.
            s.save_session();
            switched = s.adopt_project(std::move(*project));
        });
    return switched;
}
}  // namespace

std::optional<std::int64_t> AppState::project_number() {
    // Every write of this connection (a renumbering when a project is deleted, a save) counts
    // as a change; nothing else renumbers projects.
    sqlite3* conn = db.connection().handle();
    if (!conn) return db.get_project_number(project_id);
    const std::int64_t changes = sqlite3_total_changes64(conn);
    auto& c = project_number_cache_;
    if (c.changes != changes || c.project_id != project_id) {
        c.number = db.get_project_number(project_id);
        c.project_id = project_id;
        c.changes = changes;
    }
    return c.number;
}

ProjectAssetTexts AppState::project_asset_texts(std::int64_t pid, bool exclusive) {
    ProjectAssetTexts texts;
    auto paths = db.list_project_file_paths(pid);
    if (!paths.ok()) return texts;
    texts.files = paths.value();
    if (exclusive) texts.elsewhere = media_scan::reference_texts(*this, pid);
    return texts;
}

ProjectAssetStats AppState::project_asset_stats(std::int64_t pid, bool exclusive) {
    return count_project_assets(project_asset_texts(pid, exclusive));
}

ProjectAssetStats count_project_assets(const ProjectAssetTexts& texts) {
    ProjectAssetStats stats;
    std::optional<media_scan::ReferencedFiles> elsewhere;
    if (texts.elsewhere) elsewhere = media_scan::ReferencedFiles::identify(*texts.elsewhere);
    std::set<file_identity::FileIdentity> counted;
    for (const auto& p : texts.files) {
        const auto id = file_identity::identify(p);
        if (!counted.insert(id).second) continue;  // another spelling of a file counted already
        std::error_code ec;
        const auto size = std::filesystem::file_size(p, ec);
        if (ec) {
            ++stats.missing_count;
            continue;
        }
        ++stats.file_count;
        stats.total_bytes += size;
        if (elsewhere && !elsewhere->refers_to(id, p)) {
            ++stats.exclusive_file_count;
            stats.exclusive_bytes += size;
        }
    }
    return stats;
}

void AppState::fail_active_stem_split(std::string error) {
    if (!ai_queue.active) return;
    AiJob job = std::move(*ai_queue.active);
    ai_queue.active.reset();
    job.error = std::move(error);
    job.status = 3;
    if (ai_queue.history.size() >= AiQueue::kHistoryLimit) ai_queue.history.erase(ai_queue.history.begin());
    ai_queue.history.push_back(std::move(job));
}

void AppState::append_audit(audit::AuditLogEntry entry) {
    if (entry.timestamp_unix_ms == 0) entry.timestamp_unix_ms = wall_ms();
    const std::size_t limit = std::clamp<std::size_t>(audit_retention_limit, 100, 100'000);
    // Only this entry is written, as a row of the stored log (never the whole log); the writer
    // makes its text, so the lock is held for a copy only. Without a writer (the file could
    // not be opened a second time) the row is written here.
    DiskWriter* w = writer();
    const std::uint64_t seq = ++audit_seq_;
    if (w) {
        w->append_audit(project_id, seq, entry, limit);
    } else {
        std::string text;
        try {
            text = quibex_json::to_json(entry);
        } catch (const quibex_json::WriteError& e) {
            log_line(std::string("[quibex] save_project_audit_log failed: ") + e.what());
        }
        const auto status = database::capture([&] {
            auto& conn = db.connection();
            if (text.empty() || !database::audit_store::insert(conn, project_id, seq, text, database::audit_store::derive(entry)))
                return;
            std::uint64_t held = database::audit_store::count(conn, project_id);
            database::audit_store::trim(conn, project_id, limit, held);
        });
        if (!status.ok()) log_line("[quibex] save_project_audit_log failed: " + status.error().text());
    }
    // Memory keeps the newest entries only.
    playback_audit_log.push_back(std::move(entry));
    while (playback_audit_log.size() > std::min(limit, kAuditMemory)) playback_audit_log.pop_front();
}

void AppState::stored_log_replaced() {
    if (disk_writer_) disk_writer_->recount();
}

void AppState::flush_disk_writes() {
    if (disk_writer_) disk_writer_->flush();
    collect_save_reports();
}

void AppState::cache_duration(const std::string& path, double secs) {
    if (DiskWriter* w = writer()) w->cache_duration(path, secs);
    else db.set_cached_duration(path, secs);
}

void AppState::cache_measured_duration(const std::string& path, double secs) {
    db.set_cached_duration(path, secs);
    if (DiskWriter* w = writer()) w->cache_duration(path, secs);
}

void AppState::cache_measured_duration(const IncomingFile& file) {
    if (!file.measured) return;
    const double secs = playback::duration_secs(*file.measured);
    // In the file already: queued once more behind any claim a start queued meanwhile.
    if (file.measure_stored) cache_duration(file.path, secs);
    else cache_measured_duration(file.path, secs);
}

}  // namespace quibex_core::state
