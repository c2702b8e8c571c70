// The audit viewer's questions as the command answers them (the stored log read on a connection
// of its own, filters in SQL), side by side on a project's log of 100 000 and of 1 000 000
// entries, in interleaved rounds: the first page with no filter (the opening; goal <= 50 ms at
// 1 000 000), a later page, a kind filter and a search text (a keystroke). Then the text export
// of the whole log at each length.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_audit_log.hpp"
#include "quibex_core/state/app_state.hpp"
#include "velko_quibex/commands/audit_commands.hpp"

namespace {

namespace fs = std::filesystem;
namespace cmd = velko_quibex::commands;
namespace qs = quibex_core::state;

struct Show {
    explicit Show(std::int64_t entries) {
        std::string tmpl = (fs::temp_directory_path() / "quibex-bench-XXXXXX").string();
        dir = fs::path(::mkdtemp(tmpl.data()));
        auto opened = quibex_core::database::AppDatabase::open_with_recovery(dir / "quibex.db");
        auto db = std::move(*opened.db);
        (void)db.set_app_data_dir(dir);
        auto id = db.create_project("Bench");
        (void)db.set_active_project_id(id.value());
        bench_audit::fill(db, id.value(), entries);
        // The show state without its start-up: no entry of this run cuts the stored log (past
        // the retention ceiling of 100 000, only an older file's log can be that long).
        auto state = std::make_unique<qs::AppState>(std::move(db), qs::StateServices{});
        state->project_id = id.value();
        handle = qs::StateHandle(std::move(state));
    }
    ~Show() {
        handle.lock()->session_finalized = true;
        handle = {};
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    qs::StateHandle handle;
};

double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void report(benchmark::State& st, std::vector<double>& v, const std::string& name) {
    std::sort(v.begin(), v.end());
    st.counters[name + "_median_ms"] = v[v.size() / 2];
    st.counters[name + "_max_ms"] = v.back();
}

void BM_AuditViewerAt100kAnd1M(benchmark::State& st) {
    Show small(100'000), large(1'000'000);
    Show* shows[2] = {&small, &large};
    const char* names[2] = {"100k", "1M"};
    std::vector<double> first[2], later[2], kind[2], search[2];
    for (auto _ : st) {
        for (int i = 0; i < 2; ++i) {
            auto& h = shows[i]->handle;
            auto t0 = std::chrono::steady_clock::now();
            const auto page = cmd::get_audit_log_view(h, {}, std::nullopt, 200);
            first[i].push_back(ms_since(t0));
            benchmark::DoNotOptimize(page);
            t0 = std::chrono::steady_clock::now();
            const auto next = cmd::get_audit_log_view(h, {}, page.next, 200);
            later[i].push_back(ms_since(t0));
            benchmark::DoNotOptimize(next);
            t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(cmd::get_audit_log_view(h, {"clip_stop", "all", "", ""}, std::nullopt, 200));
            kind[i].push_back(ms_since(t0));
            t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(cmd::get_audit_log_view(h, {"all", "all", "b", "jingle 1"}, std::nullopt, 200));
            search[i].push_back(ms_since(t0));
        }
    }
    for (int i = 0; i < 2; ++i) {
        report(st, first[i], std::string("first_page_") + names[i]);
        report(st, later[i], std::string("next_page_") + names[i]);
        report(st, kind[i], std::string("kind_filter_") + names[i]);
        report(st, search[i], std::string("search_") + names[i]);
    }
}
BENCHMARK(BM_AuditViewerAt100kAnd1M)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AuditExportAt100kAnd1M(benchmark::State& st) {
    Show small(100'000), large(1'000'000);
    Show* shows[2] = {&small, &large};
    const char* names[2] = {"100k", "1M"};
    std::vector<double> took[2];
    for (auto _ : st) {
        for (int i = 0; i < 2; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            benchmark::DoNotOptimize(cmd::export_audit_log(shows[i]->handle, (shows[i]->dir / "log.txt").string(), false));
            took[i].push_back(ms_since(t0));
        }
    }
    for (int i = 0; i < 2; ++i) report(st, took[i], std::string("text_export_") + names[i]);
}
BENCHMARK(BM_AuditExportAt100kAnd1M)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
