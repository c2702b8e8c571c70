#pragma once

// The byte road to one deck: output reports, feature reports both ways and input reports
// read with a time limit. The hidapi backend drives a real deck; tests script a fake one.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quibex_core/streamdeck/device_error.hpp"

namespace quibex_core::streamdeck {

inline constexpr std::uint16_t kElgatoVendorId = 0x0FD9;

class Transport {
public:
    virtual ~Transport() = default;
    // One output report; the first byte is the report id.
    virtual Status write(std::span<const std::uint8_t> report) = 0;
    // One feature report; the first byte is the report id.
    virtual Status send_feature(std::span<const std::uint8_t> report) = 0;
    // Reads the feature report `report_id`; at most `length` bytes, the first being the id.
    virtual DeviceResult<std::vector<std::uint8_t>> get_feature(std::uint8_t report_id, std::size_t length) = 0;
    // One input report, or none when nothing came within `timeout`.
    virtual DeviceResult<std::optional<std::vector<std::uint8_t>>> read(std::chrono::milliseconds timeout) = 0;
};

struct HidDeviceInfo {
    std::uint16_t vendor_id = 0;
    std::uint16_t product_id = 0;
    std::optional<std::string> serial;  // UTF-8; absent when the device reports none
};

// A session with the system's HID layer: lists devices and opens one by its serial number.
class HidContext {
public:
    virtual ~HidContext() = default;
    virtual std::vector<HidDeviceInfo> enumerate(std::uint16_t vendor_id) = 0;
    virtual DeviceResult<std::unique_ptr<Transport>> open(std::uint16_t vendor_id, std::uint16_t product_id,
                                                         const std::string& serial) = 0;
};

class HidBackend {
public:
    virtual ~HidBackend() = default;
    virtual DeviceResult<std::unique_ptr<HidContext>> create_context() = 0;
};

// The system's HID layer (hidapi over hidraw).
std::shared_ptr<HidBackend> hidapi_backend();

}  // namespace quibex_core::streamdeck
