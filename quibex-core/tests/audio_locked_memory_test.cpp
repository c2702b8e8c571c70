// What stays locked in memory for the audio path when a real-time JACK server has locked all
// of the process, and what is handed back.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "quibex_core/audio_backend/locked_memory.hpp"

using quibex_core::audio_backend::release_locked_memory_outside_audio_path;
using quibex_core::audio_backend::stays_locked;

namespace {

TEST(LockedMemory, WhatStaysLocked) {
    const std::string program = "/opt/quibex/quibex";
    struct Case {
        const char* path;
        bool kept;
    } cases[] = {
        {"/opt/quibex/quibex", true},
        {"", true},  // the heap and anonymous memory
        {"[stack]", true},
        {"/usr/lib/x86_64-linux-gnu/libc.so.6", true},
        {"/usr/lib/x86_64-linux-gnu/libstdc++.so.6.0.30", true},
        {"/usr/lib/x86_64-linux-gnu/libjack.so.0.0.28", true},
        {"/usr/lib/x86_64-linux-gnu/librtaudio.so.6.0.2", true},
        {"/usr/lib/x86_64-linux-gnu/libpulse.so.0.24.2", true},
        {"/usr/lib/x86_64-linux-gnu/libsoxr.so.0.1.2", true},
        {"/lib64/ld-linux-x86-64.so.2", true},
        {"/memfd:pulseaudio (deleted)", true},
        {"/usr/lib/x86_64-linux-gnu/libavcodec.so.59.37.100", false},
        {"/usr/lib/x86_64-linux-gnu/libicudata.so.72.1", false},
        {"/usr/lib/x86_64-linux-gnu/libwebkit2gtk-4.1.so.0", false},
        {"/usr/lib/x86_64-linux-gnu/libcrypto.so.3", false},

        {"/opt/other/quibex", false},            // another program's file of the same name
        {"/usr/lib/libcodec.so.1", false},       // a name that only begins like the C runtime's
        {"/usr/lib/libmagic.so.1", false},
    };
    for (const auto& c : cases) EXPECT_EQ(stays_locked(c.path, program), c.kept) << c.path;
}

// A mapping as /proc/self/smaps tells it. Its resident pages count as locked when the mapping
// is (VmFlags "lo"): smaps' own "Locked:" is a proportional share, which for a library that
// other processes map too is a fraction of what is locked here.
struct Mapping {
    unsigned long from = 0, to = 0;
    std::string path;
    long rss_kb = 0;
    bool locked = false;
    bool executable = false;
    long locked_kb() const { return locked ? rss_kb : 0; }
};

std::vector<Mapping> mappings_of(const std::string& name) {
    std::vector<Mapping> out;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    Mapping* cur = nullptr;
    while (std::getline(smaps, line)) {
        unsigned long from = 0, to = 0;
        const bool header = !line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) &&
                            line.find('-') < line.find(' ') &&
                            std::sscanf(line.c_str(), "%lx-%lx ", &from, &to) == 2;
        if (header) {
            cur = nullptr;
            const auto slash = line.find('/');
            if (slash != std::string::npos && line.find(name, slash) != std::string::npos) {
                const auto perms = line.find(' ') + 1;
                out.push_back({from, to, line.substr(slash), 0, false, line[perms + 2] == 'x'});
                cur = &out.back();
            }
            continue;
        }
        if (cur && line.rfind("Rss:", 0) == 0) cur->rss_kb = std::stol(line.substr(4));
        if (cur && line.rfind("VmFlags:", 0) == 0) cur->locked = (line + " ").find(" lo ") != std::string::npos;
    }
    return out;
}

long locked_kb(const std::vector<Mapping>& maps) {
    long kb = 0;
    for (const auto& m : maps) kb += m.locked_kb();
    return kb;
}

// Locked as the client library locks it, a library off the audio path (SQLite) is unlocked
// and still works; the C runtime stays locked.
TEST(LockedMemory, LibrariesOffTheAudioPathAreUnlockedAndStillWork) {
    const auto sqlite = mappings_of("libsqlite3");
    const auto libc = mappings_of("/libc.so");
    if (sqlite.empty() || libc.empty()) GTEST_SKIP() << "SQLite or the C runtime is not a shared library here";
    for (const auto* maps : {&sqlite, &libc})
        for (const auto& m : *maps)
            if (::syscall(SYS_mlock, m.from, m.to - m.from) != 0)  // as the client library locks
                GTEST_SKIP() << "memory cannot be locked here";
    ASSERT_GT(locked_kb(mappings_of("libsqlite3")), 0);

    const auto released = release_locked_memory_outside_audio_path();
    EXPECT_GE(released.mappings, sqlite.size());
    EXPECT_EQ(locked_kb(mappings_of("libsqlite3")), 0);
    EXPECT_GT(locked_kb(mappings_of("/libc.so")), 0);

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
    for (const auto& m : libc) ::syscall(SYS_munlock, m.from, m.to - m.from);
}

