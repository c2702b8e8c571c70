/*
 * Binds the UI's shell commands to the live show by filling a set of callbacks that the command
 * layer then registers.
 */
#include "velko_quibex/app/shell_commands.hpp"

#include "velko_quibex/app/startup.hpp"
#include "velko_quibex/commands/program_commands.hpp"
#include "velko_quibex/volume_monitor.hpp"

namespace velko_quibex::app {

using quibex_json::Value;

// The callbacks hold the show by reference, so it must outlive them; the headless flag is copied.
void register_shell_commands(commands::Registry& registry, Show& show, bool headless) {
    commands::ShellHooks hooks;
    hooks.app_info = [&show, headless] {
        Value v = Value::object();
        v.set("title", WINDOW_TITLE);
        v.set("version", VERSION);
        v.set("headless", headless);
        v.set("initial", show.initial_ui());
        return v;
    };
    hooks.request_close = [&show] { show.request_close(); };
    // Finalising comes first, so the session is already closed when this raises the flag.
    hooks.confirm_close = [&show] {
        show.finalize_session("close_confirm");
        show.set_app_closing();
    };
    // Device names are asked for at each call, not captured at registration.
    hooks.fix_output_volume = [&show] {
        const auto names = show.output_device_names();
        return volume_monitor::fix_volume(names.main, names.outputs);
    };
    hooks.dismiss_notice = [&show] { show.dismiss_notice(); };
    commands::register_shell_commands(registry, std::move(hooks));
}

}  // namespace velko_quibex::app
