// Saving and loading 1000 slots (ten projects of the 100 slots a project keeps), every slot
// with editing data and an event chain, next to the same slot rows written with plain
// prepared statements in one transaction, and the same rows read back with a raw SELECT
// (every column of every row taken as it is stored). Goal: a load within 2x the raw SELECT.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quibex_core/database/app_database.hpp"
#include "quibex_core/json/codec.hpp"
#include "quibex_core/state/disk_writer.hpp"

namespace {

namespace fs = std::filesystem;
using quibex_core::button::SessionData;
using quibex_core::database::AppDatabase;

constexpr int kProjects = 10;

SessionData make_project(int p) {
    using namespace quibex_core;
    SessionData s;
    s.normalization_method = "Rms";
    const auto chain = json::from_json<button::ButtonEventChain>(
        R"({"version":1,"step_to_next":true,"max_depth":3,"lockout_ms":0,"rules":[)"
        R"({"id":"r1","enabled":true,"source":"on_marker","action":"fire_target","priority":7,)"
        R"("target":{"button_range":{"start":2,"end":5}},"jump_marker_id":null,"set_page":null,"marker_id":"m1"}]})");
    for (int i = 0; i < 100; ++i) {
        button::ButtonData b;
        b.name = "Project " + std::to_string(p) + " clip " + std::to_string(i);
        b.file_path = "/media/show/clip" + std::to_string(p * 100 + i) + ".wav";
        b.gain = 0.8f;
        b.fade_out_secs = 1.5f;
        b.output_letter = i % 6;
        b.output_number = i / 6 + 1;
        button::ClipPlaybackEditor e;
        e.in_marker_secs = 0.25f;
        e.out_marker_secs = 95.5f;
        e.loop_blocks.push_back(button::LoopBlock{"L1", 12.5f, 20.0f, 2, {}, 0.05f});
        e.skip_blocks.push_back(button::SkipBlock{"S1", 40.0f, 42.5f, std::nullopt});
        e.gain_envelope = {{0.0f, 1.0f}, {10.0f, 0.5f}};
        b.editor_metadata = e;
        b.event_chain = chain;
        s.buttons.push_back(std::move(b));
    }
    return s;
}

struct Fixture {
    fs::path dir;
    std::optional<AppDatabase> db;
    std::vector<std::int64_t> ids;
    std::vector<SessionData> projects;

