#pragma once

// Helpers of the state's file work without the lock (see clip_start.hpp for the pattern).

#include <cstddef>
#include <memory>
#include <string>

#include "quibex_core/playback/active_cart.hpp"
#include "quibex_core/playback/sink.hpp"
#include "quibex_core/playback/source.hpp"

namespace quibex_core::state {

class AppState;

// `chain` with its first block read now: queueing it behind what plays (which reads that
// block at once) then touches no file. Null stays null.
playback::SourcePtr primed(playback::SourcePtr chain);

// Queues a chain read without the lock behind what the sink plays; false when it cannot.
bool append_chain(playback::AudioSink& sink, playback::SourcePtr chain);

// A float as an exact text, for work keys.
std::string key_part(float value);

// The playing instance whose volume share is `volume` (its identity while it lives), in the
// show's lists; null when it has ended or was stopped.
playback::ActiveCart* instance_by_volume(AppState& state, const playback::SharedVolumePtr& volume);

}  // namespace quibex_core::state
