// What the program does inside an audio period, watched from the period itself: the JACK
// client library's process callback of every program client is wrapped by this test
// program, and while a period runs, each allocation, free, mutex lock, sleep and file call
// made on that thread is counted (the wrappers below stand in front of the C and C++
// libraries for this one program). A period that waits for a lock, the allocator or a file
// is late on a loaded machine, and the server then drops the client or plays silence: above
// all in the first periods on a server that has just come back, when the machine is busiest.

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <jack/jack.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "audio_fixtures.hpp"
#include "quibex_core/audio_backend/output_stream.hpp"
#include "quibex_core/audio_backend/rtaudio_host.hpp"
#include "quibex_core/playback/sink.hpp"
#include "support/sound_server.hpp"

// The JACK client library keeps a few nodes of each client for the life of the process.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:jack_pool_alloc\nleak:jack_client_handle_port_connection\nleak:jack_port_new\nleak:"
           "jack_set_process_callback\n";
}

namespace {

// ---- What a period did

thread_local bool t_in_period = false;

struct Counted {
    std::atomic<int> allocations{0}, frees{0}, locks{0}, sleeps{0}, files{0};
    std::atomic<long> periods{0};
    // The first thing a period should not have done, and where (kept without allocating).
    std::atomic<bool> first_taken{false};
    const char* first_what = nullptr;
    void* first_trace[40] = {};
    int first_depth = 0;
};
Counted g;

void seen(std::atomic<int>& counter, const char* what) {
    if (!t_in_period) return;
    counter.fetch_add(1, std::memory_order_relaxed);
    if (g.first_taken.exchange(true)) return;
    t_in_period = false;  // the trace itself is not counted
    g.first_what = what;
    g.first_depth = ::backtrace(g.first_trace, 40);
    t_in_period = true;
}

std::string first_offence() {
    if (!g.first_what) return "none";
    std::string out = std::string(g.first_what) + " at:\n";
    char** names = ::backtrace_symbols(g.first_trace, g.first_depth);
    for (int i = 0; names && i < g.first_depth; ++i) out += std::string("  ") + names[i] + "\n";
    std::free(names);
    return out;
}

template <class F>
F next_of(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// The library's first trace loads its unwinder, which must not happen inside a period.
[[maybe_unused]] const int g_unwinder_loaded = [] {
    void* frames[2];
    return ::backtrace(frames, 2);
}();

// ---- The program's JACK clients, each period marked

struct Wrapped {
    JackProcessCallback callback;
    void* arg;
};

int marked_period(jack_nframes_t frames, void* arg) {
    auto* w = static_cast<Wrapped*>(arg);
    g.periods.fetch_add(1, std::memory_order_relaxed);
    t_in_period = true;
    const int r = w->callback(frames, w->arg);
    t_in_period = false;
    return r;
}

}  // namespace

extern "C" int jack_set_process_callback(jack_client_t* client, JackProcessCallback callback, void* arg) {
    using Fn = int (*)(jack_client_t*, JackProcessCallback, void*);
    static const Fn real = next_of<Fn>("jack_set_process_callback");
    const std::string_view name = jack_get_client_name(client);
    // The test's own listener is left as it is.
    if (name.substr(0, 6) != "quibex" || name.substr(0, 9) == "quibexcap") return real(client, callback, arg);
    return real(client, &marked_period, new Wrapped{callback, arg});  // lives as long as the test
}

// ---- The C and C++ libraries, counted inside a period

void* operator new(std::size_t n) {
    seen(g.allocations, "an allocation");
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    seen(g.allocations, "an allocation");
    return std::malloc(n ? n : 1);
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return ::operator new(n, t); }
void* operator new(std::size_t n, std::align_val_t a) {
    seen(g.allocations, "an allocation");
    const std::size_t al = static_cast<std::size_t>(a);
    if (void* p = std::aligned_alloc(al, (n + al - 1) / al * al)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n, std::align_val_t a) { return ::operator new(n, a); }
void operator delete(void* p) noexcept {
    if (p) seen(g.frees, "a free");
    std::free(p);
}
void operator delete[](void* p) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t) noexcept { ::operator delete(p); }
void operator delete(void* p, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { ::operator delete(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { ::operator delete(p); }

// The C library's own definition of a function wrapped here, looked up on its first call (no
// guard: the lookup must not lock a mutex of its own).
template <class Fn>
Fn libc_next(Fn& cache, const char* name) {
    if (!cache) cache = next_of<Fn>(name);
    return cache;
}

// The mode argument of an open that creates.
#define QUIBEX_OPEN_MODE(flags, last)                                   \
    mode_t mode = 0;                                                    \
    if ((flags) & (O_CREAT | O_TMPFILE)) {                              \
        va_list ap;                                                     \
        va_start(ap, last);                                             \
        mode = static_cast<mode_t>(va_arg(ap, int));                    \
        va_end(ap);                                                     \
    }

extern "C" {

int pthread_mutex_lock(pthread_mutex_t* m) {
    static int (*real)(pthread_mutex_t*) = nullptr;
    seen(g.locks, "a mutex lock");
    return libc_next(real, "pthread_mutex_lock")(m);
}
int pthread_rwlock_rdlock(pthread_rwlock_t* l) {
    static int (*real)(pthread_rwlock_t*) = nullptr;
    seen(g.locks, "a read lock");
    return libc_next(real, "pthread_rwlock_rdlock")(l);
}
int pthread_rwlock_wrlock(pthread_rwlock_t* l) {
    static int (*real)(pthread_rwlock_t*) = nullptr;
    seen(g.locks, "a write lock");
    return libc_next(real, "pthread_rwlock_wrlock")(l);
}
int nanosleep(const struct timespec* want, struct timespec* left) {
    static int (*real)(const struct timespec*, struct timespec*) = nullptr;
    seen(g.sleeps, "a sleep");
    return libc_next(real, "nanosleep")(want, left);
}
int open(const char* path, int flags, ...) {
    static int (*real)(const char*, int, ...) = nullptr;
    QUIBEX_OPEN_MODE(flags, flags)
    seen(g.files, "a file open");
    return libc_next(real, "open")(path, flags, mode);
}
int openat(int dir, const char* path, int flags, ...) {
    static int (*real)(int, const char*, int, ...) = nullptr;
    QUIBEX_OPEN_MODE(flags, flags)
    seen(g.files, "a file open");
    return libc_next(real, "openat")(dir, path, flags, mode);
}
FILE* fopen(const char* path, const char* how) {
    static FILE* (*real)(const char*, const char*) = nullptr;
    seen(g.files, "a file open");
    return libc_next(real, "fopen")(path, how);
}
ssize_t read(int fd, void* to, size_t n) {
    static ssize_t (*real)(int, void*, size_t) = nullptr;
    seen(g.files, "a read");
    return libc_next(real, "read")(fd, to, n);
}
ssize_t write(int fd, const void* from, size_t n) {
    static ssize_t (*real)(int, const void*, size_t) = nullptr;
    seen(g.files, "a write");
    return libc_next(real, "write")(fd, from, n);
}
size_t fwrite(const void* from, size_t size, size_t n, FILE* f) {
    static size_t (*real)(const void*, size_t, size_t, FILE*) = nullptr;
    seen(g.files, "a write");
    return libc_next(real, "fwrite")(from, size, n, f);
}

}  // extern "C"

namespace {

namespace ab = quibex_core::audio_backend;
namespace pb = quibex_core::playback;
using namespace std::chrono_literals;
using audio_fixtures::sine;
using audio_fixtures::write_wav_f32;
using sound_server::JackCapture;
using sound_server::JackServer;

bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound = 30s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return done();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// One show on `server`: a clip plays through it, the server is killed and started again, a
// new clip starts in the first periods on the new server and the old one is stopped there.
void play_through_a_kill(JackServer& server, const std::string& clip) {
    ASSERT_TRUE(server.start());
    ::setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
    auto host = ab::make_rtaudio_host(ab::RtApi::Jack);
    auto opened = ab::OutputStream::open_default(*host);
    ASSERT_TRUE(opened) << opened.error();
    auto stream = opened.take();
    auto first = std::make_unique<pb::PlainPlayer>(stream->mixer());
    ASSERT_TRUE(first->append_file(clip, 1.0f, 1.0f));
    {
        JackCapture listener(server);
        ASSERT_TRUE(listener.ok());
        ASSERT_TRUE(listener.connect_from("quibex", 20s));
        ASSERT_TRUE(listener.wait_for_peak(0.3f, 30s)) << "the clip was never heard";
    }

    // The server goes as a crash takes it, and a new one comes under the same name.
    const long before = g.periods.load();
    server.stop(SIGKILL);
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(wait_until([&] { return g.periods.load() > before; })) << "the program was never called again";
    pb::PlainPlayer second(stream->mixer());
    ASSERT_TRUE(second.append_file(clip, 0.5f, 1.0f));
    first->stop();
    {
        JackCapture listener(server);
        ASSERT_TRUE(listener.ok());
        ASSERT_TRUE(listener.connect_from("quibex", 20s));
        ASSERT_TRUE(listener.wait_for_peak(0.15f, 30s)) << "the clip started on the new server was never heard";
    }
    ASSERT_TRUE(wait_until([&] { return first->empty(); })) << "the stopped clip never ended";
    first.reset();
    const long now = g.periods.load();
    ASSERT_TRUE(wait_until([&] { return g.periods.load() > now + 100; }));
    second.stop();
    stream.reset();
}

// The periods before the kill and the first ones on the new server do no work that can wait,
// on a plain server and on a real-time one (where the client library locks the program's
// memory at each activation, and the program lets go of what is not on the audio path).
TEST(AudioPeriods, NeitherTheFirstPeriodsOnAServerBackFromAKillNorAnyOtherAllocateLockOrTouchFiles) {
    if (!JackServer::installed()) GTEST_SKIP() << "no JACK server here (scripts/install-deps)";
    ::signal(SIGPIPE, SIG_IGN);
    ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
    ::setenv("JACK_NO_START_SERVER", "1", 1);
    const auto dir = std::filesystem::temp_directory_path() / ("quibex-periods-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string clip = (dir / "tone.wav").string();
    write_wav_f32(clip, 2, 48000, sine(48000 * 30, 2, 48000, 440.0, 0.4));

    for (const bool real_time : {false, true}) {
        SCOPED_TRACE(real_time ? "real-time server" : "plain server");
        JackServer server(real_time);
        const long before = g.periods.load();
        play_through_a_kill(server, clip);
        EXPECT_GT(g.periods.load(), before + 100);
        EXPECT_EQ(g.allocations.load(), 0);
        EXPECT_EQ(g.frees.load(), 0);
        EXPECT_EQ(g.locks.load(), 0);
        EXPECT_EQ(g.sleeps.load(), 0);
        EXPECT_EQ(g.files.load(), 0);
        EXPECT_EQ(first_offence(), "none");
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
