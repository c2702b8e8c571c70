#pragma once

// A client of a real-time JACK server has the client library lock all of its memory: what is
// mapped when a client is activated, and whatever is mapped later. The program asks for less:
// only the audio path stays locked. The window and its web view are a process of their own,
// never locked (a web view's script engine touches gigabytes). In the program, locking is
// limited to the audio path's files (the program itself, the loader, the C, maths and C++
// runtimes, the sound, resampling and checker libraries) and to memory not backed by a file
// (the heap, stacks: the callback's buffers, mixers, ring buffers and decoded loop buffers are
// there), locked as it is touched; the mappings of other files (codecs, text, TLS and XML
// libraries) are never locked, and their pages may be taken back when the system needs them.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

namespace quibex_core::audio_backend {

// True for a mapped file the audio path runs in: the program itself (`program` is the path of
// its file), the loader, the C, maths and C++ runtimes, and the sound, resampling and
// sanitizer libraries; true as well for memory that is not a file. Every other mapped file is
// left unlocked (the test build's own libraries among them: the installed program holds its
// code in its own file).
bool stays_locked(std::string_view path, std::string_view program);

struct ReleasedMemory {
    std::size_t mappings = 0;  // mappings unlocked
    std::size_t bytes = 0;     // their size
};

// What the program does for a call to lock all of its memory (the JACK client library makes one
// at each activation when its server runs in real time), in place of the call as asked:
// - MCL_FUTURE: every mapping made from then on is locked as its pages are touched
//   (MCL_ONFAULT). Locked whole, each would be made resident when made, reserved address space
//   included; locked as touched, a page in use stays in memory once used, which is what the
//   real-time path needs, and nothing becomes resident before it is used.
// - MCL_CURRENT: release_locked_memory_outside_audio_path(), then lock_audio_path().
// Where the system does not know the as-touched form, the call is made as asked.
int lock_memory_as_touched(int flags);

// How many calls lock_memory_as_touched() has handled so far: an activation that made one has
// had everything outside the audio path let go already, before its client was first called.
std::uint64_t memory_locks_handled();

// Locks what is mapped now on the audio path (stays_locked): the code of its files whole and
// resident, everything else as it is touched. Nothing else is locked.
void lock_audio_path();

// Unlocks what is not on the audio path (none when nothing of the process is locked): files
// mapped after a lock of all future memory (a library loaded later) were locked as touched.
ReleasedMemory release_locked_memory_outside_audio_path();

// Runs `discard`, which gives back to the system the free pages inside the process's anonymous
// memory (the allocator's trim: the pages its heaps hold for blocks freed since). The system
// refuses to discard a page that is locked, and the heap is locked as it is touched while a
// real-time server runs: every page the heap ever used would then stay resident for as long as
// the program runs, its highest need since the start held for good (a burst of starts, a long
// load), whatever it holds now. So the anonymous mappings that are locked are unlocked for the
// discard and locked again as touched right after it: what is still in use stays resident and
// locked, what was discarded is not made resident again until it is used. Nothing locked: the
// discard alone. Not for the audio callback (it takes the address space's lock).
void discard_free_locked_memory(const std::function<void()>& discard);

}  // namespace quibex_core::audio_backend