    Fixture() {
        std::string tmpl = (fs::temp_directory_path() / "quibex-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        auto r = AppDatabase::open_with_recovery(dir / "quibex.db");
        db = std::move(r.db);
        // As in the program: the audit journal exists, and a load reads it after the log column.
        quibex_core::state::install_audit_journal(db->connection());
        for (int p = 0; p < kProjects; ++p) {
            ids.push_back(db->create_project("P" + std::to_string(p)).value());
            projects.push_back(make_project(p));
            (void)db->save_project(ids.back(), projects.back());
        }
    }
    ~Fixture() {
        db.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

void BM_SaveThousandSlots(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        for (int p = 0; p < kProjects; ++p) {
            if (!f.db->save_project(f.ids[p], f.projects[p]).ok()) state.SkipWithError("save failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * kProjects * 100);
}
BENCHMARK(BM_SaveThousandSlots)->Unit(benchmark::kMillisecond);

void BM_LoadThousandSlots(benchmark::State& state) {
    Fixture f;
    for (auto _ : state) {
        for (int p = 0; p < kProjects; ++p) {
            auto s = f.db->load_project(f.ids[p]);
            benchmark::DoNotOptimize(s);
        }
    }
    state.SetItemsProcessed(state.iterations() * kProjects * 100);
}
BENCHMARK(BM_LoadThousandSlots)->Unit(benchmark::kMillisecond);

// The floor of a load: the rows a load reads (each project's row, its slots, playlists and
// gangs) through prepared statements, every column's value copied out as stored, nothing
// parsed or checked.
void BM_RawSelectThousandSlots(benchmark::State& state) {
    Fixture f;
    sqlite3* db = f.db->connection().handle();
    const char* queries[] = {"SELECT * FROM projects WHERE id = ?1",
                             "SELECT * FROM buttons WHERE project_id = ?1 ORDER BY slot",
                             "SELECT * FROM playlists WHERE project_id = ?1 ORDER BY playlist_id",
                             "SELECT * FROM gangs WHERE project_id = ?1 ORDER BY gang_id"};
    std::vector<sqlite3_stmt*> stmts;
    for (const char* q : queries) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(db, q, -1, &st, nullptr);
        stmts.push_back(st);
    }
    std::size_t values = 0;
    for (auto _ : state) {
        for (int p = 0; p < kProjects; ++p) {
            for (sqlite3_stmt* st : stmts) {
                sqlite3_bind_int64(st, 1, f.ids[p]);
                while (sqlite3_step(st) == SQLITE_ROW) {
                    const int n = sqlite3_column_count(st);
                    for (int c = 0; c < n; ++c) {
                        switch (sqlite3_column_type(st, c)) {
                            case SQLITE_INTEGER: benchmark::DoNotOptimize(sqlite3_column_int64(st, c)); break;
                            case SQLITE_FLOAT: benchmark::DoNotOptimize(sqlite3_column_double(st, c)); break;
                            case SQLITE_TEXT: {
                                const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                                std::string copy(t, static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
                                benchmark::DoNotOptimize(copy);
                                break;
                            }
                            default: break;
                        }
                        ++values;
                    }
                }
                sqlite3_reset(st);
            }
        }
    }
    for (sqlite3_stmt* st : stmts) sqlite3_finalize(st);
    state.SetItemsProcessed(state.iterations() * kProjects * 100);
    benchmark::DoNotOptimize(values);
}
BENCHMARK(BM_RawSelectThousandSlots)->Unit(benchmark::kMillisecond);

// The floor: the same slot rows, their texts prepared beforehand, through one prepared
// statement in one transaction.
void BM_PlainInsertThousandSlots(benchmark::State& state) {
    Fixture f;
    struct Row {
        std::int64_t project, slot;
        std::string path, name, editor, chain;
        double gain, fade_out;
        std::int64_t out_letter, out_number;
    };
    std::vector<Row> rows;
    for (int p = 0; p < kProjects; ++p) {
        for (int i = 0; i < 100; ++i) {
            const auto& b = f.projects[p].buttons[i];
            rows.push_back({f.ids[p], i, b.file_path->string(), b.name, quibex_core::json::to_json(*b.editor_metadata),
                            quibex_core::json::to_json(*b.event_chain), b.gain, b.fade_out_secs,
                            static_cast<std::int64_t>(*b.output_letter), static_cast<std::int64_t>(*b.output_number)});
        }
    }
    auto& conn = f.db->connection();
    for (auto _ : state) {
        conn.execute("BEGIN IMMEDIATE");
        auto del = conn.prepare_cached("DELETE FROM buttons WHERE project_id = ?1");
        auto ins = conn.prepare_cached(
            "INSERT INTO buttons (project_id, slot, file_path, name, gain, fade_out_secs, output_letter, output_number, "
            "editor_metadata, event_chain) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
        for (int p = 0; p < kProjects; ++p) {
            del.reset();
            del.bind(1, f.ids[p]);
            del.run();
        }
        for (const auto& r : rows) {
            ins.reset();
            ins.bind(1, r.project).bind(2, r.slot).bind(3, r.path).bind(4, r.name).bind(5, r.gain).bind(6, r.fade_out);
            ins.bind(7, r.out_letter).bind(8, r.out_number).bind(9, r.editor).bind(10, r.chain);
            ins.run();
        }
        conn.execute("COMMIT");
    }
    state.SetItemsProcessed(state.iterations() * kProjects * 100);
}
BENCHMARK(BM_PlainInsertThousandSlots)->Unit(benchmark::kMillisecond);

}  // namespace
