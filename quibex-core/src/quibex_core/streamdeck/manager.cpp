/*
 * Runs one monitor thread per deck slot and exchanges messages with it over three channels.
 * start_slot creates the channels, moves one end of each into the thread and keeps the other in
 * the slot. set_brightness and poll_serial_updates then use those kept ends, skipping slots that
 * have none.
 */
#include "quibex_core/streamdeck/manager.hpp"

#include <algorithm>

namespace quibex_core::streamdeck {

std::optional<std::string> StreamDeckManager::start_slot(std::size_t index) {
    if (index >= slots.size()) return std::string("no such device slot");
    DeviceSlot& slot = slots[index];
    // Starting a running slot again counts as success and leaves its channels alone.
    if (slot.monitor_running) return std::nullopt;
    if (!slot.descriptor_serial) return std::string("device has no serial");
    std::string serial = *slot.descriptor_serial;
    write_log(env_.log, "[quibex-sd] Starting monitoring for deck " + std::to_string(index + 1) + " (" +
                            std::string(kind_name(slot.kind)) + " / " + std::string(layout::layout_name(slot.layout)) +
                            ") via descriptor serial '" + serial + "'");
    auto [button_tx, button_rx] = make_channel<ButtonEvent>();
    auto [display_tx, display_rx] = make_channel<DisplayUpdate>();
    auto [serial_tx, serial_rx] = make_channel<std::string>();
    slot.button_rx = std::move(button_rx);
    slot.display_tx = std::move(display_tx);
    slot.serial_rx = std::move(serial_rx);
    slot.monitor_running = true;
    // Shared by the slot and the thread, so the flag outlives whichever of them ends first.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    // std::thread stores its own copy of env_ and takes over the moved ends, so the thread does
    // not depend on this manager's lifetime for them.
    std::thread t(run_monitor_thread, env_, slot.kind, std::move(serial), std::move(serial_tx), std::move(button_tx),
                  std::move(display_rx), index + 1, finished);
    // An earlier monitor still held here is detached by the move assignment, without waiting for
    // it.
    slot.monitor = MonitorThread(std::move(t), std::move(finished));
    return std::nullopt;
}

std::optional<DisplayUpdate> StreamDeckManager::set_brightness(std::uint8_t percent) {
    for (auto& slot : slots) {
        if (!slot.display_tx) continue;
        if (auto back = slot.display_tx->send(SetBrightness{percent})) return back;
    }
    return std::nullopt;
}

void StreamDeckManager::poll_serial_updates() {
    const std::vector<std::string> before = known_serials;
    for (auto& slot : slots) {
        if (!slot.serial_rx) continue;
        // Takes at most one message per slot and never waits; without a serial the slot stays as
        // it was.
        auto got = slot.serial_rx->try_recv();
        auto* text = std::get_if<std::string>(&got);
        if (!text) continue;
        if (!slot.device_serial || *slot.device_serial != *text)
            write_log(env_.log, "[quibex-sd] Deck now identified as " + *text);
        slot.device_serial = *text;
        // The second search covers serials added in this same round, so two slots reporting the
        // same text add it once.
        if (std::find(before.begin(), before.end(), *text) == before.end() &&
            std::find(known_serials.begin(), known_serials.end(), *text) == known_serials.end())
            known_serials.push_back(*text);
    }
}

bool is_serial_usable(std::string_view serial) {
    if (serial.empty()) return false;
    const std::string mapped = printable_ascii(std::string(serial));
    return mapped.find_first_not_of('?') != std::string::npos;
}

}  // namespace quibex_core::streamdeck
