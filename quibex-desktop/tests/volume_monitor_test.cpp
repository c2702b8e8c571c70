#include "velko_quibex/volume_monitor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

using namespace velko_quibex::volume_monitor;

namespace {

const std::optional<std::string> DEFAULT;  // the system default output

OutputDevice dev(const char* name, float volume, bool is_default = false) {
    return OutputDevice{std::string(name), 0, volume, is_default};
}

TEST(VolumeWarning, UsedDevicesBelowFullVolumeWarn) {
    struct Case {
        const char* what;
        std::optional<std::string> main;
        std::vector<std::optional<std::string>> outputs;
        std::vector<OutputDevice> devices;
        bool warn;
    };
    const std::vector<Case> cases = {
        {"all full", std::string("Desk"), {std::string("Booth")}, {dev("Desk", 1), dev("Booth", 1)}, false},
        {"default at half", DEFAULT, {}, {dev("Other", 0.5f), dev("Desk", 0.5f, true)}, true},
        {"only the default is looked at", DEFAULT, {}, {dev("Other", 0.1f), dev("Desk", 1, true)}, false},
        {"name differs in case only", std::string("Desk"), {std::string("bOOTH")}, {dev("Desk", 1), dev("Booth", 0.8f)}, true},
        {"name differs otherwise", std::string("Desk"), {std::string("Booth 2")}, {dev("Desk", 1), dev("Booth", 0.8f)}, false},
        {"muted reads as zero", std::string("Desk"), {}, {dev("Desk", 0)}, true},
        {"absent device is skipped", std::string("Gone"), {std::string("Desk")}, {dev("Desk", 1)}, false},
        {"absent per-output names are skipped", std::string("Desk"), {std::nullopt, std::nullopt}, {dev("Desk", 1), dev("x", 0, true)}, false},
        {"first match by name wins", std::string("Desk"), {}, {dev("Desk", 1), dev("desk", 0.2f)}, false},
        {"nothing listed", DEFAULT, {}, {}, false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_volume_warning(c.main, c.outputs, c.devices), c.warn) << c.what;
}

TEST(VolumeWarning, NoSoundServerMeansNoWarningWithinTheBound) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/quibex-test-socket", 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<int>(query_output_devices()));
    EXPECT_FALSE(check_volume_warning(DEFAULT, {}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