long status_kb(const char* file, const char* name) {
    std::ifstream in(std::string("/proc/self/") + file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name, 0) == 0) return std::stol(line.substr(std::string(name).size()));
    return 0;
}

// The sound server's client library locks all of the process, now and from then on: memory
// mapped afterwards is locked as it is touched, and what is not touched is not made resident
// (a script engine that reserves and opens gigabytes made the program's memory grow until the
// system ended it).
TEST(LockedMemory, LockingAllLocksPagesAsTheyAreTouched) {
    using quibex_core::audio_backend::lock_memory_as_touched;
    if (lock_memory_as_touched(MCL_CURRENT | MCL_FUTURE) != 0) GTEST_SKIP() << "memory cannot be locked here";
    constexpr std::size_t kSize = std::size_t{256} << 20;
    const long rss_before = status_kb("status", "VmRSS:");
    void* at = ::mmap(nullptr, kSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    const bool mapped = at != MAP_FAILED && ::mprotect(at, kSize, PROT_READ | PROT_WRITE) == 0;
    const long rss_mapped = status_kb("status", "VmRSS:");
    const long locked_mapped = status_kb("smaps_rollup", "Locked:");
    if (mapped) std::memset(at, 1, std::size_t{4} << 20);  // touched: 4 MiB
    const long locked_touched = status_kb("smaps_rollup", "Locked:");
    if (at != MAP_FAILED) ::munmap(at, kSize);
    ::syscall(SYS_munlockall);
    ASSERT_TRUE(mapped) << "256 MiB could not be mapped while locked";
    EXPECT_LT(rss_mapped - rss_before, 64 * 1024) << "untouched memory was made resident";
    EXPECT_GE(locked_touched - locked_mapped, 3 * 1024) << "touched memory is not locked";
}

// A lock of all that is mapped now, as the client library asks at an activation, locks the audio
// path only: the C runtime's code whole and resident, the heap as touched, and SQLite (off the
// audio path) not at all, not even for a moment.
TEST(LockedMemory, LockingAllThatIsMappedLocksTheAudioPathOnly) {
    using quibex_core::audio_backend::lock_memory_as_touched;
    const auto libc = mappings_of("/libc.so");
    if (mappings_of("libsqlite3").empty() || libc.empty()) GTEST_SKIP() << "SQLite or the C runtime is not a shared library here";
    ::syscall(SYS_munlockall);
    std::vector<char> heap(std::size_t{8} << 20, 1);  // touched
    if (lock_memory_as_touched(MCL_CURRENT) != 0) GTEST_SKIP() << "memory cannot be locked here";
    const long sqlite_locked = locked_kb(mappings_of("libsqlite3"));
    long libc_code_kb = 0, libc_code_locked = 0;
    for (const auto& m : mappings_of("/libc.so"))
        if (m.executable) {
            libc_code_kb += static_cast<long>((m.to - m.from) / 1024);
            libc_code_locked += m.locked_kb();
        }
    const long all_locked = status_kb("smaps_rollup", "Locked:");
    ::syscall(SYS_munlockall);
    EXPECT_EQ(sqlite_locked, 0);
    EXPECT_GT(libc_code_kb, 0);
    EXPECT_EQ(libc_code_locked, libc_code_kb) << "the C runtime's code, resident whole";
    EXPECT_GE(all_locked, 8 * 1024) << "the heap that was touched";
    EXPECT_EQ(heap[heap.size() / 2], 1);
}

// A library locked since the last activation (locked as touched under a lock of all future
// memory, as one loaded later is) is let go by the next activation's lock itself: nothing is
// left to undo once the client is active and the server calls it, so its first periods never
// wait for that work.
TEST(LockedMemory, AnActivationsLockLetsGoOfWhatWasLockedOffTheAudioPathSince) {
    using quibex_core::audio_backend::lock_memory_as_touched;
    using quibex_core::audio_backend::memory_locks_handled;
    const auto sqlite = mappings_of("libsqlite3");
    if (sqlite.empty() || mappings_of("/libc.so").empty()) GTEST_SKIP() << "SQLite or the C runtime is not a shared library here";
    ::syscall(SYS_munlockall);
    for (const auto& m : sqlite)
        if (::syscall(SYS_mlock2, m.from, m.to - m.from, MLOCK_ONFAULT) != 0) GTEST_SKIP() << "memory cannot be locked here";
    ASSERT_GT(locked_kb(mappings_of("libsqlite3")), 0);

    const auto handled = memory_locks_handled();
    if (lock_memory_as_touched(MCL_CURRENT | MCL_FUTURE) != 0) GTEST_SKIP() << "memory cannot be locked here";
    const long sqlite_locked = locked_kb(mappings_of("libsqlite3"));
    const long libc_locked = locked_kb(mappings_of("/libc.so"));
    const auto handled_after = memory_locks_handled();
    ::syscall(SYS_munlockall);
    EXPECT_EQ(sqlite_locked, 0) << "left locked until someone undoes it after the activation";
    EXPECT_GT(libc_locked, 0);
    EXPECT_EQ(handled_after, handled + 1);
}

// The resident and locked KiB of the anonymous memory in [from, to).
struct RangeMemory {
    long rss_kb = 0;
    long locked_kb = 0;
};
RangeMemory memory_of(unsigned long from, unsigned long to) {
    RangeMemory out;
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    long rss = 0;
    while (std::getline(smaps, line)) {
        unsigned long a = 0, b = 0;
        if (!line.empty() && std::isxdigit(static_cast<unsigned char>(line[0])) && line.find('-') < line.find(' ') &&
            std::sscanf(line.c_str(), "%lx-%lx ", &a, &b) == 2) {
            inside = a < to && b > from;
            continue;
        }
        if (!inside) continue;
        if (line.rfind("Rss:", 0) == 0) {
            rss = std::stol(line.substr(4));
            out.rss_kb += rss;
        }
        if (line.rfind("VmFlags:", 0) == 0 && (line + " ").find(" lo ") != std::string::npos) out.locked_kb += rss;
    }
    return out;
}

// Memory the program no longer uses is given back even while a real-time server has all of it
// locked: the system refuses to discard locked pages, so each page the heap once used would stay
// resident for good. What stays in use stays locked, and so does what is used again.
TEST(LockedMemory, FreePagesAreGivenBackWhileAllIsLocked) {
    using quibex_core::audio_backend::discard_free_locked_memory;
    using quibex_core::audio_backend::lock_memory_as_touched;
    constexpr std::size_t kMiB = std::size_t{1} << 20, kSize = 32 * kMiB;
    for (const bool locked : {true, false}) {
        SCOPED_TRACE(locked ? "all locked" : "nothing locked");
        ::syscall(SYS_munlockall);
        if (locked && lock_memory_as_touched(MCL_CURRENT | MCL_FUTURE) != 0) GTEST_SKIP() << "memory cannot be locked here";
        // The range is fenced by a page with no access on each side, so that the system never
        // joins it to a neighbouring mapping (whose pages would then count as the range's).
        const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
        auto* fenced = static_cast<char*>(::mmap(nullptr, kSize + 2 * page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE(fenced, MAP_FAILED);
        char* at = fenced + page;
        ASSERT_EQ(::mprotect(at, kSize, PROT_READ | PROT_WRITE), 0);
        const auto from = reinterpret_cast<unsigned long>(at), to = from + kSize;
        std::memset(at, 1, kSize);
        const RangeMemory used = memory_of(from, to);
        // As the allocator's trim does with the pages of blocks freed: all but the first MiB.
        int discarded = -1;
        discard_free_locked_memory([&] { discarded = ::madvise(at + kMiB, kSize - kMiB, MADV_DONTNEED); });
        const RangeMemory trimmed = memory_of(from, to);
        std::memset(at + 2 * kMiB, 2, 2 * kMiB);  // used again
        const RangeMemory again = memory_of(from, to);
        const bool kept = at[0] == 1 && at[2 * kMiB] == 2;
        ::munmap(fenced, kSize + 2 * page);
        ::syscall(SYS_munlockall);

        EXPECT_EQ(discarded, 0) << "the discard was refused";
        EXPECT_GE(used.rss_kb, 32 * 1024);
        EXPECT_LE(trimmed.rss_kb, 2 * 1024) << "the free pages stayed resident";
        EXPECT_TRUE(kept);
        if (locked) {
            EXPECT_GE(used.locked_kb, 32 * 1024);
            EXPECT_GE(trimmed.locked_kb, 1024) << "what is still in use is no longer locked";
            EXPECT_GE(again.locked_kb, 3 * 1024) << "what is used again is not locked";
        } else {
            EXPECT_EQ(again.locked_kb, 0) << "memory that was not locked was locked";
        }
    }
}

// Nothing locked: nothing to do.
TEST(LockedMemory, NothingLockedReleasesNothing) {
    ::syscall(SYS_munlockall);
    const auto released = release_locked_memory_outside_audio_path();
    EXPECT_EQ(released.mappings, 0u);
}

}  // namespace
