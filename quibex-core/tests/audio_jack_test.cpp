// The real device path: a JACK server with the dummy driver (no realtime) is started by the
// test, a capture client with 16 input ports stands in for a multi-channel device, and the
// engine plays the line-up tone to it through RtAudio.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <initializer_list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/audio_backend/device_cache.hpp"
#include "quibex_core/audio_backend/jack_watch.hpp"
#include "quibex_core/audio_backend/rtaudio_host.hpp"
#include "quibex_core/playback/output_engine.hpp"

extern char** environ;

// The JACK client library keeps a node of its own for each connection a port is told of, in
// its own thread (from its own pool), and loses some of them when clients come and go quickly:
// not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:jack_pool_alloc\nleak:jack_client_handle_port_connection\nleak:jack_port_new\n";
}

using namespace quibex_core::playback;
using namespace quibex_core::audio_backend;
using namespace std::chrono_literals;

namespace {

constexpr int kPorts = 16;

struct Capture {
    jack_client_t* client = nullptr;
    std::array<jack_port_t*, kPorts> ports{};
    std::array<std::atomic<float>, kPorts> peaks{};
    // Set by the server when it drops this client (a period it did not finish in time on a
    // starved machine): every port is then gone, and the client must be opened again.
    std::atomic<bool> shut_out{false};

    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Capture*>(arg);
        for (int p = 0; p < kPorts; ++p) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(self->ports[p], frames));
            float peak = self->peaks[p].load(std::memory_order_relaxed);
            for (jack_nframes_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(in[i]));
            self->peaks[p].store(peak, std::memory_order_relaxed);
        }
        return 0;
    }
    static void on_shutdown(void* arg) { static_cast<Capture*>(arg)->shut_out.store(true); }

    bool open(const char* name) {
        client = jack_client_open(name, JackNoStartServer, nullptr);
        if (!client) return false;
        shut_out.store(false);
        for (int p = 0; p < kPorts; ++p)
            ports[p] = jack_port_register(client, ("in_" + std::to_string(p + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                          JackPortIsInput, 0);
        jack_set_process_callback(client, &Capture::process, this);
        jack_on_shutdown(client, &Capture::on_shutdown, this);
        return jack_activate(client) == 0;
    }
    void close() {
        if (!client) return;
        if (!shut_out.load()) jack_deactivate(client);
        jack_client_close(client);
        client = nullptr;
    }
    // A client its server dropped is opened again under its own name, in the library's turn,
    // so that the next test has its device back. True when the client is there.
    bool reopen_if_shut_out(const char* name) {
        if (!shut_out.load()) return client != nullptr;
        const auto turn = device_layer().take_whenever();
        if (!shut_out.load()) return client != nullptr;
        std::fprintf(stderr, "the test server dropped its capture client %s; opening it again\n", name);
        close();
        return open(name);
    }
    void reset() {
        for (auto& p : peaks) p.store(0.0f);
    }
};

class JackTest : public ::testing::Test {
protected:
    static inline pid_t server = -1;
    static inline Capture capture;
    static inline Capture cart_capture;  // a second device, for an output's own stream
    static inline std::string server_name;

    static void SetUpTestSuite() {
        if (access("/usr/bin/jackd", X_OK) != 0) return;
        // As in the program: a client the server has dropped writes to a closed socket, which
        // must fail that call, not end the process.
        ::signal(SIGPIPE, SIG_IGN);
        server_name = "quibex-test-" + std::to_string(getpid());
        setenv("JACK_DEFAULT_SERVER", server_name.c_str(), 1);
        setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        std::string name_arg = server_name;
        // A server without real-time scheduling drops a client that has not finished its period
        // within half a second and never takes it back: on a machine busy with other tests the
        // capture clients, which must outlive the whole suite, would then refuse every
        // connection. They get two seconds, as long as the server waits for any client's answer
        // to its news; more would let one starved client hold the server, and every call into
        // it, past the bounds the show puts on a stream's start and stop.
        const char* argv[] = {"jackd", "-n", name_arg.c_str(), "--no-realtime", "-t", "2000", "-d", "dummy", "-r", "48000",
                              "-p", "256", "-P", "2", "-C", "2", nullptr};
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&server, "/usr/bin/jackd", &actions, nullptr, const_cast<char**>(argv), environ) != 0) server = -1;
        posix_spawn_file_actions_destroy(&actions);
        for (int i = 0; i < 300 && server > 0 && !capture.client; ++i) {
            std::this_thread::sleep_for(100ms);
            if (!capture.open("quibexcap")) capture.close();
        }
        if (!capture.client) return;
        if (!cart_capture.open("quibexcart")) cart_capture.close();
    }

    static void TearDownTestSuite() {
        cart_capture.close();
        capture.close();
        if (server > 0) {
            kill(server, SIGTERM);
            int status = 0;
            waitpid(server, &status, 0);
            server = -1;
        }
    }

    void SetUp() override {
        if (!capture.client) GTEST_SKIP() << "no JACK server could be started";
        ASSERT_TRUE(capture.reopen_if_shut_out("quibexcap"));
        if (cart_capture.client) {
            ASSERT_TRUE(cart_capture.reopen_if_shut_out("quibexcart"));
        }
        capture.reset();
        cart_capture.reset();
    }

    // Plays the tone until it has reached `ports` of `where` at full level (a loaded machine may
    // take seconds to start the stream), then for a few periods more, and returns the peak seen
    // on each port of the main capture. The tone reaches every port it is routed to in the same
    // periods, so a port it should not reach has had it by then too. The capture is silent
    // again before this returns, so that what the next listen sees is its own tone.
    std::array<float, kPorts> listen(OutputEngine& engine, std::optional<size_t> output, const Capture& where,
                                     std::initializer_list<int> ports, std::array<float, kPorts>* cart_out = nullptr) {
        const auto heard = [&] {
            for (const int p : ports)
                if (where.peaks[p].load() < 0.18f) return false;
            return true;
        };
        engine.play_test_tone(output);
        const auto until = std::chrono::steady_clock::now() + 30s;
        while (!heard() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
        std::this_thread::sleep_for(100ms);
        engine.stop_test_tone();
        std::array<float, kPorts> out{};
        for (int p = 0; p < kPorts; ++p) out[p] = capture.peaks[p].load();
        if (cart_out)
            for (int p = 0; p < kPorts; ++p) (*cart_out)[p] = cart_capture.peaks[p].load();
        wait_for_silence();
        return out;
    }

    // Waits (boundedly) until no port of either capture has seen sound for a while: the
    // periods already on their way when the tone stopped have played out.
    static void wait_for_silence() {
        const auto quiet = [] {
            for (const Capture* c : {&capture, &cart_capture})
                for (const auto& p : c->peaks)
                    if (p.load() != 0.0f) return false;
            return true;
        };
        const auto until = std::chrono::steady_clock::now() + 30s;
        do {
            capture.reset();
            cart_capture.reset();
            std::this_thread::sleep_for(200ms);
        } while (!quiet() && std::chrono::steady_clock::now() < until);
        capture.reset();
        cart_capture.reset();
    }
};

