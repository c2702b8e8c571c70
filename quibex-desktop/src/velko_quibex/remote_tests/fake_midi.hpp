/*
 * Stands in for the MIDI system with a bus object that the test and the inputs share. The factory
 * makes inputs on that bus, open stores the reader's callback there, and send runs it on the
 * test's own thread. One mutex guards the fields in these methods.
 */
#pragma once

// A MIDI input that the test drives: the ports it lists, and a send that runs the connected
// callback as the platform's MIDI thread would.

#include <mutex>

#include "velko_quibex/remote/midi_input.hpp"

namespace remotetest {

struct FakeMidiBus {
    std::mutex mutex;
    std::vector<std::string> ports;
    velko_quibex::remote::MidiInput::Callback callback;
    std::string opened_port;
    std::vector<std::string> client_names;

    bool connected() {
        std::lock_guard<std::mutex> lock(mutex);
        return static_cast<bool>(callback);
    }
    void send(std::vector<std::uint8_t> bytes) {
        std::lock_guard<std::mutex> lock(mutex);
        // Runs with the mutex held, so close waits for a running callback, and the callback must
        // not call back into the bus. Bytes sent while nothing is connected are dropped.
        if (callback) callback(std::move(bytes));
    }
};

class FakeMidiInput final : public velko_quibex::remote::MidiInput {
public:
    explicit FakeMidiInput(std::shared_ptr<FakeMidiBus> bus) : bus_(std::move(bus)) {}
    ~FakeMidiInput() override { close(); }
    std::vector<std::string> port_names() override {
        std::lock_guard<std::mutex> lock(bus_->mutex);
        return bus_->ports;
    }
    std::optional<std::string> open(std::size_t index, const std::string&, Callback cb) override {
        std::lock_guard<std::mutex> lock(bus_->mutex);
        // An index out of range throws here, before the callback is stored.
        bus_->opened_port = bus_->ports.at(index);
        bus_->callback = std::move(cb);
        return std::nullopt;
    }
    void close() override {
        std::lock_guard<std::mutex> lock(bus_->mutex);
        bus_->callback = nullptr;
    }

private:
    std::shared_ptr<FakeMidiBus> bus_;
};

inline velko_quibex::remote::MidiInputFactory fake_factory(std::shared_ptr<FakeMidiBus> bus) {
    return [bus](const std::string& client) -> std::variant<std::unique_ptr<velko_quibex::remote::MidiInput>, std::string> {
        {
            // Scoped so that the lock is released before the input is made.
            std::lock_guard<std::mutex> lock(bus->mutex);
            bus->client_names.push_back(client);
        }
        return std::unique_ptr<velko_quibex::remote::MidiInput>(std::make_unique<FakeMidiInput>(bus));
    };
}

}  // namespace remotetest
