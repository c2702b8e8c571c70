#include "velko_quibex/volume_monitor.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/sound_server.hpp"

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

TEST(VolumeFix, RaisesEachUsedDeviceOnce) {
    auto with_id = [](OutputDevice d, std::uint32_t id) {
        d.device_id = id;
        return d;
    };
    const std::vector<OutputDevice> devices = {with_id(dev("Desk", 0.5f), 1), with_id(dev("Booth", 0), 2),
                                               with_id(dev("Phones", 0.2f, true), 3), with_id(dev("desk", 0.1f), 4)};
    struct Case {
        const char* what;
        std::optional<std::string> main;
        std::vector<std::optional<std::string>> outputs;
        std::vector<std::uint32_t> raised;
    };
    const std::vector<Case> cases = {
        {"two outputs on the same device", std::string("Desk"), {std::string("Desk"), std::string("Desk")}, {1}},
        {"names differing only in case mean the first device", std::string("DESK"), {std::string("desk")}, {1}},
        {"no main device: the default", DEFAULT, {std::nullopt, std::string("Booth")}, {3, 2}},
        {"a name differing otherwise selects none", std::string("Desk 2"), {std::string("Boot")}, {}},
        {"unused devices are left alone", std::string("Booth"), {}, {2}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint32_t> ids;
        for (const auto& d : devices_to_raise(c.main, c.outputs, devices)) ids.push_back(d.device_id);
        EXPECT_EQ(ids, c.raised) << c.what;
    }
}

TEST(VolumeWarning, NoSoundServerMeansNoWarningWithinTheBound) {
    ::setenv("PULSE_SERVER", "unix:/nonexistent/quibex-test-socket", 1);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(std::holds_alternative<int>(query_output_devices()));
    EXPECT_FALSE(check_volume_warning(DEFAULT, {}));
    // "Fix it" changes nothing then, and its re-check reports no warning.
    EXPECT_FALSE(fix_volume(DEFAULT, {std::string("Desk")}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

    // A connection that failed keeps no memory pool of the client library mapped (64 MiB, all
    // resident where the process's memory is locked, as under a real-time JACK server).
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line))
        EXPECT_TRUE(line.find("memfd:pulseaudio") == std::string::npos && line.find("pulse-shm") == std::string::npos)
            << line;
}

// A private PulseAudio server with three null sinks ("Desk", "Booth", "Other"; "Booth" the
// default), on its own socket in a scratch folder. Skipped where no server is installed.
class SoundServer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sound_server::PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed";
        ASSERT_TRUE(server_.start({"Desk", "Booth", "Other"})) << "server did not start";
        ::setenv("PULSE_SERVER", server_.address().c_str(), 1);
        ASSERT_TRUE(std::holds_alternative<std::vector<OutputDevice>>(query_output_devices()));
        pactl({"set-default-sink", "Booth"});
    }

    void pactl(std::vector<std::string> args) { ASSERT_EQ(server_.pactl(args), 0) << args[0]; }

    // The index of the newest client the server has had (every client gets a new one; the
    // listing's own pactl is one too), and the names of the clients it has now.
    std::pair<int, std::string> clients() {
        const auto out = server_.dir() / "clients.txt";
        std::filesystem::remove(out);
        const pid_t pid = sound_server::PulseServer::spawn({"/usr/bin/pactl", "list", "short", "clients"},
                                                           {"PULSE_SERVER=" + server_.address()}, out);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::ifstream in(out);
        int newest = -1;
        std::string names, line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            int index = -1;
            std::string driver, name;
            if (fields >> index >> driver >> name) {
                newest = std::max(newest, index);
                names += name + " ";
            }
        }
        return {newest, names};
    }

    // The named sink as the query sees it.
    static OutputDevice sink(const std::string& name) {
        auto r = query_output_devices();
        const auto* list = std::get_if<std::vector<OutputDevice>>(&r);
        if (list)
            for (const auto& d : *list)
                if (d.name == name) return d;
        ADD_FAILURE() << "no sink " << name;
        return {};
    }

    sound_server::PulseServer server_;
};

TEST_F(SoundServer, QueryReadsVolumeMuteAndTheDefault) {
    pactl({"set-sink-volume", "Desk", "50%"});
    pactl({"set-sink-mute", "Other", "1"});
    EXPECT_NEAR(sink("Desk").volume, 0.5f, 0.01f);
    EXPECT_EQ(sink("Other").volume, 0.0f);
    EXPECT_EQ(sink("Booth").volume, 1.0f);
    EXPECT_TRUE(sink("Booth").is_default);
    EXPECT_FALSE(sink("Desk").is_default);
    EXPECT_EQ(sink("Desk").channels, 2);
    EXPECT_TRUE(check_volume_warning(std::string("desk"), {}));
    EXPECT_FALSE(check_volume_warning(DEFAULT, {}));
}

TEST_F(SoundServer, FixRaisesAndUnmutesOnlyTheUsedDevices) {
    pactl({"set-sink-volume", "Desk", "40%"});
    pactl({"set-sink-mute", "Desk", "1"});
    pactl({"set-sink-mute", "Booth", "1"});
    pactl({"set-sink-volume", "Other", "30%"});
    // The main output on the default device ("Booth"), one output on "desk" (case differs).
    ASSERT_TRUE(check_volume_warning(DEFAULT, {std::string("desk"), std::nullopt}));
    EXPECT_FALSE(fix_volume(DEFAULT, {std::string("desk"), std::nullopt}));
    EXPECT_EQ(sink("Desk").volume, 1.0f);
    EXPECT_EQ(sink("Booth").volume, 1.0f);
    EXPECT_NEAR(sink("Other").volume, 0.3f, 0.01f);
}

TEST_F(SoundServer, FixLeavesABoostedDeviceAsItIs) {
    pactl({"set-sink-volume", "Desk", "150%"});
    EXPECT_FALSE(fix_volume(std::string("Desk"), {}));
    EXPECT_NEAR(sink("Desk").volume, 1.5f, 0.01f);
}

// The status poll checks every 3 s; each check reads the sinks on one connection that stays
// open, never as a new client of the server that plays the show.
TEST_F(SoundServer, ChecksReadTheSinksOnOneKeptConnection) {
    EXPECT_FALSE(check_volume_warning(DEFAULT, {}));
    const auto [first, names] = clients();
    EXPECT_NE(names.find("volume_monitor_test"), std::string::npos) << "the kept connection: " << names;
    pactl({"set-sink-volume", "Booth", "50%"});
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(check_volume_warning(DEFAULT, {})) << "the sinks as they are now";
    // Between the two listings: the volume change's pactl, then the second listing's own.
    EXPECT_EQ(clients().first, first + 2) << "new clients of the server";
}

}  // namespace
