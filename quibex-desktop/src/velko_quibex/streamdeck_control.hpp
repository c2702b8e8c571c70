#pragma once

// The Stream Deck manager thread: finds decks every 3 s, runs a monitor per deck, turns key
// releases into page turns and plays or stops, sends every deck's key pictures ten times a
// second, keeps the connected and vendor-application flags, and at quit shows the exit logo,
// waits for the monitors and reports the decks released.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <variant>

#include "quibex_core/state/handle.hpp"
#include "quibex_core/state/app_state.hpp"
#include "quibex_core/streamdeck/manager.hpp"
#include "quibex_core/streamdeck/transport.hpp"
#include "quibex_core/streamdeck_display/fonts.hpp"

namespace velko_quibex {

struct StreamDeckDeps {
    std::shared_ptr<quibex_core::streamdeck::HidBackend> backend;
    // Whether the vendor's desktop application runs (absent: `check_elgato_running`).
    std::function<bool()> vendor_app_running;
    // The two show actions, called without the state lock; they return at once.
    std::function<void(std::size_t slot)> play_or_stop;
    std::function<void(std::size_t slot)> stop_slot;
    quibex_core::streamdeck::LogSink log;
    // The monitors' waits between connect attempts (absent: they sleep).
    std::function<void(std::chrono::milliseconds)> monitor_sleep;
    // The clock the monitors time key holds with (absent: the steady clock).
    std::function<std::chrono::steady_clock::time_point()> monitor_clock;
    // The key fonts (absent: the embedded ones).
    std::function<std::variant<quibex_core::streamdeck_display::Fonts, std::string>()> load_fonts;
    // Whether the program closes, read without the state lock (absent: read under it). The
    // manager looks every pass; a look under the lock would count as a change of the show and
    // keep the engine pass from resting.
    std::function<bool()> closing;
};

// Runs until quit; always sets `streamdeck_released` before it returns, also when it could
// not start (the close road waits for that flag).
void run_streamdeck_thread(quibex_core::state::StateHandle state, std::shared_ptr<std::atomic<bool>> running,
                           StreamDeckDeps deps);

// `pgrep -x "Stream Deck"` exits 0.
bool check_elgato_running();

// Turns one key release of deck `deck` into a page turn or a slot action.
void handle_key_release(const quibex_core::state::StateHandle& state, const StreamDeckDeps& deps, std::size_t deck,
                        quibex_core::streamdeck::DeckKind kind, std::uint8_t key, std::chrono::nanoseconds held);

// The portrait form of a layout (Custom stays Custom), and its inverse.
quibex_core::layout::Layout portrait_twin(quibex_core::layout::Layout l);

}  // namespace velko_quibex
