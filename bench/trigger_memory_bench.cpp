// The program's memory as clips are fired fast for a while: headless, under a real-time JACK
// server (which has the client library lock the program's memory, so a page once resident
// stays so), on a 150-slot show fired in turn at 25 triggers a second over the web API. Every
// slot has played several times within the first 30 s: what the anonymous resident memory
// gains after that is what the show's history costs, and must stay near nothing. Reported: at
// rest, after those 30 s, at the end, and the gain per 1000 triggers after the first 30 s.
// The run lasts two minutes; QUIBEX_BENCH_MINUTES sets another length. QUIBEX_BENCH_PROGRAM
// runs another build of the program (an older one, to compare).
//
// The same with the server killed, or stopped (a server that hangs), before the first
// trigger: every trigger is refused, and nothing it touched may stay behind.

#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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

// A port free now (the program binds it a moment later), so that no other program's API is
// fired at.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0) ::close(fd);
    return port;
}

double anon_mb(pid_t pid) { return static_cast<double>(proc_figure(pid, "status", "RssAnon:")) / 1024.0; }

void BM_FastTriggersUnderARealTimeJackServer(benchmark::State& st) {
    const int fault = static_cast<int>(st.range(0));
    for (auto _ : st) {
        const fs::path home = fs::temp_directory_path() / ("quibex-bench-triggers-" + std::to_string(::getpid()));
        fs::remove_all(home);
        fs::create_directories(home);
        if (const auto failed = show_memory::write_show(home, kSlots); !failed.empty()) {
            st.SkipWithError(failed.c_str());
            return;
        }
        sound_server::JackServer jack(/*real_time=*/true);
        const int web_port = free_port(), osc_port = free_port();
        if (!jack.start() || web_port <= 0 || osc_port <= 0) {
            st.SkipWithError("the real-time JACK server did not start, or no port was free");
            return;
        }
        std::vector<std::string> env = jack.environment();
        env.push_back("PULSE_SERVER=unix:" + (home / "no-pulse-server").string());
        env.push_back("QUIBEX_WEB_API_PORT=" + std::to_string(web_port));
        env.push_back("QUIBEX_OSC_PORT=" + std::to_string(osc_port));
        const char* other = std::getenv("QUIBEX_BENCH_PROGRAM");
        programtest::Program program(home, env, {}, other ? other : QUIBEX_BIN);
        const int web = program.listening_port("[quibex-web-api] listening on http://", 60s);
        if (web <= 0) {
            st.SkipWithError(("the program did not come up: " + program.err()).c_str());
            return;
        }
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
        const auto step = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(1.0 / kTriggersPerSecond));
        double warm = -1, peak = 0;
        long fired = 0, fired_warm = 0, refused = 0;
        for (auto next = start; std::chrono::steady_clock::now() < until && program.wait_exit(0s) == -1; next += step) {
            char ref[16];
            std::snprintf(ref, sizeof ref, "ID:%03d", static_cast<int>(fired % kSlots) + 1);
            const auto reply = testhttp::exchange(static_cast<std::uint16_t>(web), "POST",
                                                  std::string("/api/v1/trigger/") + ref, {}, {}, 5s);
            if (!reply || reply->status != 200 || reply->body.find("\"ok\":true") == std::string::npos) ++refused;
            ++fired;
            if (fired % 25 == 0) {
                const double now = anon_mb(pid);
                peak = std::max(peak, now);
                if (warm < 0 && std::chrono::steady_clock::now() - start >= kWarmUp) {
                    warm = now;
                    fired_warm = fired;
                }
                if (fired % 1500 == 0)
                    std::fprintf(stderr, "%ld triggers: anonymous %.1f MB, %ld open files\n", fired, now,
                                 show_memory::open_files(pid));
            }
            // Past 1 GB the program is running away: ended before the system must.
            if (proc_figure(pid, "status", "VmRSS:") > 1024 * 1024) {
                program.signal(SIGKILL);
                st.counters["ran_away"] = 1;
                break;
            }
            std::this_thread::sleep_until(next + step);
        }
        const double end = anon_mb(pid);
        st.counters["triggers"] = static_cast<double>(fired);
        st.counters["refused"] = static_cast<double>(refused);
        st.counters["rest_anon_mb"] = rest;
        st.counters["warm_anon_mb"] = warm;
        st.counters["end_anon_mb"] = end;
        st.counters["peak_anon_mb"] = peak;
        st.counters["open_files_gain"] = static_cast<double>(show_memory::open_files(pid) - files_rest);
        if (warm >= 0 && fired > fired_warm)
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
