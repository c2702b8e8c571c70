// Writing a project, whole or only the parts of it that changed, in one immediate transaction:
// all of it, or nothing.

#include <cmath>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/database/audit_store.hpp"
#include "quibex_json/codec.hpp"

namespace quibex_core::database {

using button::SessionData;

namespace {

// A non-finite float would be stored as NULL (refused by the NOT NULL columns) or as an
// infinity that no record may hold; the column's default takes its place.
double finite_or(float v, double fallback) { return std::isfinite(v) ? static_cast<double>(v) : fallback; }

// The compact JSON of a value, or `fallback` when it cannot be written (a path that is not
// valid UTF-8).
template <class T>
std::string json_or(const T& value, std::string_view fallback) {
    // Only WriteError becomes the fallback. Any other exception goes on to the caller, and
    // capture() would not stop it either, as it catches sqlite::Error alone.
    try {
        return quibex_json::to_json(value);
    } catch (const quibex_json::WriteError&) {
        return std::string(fallback);
    }
}

// Gives the compact JSON of a value that is present. An absent value and one that cannot be
// written come out the same, as nothing, so one bad field costs that field and not the save of the
// whole project.
template <class T>
std::optional<std::string> json_or_null(const std::optional<T>& value) {
    if (!value) return std::nullopt;
    try {
        return quibex_json::to_json(*value);
    } catch (const quibex_json::WriteError&) {
        return std::nullopt;
    }
}

// Every value other than the two named here, one outside the enum included, is stored as "ask", so
// the column never receives an unknown word.
std::string_view import_action_name(button::NonWavImportAction a) {
    switch (a) {
        case button::NonWavImportAction::AlwaysConvert: return "always_convert";
        case button::NonWavImportAction::LeaveAsNative: return "leave_as_native";
        default: return "ask";
    }
}

}  // namespace

// A whole save is a parts save with every part present, plus the audit log, which
// save_project_parts never passes.
Status AppDatabase::save_project_impl(std::int64_t project_id, const SessionData& s) {
    return save_parts_impl(project_id, ProjectParts::whole(s), &s.playback_audit_log);
}

// Builds the parts that stand for the entire session. They hold pointers into `s` and copy
// nothing, so `s` must outlive them and its button list must not be resized before the save has
// run.
ProjectParts ProjectParts::whole(const SessionData& s) {
    ProjectParts p;
    p.options = &s;
    const std::size_t count = std::min(s.buttons.size(), kMaxSlotsPerProject);
    p.slots.reserve(count);
    for (std::size_t slot = 0; slot < count; ++slot) p.slots.emplace_back(slot, &s.buttons[slot]);
    // The count is stored uncapped, while the slots above stop at kMaxSlotsPerProject;
    // save_parts_impl applies the cap itself when it deletes. With 100 buttons the parts hold
    // slots 0 to 99 and a count of 100, so rows from slot 100 up are removed.
    p.slot_count = s.buttons.size();
    p.gangs = &s.gangs;
    p.playlists = &s.playlists;
    return p;
}

// Writes the parts that are given and leaves the rows of the others alone: a null pointer or an
// empty optional means "unchanged", not "empty". Only last_modified is written in every case. A
// null `audit_log` leaves both the log's rows and its older column as they are.
Status AppDatabase::save_parts_impl(std::int64_t project_id, const ProjectParts& parts,
                                    const std::vector<audit::AuditLogEntry>* audit_log) {
    // IMMEDIATE takes the write lock at once, so a file locked by another writer is reported here,
    // before any row is touched. A failure returns before the guard exists, as there is no
    // transaction to end yet.
    try {
        conn_.execute("BEGIN IMMEDIATE");
    } catch (const sqlite::Error& e) {
        return DbError::from(e);
    }
    // The guard stands outside the lambda, so it still covers the transaction when a statement
    // inside throws. capture() has copied the error by the time the guard is destroyed, so the
    // caller gets the failure of the statement itself.
    sqlite::TxGuard guard(conn_);
    return capture([&] {
        const std::int64_t now = unix_now_secs();
        if (parts.options) write_project_row(project_id, *parts.options, now);
        else conn_.prepare_cached("UPDATE projects SET last_modified = ?1 WHERE id = ?2").bind(1, now).bind(2, project_id).run();
        // Drops the rows a shortened project no longer has: going from 120 slots to 100 deletes
        // slots 100 to 119. A count of 0 is still a count and deletes every slot row of the
        // project.
        if (parts.slot_count) {
            auto del = conn_.prepare_cached("DELETE FROM buttons WHERE project_id = ?1 AND slot >= ?2");
            // The cap matches the limit in write_slot_rows, so a row at or past
            // kMaxSlotsPerProject is deleted here and not written again.
            del.bind(1, project_id).bind(2, static_cast<std::int64_t>(std::min(*parts.slot_count, kMaxSlotsPerProject)));
            del.run();
        }
        if (!parts.slots.empty()) write_slot_rows(project_id, parts.slots);
        // Gangs and playlists are replaced as whole lists, unlike slots, which are written one by
        // one. A pointer to an empty list therefore removes all of the project's rows of that
        // kind.
        if (parts.gangs) write_gang_rows(project_id, *parts.gangs);
        if (parts.playlists) write_playlist_rows(project_id, *parts.playlists);
        if (audit_log) {
            // The log goes into its rows; the column of the older form is left empty.
            conn_.prepare_cached("UPDATE projects SET playback_audit_log = '[]' WHERE id = ?1").bind(1, project_id).run();
            audit_store::replace(conn_, project_id, *audit_log);
        }
        // COMMIT runs inside the lambda so that a commit that fails is returned as an error like
        // any other statement.
        conn_.execute("COMMIT");
    });
}

// Updates a row that must exist already; no row is created here. A list that cannot be written as
// JSON is stored as an empty one.
void AppDatabase::write_project_row(std::int64_t project_id, const SessionData& s, std::int64_t now) {
    const std::string cart_descriptions = json_or(s.cart_descriptions, "[]");
    const std::string cues = json_or(s.timecode_cues, "[]");
    const std::string mappings = json_or(s.midi_mappings, "[]");
    const std::string exclusive = json_or(s.output_exclusive, "[]");
    const std::string exclusive_mode = json_or(s.output_exclusive_mode, "[]");
    const std::string layouts = json_or(s.custom_layouts, "[]");
    // The name and created_at are not in the list, so a save leaves them as they were. The
    // parameter numbers must agree with the binds below, and the project id takes the last one: a
    // new column moves it from ?30 to ?31 in both places.
    auto q = conn_.prepare_cached(
        "UPDATE projects SET last_modified = ?1, auto_apply_default_fades = ?2, default_fade_in_secs = ?3, "
        "default_fade_out_secs = ?4, auto_apply_normalization = ?5, normalization_method = ?6, cart_mode = ?7, "
        "cart_descriptions = ?8, next_playlist_id = ?9, active_layout = ?10, custom_layout_cols = ?11, "
        "custom_layout_rows = ?12, vocal_separation_engine = ?13, vocal_separation_model = ?14, "
        "vocal_separation_stems = ?15, non_wav_import_action = ?16, "
        "timecode_cues = ?17, midi_mappings = ?18, output_exclusive = ?19, output_exclusive_mode = ?20, "
        "output_count = ?21, show_cart_strip = ?22, require_output_assignment = ?23, "
        "single_output_quick_fire_all = ?24, single_output_one_at_a_time = ?25, custom_layouts = ?26, "
        "active_custom_layout = ?27, clips_fill_area = ?28, show_grid_lines = ?29 WHERE id = ?30");
    q.bind(1, now)
        .bind(2, s.auto_apply_default_fades)
        .bind(3, finite_or(s.default_fade_in_secs, 0.0))
        .bind(4, finite_or(s.default_fade_out_secs, 0.0))
        .bind(5, s.auto_apply_normalization)
        .bind(6, s.normalization_method)
        .bind(7, s.cart_mode)
        .bind(8, cart_descriptions)
        .bind(9, s.next_playlist_id)
        .bind(10, s.active_layout)
        .bind(11, static_cast<std::int64_t>(s.custom_layout_cols))
        .bind(12, static_cast<std::int64_t>(s.custom_layout_rows))
        .bind(13, s.vocal_separation_engine)
        .bind(14, s.vocal_separation_model)
        .bind(15, s.vocal_separation_stems)
        .bind(16, import_action_name(s.non_wav_import_action))
        .bind(17, cues)
        .bind(18, mappings)
        .bind(19, exclusive)
        .bind(20, exclusive_mode)
        .bind(21, button::output_count_name(s.output_count))
        .bind(22, s.show_cart_strip)
        .bind(23, s.require_output_assignment)
        .bind(24, s.single_output_quick_fire_all)
        .bind(25, s.single_output_one_at_a_time)
        .bind(26, layouts)
        .bind(27, static_cast<std::int64_t>(s.active_custom_layout))
        .bind(28, s.clips_fill_area)
        .bind(29, s.show_grid_lines)
        .bind(30, project_id);
    q.run();
}

// REPLACE deletes the old row and inserts a new one, so a column missing from the list would fall
// back to its default at each save instead of keeping its value. A new column of the table has to
// be added here as well.
void AppDatabase::write_slot_rows(std::int64_t project_id,
                                  const std::vector<std::pair<std::size_t, const button::ButtonData*>>& slots) {
    // A slot's row replaces the one the file has (the key is the project and the slot).
    auto ins = conn_.prepare_cached(
        "INSERT OR REPLACE INTO buttons (project_id, slot, file_path, name, color_r, color_g, color_b, custom_color_hex, "
        "gradient_end_color_r, gradient_end_color_g, gradient_end_color_b, fade_in_secs, fade_out_secs, "
        "shortcut, gain, quick_fire, stem_metadata, output_letter, output_number, retrigger_mode, playlist_id, "
        "button_function, editor_metadata, event_chain, gang_id, fire_gang_id, stop_gang_id, "
        "stop_output_letter, protected_from_stop_all) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
        "?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29)");
    for (const auto& [slot, data] : slots) {
        // A slot past the limit is passed over without an error, and the rest of the list is still
        // written.
        if (slot >= kMaxSlotsPerProject) continue;
        const auto& b = *data;
        // One statement serves all slots, and SQLite refuses new bindings on a statement that has
        // run until it is reset.
        ins.reset();
        ins.bind(1, project_id).bind(2, static_cast<std::int64_t>(slot));
        // The null is bound outright, as SQLite's own reset keeps earlier values and a slot
        // without a file could otherwise take the path of the slot before it. The gradient below
        // does the same.
        if (b.file_path) ins.bind(3, path_text(*b.file_path));
        else ins.bind_null(3);
        ins.bind(4, b.name).bind(5, b.color[0]).bind(6, b.color[1]).bind(7, b.color[2]);
        ins.bind(8, b.custom_color_hex);
        if (b.gradient_end_color) {
            ins.bind(9, (*b.gradient_end_color)[0]).bind(10, (*b.gradient_end_color)[1]).bind(11, (*b.gradient_end_color)[2]);
        } else {
            ins.bind_null(9).bind_null(10).bind_null(11);
        }
        // The fallback differs by field: a NaN fade is stored as 0.0, a NaN gain as 1.0.
        ins.bind(12, finite_or(b.fade_in_secs, 0.0))
            .bind(13, finite_or(b.fade_out_secs, 0.0))
            .bind(14, b.shortcut)
            .bind(15, finite_or(b.gain, 1.0))
            .bind(16, b.quick_fire)
            .bind(17, json_or_null(b.stem_metadata))
            .bind(18, b.output_letter)
            .bind(19, b.output_number)
            .bind(20, quibex_json::enum_text(b.retrigger_mode))
            .bind(21, b.playlist_id)
            .bind(22, quibex_json::enum_text(b.button_function))
            .bind(23, json_or_null(b.editor_metadata))
            .bind(24, json_or_null(b.event_chain))
            .bind(25, b.gang_id)
            .bind(26, b.fire_gang_id)
            .bind(27, b.stop_gang_id)
            .bind(28, b.stop_output_letter)
            .bind(29, b.protected_from_stop_all);
        ins.run();
    }
}

// Clears the project's gangs before inserting the given ones, so a gang removed in the session
// leaves no row behind. It relies on the caller's transaction: without it, a failed insert would
// leave the gangs deleted.
void AppDatabase::write_gang_rows(std::int64_t project_id, const std::vector<button::GangData>& gangs) {
    {
        auto del = conn_.prepare_cached("DELETE FROM gangs WHERE project_id = ?1");
        del.bind(1, project_id);
        del.run();
    }
    {
        auto ins = conn_.prepare_cached(
            "INSERT INTO gangs (project_id, gang_id, name, color_r, color_g, color_b, custom_color_hex, members)\n"
            " VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
        for (const auto& g : gangs) {
            ins.reset();
            ins.bind(1, project_id)
                .bind(2, g.id)
                .bind(3, g.name)
                .bind(4, g.color[0])
                .bind(5, g.color[1])
                .bind(6, g.color[2])
                .bind(7, g.custom_color_hex)
                .bind(8, json_or(g.members, "[]"));
            ins.run();
        }
    }
}

void AppDatabase::write_playlist_rows(std::int64_t project_id, const std::vector<playlist::PlaylistData>& playlists) {
    {
        // The tracks go with their playlists (ON DELETE CASCADE).
        auto del = conn_.prepare_cached("DELETE FROM playlists WHERE project_id = ?1");
        // SQLite carries out the cascade only while foreign keys are enforced on the connection.
        // With them off, the old tracks would stay in the file.
        del.bind(1, project_id);
        del.run();
    }
    {
        auto ins = conn_.prepare_cached(
            "INSERT INTO playlists (project_id, playlist_id, name, color_r, color_g, color_b, custom_color_hex, "
            "mode, crossfade_secs, on_replay)\n VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        auto track = conn_.prepare_cached(
            "INSERT INTO playlist_tracks (project_id, playlist_id, track_index, file_path)\n VALUES (?1, ?2, ?3, ?4)");
        for (const auto& p : playlists) {
            ins.reset();
            // The mode and on_replay columns hold JSON, which is why their fallbacks carry quotes
            // of their own.
            ins.bind(1, project_id)
                .bind(2, p.id)
                .bind(3, p.name)
                .bind(4, p.color[0])
                .bind(5, p.color[1])
                .bind(6, p.color[2])
                .bind(7, p.custom_color_hex)
                .bind(8, json_or(p.mode, "\"Sequential\""))
                .bind(9, finite_or(p.crossfade_secs, 0.0))
                .bind(10, json_or(p.on_replay, "\"Stop\""));
            // The playlist's row goes in before its tracks, which refer to it.
            ins.run();
            // The position in the list is stored as track_index, so three tracks get 0, 1 and 2.
            // This keeps their order, and the same file may appear twice.
            for (std::size_t i = 0; i < p.tracks.size(); ++i) {
                track.reset();
                track.bind(1, project_id)
                    .bind(2, p.id)
                    .bind(3, static_cast<std::int64_t>(i))
                    .bind(4, path_text(p.tracks[i]));
                track.run();
            }
        }
    }
}

// Saves the whole session. If a column is missing from the file, the schema is completed and the
// save is run once more from the start; the result of that second run is final.
Status AppDatabase::save_project(std::int64_t project_id, const SessionData& session) {
    Status first = save_project_impl(project_id, session);
    // Success is tested first because error() may be read only after a failure: on success it
    // would dereference an empty optional.
    if (first || !is_missing_column_error(first.error())) return first;
    Status repaired = ensure_schema_columns();
    if (!repaired) return repaired;
    return save_project_impl(project_id, session);
}

// Saves only the given parts and mends the file at most once per call, for a missing table or for
// a missing column. If the run after a restored table then meets a missing column, that error goes
// back to the caller.
Status AppDatabase::save_project_parts(std::int64_t project_id, const ProjectParts& parts) {
    Status first = save_parts_impl(project_id, parts, nullptr);
    if (first) return first;
    // A table of the project that is gone from the file is made again and the save written into
    // it: the show in memory is the only copy of what the table held (the caller checks that
    // every slot has its row and writes the project whole when not).
    if (first.error().text().find("no such table") != std::string::npos) {
        Status restored = restore_missing_tables();
        // When the tables cannot be restored, the caller gets the error of the save, not that of
        // the restore; a failed column repair further down returns its own error.
        if (!restored) return first;
        return save_parts_impl(project_id, parts, nullptr);
    }
    if (!is_missing_column_error(first.error())) return first;
    Status repaired = ensure_schema_columns();
    if (!repaired) return repaired;
    return save_parts_impl(project_id, parts, nullptr);
}

}  // namespace quibex_core::database
