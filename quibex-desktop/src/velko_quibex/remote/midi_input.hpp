#pragma once

// MIDI input ports as the trigger listener and the MTC reader use them: list the sources by
// display name, connect one with a callback that receives raw byte packets, close it. The
// program uses RtMidi (ALSA sequencer) when it is built with it; tests use a fake.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace velko_quibex::remote {

class MidiInput {
public:
    // Runs on the platform's MIDI thread; it must only copy the bytes away.
    using Callback = std::function<void(std::vector<std::uint8_t> bytes)>;

    virtual ~MidiInput() = default;
    // The display names of the input ports in the system's order.
    virtual std::vector<std::string> port_names() = 0;
    // Connects port `index` under our own port name; the error text on failure.
    virtual std::optional<std::string> open(std::size_t index, const std::string& own_port_name, Callback cb) = 0;
    virtual void close() = 0;
};

// Creates an input client with the given name; the error text on failure.
using MidiInputFactory =
    std::function<std::variant<std::unique_ptr<MidiInput>, std::string>(const std::string& client_name)>;

// RtMidi when built with it; otherwise a client that fails with "MIDI support could not be
// initialized". Each call opens a client of the MIDI system, which may wait for ever.
MidiInputFactory platform_midi_input_factory();

// Inputs of `make`, each made and its ports listed on a thread of its own and waited for up to
// `limit`: one that does not come in time fails with "the MIDI system did not answer within
// <limit>" (its thread releases it when it does come), and while it is out every call fails at
// once instead of opening another client that would hang the same way. The ports an input
// lists are those listed when it was made.
MidiInputFactory bounded_midi_input_factory(MidiInputFactory make,
                                            std::chrono::milliseconds limit = std::chrono::seconds(2));

// The unbounded queue between a MIDI callback and its reader thread.
class PacketQueue {
public:
    void push(std::vector<std::uint8_t> packet) {
        std::lock_guard<std::mutex> lock(mutex_);
        packets_.push_back(std::move(packet));
    }
    std::vector<std::vector<std::uint8_t>> take_all() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(packets_, {});
    }

private:
    std::mutex mutex_;
    std::vector<std::vector<std::uint8_t>> packets_;
};

}  // namespace velko_quibex::remote
