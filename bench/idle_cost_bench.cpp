// What the program costs while nothing happens, and what its page keeps while much happens.
//
// At rest: the program on a 150-slot show under a JACK server (dummy driver, 256-frame
// periods), headless and with its window on a private Xvfb display. 10 s after it came up
// (the page drawn), for a minute (QUIBEX_BENCH_REST_SECONDS sets another length): the CPU time
// of the program, of the window's web, network and window processes in per cent of one core
// (their utime and stime, which depend little on what else loads the machine), the wake-ups a
// second of the program and the web process (the context switches of all their threads), the
// web process's memory and the machine's load average. Goal: the program ≤ 2 %, the web
// process ≤ 10 %.
//
// The window draws as it chooses for itself: on this virtual display that is without
// accelerated compositing (only software rendering exists).
//
// Busy: the window while a clip is fired over the HTTP API every QUIBEX_BENCH_FIRE_MS (50 ms by
// default, far busier than any operator; 1000 is a busy show) and the shown page turns every
// 20 s, for QUIBEX_BENCH_MINUTES (1 by default) after a minute of warm-up: a line a minute on
// standard error with the anonymous memory of the web, network and window processes; at the
// end the web process's resident and anonymous memory after the warm-up and at the end, and the
// highest seen, and the same of the web view's network process; the web process's CPU over the
// busy time; and the bytes a second the network process receives from the program (its TCP
// connections as `ss` tells them, sampled each second: the page's event stream, nearly all of
// it, since commands and their answers are few). Goal: flat after the warm-up, at most 300 MB
// anonymous, and the stream far below 500 KB/s.
//
// Figures (Release build, Xvfb, 8 cores shared with other work at load averages of 26 to 55;
// CPU as the processes' own CPU time, which depends little on that load):
// - At rest, a minute, 150 slots: web process 11.7 % of a core and 670 wake-ups a second,
//   window process 5.6 %, when every new second drew the whole page and the clock's hundredths
//   ran ten times a second; 9.9 % (window 6.7 %) with the clock drawn alone; 2.9 % and 76
//   wake-ups a second (window 1.4 %, network process 0.9 %, program 3.9 %) with the clock
//   ticking once a second. Web process 41 MB anonymous (185 MB resident), window process
//   144 MB resident.
// - At rest with one gradient card (QUIBEX_BENCH_GRADIENT=1): 26 % (window 16 %) while its
//   endless animation was smooth, 8.6 % (window 5.7 %) in steps of about ten a second.
// - Busy, QUIBEX_BENCH_FIRE_MS=1000 for 61 minutes: the web process's anonymous memory rises
//   and falls between 54 and 167 MB (median 84 MB over the first ten minutes, 106 MB over the
//   last ten; 78 MB at the end), resident at most 313 MB; network process 12 to 17 MB
//   anonymous, window process 32 MB; the stream 61 KB/s; the web process 39 % of a core.
//   With the page that draws the clock alone, 51 minutes: 64 to 182 MB (median 76 MB over the
//   first ten minutes, 102 MB over the last ten; 162 MB at the end, on a crest), resident at
//   most 329 MB; the stream 74 KB/s. In both runs the middle of the swing rose by about 20 MB
//   in the hour: a longer run must tell whether it settles.
//   With the window's memory limit set to 60 MB instead of 300, the same busy show's web process
//   held about a fifth less (64 against 81 MB on average over the first twelve minutes): the
//   limit reaches the web engine and acts.
// - Busy, QUIBEX_BENCH_FIRE_MS=200 (2 s clips: about ten play at once), 2 minutes after the
//   warm-up, on two cores shared with other builds and tests (load 16 to 24). The page's share of a
//   core follows the pace at which it takes snapshots, which the load sets, so the CPU time per KB
//   of the stream is the figure to compare. When every snapshot drew every card of the grid, the
//   header and the menu bar again: 64 % and 35 % of a core in two runs (stream 155 and 78 KB/s),
//   4.2 and 4.5 ms per KB; anonymous memory 77 and 65 MB at the end, 121 and 98 MB at most. With
//   only the cards whose slot or shown time changed drawn, and neither header nor menu bar:
//   38 % and 47 % (stream 89 and 122 KB/s), 4.3 and 3.9 ms per KB; 67 and 68 MB at the end,
//   79 MB at most in both. The page's drawing was not what cost: with the playing cards' times
//   held still as well (a trial, not the page as it is), 32 % (stream 76 KB/s), 4.3 ms per KB.
//   Each snapshot costs the web process about the same whatever the page draws for it: what
//   costs lies elsewhere (taking each message in, the page's answers that it took them, the
//   playing cards' animations; not yet measured apart).

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_test_client.hpp"
#include "program_runner.hpp"
#include "show_memory.hpp"
#include "support/sound_server.hpp"
// Last: X11 defines macros (None, Bool, Status) that other headers use as names.
#include "x_display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using show_memory::proc_figure;

