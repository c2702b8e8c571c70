// The program itself, started headless on a show whose stored audit log holds no entries,
// 100 000 entries (one project) and 1 000 000 entries (ten projects of 100 000, one of them
// open), side by side in interleaved rounds:
// - from the start to the "[quibex] UI:" line; goal <= 0.3 s at every length;
// - from that line to the bridge's first answer (a command asked at once); goal: it answers
//   from the first moment;
// - the audit viewer's first page through the bridge;
// - the resident memory two seconds after the UI line (idle); goal: within +10 MB of the empty
//   log's figure;
// - at rest under a real-time JACK server (which locks its clients' memory), with an empty show
//   and with 150 slots of clips: resident and locked memory and the number of threads five
//   seconds after the UI line; goal: under 200 MB resident empty, under 300 MB with the slots.

#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixtures.hpp"
#include "bench_audit_log.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A port the system has just handed out, for the listeners that keep a fixed one.
std::uint16_t free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    (void)::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    (void)::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// A home folder holding the show's database: `projects` projects of `entries` stored entries each.
struct Home {
    // With `slots`, the open project holds that many slots, each with a clip of its own.
    Home(int projects, std::int64_t entries, int slots = 0) {
        std::string tmpl = (fs::temp_directory_path() / "quibex-bench-XXXXXX").string();
        dir = fs::path(::mkdtemp(tmpl.data()));
        const fs::path folder = dir / "Documents" / "Quibex";
        fs::create_directories(folder);
        auto opened = quibex_core::database::AppDatabase::open_with_recovery(folder / "quibex.db");
        auto& db = *opened.db;
        quibex_core::global_settings::GlobalSettings gs;
        gs.web_api_port = free_port();
        gs.osc_port = free_port();
        gs.audit_retention_limit = 100'000;
        (void)db.save_global_settings(gs);
        for (int p = 0; p < std::max(projects, 1); ++p) {
            auto id = db.create_project("Show " + std::to_string(p + 1));
            if (p == 0) (void)db.set_active_project_id(id.value());
            if (projects > 0) bench_audit::fill(db, id.value(), entries);
            if (p == 0 && slots > 0) {
                quibex_core::button::SessionData show;
                for (int i = 0; i < slots; ++i) {
                    const fs::path clip = folder / ("clip" + std::to_string(i) + ".wav");
                    audio_fixtures::write_wav_f32(clip.string(), 2, 48000, std::vector<float>(48000 * 2 * 10, 0.01f));
                    quibex_core::button::ButtonData b;
                    b.name = "Clip " + std::to_string(i + 1);
                    b.file_path = clip;
                    show.buttons.push_back(b);
                }
                (void)db.save_project(id.value(), show);
            }
        }
        db.checkpoint();
    }
    ~Home() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    fs::path dir;
};

// One POST to the bridge; true when it answered 200.
bool bridge_call(std::uint16_t port, const std::string& token, const std::string& command, const std::string& body) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return false;
    }
    const std::string request = "POST /bridge/" + command + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nX-Quibex-Token: " + token + "\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buf[65536];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10'000) <= 0) break;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        answer.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return answer.rfind("HTTP/1.1 200", 0) == 0;
}

// A figure of the process's status file ("VmRSS", "VmLck", "Threads"), as it stands there.
long status_figure(pid_t pid, const std::string& name, const char* file = "status") {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(name + ":", 0) == 0) return std::atol(line.c_str() + name.size() + 1);
    return 0;
}

struct Launch {
    double ui_ms = 0, first_answer_ms = 0, first_page_ms = 0;
    bool answered_first_time = false;
    double rss_mb = 0, locked_mb = 0, threads = 0;
};

