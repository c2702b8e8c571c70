#pragma once

// A live show on NullHost behind a state handle, with the command registry over it: the
// fixture of the command tests that sit beside commands_test.cpp. Services are filled in by
// the test before launch(), since the registry keeps its own copy.

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>

#include "state_fixtures.hpp"
#include "velko_quibex/commands/commands.hpp"

namespace commandtest {

namespace cmd = velko_quibex::commands;
namespace qs = quibex_core::state;
namespace qb = quibex_core::button;
using quibex_json::Value;

class CommandFixture : public statetest::ShowFixture {
protected:
    // Starts the show with `session` as the active project and registers the commands.
    void launch(const qb::SessionData& session, const std::string& name = "Show") {
        start(session, name);
        handle = qs::StateHandle(std::move(state));
        if (!services.runner) services.runner = std::make_shared<qs::InlineActionRunner>();
        cmd::register_commands(registry, handle, services);
    }
    ~CommandFixture() override {
        if (handle) handle.lock()->session_finalized = true;
    }

    Value ok(const std::string& name, const std::string& args = "{}") {
        auto r = registry.call(name, Value::parse(args));
        if (auto* e = std::get_if<cmd::Error>(&r)) {
            ADD_FAILURE() << name << " failed: " << e->text;
            return Value();
        }
        return std::get<Value>(r);
    }
    std::string err(const std::string& name, const std::string& args = "{}") {
        auto r = registry.call(name, Value::parse(args));
        if (auto* e = std::get_if<cmd::Error>(&r)) return e->text;
        ADD_FAILURE() << name << " succeeded: " << std::get<Value>(r).dump();
        return {};
    }
    // The tests read the database file through the state's connection: what the commands have
    // queued for it (saves, audit entries) is written first, and what became of the saves is
    // taken in, as the engine pass would.
    qs::StateGuard lock() {
        qs::wait_for_saves(handle);
        auto g = handle.lock();
        g->collect_save_reports();
        return g;
    }
    // A trigger of slot 0, an engine pass and stop-all (then `more`), under the lock on a thread
    // of their own: what must answer while file work hangs.
    std::future<void> operator_acts(std::function<void(qs::AppState&)> more = nullptr) {
        return std::async(std::launch::async, [this, more] {
            auto g = lock();
            g->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
            g->tick_playback();
            g->stop_all_with_source_impl(qs::TriggerSource::Ui, "stop_all", false);
            if (more) more(*g);
        });
    }
    // The file a slot holds in the show, and as the database has it ("" for none).
    std::string slot_path(std::size_t slot) {
        auto g = lock();
        return g->buttons[slot].file_path ? g->buttons[slot].file_path->string() : "";
    }
    std::string stored_path(std::size_t slot) {
        auto g = lock();
        auto stored = g->db.load_project(g->project_id);
        if (!stored || !stored->buttons[slot].file_path) return "";
        return *stored->buttons[slot].file_path;
    }
    // The show lives in the handle here, not in the show fixture's own pointer.
    std::size_t playing(std::size_t slot) { return statetest::playing_instances(*lock(), slot); }

    qs::StateHandle handle;
    cmd::Services services;
    cmd::Registry registry;
};

}  // namespace commandtest
