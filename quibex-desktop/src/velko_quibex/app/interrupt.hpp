#pragma once

// SIGINT and SIGTERM take the road of an interrupt: the signal handler only wakes the
// interrupt thread, which clears the run flag and finalises the session with "ctrl_c". A
// second signal repeats that, with no further effect. The process then ends on the close road.

#include <atomic>
#include <functional>
#include <memory>

namespace velko_quibex::app {

// Installs the handlers and starts the thread; on_interrupt runs on that thread once per
// signal. False when the handlers could not be installed (the signals keep their defaults).
bool install_interrupt_handler(std::function<void()> on_interrupt);

}  // namespace velko_quibex::app
