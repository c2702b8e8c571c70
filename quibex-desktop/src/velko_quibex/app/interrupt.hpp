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

// SIGPIPE is ignored for the whole process: a write to a socket or pipe whose other end has
// gone (the sound server that ended, a peer that hung up) fails with EPIPE where it is made,
// and never ends the program.
void ignore_broken_pipes();

}  // namespace velko_quibex::app
