#pragma once

// The per-deck monitor: opens the deck, reports its serial, writes the key pictures the
// manager sends (the newest per key of a pass, one flush per pass, a key whose picture did
// not change is not written again), applies brightness and clears, and turns key changes into
// events. It never touches the show state; the three channels are all it shares.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "quibex_core/streamdeck/channel.hpp"
#include "quibex_core/streamdeck/device_error.hpp"
#include "quibex_core/streamdeck/image.hpp"
#include "quibex_core/streamdeck/models.hpp"
#include "quibex_core/streamdeck/transport.hpp"

namespace quibex_core::streamdeck {

struct Pressed {};
struct Released {
    std::uint8_t key = 0;
    std::chrono::nanoseconds held{0};
};
using ButtonEvent = std::variant<Pressed, Released>;

struct SetImage {
    std::uint8_t key = 0;
    RgbImage image;
};
struct Clear {};
struct SetBrightness {
    std::uint8_t percent = 0;
};
using DisplayUpdate = std::variant<SetImage, Clear, SetBrightness>;

// One diagnostic line (without its line break); absent: standard error.
using LogSink = std::function<void(const std::string&)>;
void write_log(const LogSink& sink, const std::string& line);

struct MonitorEnv {
    std::shared_ptr<HidBackend> backend;
    // The waits between connect attempts; absent: the thread sleeps.
    std::function<void(std::chrono::milliseconds)> sleep;
    LogSink log;
    // The monotonic clock a key's held time is measured with; absent: the steady clock.
    std::function<std::chrono::steady_clock::time_point()> now;
};

inline constexpr int kConnectAttempts = 5;
inline constexpr int kFailureLimit = 5;
inline constexpr std::uint8_t kStartBrightness = 75;

// Runs the deck until it ends; no error means a clean end.
Status monitor_buttons(const MonitorEnv& env, DeckKind kind, const std::string& descriptor_serial,
                       Sender<std::string> serial_tx, Sender<ButtonEvent> button_tx, Receiver<DisplayUpdate> display_rx);

// The thread body: the monitor, then its error line; `finished` is set when it returns.
void run_monitor_thread(MonitorEnv env, DeckKind kind, std::string descriptor_serial, Sender<std::string> serial_tx,
                        Sender<ButtonEvent> button_tx, Receiver<DisplayUpdate> display_rx, std::size_t deck_number,
                        std::shared_ptr<std::atomic<bool>> finished);

// Printable ASCII kept, everything else "?".
std::string printable_ascii(const std::string& text);

}  // namespace quibex_core::streamdeck
