#pragma once

// A client of a real-time JACK server gets all of its memory locked by the client library:
// everything mapped when a client is activated, and everything mapped later. The audio
// callback needs only the program's own code, the C and C++ runtimes, the sound libraries and
// its data; the rest of what is mapped (codecs, text, TLS and XML libraries, the window
// toolkit and its web view) would hold locked memory taken from everything else on the
// machine. These unlock the mappings of those files: their pages stay where they are, and the
// system may take them back when it needs the memory.

#include <cstddef>
#include <string_view>

namespace quibex_core::audio_backend {

// True for a mapped file the audio path runs in: the program itself (`program` is the path of
// its file), the loader, the C, maths and C++ runtimes, and the sound, resampling and
// sanitizer libraries. Every other mapped file is released.
bool stays_locked(std::string_view path, std::string_view program);

struct ReleasedMemory {
    std::size_t mappings = 0;  // mappings unlocked
    std::size_t bytes = 0;     // their size
};

// What the program does for a call to lock all of its memory (the JACK client library makes one
// at each activation when its server runs in real time): the same lock, but of pages as they
// are touched (MCL_ONFAULT). Locking everything mapped from then on would make each mapping
// resident when it is made or made writable: the web view's script engine reserves address
// space by the gigabyte and opens it piece by piece, and the window's process grew until the
// system ended it. Locked as touched, every page in use stays in memory once used, which is
// what the real-time path needs, and nothing becomes resident before it is used. Where the
// system does not know that form, the call is made as asked.
int lock_memory_as_touched(int flags);

// Unlocks what is not on the audio path (none when nothing of the process is locked).
ReleasedMemory release_locked_memory_outside_audio_path();

}  // namespace quibex_core::audio_backend
