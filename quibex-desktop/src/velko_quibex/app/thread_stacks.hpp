#pragma once

// The stack every thread of the program gets unless it asks for another size.

#include <cstddef>

namespace velko_quibex::app {

// Threads here wait for work and run short, shallow code: a fraction of the usual 8 MiB is
// plenty. The size matters on a live machine: a real-time sound server locks the client's
// memory, and every thread's whole stack then takes resident memory from everything else.
// Builds with address checking use a larger size, since their frames are several times deeper.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr std::size_t kThreadStackBytes = std::size_t{2} << 20;
#else
inline constexpr std::size_t kThreadStackBytes = std::size_t{512} << 10;
#endif

// Sets that size as the default for threads created from now on (those of the libraries
// included). Called before any thread exists. False when the system refused it.
bool use_small_thread_stacks(std::size_t bytes = kThreadStackBytes);

}  // namespace velko_quibex::app
