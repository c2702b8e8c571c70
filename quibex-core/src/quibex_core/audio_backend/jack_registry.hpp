#pragma once

// The JACK client library finds every server's shared memory through one registry: a System V
// segment under a fixed key, shared by all the servers of the machine. The library maps it at
// the first client a process opens and keeps that mapping for the life of the process. When
// the registry is removed and a later server makes a new one, every process that mapped the
// old one reads stale entries for ever: its clients reach the new server's sockets but attach
// shared memory that is not theirs, send a client id the server never gave, and are refused
// ("no JACK server is running"), while a process started afterwards joins at once.
//
// The library itself removes the registry in one race: a client opened while its server ends
// finds its control block's registry entry already released by the ending server (its id reset
// to 0) and "destroys" shared memory id 0, which is the registry itself wherever the registry
// was the first System V segment made since the machine started.
//
// follow_jack_registry() mends the process's side: the current registry is mapped in place of
// a stale one, at the same address, so that the library's own pointers read it from then on.

#include <string>

namespace quibex_core::audio_backend {

// When the registry this process's client library maps is no longer the one under the key (and
// there is one), maps the current one in its place and says so in one line; true when it did.
// Made in the device layer's turn, when no call of ours is inside the library. Cheap when
// nothing changed: one lookup of the key.
bool follow_jack_registry();

// The System V key of the registry.
inline constexpr int kJackRegistryKey = 0x282929;

namespace detail {
// One mapping of a System V segment read off a /proc/<pid>/maps line: its first address, its
// length and the segment's id; none for any other line. Only segments made under
// `key` are taken.
struct SysvMapping {
    unsigned long start = 0;
    unsigned long length = 0;
    int shmid = -1;
};
bool parse_sysv_mapping(const std::string& line, int key, SysvMapping& out);
}  // namespace detail

}  // namespace quibex_core::audio_backend
