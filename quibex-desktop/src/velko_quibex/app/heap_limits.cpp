#include "velko_quibex/app/heap_limits.hpp"

#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "quibex_core/audio_backend/locked_memory.hpp"

namespace velko_quibex::app {

bool bound_allocator_arenas() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    if (std::getenv("MALLOC_ARENA_MAX") || std::getenv("MALLOC_MMAP_THRESHOLD_") ||
        (tunables && std::strstr(tunables, "glibc.malloc.")))
        return false;
    // Setting the mapping size also stops the allocator from raising it on its own.
    const bool arenas = ::mallopt(M_ARENA_MAX, kMallocArenas) == 1;
    const bool mapped = ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMallocMapFrom)) == 1;
    return arenas && mapped;
}

void release_free_heap() {
    quibex_core::audio_backend::discard_free_locked_memory([] { (void)::malloc_trim(0); });
}

}  // namespace velko_quibex::app
