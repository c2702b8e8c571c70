#include "quibex_core/audio_backend/locked_memory.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quibex_core::audio_backend {

namespace {

// Files whose name begins so are on the audio path: the loader, the C, maths and C++ runtimes,
// the sound and resampling libraries, and the address checkers (they run inside every call of
// builds made with them). The program's own code is its file (program_path()).
constexpr std::array<std::string_view, 19> kAudioPath = {
    "ld-linux",  "libc.so",    "libm.so",     "libmvec.so", "libstdc++.so", "libgcc_s.so", "libpthread.so",
    "librt.so",  "libdl.so",   "libjack.so",  "librtaudio", "libasound.so", "libpulse",    "libsoxr",
    "libgomp.so", "libasan.so", "libubsan.so", "liblsan.so", "libtsan.so"};

std::string program_path() {
    std::array<char, 4096> buf{};
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

bool anything_locked() {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return false;
    char line[256];
    long locked_kb = 0;
    while (std::fgets(line, sizeof line, f))
        if (std::strncmp(line, "VmLck:", 6) == 0) locked_kb = std::strtol(line + 6, nullptr, 10);
    std::fclose(f);
    return locked_kb > 0;
}

struct Mapping {
    void* start;
    std::size_t length;
    std::string_view perms;  // "r-xp"
    std::string_view path;   // "" for anonymous memory
};

// A file of /proc, read whole at once (its lines change as the process maps and locks memory).
std::string whole_proc_file(const char* path) {
    std::string out;
    if (std::FILE* f = std::fopen(path, "re")) {
        char buf[16384];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
        std::fclose(f);
    }
    return out;
}

// Calls `each` for every mapping of the process, read whole before the first call: locking and
// unlocking split and join the mappings listed.
void for_each_mapping(const std::function<void(const Mapping&)>& each) {
    const std::string maps = whole_proc_file("/proc/self/maps");
    std::size_t at = 0;
    while (at < maps.size()) {
        std::size_t eol = maps.find('\n', at);
        if (eol == std::string::npos) eol = maps.size();
        const std::string line = maps.substr(at, eol - at);
        at = eol + 1;
        unsigned long from = 0, to = 0;
        char perms[8] = {};
        int path_at = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &from, &to, perms, &path_at) < 3 || path_at <= 0)
            continue;
        std::string_view path(line.c_str() + path_at);
        while (!path.empty() && path.back() == ' ') path.remove_suffix(1);
        each({reinterpret_cast<void*>(from), to - from, perms, path});
    }
}

// The system calls themselves: builds with the address checker stand in mlock and munlock
// calls that do nothing.
int lock_range(void* start, std::size_t length, bool as_touched) {
    return static_cast<int>(as_touched ? ::syscall(SYS_mlock2, start, length, MLOCK_ONFAULT)
                                       : ::syscall(SYS_mlock, start, length));
}

}  // namespace

namespace {
std::atomic<std::uint64_t> g_locks_handled{0};
}  // namespace

std::uint64_t memory_locks_handled() { return g_locks_handled.load(std::memory_order_acquire); }

int lock_memory_as_touched(int flags) {
    if (!(flags & (MCL_CURRENT | MCL_FUTURE))) return static_cast<int>(::syscall(SYS_mlockall, flags));
    // Every mapping made from now on, locked as its pages are touched.
    if (flags & MCL_FUTURE) {
        if (::syscall(SYS_mlockall, MCL_FUTURE | MCL_ONFAULT) != 0) {
            // A system that does not know that form: the call as asked.
            if (errno != EINVAL) return -1;
            return static_cast<int>(::syscall(SYS_mlockall, flags));
        }
    }
    if (flags & MCL_CURRENT) {
        // What was locked as touched since the last such call and is not on the audio path (a
        // library loaded since) is let go here, inside the activation, before the server calls
        // the new client: its first periods never wait for the address space behind this work.
        (void)release_locked_memory_outside_audio_path();
        lock_audio_path();
    }
    // Counted once done (a call made as asked above is not): the caller of the activation knows
    // nothing is left to undo.
    g_locks_handled.fetch_add(1, std::memory_order_release);
    return 0;
}

