// What the program costs while nothing happens, and what its page keeps while much happens.
//
// At rest: the program on a 150-slot show under a JACK server (dummy driver, 256-frame
// periods), headless and with its window on a private Xvfb display. 10 s after it came up
// (the page drawn), for 10 s: the CPU time of the program and of the window's web process in
// per cent of one core, and their wake-ups a second (the context switches of all their
// threads). Goal: the program ≤ 2 %, the web process ≤ 10 %.
//
// The window draws as it chooses for itself: on this virtual display that is without
// accelerated compositing (only software rendering exists).
//
// Busy: the window's web process while a clip is fired 20 times a second over the HTTP API
// (QUIBEX_BENCH_MINUTES long, 1 by default; the figures in the notes come from longer runs
// made by hand): its resident and anonymous memory after a minute of warm-up and at the end,
// and the highest seen, and the same of the web view's network process; the web process's CPU
// over the busy time; and the bytes a second the network process receives from the program
// (its TCP connections as `ss` tells them, sampled each second: the page's event stream,
// nearly all of it, since commands and their answers are few). Goal: flat after the warm-up,
// at most 300 MB anonymous, and the stream far below 500 KB/s.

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
    if (const auto failed = show_memory::write_show(run->home, kSlots); !failed.empty()) {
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
            std::vector<pid_t> pids{run->program->pid()};
            if (window) pids.push_back(web_process(run->program->pid()));
            const auto costs = cost_over(pids, 10s);
            st.counters[form + "_program_cpu_pct"] = costs[0].cpu_percent;
            st.counters[form + "_program_wakeups_per_s"] = costs[0].wakeups;
            if (window) {
                st.counters["window_web_cpu_pct"] = costs[1].cpu_percent;
                st.counters["window_web_wakeups_per_s"] = costs[1].wakeups;
            }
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
        for (int n = 0; std::chrono::steady_clock::now() < until && run->program->wait_exit(0s) == -1; ++n) {
            char ref[16];
            std::snprintf(ref, sizeof ref, "ID:%03d", n % kSlots + 1);
            (void)testhttp::exchange(static_cast<std::uint16_t>(run->web_port), "POST",
                                     std::string("/api/v1/trigger/") + ref, {}, {}, 5s);
            if (n % 20 == 0) {
                const double now = rss(), net = rss_of(network);
                stream.sample();
                peak_mb = std::max(peak_mb, now);
                anon_peak_mb = std::max(anon_peak_mb, anon_of(web));
                net_peak_mb = std::max(net_peak_mb, net);
                if (!warmed && std::chrono::steady_clock::now() >= warm) {
                    warmed = true;
                    warm_mb = now;
                    net_warm_mb = net;
                }
                if (n % 600 == 0)
                    std::fprintf(stderr, "busy %d s: web process %.0f MB, network process %.0f MB\n", n / 20, now, net);
            }
            std::this_thread::sleep_for(50ms);
        }
        const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        st.counters["web_busy_cpu_pct"] =
            100.0 * (sample(web).ticks - web_before.ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / secs;
        stream.sample();
        st.counters["stream_kb_per_s"] = (stream.total - stream_before) / 1024.0 / secs;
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
