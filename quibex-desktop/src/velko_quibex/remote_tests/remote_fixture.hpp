#pragma once

// A live show on NullHost behind the shared handle, as the remote threads see it, plus small
// helpers to wait for what another thread does to it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "state_fixtures.hpp"

namespace remotetest {

namespace qs = quibex_core::state;
namespace qb = quibex_core::button;
namespace qa = quibex_core::audit;

class RemoteShow : public statetest::ShowFixture {
protected:
    ~RemoteShow() override {
        if (handle) handle.lock()->session_finalized = true;
    }

    // Starts the show and hands it over to the shared handle.
    void start_show(const qb::SessionData& session, const std::string& name = "Show") {
        start(session, name);
        handle = qs::StateHandle(std::move(state));
    }

    // Three one-second clips.
    qb::SessionData three_clips() {
        return project_with({clip("a.wav", 0.1f, 1.0), clip("b.wav", 0.2f, 1.0), clip("c.wav", 0.3f, 1.0)});
    }

    std::size_t playing_now(std::size_t slot) {
        auto g = handle.lock();
        std::size_t n = 0;
        for (const auto& c : g->cart_a) n += c.button_idx == slot && !c.state.is_finished();
        for (const auto& l : g->exclusive_carts)
            for (const auto& c : l) n += c.button_idx == slot && !c.state.is_finished();
        return n;
    }

    // The audit entries written for remote references, as (source, clip reference).
    std::vector<std::pair<std::string, std::string>> reference_audits() {
        auto g = handle.lock();
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& e : statetest::stored_audit_log(*g))
            if (e.message == "clip reference triggered") out.emplace_back(e.source, e.clip_ref.value_or(""));
        return out;
    }

    // The entries of one kind, as (source, slot index).
    std::vector<std::pair<std::string, std::size_t>> audits_of(qa::AuditEventKind kind) {
        auto g = handle.lock();
        std::vector<std::pair<std::string, std::size_t>> out;
        for (const auto& e : statetest::stored_audit_log(*g))
            if (e.kind == kind) out.emplace_back(e.source, static_cast<std::size_t>(e.button_idx.value_or(999999)));
        return out;
    }

    // Polls `done` until it holds or two seconds pass.
    // Waits for what a reader thread does; a loaded machine may take seconds to run it, and a
    // condition that holds ends the wait at once.
    static bool eventually(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < until) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return done();
    }

    qs::StateHandle handle;
};

}  // namespace remotetest
