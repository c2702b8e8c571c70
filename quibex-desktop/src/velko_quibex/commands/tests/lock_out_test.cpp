// The lock-out mode through the command registry: the cycle the header's button walks, each
// step held by the show and stored in the settings row, and a bad mode refused untouched.
#include <gtest/gtest.h>

#include "command_fixture.hpp"

namespace commandtest {
namespace {

using quibex_core::global_settings::LockOutMode;

class LockOut : public CommandFixture {
protected:
    void SetUp() override { launch(project_with({})); }
};

TEST_F(LockOut, EachModeIsHeldByTheShowAndStoredInTheSettingsRow) {
    const struct {
        const char* name;
        LockOutMode mode;
    } cycle[] = {
        {"PartialLockOut", LockOutMode::PartialLockOut},
        {"FullLockOut", LockOutMode::FullLockOut},
        {"NoLockOut", LockOutMode::NoLockOut},
    };
    for (const auto& step : cycle) {
        ok("set_lock_out_mode", std::string(R"({"mode":")") + step.name + R"("})");
        auto g = lock();
        EXPECT_EQ(g->lock_out_mode, step.mode) << step.name;
        EXPECT_EQ(g->settings.lock_out_mode, step.mode) << step.name;
        EXPECT_EQ(g->db.load_global_settings().lock_out_mode, step.mode) << step.name;
    }
}

TEST_F(LockOut, AnUnknownOrMissingModeChangesNothing) {
    ok("set_lock_out_mode", R"({"mode":"FullLockOut"})");
    const struct {
        const char* args;
        const char* error;
    } cases[] = {
        {R"({"mode":"nolockout"})", R"(Argument mode must be "NoLockOut", "PartialLockOut" or "FullLockOut", not "nolockout")"},
        {R"({"mode":""})", R"(Argument mode must be "NoLockOut", "PartialLockOut" or "FullLockOut", not "")"},
        {R"({"mode":0})", "Argument mode must be a text"},
        {R"({})", "Missing argument: mode"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(err("set_lock_out_mode", c.args), c.error) << c.args;
        auto g = lock();
        EXPECT_EQ(g->lock_out_mode, LockOutMode::FullLockOut) << c.args;
        EXPECT_EQ(g->db.load_global_settings().lock_out_mode, LockOutMode::FullLockOut) << c.args;
    }
}

}  // namespace
}  // namespace commandtest
