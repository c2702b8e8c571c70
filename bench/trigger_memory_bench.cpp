// The program's memory as clips are fired fast for a while: headless, under a real-time JACK
// server (which has the client library lock the program's memory, so a page once resident
// stays so), on a 150-slot show fired in turn at 25 triggers a second over the web API. Every
// slot has played several times within the first 30 s: what the anonymous resident memory
// gains after that is what the show's history costs, and must stay near nothing. Reported: at
// rest before the first trigger, after those 30 s, at the end, and the gain per 1000 triggers
// after the first 30 s, each figure after it with nothing playing (the triggers pause and Stop
// All ends what plays: the clips playing hold tens of megabytes that change with every
// trigger), and the peak while playing.
// The run lasts two minutes; QUIBEX_BENCH_MINUTES sets another length, and QUIBEX_BENCH_RATE
// another number of triggers a second (a faster run shows the slope sooner). QUIBEX_BENCH_PROGRAM
// runs another build of the program (an older one, to compare).
//
// The same with the server killed, or stopped (a server that hangs), before the first
// trigger: every trigger is refused, and nothing it touched may stay behind.
//
// And the program's memory as its server flaps: killed (SIGKILL) and started again at once,
// 100 times (QUIBEX_BENCH_FLAPS sets another count), each time waited for until the program's
// stream plays again, with a trigger over the web API and a device listing over the UI bridge
// every 200 ms throughout (refused while the output is down). Reported: the anonymous resident
// memory before the first flap, after the first ten flaps (what the first reconnects make once)
// and at the end, each with nothing playing (the triggers pause and Stop All ends what plays:
// what a playing clip takes is not kept), and the gain per flap after the first ten, which
// must stay near nothing.
//
// QUIBEX_BENCH_LAUNCHER (words apart by spaces) goes before the program on its command line: a
// heap profiler, to see what the program keeps.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <sstream>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_ports.hpp"
#include "http_test_client.hpp"
#include "program_runner.hpp"
#include "show_memory.hpp"
#include "support/sound_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using show_memory::proc_figure;

constexpr int kSlots = 150;
constexpr double kTriggersPerSecond = 25;
constexpr auto kWarmUp = 30s;

using bench_ports::free_port;

double anon_mb(pid_t pid) { return static_cast<double>(proc_figure(pid, "status", "RssAnon:")) / 1024.0; }

// How long the process has run, for lining up a heap profile with the figures here.
double seconds_running(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat"), uptime("/proc/uptime");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i) {
    }  // field 22: the start, in clock ticks since boot
    double up = 0;
    uptime >> up;
    return up - std::atof(field.c_str()) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

