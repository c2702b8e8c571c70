#include "quibex_core/audio_backend/jack_registry.hpp"

#include <sys/ipc.h>
#include <sys/shm.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "quibex_core/audio_backend/output_stream.hpp"

namespace quibex_core::audio_backend {

namespace detail {

bool parse_sysv_mapping(const std::string& line, int key, SysvMapping& out) {
    // "<start>-<end> <perms> <offset> <dev> <inode>   /SYSV<key, 8 hex digits> (deleted)": the
    // inode of a System V segment's mapping is the segment's id.
    char name[32];
    std::snprintf(name, sizeof name, "/SYSV%08x", static_cast<unsigned>(key));
    const std::size_t at = line.find(name);
    if (at == std::string::npos) return false;
    const char after = at + std::strlen(name) < line.size() ? line[at + std::strlen(name)] : '\0';
    if (after != '\0' && after != ' ' && after != '\n') return false;
    unsigned long start = 0, end = 0, offset = 0, inode = 0;
    char perms[8] = {}, dev[16] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %15s %lu", &start, &end, perms, &offset, dev, &inode) != 6)
        return false;
    if (end <= start || inode > 0x7fffffffUL) return false;
    out.start = start;
    out.length = end - start;
    out.shmid = static_cast<int>(inode);
    return true;
}

}  // namespace detail

namespace {

// The registry id this process was last seen to map, so that the usual look (nothing changed)
// costs one lookup of the key and no read of the maps.
std::atomic<int> g_followed{-1};
std::atomic<int> g_failure_told{-1};  // the stale id whose failed mapping was said

std::vector<detail::SysvMapping> registry_mappings() {
    std::vector<detail::SysvMapping> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    detail::SysvMapping m;
    while (std::getline(maps, line))
        if (detail::parse_sysv_mapping(line, kJackRegistryKey, m)) out.push_back(m);
    return out;
}

}  // namespace

bool follow_jack_registry() {
    const int current = ::shmget(static_cast<key_t>(kJackRegistryKey), 0, 0);
    if (current < 0) return false;  // no registry: no server has made one since it went
    if (current == g_followed.load()) return false;
    shmid_ds info{};
    if (::shmctl(current, IPC_STAT, &info) != 0) return false;
    bool stale = false, remapped = false;
    int old_id = -1;
    for (const auto& m : registry_mappings()) {
        if (m.shmid == current) continue;
        stale = true;
        old_id = m.shmid;
        // The same size as the one it replaces (the same library and server); the old mapping is
        // replaced whole, at its address, so the library's pointers into it stay good.
        if (info.shm_segsz > m.length) continue;
        void* at = reinterpret_cast<void*>(m.start);
        if (::shmat(current, at, SHM_REMAP) == at) remapped = true;
        else if (g_failure_told.exchange(m.shmid) != m.shmid)
            log_line(std::string("[quibex] JACK: the new shared-memory registry could not be mapped in place of the "
                                 "old one (") +
                     std::strerror(errno) + ")");
    }
    if (!stale || remapped) g_followed.store(current);
    if (remapped)
        log_line("[quibex] JACK: this process's client library still read a shared-memory registry (id " +
                 std::to_string(old_id) + ") that a server has since made anew (id " + std::to_string(current) +
                 "), so no client of it could join a server; the current registry is mapped in its place");
    return remapped;
}

}  // namespace quibex_core::audio_backend
