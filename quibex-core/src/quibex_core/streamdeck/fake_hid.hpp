#pragma once

// A scripted HID layer for tests and the probe: devices that can be plugged and unplugged,
// input reports and errors queued by the test, and every output and feature report recorded.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quibex_core/streamdeck/transport.hpp"

namespace quibex_core::streamdeck {

class FakeDevice {
public:
    FakeDevice(std::uint16_t product_id, std::string serial);

    std::uint16_t product_id() const { return product_id_; }
    const std::string& serial() const { return serial_; }

    // Pulling the cable: the device leaves the listing and every call on an open transport
    // fails with a lost-device error.
    void unplug();
    void plug();
    bool plugged() const;

    // Queues one input report, or one read error.
    void push_input(std::vector<std::uint8_t> report);
    void push_read_error(DeviceError e);
    // Input reports and errors queued and not yet read.
    std::size_t pending_reads() const;
    // The next `n` writes (or feature sends) fail with `e`.
    void fail_writes(int n, DeviceError e);
    void fail_features(int n, DeviceError e);
    // What get_feature answers for a report id (bytes after the id are the reply's).
    void set_feature_reply(std::uint8_t report_id, std::vector<std::uint8_t> reply);
    void fail_get_feature(DeviceError e);

    std::vector<std::vector<std::uint8_t>> writes() const;
    std::vector<std::vector<std::uint8_t>> features() const;
    std::size_t write_count() const;
    void clear_records();
    // How many transports opened this device.
    int open_count() const;
    // Waits (bounded) until at least `n` writes have been recorded.
    bool wait_for_writes(std::size_t n, std::chrono::milliseconds limit) const;

    // Holds the reader between its reads, for a test that must know what one pass of a reader
    // that reads once a pass takes: while held, every read first waits at a gate (its time-out
    // does not run there) until the test lets it through.
    void hold_reads();
    // Waits (bounded) until a read waits at the gate.
    bool wait_for_held_read(std::chrono::milliseconds limit) const;
    // Lets the waiting read through and waits (bounded) until the next read waits at the gate:
    // the reader made exactly one pass in between. False when no read waited, or none came back.
    bool let_one_read_through(std::chrono::milliseconds limit);
    // Reads no longer wait at the gate; one waiting there goes on.
    void release_reads();

private:
    friend class FakeTransport;
    friend class FakeHidContext;
    std::uint16_t product_id_;
    std::string serial_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool plugged_ = true;
    std::uint64_t generation_ = 0;  // bumps at every plug; older transports stay lost
    int opens_ = 0;
    struct ReadStep {
        std::optional<std::vector<std::uint8_t>> report;
        std::optional<DeviceError> error;
    };
    std::deque<ReadStep> reads_;
    bool holding_ = false;
    bool at_gate_ = false;
    std::uint64_t gate_openings_ = 0;
    std::uint64_t gate_arrivals_ = 0;
    int write_failures_ = 0;
    DeviceError write_error_;
    int feature_failures_ = 0;
    DeviceError feature_error_;
    std::optional<DeviceError> get_feature_error_;
    std::map<std::uint8_t, std::vector<std::uint8_t>> replies_;
    std::vector<std::vector<std::uint8_t>> writes_;
    std::vector<std::vector<std::uint8_t>> features_;
};

// Always made with std::make_shared: its contexts keep it alive.
class FakeHid : public HidBackend, public std::enable_shared_from_this<FakeHid> {
public:
    std::shared_ptr<FakeDevice> add(std::uint16_t product_id, std::string serial);
    // The next `n` contexts cannot be created.
    void fail_contexts(int n);
    // Opening fails with this error while set (e.g. a permission problem).
    void fail_opens(std::optional<DeviceError> e);
    int contexts_created() const;

    DeviceResult<std::unique_ptr<HidContext>> create_context() override;

private:
    friend class FakeHidContext;
    mutable std::mutex m_;
    std::vector<std::shared_ptr<FakeDevice>> devices_;
    int context_failures_ = 0;
    int contexts_ = 0;
    std::optional<DeviceError> open_error_;
};

// The error a lost device gives, as the hidraw backend words it.
DeviceError lost_device_error();

}  // namespace quibex_core::streamdeck
