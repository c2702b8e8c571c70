// The program itself (headless) against a sound server that flaps, hangs or whose library never
// answers: how soon it answers, is heard again, says so and quits. The tests show only that
// each of these happens (their waits are ceilings for a program that hangs); these are the
// figures, each beside its goal (`goal_*`):
// - a private JACK server (the dummy driver) killed or ended and started again at random, 20
//   times, with a trigger every 200 ms: every trigger, and a stop-all made right after each
//   end, answered within 1 s; heard again within 2 s of the last start;
// - the server stopped (SIGSTOP) while a clip plays: the page's status says the output is
//   failing within 3 s (the stream is failing once its callback has not run for 1 s; the status
//   follows at its next look); an interrupt then ends the program within 2 s;
// - a device layer whose listings never answer (the test build's stand-in): a status every 3 s
//   all the same, and the program quits within 2 s;
// - a device whose open, start or close never answers: a trigger and a stop-all each answered
//   within 1 s meanwhile, and the program quits within 5 s;
// - a PulseAudio server started after the program, where its own client library looks for it:
//   used within 2 s of its answering its own tools (the program looks again every 2 s).
// Each runs once (the program is started anew for each); the time of a run is its whole length.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixtures.hpp"
#include "program_runner.hpp"
#include "quibex_core/database/app_database.hpp"
#include "support/sound_server.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quibex_json::Value;
using sound_server::JackCapture;
using sound_server::JackServer;
using sound_server::PulseServer;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Answer times of one kind, in milliseconds.
struct Times {
    std::vector<double> ms;
    void add(double v) { ms.push_back(v); }
    double pct(double q) {
        if (ms.empty()) return 0.0;
        std::sort(ms.begin(), ms.end());
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
    }
    void report(benchmark::State& st, const std::string& what) {
        st.counters[what + "_p50_ms"] = pct(0.50);
        st.counters[what + "_p99_ms"] = pct(0.99);
        st.counters[what + "_max_ms"] = pct(1.0);
    }
};

// A HOME of the bench's own with the show the sound-server tests play: slot 1 a 30 s tone at
// half level, slot 2 a 5 s one at 0.3 (on output B, routed to `b_device`, when one is named).
struct Home {
    explicit Home(const std::optional<std::string>& b_device = std::nullopt)
        : path(fs::temp_directory_path() / ("quibex_sound_bench_" + std::to_string(::getpid()))) {
        fs::remove_all(path);
        const fs::path folder = path / "Documents" / "Quibex";
        fs::create_directories(folder);
        auto tone = [&](const char* name, double hz, float level, double secs) {
            const uint32_t rate = 22050;
            const std::string file = (path / name).string();
            audio_fixtures::write_wav_f32(file, 2, rate, audio_fixtures::sine(size_t(secs * rate), 2, rate, hz, level));
            return file;
        };
        quibex_core::button::SessionData session;
        quibex_core::button::ButtonData a, b;
        a.name = "Long";
        a.file_path = tone("long.wav", 440.0, 0.5f, 30.0);
        b.name = "Short";
        b.file_path = tone("short.wav", 660.0, 0.3f, 5.0);
        if (b_device) b.output_letter = 1;
        session.buttons = {a, b};
        auto opened = quibex_core::database::AppDatabase::open_with_recovery(folder / "quibex.db");
        if (!opened.ok()) return;
        if (b_device) {
            auto gs = opened.db->load_global_settings();
            gs.cart_device_names = {std::nullopt, *b_device};
            (void)opened.db->save_global_settings(gs);
        }
        auto id = opened.db->create_project("Show");
        if (!id.ok()) return;
        (void)opened.db->set_active_project_id(id.value());
        ok = opened.db->save_project(id.value(), session).ok();
    }
    ~Home() { fs::remove_all(path); }
    fs::path path;
    bool ok = false;
};

