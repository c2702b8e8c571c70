#pragma once

// The fixture of the command-layer tests that run through the registry against a live show on
// NullHost with a scratch project database: an inline action runner unless the test brings
// its own, the test tones it asked for, and the audit entries of one kind.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_fixture.hpp"

namespace commandtest {

class CommandsTest : public commandtest::CommandFixture {
protected:
    void launch(const qb::SessionData& session, std::shared_ptr<qs::ActionRunner> runner = nullptr) {
        services.runner = runner ? runner : std::make_shared<qs::InlineActionRunner>();
        services.play_test_tone = [this](cmd::AppState& s, std::optional<std::size_t> out) {
            tones.push_back(out);
            s.test_tone_output = out;
        };
        CommandFixture::launch(session);
    }
    std::vector<quibex_core::audit::AuditLogEntry> entries_of(quibex_core::audit::AuditEventKind kind) {
        std::vector<quibex_core::audit::AuditLogEntry> out;
        for (const auto& e : statetest::stored_audit_log(*lock()))
            if (e.kind == kind) out.push_back(e);
        return out;
    }

    std::vector<std::optional<std::size_t>> tones;
};

// A session of `n` slots named "Slot 0", "Slot 1", ...
inline qb::SessionData named_slots(std::size_t n) {
    qb::SessionData s;
    for (std::size_t i = 0; i < n; ++i) {
        qb::ButtonData b;
        b.name = "Slot " + std::to_string(i);
        s.buttons.push_back(b);
    }
    return s;
}

}  // namespace commandtest
