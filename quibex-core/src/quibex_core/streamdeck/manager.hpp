#pragma once

// The manager thread's list of known decks: one slot per deck with its ends of the three
// channels to the deck's monitor, its two serial numbers, model, layout and monitor thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quibex_core/layout.hpp"
#include "quibex_core/streamdeck/channel.hpp"
#include "quibex_core/streamdeck/models.hpp"
#include "quibex_core/streamdeck/monitor.hpp"

namespace quibex_core::streamdeck {

// A monitor thread: released without waiting unless joined.
class MonitorThread {
public:
    MonitorThread() = default;
    MonitorThread(std::thread t, std::shared_ptr<std::atomic<bool>> finished)
        : thread_(std::move(t)), finished_(std::move(finished)) {}
    MonitorThread(MonitorThread&&) noexcept = default;
    MonitorThread& operator=(MonitorThread&& o) noexcept {
        if (this != &o) {
            release();
            thread_ = std::move(o.thread_);
            finished_ = std::move(o.finished_);
        }
        return *this;
    }
    ~MonitorThread() { release(); }

    bool finished() const { return finished_ && finished_->load(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    void release() {
        if (thread_.joinable()) thread_.detach();
    }

private:
    std::thread thread_;
    std::shared_ptr<std::atomic<bool>> finished_;
};

struct DeviceSlot {
    std::optional<std::string> descriptor_serial;
    std::optional<std::string> device_serial;
    std::optional<Sender<DisplayUpdate>> display_tx;
    std::optional<Receiver<ButtonEvent>> button_rx;
    std::optional<Receiver<std::string>> serial_rx;
    std::optional<MonitorThread> monitor;
    bool present = false;
    bool monitor_running = false;
    DeckKind kind = DeckKind::Original;
    layout::Layout layout = layout::Layout::StreamDeckStandard;
};

class StreamDeckManager {
public:
    explicit StreamDeckManager(MonitorEnv env) : env_(std::move(env)) {}

    std::vector<DeviceSlot> slots;
    std::vector<std::string> known_serials;

    // Starts the monitor of slot `index`; an error text when it cannot.
    std::optional<std::string> start_slot(std::size_t index);
    // Sends the brightness to every slot with a display channel; the first failed send is
    // returned with its update and ends the round.
    std::optional<DisplayUpdate> set_brightness(std::uint8_t percent);
    void poll_serial_updates();

    const MonitorEnv& env() const { return env_; }

private:
    MonitorEnv env_;
};

// A serial that can identify a deck: not empty, and with one printable ASCII character
// other than "?".
bool is_serial_usable(std::string_view serial);

}  // namespace quibex_core::streamdeck