constexpr int kSlots = 150;

// CPU ticks (user and system) of a process and the context switches of all its threads.
struct Sample {
    double ticks = 0;
    double switches = 0;
};

Sample sample(pid_t pid) {
    Sample s;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) return s;
    unsigned long utime = 0, stime = 0;
    // Fields after the name: state ppid pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime.
    if (std::sscanf(line.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &utime, &stime) == 2)
        s.ticks = static_cast<double>(utime + stime);
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec))
        s.switches += static_cast<double>(proc_figure(std::stoi(task.path().filename().string()), "status",
                                                      "voluntary_ctxt_switches:") +
                                          proc_figure(std::stoi(task.path().filename().string()), "status",
                                                      "nonvoluntary_ctxt_switches:"));
    return s;
}

// A process of the web view under the window's (none headless): "WebKitWebProcess" runs the
// page, "WebKitNetworkProcess" carries its requests and event stream.
pid_t window_child(pid_t program, const char* name) {
    for (const pid_t w : xdisplay::children_named(program, "quibex-window"))
        for (const pid_t p : xdisplay::children_named(w, name)) return p;
    return -1;
}
pid_t web_process(pid_t program) { return window_child(program, "WebKitWebProcess"); }

// The bytes that the TCP connections of a process have received, by connection (its local
// address and port), as `ss` tells them; empty when `ss` cannot be run.
std::map<std::string, double> tcp_received(pid_t pid) {
    std::map<std::string, double> out;
    FILE* p = ::popen("ss -tinpH state established 2>/dev/null", "r");
    if (!p) return out;
    std::string text;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    ::pclose(p);
    // Each connection: a line with its addresses and its process, then an indented line of
    // figures with "bytes_received:N".
    const std::string owner = "pid=" + std::to_string(pid) + ",";
    std::istringstream lines(text);
    std::string line, local;
    bool ours = false;
    while (std::getline(lines, line)) {
        if (!line.empty() && line[0] != ' ' && line[0] != '\t') {
            std::istringstream fields(line);
            std::string recvq, sendq;
            fields >> recvq >> sendq >> local;
            ours = line.find(owner) != std::string::npos;
            continue;
        }
        const auto at = line.find("bytes_received:");
        if (ours && at != std::string::npos) out[local] = std::atof(line.c_str() + at + 15);
    }
    return out;
}

// Counts what a process's TCP connections receive, sampled now and then: a connection that
// ends between two samples loses at most what it received since the last one.
struct Received {
    pid_t pid;
    std::map<std::string, double> last;
    double total = 0;
    void sample() {
        for (const auto& [conn, bytes] : tcp_received(pid)) {
            const auto was = last.find(conn);
            total += bytes - (was == last.end() ? 0.0 : was->second);
            last[conn] = bytes;
        }
    }
};