TEST_F(JackTest, MainMixReachesTheFirstPairOnly) {
    OutputEngine engine;
    engine.host = make_rtaudio_host(RtApi::Jack);
    engine.create_meters(6);
    engine.open_main_stream(std::string("quibexcap"), 0);
    ASSERT_TRUE(engine.main_stream) << "the capture client is a device of the host";
    auto peaks = listen(engine, std::nullopt, capture, {0, 1});
    EXPECT_NEAR(peaks[0], 0.2f, 0.02f);
    EXPECT_NEAR(peaks[1], 0.2f, 0.02f);
    for (int p = 2; p < kPorts; ++p) EXPECT_EQ(peaks[p], 0.0f) << "port " << p + 1;
    EXPECT_NEAR(read_meter(engine.meters[0].get()).peak, 0.2f, 0.02f);
    engine.finalize();
}

TEST_F(JackTest, AnOutputWithItsOwnDeviceReachesThatDeviceOnly) {
    if (!cart_capture.client) GTEST_SKIP() << "no second capture client";
    OutputEngine engine;
    engine.host = make_rtaudio_host(RtApi::Jack);
    engine.create_meters(6);
    engine.open_main_stream(std::string("quibexcap"), 0);
    engine.open_cart_streams(false, {std::nullopt, std::string("quibexcart")}, 6, 0);
    std::array<float, kPorts> cart_peaks{};
    auto main_peaks = listen(engine, 1, cart_capture, {0, 1}, &cart_peaks);
    for (int p = 0; p < kPorts; ++p) EXPECT_EQ(main_peaks[p], 0.0f) << "main mix port " << p + 1;
    EXPECT_NEAR(cart_peaks[0], 0.2f, 0.02f);
    EXPECT_NEAR(cart_peaks[1], 0.2f, 0.02f);
    for (int p = 2; p < kPorts; ++p) EXPECT_EQ(cart_peaks[p], 0.0f) << "cart port " << p + 1;
    engine.finalize();
}

