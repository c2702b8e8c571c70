#pragma once

// The commands of the program around the show: its window and notices, the alerts and the
// update manager. None reads an argument. They are named here, beside the show's commands, so
// that the page's contract lists them whatever builds the registry; the program gives each its
// work, and a hook left empty answers that it is not available.

#include <functional>

#include "quibex_json/value.hpp"
#include "velko_quibex/commands/registry.hpp"

namespace velko_quibex::commands {

struct ShellHooks {
    // Title, version, headless flag and the values the page copies when it mounts.
    std::function<quibex_json::Value()> app_info;
    // The window system's close request (what the window's close button does).
    std::function<void()> request_close;
    // Finalises the session and marks the program as closing.
    std::function<void()> confirm_close;
    // The volume banner's "Fix it": raises the output devices; true while a warning is still due.
    std::function<bool()> fix_output_volume;
    // The notice banner's close.
    std::function<void()> dismiss_notice;
};

struct AlertHooks {
    std::function<quibex_json::Value()> current;
    std::function<void()> close_missing_media;
    std::function<void()> close_no_output;
};

struct UpdateHooks {
    std::function<quibex_json::Value()> status;
    std::function<Result()> check_now;
    std::function<Result()> install;
    std::function<Result()> close_window;
};

void register_shell_commands(Registry& registry, ShellHooks hooks);
void register_alert_commands(Registry& registry, AlertHooks hooks);
void register_update_commands(Registry& registry, UpdateHooks hooks);

}  // namespace velko_quibex::commands
