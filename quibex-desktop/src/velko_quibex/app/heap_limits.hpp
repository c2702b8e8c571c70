#pragma once

// How the C library's allocator keeps the memory the program frees.
//
// Left at its defaults, the allocator gives each new thread an arena of its own (up to eight
// per core) and raises the size from which a block gets its own mapping each time such a block
// is freed. Every clip that starts allocates a decoder, a resampler and a read-ahead ring on one
// of many worker threads and frees them on another when it ends: the blocks then spread over
// dozens of arenas, each of which keeps the most it ever held. Under a real-time sound server
// the program's memory is locked, so freed pages inside an arena are never handed back to the
// system (they cannot be discarded while locked): the program's resident memory then climbs
// with every new high of any arena, for as long as the show runs.
//
// Bounded here: a few arenas for all threads, and a fixed size from which a block is mapped on
// its own. Such a block (a read-ahead ring, a decoded buffer) is unmapped when freed, which the
// system takes back even from locked memory. The audio callback never allocates, so it never
// waits on an arena another thread holds.

#include <cstddef>

namespace velko_quibex::app {

inline constexpr int kMallocArenas = 2;
inline constexpr std::size_t kMallocMapFrom = std::size_t{64} << 10;

// Sets both bounds; called before any thread exists. Left alone when the environment sets the
// allocator's own tunables (someone measuring other values). False when not set.
bool bound_allocator_arenas();

// Bounded so, the heaps still keep every page they ever used: a page freed inside a heap stays
// resident until the allocator discards it, which the system refuses while the page is locked.
// A start allocates its decoder, resampler and the pieces of its chain there, so the heaps grow
// to what the busiest moment of the show needed (a burst of starts, a long load), and a long
// show's memory climbs with each new such moment and never comes down. Called when the show
// has come to rest (nothing plays, nothing starts): the heaps' free pages are given back, their
// locks set aside for the trim (quibex_core::audio_backend::discard_free_locked_memory). Never
// while something plays: the trim holds the heaps and the address space for a moment.
void release_free_heap();

}  // namespace velko_quibex::app
