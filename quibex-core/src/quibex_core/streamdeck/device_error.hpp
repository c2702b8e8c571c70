#pragma once

// Errors of the deck layer: a text for log lines and a text that classifies the error (lost
// device, aborted transfer), which the monitor searches in lower case.

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quibex_core::streamdeck {

struct DeviceError {
    std::string display;
    std::string debug;

    static DeviceError make(std::string text) { return DeviceError{text, std::move(text)}; }
    static DeviceError make(std::string display, std::string debug) {
        return DeviceError{std::move(display), std::move(debug)};
    }
};

// No error: done.
using Status = std::optional<DeviceError>;

template <class T>
using DeviceResult = std::variant<T, DeviceError>;

template <class T>
const DeviceError* error_of(const DeviceResult<T>& r) {
    return std::get_if<DeviceError>(&r);
}

// True when the lower-cased debug text contains `word`.
bool debug_mentions(const DeviceError& e, std::string_view word);

}  // namespace quibex_core::streamdeck
