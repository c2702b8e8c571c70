// How long the show stays silent when its JACK server is killed (SIGKILL) and started again at
// once: the program runs with its window on a private Xvfb display under a real-time server
// (`jackd -R`, as on air), a clip loops on output A, and a JACK client of the bench listens to
// the program's output ports. Each round kills the server, starts a new one under the same
// name, and measures from the new server's start to the first frame with sound that reaches
// the listener (which joins the new server and connects to the program's ports as soon as they
// are there). Ten rounds unless QUIBEX_BENCH_ROUNDS says otherwise; with and without busy
// processes beside it (they take every core the bench may use). Reported: the median and the
// longest time, the same from the moment the new server first took a client (the listener's
// join: what the program adds to the server's own start, which a loaded machine slows), the
// rounds that stayed silent for 20 s, those that took over 2 s, the longest silence within the
// 10 s after the sound came back (median and longest over the rounds), and the servers that
// ended on their own.
// The program's own lines about its audio stream are printed per round with their times, to
// show where the time goes. QUIBEX_BENCH_PROGRAM runs another build of the program.
// QUIBEX_BENCH_HANG_MS=n: each new server hangs in its own start (stopped with SIGSTOP as soon
// as it takes connections, before it answers any) for n ms and then goes on; the times are
// then from its going on, the moment a new client can join it. Past the program's bound on an
// open (5 s), the program's open made meanwhile is given up while it hangs and answers later.
//
// Goal: sound back within 2 s of the server's return, loaded or not, and no silence once it is.
// Pinned to two cores with twelve busy processes, the longest silence after the sound came back
// was 0.7-1.4 s in three runs of 12 rounds while the device watch and the device listings
// joined the server with clients of their own after the stream; with the stream's own client
// carrying both, at most 110 ms in four runs (the same ~100 ms blips any round shows later on).

#include <benchmark/benchmark.h>
#include <jack/jack.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixtures.hpp"
#include "bench_load.hpp"
#include "bench_ports.hpp"
#include "http_test_client.hpp"
#include "program_runner.hpp"
#include "quibex_core/database/app_database.hpp"
#include "support/sound_server.hpp"
// Last: X11 defines macros (None, Bool, Status) that other headers use as names.
#include "x_display.hpp"

// The listener is a measuring instrument, not an audio path: the client library's lock of all
// of the bench's memory at each activation on a real-time server (seconds on a loaded machine,
// the first time) would be counted against the program. The bench's own definition is found
// before the C library's.
extern "C" int mlockall(int) { return 0; }

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr float kLevel = 0.3f;
constexpr auto kSilentFor = 20s;
// After the sound is back, how long the bench listens for a silence (a server that rebuilds its
// graph for a client joining late stops calling the one that plays).
constexpr auto kGapWindow = 10s;
constexpr int64_t kGapWindowNs = std::chrono::duration_cast<std::chrono::nanoseconds>(kGapWindow).count();

int64_t now_ns() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

using bench_ports::free_port;

// A show of one slot whose clip loops a second of tone for hours.
std::string write_show(const fs::path& home) {
    const fs::path folder = home / "Documents" / "Quibex";
    fs::create_directories(folder);
    const std::uint32_t rate = 22050;
    const fs::path clip = folder / "tone.wav";
    audio_fixtures::write_wav_f32(clip.string(), 2, rate, audio_fixtures::sine(2 * rate, 2, rate, 441.0, kLevel));
    quibex_core::button::ButtonData b;
    b.name = "Loop";
    b.file_path = clip.string();
    // A trigger always starts it (again), whatever it is doing.
    b.retrigger_mode = quibex_core::button::RetriggerMode::Restart;
    quibex_core::button::ClipPlaybackEditor ed;
    quibex_core::button::LoopBlock loop;
    loop.id = "L";
    loop.start_secs = 0.5f;
    loop.end_secs = 1.5f;
    loop.loop_count = 65535;
    ed.loop_blocks.push_back(loop);
    b.editor_metadata = ed;
    quibex_core::button::SessionData show;
    show.buttons.push_back(b);
    auto opened = quibex_core::database::AppDatabase::open_with_recovery(folder / "quibex.db");
    if (!opened.ok()) return opened.error;
    auto id = opened.db->create_project("Show");
    if (!id.ok() || !opened.db->set_active_project_id(id.value()).ok() || !opened.db->save_project(id.value(), show).ok())
        return "the show could not be stored";
    return {};
}

