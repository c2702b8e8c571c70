#include "quibex_core/audio_backend/jack_watch.hpp"

#include <jack/jack.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/audio_backend/jack_host.hpp"
#include "quibex_core/audio_backend/locked_memory.hpp"

namespace quibex_core::audio_backend {

namespace {

using namespace std::chrono_literals;

// How long the watch stays off a server after the streams waiting for it have come back.
constexpr std::chrono::milliseconds kSettle{1000};
// How long at most the watch stays off a server that came while streams wait for it.
constexpr std::chrono::milliseconds kStreamsFirst{5000};
// How often streams waiting for a server that listens are told so.
constexpr std::chrono::milliseconds kRetell{250};

// Everything the watch's thread uses, so that it can end on its own after the watch is gone
// (closing a client of a server that hangs may never return).
struct Shared {
    std::function<void()> changed;
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
    bool ended = false;
    std::atomic<bool> live{false};
    // Set by the library's shutdown callback, which may use nothing but async-safe calls.
    std::atomic<bool> server_gone{false};
};

void on_shutdown(jack_status_t, const char*, void* arg) { static_cast<Shared*>(arg)->server_gone.store(true); }

void on_port(jack_port_id_t, int, void* arg) { static_cast<Shared*>(arg)->changed(); }

// Waits up to `d` for the watch to be stopped; true when it was.
bool stopped_within(Shared& s, std::chrono::milliseconds d) {
    std::unique_lock l(s.m);
    return s.cv.wait_for(l, d, [&] { return s.stop; });
}

// Waits at least `least`, then until no stream waits for its device any more (for at most
// kStreamsFirst), and a moment more when one did: the streams opening again on a server that
// has come go first, and so do the connections other clients make to them then. Each open and
// activation of a client takes the device layer's turn and waits for a server that is starting;
// and while a server serves a client's open it runs no cycle for anyone, for as long as a
// loaded machine keeps it from the CPU. The watch's own client beside them would hold the
// show's sound back. Meanwhile the waiting streams are told every so often that a server
// listens (a stream whose last try came too early, or before the watch saw the server, would
// otherwise wait for the end of its back-off). True when the watch was stopped meanwhile.
bool stopped_while_streams_wait(Shared& s, std::chrono::milliseconds least) {
    if (stopped_within(s, least)) return true;
    const auto until = std::chrono::steady_clock::now() + kStreamsFirst;
    auto told = std::chrono::steady_clock::time_point{};
    bool waited = false;
    while (streams_waiting_for_device() > 0 && std::chrono::steady_clock::now() < until) {
        waited = true;
        if (std::chrono::steady_clock::now() - told >= kRetell && jack_server_listening()) {
            told = std::chrono::steady_clock::now();
            note_device_change();  // the streams' word only: the device lists stay as they are
        }
        if (stopped_within(s, 20ms)) return true;
    }
    return waited && stopped_within(s, kSettle);
}

// Between two tries to join the server. While no server listens, its socket is looked at every
// 20 ms (a look asks the system only, never the client library), and a try is made at least
// every second all the same. A socket that begins to listen is a server that has come: the
// streams are told at once, and the watch lets those waiting for it take their turns first, so
// that the show is heard before the watch joins (and tells everyone of the server). A server that listens already (one that would not
// take the watch's client just now) is tried again a moment later. True when the watch was
// stopped meanwhile.
bool stopped_before_next_try(Shared& s) {
    if (jack_server_listening()) return stopped_while_streams_wait(s, 250ms);
    const auto until = std::chrono::steady_clock::now() + 1000ms;
    while (std::chrono::steady_clock::now() < until) {
        if (stopped_within(s, 20ms)) return true;
        if (!jack_server_listening()) continue;
        // The streams' word only: a listing of the devices now would take the device layer's
        // turn before them, and wait as long as they would for a server that is starting. The
        // lists follow once the watch has joined.
        note_device_change();
        return stopped_while_streams_wait(s, 100ms);
    }
    return false;
}

void run(const std::shared_ptr<Shared>& s) {
    // The library's own threads start from this one and take its signal mask: the process's
    // signals are for the threads that handle them. A fault is not one of those: blocked, it
    // would end the process without a word from whatever reports crashes.
    sigset_t all;
    sigfillset(&all);
    for (const int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGABRT, SIGSYS}) sigdelset(&all, fault);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    // Noticing a server that came back is the first step of the show's sound coming back.
    raise_device_call_priority();
    bool heard_before = false;
    bool missed = false;
    while (!stopped_within(*s, 0ms)) {
        jack_client_t* client = nullptr;
        bool active = false;
        {
            // Activation too: the library starts a client's thread through one global lock and
            // signal of its own, which two activations at once (a stream that starts) break.
            const auto turn = device_layer().take();
            if (turn) client = open_jack_client("quibex-watch");
            if (client) {
                s->server_gone.store(false);
                jack_on_info_shutdown(client, &on_shutdown, s.get());
                jack_set_port_registration_callback(client, &on_port, s.get());
                const std::uint64_t locks = memory_locks_handled();
                active = jack_activate(client) == 0;
                // Locked by the activation, unless the program's own handling of that lock let go
                // of it already.
                if (active && memory_locks_handled() == locks) release_locked_memory_outside_audio_path();
            }
        }
        if (client) {
            if (active) {
                s->live.store(true);
                // A server that came (back) since the last look: its devices are new.
                if (missed || heard_before) s->changed();
                heard_before = true;
                missed = false;
                while (!s->server_gone.load() && !stopped_within(*s, 100ms)) {
                }
                s->live.store(false);
                if (s->server_gone.load()) s->changed();
            }
            // Closed in its turn however long that takes: never beside another call into the
            // library (the watch's thread is waited for only within a bound).
            const auto turn = device_layer().take_whenever();
            if (!s->server_gone.load()) jack_deactivate(client);
            jack_client_close(client);
        } else {
            missed = true;
        }
        if (stopped_before_next_try(*s)) break;
    }
    std::lock_guard l(s->m);
    s->ended = true;
    s->cv.notify_all();
}

class JackWatch : public DeviceWatch {
public:
    explicit JackWatch(std::function<void()> changed) : s_(std::make_shared<Shared>()) {
        s_->changed = std::move(changed);
        thread_ = std::thread([s = s_] { run(s); });
    }
    ~JackWatch() override {
        bool ended = false;
        {
            std::unique_lock l(s_->m);
            s_->stop = true;
            s_->cv.notify_all();
            ended = s_->cv.wait_for(l, kDeviceCallLimit, [&] { return s_->ended; });
        }
        // A client that does not close is left to its thread, which holds all it uses.
        if (ended) thread_.join();
        else thread_.detach();
    }
    bool live() const override { return s_->live.load() && !s_->server_gone.load(); }

private:
    std::shared_ptr<Shared> s_;
    std::thread thread_;
};

}  // namespace

std::unique_ptr<DeviceWatch> make_jack_watch(std::function<void()> changed) {
    return std::make_unique<JackWatch>(std::move(changed));
}

}  // namespace quibex_core::audio_backend
