// MIDI inputs made as bounded calls: a MIDI system that never answers fails the call within
// its limit, no second client is asked for while the first is out, and once the system
// answers again inputs come with the ports they listed.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fake_midi.hpp"

namespace {

using namespace std::chrono_literals;
using velko_quibex::remote::bounded_midi_input_factory;
using velko_quibex::remote::MidiInput;

std::string error_of(const std::variant<std::unique_ptr<MidiInput>, std::string>& made) {
    const auto* e = std::get_if<std::string>(&made);
    return e ? *e : std::string();
}

TEST(BoundedMidiInputs, AMidiSystemThatNeverAnswersFailsTheCallAndIsNotAskedAgainWhileOut) {
    auto bus = std::make_shared<remotetest::FakeMidiBus>();
    bus->ports = {"Keys", "Pads"};
    auto release = std::make_shared<std::promise<void>>();
    std::shared_future<void> released = release->get_future().share();
    auto held = std::make_shared<std::atomic<bool>>(true);
    auto calls = std::make_shared<std::atomic<int>>(0);
    auto fake = remotetest::fake_factory(bus);
    auto factory = bounded_midi_input_factory(
        [=](const std::string& client) {
            ++*calls;
            if (held->load()) released.wait();
            return fake(client);
        },
        2s);

    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(error_of(factory("quibex-midi-trigger")), "the MIDI system did not answer within 2 s");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    // Refused at once: a call that waited again would fail with the limit's text, not this one.
    // (How soon is measured in bench/device_layer_bench.cpp.)
    EXPECT_EQ(error_of(factory("quibex-midi-trigger")), "the MIDI system has not answered an earlier call yet");
    EXPECT_EQ(calls->load(), 1);

    // The system answers: the late input goes with its thread, and the next call gets an input
    // with the ports it listed.
    held->store(false);
    release->set_value();
    std::variant<std::unique_ptr<MidiInput>, std::string> made = std::string();
    const auto until = std::chrono::steady_clock::now() + 10s;
    do {
        made = factory("quibex-midi-trigger");
    } while (!error_of(made).empty() && std::chrono::steady_clock::now() < until);
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<MidiInput>>(made)) << error_of(made);
    auto& input = *std::get<std::unique_ptr<MidiInput>>(made);
    EXPECT_EQ(input.port_names(), (std::vector<std::string>{"Keys", "Pads"}));
    EXPECT_EQ(input.open(1, "quibex", [](std::vector<std::uint8_t>) {}), std::nullopt);
    EXPECT_EQ(bus->opened_port, "Pads");
    EXPECT_TRUE(bus->connected());
    input.close();
    EXPECT_FALSE(bus->connected());
}

}  // namespace
