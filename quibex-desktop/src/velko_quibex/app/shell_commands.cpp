#include "velko_quibex/app/shell_commands.hpp"

#include "velko_quibex/app/startup.hpp"
#include "velko_quibex/volume_monitor.hpp"

namespace velko_quibex::app {

using quibex_core::json::Value;

void register_shell_commands(commands::Registry& registry, Show& show, bool headless) {
    registry.add("app_info", commands::Kind::Quick, [&show, headless](const Value&) -> commands::Result {
        Value v = Value::object();
        v.set("title", WINDOW_TITLE);
        v.set("version", VERSION);
        v.set("headless", headless);
        v.set("initial", show.initial_ui());
        return v;
    });
    registry.add("request_close", commands::Kind::Quick, [&show](const Value&) -> commands::Result {
        show.request_close();
        return Value();
    });
    registry.add("confirm_close", commands::Kind::Blocking, [&show](const Value&) -> commands::Result {
        show.finalize_session("close_confirm");
        show.set_app_closing();
        return Value();
    });
    // The volume banner's "Fix it": raises the devices the show plays through to full volume,
    // unmutes them, and answers whether a warning is still due.
    registry.add("fix_output_volume", commands::Kind::Blocking, [&show](const Value&) -> commands::Result {
        const auto names = show.output_device_names();
        return Value(volume_monitor::fix_volume(names.main, names.outputs));
    });
    registry.add("dismiss_notice", commands::Kind::Quick, [&show](const Value&) -> commands::Result {
        show.dismiss_notice();
        return Value();
    });
}

}  // namespace velko_quibex::app
