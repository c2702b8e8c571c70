// The program under a real-time JACK server (`jackd -R`, which has the client library lock all
// of a client's memory), with its window on a private Xvfb display and without one (headless),
// on a 150-slot show. For each form: the program's anonymous resident memory, its locked
// memory (the resident pages of its locked mappings; VmLck, the address space locked, beside
// it) and its threads, at rest (10 s after the page has drawn, or after the start headless)
// and after firing a clip every 200 ms for the run's length, with the highest figures seen;
// with the window also the window process's own resident memory. The run lasts one minute;
// QUIBEX_BENCH_MINUTES sets another length (the figures in the notes are of a 10-minute run,
// made by hand). QUIBEX_BENCH_PROGRAM runs another build of the program (an older one, to
// compare); QUIBEX_BENCH_FORMS=window or headless runs one form only.
//
// A client of the server listens to the program's output while the clips are fired (each plays
// 2 s, so the sound goes on without a break): the longest silence and the silences over 50 ms
// from the first sound to the last trigger, and the triggers not answered ok. Beside it, the floor:
// a steady tone of a client of the bench's own on the same server, listened to the same way.
//
// Goal: with the window, the program's memory as without it (it never maps the toolkit or the
// web view); at most 300 MB anonymous and 200 MB locked, and steady.

#include <benchmark/benchmark.h>
#include <jack/jack.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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

struct Figures {
    double anon_mb = 0, locked_mb = 0, vm_locked_mb = 0, threads = 0, window_rss_mb = 0;
};

Figures figures_of(pid_t pid) {
    Figures f;
    f.anon_mb = static_cast<double>(proc_figure(pid, "status", "RssAnon:")) / 1024.0;
    f.locked_mb = static_cast<double>(show_memory::locked_resident(pid)) / 1024.0;
    f.vm_locked_mb = static_cast<double>(proc_figure(pid, "status", "VmLck:")) / 1024.0;
    f.threads = static_cast<double>(proc_figure(pid, "status", "Threads:"));
    for (const pid_t w : xdisplay::children_named(pid, "quibex-window"))
        f.window_rss_mb += static_cast<double>(proc_figure(w, "status", "VmRSS:")) / 1024.0;
    return f;
}

int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Listens to the first two output ports of the client named `source`: silences between periods
// with sound, from the first sound on, until told to stop (wall time: a server that stops
// calling everyone is silence too). The first silences over 50 ms are kept with their times.
class Listener {
public:
    Listener(const sound_server::JackServer& server, const char* name, const std::string& source)
        : client_(server.open_client(name)) {
        if (!client_) return;
        for (std::size_t i = 0; i < ports_.size(); ++i)
            ports_[i] = jack_port_register(client_, ("in_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsInput, 0);
        jack_set_process_callback(client_, &Listener::process, this);
        if (jack_activate(client_) != 0 || !sound_server::connect_outputs(client_, ports_, source, 60s)) {
            jack_client_close(client_);
            client_ = nullptr;
        }
    }
    ~Listener() {
        if (client_) jack_client_close(client_);
    }
    bool ok() const { return client_ != nullptr; }
    void stop_listening() {
        listening_.store(false);
        // A silence still going on at the end counts too.
        const int64_t last = last_sound_ns_.load();
        if (last != 0) note_gap(now_ns(), now_ns() - last);
    }
    double longest_ms() const { return static_cast<double>(longest_ns_.load()) / 1e6; }
    int over_50ms() const { return over_50ms_.load(); }
    bool heard() const { return last_sound_ns_.load() != 0; }
    // The silences over 50 ms kept: "at <s> s: <ms> ms", seconds from `from_ns`.
    std::string kept(int64_t from_ns) const {
        std::string out;
        const int n = std::min(over_50ms_.load(), static_cast<int>(kKept));
        for (int i = 0; i < n; ++i) {
            char line[64];
            std::snprintf(line, sizeof line, "%s%.1f s: %.0f ms", i ? ", " : "",
                          static_cast<double>(kept_end_[i].load() - from_ns) / 1e9,
                          static_cast<double>(kept_ms_[i].load()));
            out += line;
        }
        return out;
    }

private:
    static constexpr std::size_t kKept = 64;
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<Listener*>(arg);
        if (!self->listening_.load(std::memory_order_relaxed)) return 0;
        bool sound = false;
        for (jack_port_t* port : self->ports_) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(port, frames));
            for (jack_nframes_t i = 0; in && i < frames && !sound; ++i) sound = std::fabs(in[i]) > 0.02f;
        }
        if (!sound) return 0;
        const int64_t t = now_ns();
        const int64_t last = self->last_sound_ns_.exchange(t);
        if (last != 0) self->note_gap(t, t - last);
        return 0;
    }
    void note_gap(int64_t end, int64_t gap) {
        if (gap > 50'000'000) {
            const int i = over_50ms_.fetch_add(1);
            if (i < static_cast<int>(kKept)) {
                kept_end_[i].store(end);
                kept_ms_[i].store(gap / 1'000'000);
            }
        }
        int64_t longest = longest_ns_.load();
        while (gap > longest && !longest_ns_.compare_exchange_weak(longest, gap)) {
        }
    }
    jack_client_t* client_;
    std::array<jack_port_t*, 2> ports_{};
    std::atomic<bool> listening_{true};
    std::atomic<int64_t> last_sound_ns_{0}, longest_ns_{0};
    std::atomic<int> over_50ms_{0};
    std::array<std::atomic<int64_t>, kKept> kept_end_{}, kept_ms_{};
};