// How long the figures at rest are taken over: a minute, so that what runs once a second or
// less often is counted fairly (QUIBEX_BENCH_REST_SECONDS sets another length).
std::chrono::seconds rest_length() {
    const char* text = std::getenv("QUIBEX_BENCH_REST_SECONDS");
    const int secs = text ? std::atoi(text) : 0;
    return std::chrono::seconds(secs > 0 ? secs : 60);
}

// The machine's load over the last minute, to read the figures by.
double load_average() {
    double avg[1] = {0};
    return ::getloadavg(avg, 1) == 1 ? avg[0] : -1.0;
}

struct Cost {
    double cpu_percent = 0, wakeups = 0;
};

std::vector<Cost> cost_over(const std::vector<pid_t>& pids, std::chrono::seconds length) {
    std::vector<Sample> before;
    for (const pid_t p : pids) before.push_back(sample(p));
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(length);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<Cost> out;
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const Sample after = sample(pids[i]);
        out.push_back({100.0 * (after.ticks - before[i].ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / secs,
                       (after.switches - before[i].switches) / secs});
    }
    return out;
}

// How often the busy show fires a clip: QUIBEX_BENCH_FIRE_MS, 50 ms by default (a clip 20 times
// a second, far busier than any operator; 2000 is a show's pace).
std::chrono::milliseconds fire_interval() {
    const char* text = std::getenv("QUIBEX_BENCH_FIRE_MS");
    const int ms = text ? std::atoi(text) : 0;
    return std::chrono::milliseconds(ms > 0 ? ms : 50);
}

// The program on its show under a JACK server, with its window or headless; null and a
// skipped bench when it could not be made.
struct Run {
    fs::path home;
    std::unique_ptr<xdisplay::Xvfb> x;
    std::unique_ptr<sound_server::JackServer> jack;
    std::unique_ptr<programtest::Program> program;
    int web_port = -1;
    ~Run() {
        if (program) {
            program->signal(SIGTERM);
            (void)program->wait_exit(60s);
        }
        program.reset();
        jack.reset();
        x.reset();
        fs::remove_all(home);
    }
};

std::unique_ptr<Run> start(benchmark::State& st, bool window, const std::string& form) {
    auto run = std::make_unique<Run>();
    run->home = fs::temp_directory_path() / ("quibex-bench-idle-" + std::to_string(::getpid()) + form);
    fs::remove_all(run->home);
    fs::create_directories(run->home);
    // QUIBEX_BENCH_GRADIENT=1: the first slot has a gradient, whose background drifts for ever.
    const char* gradient = std::getenv("QUIBEX_BENCH_GRADIENT");
    const auto dress = [&](quibex_core::button::ButtonData& b, int i) {
        if (i == 0 && gradient && std::string(gradient) == "1") b.gradient_end_color = quibex_core::button::Rgb{200, 40, 120};
    };
    if (const auto failed = show_memory::write_show(run->home, kSlots, dress); !failed.empty()) {
        st.SkipWithError(failed.c_str());
        return nullptr;
    }
    // The server first: the X server must start in the shared-memory namespace it moves to.
    run->jack = std::make_unique<sound_server::JackServer>();
    run->x = std::make_unique<xdisplay::Xvfb>(run->home);
    if (!run->x->ok() || !run->jack->start()) {
        st.SkipWithError("Xvfb or the JACK server did not start");
        return nullptr;
    }
    std::vector<std::string> env = run->jack->environment();
    env.push_back("PULSE_SERVER=unix:" + (run->home / "no-pulse-server").string());
    if (window) {
        for (const std::string& e : std::vector<std::string>{"QUIBEX_HEADLESS=0", "DISPLAY=" + run->x->name(),
                                                             "XDG_RUNTIME_DIR=" + run->home.string()})
            env.push_back(e);
    } else {
        env.push_back("QUIBEX_HEADLESS=1");
    }
    const char* other = std::getenv("QUIBEX_BENCH_PROGRAM");
    run->program = std::make_unique<programtest::Program>(run->home, env, std::vector<std::string>{},
                                                          other ? other : QUIBEX_BIN);
    run->web_port = run->program->listening_port("[quibex-web-api] listening on http://", 60s);
    bool ok = run->web_port > 0;
    if (ok && window)
        ok = xdisplay::wait_for_window(run->x->display(), xdisplay::TITLE, 120s) &&
             xdisplay::wait_for_page(run->x->root(), 180s, 25, 90) > 0 && web_process(run->program->pid()) > 0;
    if (!ok) {
        st.SkipWithError(("the program did not come up: " + run->program->err()).c_str());
        return nullptr;
    }
    return run;
}

