// The change hash that every save starts with, and an audit append (which serialises only the
// new entry but still writes the project's whole log column), for a full project with a log at
// the default retention of 5000.
// The hash is what keeps the frequent saves after each edit cheap when nothing changed.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "quibex_core/state/app_state.hpp"

namespace {

namespace fs = std::filesystem;
using quibex_core::state::AppState;

struct Show {
    Show() {
        std::string tmpl = (fs::temp_directory_path() / "quibex-bench-XXXXXX").string();
        dir = fs::path(::mkdtemp(tmpl.data()));
        auto opened = quibex_core::database::AppDatabase::open_with_recovery(dir / "quibex.db");
        auto db = std::move(*opened.db);
        (void)db.set_app_data_dir(dir);
        quibex_core::button::SessionData s;
        for (int i = 0; i < 100; ++i) {
            quibex_core::button::ButtonData b;
            b.name = "Clip " + std::to_string(i);
            b.file_path = "/media/show/clip" + std::to_string(i) + ".wav";
            b.output_letter = i % 6;
            s.buttons.push_back(b);
        }
        for (int i = 0; i < 4998; ++i) {
            quibex_core::audit::AuditLogEntry e;
            e.timestamp_unix_ms = 1'700'000'000'000ULL + static_cast<std::uint64_t>(i);
            e.kind = quibex_core::audit::AuditEventKind::ClipStart;
            e.source = "ui";
            e.message = "clip started";
            e.button_idx = static_cast<std::uint64_t>(i % 100);
            e.clip_ref = "ID:" + std::to_string(100 + i % 100);
            e.button_name = "Clip";
            e.cart = "A";
            e.loop_count = 0;
            s.playback_audit_log.push_back(e);
        }
        auto id = db.create_project("Bench");
        (void)db.set_active_project_id(id.value());
        (void)db.save_project(id.value(), s);
        state = AppState::init(std::move(db), std::nullopt, {});
        state->save_session();
    }
    ~Show() {
        state->session_finalized = true;
        state.reset();
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
    std::unique_ptr<AppState> state;
};

void BM_SaveSessionUnchanged(benchmark::State& st) {
    Show show;
    for (auto _ : st) show.state->save_session();  // the hash alone: nothing is written
}
BENCHMARK(BM_SaveSessionUnchanged)->Unit(benchmark::kMillisecond);

void BM_AppendAudit(benchmark::State& st) {
    Show show;
    quibex_core::audit::AuditLogEntry e;
    e.kind = quibex_core::audit::AuditEventKind::ClipStop;
    e.source = "internal";
    e.message = "clip finished";
    for (auto _ : st) show.state->append_audit(e);
}
BENCHMARK(BM_AppendAudit)->Unit(benchmark::kMillisecond);

}  // namespace