// The floor: a client of the same server that plays a steady tone from its own real-time thread,
// as a program that does nothing else would. Its silences are the server's and the machine's.
class FloorTone {
public:
    explicit FloorTone(const sound_server::JackServer& server) : client_(server.open_client("quibexfloor")) {
        if (!client_) return;
        for (std::size_t i = 0; i < ports_.size(); ++i)
            ports_[i] = jack_port_register(client_, ("out_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsOutput, 0);
        jack_set_process_callback(client_, &FloorTone::process, this);
        if (jack_activate(client_) != 0) {
            jack_client_close(client_);
            client_ = nullptr;
        }
    }
    ~FloorTone() {
        if (client_) jack_client_close(client_);
    }
    bool ok() const { return client_ != nullptr; }

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<FloorTone*>(arg);
        for (jack_port_t* port : self->ports_)
            if (auto* out = static_cast<float*>(jack_port_get_buffer(port, frames)))
                for (jack_nframes_t i = 0; i < frames; ++i)
                    out[i] = 0.2f * static_cast<float>(std::sin(self->phase_ + 2.0 * M_PI * 330.0 * i / 48000.0));
        self->phase_ = std::fmod(self->phase_ + 2.0 * M_PI * 330.0 * frames / 48000.0, 2.0 * M_PI);
        return 0;
    }
    jack_client_t* client_;
    std::array<jack_port_t*, 2> ports_{};
    double phase_ = 0.0;
};

// One run of the program, with its window or headless; false when it could not be made.
bool measure(benchmark::State& st, bool window, const std::string& form) {
    const fs::path home = fs::temp_directory_path() / ("quibex-bench-window-" + std::to_string(::getpid()) + form);
    fs::remove_all(home);
    fs::create_directories(home);
    if (const auto failed = show_memory::write_show(home, kSlots); !failed.empty()) {
        st.SkipWithError(failed.c_str());
        return false;
    }
    // The server first: its shared memory moves to a namespace of this process's own, where the
    // X server the window shares memory with must start too.
    sound_server::JackServer jack(/*real_time=*/true);
    const fs::path server_log = home / "jackd.txt";
    jack.log_to(server_log);
    xdisplay::Xvfb x(home);
    if (!x.ok() || !jack.start()) {
        st.SkipWithError("Xvfb or the real-time JACK server did not start");
        return false;
    }
    std::vector<std::string> env = jack.environment();
    env.push_back("PULSE_SERVER=unix:" + (home / "no-pulse-server").string());
    if (window) {
        for (const std::string& e : std::vector<std::string>{"QUIBEX_HEADLESS=0", "DISPLAY=" + x.name(),
                                                             "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                                             "XDG_RUNTIME_DIR=" + home.string()})
            env.push_back(e);
    }
    const char* other = std::getenv("QUIBEX_BENCH_PROGRAM");
    programtest::Program program(home, env, {}, other ? other : QUIBEX_BIN);
    const int web = program.listening_port("[quibex-web-api] listening on http://", 60s);
    bool ok = web > 0;
    // The slots, each holding a clip, drawn.
    if (ok && window)
        ok = xdisplay::wait_for_window(x.display(), xdisplay::TITLE, 120s) &&
             xdisplay::wait_for_page(x.root(), 180s, 25, 90) > 0;
    if (!ok) {
        st.SkipWithError(("the program did not come up: " + program.err()).c_str());
        return false;
    }
    std::this_thread::sleep_for(10s);
    const Figures rest = figures_of(program.pid());
    Listener listener(jack, "quibexlisten", "quibex");
    FloorTone floor_tone(jack);
    Listener floor(jack, "quibexfloorear", "quibexfloor");
    if (!listener.ok() || !floor_tone.ok() || !floor.ok()) {
        st.SkipWithError("the listeners could not join the program's ports or the floor's");
        return false;
    }
    const int64_t listened_from = now_ns();
    int refused = 0;

    const char* minutes_text = std::getenv("QUIBEX_BENCH_MINUTES");
    const double minutes = minutes_text ? std::atof(minutes_text) : 1.0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double, std::ratio<60>>(minutes);
    Figures peak;
    const auto began = std::chrono::steady_clock::now();
    for (int n = 0; std::chrono::steady_clock::now() < until && program.wait_exit(0s) == -1; ++n) {
        // A real-time server on a starved machine may end itself: what it said is the figure.
        if (jack.ended_by_itself()) {
            std::ifstream in(server_log);
            const std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const long secs = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count();
            std::fprintf(stderr, "%s: the JACK server ended by itself after %ld s; it said:\n%s\n", form.c_str(), secs,
                         said.substr(said.size() > 3000 ? said.size() - 3000 : 0).c_str());
            st.counters[form + "_server_ended_after_s"] = static_cast<double>(secs);
            break;
        }
        char ref[16];
        std::snprintf(ref, sizeof ref, "ID:%03d", n % kSlots + 1);
        const auto answer =
            testhttp::exchange(static_cast<std::uint16_t>(web), "POST", std::string("/api/v1/trigger/") + ref, {}, {}, 5s);
        if (!answer || answer->body.find("\"ok\":true") == std::string::npos) ++refused;
        if (n % 5 == 0) {
            const Figures now = figures_of(program.pid());
            if (n % 150 == 0)  // every 30 s, as the run goes
                std::fprintf(stderr,
                             "%s %d s: anonymous %.0f MB, locked %.0f MB, window %.0f MB, longest silence %.0f ms, "
                             "silences over 50 ms %d (the floor's: longest %.0f ms, %d over 50 ms), refused %d\n",
                             form.c_str(), n / 5, now.anon_mb, now.locked_mb, now.window_rss_mb, listener.longest_ms(),
                             listener.over_50ms(), floor.longest_ms(), floor.over_50ms(), refused);
            peak.anon_mb = std::max(peak.anon_mb, now.anon_mb);
            peak.locked_mb = std::max(peak.locked_mb, now.locked_mb);
            peak.window_rss_mb = std::max(peak.window_rss_mb, now.window_rss_mb);
        }
        // Past 1 GB the program is running away: ended before the system must.
        if (proc_figure(program.pid(), "status", "VmRSS:") > 1024 * 1024) {
            program.signal(SIGKILL);
            st.counters[form + "_ran_away"] = 1;
            break;
        }
        std::this_thread::sleep_for(200ms);
    }
    listener.stop_listening();
    floor.stop_listening();
    const Figures end = figures_of(program.pid());
    std::fprintf(stderr, "%s: the program's silences over 50 ms: %s\n%s: the floor's: %s\n", form.c_str(),
                 listener.kept(listened_from).c_str(), form.c_str(), floor.kept(listened_from).c_str());
    st.counters[form + "_heard"] = listener.heard() ? 1 : 0;
    st.counters[form + "_longest_silence_ms"] = listener.longest_ms();
    st.counters[form + "_silences_over_50ms"] = listener.over_50ms();
    st.counters[form + "_floor_longest_silence_ms"] = floor.longest_ms();
    st.counters[form + "_floor_silences_over_50ms"] = floor.over_50ms();
    st.counters[form + "_triggers_not_ok"] = refused;
    st.counters[form + "_rest_anon_mb"] = rest.anon_mb;
    st.counters[form + "_rest_locked_mb"] = rest.locked_mb;
    st.counters[form + "_rest_vmlck_mb"] = rest.vm_locked_mb;
    st.counters[form + "_rest_threads"] = rest.threads;
    st.counters[form + "_end_anon_mb"] = end.anon_mb;
    st.counters[form + "_end_locked_mb"] = end.locked_mb;
    st.counters[form + "_end_vmlck_mb"] = end.vm_locked_mb;
    st.counters[form + "_end_threads"] = end.threads;
    st.counters[form + "_peak_anon_mb"] = peak.anon_mb;
    st.counters[form + "_peak_locked_mb"] = peak.locked_mb;
    if (window) {
        st.counters[form + "_rest_window_rss_mb"] = rest.window_rss_mb;
        st.counters[form + "_end_window_rss_mb"] = end.window_rss_mb;
        st.counters[form + "_peak_window_rss_mb"] = peak.window_rss_mb;
    }
    program.signal(SIGTERM);
    (void)program.wait_exit(60s);
    // What the program said of its audio stream (a stream the server stopped asking for audio
    // keeps the voices fired meanwhile) and of files that did not answer in time.
    std::istringstream lines(program.err());
    for (std::string line; std::getline(lines, line);)
        if (line.find("audio stream") != std::string::npos || line.find("Jack") != std::string::npos ||
            line.find("silence") != std::string::npos || line.find("did not answer") != std::string::npos)
            std::fprintf(stderr, "%s: %s\n", form.c_str(), line.c_str());
    fs::remove_all(home);
    return true;
}

void BM_WindowUnderARealTimeJackServer(benchmark::State& st) {
    // The listener's writes to a server that has gone fail; they must not end the bench.
    ::signal(SIGPIPE, SIG_IGN);
    const char* forms_text = std::getenv("QUIBEX_BENCH_FORMS");
    const std::string forms = forms_text ? forms_text : "window,headless";
    for (auto _ : st) {
        if (forms.find("window") != std::string::npos && !measure(st, true, "window")) return;
        if (forms.find("headless") != std::string::npos && !measure(st, false, "headless")) return;
    }
}
BENCHMARK(BM_WindowUnderARealTimeJackServer)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