std::vector<std::string> launcher() {
    std::vector<std::string> words;
    if (const char* text = std::getenv("QUIBEX_BENCH_LAUNCHER")) {
        std::istringstream in(text);
        for (std::string w; in >> w;) words.push_back(w);
    }
    return words;
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// A show of kSlots slots in a folder of its own, played by the program on a real-time JACK
// server of the bench's own; `error` says what did not come up, and is empty when all did.
struct JackShow {
    fs::path home;
    sound_server::JackServer jack{/*real_time=*/true};
    std::optional<programtest::Program> program;
    int web = 0;
    std::string error;

    explicit JackShow(const std::string& folder)
        : home(fs::temp_directory_path() / (folder + "-" + std::to_string(::getpid()))) {
        fs::remove_all(home);
        fs::create_directories(home);
        if (error = show_memory::write_show(home, kSlots); !error.empty()) return;
        const int web_port = free_port(), osc_port = free_port();
        if (!jack.start() || web_port <= 0 || osc_port <= 0) {
            error = "the real-time JACK server did not start, or no port was free";
            return;
        }
        std::vector<std::string> env = jack.environment();
        env.push_back("PULSE_SERVER=unix:" + (home / "no-pulse-server").string());
        env.push_back("QUIBEX_WEB_API_PORT=" + std::to_string(web_port));
        env.push_back("QUIBEX_OSC_PORT=" + std::to_string(osc_port));
        const char* other = std::getenv("QUIBEX_BENCH_PROGRAM");
        program.emplace(home, env, launcher(), other ? other : QUIBEX_BIN);
        web = program->listening_port("[quibex-web-api] listening on http://", 60s);
        if (web <= 0) error = "the program did not come up: " + program->err();
    }
};

void BM_FastTriggersUnderARealTimeJackServer(benchmark::State& st) {
    const int fault = static_cast<int>(st.range(0));
    for (auto _ : st) {
        JackShow show("quibex-bench-triggers");
        if (!show.error.empty()) {
            st.SkipWithError(show.error.c_str());
            return;
        }
        const fs::path& home = show.home;
        sound_server::JackServer& jack = show.jack;
        programtest::Program& program = *show.program;
        const int web = show.web;
        std::this_thread::sleep_for(5s);
        const pid_t pid = program.pid();
        if (fault == SIGKILL) jack.stop(SIGKILL);
        else if (fault == SIGSTOP) jack.signal(SIGSTOP);
        if (fault != 0) std::this_thread::sleep_for(5s);  // the output is known to be down
        const double rest = anon_mb(pid);
        const long files_rest = show_memory::open_files(pid);

        const char* minutes_text = std::getenv("QUIBEX_BENCH_MINUTES");
        const double minutes = minutes_text ? std::atof(minutes_text) : 2.0;
        const auto start = std::chrono::steady_clock::now();
        const auto until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       std::chrono::duration<double, std::ratio<60>>(minutes));
        const char* rate_text = std::getenv("QUIBEX_BENCH_RATE");
        const double rate = rate_text && std::atof(rate_text) > 0 ? std::atof(rate_text) : kTriggersPerSecond;
        const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / rate));
        // The memory with nothing playing: what the clips fired take while they play (tens of
        // megabytes at this rate, changing with every trigger) is not kept, and is not counted.
        // The triggers pause, Stop All ends what plays, and the voices are let go.
        const programtest::BridgeAddress bridge = programtest::bridge_of(program.err());
        auto anon_at_rest = [&] {
            (void)testhttp::exchange(bridge.port, "POST", "/bridge/stop_all", bridge.auth, "{}", 5s);
            std::this_thread::sleep_for(6s);
            return anon_mb(pid);
        };
        const long rest_every = static_cast<long>(rate * 120);  // a figure at rest every two minutes
        double warm = -1, peak = 0;
        long fired = 0, fired_warm = 0, refused = 0;
        for (auto next = start; std::chrono::steady_clock::now() < until && program.wait_exit(0s) == -1;) {
            char ref[16];
            std::snprintf(ref, sizeof ref, "ID:%03d", static_cast<int>(fired % kSlots) + 1);
            const auto reply = testhttp::exchange(static_cast<std::uint16_t>(web), "POST",
                                                  std::string("/api/v1/trigger/") + ref, {}, {}, 5s);
            if (!reply || reply->status != 200 || reply->body.find("\"ok\":true") == std::string::npos) ++refused;
            ++fired;
            if (fired % 25 == 0) peak = std::max(peak, anon_mb(pid));
            const bool warm_now = warm < 0 && std::chrono::steady_clock::now() - start >= kWarmUp;
            if (warm_now || (warm >= 0 && (fired - fired_warm) % rest_every == 0)) {
                const double now = anon_at_rest();
                if (warm_now) {
                    warm = now;
                    fired_warm = fired;
                }
                std::fprintf(stderr, "%ld triggers: anonymous %.1f MB at rest, %ld open files (%.1f s into the program)\n",
                             fired, now, show_memory::open_files(pid), seconds_running(pid));
                next = std::chrono::steady_clock::now();  // no catching up on the pause
            }
            // Past 1 GB the program is running away: ended before the system must.
            if (proc_figure(pid, "status", "VmRSS:") > 1024 * 1024) {
                program.signal(SIGKILL);
                st.counters["ran_away"] = 1;
                break;
            }
            next += step;
            std::this_thread::sleep_until(next);
        }
        const double end = program.wait_exit(0s) == -1 ? anon_at_rest() : -1;
        st.counters["triggers"] = static_cast<double>(fired);
        st.counters["refused"] = static_cast<double>(refused);
        st.counters["rest_anon_mb"] = rest;
        st.counters["warm_anon_mb"] = warm;
        st.counters["end_anon_mb"] = end;
        st.counters["peak_anon_mb"] = peak;
        st.counters["open_files_gain"] = static_cast<double>(show_memory::open_files(pid) - files_rest);
        if (warm >= 0 && end >= 0 && fired > fired_warm)
            st.counters["gain_mb_per_1000_triggers"] = (end - warm) * 1000.0 / static_cast<double>(fired - fired_warm);
        if (fault == SIGSTOP) jack.signal(SIGCONT);
        program.signal(SIGTERM);
        (void)program.wait_exit(60s);
        fs::remove_all(home);
    }
}
// 0: the server runs; SIGKILL: killed and not started again; SIGSTOP: hung.
BENCHMARK(BM_FastTriggersUnderARealTimeJackServer)
    ->ArgName("server_fault")
    ->Arg(0)
    ->Arg(SIGKILL)
    ->Arg(SIGSTOP)
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

}  // namespace

