#pragma once

// Reading a project that is to become the open one without holding the state lock: the read
// of a large project then never holds up stop-all or the engine pass.

#include <cstdint>
#include <functional>
#include <optional>

#include "quibex_core/state/app_state.hpp"

namespace quibex_core::state {

// Under a short hold, `prepare` stores what the read must see (a save, rows of its own) and
// names the project to read, or answers at once with nothing. The project is then read on a
// connection of its own without the lock, and handed to `commit` under a second short hold
// (nothing when it could not be read). When the state's connection wrote in between, the
// read may be stale: `prepare` runs again and the project is read again. The read is never
// made under the lock (but for a database held in memory): after a few tries, or when no
// second connection can be had, `commit` is given nothing, with a line saying why. `prepare`
// may therefore run more than once and must be repeatable.
void read_project_unlocked(const StateHandle& handle,
                           const std::function<std::optional<std::int64_t>(AppState&)>& prepare,
                           const std::function<void(AppState&, std::optional<DetachedProject>)>& commit);

}  // namespace quibex_core::state
