#pragma once

// Helpers shared by the database tests: a scratch folder per test, raw SQLite access to
// build files of older schema versions, and small queries for row-by-row checks.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "quibex_core/database/app_database.hpp"

namespace quibex_core::global_settings {
inline void PrintTo(const GlobalSettings& s, std::ostream* os) { *os << quibex_json::to_json(s); }
}  // namespace quibex_core::global_settings

namespace dbtest {

namespace fs = std::filesystem;
using quibex_core::database::AppDatabase;

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quibex-db-XXXXXX").string();
        path_ = fs::path(::mkdtemp(tmpl.data()));
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

// Runs SQL on a file with a plain connection (no pragmas, no schema work).
inline void raw_exec(const fs::path& file, const std::string& sql) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg << "\n" << sql;
}

// One row as texts (NULL as "NULL"), from the first row of a query on an open database.
inline std::vector<std::string> row(AppDatabase& db, const std::string& sql) {
    auto q = db.connection().prepare(sql);
    std::vector<std::string> out;
    if (!q.step()) return out;
    for (int i = 0; i < q.column_count(); ++i) {
        const unsigned char* t = sqlite3_column_text(q.handle(), i);
        out.push_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    return out;
}

// Every row, each row's columns joined with "|".
inline std::vector<std::string> rows(AppDatabase& db, const std::string& sql) {
    auto q = db.connection().prepare(sql);
    std::vector<std::string> out;
    while (q.step()) {
        std::string line;
        for (int i = 0; i < q.column_count(); ++i) {
            const unsigned char* t = sqlite3_column_text(q.handle(), i);
            if (i) line += "|";
            line += t ? reinterpret_cast<const char*>(t) : "NULL";
        }
        out.push_back(line);
    }
    return out;
}

inline std::string scalar(AppDatabase& db, const std::string& sql) {
    auto r = row(db, sql);
    return r.empty() ? "<no row>" : r[0];
}

// A project with something in every field the database keeps; `v` changes every text and
// number, so two versions differ in every row.
inline quibex_core::button::SessionData sample_project(int v, std::size_t slots = 100) {
    using namespace quibex_core;
    using quibex_json::from_json;
    const std::string tag = "v" + std::to_string(v);
    button::SessionData s;
    s.auto_apply_default_fades = v % 2 == 0;
    s.default_fade_in_secs = 0.1f * static_cast<float>(v % 7);
    s.default_fade_out_secs = 0.25f;
    s.auto_apply_normalization = true;
    s.normalization_method = "Lufs-" + tag;
    s.cart_mode = "Default";
    s.output_count = button::OutputCount::Three;
    s.cart_descriptions = {"Music " + tag, "Jingles"};
    s.output_exclusive = {false, true, v % 2 == 1};
    s.output_exclusive_mode = {button::OutputExclusiveMode::Stop, button::OutputExclusiveMode::CrashStop,
                               button::OutputExclusiveMode::Stop};
    s.show_cart_strip = false;
    s.clips_fill_area = true;
    s.show_grid_lines = true;
    s.require_output_assignment = true;
    s.next_playlist_id = static_cast<std::uint32_t>(3 + v);
    s.active_layout = "Custom";
    s.custom_layout_cols = 4;
    s.custom_layout_rows = 5;
    s.custom_layouts = {{"Custom", 4, 5}, {"Wide " + tag, 12, 2}};
    s.active_custom_layout = 1;
    s.vocal_separation_engine = "Demucs";
    s.vocal_separation_model = "htdemucs_" + tag;
    s.vocal_separation_stems = 4;
    s.non_wav_import_action = button::NonWavImportAction::AlwaysConvert;
    s.playback_audit_log = from_json<std::vector<audit::AuditLogEntry>>(
        R"([{"timestamp_unix_ms":1700000000123,"kind":"error","source":"ui","message":")" + tag + R"("}])");
    s.timecode_cues = from_json<std::vector<button::TimecodeCue>>(
        R"([{"id":"tc-)" + tag + R"(","timecode_hundredths":4500,"action":"stop_all"}])");
    s.midi_mappings = from_json<std::vector<midi::MidiMapping>>(
        R"([{"id":"m-)" + tag + R"(","filter":{"kind":"cc"},"action":{"fire_button":3}}])");
    const auto chain = from_json<button::ButtonEventChain>(
        R"({"version":1,"step_to_next":true,"max_depth":3,"lockout_ms":0,"rules":[)"
        R"({"id":"r1","enabled":true,"source":"on_marker","action":"fire_target","priority":7,)"
        R"("target":{"button_range":{"start":2,"end":5}},"jump_marker_id":null,"set_page":null,"marker_id":"m1"}]})");
    for (std::size_t i = 0; i < slots; ++i) {
        button::ButtonData b;
        b.name = tag + " slot " + std::to_string(i);
        b.file_path = "/media/" + tag + "/clip" + std::to_string(i) + ".wav";
        b.color = {static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(v), 200};
        if (i % 2 == 0) b.gradient_end_color = button::Rgb{1, 2, 3};
        b.custom_color_hex = "#0a0b0c";
        b.fade_in_secs = 0.5f;
        b.fade_out_secs = 1.25f;
        b.gain = 0.5f + static_cast<float>(v % 5) * 0.125f;
        b.shortcut = std::to_string(i % 9 + 1);
        b.quick_fire = i % 3 == 0;
        b.output_letter = i % 3;
        b.output_number = i / 3 + 1;
        b.retrigger_mode = static_cast<button::RetriggerMode>(i % 4);
        b.button_function = i == 99 ? button::ButtonFunction::StopAll : button::ButtonFunction::Clip;
        b.playlist_id = i == 5 ? std::optional<std::uint32_t>(1) : std::nullopt;
        button::ClipPlaybackEditor e;
        e.in_marker_secs = 0.5f;
        e.out_marker_secs = 30.25f + static_cast<float>(v);
        e.loop_blocks.push_back(button::LoopBlock{"L1", 12.5f, 20.0f, 2, {}, 0.05f});
        e.speed = 1.5f;
        b.editor_metadata = e;
        b.event_chain = chain;
        b.gang_id = "GNG:001";
        b.stop_output_letter = 2;
        b.protected_from_stop_all = i % 2 == 1;
        s.buttons.push_back(std::move(b));
    }
    button::GangData g;
    g.id = "GNG:001";
    g.name = "Gang " + tag;
    g.members = {{1, 0}, {2, 1}};
    g.custom_color_hex = "#ffffff";
    s.gangs.push_back(g);
    g.id = "GNG:002";
    g.members.clear();
    s.gangs.push_back(g);
    playlist::PlaylistData p;
    p.id = 1;
    p.name = "List " + tag;
    p.tracks = {"/media/a.wav", "/media/" + tag + ".wav", "/media/c.wav"};
    p.mode = playlist::PlaylistMode::Random;
    p.on_replay = playlist::PlaylistReplayAction::Skip;
    p.crossfade_secs = 2.5f;
    s.playlists.push_back(p);
    p.id = 2;
    p.tracks.clear();
    p.mode = playlist::PlaylistMode::Sequential;
    p.on_replay = playlist::PlaylistReplayAction::Stop;
    s.playlists.push_back(p);
    return s;
}

inline AppDatabase open_ok(const fs::path& file) {
    auto r = AppDatabase::open_with_recovery(file);
    if (!r.ok()) throw std::runtime_error("open failed: " + r.error);
    EXPECT_FALSE(r.recovery_notice.has_value()) << *r.recovery_notice;
    return std::move(*r.db);
}

inline std::string file_bytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_bytes(const fs::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The database file and its log as they are now, copied byte for byte to `to` and `to`-wal
// (no log there when there is none beside `from`). A program that has the file open keeps every
// other process out of it, so a test reads what the program committed from such a copy. The log
// is read before and after the file and the copy taken again until both reads agree: a
// checkpoint meanwhile leaves the log as it was and writes into the file only pages the log
// holds, so the copy opened reads exactly what was committed when the log was read.
inline void committed_copy(const fs::path& from, const fs::path& to) {
    const fs::path from_log = from.string() + "-wal";
    const fs::path to_log = to.string() + "-wal";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string log = file_bytes(from_log);
        const std::string file = file_bytes(from);
        if (file_bytes(from_log) != log) continue;
        std::error_code ec;
        for (const char* side : {"-wal", "-shm"}) fs::remove(to.string() + side, ec);
        write_bytes(to, file);
        if (!log.empty()) write_bytes(to_log, log);
        return;
    }
    ADD_FAILURE() << "the log of " << from << " kept changing while it was copied";
}

// A private copy of a database as a program that has it open committed it (see committed_copy),
// in a scratch folder of its own, removed when it goes.
class CommittedCopy {
public:
    explicit CommittedCopy(const fs::path& from) { committed_copy(from, dir_ / "copy.db"); }
    fs::path path() const { return dir_ / "copy.db"; }

private:
    TempDir dir_;
};

// A whole copy of a database file as it is now (its log included), made as a backup tool
// makes one, on connections of the test's own: from a committed copy, so that a program holding
// the file open does not keep it out.
inline void backup_copy(const fs::path& from, const fs::path& to) {
    const CommittedCopy read(from);
    sqlite3* src = nullptr;
    sqlite3* dst = nullptr;
    ASSERT_EQ(sqlite3_open_v2(read.path().c_str(), &src, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_open(to.c_str(), &dst), SQLITE_OK);
    sqlite3_backup* b = sqlite3_backup_init(dst, "main", src, "main");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(sqlite3_backup_step(b, -1), SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(b), SQLITE_OK);
    sqlite3_close(dst);
    sqlite3_close(src);
}

}  // namespace dbtest