void BM_AtRest(benchmark::State& st) {
    for (auto _ : st) {
        for (const bool window : {false, true}) {
            const std::string form = window ? "window" : "headless";
            auto run = start(st, window, form);
            if (!run) return;
            std::this_thread::sleep_for(10s);
            const pid_t program = run->program->pid();
            std::vector<pid_t> pids{program};
            if (window) {
                pids.push_back(web_process(program));
                pids.push_back(window_child(program, "WebKitNetworkProcess"));
                const auto windows = xdisplay::children_named(program, "quibex-window");
                pids.push_back(windows.empty() ? -1 : windows.front());
            }
            const auto costs = cost_over(pids, rest_length());
            st.counters[form + "_program_cpu_pct"] = costs[0].cpu_percent;
            st.counters[form + "_program_wakeups_per_s"] = costs[0].wakeups;
            if (window) {
                st.counters["window_web_cpu_pct"] = costs[1].cpu_percent;
                st.counters["window_web_wakeups_per_s"] = costs[1].wakeups;
                st.counters["window_net_cpu_pct"] = costs[2].cpu_percent;
                st.counters["window_process_cpu_pct"] = costs[3].cpu_percent;
                st.counters["window_web_anon_mb"] =
                    static_cast<double>(proc_figure(pids[1], "status", "RssAnon:")) / 1024.0;
                st.counters["window_web_rss_mb"] = static_cast<double>(proc_figure(pids[1], "status", "VmRSS:")) / 1024.0;
                st.counters["window_process_rss_mb"] =
                    static_cast<double>(proc_figure(pids[3], "status", "VmRSS:")) / 1024.0;
            }
            st.counters[form + "_load_avg"] = load_average();
        }
    }
}
BENCHMARK(BM_AtRest)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PageWhileBusy(benchmark::State& st) {
    for (auto _ : st) {
        auto run = start(st, true, "busy");
        if (!run) return;
        const pid_t web = web_process(run->program->pid());
        const char* minutes_text = std::getenv("QUIBEX_BENCH_MINUTES");
        const double minutes = std::max(1.0, minutes_text ? std::atof(minutes_text) : 1.0);
        const auto t0 = std::chrono::steady_clock::now();
        const auto warm = t0 + 60s;
        const auto until = t0 + std::chrono::duration<double, std::ratio<60>>(minutes + 1.0);
        const pid_t network = window_child(run->program->pid(), "WebKitNetworkProcess");
        auto rss_of = [](pid_t p) { return static_cast<double>(proc_figure(p, "status", "VmRSS:")) / 1024.0; };
        auto rss = [&] { return rss_of(web); };
        auto anon_of = [](pid_t p) { return static_cast<double>(proc_figure(p, "status", "RssAnon:")) / 1024.0; };
        double start_mb = rss(), warm_mb = 0, peak_mb = 0, anon_peak_mb = 0;
        const Sample web_before = sample(web);
        Received stream{network, {}, 0};
        stream.sample();
        const double stream_before = stream.total;
        double net_start_mb = rss_of(network), net_warm_mb = 0, net_peak_mb = 0;
        bool warmed = false;
        const auto windows = xdisplay::children_named(run->program->pid(), "quibex-window");
        const pid_t window_pid = windows.empty() ? -1 : windows.front();
        // A line a minute: the anonymous memory of the web, network and window processes.
        // A web process replaced meanwhile (its predecessor ended) shows as another pid.
        auto minute_line = [&](double minute) {
            if (const pid_t now_web = web_process(run->program->pid()); now_web != web)
                std::fprintf(stderr, "busy: the web process is now %d (was %d)\n", static_cast<int>(now_web),
                             static_cast<int>(web));
            std::fprintf(stderr, "busy %.0f min: web process %.0f MB anonymous (%.0f MB resident), network process %.0f MB, "
                                 "window process %.0f MB anonymous; load %.1f\n",
                         minute, anon_of(web), rss(), anon_of(network), anon_of(window_pid), load_average());
        };
        const auto every = fire_interval();
        auto next_minute = t0;
        auto next_page_turn = t0 + 20s;
        int page = 1;
        for (int n = 0; std::chrono::steady_clock::now() < until && run->program->wait_exit(0s) == -1; ++n) {
            char ref[16];
            std::snprintf(ref, sizeof ref, "ID:%03d", n % kSlots + 1);
            (void)testhttp::exchange(static_cast<std::uint16_t>(run->web_port), "POST",
                                     std::string("/api/v1/trigger/") + ref, {}, {}, 5s);
            const auto now_t = std::chrono::steady_clock::now();
            // The shown page turns now and then: every card of the grid is drawn anew.
            if (now_t >= next_page_turn) {
                page = page % 3 + 1;
                (void)testhttp::exchange(static_cast<std::uint16_t>(run->web_port), "POST",
                                         "/api/v1/page/" + std::to_string(page), {}, {}, 5s);
                next_page_turn = now_t + 20s;
            }
            if (n % 20 == 0 || every >= 1s) {
                const double now = rss(), net = rss_of(network);
                stream.sample();
                peak_mb = std::max(peak_mb, now);
                anon_peak_mb = std::max(anon_peak_mb, anon_of(web));
                net_peak_mb = std::max(net_peak_mb, net);
                if (!warmed && now_t >= warm) {
                    warmed = true;
                    warm_mb = now;
                    net_warm_mb = net;
                }
            }
            if (now_t >= next_minute) {
                minute_line(std::chrono::duration<double, std::ratio<60>>(now_t - t0).count());
                next_minute += 60s;
            }
            std::this_thread::sleep_for(every);
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double web_cpu_secs = (sample(web).ticks - web_before.ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
        st.counters["web_busy_cpu_pct"] = 100.0 * web_cpu_secs / secs;
        stream.sample();
        const double stream_kb = (stream.total - stream_before) / 1024.0;
        st.counters["stream_kb_per_s"] = stream_kb / secs;
        // The page takes snapshots as fast as it draws them (the program sends more once the page
        // has taken those it sent), so a page on a machine less loaded takes more of them and
        // its share of a core rises with them. The web process's CPU time per KB of the stream
        // (nearly all of it snapshots of the same show) is the cost of each, whatever the pace.
        st.counters["web_cpu_ms_per_stream_kb"] = stream_kb > 0 ? 1000.0 * web_cpu_secs / stream_kb : 0.0;
        st.counters["web_anon_end_mb"] = anon_of(web);
        st.counters["web_anon_peak_mb"] = anon_peak_mb;
        st.counters["web_start_mb"] = start_mb;
        st.counters["web_after_warmup_mb"] = warm_mb;
        st.counters["web_end_mb"] = rss();
        st.counters["web_peak_mb"] = peak_mb;
        st.counters["net_start_mb"] = net_start_mb;
        st.counters["net_after_warmup_mb"] = net_warm_mb;
        st.counters["net_end_mb"] = rss_of(network);
        st.counters["net_peak_mb"] = net_peak_mb;
    }
}
BENCHMARK(BM_PageWhileBusy)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