Launch launch(const Home& home, const std::vector<std::string>& extra_env = {},
              std::chrono::milliseconds settle = std::chrono::seconds(2)) {
    Launch out;
    int err[2];
    if (::pipe(err) != 0) return out;
    std::vector<std::string> env = {"HOME=" + home.dir.string(), "QUIBEX_HEADLESS=1", "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addchdir_np(&fa, home.dir.c_str());
    std::string bin = QUIBEX_BIN;
    char* argv[] = {bin.data(), nullptr};
    pid_t pid = -1;
    const auto t0 = Clock::now();
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, envp.data()) != 0) return out;
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);

    // The program's lines are read all along, so that it never waits on a full pipe.
    std::mutex m;
    std::string text;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char buf[4096];
        while (!done.load()) {
            pollfd p{err[0], POLLIN, 0};
            if (::poll(&p, 1, 2) <= 0) continue;
            const ssize_t n = ::read(err[0], buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard lock(m);
            text.append(buf, static_cast<std::size_t>(n));
        }
    });
    const std::string prefix = "[quibex] UI: http://127.0.0.1:";
    std::uint16_t port = 0;
    std::string token;
    Clock::time_point ui_at{};
    while (Clock::now() - t0 < std::chrono::seconds(60)) {
        {
            std::lock_guard lock(m);
            const std::size_t at = text.find(prefix);
            const std::size_t eol = at == std::string::npos ? at : text.find('\n', at);
            if (eol != std::string::npos) {
                ui_at = Clock::now();
                port = static_cast<std::uint16_t>(std::stoi(text.substr(at + prefix.size())));
                const std::size_t hash = text.find('#', at);
                token = text.substr(hash + 1, eol - hash - 1);
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    if (port) {
        out.ui_ms = std::chrono::duration<double, std::milli>(ui_at - t0).count();
        out.answered_first_time = bridge_call(port, token, "get_buttons", "{}");
        while (!out.answered_first_time && !bridge_call(port, token, "get_buttons", "{}") && Clock::now() - ui_at < std::chrono::seconds(30))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        out.first_answer_ms = std::chrono::duration<double, std::milli>(Clock::now() - ui_at).count();
        const auto p0 = Clock::now();
        (void)bridge_call(port, token, "get_audit_log_view", R"({"count":200})");
        out.first_page_ms = std::chrono::duration<double, std::milli>(Clock::now() - p0).count();
        std::this_thread::sleep_until(ui_at + settle);
        out.rss_mb = static_cast<double>(status_figure(pid, "VmRSS")) / 1024.0;
        // The pages locked in memory (the size of the locked mappings, VmLck, also counts
        // address space locked as touched that was never touched).
        out.locked_mb = static_cast<double>(status_figure(pid, "Locked", "smaps_rollup")) / 1024.0;
        out.threads = static_cast<double>(status_figure(pid, "Threads"));
    }
    ::kill(pid, SIGTERM);
    int status = 0;
    for (int i = 0; i < 3000 && ::waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::waitpid(pid, &status, WNOHANG) == 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    done = true;
    reader.join();
    ::close(err[0]);
    return out;
}

void BM_StartupAt0And100kAnd1MEntries(benchmark::State& st) {
    Home homes[3] = {Home(0, 0), Home(1, 100'000), Home(10, 100'000)};
    const char* names[3] = {"0", "100k", "1M"};
    std::vector<Launch> runs[3];
    for (int i = 0; i < 3; ++i) (void)launch(homes[i]);  // each file as the program leaves it
    for (auto _ : st)
        for (int i = 0; i < 3; ++i) runs[i].push_back(launch(homes[i]));
    for (int i = 0; i < 3; ++i) {
        auto median = [&](double Launch::*field) {
            std::vector<double> v;
            for (const auto& r : runs[i]) v.push_back(r.*field);
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        auto worst = [&](double Launch::*field) {
            double w = 0;
            for (const auto& r : runs[i]) w = std::max(w, r.*field);
            return w;
        };
        const std::string n = names[i];
        st.counters["ui_line_ms_" + n] = median(&Launch::ui_ms);
        st.counters["ui_line_max_ms_" + n] = worst(&Launch::ui_ms);
        st.counters["first_answer_ms_" + n] = median(&Launch::first_answer_ms);
        st.counters["first_answer_max_ms_" + n] = worst(&Launch::first_answer_ms);
        st.counters["viewer_first_page_ms_" + n] = median(&Launch::first_page_ms);
        st.counters["idle_rss_mb_" + n] = median(&Launch::rss_mb);
        std::size_t first_time = 0;
        for (const auto& r : runs[i]) first_time += r.answered_first_time;
        st.counters["answered_at_once_" + n] = static_cast<double>(first_time) / static_cast<double>(runs[i].size());
    }
}
BENCHMARK(BM_StartupAt0And100kAnd1MEntries)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// A private JACK server with the dummy driver in real-time mode, where clients lock their
// memory as on a live machine; ended with the bench.
struct RealTimeJack {
    RealTimeJack() : name("quibex-bench-rt-" + std::to_string(::getpid())) {
        std::vector<std::string> args = {"/usr/bin/jackd", "-n", name, "-R", "-d", "dummy", "-r", "48000", "-p", "256"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        // The server finds its own files under the name it is given here too.
        std::vector<std::string> env = {"JACK_DEFAULT_SERVER=" + name, "JACK_NO_AUDIO_RESERVATION=1", "PATH=/usr/bin:/bin"};
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
        if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    ~RealTimeJack() {
        if (pid <= 0) return;
        ::kill(pid, SIGTERM);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    std::string name;
    pid_t pid = -1;
};

void BM_AtRestUnderARealTimeJackServer(benchmark::State& st) {
    RealTimeJack jack;
    if (jack.pid <= 0) {
        st.SkipWithError("no JACK server could be started");
        return;
    }
    Home homes[2] = {Home(1, 0), Home(1, 0, 150)};
    const char* names[2] = {"empty", "150_slots"};
    const std::vector<std::string> env = {"JACK_DEFAULT_SERVER=" + jack.name, "JACK_NO_AUDIO_RESERVATION=1"};
    std::vector<Launch> runs[2];
    for (auto _ : st)
        for (int i = 0; i < 2; ++i) runs[i].push_back(launch(homes[i], env, std::chrono::seconds(5)));
    for (int i = 0; i < 2; ++i) {
        auto median = [&](double Launch::*field) {
            std::vector<double> v;
            for (const auto& r : runs[i]) v.push_back(r.*field);
            std::sort(v.begin(), v.end());
            return v[v.size() / 2];
        };
        const std::string n = names[i];
        st.counters["rss_mb_" + n] = median(&Launch::rss_mb);
        st.counters["locked_mb_" + n] = median(&Launch::locked_mb);
        st.counters["threads_" + n] = median(&Launch::threads);
    }
}
BENCHMARK(BM_AtRestUnderARealTimeJackServer)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
