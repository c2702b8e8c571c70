#pragma once

// What the show state holds of a running recording: the recorder's own handle. The recorder
// thread never takes the state lock; the engine pass collects its outcome and finalisation
// cancels it.

#include "quibex_core/recorder/recorder.hpp"

namespace quibex_core::state {

using RecorderHandle = recorder::RecorderHandle;
using RecorderOutcome = recorder::RecorderOutcome;

}  // namespace quibex_core::state
