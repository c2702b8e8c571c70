// The device commands through the registry: the device lists, the audio mode, the channel
// offsets, the check for missing devices and the serial ports.
#include <gtest/gtest.h>

#include <filesystem>

#include "commands_test_fixture.hpp"

namespace {

using namespace commandtest;
using statetest::NullDeviceScript;

// ---- devices -----------------------------------------------------------------------------------

NullDeviceScript dev(const std::string& name, bool out, bool in, std::uint16_t channels = 2) {
    // Fields not set here keep the script's defaults. Tests that need a failing device change the
    // returned copy before handing it to the host.
    NullDeviceScript d;
    d.name = name;
    d.output = out;
    d.input = in;
    d.default_config.channels = channels;
    return d;
}

// "name/max/default" per entry, so a whole list compares in one line.
std::string devices_text(const Value& list) {
    std::string out;
    for (const auto& e : list.as_array()) {
        out += e.find("name")->as_string() + "/";
        // A null max_channels is a legal answer, printed as "-": the device is listed although its
        // channel count is unknown.
        out += e.find("max_channels")->is_null() ? "-" : std::to_string(*e.find("max_channels")->as_u64());
        // The trailing space separates entries, so an empty list gives an empty text and a list of
        // one still ends in a space.
        out += e.find("is_default")->as_bool() ? "/def " : "/no ";
        // The host name is checked here rather than printed, so each list compared through this
        // helper is also checked for it.
        EXPECT_EQ(e.find("host_name")->as_string(), "null");
    }
    return out;
}

TEST_F(CommandsTest, DeviceListsSkipUnreadableDevicesAndSortByteWise) {
    launch(named_slots(1));
    auto unreadable_configs = dev("Alpha", true, false);
    unreadable_configs.supported_fails = true;
    auto nameless = dev("Hidden", true, true);
    nameless.name_fails = true;
    // The second argument is the index of the default output in this list, so 0 marks Bravo.
    host->set_devices({dev("Bravo", true, false, 8), unreadable_configs, nameless, dev("Mic 2", false, true),
                       dev("Mic", true, true, 1)},
                      0);
    // Hidden is left out because its name cannot be read. Alpha only fails to tell its supported
    // configurations, so it stays with "-"; the two channels of its default configuration are not
    // used instead. Mic 2 is missing because it is input only.
    EXPECT_EQ(devices_text(ok("get_audio_devices")), "Alpha/-/no Bravo/8/def Mic/1/no ");
    EXPECT_EQ(devices_text(ok("get_multichannel_devices")), "Alpha/-/no Bravo/8/def Mic/1/no ");
    // Inputs carry neither a channel count nor a default mark, even Mic, which shows one channel
    // as an output. Mic sorts before Mic 2 because a name that is the beginning of another comes
    // first.
    EXPECT_EQ(devices_text(ok("get_audio_input_devices")), "Mic/-/no Mic 2/-/no ");

    host->set_devices({dev("Bravo", true, false, 8)}, std::nullopt);
    EXPECT_EQ(devices_text(ok("get_audio_devices")), "Bravo/8/no ");
    // A listing that fails is answered with an empty list; ok still expects the command itself to
    // succeed.
    host->set_listing_fails(true);
    EXPECT_EQ(devices_text(ok("get_audio_devices")), "");
    EXPECT_EQ(devices_text(ok("get_audio_input_devices")), "");
}

// The list merges enumerated devices with the open multi-channel group. The test walks through the
// overlap (Desk in both), the group alone, and neither, to show that Desk appears at most once.
TEST_F(CommandsTest, OpenMultiChannelGroupIsListedOnceEvenWhenNotEnumerated) {
    launch(named_slots(1));
    host->set_devices({dev("Main", true, false), dev("Desk", true, false, 16)}, 0);
    ok("set_audio_backend", R"({"mode":"multi_channel","device_name":"Desk"})");
    ASSERT_EQ(lock()->multichannel_groups.size(), 1u);
    // Enumerated: the listing's own values win.
    EXPECT_EQ(devices_text(ok("get_audio_devices")), "Desk/16/no Main/2/def ");
    // No longer enumerated: appended from the open group with its stream's channel count.
    host->set_listing_fails(true);
    // The count is read from the group, not assumed to be the 16 of the script, because the
    // appended entry reports what the open stream uses.
    const auto channels = lock()->multichannel_groups[0].state.channels;
    EXPECT_EQ(devices_text(ok("get_audio_devices")), "Desk/" + std::to_string(channels) + "/no ");
    // The multi-channel select never shows group devices.
    EXPECT_EQ(devices_text(ok("get_multichannel_devices")), "");
    // Per-output mode copies no groups.
    host->set_listing_fails(false);
    // The listing works again but is empty, so a Desk showing up below could only have come from a
    // group.
    host->set_devices({}, std::nullopt);
    ok("set_audio_backend", R"({"mode":"device_per_output"})");
    EXPECT_EQ(devices_text(ok("get_audio_devices")), "");
}

// Walks the command through refused mode texts and then through the accepted modes with and
// without a device name. The cases run one after the other on the same show, so each also tests
// the switch from the routing left by the one before.
TEST_F(CommandsTest, SetAudioBackendTakesOnlyTheExactModeTextAndRebuildsStreams) {
    qb::SessionData session = named_slots(1);
    launch(session);
    host->set_devices({dev("Main", true, false), dev("Desk", true, false, 16)}, 0);
    struct Case {
        const char* args;
        bool multi;
        std::optional<std::string> asio;
    };
    // A mode text in another letter case or spelling is refused before anything changes.
    for (const char* mode : {"Multi_Channel", "multi-channel"}) {
        EXPECT_EQ(err("set_audio_backend", std::string(R"({"device_name":"Desk","mode":")") + mode + "\"}"),
                  std::string(R"(Argument mode must be "device_per_output" or "multi_channel", not ")") + mode + "\"");
        // Desk was a valid device in the refused call, so unchanged fields show that the mode is
        // checked before the device name is stored.
        EXPECT_EQ(lock()->audio_backend, quibex_core::global_settings::AudioBackend::DevicePerOutput);
        EXPECT_EQ(lock()->asio_device_name, std::nullopt);
    }
    // The device name is stored in both modes, even where device_per_output does not open it.
    // Leaving it out clears the stored name, while an empty text is kept as an empty text, a state
    // of its own.
    const Case cases[] = {
        {R"({"mode":"device_per_output","device_name":"Desk"})", false, "Desk"},
        {R"({"mode":"device_per_output"})", false, std::nullopt},
        {R"({"mode":"multi_channel"})", true, std::nullopt},
        {R"({"mode":"multi_channel","device_name":""})", true, ""},
        {R"({"mode":"multi_channel","device_name":"Desk"})", true, "Desk"},
    };
    for (const auto& c : cases) {
        {
            // Each case starts with a running test tone and three cart outputs: one present, one
            // unset and one that names a device the host does not have. The block gives the lock
            // back before the command works on the same state.
            auto g = lock();
            g->test_tone.emplace();
            g->cart_device_names = {std::string("Main"), std::nullopt, std::string("Gone")};
        }
        ok("set_audio_backend", c.args);
        auto g = lock();
        EXPECT_EQ(g->audio_backend == quibex_core::global_settings::AudioBackend::MultiChannel, c.multi) << c.args;
        EXPECT_EQ(g->asio_device_name, c.asio) << c.args;
        EXPECT_FALSE(g->test_tone) << c.args;
        EXPECT_TRUE(g->main_stream) << c.args;
        if (c.multi) {
            // In multi-channel mode there are six cart entries whatever the length of
            // cart_device_names, and none of them holds a stream.
            ASSERT_EQ(g->cart_streams.size(), 6u) << c.args;
            for (const auto& st : g->cart_streams) EXPECT_FALSE(st) << c.args;
            // A group is opened only for a name with text in it: both no name and "" give zero
            // groups, "Desk" gives one.
            EXPECT_EQ(g->multichannel_groups.size(), c.asio && !c.asio->empty() ? 1u : 0u) << c.args;
        } else {
            // In per-output mode the streams follow cart_device_names entry by entry. An unset or
            // missing device leaves an empty place instead of being skipped, so index 2 still
            // means the third output.
            ASSERT_EQ(g->cart_streams.size(), 3u) << c.args;
            EXPECT_TRUE(g->cart_streams[0]) << c.args;
            EXPECT_FALSE(g->cart_streams[1]) << c.args;
            EXPECT_FALSE(g->cart_streams[2]) << c.args;
            EXPECT_TRUE(g->multichannel_groups.empty()) << c.args;
        }
        // Saved: the stored settings carry the new routing.
        const auto stored = g->db.load_global_settings();
        EXPECT_EQ(stored.asio_device_name, c.asio) << c.args;
    }
}

TEST_F(CommandsTest, ChannelOffsetFillsTheListAndIgnoresOutputsPastTheCount) {
    launch(named_slots(1));
    {
        auto g = lock();
        g->test_tone.emplace();
        // An empty list is the starting point that shows both that output 6 adds nothing and that
        // output 5 fills the places before it.
        g->cart_asio_channel_offsets = {};
    }
    // Outputs run from 0 to 5, so 6 is the first one past the end. The call still succeeds and
    // still ends the test tone; only the offset is dropped.
    ok("set_cart_asio_channel_offset", R"({"output":6,"offset":4})");
    {
        auto g = lock();
        EXPECT_FALSE(g->test_tone);
        EXPECT_TRUE(g->cart_asio_channel_offsets.empty());
    }
    ok("set_cart_asio_channel_offset", R"({"output":5,"offset":7})");
    using O = std::optional<std::uint64_t>;
    // Setting output 5 on an empty list creates places 0 to 4 with offset 0 and then writes 7 into
    // the last.
    EXPECT_EQ(lock()->cart_asio_channel_offsets, (std::vector<O>{0, 0, 0, 0, 0, 7}));
    {
        auto g = lock();
        // Eight entries, two more than there are outputs. Setting output 0 cuts the list to six,
        // which drops both 9s, while unset entries already there stay unset and are not turned
        // into 0.
        g->cart_asio_channel_offsets = {O{}, O{3}, O{}, O{}, O{}, O{}, O{9}, O{9}};
    }
    ok("set_cart_asio_channel_offset", R"({"output":0,"offset":2})");
    EXPECT_EQ(lock()->cart_asio_channel_offsets, (std::vector<O>{2, 3, std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
}

TEST_F(CommandsTest, MissingDeviceCheckReportsEachConfiguredRoleInOrder) {
    launch(named_slots(1));
    host->set_devices({dev("Main", true, false), dev("Desk", true, false, 16), dev("Line In", false, true)}, 0);
    std::vector<std::string> midi_ports{"Pad", "Keys"};
    std::vector<std::string> serial{"/dev/ttyUSB0"};
    cmd::Services sv;
    // The lookups capture the local lists by reference, so sv must not be used after this test
    // function returns.
    sv.midi_input_ports = [&] { return midi_ports; };
    sv.serial_ports = [&] { return serial; };
    using quibex_core::global_settings::AudioBackend;
    using L = quibex_core::state::LtcInputMode;
    struct Case {
        const char* what;
        std::function<void(cmd::AppState&)> setup;
        std::string expected;
    };
    auto none = std::optional<std::string>();
    // Each expected text lists label and name in report order. An empty text means nothing is
    // missing, including the cases where a locked LTC input or a running MTC input is left out
    // although its name is not in any list.
    const Case cases[] = {
        {"all present", [](cmd::AppState& s) { s.selected_device_name = "Main"; s.cart_device_names = {"Desk"}; }, ""},
        {"empty main name", [](cmd::AppState& s) { s.selected_device_name = ""; }, ""},
        {"outputs A and C gone",
         [&](cmd::AppState& s) {
             s.selected_device_name = "Gone";
             // The letter comes from the position: 0 is Cart A, 2 is Cart C. The unset second
             // entry is skipped, Main in the fourth is present, and Old is reported twice because
             // the report goes by role, not by device.
             s.cart_device_names = {std::string("Old"), none, std::string("Old"), std::string("Main")};
         },
         "Audio Output=Gone;Cart A Output=Old;Cart C Output=Old;"},
        {"multi-channel order",
         [&](cmd::AppState& s) {
             s.audio_backend = AudioBackend::MultiChannel;
             s.selected_device_name = "Gone";
             s.asio_device_name = "Rack";
             // In multi-channel mode the carts are checked against this list, so the second entry
             // becomes Cart B and cart_device_names is passed over. The main audio output is still
             // checked, but reported last.
             s.cart_mc_device_names = {none, std::string("Rack 2")};
             s.cart_device_names = {std::string("Ignored")};
         },
         "Multi-channel Output=Rack;Cart B Multi-channel Output=Rack 2;Audio Output=Gone;"},
        {"ltc audio",
         [](cmd::AppState& s) { s.timecode_source = 2; s.selected_ltc_device_name = "Line"; s.ltc_input_mode = L::Audio; },
         "LTC Input=Line;"},
        {"ltc audio present",
         [](cmd::AppState& s) { s.timecode_source = 2; s.selected_ltc_device_name = "Line In"; }, ""},
        {"ltc locked",
         [](cmd::AppState& s) { s.timecode_source = 2; s.selected_ltc_device_name = "Line"; s.ltc_locked = true; }, ""},
        {"ltc serial",
         [](cmd::AppState& s) {
             // Serial mode compares the LTC name with the serial ports instead of the audio
             // inputs. The missing MTC port set next to it is not reported, because with
             // timecode_source at 2 only the LTC input counts.
             s.timecode_source = 2; s.ltc_input_mode = L::Serial; s.selected_ltc_device_name = "/dev/ttyUSB1";
             s.selected_mtc_port_name = "Gone";
         },
         "LTC Serial Input=/dev/ttyUSB1;"},
        {"mtc", [](cmd::AppState& s) { s.timecode_source = 1; s.selected_mtc_port_name = "Clock"; }, "MTC Input=Clock;"},
        {"mtc locked",
         [](cmd::AppState& s) { s.timecode_source = 1; s.selected_mtc_port_name = "Clock"; s.mtc_running = true; }, ""},
        {"midi case differs",
         [](cmd::AppState& s) { s.selected_midi_input_port = "pad"; s.selected_mtc_port_name = "Clock"; },
         "MIDI Device=pad;"},
        {"midi present", [](cmd::AppState& s) { s.selected_midi_input_port = "Keys"; }, ""},
    };
    for (const auto& c : cases) {
        {
            // The cases share one show, so the fields they set have to be reset first. A
            // selected_device_name of "Gone" left over from the multi-channel case, for example,
            // would add an Audio Output entry to the LTC cases.
            auto g = lock();
            g->audio_backend = AudioBackend::DevicePerOutput;
            g->selected_device_name.reset();
            g->asio_device_name.reset();
            g->cart_device_names.clear();
            g->cart_mc_device_names.clear();
            g->timecode_source = 0;
            g->ltc_input_mode = L::Audio;
            g->ltc_locked = false;
            g->mtc_running = false;
            g->selected_ltc_device_name.reset();
            g->selected_mtc_port_name.reset();
            g->selected_midi_input_port.reset();
            c.setup(*g);
        }
        std::string got;
        for (const auto& m : cmd::check_missing_devices(handle, sv)) got += m.label + "=" + m.name + ";";
        EXPECT_EQ(got, c.expected) << c.what;
    }
    // A failed output listing reports every configured output device.
    host->set_listing_fails(true);
    // Main is in the host's device list, yet it counts as missing, because a failed listing finds
    // no device at all.
    lock()->selected_device_name = "Main";
    EXPECT_EQ(cmd::check_missing_devices(handle, sv).size(), 1u);
    // Through the registry, the program's services decide; none were given for MIDI here.
    lock()->selected_midi_input_port = "Pad";
    // With no MIDI lookup given, the MIDI role is left out of the report; the port is not counted
    // as missing.
    EXPECT_EQ(ok("check_missing_devices").dump(), R"([{"label":"Audio Output","name":"Main"}])");
}

TEST_F(CommandsTest, SerialPortsAreTheTtysWithADeviceBehindThem) {
    dbtest::TempDir sys;
    // The temporary directory takes the place of the system's tty directory: each port is a
    // directory, and a "device" entry below it marks real hardware.
    std::filesystem::create_directories(sys.path() / "ttyUSB0" / "device");
    std::filesystem::create_directories(sys.path() / "ttyACM1" / "device");
    std::filesystem::create_directories(sys.path() / "tty3");
    // The names are sorted, not in creation order, and get the /dev/ prefix although the scan ran
    // elsewhere. tty3 has no "device" entry and is left out.
    EXPECT_EQ(cmd::get_serial_ports(sys.path()), (std::vector<std::string>{"/dev/ttyACM1", "/dev/ttyUSB0"}));
    // A directory that does not exist gives an empty list instead of an exception.
    EXPECT_TRUE(cmd::get_serial_ports(sys.path() / "absent").empty());
}

}  // namespace