namespace {

void BM_JackServerFlapsUnderTheHeadlessProgram(benchmark::State& st) {
    jack_set_error_function([](const char*) {});  // the bench's own probes of a server not up yet
    const char* flaps_text = std::getenv("QUIBEX_BENCH_FLAPS");
    const int flaps = flaps_text ? std::max(11, std::atoi(flaps_text)) : 100;
    constexpr int kWarmFlaps = 10;
    for (auto _ : st) {
        JackShow show("quibex-bench-flaps");
        if (!show.error.empty()) {
            st.SkipWithError(show.error.c_str());
            return;
        }
        const fs::path& home = show.home;
        sound_server::JackServer& jack = show.jack;
        programtest::Program& program = *show.program;
        const int web = show.web;
        // The output is open: a trigger is heard.
        const auto open_by = std::chrono::steady_clock::now() + 60s;
        bool playing = false;
        while (!playing && std::chrono::steady_clock::now() < open_by) {
            const auto reply = testhttp::exchange(static_cast<std::uint16_t>(web), "POST", "/api/v1/trigger/ID:001", {}, {}, 5s);
            playing = reply && reply->body.find("\"ok\":true") != std::string::npos;
            if (!playing) std::this_thread::sleep_for(200ms);
        }
        if (!playing) {
            st.SkipWithError(("the program did not play: " + program.err()).c_str());
            return;
        }
        std::this_thread::sleep_for(5s);
        const pid_t pid = program.pid();
        const double rest = anon_mb(pid);
        double warm = rest;
        // Triggers of the show's slots in turn and device listings, every 200 ms.
        const programtest::BridgeAddress bridge = programtest::bridge_of(program.err());
        std::atomic<bool> busy_stop{false}, busy_paused{false};
        std::atomic<long> busy_sent{0};
        std::thread busy([&] {
            for (long n = 0; !busy_stop.load(); ++n) {
                if (busy_paused.load()) {
                    std::this_thread::sleep_for(50ms);
                    continue;
                }
                char ref[16];
                std::snprintf(ref, sizeof ref, "ID:%03d", static_cast<int>(n % kSlots) + 1);
                (void)testhttp::exchange(static_cast<std::uint16_t>(web), "POST", std::string("/api/v1/trigger/") + ref,
                                         {}, {}, 5s);
                (void)testhttp::exchange(bridge.port, "POST", "/bridge/get_audio_devices", bridge.auth, "{}", 5s);
                busy_sent.fetch_add(1);
                std::this_thread::sleep_for(200ms);
            }
        });
        // The memory with nothing playing: what the clips fired take while they play is not
        // kept, and is not counted (the triggers pause, and everything is stopped: a looping
        // clip plays until it is released).
        auto anon_at_rest = [&] {
            busy_paused.store(true);
            std::this_thread::sleep_for(500ms);
            (void)testhttp::exchange(bridge.port, "POST", "/bridge/stop_all", bridge.auth, "{}", 5s);
            std::this_thread::sleep_for(6s);
            const double mb = anon_mb(pid);
            busy_paused.store(false);
            return mb;
        };
        long warm_threads = proc_figure(pid, "status", "Threads:");
        int missed = 0;
        for (int flap = 0; flap < flaps && program.wait_exit(0s) == -1; ++flap) {
            const std::size_t before = count_of(program.err(), "' plays again");
            jack.stop(SIGKILL);
            if (!jack.start()) {
                st.SkipWithError("the JACK server did not start again");
                return;
            }
            const auto until = std::chrono::steady_clock::now() + 20s;
            while (count_of(program.err(), "' plays again") == before && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(20ms);
            if (count_of(program.err(), "' plays again") == before) ++missed;
            // A moment on the new server, as between two flaps on a machine whose server fails.
            std::this_thread::sleep_for(500ms);
            if (flap + 1 == kWarmFlaps) {
                warm = anon_at_rest();
                warm_threads = proc_figure(pid, "status", "Threads:");
            }
            if ((flap + 1) % 20 == 0)
                std::fprintf(stderr, "%d flaps: anonymous %.1f MB, %ld threads\n", flap + 1, anon_mb(pid),
                             proc_figure(pid, "status", "Threads:"));
        }
        const double end = anon_at_rest();
        busy_stop.store(true);
        busy.join();
        st.counters["flaps"] = flaps;
        st.counters["triggers_and_listings"] = static_cast<double>(busy_sent.load());
        st.counters["not_playing_again"] = missed;
        st.counters["rest_anon_mb"] = rest;
        st.counters["warm_anon_mb"] = warm;
        st.counters["end_anon_mb"] = end;
        st.counters["gain_kb_per_flap"] = (end - warm) * 1024.0 / static_cast<double>(flaps - kWarmFlaps);
        st.counters["threads_gain"] = static_cast<double>(proc_figure(pid, "status", "Threads:") - warm_threads);
        st.counters["program_ended"] = program.wait_exit(0s) == -1 ? 0 : 1;
        program.signal(SIGTERM);
        (void)program.wait_exit(60s);
        fs::remove_all(home);
    }
}
BENCHMARK(BM_JackServerFlapsUnderTheHeadlessProgram)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
