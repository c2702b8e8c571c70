// Saving and loading 1000 slots (ten projects of the 100 slots a project keeps), next to the
// same slot rows written with plain prepared statements in one transaction, and the same rows
// read back with a raw SELECT (every column of every row taken as it is stored).
//
// Load and raw SELECT are measured in one loop, side by side, their order alternating from
// round to round, so that whatever else the machine does falls on both alike. Two kinds of
// project: rich slots (editing data with markers, loops, skips and an envelope, and an event
// chain of several rules) and plain slots (no editing data, no chain). Goal: a load within
// 1.5x the raw SELECT for both.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "quibex_core/database/app_database.hpp"
#include "quibex_json/codec.hpp"
#include "quibex_core/state/disk_writer.hpp"

namespace {

namespace fs = std::filesystem;
using quibex_core::button::SessionData;
using quibex_core::database::AppDatabase;

constexpr int kProjects = 10;

enum Slots { kRich = 0, kPlain = 1 };
const char* const kSlotsNames[] = {"rich", "plain"};

quibex_core::button::ClipPlaybackEditor rich_editor(int i) {
    using namespace quibex_core::button;
    ClipPlaybackEditor e;
    e.in_marker_secs = 0.25f;
    e.out_marker_secs = 95.5f + static_cast<float>(i % 7);
    e.markers = {PlaybackMarker{"m1", MarkerKind::Jump, 30.125f, std::string("Chorus")},
                 PlaybackMarker{"m2", MarkerKind::Jump, 61.75f, std::nullopt},
                 PlaybackMarker{"m3", MarkerKind::LoopStart, 12.5f, std::string("Vamp")},
                 PlaybackMarker{"m4", MarkerKind::LoopEnd, 20.0f, std::nullopt}};
    e.loop_blocks = {LoopBlock{"L1", 12.5f, 20.0f, 2, LoopExitAction::play_tail(), 0.05f},
                     LoopBlock{"L2", 70.25f, 78.5f, 1, LoopExitAction::jump_to_marker("m1"), 0.0f}};
    e.skip_blocks = {SkipBlock{"S1", 40.0f, 42.5f, std::nullopt}, SkipBlock{"S2", 85.0f, 88.0f, std::string("m2")}};
    e.gain_envelope = {{0.0f, 1.0f}, {10.0f, 0.5f}, {60.5f, 0.75f}, {95.0f, 0.0f}};
    return e;
}

quibex_core::button::ButtonEventChain rich_chain() {
    return quibex_json::from_json<quibex_core::button::ButtonEventChain>(
        R"({"version":1,"step_to_next":true,"max_depth":3,"lockout_ms":0,"rules":[)"
        R"({"id":"r1","enabled":true,"source":"on_marker","action":"fire_target","priority":7,)"
        R"("target":{"button_range":{"start":2,"end":5}},"jump_marker_id":null,"set_page":null,"marker_id":"m1"},)"
        R"({"id":"r2","enabled":true,"source":"on_stop","action":"stop_target","priority":1,)"
        R"("target":{"group":"g1"},"jump_marker_id":null,"set_page":null,"marker_id":null},)"
        R"({"id":"r3","enabled":false,"source":"on_near_end","action":"set_page","priority":0,)"
        R"("target":null,"jump_marker_id":null,"set_page":2,"marker_id":null}]})");
}

SessionData make_project(int p, Slots kind) {
    using namespace quibex_core;
    SessionData s;
    s.normalization_method = "Rms";
    const auto chain = rich_chain();
    for (int i = 0; i < 100; ++i) {
        button::ButtonData b;
        b.name = "Project " + std::to_string(p) + " clip " + std::to_string(i);
        b.file_path = "/media/show/clip" + std::to_string(p * 100 + i) + ".wav";
        b.gain = 0.8f;
        b.fade_out_secs = 1.5f;
        b.output_letter = i % 6;
        b.output_number = i / 6 + 1;
        if (kind == kRich) {
            b.editor_metadata = rich_editor(i);
            b.event_chain = chain;
        }
        s.buttons.push_back(std::move(b));
    }
    return s;
}

struct Fixture {
    fs::path dir;
    std::optional<AppDatabase> db;
    std::vector<std::int64_t> ids;
    std::vector<SessionData> projects;

