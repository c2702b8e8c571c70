#pragma once

// A live show on NullHost for the show-engine tests: a project database in a scratch folder,
// a scripted output device, a manual clock driving every instant, a manual decode worker and
// tiny WAV clips written by the test.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "audio_fixtures.hpp"
#include "database_fixtures.hpp"
#include "quibex_core/audio_backend/null_host.hpp"
#include "quibex_core/state/app_state.hpp"

namespace statetest {

namespace qs = quibex_core::state;
namespace qb = quibex_core::button;
namespace qa = quibex_core::audit;
using quibex_core::audio_backend::NullDeviceScript;
using quibex_core::audio_backend::NullHost;
using quibex_core::database::AppDatabase;

constexpr std::uint32_t kRate = 48000;

// A stereo clip holding one constant value, so every rendered sample is value × gain × fade.
inline void write_dc_clip(const std::string& path, float value, double secs, std::uint32_t rate = kRate) {
    const auto frames = static_cast<std::size_t>(secs * rate);
    audio_fixtures::write_wav_f32(path, 2, rate, std::vector<float>(frames * 2, value));
}

// How many instances of the slot play, in cart A and every exclusive cart.
inline std::size_t playing_instances(const qs::AppState& s, std::size_t slot) {
    std::size_t n = 0;
    for (const auto& c : s.cart_a) n += c.button_idx == slot;
    for (const auto& l : s.exclusive_carts)
        for (const auto& c : l) n += c.button_idx == slot;
    return n;
}

// The open project's whole audit log as stored, once what is queued for the file is written
// (the state itself holds only the newest entries).
inline std::vector<qa::AuditLogEntry> stored_audit_log(qs::AppState& s) {
    s.flush_disk_writes();
    auto project = s.db.load_project(s.project_id);
    return project ? std::move(project->playback_audit_log) : std::vector<qa::AuditLogEntry>{};
}

class ShowFixture : public ::testing::Test {
protected:
    ShowFixture()
        : host(std::make_shared<NullHost>(std::vector<NullDeviceScript>{main_device()}, 0)),
          clock(std::make_shared<qs::ManualClock>()), playback_clock(clock->drive_playback_clock()) {}

    ~ShowFixture() override {
        if (state) state->session_finalized = true;  // tests check finalisation explicitly
        state.reset();
    }

    static NullDeviceScript main_device() {
        NullDeviceScript d;
        d.name = "Main";
        return d;
    }

    std::filesystem::path db_path() const { return dir.path() / "quibex.db"; }

    AppDatabase open_db() {
        auto r = AppDatabase::open_with_recovery(db_path());
        EXPECT_TRUE(r.ok()) << r.error;
        AppDatabase db = std::move(*r.db);
        EXPECT_TRUE(db.set_app_data_dir(dir.path()).ok());
        return db;
    }

    // A project "Show" made active, holding `session`.
    std::int64_t store_project(AppDatabase& db, const qb::SessionData& session, const std::string& name = "Show") {
        auto id = db.create_project(name);
        EXPECT_TRUE(id.ok());
        EXPECT_TRUE(db.set_active_project_id(id.value()).ok());
        EXPECT_TRUE(db.save_project(id.value(), session).ok());
        return id.value();
    }

    void start(const qb::SessionData& session, const std::string& name = "Show") {
        auto db = open_db();
        store_project(db, session, name);
        start_with(std::move(db));
    }

    void start_with(AppDatabase db) {
        qs::StateServices services;
        services.host = host;
        services.clock = clock;
        services.runner = std::make_shared<qs::InlineActionRunner>();
        state = qs::AppState::init(std::move(db), std::nullopt, std::move(services));
    }

    // A state whose starts and file work run on the program's pools, committing through the
    // handle it is put behind (`starts` is its runner).
    qs::StateHandle start_pooled(AppDatabase db, const std::shared_ptr<qs::PooledStartRunner>& starts) {
        qs::StateServices services;
        services.host = host;
        services.clock = clock;
        services.runner = std::make_shared<qs::InlineActionRunner>();
        services.starts = starts;
        qs::StateHandle handle(qs::AppState::init(std::move(db), std::nullopt, std::move(services)));
        starts->attach(handle);
        return handle;
    }

    std::string clip(const std::string& name, float value, double secs) {
        const std::string path = (dir.path() / name).string();
        write_dc_clip(path, value, secs);
        return path;
    }

    // A project whose slot i plays `paths[i]`.
    static qb::SessionData project_with(const std::vector<std::string>& paths) {
        qb::SessionData s;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            qb::ButtonData b;
            b.file_path = paths[i];
            b.name = "Clip " + std::to_string(i + 1);
            s.buttons.push_back(b);
        }
        return s;
    }

    // Renders frames from the main stream as its device would.
    std::vector<float> render(std::size_t frames) {
        auto rec = host->last_open_output();
        if (!rec) return {};
        std::vector<float> out;
        for (std::size_t done = 0; done < frames;) {
            const std::size_t n = std::min<std::size_t>(256, frames - done);
            worker.worker->service();
            auto part = NullHost::render_f32(*rec, n);
            out.insert(out.end(), part.begin(), part.end());
            done += n;
        }
        return out;
    }

    void advance_ms(std::int64_t ms) { clock->advance_ms(ms); }

    std::vector<const qa::AuditLogEntry*> entries_of(qa::AuditEventKind kind) const {
        std::vector<const qa::AuditLogEntry*> out;
        for (const auto& e : state->playback_audit_log)
            if (e.kind == kind) out.push_back(&e);
        return out;
    }

    std::size_t playing(std::size_t slot) const { return playing_instances(*state, slot); }

    dbtest::TempDir dir;
    audio_fixtures::ManualWorker worker;
    std::shared_ptr<NullHost> host;
    std::shared_ptr<qs::ManualClock> clock;
    std::unique_ptr<qs::ManualClock::PlaybackClockGuard> playback_clock;
    std::unique_ptr<qs::AppState> state;
};

}  // namespace statetest
