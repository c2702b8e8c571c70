// Sound servers of every shape start, through the host a user gets: a PulseAudio server with
// no sink (and one plugged in later), with sinks that share a description, and a JACK server
// where another client's inputs are listed before the sound card's playback ports. Each server
// is a private one started by the test.

#include <gtest/gtest.h>
#include <jack/jack.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <functional>
#include <memory>
#include <numbers>
#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "quibex_core/audio_backend/rtaudio_host.hpp"
#include "support/sound_server.hpp"

// libpulse keeps a few blocks for the life of the process, and the JACK client library a few
// of each client.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libpulse.so\nleak:jack_pool_alloc\nleak:jack_client_handle_port_connection\nleak:jack_port_new\n";
}

namespace {

namespace ab = quibex_core::audio_backend;
using namespace std::chrono_literals;
using sound_server::JackServer;
using sound_server::PulseServer;

bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound = 20s) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return done();
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

float peak_of(const std::vector<float>& samples) {
    float p = 0.0f;
    for (float s : samples) p = std::max(p, std::fabs(s));
    return p;
}

// A stream on `device` playing a 440 Hz tone at 0.3; none (with the failure) when it did not
// open and start.
std::unique_ptr<ab::AudioStream> play_tone(const ab::DevicePtr& device) {
    const auto config = device->default_output_config();
    EXPECT_TRUE(config.ok()) << config.error();
    if (!config.ok()) return nullptr;
    const unsigned rate = config.value().sample_rate;
    auto phase = std::make_shared<double>(0.0);
    auto built = device->build_output_stream(
        {config.value().channels, rate, std::nullopt}, ab::SampleFormat::F32,
        [phase, rate](ab::StreamBuffer& b) {
            auto* out = static_cast<float*>(b.data);
            for (size_t i = 0; i < b.samples; i += b.channels) {
                const float v = 0.3f * float(std::sin(*phase));
                *phase += 2.0 * std::numbers::pi * 440.0 / rate;
                for (size_t c = 0; c < b.channels; ++c) out[i + c] = v;
            }
        },
        [](const std::string&) {});
    EXPECT_TRUE(built.ok()) << built.error();
    if (!built.ok()) return nullptr;
    auto stream = built.take();
    const auto played = stream->play();
    EXPECT_TRUE(played.ok()) << played.error();
    return stream;
}