    explicit Fixture(Slots kind = kRich) {
        std::string tmpl = (fs::temp_directory_path() / "quibex-bench-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        auto r = AppDatabase::open_with_recovery(dir / "quibex.db");
        db = std::move(r.db);
        // As in the program: the audit journal exists, and a load reads it after the log column.
        quibex_core::state::install_audit_journal(db->connection());
        for (int p = 0; p < kProjects; ++p) {
            ids.push_back(db->create_project("P" + std::to_string(p)).value());
            projects.push_back(make_project(p, kind));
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

// The floor of a load: the rows a load reads (each project's row, its slots, playlists and
// gangs) through prepared statements, every column's value copied out as stored, nothing
// parsed or checked.
class RawSelect {
public:
    explicit RawSelect(sqlite3* db) {
        const char* queries[] = {"SELECT * FROM projects WHERE id = ?1",
                                 "SELECT * FROM buttons WHERE project_id = ?1 ORDER BY slot",
                                 "SELECT * FROM playlists WHERE project_id = ?1 ORDER BY playlist_id",
                                 "SELECT * FROM gangs WHERE project_id = ?1 ORDER BY gang_id"};
        for (const char* q : queries) {
            sqlite3_stmt* st = nullptr;
            sqlite3_prepare_v2(db, q, -1, &st, nullptr);
            stmts_.push_back(st);
        }
    }
    ~RawSelect() {
        for (sqlite3_stmt* st : stmts_) sqlite3_finalize(st);
    }
    RawSelect(const RawSelect&) = delete;
    RawSelect& operator=(const RawSelect&) = delete;

    // One project's rows; a named function so that an instruction profile can count it apart.
    [[gnu::noinline]] std::size_t read(std::int64_t project_id) {
        std::size_t values = 0;
        for (sqlite3_stmt* st : stmts_) {
            sqlite3_bind_int64(st, 1, project_id);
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
        return values;
    }

private:
    std::vector<sqlite3_stmt*> stmts_;
};

// Loads `count` projects from the `first` on (all ten by default).
[[gnu::noinline]] void load_round(Fixture& f, benchmark::State& state, int first = 0, int count = kProjects) {
    for (int p = first; p < first + count; ++p) {
        auto s = f.db->load_project(f.ids[p]);
        if (!s || s->buttons.size() != 100) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(s);
    }
}

[[gnu::noinline]] void raw_round(Fixture& f, RawSelect& raw, int first = 0, int count = kProjects) {
    std::size_t values = 0;
    for (int p = first; p < first + count; ++p) values += raw.read(f.ids[p]);
    benchmark::DoNotOptimize(values);
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each round loads the ten projects once (or one, rounds apart) and reads their rows raw once,
// the order of the two alternating between rounds. The counters: the time of each side per round (the sums over all
// rounds divided by their count), the ratio of the sums, and the median of the rounds' ratios
// (which a burst of load elsewhere on the machine moves least).
void BM_LoadVsRawSelect(benchmark::State& state) {
    const auto kind = static_cast<Slots>(state.range(0));
    // Rounds apart: each round reads one project, after a pause (outside the timing) long
    // enough for the helper thread that decodes beside a load to fall asleep, as a project is
    // opened in the program; otherwise each round reads all ten, as loads in a row.
    const bool apart = state.range(1) != 0;
    const int count = apart ? 1 : kProjects;
    Fixture f(kind);
    RawSelect raw(f.db->connection().handle());
    // One of each before timing: statements prepared, pages in the cache.
    load_round(f, state);
    raw_round(f, raw);
    double load_total = 0.0;
    double raw_total = 0.0;
    std::vector<double> ratios;
    std::size_t round = 0;
    for (auto _ : state) {
        if (apart) {
            state.PauseTiming();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            state.ResumeTiming();
        }
        double load_secs = 0.0;
        double raw_secs = 0.0;
        for (int side = 0; side < 2; ++side) {
            const bool load_side = (side == 0) == (round % 2 == 0);
            const auto t0 = std::chrono::steady_clock::now();
            const int first = apart ? static_cast<int>(round % kProjects) : 0;
            if (load_side) {
                load_round(f, state, first, count);
                load_secs = seconds_since(t0);
            } else {
                raw_round(f, raw, first, count);
                raw_secs = seconds_since(t0);
            }
        }
        load_total += load_secs;
        raw_total += raw_secs;
        ratios.push_back(load_secs / raw_secs);
        ++round;
    }
    std::sort(ratios.begin(), ratios.end());
    const double rounds = static_cast<double>(state.iterations());
    state.counters["load_ms"] = load_total / rounds * 1e3;
    state.counters["raw_ms"] = raw_total / rounds * 1e3;
    state.counters["ratio"] = load_total / raw_total;
    state.counters["median_ratio"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
    state.SetLabel(std::string(kSlotsNames[kind]) + (apart ? ", rounds apart" : ""));
}
BENCHMARK(BM_LoadVsRawSelect)
    ->Args({kRich, 0})
    ->Args({kPlain, 0})
    ->Args({kRich, 1})
    ->ArgNames({"slots", "apart"})
    ->Unit(benchmark::kMillisecond);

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
            rows.push_back({f.ids[p], i, b.file_path->string(), b.name, quibex_json::to_json(*b.editor_metadata),
                            quibex_json::to_json(*b.event_chain), b.gain, b.fade_out_secs,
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
