// Every call in the program to attach, detach or remove System V shared memory comes here.
// Defined in the program's own file, these are found before any library's definition: the C
// library's, and, in builds with the address checker, the checker's own (which forwards to the
// C library).
//
// The program uses System V shared memory only through the JACK client library, and never
// serves JACK. That library finds every server's shared memory through one registry segment
// (see jack_registry.hpp) and reads a segment's id from the registry entry the server gave it.
// Two of its ways fail when a client is opened while its server ends or starts:
// - It never sees an attach fail: it takes the address the system answers (-1) for the
//   segment's. A control block that the ending server has already removed is then read at
//   address -1, and jack_client_open faults.
// - A registry entry the server has already released reads as segment id 0. The library
//   attaches segment 0 as the server's or the client's control block, and removes it once
//   attached ("nobody else needs it"). Wherever the registry was the first segment made since
//   the machine started, segment 0 is the registry itself: the client is built on the
//   registry's bytes, and its removal leaves this process, and any other that runs, reading a
//   registry that no later server uses.
//
// So from here: an attach that fails answers a mapping of zeros in place of the segment (the
// library reads a control block that matches no server, its open is refused cleanly, and the
// device layer tries again), released at its detach; the registry is never removed; and once
// the library has mapped the registry, it is never attached again in place of something else
// (answered as a failed attach). Each case is said once.
#include <dlfcn.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>

#include <array>
#include <atomic>
#include <cerrno>

#include "quibex_core/audio_backend/jack_registry.hpp"
#include "quibex_core/audio_backend/output_stream.hpp"

namespace {

using ShmatFn = void* (*)(int, const void*, int);
using ShmctlFn = int (*)(int, int, struct shmid_ds*);
using ShmdtFn = int (*)(const void*);

ShmatFn next_shmat() {
    static const auto fn = reinterpret_cast<ShmatFn>(::dlsym(RTLD_NEXT, "shmat"));
    return fn;
}
ShmctlFn next_shmctl() {
    static const auto fn = reinterpret_cast<ShmctlFn>(::dlsym(RTLD_NEXT, "shmctl"));
    return fn;
}
ShmdtFn next_shmdt() {
    static const auto fn = reinterpret_cast<ShmdtFn>(::dlsym(RTLD_NEXT, "shmdt"));
    return fn;
}

void* const kFailed = reinterpret_cast<void*>(-1);

// The mappings of zeros answered for failed attaches, until their detach. Larger than any
// control block or port segment a server makes; reserved, not backed, until touched.
constexpr std::size_t kStandInBytes = std::size_t{16} << 20;
std::array<std::atomic<void*>, 32> g_stand_ins{};
std::atomic<bool> g_told_stand_in{false};

void* stand_in() {
    void* at = ::mmap(nullptr, kStandInBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (at == MAP_FAILED) return kFailed;
    for (auto& slot : g_stand_ins) {
        void* none = nullptr;
        if (slot.compare_exchange_strong(none, at)) return at;
    }
    return at;  // more than can be kept at once: left mapped (never more than a few at a time)
}

// The registry's id as this process mapped it (-1 before), kept through a removal by another
// process (a removed segment has no key any more).
std::atomic<int> g_registry{-1};
std::atomic<bool> g_told_remove{false}, g_told_attach{false};

bool is_registry(int id) {
    if (id == g_registry.load()) return true;
    struct shmid_ds ds {};
    return next_shmctl()(id, IPC_STAT, &ds) == 0 &&
           ds.shm_perm.__key == static_cast<key_t>(quibex_core::audio_backend::kJackRegistryKey);
}

}  // namespace

extern "C" int shmctl(int id, int cmd, struct shmid_ds* buf) {
    if (cmd == IPC_RMID && is_registry(id)) {
        if (!g_told_remove.exchange(true))
            quibex_core::audio_backend::log_line(
                "[quibex] JACK: the client library asked to remove the shared-memory registry of every JACK "
                "server (a client opened as its server ended); it is kept");
        return 0;
    }
    return next_shmctl()(id, cmd, buf);
}

extern "C" void* shmat(int id, const void* addr, int flags) {
    if (is_registry(id)) {
        // The library's one mapping of the registry, or the device layer's mapping of a new
        // registry in place of the old one (see follow_jack_registry).
        int none = -1;
        const bool remap = (flags & SHM_REMAP) != 0;
        if (remap || g_registry.compare_exchange_strong(none, id)) {
            void* at = next_shmat()(id, addr, flags);
            if (at != reinterpret_cast<void*>(-1)) g_registry.store(id);
            else if (!remap) g_registry.store(-1);  // not mapped after all: the library tries again
            return at;
        }
        if (!g_told_attach.exchange(true))
            quibex_core::audio_backend::log_line(
                "[quibex] JACK: the client library took the shared-memory registry for a server's or client's own "
                "memory (a client opened as its server ended); that client is refused and opened again later");
        errno = EINVAL;
        return stand_in();
    }
    void* at = next_shmat()(id, addr, flags);
    // Our own attaches at a given place (the registry followed) see their failure.
    if (at != kFailed || (flags & SHM_REMAP) || addr) return at;
    const int error = errno;
    if (!g_told_stand_in.exchange(true))
        quibex_core::audio_backend::log_line(
            "[quibex] JACK: the client library could not attach a server's shared memory (a server ending or "
            "starting as a client opened); that client is refused and opened again later");
    void* zeros = stand_in();
    errno = error;
    return zeros;
}

extern "C" int shmdt(const void* addr) {
    for (auto& slot : g_stand_ins) {
        void* mine = const_cast<void*>(addr);
        if (addr && slot.compare_exchange_strong(mine, nullptr)) return ::munmap(const_cast<void*>(addr), kStandInBytes);
    }
    return next_shmdt()(addr);
}