void lock_audio_path() {
    const std::string program = program_path();
    for_each_mapping([&](const Mapping& m) {
        if (!stays_locked(m.path, program)) return;
        // The code of the audio path's files is made resident now, whole: the callback never
        // waits for a page of it to be read, even on its first pass through a part it has not
        // run before. The rest (data, the heap, stacks) is locked as it is touched.
        const bool code = !m.path.empty() && m.path.front() == '/' && m.perms.find('x') != std::string_view::npos;
        (void)lock_range(m.start, m.length, !code);
    });
}

bool stays_locked(std::string_view path, std::string_view program) {
    if (path.empty() || path.front() != '/') return true;  // the heap, stacks, shared memory
    if (path == program) return true;
    const std::size_t slash = path.rfind('/');
    const std::string_view name = path.substr(slash + 1);
    for (const auto prefix : kAudioPath)
        if (name.substr(0, prefix.size()) == prefix) return true;
    // A file that was deleted or replaced since it was mapped ("... (deleted)") is kept as it is.
    return path.find(" (deleted)") != std::string_view::npos;
}

ReleasedMemory release_locked_memory_outside_audio_path() {
    ReleasedMemory out;
    if (!anything_locked()) return out;
    const std::string program = program_path();
    for_each_mapping([&](const Mapping& m) {
        if (stays_locked(m.path, program)) return;
        if (::syscall(SYS_munlock, m.start, m.length) != 0) return;
        ++out.mappings;
        out.bytes += m.length;
    });
    return out;
}

namespace {

struct Range {
    unsigned long from;
    unsigned long to;
};

// The anonymous mappings (the heap and memory not backed by a file) that are locked, as
// /proc/self/smaps tells them, read whole before anything changes them.
std::vector<Range> locked_anonymous_ranges() {
    const std::string smaps = whole_proc_file("/proc/self/smaps");
    std::vector<Range> out;
    std::optional<Range> current;  // the anonymous writable mapping whose fields are being read
    std::size_t at = 0;
    while (at < smaps.size()) {
        std::size_t eol = smaps.find('\n', at);
        if (eol == std::string::npos) eol = smaps.size();
        const std::string line = smaps.substr(at, eol - at);
        at = eol + 1;
        unsigned long from = 0, to = 0;
        char perms[8] = {};
        int path_at = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %7s %*s %*s %*s %n", &from, &to, perms, &path_at) >= 3 && path_at > 0) {
            std::string_view path(line.c_str() + path_at);
            while (!path.empty() && path.back() == ' ') path.remove_suffix(1);
            const bool anonymous = path.empty() || path == "[heap]";
            current.reset();
            if (anonymous && perms[0] == 'r' && perms[1] == 'w' && perms[3] == 'p') current = Range{from, to};
            continue;
        }
        if (current && line.rfind("VmFlags:", 0) == 0) {
            if ((line + " ").find(" lo ") != std::string::npos) out.push_back(*current);
            current.reset();
        }
    }
    return out;
}

}  // namespace

void discard_free_locked_memory(const std::function<void()>& discard) {
    const std::vector<Range> ranges = anything_locked() ? locked_anonymous_ranges() : std::vector<Range>{};
    for (const auto& r : ranges) (void)::syscall(SYS_munlock, r.from, r.to - r.from);
    discard();
    // Locked again piece by piece as mapped now: a part freed meanwhile by another thread is
    // gone, and a mapping made since is locked already (locking of all future memory holds).
    for_each_mapping([&](const Mapping& m) {
        if (!m.path.empty() && m.path != "[heap]") return;
        const auto from = reinterpret_cast<unsigned long>(m.start);
        const auto to = from + m.length;
        for (const auto& r : ranges) {
            const unsigned long a = std::max(from, r.from), b = std::min(to, r.to);
            if (a < b) (void)lock_range(reinterpret_cast<void*>(a), b - a, true);
        }
    });
}

}  // namespace quibex_core::audio_backend
