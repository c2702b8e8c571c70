// What a save costs the holder of the state lock. Side by side, in interleaved rounds, a show of
// 100 slots (each with editor data and an event chain) with no audit entries and one with 100 000 stored entries: the lock hold of a save
// with nothing changed (goal < 0.2 ms) and of a save after a one-slot edit (goal < 1 ms), at
// both lengths. Then an audit append at 100 000 entries; and for a large show (1000 slots) the
// lock hold of a save after an edit, the time until that save is in the file, and how long
// another write of the state's own connection takes while saves go on.

#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_audit_log.hpp"
#include "quibex_json/codec.hpp"
#include "quibex_core/state/app_state.hpp"

namespace {

namespace fs = std::filesystem;
using quibex_core::state::AppState;

struct Show {
    explicit Show(int slots = 100, std::int64_t audit_entries = 5000) {
        std::string tmpl = (fs::temp_directory_path() / "quibex-bench-XXXXXX").string();
        dir = fs::path(::mkdtemp(tmpl.data()));
        auto opened = quibex_core::database::AppDatabase::open_with_recovery(dir / "quibex.db");
        auto db = std::move(*opened.db);
        (void)db.set_app_data_dir(dir);
        namespace button = quibex_core::button;
        quibex_core::button::SessionData s;
        // Every slot with editor data and an event chain, as a worked show has them: a save
        // compares each slot with what the last save took.
        const auto editor = quibex_json::from_json<button::ClipPlaybackEditor>(
            R"({"in_marker_secs":0.5,"out_marker_secs":95.5,"markers":[{"id":"m1","kind":"jump","position_secs":12.0,)"
            R"("label":"Chorus"}],"loop_blocks":[{"id":"L1","start_secs":12.5,"end_secs":20.0,"loop_count":2,)"
            R"("crossfade_secs":0.05}],"skip_blocks":[{"id":"S1","start_secs":40.0,"end_secs":42.5}],)"
            R"("gain_envelope":[{"time_secs":0.0,"gain":1.0},{"time_secs":10.0,"gain":0.5}]})");
        const auto chain = quibex_json::from_json<button::ButtonEventChain>(
            R"({"version":1,"step_to_next":true,"max_depth":3,"lockout_ms":0,"rules":[{"id":"r1","enabled":true,)"
            R"("source":"on_marker","action":"fire_target","priority":7,"target":{"button_range":{"start":2,"end":5}},)"
            R"("jump_marker_id":null,"set_page":null,"marker_id":"m1"}]})");
        for (int i = 0; i < slots; ++i) {
            button::ButtonData b;
            b.name = "Clip " + std::to_string(i);
            b.file_path = "/media/show/clip" + std::to_string(i) + ".wav";
            b.output_letter = i % 6;
            b.editor_metadata = editor;
            b.event_chain = chain;
            s.buttons.push_back(b);
        }
        auto id = db.create_project("Bench");
        (void)db.set_active_project_id(id.value());
        (void)db.save_project(id.value(), s);
        bench_audit::fill(db, id.value(), audit_entries);
        state = AppState::init(std::move(db), std::nullopt, {});
        state->audit_retention_limit = 100'000;
        state->save_session();
        state->flush_disk_writes();
    }
    ~Show() {
        state->session_finalized = true;
        state.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // An edit that every save must write: one slot's name.
    void edit() {
        ++edits;
        state->buttons[edits % state->buttons.size()].name = "Edit " + std::to_string(edits);
    }
    // The time save_session takes, which is the time it holds the state lock.
    double timed_save_us() {
        const auto t0 = std::chrono::steady_clock::now();
        state->save_session();
        return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
    }

    fs::path dir;
    std::unique_ptr<AppState> state;
    std::size_t edits = 0;
};

struct Samples {
    std::vector<double> v;
    void report(benchmark::State& st, const std::string& name) {
        std::sort(v.begin(), v.end());
        double sum = 0;
        for (double x : v) sum += x;
        st.counters[name + "_mean_us"] = v.empty() ? 0 : sum / static_cast<double>(v.size());
        st.counters[name + "_p99_us"] = v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
        st.counters[name + "_max_us"] = v.empty() ? 0 : v.back();
    }
};

// One round: at each length in turn, a save with nothing changed and a save after one edit
// (each save's writing waited for off the clock, as after an operator's edit).
void BM_SaveLockHoldAt0And100kEntries(benchmark::State& st) {
    Show empty(100, 0), full(100, 100'000);
    Samples unchanged[2], edited[2];
    Show* shows[2] = {&empty, &full};
    for (auto _ : st) {
        for (int i = 0; i < 2; ++i) {
            Show& show = *shows[i];
            unchanged[i].v.push_back(show.timed_save_us());
            show.edit();
            edited[i].v.push_back(show.timed_save_us());
            st.PauseTiming();
            show.state->flush_disk_writes();
            st.ResumeTiming();
        }
    }
    unchanged[0].report(st, "unchanged_0");
    unchanged[1].report(st, "unchanged_100k");
    edited[0].report(st, "one_slot_0");
    edited[1].report(st, "one_slot_100k");
}
BENCHMARK(BM_SaveLockHoldAt0And100kEntries)->Iterations(400)->Unit(benchmark::kMicrosecond);

void BM_AppendAuditAt100kEntries(benchmark::State& st) {
    Show show(100, 100'000);
    quibex_core::audit::AuditLogEntry e;
    e.kind = quibex_core::audit::AuditEventKind::ClipStop;
    e.source = "internal";
    e.message = "clip finished";
    for (auto _ : st) show.state->append_audit(e);
}
BENCHMARK(BM_AppendAuditAt100kEntries)->Unit(benchmark::kMicrosecond);

// save_session runs with the state lock held: its whole time is the lock's hold time. Each save
// finds the disk idle (the wait for the write is not timed), as after an operator's edit.
void BM_SaveSessionAfterEditLockHold(benchmark::State& st) {
    Show show(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        show.edit();
        show.state->save_session();
        st.PauseTiming();
        show.state->flush_disk_writes();
        st.ResumeTiming();
    }
}
BENCHMARK(BM_SaveSessionAfterEditLockHold)->Arg(1000)->Unit(benchmark::kMillisecond);

// From the save to the moment it is in the file (the writer's share included).
void BM_SaveSessionAfterEditUntilWritten(benchmark::State& st) {
    Show show(static_cast<int>(st.range(0)));
    for (auto _ : st) {
        show.edit();
        show.state->save_session();
        show.state->flush_disk_writes();
    }
}
BENCHMARK(BM_SaveSessionAfterEditUntilWritten)->Arg(1000)->Unit(benchmark::kMillisecond);

// A short write on the state's connection (as a command makes under the lock) while another
// thread edits and saves 60 times a second: the time from asking for the lock to the end of
// the write, which covers waiting for the lock and for another connection's write transaction.
void BM_StateWriteWhileSaving(benchmark::State& st) {
    Show show(static_cast<int>(st.range(0)));
    std::mutex lock;  // stands for the state lock
    std::atomic<bool> stop{false};
    std::thread saver([&] {
        while (!stop.load()) {
            {
                std::lock_guard g(lock);
                show.edit();
                show.state->save_session();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });
    double worst = 0, write_worst = 0, write_total = 0;
    std::size_t n = 0;
    for (auto _ : st) {
        const auto t0 = std::chrono::steady_clock::now();
        {
            std::lock_guard g(lock);
            // The write alone: what it waits for another connection's transaction.
            const auto w0 = std::chrono::steady_clock::now();
            show.state->db.set_cached_hash("/media/show/clip" + std::to_string(n++ % 1000) + ".wav", "abc");
            const double w = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - w0).count();
            write_worst = std::max(write_worst, w);
            write_total += w;
        }
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        worst = std::max(worst, ms);
        st.PauseTiming();
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        st.ResumeTiming();
    }
    stop.store(true);
    saver.join();
    show.state->flush_disk_writes();
    st.counters["worst_ms"] = worst;
    st.counters["write_mean_ms"] = write_total / static_cast<double>(std::max<std::size_t>(n, 1));
    st.counters["write_worst_ms"] = write_worst;
}
BENCHMARK(BM_StateWriteWhileSaving)->Arg(1000)->Unit(benchmark::kMillisecond)->Iterations(500);

// Retention lowered from 100 000 to 100 stored entries while triggers and saves go on: the log
// is worked off in steps, and each entry (and every tenth, a save after an edit) is in the file
// after no more than one step's wait. Reported: the time from an append (or save) until it is
// written, its p99 and worst, and how long the log took to come down to the limit.
void BM_WritesQueuedBehindALoweredRetention(benchmark::State& st) {
    quibex_core::audit::AuditLogEntry e;
    e.kind = quibex_core::audit::AuditEventKind::ClipStart;
    e.source = "osc";
    e.message = "fired";
    Samples waits;
    std::vector<double> worked_off_ms;
    for (auto _ : st) {
        st.PauseTiming();
        Show show(100, 100'000);
        const std::string db_path = (show.dir / "quibex.db").string();
        const auto stored = [&] {
            sqlite3* db = nullptr;
            std::int64_t n = -1;
            if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
                sqlite3_stmt* q = nullptr;
                if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM audit_journal", -1, &q, nullptr) == SQLITE_OK &&
                    sqlite3_step(q) == SQLITE_ROW)
                    n = sqlite3_column_int64(q, 0);
                sqlite3_finalize(q);
            }
            sqlite3_close(db);
            return n;
        };
        st.ResumeTiming();
        const auto lowered = std::chrono::steady_clock::now();
        show.state->audit_retention_limit = 100;
        std::optional<double> done_ms;
        for (int i = 0; i < 400 && !done_ms; ++i) {
            if (i % 10 == 9) show.edit();
            const auto t0 = std::chrono::steady_clock::now();
            if (i % 10 == 9) show.state->save_session();
            else show.state->append_audit(e);
            show.state->flush_disk_writes();
            waits.v.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // triggers come at a person's pace
            if (i % 20 == 19 && stored() <= 101)
                done_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - lowered).count();
        }
        worked_off_ms.push_back(done_ms.value_or(-1));
    }
    waits.report(st, "queued_write");
    std::sort(worked_off_ms.begin(), worked_off_ms.end());
    st.counters["log_at_limit_after_ms"] = worked_off_ms[worked_off_ms.size() / 2];
}
BENCHMARK(BM_WritesQueuedBehindALoweredRetention)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
