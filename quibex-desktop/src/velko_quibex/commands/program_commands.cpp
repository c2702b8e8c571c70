/*
 * Wraps each hook in a registry handler that ignores the argument value. The hooks move into the
 * handlers, and an empty one is noticed when its command is called, not at registration, so the
 * name is registered either way.
 */
#include "velko_quibex/commands/program_commands.hpp"

#include <utility>

namespace velko_quibex::commands {

using quibex_json::Value;

namespace {

Error unavailable(const char* name) { return Error{std::string(name) + " is not available"}; }

// A command that answers what its hook gives.
template <class R>
void add_hook(Registry& r, const char* name, Kind kind, std::function<R()> hook) {
    // The handler keeps the bare `name` pointer for its error text, so the string must outlive it;
    // the callers here pass literals.
    r.add(name, kind, [name, hook = std::move(hook)](const Value&) -> Result {
        if (!hook) return unavailable(name);
        if constexpr (std::is_void_v<R>) {
            hook();
            return Value();
        } else {
            // A hook that itself returns Result can pass on its own Error here.
            return hook();
        }
    });
}

}  // namespace

// An empty fix_output_volume is passed on as an empty function: the bool-to-Value wrapper around
// it would count as set, pass the check in add_hook and throw std::bad_function_call when called.
void register_shell_commands(Registry& r, ShellHooks h) {
    add_hook(r, "app_info", Kind::Quick, std::move(h.app_info));
    add_hook(r, "request_close", Kind::Quick, std::move(h.request_close));
    add_hook(r, "confirm_close", Kind::Blocking, std::move(h.confirm_close));
    // Talks to the sound server.
    add_hook<Value>(r, "fix_output_volume", Kind::Blocking,
                    h.fix_output_volume ? std::function<Value()>([f = std::move(h.fix_output_volume)] { return Value(f()); })
                                        : std::function<Value()>());
    add_hook(r, "dismiss_notice", Kind::Quick, std::move(h.dismiss_notice));
}

void register_alert_commands(Registry& r, AlertHooks h) {
    add_hook(r, "get_alerts", Kind::Quick, std::move(h.current));
    add_hook(r, "close_missing_media_alert", Kind::Quick, std::move(h.close_missing_media));
    add_hook(r, "close_patch_mode_alert", Kind::Quick, std::move(h.close_no_output));
}

void register_update_commands(Registry& r, UpdateHooks h) {
    add_hook(r, "get_update_status", Kind::Quick, std::move(h.status));
    add_hook(r, "check_updates_now", Kind::Quick, std::move(h.check_now));
    add_hook(r, "install_update", Kind::Quick, std::move(h.install));
    add_hook(r, "close_update_window", Kind::Quick, std::move(h.close_window));
}

}  // namespace velko_quibex::commands
