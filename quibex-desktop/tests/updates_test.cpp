// The program's update manager as the UI reaches it: commands, and the status pushed on the
// event stream when it changes.

#include "velko_quibex/app/updates.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "velko_quibex/app/startup.hpp"
#include "zo_vank_core/minisign.hpp"

using namespace velko_quibex;
using quibex_json::Value;

namespace {

std::vector<Value> update_events(bridge::EventHub& hub, bridge::EventHub::Cursor& cursor) {
    std::vector<Value> out;
    for (const auto& m : hub.wait(cursor, std::chrono::milliseconds(50))) {
        if (m.event != "event") continue;
        const Value v = Value::parse(m.data);
        if (v.find("name")->as_string() == "update_status") out.push_back(*v.find("payload"));
    }
    return out;
}

TEST(Updates, CheckNowPushesTheStatusAndCloseKeepsIt) {
    bridge::EventHub hub;
    auto cursor = hub.subscribe();
    zo_vank_core::updater::UpdaterConfig config;  // no endpoints: the check fails at once
    config.current_version = "0.7.6";
    app::Updates updates(hub, config, std::nullopt);
    commands::Registry registry;
    app::register_update_commands(registry, updates);

    const auto first = registry.call("check_updates_now", Value::object());
    ASSERT_TRUE(std::holds_alternative<Value>(first));
    EXPECT_EQ(std::get<Value>(first).find("status")->as_string(), "Checking");
    EXPECT_TRUE(std::get<Value>(first).find("show_window")->as_bool());
    Value last;
    // The check fails at once on its thread; a loaded machine may take a while to run it.
    for (int i = 0; i < 3000; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        updates.pass();
        last = updates.status();
        if (last.find("status")->as_string() != "Checking") break;
    }
    EXPECT_EQ(last.find("status")->as_string(), "CheckFailed");
    EXPECT_EQ(last.find("error")->as_string(), zo_vank_core::updater::NO_ENDPOINTS);
    // Each change went out once: Checking, then CheckFailed; passes without a change push nothing.
    const auto pushed = update_events(hub, cursor);
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(pushed[1], last);

    const auto closed = registry.call("close_update_window", Value::object());
    EXPECT_FALSE(std::get<Value>(closed).find("show_window")->as_bool());
    EXPECT_EQ(std::get<Value>(closed).find("status")->as_string(), "CheckFailed");
    // Install without an update changes nothing.
    EXPECT_EQ(std::get<Value>(registry.call("install_update", Value::object())).find("status")->as_string(), "CheckFailed");
}

TEST(Updates, UnavailableRefusesChecks) {
    bridge::EventHub hub;
    app::Updates updates(hub, app::product_update_config(), std::string("not here"));
    commands::Registry registry;
    app::register_update_commands(registry, updates);
    const auto r = registry.call("check_updates_now", Value::object());
    ASSERT_TRUE(std::holds_alternative<commands::Error>(r));
    EXPECT_EQ(std::get<commands::Error>(r).text, "not here");
    EXPECT_EQ(updates.status().find("status")->as_string(), "Idle");
}

TEST(Updates, ProductConfigurationIsComplete) {
    const auto c = app::product_update_config();
    ASSERT_EQ(c.endpoints.size(), 1u);
    EXPECT_EQ(c.endpoints[0].rfind("https://", 0), 0u);
    EXPECT_NE(c.endpoints[0].find("/api/packages/public/generic/quibex/latest/update.json"), std::string::npos);
    EXPECT_EQ(c.current_version, app::VERSION);
    // The built-in key reads as a minisign key: a signature by another key id is told apart.
    const std::string sig_line = zo_vank_core::minisign::base64_encode("ED" + std::string(72, '\0'));
    const std::string global = zo_vank_core::minisign::base64_encode(std::string(64, '\0'));
    const std::string sig = zo_vank_core::minisign::base64_encode("untrusted comment: x\n" + sig_line +
                                                                  "\ntrusted comment: y\n" + global + "\n");
    EXPECT_EQ(zo_vank_core::minisign::verify(c.pubkey, sig, "data"), std::string(zo_vank_core::minisign::WRONG_KEY));
}

}  // namespace
