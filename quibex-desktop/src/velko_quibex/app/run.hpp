#pragma once

namespace velko_quibex::app {

// The whole program: start-up in its fixed order, then the window (or the headless server)
// until the close road ends it. Returns the exit status for the early ends.
int run();

}  // namespace velko_quibex::app
