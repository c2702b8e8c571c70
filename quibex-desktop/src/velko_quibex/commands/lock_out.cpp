// The header's lock-out button: the show state's own mode and its settings copy change
// together, and the settings row is saved at once so that the mode survives a restart.
#include "velko_quibex/commands/commands.hpp"

namespace velko_quibex::commands {

void set_lock_out_mode(const StateHandle& h, quibex_core::global_settings::LockOutMode mode) {
    auto g = h.lock();
    g->lock_out_mode = mode;
    g->settings.lock_out_mode = mode;
    g->save_session();
}

}  // namespace velko_quibex::commands
