// Every call in the program to lock all of its memory comes here: the sound server's client
// library makes one at each activation when its server runs in real time. Defined in the
// program's own file, this is found before any library's definition: the C library's, and, in
// builds with the address checker, the checker's own, which does nothing (so those builds
// would not run as the installed program does under such a server).
#include "quibex_core/audio_backend/locked_memory.hpp"

extern "C" int mlockall(int flags) { return quibex_core::audio_backend::lock_memory_as_touched(flags); }