class PulseShapes : public ::testing::Test {
protected:
    void SetUp() override {
        if (!PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server here (scripts/install-deps installs it)";
        // No JACK server of anyone else's may be taken for this machine's sound system.
        ::setenv("JACK_DEFAULT_SERVER", ("quibex-none-" + std::to_string(::getpid())).c_str(), 1);
    }

    // Starts a private server with no sink, pointed at by PULSE_SERVER.
    void start_server() {
        server = std::make_unique<PulseServer>();
        ASSERT_TRUE(server->start({})) << "the PulseAudio server starts";
        ::setenv("PULSE_SERVER", server->address().c_str(), 1);
    }

    // Whether a tone played on `device` is heard on the sink `heard_on`, and nothing on
    // `silent_on` (when given) meanwhile.
    void expect_heard_on(const ab::DevicePtr& device, const std::string& heard_on, const std::string& silent_on = "") {
        PulseServer::Recording rec(*server, heard_on, "heard-" + heard_on);
        std::unique_ptr<PulseServer::Recording> other;
        if (!silent_on.empty()) other = std::make_unique<PulseServer::Recording>(*server, silent_on, "quiet-" + silent_on);
        ASSERT_TRUE(rec.wait_for(rec.rate() / 10, 20s)) << "the recorder runs";
        if (other) ASSERT_TRUE(other->wait_for(other->rate() / 10, 20s)) << "the recorder runs";
        const size_t from = rec.written();
        const size_t other_from = other ? other->written() : 0;
        auto stream = play_tone(device);
        ASSERT_TRUE(stream);
        EXPECT_TRUE(wait_until([&] { return peak_of(rec.samples(from)) > 0.25f; })) << "the tone is heard on " << heard_on;
        stream.reset();
        if (other) EXPECT_LT(peak_of(other->samples(other_from)), 0.01f) << "nothing is heard on " << silent_on;
    }

    std::unique_ptr<PulseServer> server;
};

// A server with no sink starts the program (no output yet, nothing crashes), and a sink that
// appears later is the default output at the next look and plays.
TEST_F(PulseShapes, NoSinkThenOnePluggedIn) {
    start_server();
    auto host = ab::make_rtaudio_host(ab::RtApi::Automatic);
    ASSERT_EQ(host->id(), "pulse");
    auto listed = host->list_devices();
    ASSERT_TRUE(listed.ok()) << listed.error();
    EXPECT_EQ(listed.value().default_output, nullptr) << "no sink, no output";

    ASSERT_TRUE(server->add_sink("Later", "Later_Card"));
    ab::DevicePtr output;
    ASSERT_TRUE(wait_until([&] { return (output = host->default_output_device()) != nullptr; }))
        << "the sink plugged in is the default output";
    EXPECT_EQ(output->name().value(), "Later_Card");
    expect_heard_on(output, "Later");
}

// The server plays silence when an output's audio runs out before the next is written: the
// gap is heard though nothing fails, so the log says so (read off the stream's own thread, as
// the owner's watch reads it). The output's callback, which says it sounds, is held longer than
// the server is given ahead (two seconds), once per try.
TEST_F(PulseShapes, AnOutputWhoseAudioRanOutSaysSoInTheLog) {
    server = std::make_unique<PulseServer>();
    ASSERT_TRUE(server->start({"t"}));
    ::setenv("PULSE_SERVER", server->address().c_str(), 1);
    auto host = ab::make_rtaudio_host(ab::RtApi::Automatic);
    ab::DevicePtr output;
    ASSERT_TRUE(wait_until([&] { return (output = host->default_output_device()) != nullptr; }));
    const auto config = output->default_output_config();
    ASSERT_TRUE(config.ok()) << config.error();
    auto hold = std::make_shared<std::atomic<bool>>(false);
    auto built = output->build_output_stream(
        {config.value().channels, config.value().sample_rate, std::nullopt}, ab::SampleFormat::F32,
        [hold](ab::StreamBuffer& b) {
            std::fill_n(static_cast<float*>(b.data), b.samples, 0.1f);
            b.sounding = true;
            if (hold->exchange(false)) std::this_thread::sleep_for(2500ms);
        },
        [](const std::string&) {});
    ASSERT_TRUE(built.ok()) << built.error();
    auto stream = built.take();
    ASSERT_TRUE(stream->play().ok());

    // Standard error (where the log goes) into a file while the stream is watched.
    const std::string log_path = (server->dir() / "log.txt").string();
    std::fflush(stderr);
    const int saved = ::dup(2);
    const int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 2);
    ::close(fd);
    const auto log_says = [&] {
        std::ifstream in(log_path);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return text.find("the PulseAudio server ran out of audio on 't'") != std::string::npos;
    };
    auto next_hold = std::chrono::steady_clock::now();
    const bool said = wait_until([&] {
        if (std::chrono::steady_clock::now() >= next_hold) {
            hold->store(true);
            next_hold = std::chrono::steady_clock::now() + 5s;
        }
        (void)stream->take_signals();
        return log_says();
    }, 30s);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    stream.reset();
    EXPECT_TRUE(said) << "the log says the server ran out of the output's audio";
}