// The program started in a HOME, once it serves.
struct Running {
    Running(const Home& home, const std::vector<std::string>& env) : program(home.path, env) {
        web = static_cast<std::uint16_t>(program.listening_port("[quibex-web-api] listening on http://", 60s));
        if (web && program.wait_for_stderr("[quibex] UI: http://127.0.0.1:", 60s)) bridge = programtest::bridge_of(program.err());
    }
    bool ok() const { return web != 0 && bridge.port != 0; }
    // An answer's body and how long it took; "" when none came within the ceiling.
    std::string api(const std::string& target, double* took_ms = nullptr) {
        const auto t0 = Clock::now();
        auto r = testhttp::exchange(web, "POST", target, {}, {}, 30s);
        if (took_ms) *took_ms = ms_since(t0);
        return r ? r->body : std::string();
    }
    std::string stop_all(double* took_ms = nullptr) {
        const auto t0 = Clock::now();
        auto r = testhttp::exchange(bridge.port, "POST", "/bridge/stop_all", bridge.auth, "{}", 30s);
        if (took_ms) *took_ms = ms_since(t0);
        return r ? r->body : std::string();
    }
    // The main mix's state as the page shows it ("open", "failing", "missing").
    std::string main_mix_state() {
        const Value snap = programtest::first_snapshot(bridge, 5s);
        const Value* outputs = snap.is_object() ? snap.find("audio_outputs") : nullptr;
        const Value* streams = outputs && outputs->is_object() ? outputs->find("streams") : nullptr;
        if (!streams || !streams->is_array() || streams->as_array().empty()) return "";
        const Value* state = streams->as_array()[0].find("state");
        return state && state->is_string() ? state->as_string() : "";
    }
    // How long the program takes to end after `sig`; -1 when it has not ended within 60 s.
    double ends_after(int sig) {
        const auto t0 = Clock::now();
        program.signal(sig);
        return program.wait_exit(60s) < 0 ? -1.0 : ms_since(t0);
    }
    programtest::Program program;
    std::uint16_t web = 0;
    programtest::BridgeAddress bridge;
};

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    while (!done()) {
        if (Clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::vector<std::string> jack_env(const JackServer& server, const Home& home) {
    std::vector<std::string> env = server.environment();
    env.push_back("PULSE_SERVER=unix:" + (home.path / "no-pulse-server").string());
    return env;
}

std::vector<std::string> no_server_env(const Home& home, const std::string& layer) {
    return {"QUIBEX_TEST_DEVICE_LAYER=" + layer, "PULSE_SERVER=unix:" + (home.path / "no-pulse-server").string(),
            "JACK_DEFAULT_SERVER=quibex-none-" + std::to_string(::getpid()), "JACK_NO_START_SERVER=1"};
}

void BM_JackServerFlapping(benchmark::State& st) {
    ::signal(SIGPIPE, SIG_IGN);
    if (!JackServer::installed()) return st.SkipWithError("no JACK server installed");
    for (auto _ : st) {
        const auto began = Clock::now();
        Home home;
        JackServer server;
        if (!home.ok || !server.start()) return st.SkipWithError("the show or the server did not come up");
        Running p(home, jack_env(server, home));
        if (!p.ok()) return st.SkipWithError("the program did not start");
        Times triggers, stops;
        std::atomic<bool> going{true};
        std::atomic<int> unanswered{0};
        std::mutex m;
        std::thread trigger([&] {
            for (int i = 0; going; ++i) {
                const auto t0 = Clock::now();
                double took = 0;
                const bool answered = !p.api(i % 2 ? "/api/v1/trigger/ID:001" : "/api/v1/trigger/ID:002", &took).empty();
                {
                    std::lock_guard l(m);
                    triggers.add(took);
                }
                unanswered += !answered;
                std::this_thread::sleep_until(t0 + 200ms);
            }
        });
        std::mt19937 random(45);
        std::uniform_int_distribution<int> apart_ms(100, 2500);
        for (int round = 0; round < 20; ++round) {
            std::this_thread::sleep_for(std::chrono::milliseconds(apart_ms(random)));
            server.stop(round % 2 ? SIGKILL : SIGTERM);
            double took = 0;
            unanswered += p.stop_all(&took).empty();
            stops.add(took);
            std::this_thread::sleep_for(std::chrono::milliseconds(apart_ms(random)));
            if (!server.start()) break;
        }
        const auto back = Clock::now();
        JackCapture capture(server);
        const bool heard = capture.ok() && capture.connect_from("quibex", 20s) && capture.wait_for_peak(0.2f, 20s);
        const double heard_ms = heard ? ms_since(back) : -1.0;
        going = false;
        trigger.join();
        st.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
        {
            std::lock_guard l(m);
            triggers.report(st, "trigger");
        }
        stops.report(st, "stop_all");
        st.counters["goal_answer_ms"] = 1000.0;
        st.counters["unanswered"] = unanswered.load();
        st.counters["heard_after_last_start_ms"] = heard_ms;
        st.counters["goal_heard_ms"] = 2000.0;
        p.ends_after(SIGTERM);
    }
}
BENCHMARK(BM_JackServerFlapping)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_JackServerHangs(benchmark::State& st) {
    ::signal(SIGPIPE, SIG_IGN);
    if (!JackServer::installed()) return st.SkipWithError("no JACK server installed");
    for (auto _ : st) {
        const auto began = Clock::now();
        Home home;
        JackServer server;
        if (!home.ok || !server.start()) return st.SkipWithError("the show or the server did not come up");
        Running p(home, jack_env(server, home));
        if (!p.ok() || !wait_until([&] { return p.main_mix_state() == "open"; }, 30s))
            return st.SkipWithError("the program did not open its output");
        p.api("/api/v1/trigger/ID:001");
        std::this_thread::sleep_for(500ms);
        server.signal(SIGSTOP);
        const auto stopped = Clock::now();
        const bool failing = wait_until([&] { return p.main_mix_state() == "failing"; }, 60s);
        st.counters["failing_after_stop_ms"] = failing ? ms_since(stopped) : -1.0;
        st.counters["goal_failing_ms"] = 3000.0;
        st.counters["interrupt_ends_ms"] = p.ends_after(SIGINT);
        st.counters["goal_ends_ms"] = 2000.0;
        server.signal(SIGCONT);
        st.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    }
}
BENCHMARK(BM_JackServerHangs)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_DeviceListingsNeverAnswer(benchmark::State& st) {
    for (auto _ : st) {
        const auto began = Clock::now();
        Home home;
        Running p(home, no_server_env(home, "hang"));
        if (!p.ok() ||
            !p.program.wait_for_stderr("[quibex] the hanging device listing did not answer within 2 s", 30s))
            return st.SkipWithError("the program did not start, or without the test build's hanging device layer");
        testhttp::Connection events(p.bridge.port);
        events.send(testhttp::request("GET", "/bridge/events", p.bridge.port, p.bridge.auth));
        std::string seen;
        std::vector<Clock::time_point> arrived;
        for (const auto until = Clock::now() + 60s; arrived.size() < 6 && Clock::now() < until;) {
            seen += events.read_some(100ms);
            for (auto at = seen.find("event: status\n"); at != std::string::npos; at = seen.find("event: status\n")) {
                const auto end = seen.find("\n\n", at);
                if (end == std::string::npos) break;
                arrived.push_back(Clock::now());
                seen.erase(0, end + 2);
            }
        }
        // The first status a connection gets is the latest one kept; the gaps after it.
        Times gaps;
        for (std::size_t i = 2; i < arrived.size(); ++i)
            gaps.add(std::chrono::duration<double, std::milli>(arrived[i] - arrived[i - 1]).count());
        gaps.report(st, "status_gap");
        st.counters["goal_status_gap_ms"] = 3000.0;
        st.counters["statuses"] = static_cast<double>(arrived.size());
        st.counters["quit_ms"] = p.ends_after(SIGTERM);
        st.counters["goal_quit_ms"] = 2000.0;
        st.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    }
}
BENCHMARK(BM_DeviceListingsNeverAnswer)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Output B's device "Stuck" (the test build's scripted device) is given up by its backend, and
// the call that opens it again (arg 0: its open, 1: its start, 2: the close of the stream given
// up) never answers.
void BM_ADeviceCallNeverAnswers(benchmark::State& st) {
    static const char* const layers[] = {"stuck-open", "stuck-start", "stuck-close"};
    const char* layer = layers[st.range(0)];
    st.SetLabel(layer);
    for (auto _ : st) {
        const auto began = Clock::now();
        Home home("Stuck");
        Running p(home, no_server_env(home, layer));
        if (!p.ok() || !p.program.wait_for_stderr("[quibex] audio stream on 'Stuck' failing: the server went away", 30s))
            return st.SkipWithError("the program did not start, or without the test build's scripted devices");
        // The supervisor is in the call that does not answer.
        std::this_thread::sleep_for(1s);
        double trigger_ms = 0, stop_ms = 0;
        const bool triggered = p.api("/api/v1/trigger/ID:001", &trigger_ms).find("\"ok\":true") != std::string::npos;
        const bool stopped = p.stop_all(&stop_ms) == R"({"ok":true,"result":null})";
        st.counters["trigger_ms"] = trigger_ms;
        st.counters["stop_all_ms"] = stop_ms;
        st.counters["goal_answer_ms"] = 1000.0;
        st.counters["failures"] = static_cast<double>(!triggered + !stopped);
        st.counters["quit_ms"] = p.ends_after(SIGINT);
        st.counters["goal_quit_ms"] = 5000.0;
        st.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    }
}
BENCHMARK(BM_ADeviceCallNeverAnswers)
    ->ArgName("call")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kSecond);

