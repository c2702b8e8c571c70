#include "quibex_core/audio_backend/locked_memory.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace quibex_core::audio_backend {

namespace {

// Files whose name begins so are on the audio path.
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

}  // namespace

int lock_memory_as_touched(int flags) {
    if (flags & (MCL_CURRENT | MCL_FUTURE)) {
        if (::syscall(SYS_mlockall, flags | MCL_ONFAULT) == 0) return 0;
        if (errno != EINVAL) return -1;
    }
    return static_cast<int>(::syscall(SYS_mlockall, flags));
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
    // Read whole before anything changes: unlocking splits and joins the mappings listed.
    std::string maps;
    if (std::FILE* f = std::fopen("/proc/self/maps", "re")) {
        char buf[16384];
        std::size_t n = 0;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) maps.append(buf, n);
        std::fclose(f);
    }
    std::size_t at = 0;
    while (at < maps.size()) {
        std::size_t eol = maps.find('\n', at);
        if (eol == std::string::npos) eol = maps.size();
        const std::string line = maps.substr(at, eol - at);
        at = eol + 1;
        unsigned long from = 0, to = 0;
        int path_at = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx %*s %*s %*s %*s %n", &from, &to, &path_at) < 2 || path_at <= 0)
            continue;
        std::string_view path(line.c_str() + path_at);
        while (!path.empty() && path.back() == ' ') path.remove_suffix(1);
        if (stays_locked(path, program)) continue;
        void* start = reinterpret_cast<void*>(from);
        const std::size_t length = to - from;
        // The system call itself: builds with address checking stand in a munlock that does
        // nothing.
        if (::syscall(SYS_munlock, start, length) != 0) continue;
        ++out.mappings;
        out.bytes += length;
    }
    return out;
}

}  // namespace quibex_core::audio_backend