// Sinks that share a description (two of the same interface) are each a device, told apart
// by their own names; the server's default sink is the default output, and each plays into
// its own sink only.
TEST_F(PulseShapes, SinksWithTheSameDescriptionAreToldApart) {
    struct Case {
        const char* default_sink;
    };
    for (const Case c : {Case{"One"}, Case{"Two"}}) {
        SCOPED_TRACE(std::string("default sink ") + c.default_sink);
        start_server();
        ASSERT_TRUE(server->add_sink("One", "USB_Audio"));
        ASSERT_TRUE(server->add_sink("Two", "USB_Audio"));
        ASSERT_EQ(server->pactl({"set-default-sink", c.default_sink}), 0);
        auto host = ab::make_rtaudio_host(ab::RtApi::Automatic);
        ASSERT_EQ(host->id(), "pulse");
        auto listed = host->list_devices();
        ASSERT_TRUE(listed.ok()) << listed.error();
        std::vector<std::string> outputs;
        ab::DevicePtr one, two;
        for (const auto& d : listed.value().devices) {
            if (!d->supports_output()) continue;
            outputs.push_back(d->name().value());
            if (d->uid() == "One") one = d;
            if (d->uid() == "Two") two = d;
        }
        EXPECT_EQ(outputs, (std::vector<std::string>{"USB_Audio (One)", "USB_Audio (Two)"}));
        ASSERT_TRUE(one && two);
        ASSERT_TRUE(listed.value().default_output) << "the default output opens";
        EXPECT_EQ(listed.value().default_output->uid(), std::string(c.default_sink));
        const std::string other = std::string(c.default_sink) == "One" ? "Two" : "One";
        expect_heard_on(listed.value().default_output, c.default_sink, other);
        expect_heard_on(std::string(c.default_sink) == "One" ? two : one, other, c.default_sink);
        server.reset();
    }
}

// A JACK client that only listens to what it is sent (a recorder, another program's input),
// its ports registered before the sound card's, as after a restart of that card's bridge.
struct Listener {
    jack_client_t* client = nullptr;
    Listener(const JackServer& server, const char* name, unsigned long extra_flags) {
        client = server.open_client(name);
        if (!client) return;
        for (const char* port : {"in_1", "in_2"})
            jack_port_register(client, port, JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput | extra_flags, 0);
        jack_activate(client);
    }
    ~Listener() {
        if (client) jack_client_close(client);
    }
};

// The default JACK output is the sound card (the server's physical playback ports), never
// another client's inputs, whichever is listed first.
TEST(JackShapes, TheDefaultOutputIsThePhysicalPlaybackPorts) {
    if (!JackServer::installed()) GTEST_SKIP() << "no JACK server here";
    struct Case {
        const char* what;
        unsigned driver_ports;  // the driver's own playback ports ("system")
        bool bridge;            // a physical device of a client of its own, after the other client
        const char* expected;   // the default output's name; empty: none
    };
    for (const Case c : {Case{"the driver's ports before another client's", 2, false, "system"},
                         Case{"another client's inputs first, then a card's bridge", 0, true, "cardbridge"},
                         Case{"only another client's inputs", 0, false, ""}}) {
        SCOPED_TRACE(c.what);
        JackServer server(false, 256, c.driver_ports);
        ASSERT_TRUE(server.start());
        ::setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
        ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        Listener bedsink(server, "bedsink", 0);
        ASSERT_TRUE(bedsink.client);
        std::unique_ptr<Listener> bridge;
        if (c.bridge) {
            bridge = std::make_unique<Listener>(server, "cardbridge", JackPortIsPhysical | JackPortIsTerminal);
            ASSERT_TRUE(bridge->client);
        }
        auto host = ab::make_rtaudio_host(ab::RtApi::Jack);
        ASSERT_EQ(host->id(), "jack");
        auto listed = host->list_devices();
        ASSERT_TRUE(listed.ok()) << listed.error();
        const auto& out = listed.value().default_output;
        if (*c.expected == '\0') {
            EXPECT_EQ(out, nullptr) << "another client's inputs are never the default";
        } else {
            ASSERT_TRUE(out);
            EXPECT_EQ(out->name().value(), c.expected);
        }
        bool bedsink_listed = false;
        for (const auto& d : listed.value().devices) bedsink_listed = bedsink_listed || d->name().value() == "bedsink";
        EXPECT_TRUE(bedsink_listed) << "the other client is still listed, to be chosen by name";
    }
}

}  // namespace