TEST_F(JackTest, MultiChannelOffsetLandsOnItsPair) {
    OutputEngine engine;
    engine.host = make_rtaudio_host(RtApi::Jack);
    engine.create_meters(6);
    quibex_core::audio_backend::multichannel::MultiChannelRouting routing;
    routing.use_multichannel = true;
    routing.output_count = 6;
    routing.asio_device_name = "quibexcap";
    routing.cart_asio_channel_offsets = {4, 8};
    engine.rebuild_multichannel_streams(routing);
    ASSERT_EQ(engine.multichannel_groups.size(), 1u);
    EXPECT_EQ(engine.multichannel_groups[0].state.channels, size_t(kPorts));
    auto peaks = listen(engine, 0, capture, {4, 5});
    for (int p = 0; p < kPorts; ++p) {
        if (p == 4 || p == 5) EXPECT_NEAR(peaks[p], 0.2f, 0.02f) << "port " << p + 1;
        else EXPECT_EQ(peaks[p], 0.0f) << "port " << p + 1;
    }
    peaks = listen(engine, 1, capture, {8, 9});
    EXPECT_NEAR(peaks[8], 0.2f, 0.02f);
    EXPECT_EQ(peaks[4], 0.0f);
    engine.finalize();
}

// Every look at a JACK server's devices opens clients of that server (one to count them, one
// per device), so the show keeps the list: looked at again and again it adds no client to the
// server, and it follows a device that comes or goes because the server says so.
TEST_F(JackTest, KeptDeviceListsFollowTheServerAndAddNoClients) {
    struct Joined {
        std::atomic<int> clients{0};
        std::atomic<bool> watch{false};
        static void count(const char* name, int registered, void* arg) {
            auto* self = static_cast<Joined*>(arg);
            if (!registered) return;
            self->clients.fetch_add(1);
            if (std::string(name) == "quibex-watch") self->watch.store(true);
        }
    } joined;
    // The test's own clients are opened, activated and closed in the library's turn, as the
    // program's are: the library is not to be entered by two threads at once.
    jack_client_t* monitor = nullptr;
    {
        const auto turn = device_layer().take();
        monitor = jack_client_open("quibexmon", JackNoStartServer, nullptr);
        ASSERT_TRUE(monitor);
        jack_set_client_registration_callback(monitor, &Joined::count, &joined);
        ASSERT_EQ(jack_activate(monitor), 0);
    }

    CachedHost host(make_rtaudio_host(RtApi::Jack), make_jack_watch);
    auto listed = [&](const std::string& name) {
        auto devices = host.devices();
        if (!devices) return false;
        for (const auto& d : devices.value())
            if (auto n = d->name(); n && n.value() == name) return true;
        return false;
    };
    // The first look asks the server; on a starved machine that may take longer than the
    // listing's bound, and the list is then empty until the answer comes.
    const auto first_answer = std::chrono::steady_clock::now() + 30s;
    while (!listed("quibexcap") && std::chrono::steady_clock::now() < first_answer) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(listed("quibexcap"));
    // The watch's own client, the one that stays.
    const auto settled = std::chrono::steady_clock::now() + 10s;
    while (!joined.watch.load() && std::chrono::steady_clock::now() < settled) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(joined.watch.load());
    const int before = joined.clients.load();
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(listed("quibexcap"));
    EXPECT_EQ(joined.clients.load(), before) << "clients opened by looking at a kept list";

    // A device with ports joins, then leaves: the list follows each time.
    jack_client_t* extra = nullptr;
    {
        const auto turn = device_layer().take();
        extra = jack_client_open("quibexnew", JackNoStartServer, nullptr);
        ASSERT_TRUE(extra);
        jack_port_register(extra, "in_1", JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0);
        ASSERT_EQ(jack_activate(extra), 0);
    }
    auto becomes = [&](bool present) {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (listed("quibexnew") != present && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
        return listed("quibexnew") == present;
    };
    EXPECT_TRUE(becomes(true));
    {
        const auto turn = device_layer().take();
        jack_deactivate(extra);
        jack_client_close(extra);
    }
    EXPECT_TRUE(becomes(false));
    const auto turn = device_layer().take();
    jack_deactivate(monitor);
    jack_client_close(monitor);
}

// Streams start and stop while device watches join the same server: every start and every
// watch gets through. The client library starts a client's thread through one lock and signal
// of its own, so two activations at once could wait for ever or crash.
//
// On a starved machine a call the server is slow to take (a client's close while the server
// waits for another client's period) can hold the library past a start's bound: that start is
// refused for the time being and, as the show does, tried again. A wait that never ends would
// refuse every later start too, so each start must get through within a minute; a start
// refused for any other reason fails at once.
TEST_F(JackTest, StreamsStartWhileWatchesJoinTheServer) {
    auto host = make_rtaudio_host(RtApi::Jack);
    DevicePtr device;
    if (auto devices = host->devices())
        for (const auto& d : devices.value())
            if (auto n = d->name(); n && n.value() == "quibexcap") device = d;
    ASSERT_TRUE(device);

    constexpr int kRounds = 6;
    std::mutex m;
    std::vector<std::string> failed_starts;
    std::vector<std::thread> players;
    std::atomic<int> slow_refusals{0};
    const auto held_too_long = [](const std::string& error) {
        return error == DeviceLayerTurns::refused_text() || error.find("did not answer within") != std::string::npos;
    };
    for (int t = 0; t < 2; ++t)
        players.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                const auto give_up = std::chrono::steady_clock::now() + 60s;
                for (;;) {
                    auto opened = OutputStream::open(device, std::nullopt);
                    if (opened) break;
                    // A capture client dropped by the test's own server on a starved machine
                    // takes its ports with it: open it again and try the start once more.
                    const bool capture_dropped = capture.shut_out.load();
                    if ((held_too_long(opened.error()) || capture_dropped) && std::chrono::steady_clock::now() < give_up) {
                        if (capture_dropped) capture.reopen_if_shut_out("quibexcap");
                        ++slow_refusals;
                        std::this_thread::sleep_for(200ms);
                        continue;
                    }
                    std::lock_guard l(m);
                    failed_starts.push_back(opened.error());
                    break;
                }
            }
        });
    int quiet_watches = 0;
    for (int i = 0; i < kRounds; ++i) {
        std::vector<std::unique_ptr<DeviceWatch>> watches;
        for (int w = 0; w < 4; ++w) watches.push_back(make_jack_watch([] {}));
        for (const auto& w : watches) {
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (!w->live() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
            if (!w->live()) ++quiet_watches;
        }
    }
    for (auto& p : players) p.join();
    EXPECT_EQ(failed_starts, std::vector<std::string>{});
    EXPECT_EQ(quiet_watches, 0) << "watches that never joined the server";
    if (slow_refusals > 0) std::printf("starts refused for a slow call and tried again: %d\n", slow_refusals.load());
}

// A call into the JACK client library that holds it for long (a client's close the server is
// slow to take) while the server itself runs: the next choice of sound system is refused its
// turn at once. That is our library being busy, not a server that is gone or does not answer,
// so JACK stays the choice and nothing is said on the page (the show would otherwise leave a
// running server for another sound system, in silence).
TEST_F(JackTest, TheLibraryHeldByAnEarlierCallKeepsJackWhileItsServerRuns) {
    std::atomic<bool> held{false};
    std::thread holder([&] {
        const auto turn = device_layer().take();
        held = true;
        std::this_thread::sleep_for(kDeviceCallLimit + 2s);
    });
    while (!held) std::this_thread::sleep_for(5ms);
    // Held past the limit: the next turn is refused at once.
    std::this_thread::sleep_for(kDeviceCallLimit + 300ms);
    const RtApi chosen = choose_rt_api();
    const auto notice = sound_system_notice();
    holder.join();
    EXPECT_EQ(chosen, RtApi::Jack);
    EXPECT_FALSE(notice) << *notice;
    // Once the library is free the server is asked as before.
    EXPECT_EQ(choose_rt_api(), RtApi::Jack);
}

}  // namespace