void BM_PulseAudioServerStartedLater(benchmark::State& st) {
    if (!PulseServer::installed()) return st.SkipWithError("no PulseAudio server installed");
    for (auto _ : st) {
        const auto began = Clock::now();
        Home home;
        // The environment of the program and the server alike, without anything that names the
        // server's place: the server's socket is where its library puts it under HOME.
        const std::vector<std::string> env = {"HOME=" + home.path.string(),
                                              "JACK_DEFAULT_SERVER=quibex-none-" + std::to_string(::getpid()),
                                              "JACK_NO_START_SERVER=1"};
        for (const char* unset : {"XDG_RUNTIME_DIR", "PULSE_SERVER", "PULSE_RUNTIME_PATH"}) ::unsetenv(unset);
        Running p(home, env);
        if (!p.ok()) return st.SkipWithError("the program did not start");
        std::this_thread::sleep_for(1s);
        const pid_t pulse = PulseServer::spawn(
            {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=30", "--disable-shm=yes",
             "--use-pid-file=no", "--log-target=stderr", "-L", "module-native-protocol-unix auth-anonymous=1", "-L",
             "module-null-sink sink_name=t rate=48000 sink_properties=device.description=t"},
            env, home.path / "pulse.log");
        if (pulse <= 0) return st.SkipWithError("the PulseAudio server did not start");
        const auto pactl_ok = [&] {
            const pid_t q = PulseServer::spawn({"/usr/bin/pactl", "info"}, env, home.path / "pactl.log");
            int status = 0;
            ::waitpid(q, &status, 0);
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        };
        double used_ms = -1.0;
        if (wait_until(pactl_ok, 20s)) {
            const auto up = Clock::now();
            if (wait_until([&] { return p.main_mix_state() == "open"; }, 60s)) used_ms = ms_since(up);
        }
        st.counters["used_after_it_answered_ms"] = used_ms;
        st.counters["goal_ms"] = 2000.0;
        p.ends_after(SIGTERM);
        ::kill(pulse, SIGTERM);
        ::waitpid(pulse, nullptr, 0);
        st.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    }
}
BENCHMARK(BM_PulseAudioServerStartedLater)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
