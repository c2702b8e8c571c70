// The program's guard of the JACK client library's shared memory (jack_shm_guard.cpp, built into
// this test as into the program), driven through the library's own calls, in an IPC namespace of
// the test's own where the registry is the first System V segment (as on a machine just
// started). What a client opened while its server ends meets: a registry entry that names a
// segment already removed (the library takes the failed attach's -1 for the segment's address
// and faults reading it), and an entry already released, which reads as segment 0, the registry
// itself (the library attaches it as a control block, then removes it). With the guard the
// library reads zeros instead, the registry stays, and the process still joins the server.
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/audio_backend/jack_host.hpp"
#include "quibex_core/audio_backend/jack_registry.hpp"
#include "support/sound_server.hpp"

// The library's handle on one segment, as its own header has it: an entry of the registry and
// where the segment is mapped.
extern "C" {
struct LibraryShmInfo {
    std::int16_t index;
    void* attached_at;
};
void jack_destroy_shm(LibraryShmInfo*);
int jack_attach_shm(LibraryShmInfo*);
void jack_release_shm(LibraryShmInfo*);
}

extern "C" const char* __lsan_default_suppressions() { return "leak:libjack.so\n"; }

namespace {

using namespace std::chrono_literals;
using namespace quibex_core::audio_backend;

// Entries of the registry no server uses (the registry has 256, a server a dozen or so).
constexpr std::int16_t kReleasedEntry = 250;
constexpr std::int16_t kRemovedEntry = 251;

// The registry's entry `index` made to name segment `id`, written straight into the registry
// (the system's own call: the guard keeps the program from mapping the registry twice).
void name_in_registry(int registry, std::int16_t index, int id) {
    auto* base = static_cast<unsigned char*>(reinterpret_cast<void*>(::syscall(SYS_shmat, registry, nullptr, 0)));
    ASSERT_NE(base, reinterpret_cast<unsigned char*>(-1));
    std::uint32_t hdr_len = 0, entry_len = 0;
    std::memcpy(&hdr_len, base + 16, 4);
    std::memcpy(&entry_len, base + 20, 4);
    ASSERT_EQ(entry_len, 16u);
    unsigned char* entry = base + hdr_len + std::size_t(index) * entry_len;
    std::memcpy(entry + 12, &id, 4);
    ::syscall(SYS_shmdt, base);
}

TEST(JackShmGuard, TheLibraryNeitherRemovesNorTakesTheRegistryForAReleasedEntry) {
    if (!sound_server::JackServer::installed()) GTEST_SKIP() << "no JACK server installed (scripts/install-deps)";
    if (::unshare(CLONE_NEWIPC) != 0) GTEST_SKIP() << "no IPC namespace of the test's own (not allowed here)";
    const std::string name = "quibex-guard-" + std::to_string(::getpid());
    ::setenv("JACK_DEFAULT_SERVER", name.c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    const pid_t server = sound_server::PulseServer::spawn(
        {"/usr/bin/jackd", "-n", name, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"}, {}, "/dev/null");
    ASSERT_GT(server, 0);
    struct Ended {
        pid_t pid;
        ~Ended() {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    } ended{server};

    const auto turn = device_layer().take();
    jack_client_t* client = nullptr;
    for (int i = 0; i < 200 && !client; ++i) {
        client = open_jack_client("quibex-guard");
        if (!client) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(client) << "the server comes up";
    jack_client_close(client);
    const int registry = ::shmget(kJackRegistryKey, 0, 0);
    ASSERT_EQ(registry, 0) << "the registry is the namespace's first segment";

    // An entry naming a segment already removed: read as zeros, not at the address -1.
    const int gone = static_cast<int>(::syscall(SYS_shmget, IPC_PRIVATE, 4096, IPC_CREAT | 0600));
    ASSERT_GE(gone, 0);
    ::syscall(SYS_shmctl, gone, IPC_RMID, nullptr);
    name_in_registry(registry, kRemovedEntry, gone);
    LibraryShmInfo removed{kRemovedEntry, nullptr};
    jack_attach_shm(&removed);  // answers success whatever happened
    ASSERT_NE(removed.attached_at, reinterpret_cast<void*>(-1)) << "the library would read at address -1";
    EXPECT_EQ(static_cast<const unsigned char*>(removed.attached_at)[0], 0);
    jack_release_shm(&removed);

    // A released entry, taken for a control block: not attached (it would be the registry).
    const auto attachments = [&] {
        struct shmid_ds ds {};
        return ::syscall(SYS_shmctl, registry, IPC_STAT, &ds) == 0 ? long(ds.shm_nattch) : -1L;
    };
    const long before = attachments();
    LibraryShmInfo released{kReleasedEntry, nullptr};
    jack_attach_shm(&released);
    ASSERT_NE(released.attached_at, reinterpret_cast<void*>(-1));
    EXPECT_EQ(attachments(), before) << "the registry was attached in place of a released segment";
    const auto* registry_bytes = static_cast<const unsigned char*>(released.attached_at);
    EXPECT_EQ(registry_bytes[0], 0) << "the registry's bytes were read for a control block";
    jack_release_shm(&released);
    // And "destroyed": the registry stays.
    LibraryShmInfo destroyed{kReleasedEntry, nullptr};
    jack_destroy_shm(&destroyed);
    EXPECT_EQ(::shmget(kJackRegistryKey, 0, 0), registry) << "the registry was removed";

    // The process, and any other, still joins the server.
    client = open_jack_client("quibex-guard");
    ASSERT_TRUE(client);
    EXPECT_EQ(jack_get_sample_rate(client), 48000u);
    jack_client_close(client);

    // Removed by another process all the same, and made anew by the next server: this one
    // follows it and joins.
    ::kill(server, SIGTERM);
    ::waitpid(server, nullptr, 0);
    ASSERT_EQ(::syscall(SYS_shmctl, registry, IPC_RMID, nullptr), 0);
    ended.pid = sound_server::PulseServer::spawn(
        {"/usr/bin/jackd", "-n", name, "--no-realtime", "-d", "dummy", "-r", "48000", "-p", "256"}, {}, "/dev/null");
    client = nullptr;
    for (int i = 0; i < 200 && !client; ++i) {
        client = open_jack_client("quibex-guard");
        if (!client) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(client) << "the process joins the server of the new registry";
    EXPECT_NE(::shmget(kJackRegistryKey, 0, 0), registry);
    jack_client_close(client);
}

}  // namespace
