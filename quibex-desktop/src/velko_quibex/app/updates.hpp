#pragma once

// The program's update manager and its 500 ms poll. The manager lives here, in the program,
// so that a check or an installation goes on whatever the page does; its status reaches the
// UI as the one-shot event "update_status" whenever it changes, and the update window's
// buttons come back as commands:
//   get_update_status    -> the status record (also read by a page when it connects)
//   check_updates_now    -> a manual check; opens the window
//   install_update       -> installs the update that the status holds
//   close_update_window  -> closes the window; a check or installation goes on

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "quibex_json/value.hpp"
#include "velko_quibex/bridge/event_hub.hpp"
#include "velko_quibex/commands/registry.hpp"
#include "zo_vank_core/update_manager.hpp"

namespace velko_quibex::app {

inline constexpr std::chrono::milliseconds UPDATE_POLL_INTERVAL{500};

// The update feed and the key that signs packages, as built into this program, and the
// running version.
zo_vank_core::updater::UpdaterConfig product_update_config();

// {"status": name, "show_window": bool, ...the status's own fields}.
quibex_json::Value update_status_json(const zo_vank_core::updates::UpdateManager& manager);

class Updates {
public:
    // `unavailable`: the install rule failed at start-up; no check runs, automatic or asked.
    Updates(bridge::EventHub& hub, zo_vank_core::updater::UpdaterConfig config, std::optional<std::string> unavailable);

    // Starts the poll thread; its first pass starts the automatic check.
    void start();
    // One pass of the poll: moves the status from the threads' messages and pushes it when it
    // changed.
    void pass();

    quibex_json::Value status();
    commands::Result check_now();
    commands::Result install();
    commands::Result close_window();

private:
    void push_locked();

    bridge::EventHub& hub_;
    std::optional<std::string> unavailable_;
    std::mutex m_;
    zo_vank_core::updates::UpdateManager manager_;
    std::string last_pushed_;
};

void register_update_commands(commands::Registry& registry, Updates& updates);

}  // namespace velko_quibex::app
