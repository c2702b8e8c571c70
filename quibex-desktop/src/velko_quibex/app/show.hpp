#pragma once

// What the application shell needs from the live show: the close road's flags, one engine
// pass, finalisation and the values the UI copies at start, backed by the show state.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quibex_core/database/app_database.hpp"
#include "quibex_json/value.hpp"
#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/handle.hpp"

namespace velko_quibex::app {

struct ShowSettings {
    std::uint16_t web_api_port = 8000;
    std::uint16_t osc_port = 9000;
    bool updates_unavailable = false;
};

// What one engine pass read and consumed.
struct PassResult {
    bool close_requested = false;  // consumed by this pass
    bool app_closing = false;
    bool streamdeck_released = false;
    // A recorder is armed (monitoring, not yet counting in or recording).
    bool recorder_armed = false;
    // What the views show live; null when nothing changed since the last pass (nothing to
    // publish).
    quibex_json::Value snapshot;
    // Texts for the page's notice, taken out of the show by this pass: starts given up that
    // no caller answers for.
    std::vector<std::string> notices;
    // Set when the show is at rest after this pass (nothing plays, moves or is due on its own,
    // and the meters have settled): how long the next pass may wait for a change before the
    // clock's shown second moves on. None: the next pass is due after the usual interval.
    std::optional<std::chrono::milliseconds> rest;
};

class Show {
public:
    virtual ~Show() = default;
    // The window system's close request: only raises a flag that the next pass consumes.
    virtual void request_close() = 0;
    // Closes the session (at most once per process; later calls change nothing).
    virtual void finalize_session(std::string_view reason) = 0;
    virtual void set_app_closing() = 0;
    virtual bool app_closing() = 0;
    // The same, read without the state lock (for the threads that look at it all the time).
    virtual bool app_closing_unlocked() { return app_closing(); }
    // Set by the Stream Deck manager once the decks are released.
    virtual void set_streamdeck_released() = 0;
    virtual bool streamdeck_released() = 0;
    // One pass of the engine loop: the periodic engine step and the live snapshot.
    virtual PassResult engine_pass() = 0;
    // Whether anything may have changed since the last pass began (another thread held the
    // show since), read without taking the lock. A show that cannot tell says yes.
    virtual bool changed_since_pass() { return true; }
    // Sleeps until another thread has held the show since the last pass began, until `until`,
    // or until `stop` is set and wake_waits() called. A show that cannot tell sleeps one pass
    // interval at most.
    virtual void wait_for_change(std::chrono::steady_clock::time_point until, const std::atomic<bool>& stop) {
        (void)stop;
        std::this_thread::sleep_until(std::min(until, std::chrono::steady_clock::now() + std::chrono::milliseconds(16)));
    }
    // Has a wait_for_change() look at its stop flag again.
    virtual void wake_waits() {}
    // Values the root component copies at mount (recovery notice, updates flag, preferences).
    virtual quibex_json::Value initial_ui() = 0;
    // The notice banner's close: forgets the start-up recovery notice.
    virtual void dismiss_notice() = 0;
    // How many times a finalisation actually ran (0 or 1).
    virtual int finalize_count() = 0;
    // The main output's device name (none: the system default) and each output's own device.
    struct DeviceNames {
        std::optional<std::string> main;
        std::vector<std::optional<std::string>> outputs;
    };
    virtual DeviceNames output_device_names() = 0;
    // Once at start: records the monitor's shape and puts the grid layout in the form the
    // orientation setting wants (saving the session when that changed something).
    virtual void apply_orientation(bool monitor_portrait) = 0;
    // An armed recorder that no page shows is let go (its slot freed); a count-in or a
    // recording is never ended here. True when one was released.
    virtual bool release_unattended_recorder() { return false; }
    // The live show state, for the command layer, the polls and the remote-control threads;
    // none only in tests of the shell's own flags.
    virtual std::optional<quibex_core::state::StateHandle> state_handle() { return std::nullopt; }
};

// Builds the show state from the open database (AppState::init).
std::unique_ptr<Show> make_show(quibex_core::database::AppDatabase db, std::optional<std::string> recovery_notice,
                                const ShowSettings& settings);
// The same on the given platform services (a scripted audio host, say).
std::unique_ptr<Show> make_show(quibex_core::database::AppDatabase db, std::optional<std::string> recovery_notice,
                                const ShowSettings& settings, quibex_core::state::StateServices services);

}  // namespace velko_quibex::app