// A client of the new server that listens to the program's output ports: the time of the first
// frame with sound that reaches it, and of the moment the program's ports were there.
class Listener {
public:
    explicit Listener(const sound_server::JackServer& server) {
        for (int i = 0; i < 4000 && !client_; ++i) {
            client_ = server.open_client("quibexlisten");
            if (!client_) std::this_thread::sleep_for(5ms);
        }
        if (!client_) return;
        joined_ns_ = now_ns();
        for (int i = 0; i < 2; ++i)
            ports_[i] = jack_port_register(client_, ("in_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsInput, 0);
        jack_set_process_callback(client_, &Listener::process, this);
        if (jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
            return;
        }
        connector_ = std::thread([this] { connect(); });
    }
    ~Listener() {
        stop_ = true;
        if (connector_.joinable()) connector_.join();
        if (client_) jack_client_close(client_);
    }
    bool ok() const { return client_ != nullptr; }
    int64_t heard_ns() const { return heard_ns_.load(); }
    int64_t joined_ns() const { return joined_ns_; }
    int64_t ports_ns() const { return ports_ns_.load(); }
    // The longest silence within the gap window after the first sound, a silence still going on
    // at the end of the window included; read once the window has passed.
    int64_t longest_gap_ns() const {
        const int64_t heard = heard_ns_.load();
        if (heard == 0) return 0;
        const int64_t end = std::min(now_ns(), heard + kGapWindowNs);
        return std::max(longest_gap_ns_.load(), std::max<int64_t>(0, end - last_sound_ns_.load()));
    }
    // When that silence began.
    int64_t longest_gap_from_ns() const {
        const int64_t end = std::min(now_ns(), heard_ns_.load() + kGapWindowNs);
        return end - last_sound_ns_.load() > longest_gap_ns_.load() ? last_sound_ns_.load() : longest_gap_from_ns_.load();
    }

private:
    // Every period is looked at: the first one with sound, then, within the gap window after
    // it, the longest time between two periods with sound (wall time: a server that stops
    // calling everyone is silence too).
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Listener*>(arg);
        bool sound = false;
        for (const auto* port : self->ports_) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(const_cast<jack_port_t*>(port), frames));
            for (jack_nframes_t i = 0; in && i < frames && !sound; ++i) sound = std::fabs(in[i]) > kLevel * 0.2f;
        }
        if (!sound) return 0;
        const int64_t t = now_ns();
        if (self->heard_ns_.load(std::memory_order_relaxed) == 0) self->heard_ns_.store(t);
        const int64_t last = self->last_sound_ns_.load(std::memory_order_relaxed);
        if (last != 0 && t - self->heard_ns_.load(std::memory_order_relaxed) <= kGapWindowNs &&
            t - last > self->longest_gap_ns_.load(std::memory_order_relaxed)) {
            self->longest_gap_ns_.store(t - last);
            self->longest_gap_from_ns_.store(last);
        }
        self->last_sound_ns_.store(t);
        return 0;
    }
    // The program's stream ports ("<client>:outport N"), connected to ours once both are there
    // and their client is active.
    void connect() {
        while (!stop_) {
            const char** found = jack_get_ports(client_, ":outport [01]$", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput);
            std::vector<std::string> outs;
            for (std::size_t i = 0; found && found[i]; ++i) outs.emplace_back(found[i]);
            if (found) jack_free(found);
            if (outs.size() >= 2) {
                std::sort(outs.begin(), outs.end());
                if (ports_ns_.load() == 0) ports_ns_.store(now_ns());
                // A client that is not active yet refuses connections: tried again until made.
                bool both = true;
                for (int i = 0; i < 2; ++i) {
                    const int r = jack_connect(client_, outs[i].c_str(), jack_port_name(ports_[i]));
                    both = both && (r == 0 || r == EEXIST);
                }
                if (both) return;
            }
            std::this_thread::sleep_for(2ms);
        }
    }
    jack_client_t* client_ = nullptr;
    jack_port_t* ports_[2] = {};
    std::atomic<int64_t> heard_ns_{0}, ports_ns_{0}, last_sound_ns_{0}, longest_gap_ns_{0}, longest_gap_from_ns_{0};
    int64_t joined_ns_ = 0;
    std::atomic<bool> stop_{false};
    std::thread connector_;
};

