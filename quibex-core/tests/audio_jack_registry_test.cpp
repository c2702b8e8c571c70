// A process whose JACK client library mapped the shared-memory registry of an earlier server
// joins a later one whose registry was made anew. The test runs in an IPC namespace of its own
// (the registry it removes is no other server's), where the registry is the first System V
// segment, as on a machine just started.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <sched.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/audio_backend/jack_host.hpp"
#include "quibex_core/audio_backend/jack_registry.hpp"
#include "support/sound_server.hpp"

// A client the library fails to open with a stale registry leaves what it allocated behind:
// not ours to free.
extern "C" const char* __lsan_default_suppressions() { return "leak:libjack.so\n"; }

namespace {

using namespace std::chrono_literals;
using namespace quibex_core::audio_backend;
using sound_server::PulseServer;

// The lines of a maps file that name System V segments, and what is read off them.
TEST(JackRegistryMapping, OnlyTheRegistrysSegmentIsReadOffAMapsLine) {
    struct Case {
        const char* line;
        bool taken;
        unsigned long start, length;
        int shmid;
    };
    const std::vector<Case> cases = {
        {"7f84eb6b6000-7f84eb6b8000 rw-s 00000000 00:01 0                          /SYSV00282929 (deleted)", true,
         0x7f84eb6b6000, 0x2000, 0},
        {"7f84eb6b6000-7f84eb6b8000 rw-s 00000000 00:01 983067                     /SYSV00282929 (deleted)", true,
         0x7f84eb6b6000, 0x2000, 983067},
        {"7f84eb6b6000-7f84eb6b8000 rw-s 00000000 00:01 5 /SYSV00282929", true, 0x7f84eb6b6000, 0x2000, 5},
        // Another key, a segment made without one, a file, a name that only begins the same.
        {"7f84eb6b6000-7f84eb6b8000 rw-s 00000000 00:01 7                          /SYSV00282928 (deleted)", false, 0,
         0, 0},
        {"7f84eb6b6000-7f84eb6c8000 rw-s 00000000 00:01 32808                      /SYSV00000000 (deleted)", false,
         0, 0, 0},
        {"55d4c9e00000-55d4c9e2a000 r--p 00000000 08:01 1234                       /usr/bin/quibex", false, 0, 0, 0},
        {"7f84eb6b6000-7f84eb6b8000 rw-s 00000000 00:01 5 /SYSV002829290", false, 0, 0, 0},
        {"garbage /SYSV00282929", false, 0, 0, 0},
    };
    for (const auto& c : cases) {
        detail::SysvMapping m;
        EXPECT_EQ(detail::parse_sysv_mapping(c.line, kJackRegistryKey, m), c.taken) << c.line;
        if (!c.taken) continue;
        EXPECT_EQ(m.start, c.start) << c.line;
        EXPECT_EQ(m.length, c.length) << c.line;
        EXPECT_EQ(m.shmid, c.shmid) << c.line;
    }
}

// A private JACK server started and ended by the test without its own client library: whether a
// new process can join it is asked of one (quibex-probe jack-listen).
struct Server {
    std::string name;
    pid_t pid = -1;
    void start() {
        pid = PulseServer::spawn({"/usr/bin/jackd", "-n", name, "--no-realtime", "-d", "dummy", "-r", "48000", "-p",
                                  "256"},
                                 {}, "/dev/null");
    }
    void end() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Server() { end(); }
};

// The ids of the registry segments this process maps.
std::vector<int> mapped_registries() {
    std::vector<int> out;
    std::ifstream maps("/proc/self/maps");
    std::string line;
    detail::SysvMapping m;
    while (std::getline(maps, line))
        if (detail::parse_sysv_mapping(line, kJackRegistryKey, m)) out.push_back(m.shmid);
    return out;
}

// Whether a process started now joins the default server (within a few seconds).
bool new_process_joins() {
    for (int i = 0; i < 100; ++i) {
        const std::string cmd = std::string("ASAN_OPTIONS=detect_leaks=0 ") + QUIBEX_PROBE_PATH +
                                " jack-listen registry-check 1 < /dev/null 2>/dev/null";
        FILE* p = ::popen(cmd.c_str(), "r");
        char line[64] = {};
        const bool ready = p && std::fgets(line, sizeof line, p) && std::string(line) == "ready\n";
        if (p) ::pclose(p);
        if (ready) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

TEST(JackRegistry, AProcessThatMappedAnEarlierRegistryJoinsTheServerOfANewOne) {
    if (!sound_server::JackServer::installed()) GTEST_SKIP() << "no JACK server installed (scripts/install-deps)";
    if (::unshare(CLONE_NEWIPC) != 0) GTEST_SKIP() << "no IPC namespace of the test's own (not allowed here)";
    Server server{"quibex-registry-" + std::to_string(::getpid())};
    ::setenv("JACK_DEFAULT_SERVER", server.name.c_str(), 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    server.start();
    ASSERT_TRUE(new_process_joins());
    {
        const auto turn = device_layer().take();
        jack_client_t* first = open_jack_client("quibex-first");
        ASSERT_TRUE(first) << "the library maps the registry at its first client";
        jack_client_close(first);
    }

    // The server ends, the registry goes with it, and the next server makes a new one.
    server.end();
    const int old_registry = ::shmget(kJackRegistryKey, 0, 0);
    ASSERT_GE(old_registry, 0);
    ASSERT_EQ(::shmctl(old_registry, IPC_RMID, nullptr), 0);
    server.start();
    ASSERT_TRUE(new_process_joins()) << "a new process joins the new server";
    ASSERT_NE(::shmget(kJackRegistryKey, 0, 0), old_registry);

    // The library here still maps the registry it first met, which no server uses any more.
    const int current = ::shmget(kJackRegistryKey, 0, 0);
    EXPECT_EQ(mapped_registries(), std::vector<int>{old_registry});

    const auto turn = device_layer().take();
    // The device layer's open maps the current registry and joins.
    jack_client_t* client = open_jack_client("quibex-again");
    ASSERT_TRUE(client);
    EXPECT_EQ(mapped_registries(), std::vector<int>{current});
    EXPECT_EQ(jack_get_sample_rate(client), 48000u) << "the client reads the new server's own control block";
    jack_client_close(client);
    // Once followed, the library joins by itself.
    jack_client_t* plain = jack_client_open("quibex-plain", JackNoStartServer, nullptr);
    EXPECT_TRUE(plain);
    if (plain) jack_client_close(plain);
}

}  // namespace
