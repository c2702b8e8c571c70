// A listener on a JACK server for tests of the real device path: a client with input ports that
// stands in for a multi-channel device, and reports the peak heard on each port.
//   quibex-probe jack-listen <client> <ports> [<source>]
// Prints "ready" once its ports exist, then every 50 ms "peaks" and the largest level heard on
// each port since the start or the last "reset" line read on standard input. With a source,
// the output ports of the client of that name are connected to its ports in order whenever
// they are there (a stream that is opened again comes back with new ports). Ends when standard
// input closes or the server goes away.

#include <jack/jack.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "probe.hpp"

namespace {

constexpr int kMaxPorts = 64;

struct Listener {
    jack_client_t* client = nullptr;
    int count = 0;
    std::array<jack_port_t*, kMaxPorts> ports{};
    std::array<std::atomic<float>, kMaxPorts> peaks{};
    std::atomic<bool> reset{false};
    std::atomic<bool> gone{false};

    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Listener*>(arg);
        const bool clear = self->reset.exchange(false);
        for (int p = 0; p < self->count; ++p) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(self->ports[p], frames));
            float peak = clear ? 0.0f : self->peaks[p].load(std::memory_order_relaxed);
            for (jack_nframes_t i = 0; i < frames; ++i) peak = std::max(peak, std::fabs(in[i]));
            self->peaks[p].store(peak, std::memory_order_relaxed);
        }
        return 0;
    }
    static void shutdown(void* arg) { static_cast<Listener*>(arg)->gone = true; }
};

// Connects the source's audio output ports, in the server's order, to the listener's ports.
void connect_from(const Listener& l, const std::string& source_prefix) {
    const char** theirs = jack_get_ports(l.client, nullptr, JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
    int p = 0;
    for (std::size_t i = 0; theirs && theirs[i] && p < l.count; ++i) {
        if (std::string(theirs[i]).rfind(source_prefix, 0) != 0) continue;
        jack_port_t* mine = l.ports[p++];
        if (!jack_port_connected_to(mine, theirs[i])) jack_connect(l.client, theirs[i], jack_port_name(mine));
    }
    if (theirs) jack_free(theirs);
}

int listen_command(const quibex_probe::Args& args) {
    if (args.size() != 2 && args.size() != 3) return -1;
    char* end = nullptr;
    const long count = std::strtol(args[1].c_str(), &end, 10);
    if (args[1].empty() || *end != '\0' || count < 1 || count > kMaxPorts) {
        std::fprintf(stderr, "quibex-probe: ports must be a number from 1 to %d\n", kMaxPorts);
        return 2;
    }
    static Listener l;
    l.count = static_cast<int>(count);
    l.client = jack_client_open(args[0].c_str(), JackNoStartServer, nullptr);
    if (!l.client) {
        std::fprintf(stderr, "quibex-probe: no JACK server to join\n");
        return 1;
    }
    for (int p = 0; p < l.count; ++p) {
        l.ports[p] = jack_port_register(l.client, ("in_" + std::to_string(p + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                        JackPortIsInput, 0);
        if (!l.ports[p]) {
            std::fprintf(stderr, "quibex-probe: cannot register port %d\n", p + 1);
            jack_client_close(l.client);
            return 1;
        }
    }
    jack_set_process_callback(l.client, &Listener::process, &l);
    jack_on_shutdown(l.client, &Listener::shutdown, &l);
    if (jack_activate(l.client) != 0) {
        std::fprintf(stderr, "quibex-probe: cannot activate the client\n");
        jack_client_close(l.client);
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    const std::string source = args.size() == 3 ? args[2] + ":" : std::string();
    std::string line;
    while (!l.gone) {
        if (!source.empty()) connect_from(l, source);
        pollfd in{STDIN_FILENO, POLLIN, 0};
        if (::poll(&in, 1, 50) > 0) {
            char buf[256];
            const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
            for (std::size_t nl; (nl = line.find('\n')) != std::string::npos; line.erase(0, nl + 1))
                if (line.compare(0, nl, "reset") == 0) l.reset = true;
        }
        std::printf("peaks");
        for (int p = 0; p < l.count; ++p) std::printf(" %.4f", static_cast<double>(l.peaks[p].load()));
        std::printf("\n");
        std::fflush(stdout);
    }
    jack_deactivate(l.client);
    jack_client_close(l.client);
    return 0;
}

}  // namespace

QUIBEX_PROBE_COMMAND("jack-listen",
                     "jack-listen <client> <ports> [<source>]   (a JACK client with input ports; prints the peak heard on each)",
                     listen_command);