// The program's lines, each with the time it was first seen (read every few milliseconds).
class LineTimes {
public:
    explicit LineTimes(fs::path path) : path_(std::move(path)) {
        thread_ = std::thread([this] {
            std::size_t offset = 0;
            std::string partial;
            while (!stop_) {
                std::ifstream in(path_, std::ios::binary);
                in.seekg(static_cast<std::streamoff>(offset));
                std::string chunk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                offset += chunk.size();
                partial += chunk;
                const int64_t t = now_ns();
                for (std::size_t eol; (eol = partial.find('\n')) != std::string::npos; partial.erase(0, eol + 1)) {
                    std::lock_guard l(m_);
                    lines_.push_back({t, partial.substr(0, eol)});
                }
                std::this_thread::sleep_for(3ms);
            }
        });
    }
    ~LineTimes() {
        stop_ = true;
        thread_.join();
    }
    // The lines seen since `from_ns` that mention the audio stream or output.
    std::vector<std::pair<int64_t, std::string>> since(int64_t from_ns) {
        std::lock_guard l(m_);
        std::vector<std::pair<int64_t, std::string>> out;
        for (const auto& [t, line] : lines_)
            if (t >= from_ns && (line.find("audio") != std::string::npos || line.find("JACK") != std::string::npos))
                out.push_back({t, line});
        return out;
    }

private:
    fs::path path_;
    std::mutex m_;
    std::vector<std::pair<int64_t, std::string>> lines_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

bool trigger(int web) {
    const auto reply = testhttp::exchange(static_cast<std::uint16_t>(web), "POST", "/api/v1/trigger/ID:001", {}, {}, 5s);
    return reply && reply->status == 200 && reply->body.find("\"ok\":true") != std::string::npos;
}

void BM_SoundBackAfterTheJackServerIsKilled(benchmark::State& st) {
    const unsigned hogs = static_cast<unsigned>(st.range(0));
    // The client library's complaints while the server is away say nothing the figures do not;
    // and its writes to a server that has just been killed must not end the bench.
    jack_set_error_function([](const char*) {});
    ::signal(SIGPIPE, SIG_IGN);
    const char* rounds_text = std::getenv("QUIBEX_BENCH_ROUNDS");
    const int rounds = rounds_text ? std::max(1, std::atoi(rounds_text)) : 10;
    const char* hang_text = std::getenv("QUIBEX_BENCH_HANG_MS");
    const auto hang = std::chrono::milliseconds(hang_text ? std::max(0, std::atoi(hang_text)) : 0);
    for (auto _ : st) {
        const fs::path home = fs::temp_directory_path() / ("quibex-bench-return-" + std::to_string(::getpid()));
        fs::remove_all(home);
        fs::create_directories(home);
        if (const auto failed = write_show(home); !failed.empty()) {
            st.SkipWithError(failed.c_str());
            return;
        }
        // The server first: its shared memory moves to a namespace of this process's own, where
        // the X server the window shares memory with must start too.
        sound_server::JackServer jack(/*real_time=*/true);
        const fs::path server_log = home / "jackd.txt";
        jack.log_to(server_log);
        xdisplay::Xvfb x(home);
        const int web_port = free_port(), osc_port = free_port();
        if (!x.ok() || !jack.start() || web_port <= 0 || osc_port <= 0) {
            st.SkipWithError("Xvfb or the real-time JACK server did not start, or no port was free");
            return;
        }
        std::vector<std::string> env = jack.environment();
        for (const std::string& e :
             std::vector<std::string>{"QUIBEX_HEADLESS=0", "DISPLAY=" + x.name(), "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                      "XDG_RUNTIME_DIR=" + home.string(),
                                      "PULSE_SERVER=unix:" + (home / "no-pulse-server").string(),
                                      "QUIBEX_WEB_API_PORT=" + std::to_string(web_port),
                                      "QUIBEX_OSC_PORT=" + std::to_string(osc_port)})
            env.push_back(e);
        const char* other = std::getenv("QUIBEX_BENCH_PROGRAM");
        programtest::Program program(home, env, {}, other ? other : QUIBEX_BIN);
        LineTimes lines(home / "stderr.txt");
        const int web = program.listening_port("[quibex-web-api] listening on http://", 60s);
        bool up = web > 0 && xdisplay::wait_for_window(x.display(), xdisplay::TITLE, 120s).has_value();
        // The clip plays once the output is open (a trigger before that answers the error).
        const auto until = Clock::now() + 60s;
        bool playing = false;
        while (up && !playing && Clock::now() < until) {
            playing = trigger(web);
            if (!playing) std::this_thread::sleep_for(200ms);
        }
        if (!up || !playing) {
            st.SkipWithError(("the program did not come up or play: " + program.err()).c_str());
            return;
        }
        std::this_thread::sleep_for(3s);

        bench_load::CpuHogs load(hogs);
        std::vector<double> back_ms, ports_ms, after_ready_ms, gap_ms;
        int silent = 0, servers_ended = 0, over_2s = 0;
        for (int round = 0; round < rounds && program.wait_exit(0s) == -1; ++round) {
            jack.stop(SIGKILL);
            const int64_t killed = now_ns();
            int64_t started = killed;
            if (!jack.launch()) {
                st.SkipWithError("the JACK server did not start again");
                return;
            }
            if (hang.count() > 0) {
                // The server's request socket: it takes connections from here on.
                const fs::path socket =
                    fs::path("/dev/shm") / ("jack-" + std::to_string(::getuid())) / jack.name() / "jack_0";
                const auto socket_until = Clock::now() + 20s;
                std::error_code ec;
                while (!fs::exists(socket, ec) && Clock::now() < socket_until) std::this_thread::sleep_for(1ms);
                if (!fs::exists(socket, ec) || !jack.signal(SIGSTOP)) {
                    st.SkipWithError("the new JACK server's socket did not appear");
                    return;
                }
                std::this_thread::sleep_for(hang);
                (void)jack.signal(SIGCONT);
                started = now_ns();
            }
            // Joins the new server as soon as it takes clients.
            Listener listener(jack);
            if (!listener.ok()) {
                st.SkipWithError("the listener could not join the new server");
                return;
            }
            const auto deadline = Clock::now() + kSilentFor;
            while (listener.heard_ns() == 0 && Clock::now() < deadline && jack.running()) std::this_thread::sleep_for(5ms);
            const int64_t heard = listener.heard_ns();
            auto ms = [&](int64_t t) { return t == 0 ? -1.0 : static_cast<double>(t - started) / 1e6; };
            // The whole gap window is listened to before the round ends.
            if (heard != 0)
                while (now_ns() - heard < kGapWindowNs && jack.running()) std::this_thread::sleep_for(20ms);
            const double gap = static_cast<double>(listener.longest_gap_ns()) / 1e6;
            std::fprintf(stderr,
                         "round %d: listener joined %.0f ms, ports %.0f ms, sound %.0f ms, longest silence after it %.0f ms "
                         "(from %.0f ms)\n",
                         round, ms(listener.joined_ns()), ms(listener.ports_ns()), ms(heard), gap,
                         heard == 0 ? -1.0 : ms(listener.longest_gap_from_ns()));
            // From the kill on (before a hang's end: negative times).
            for (const auto& [t, line] : lines.since(killed))
                std::fprintf(stderr, "  %6.0f ms  %s\n", ms(t), line.c_str());
            if (heard == 0) {
                ++silent;
                // A clip that stopped meanwhile plays again, so that the next round measures.
                (void)trigger(web);
            } else {
                back_ms.push_back(ms(heard));
                ports_ms.push_back(ms(listener.ports_ns()));
                after_ready_ms.push_back(ms(heard) - ms(listener.joined_ns()));
                gap_ms.push_back(gap);
                if (ms(heard) > 2000) ++over_2s;
            }
            // The server has time to end on its own (a client that takes its whole period).
            std::this_thread::sleep_for(2s);
        }
        // The server's lines of every round (its log is appended to at each start).
        std::ifstream log(server_log);
        for (std::string line; std::getline(log, line);)
            if (line.find("cycle execution failure") != std::string::npos ||
                line.find("too many consecutive interrupt delays") != std::string::npos)
                ++servers_ended;
        std::sort(back_ms.begin(), back_ms.end());
        std::sort(ports_ms.begin(), ports_ms.end());
        std::sort(after_ready_ms.begin(), after_ready_ms.end());
        std::sort(gap_ms.begin(), gap_ms.end());
        if (!back_ms.empty()) {
            st.counters["sound_back_median_ms"] = back_ms[back_ms.size() / 2];
            st.counters["sound_back_max_ms"] = back_ms.back();
            st.counters["ports_median_ms"] = ports_ms[ports_ms.size() / 2];
            // From the moment the new server first took a client (the listener): what the
            // program adds to the server's own start.
            st.counters["after_server_ready_median_ms"] = after_ready_ms[after_ready_ms.size() / 2];
            st.counters["after_server_ready_max_ms"] = after_ready_ms.back();
            st.counters["gap_after_back_median_ms"] = gap_ms[gap_ms.size() / 2];
            st.counters["gap_after_back_max_ms"] = gap_ms.back();
        }
        st.counters["rounds_over_2s"] = over_2s;
        st.counters["rounds"] = static_cast<double>(back_ms.size() + static_cast<std::size_t>(silent));
        st.counters["silent_rounds"] = silent;
        st.counters["server_failures"] = servers_ended;
        st.counters["program_ended"] = program.wait_exit(0s) == -1 ? 0 : 1;
        program.signal(SIGTERM);
        (void)program.wait_exit(60s);
        fs::remove_all(home);
    }
}
// Busy processes beside the program: none, and twelve (for the six cores a bench may use).
BENCHMARK(BM_SoundBackAfterTheJackServerIsKilled)
    ->ArgName("busy")
    ->Arg(0)
    ->Arg(12)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace
