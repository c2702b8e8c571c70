// Playback on a busy machine. Two benches:
// - BM_ToneUnderCpuLoad: a tone file played by a mixer straight on the PulseAudio path (a
//   private server with a null sink, the automatic buffer) while busy processes keep every CPU
//   this process may run on taken twice over; the sink's monitor is recorded.
//   QUIBEX_LOAD_BENCH_BUFFER_MS plays with a fixed buffer instead, and QUIBEX_LOAD_BENCH_PAPLAY=1
//   has the server's own player play the file, to compare.
// - BM_ShowUnderLoad/jack and /pulse: a show as the program plays it (its state, its engine pass
//   every 16 ms, its start and file pools) with a protected 10 s looped clip and a long file
//   playing together, on a private real-time JACK server (the dummy driver, recorded by a
//   client of its own) and on a private PulseAudio server's null sink with the automatic buffer
//   (its monitor recorded), while busy processes (two per CPU, at least 16) and a loop writing
//   512 MiB to a file on the same disk and flushing it (as `dd ... conv=fdatasync`) run beside
//   it. The loop plays on the left channel only and the long file on the right only, so that
//   each is heard on its own. On PulseAudio the server's own player (`paplay`) plays the same
//   long file on a second null sink at the same time, recorded the same way: its gaps are the
//   floor the show is held to (paplay_* counters).
// - BM_PulseLatency: trigger-to-sound and stop-to-silence on the PulseAudio path, read off the
//   recorded monitor, before and after the server has fallen behind once (see there).
// Counted: the silent gaps in the recording (5 ms and longer per channel on JACK, 10 ms and
// longer on PulseAudio, between the first and last sound), their total and the longest; the
// underruns of the mixer (a reader that fell behind); on JACK the server's xruns, the periods
// in which it gave up waiting on the program's client (it logs each) and those the recording
// client was not run for (what played then went unrecorded); and the lines saying a playing
// clip's file did not answer (every file here is in the page cache, so each such line is a
// reader taken for stalled storage). The short forms play 3 s; QUIBEX_LOAD_BENCH_SECS sets a
// longer run (600 for the ten minutes the figure is taken over, by hand). The busy processes
// are sized from the CPUs this process may run on, so a run under `taskset` loads only those
// (QUIBEX_LOAD_BENCH_BUSY sets their number); QUIBEX_LOAD_BENCH_LOAD=0 runs the show without
// them or the disk writer (what the machine gives on its own, to compare), and
// QUIBEX_LOAD_BENCH_BUFFER_MS plays the PulseAudio show with that audio buffer setting.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <jack/jack.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixtures.hpp"
#include "bench_load.hpp"
#include "database_fixtures.hpp"
#include "quibex_core/audio_backend/output_stream.hpp"
#include "quibex_core/audio_backend/rtaudio_host.hpp"
#include "quibex_core/playback/sink.hpp"
#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/clip_start.hpp"
#include "support/sound_server.hpp"

namespace {

using namespace std::chrono_literals;
namespace ab = quibex_core::audio_backend;
namespace pb = quibex_core::playback;

double env_number(const char* name, double fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::atof(v) : fallback;
}

// The CPUs this process may run on (a run under `taskset` has fewer than the machine).
unsigned allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
    return std::max(1u, std::thread::hardware_concurrency());
}

using bench_load::CpuHogs;
using bench_load::end_with_parent;

struct Gaps {
    size_t count = 0;
    double silent_ms = 0.0;
    double longest_ms = 0.0;
};

// Silent stretches of 5 ms or more between the first and last sound of a recording.
Gaps gaps_in(const std::vector<float>& s, unsigned rate) {
    Gaps g;
    size_t first = 0, last = s.size();
    while (first < s.size() && std::fabs(s[first]) < 1e-4f) ++first;
    while (last > first && std::fabs(s[last - 1]) < 1e-4f) --last;
    const size_t least = rate / 200;
    size_t run = 0;
    auto close = [&] {
        if (run >= least) {
            ++g.count;
            const double ms = 1000.0 * double(run) / rate;
            g.silent_ms += ms;
            g.longest_ms = std::max(g.longest_ms, ms);
        }
        run = 0;
    };
    for (size_t i = first; i < last; ++i) {
        // A sine crosses zero: silence is a stretch of near-zero samples longer than a crossing.
        if (std::fabs(s[i]) < 1e-4f) ++run;
        else close();
    }
    close();
    return g;
}

// The null sink can hold its streams up for a second or more as a recorder joins its monitor
// (the stream then stops asking for audio, and is taken for failing until it asks again): that
// is waited out before anything is played, so that it is not counted as a gap.
void settle_after_recorder_joined(const ab::OutputStream& stream) {
    std::this_thread::sleep_for(1500ms);
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (stream.health().state == ab::StreamHealth::State::Failed && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
}

// A private PulseAudio server with the null sink "t", made this process's server; none (the
// bench skipped with the reason) when it cannot be had.
std::unique_ptr<sound_server::PulseServer> private_pulse(benchmark::State& state,
                                                       const std::vector<std::string>& sinks = {"t"}) {
    if (!sound_server::PulseServer::installed()) {
        state.SkipWithError("PulseAudio is not installed");
        return nullptr;
    }
    auto server = std::make_unique<sound_server::PulseServer>();
    if (!server->start(sinks)) {
        state.SkipWithError("no private PulseAudio server could be started");
        return nullptr;
    }
    ::setenv("PULSE_SERVER", server->address().c_str(), 1);
    return server;
}

void BM_ToneUnderCpuLoad(benchmark::State& state) {
    const auto pulse = private_pulse(state);
    if (!pulse) return;
    sound_server::PulseServer& server = *pulse;
    const double secs = env_number("QUIBEX_LOAD_BENCH_SECS", 3.0);
    const auto buffer_ms = static_cast<uint32_t>(env_number("QUIBEX_LOAD_BENCH_BUFFER_MS", 0.0));
    dbtest::TempDir dir;
    const unsigned file_rate = 44100;
    std::vector<float> tone;
    for (size_t i = 0; i < size_t((secs + 1.0) * file_rate); ++i) {
        const float v = 0.5f * float(std::sin(2.0 * std::numbers::pi * 440.0 * double(i) / file_rate));
        tone.push_back(v);
        tone.push_back(v);
    }
    const std::string path = (dir.path() / "tone.wav").string();
    audio_fixtures::write_wav_f32(path, 2, file_rate, tone);

    Gaps total;
    uint64_t underruns = 0;
    for (auto _ : state) {
        std::unique_ptr<ab::AudioHost> host = ab::make_rtaudio_host(ab::RtApi::Pulse);
        auto stream = ab::open_default_stream(*host, buffer_ms);
        if (!stream || !*stream) {
            state.SkipWithError("the null sink could not be opened");
            return;
        }
        const pb::Mixer& mixer = (*stream)->mixer();
        sound_server::PulseServer::Recording rec(server, "t", "capture");
        rec.wait_for(rec.rate() / 10, 10s);
        settle_after_recorder_joined(**stream);
        const size_t from = rec.written();
        Gaps g;
        if (std::getenv("QUIBEX_LOAD_BENCH_PAPLAY")) {
            // The same file played by the sound server's own player, for comparison.
            CpuHogs hogs(2 * allowed_cpus());
            const pid_t pid = sound_server::PulseServer::spawn({"/usr/bin/paplay", "-d", "t", path},
                                                               {"PULSE_SERVER=" + server.address()},
                                                               server.dir() / "paplay.log");
            std::this_thread::sleep_for(std::chrono::duration<double>(secs));
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        } else {
            CpuHogs hogs(2 * allowed_cpus());
            auto player = pb::VolumeControlledPlayer::connect_new_with_meter(mixer, std::make_shared<pb::MeterState>());
            player->set_volume(1.0f);
            player->volume()->store(1.0f);
            if (!player->append_file(path, 1.0f, 1.0f)) {
                state.SkipWithError("the tone could not be queued");
                return;
            }
            player->play();
            std::this_thread::sleep_for(std::chrono::duration<double>(secs));
            player->stop();
        }
        std::this_thread::sleep_for(300ms);
        g = gaps_in(rec.samples(from), rec.rate());
        total.count += g.count;
        total.silent_ms += g.silent_ms;
        total.longest_ms = std::max(total.longest_ms, g.longest_ms);
        underruns += mixer.underruns();
    }
    state.counters["gaps"] = double(total.count);
    state.counters["silent_ms"] = total.silent_ms;
    state.counters["longest_gap_ms"] = total.longest_ms;
    state.counters["underruns"] = double(underruns);
}
BENCHMARK(BM_ToneUnderCpuLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();


// A process that writes a large file in the bench's folder over and over, as `dd if=/dev/zero
// of=<file> bs=1M count=512 conv=fdatasync` run in a loop: each round makes the file anew,
// writes 512 MiB of zeros in 1 MiB pieces and flushes it to disk at the end. The file goes
// when the hog is ended.
class DiskHog {
public:
    static constexpr size_t kChunk = size_t{1} << 20;
    static constexpr size_t kChunks = 512;

    explicit DiskHog(std::filesystem::path path) : path_(std::move(path)), chunk_(kChunk, 0) {
        const pid_t parent = ::getpid();
        pid_ = ::fork();
        if (pid_ != 0) return;
        end_with_parent(parent);
        for (;;) {
            const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd < 0) ::_exit(1);
            for (size_t i = 0; i < kChunks; ++i)
                if (::write(fd, chunk_.data(), kChunk) < 0) ::_exit(1);
            ::fdatasync(fd);
            ::close(fd);
        }
    }
    ~DiskHog() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        std::error_code ec;
        std::filesystem::remove(path_, ec);
    }
    DiskHog(const DiskHog&) = delete;
    DiskHog& operator=(const DiskHog&) = delete;

private:
    std::filesystem::path path_;
    std::vector<char> chunk_;
    pid_t pid_ = -1;
};

// Silent stretches of `least_ms` (5 ms unless said) or more of one channel, fed block by block:
// counted only between sounds, so the silence before the first sound and after the last is not
// a gap. Allocates nothing (it is fed from a JACK process callback).
class GapCounter {
public:
    explicit GapCounter(unsigned rate, unsigned least_ms = 5) : rate_(rate), least_(size_t(rate) * least_ms / 1000) {}
    void feed(const float* s, size_t frames, size_t stride) {
        for (size_t i = 0; i < frames; ++i, ++at_) {
            // A sine crosses zero: silence is a stretch of near-zero samples longer than a crossing.
            if (std::fabs(s[i * stride]) < 1e-4f) {
                ++run_;
                continue;
            }
            if (heard_ && run_ >= least_) {
                if (count_ < kKept) kept_[count_] = {at_ - run_, run_};
                ++count_;
                silent_frames_ += run_;
                longest_frames_ = std::max(longest_frames_, run_);
            }
            if (!heard_) at_ = 0;
            heard_ = true;
            run_ = 0;
        }
    }
    // Says where the first gaps were (seconds after the first sound) and how long, so that a
    // long run's gaps can be set beside what else the machine logged then.
    void tell(const char* what) const {
        for (size_t i = 0; i < std::min(count_, kKept); ++i)
            std::fprintf(stderr, "[bench] %s: a gap at %.3f s of %.1f ms\n", what, double(kept_[i].first) / rate_,
                         1000.0 * double(kept_[i].second) / rate_);
    }
    Gaps gaps() const {
        return {count_, 1000.0 * double(silent_frames_) / rate_, 1000.0 * double(longest_frames_) / rate_};
    }
    bool heard() const { return heard_; }

private:
    unsigned rate_;
    size_t least_;
    bool heard_ = false;
    size_t run_ = 0;
    size_t count_ = 0;
    size_t silent_frames_ = 0;
    size_t longest_frames_ = 0;
    size_t at_ = 0;  // frames fed, counted from the first sound
    static constexpr size_t kKept = 32;
    std::array<std::pair<size_t, size_t>, kKept> kept_{};
};

constexpr const char* kChannelNames[2] = {"loop", "long file"};

// On PulseAudio a gap is a silent stretch of 10 ms or more (a period of the show's stream).
constexpr unsigned kPulseGapMs = 10;

// What a run heard, per channel (0: the loop, 1: the long file).
struct Heard {
    std::array<Gaps, 2> gaps;
    std::array<bool, 2> sound{};
    uint64_t xruns = 0;
    bool recorder_lost = false;  // the recording stopped before the end (JACK shut its client down)
    uint64_t unrecorded_periods = 0;  // JACK: stretches the recording client was not run for
    double unrecorded_ms = 0.0;
};

// A client of a JACK server with two input ports, connected to the first two output ports of
// another client, that counts the gaps of each port while `measuring` and the server's xruns.
class JackRecorder {
public:
    explicit JackRecorder(const sound_server::JackServer& server) : client_(server.open_client("quibexrec")) {
        if (!client_) return;
        rate_ = jack_get_sample_rate(client_);
        counters_ = {GapCounter(rate_), GapCounter(rate_)};
        for (size_t i = 0; i < ports_.size(); ++i)
            ports_[i] = jack_port_register(client_, ("in_" + std::to_string(i + 1)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsInput, 0);
        jack_set_process_callback(client_, &JackRecorder::process, this);
        jack_set_xrun_callback(client_, &JackRecorder::xrun, this);
        jack_on_shutdown(client_, &JackRecorder::shut_down, this);
        if (jack_activate(client_) != 0) close();
    }
    ~JackRecorder() { close(); }
    JackRecorder(const JackRecorder&) = delete;
    JackRecorder& operator=(const JackRecorder&) = delete;

    bool ok() const { return client_ != nullptr; }
    bool connect_from(const std::string& source, std::chrono::milliseconds bound) {
        return client_ && sound_server::connect_outputs(client_, ports_, source, bound);
    }
    void measure(bool on) { measuring_.store(on); }
    bool heard_both() const { return heard_[0].load() && heard_[1].load(); }
    uint64_t xruns() const { return xruns_.load(); }
    // Ends the client (its process thread with it) and gives what it counted.
    Heard finish() {
        close();
        Heard h;
        for (size_t c = 0; c < 2; ++c) {
            h.gaps[c] = counters_[c].gaps();
            h.sound[c] = counters_[c].heard();
            counters_[c].tell(kChannelNames[c]);
        }
        h.xruns = xruns_.load();
        h.recorder_lost = shut_down_.load();
        h.unrecorded_periods = missed_cycles_.load();
        h.unrecorded_ms = 1000.0 * double(missed_frames_.load()) / rate_;
        return h;
    }

private:
    static int process(jack_nframes_t frames, void* arg) {
        auto* self = static_cast<JackRecorder*>(arg);
        const bool measuring = self->measuring_.load(std::memory_order_relaxed);
        // Periods this client was not run for (the server gave up waiting on a client before it
        // in the chain): what the output played then was not recorded.
        // The server's frame time may also step back after an xrun: only a step forward past
        // this period is a stretch missed.
        const jack_nframes_t at = jack_last_frame_time(self->client_);
        const auto step = static_cast<int32_t>(at - self->last_at_);
        if (measuring && self->ran_ && step > static_cast<int32_t>(frames)) {
            self->missed_cycles_.fetch_add(1, std::memory_order_relaxed);
            self->missed_frames_.fetch_add(uint64_t(step) - frames, std::memory_order_relaxed);
        }
        self->ran_ = true;
        self->last_at_ = at;
        for (size_t p = 0; p < self->ports_.size(); ++p) {
            const auto* in = static_cast<const float*>(jack_port_get_buffer(self->ports_[p], frames));
            if (measuring) {
                self->counters_[p].feed(in, frames, 1);
                if (self->counters_[p].heard()) self->heard_[p].store(true, std::memory_order_relaxed);
            }
        }
        return 0;
    }
    // The server shut this client down: it records nothing more, so the run counts for nothing.
    static void shut_down(void* arg) { static_cast<JackRecorder*>(arg)->shut_down_.store(true); }
    static int xrun(void* arg) {
        auto* self = static_cast<JackRecorder*>(arg);
        if (self->measuring_.load(std::memory_order_relaxed)) self->xruns_.fetch_add(1);
        return 0;
    }
    void close() {
        if (!client_) return;
        jack_client_close(client_);
        client_ = nullptr;
    }

    jack_client_t* client_ = nullptr;
    unsigned rate_ = 48000;
    std::array<jack_port_t*, 2> ports_{};
    std::array<GapCounter, 2> counters_{GapCounter(48000), GapCounter(48000)};
    std::array<std::atomic<bool>, 2> heard_{};
    std::atomic<bool> measuring_{false};
    std::atomic<uint64_t> xruns_{0};
    std::atomic<bool> shut_down_{false};
    bool ran_ = false;
    jack_nframes_t last_at_ = 0;
    std::atomic<uint64_t> missed_cycles_{0};
    std::atomic<uint64_t> missed_frames_{0};
};

// The gaps of each channel of a stereo recording of 32-bit floats, read in pieces.
Heard gaps_in_file(const std::filesystem::path& path, size_t from_frame, unsigned rate, unsigned least_ms = 5,
                   const std::string& who = "") {
    Heard h;
    std::array<GapCounter, 2> counters{GapCounter(rate, least_ms), GapCounter(rate, least_ms)};
    std::ifstream in(path, std::ios::binary);
    in.seekg(std::streamoff(from_frame * 2 * sizeof(float)));
    std::vector<float> block(2 * 48000);
    while (in) {
        in.read(reinterpret_cast<char*>(block.data()), std::streamsize(block.size() * sizeof(float)));
        const size_t frames = size_t(in.gcount()) / (2 * sizeof(float));
        if (frames == 0) break;
        for (size_t c = 0; c < 2; ++c) counters[c].feed(block.data() + c, frames, 2);
    }
    for (size_t c = 0; c < 2; ++c) {
        h.gaps[c] = counters[c].gaps();
        h.sound[c] = counters[c].heard();
        counters[c].tell((who + kChannelNames[c]).c_str());
    }
    return h;
}

// Writes a file's lines to standard error, each after `prefix`; the number of them holding
// `counted`.
size_t pass_on(const std::filesystem::path& path, const std::string& prefix, const std::string& counted) {
    std::ifstream in(path);
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
        std::fprintf(stderr, "%s%s\n", prefix.c_str(), line.c_str());
        if (line.find(counted) != std::string::npos) ++n;
    }
    return n;
}

// Standard error goes to a file while this lives; then the lines are passed on as they were
// and those saying a playing clip's file did not answer are counted.
class StderrCapture {
public:
    explicit StderrCapture(std::filesystem::path path) : path_(std::move(path)) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 2);
            ::close(fd);
        }
    }
    ~StderrCapture() { end(); }
    size_t end() {
        if (saved_ < 0) return verdicts_;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
        std::ifstream in(path_);
        for (std::string line; std::getline(in, line);) {
            if (line.find("file did not answer within") != std::string::npos) ++verdicts_;
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        return verdicts_;
    }

private:
    std::filesystem::path path_;
    int saved_ = -1;
    size_t verdicts_ = 0;
};

// A stereo sine with its sound in one channel only, 16-bit at 48 kHz (a ten-minute file is
// 110 MB so). Whole cycles per second, so a loop of whole seconds joins without a click.
void write_side_tone(const std::string& path, size_t channel, double hz, double secs) {
    const unsigned rate = 48000;
    std::vector<int16_t> s(size_t(secs * rate) * 2, 0);
    for (size_t i = 0; i < s.size() / 2; ++i)
        s[i * 2 + channel] = int16_t(16000.0 * std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
    audio_fixtures::write_wav_i16(path, 2, rate, s);
}

namespace qs = quibex_core::state;
namespace qb = quibex_core::button;

// The program's show with two slots: a protected loop of a 10 s clip (left channel) and a
// long file (right channel), started and served as the program does (its pools, an engine
// pass every 16 ms).
class LoadShow {
public:
    // `buffer_ms`: the user's audio buffer setting (0: the automatic buffer).
    bool open(const std::filesystem::path& home, std::shared_ptr<ab::AudioHost> host, double secs,
              uint32_t buffer_ms = 0) {
        std::filesystem::create_directories(home);
        loop_ = (home / "bed.wav").string();
        long_ = (home / "long.wav").string();
        write_side_tone(loop_, 0, 440.0, 10.0);
        write_side_tone(long_, 1, 550.0, secs + 10.0);
        auto r = quibex_core::database::AppDatabase::open_with_recovery(home / "quibex.db");
        if (!r.ok()) return false;
        auto db = std::move(*r.db);
        if (!db.set_app_data_dir(home).ok()) return false;
        if (buffer_ms > 0) {
            auto settings = db.load_global_settings();
            settings.audio_buffer_ms = buffer_ms;
            if (!db.save_global_settings(settings).ok()) return false;
        }
        qb::SessionData session;
        qb::ButtonData bed;
        bed.name = "Bed";
        bed.file_path = loop_;
        bed.protected_from_stop_all = true;
        qb::LoopBlock loop;
        loop.id = "L1";
        loop.start_secs = 0.0f;
        loop.end_secs = 10.0f;
        qb::ClipPlaybackEditor ed;
        ed.loop_blocks.push_back(loop);
        bed.editor_metadata = ed;
        session.buttons.push_back(bed);
        qb::ButtonData track;
        track.name = "Long";
        track.file_path = long_;
        session.buttons.push_back(track);
        auto id = db.create_project("Show");
        if (!id.ok() || !db.set_active_project_id(id.value()).ok() || !db.save_project(id.value(), session).ok())
            return false;
        qs::StateServices services;
        services.host = std::move(host);
        services.clock = std::make_shared<qs::SystemClock>();
        services.runner = std::make_shared<qs::PooledActionRunner>();
        auto starts = std::make_shared<qs::PooledStartRunner>();
        services.starts = starts;
        handle_ = qs::StateHandle(qs::AppState::init(std::move(db), std::nullopt, std::move(services)));
        starts->attach(handle_);
        {
            auto g = handle_.lock();
            g->debounce_ms = 0;
            if (!g->main_stream || !*g->main_stream) return false;
        }
        engine_ = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            while (!stop_.load()) {
                handle_.lock()->tick_playback();
                next += 16ms;
                std::this_thread::sleep_until(next);
            }
        });
        return true;
    }
    ~LoadShow() {
        stop_.store(true);
        if (engine_.joinable()) engine_.join();
        if (handle_) {
            handle_.lock()->session_finalized = true;
            handle_ = {};
        }
    }
    // Waits (boundedly) until the output asks for audio.
    bool wait_until_heard(std::chrono::milliseconds bound) {
        const auto until = std::chrono::steady_clock::now() + bound;
        while (handle_.lock()->route_unheard(0)) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    void play_both() {
        auto g = handle_.lock();
        g->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
        g->play_or_stop_with_source_inner(1, qs::TriggerSource::Ui, 0);
    }
    const std::string& long_path() const { return long_; }
    void trigger(size_t slot) { handle_.lock()->play_or_stop_with_source_inner(slot, qs::TriggerSource::Ui, 0); }
    // The slot's stop (its fade, none here), the other slot playing on.
    void stop(size_t slot) { handle_.lock()->stop_button(slot, qs::TriggerSource::Ui); }
    void stop_both() {
        auto g = handle_.lock();
        for (auto& c : g->cart_a)
            if (c.state.sink) c.state.sink->stop();
    }

    uint64_t underruns() {
        auto g = handle_.lock();
        return g->main_stream && *g->main_stream ? (*g->main_stream)->mixer().underruns() : 0;
    }

private:
    std::string loop_, long_;
    qs::StateHandle handle_;
    std::thread engine_;
    std::atomic<bool> stop_{false};
};

void report(benchmark::State& state, bool jack, const Heard& h, uint64_t underruns, size_t verdicts,
            unsigned cpus, unsigned busy) {
    const char* names[2] = {"loop", "long"};
    for (size_t c = 0; c < 2; ++c) {
        const std::string n = names[c];
        state.counters[n + "_gaps"] = double(h.gaps[c].count);
        state.counters[n + "_silent_ms"] = h.gaps[c].silent_ms;
        state.counters[n + "_longest_ms"] = h.gaps[c].longest_ms;
    }
    if (jack) {
        state.counters["xruns"] = double(h.xruns);
        state.counters["unrecorded_periods"] = double(h.unrecorded_periods);
        state.counters["unrecorded_ms"] = h.unrecorded_ms;
    }
    state.counters["underruns"] = double(underruns);
    state.counters["verdicts"] = double(verdicts);
    state.counters["cpus"] = double(cpus);
    state.counters["busy_processes"] = double(busy);
    if (h.recorder_lost) state.SkipWithError("the JACK server shut the recording client down");
    else if (!h.sound[0] || !h.sound[1]) state.SkipWithError("the loop or the long file was never heard");
}

void BM_ShowUnderLoad(benchmark::State& state, bool jack) {
    const double secs = env_number("QUIBEX_LOAD_BENCH_SECS", 3.0);
    const unsigned cpus = allowed_cpus();
    const bool load = env_number("QUIBEX_LOAD_BENCH_LOAD", 1.0) != 0.0;
    // Busy processes: two per CPU, at least 16 (as on a six-CPU machine that is overloaded).
    const auto busy = static_cast<unsigned>(env_number("QUIBEX_LOAD_BENCH_BUSY", std::max(16u, 2 * cpus)));
    // The user's audio buffer setting for the PulseAudio show (0: the automatic buffer).
    const auto buffer_ms = static_cast<uint32_t>(env_number("QUIBEX_LOAD_BENCH_BUFFER_MS", 0.0));
    // As in the program: a write to a sound server that has gone is an error, not the end.
    ::signal(SIGPIPE, SIG_IGN);
    dbtest::TempDir dir;
    for (auto _ : state) {
        if (jack) {
            if (!sound_server::JackServer::installed()) {
                state.SkipWithError("JACK is not installed");
                return;
            }
            // Real time, as on a live machine: the server's and the program's audio threads
            // run above the busy processes, as they do there.
            sound_server::JackServer server(true);
            // Its lines (a client it shut down, the xruns it saw) are passed on with the bench's.
            server.log_to(dir.path() / "jackd.log");
            if (!server.start()) {
                state.SkipWithError("no private JACK server could be started");
                return;
            }
            ::setenv("JACK_DEFAULT_SERVER", server.name().c_str(), 1);
            ::setenv("JACK_NO_START_SERVER", "1", 1);
            ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
            JackRecorder rec(server);
            if (!rec.ok()) {
                state.SkipWithError("the recording client could not join the JACK server");
                return;
            }
            StderrCapture log(dir.path() / "jack-stderr.log");
            Heard h;
            uint64_t underruns = 0;
            {
                LoadShow show;
                if (!show.open(dir.path() / "jack", ab::make_rtaudio_host(ab::RtApi::Jack), secs)) {
                    state.SkipWithError("the show could not open the JACK output");
                    return;
                }
                if (!rec.connect_from("quibex", 10s) || !show.wait_until_heard(10s)) {
                    state.SkipWithError("the show's JACK output was not reached");
                    return;
                }
                std::optional<CpuHogs> hogs;
                std::optional<DiskHog> disk;
                if (load) {
                    hogs.emplace(busy);
                    disk.emplace(dir.path() / "disk-hog.bin");
                }
                rec.measure(true);
                show.play_both();
                const auto heard_by = std::chrono::steady_clock::now() + 10s;
                while (!rec.heard_both() && std::chrono::steady_clock::now() < heard_by) std::this_thread::sleep_for(10ms);
                std::this_thread::sleep_for(std::chrono::duration<double>(secs));
                rec.measure(false);
                underruns = show.underruns();
                h = rec.finish();
                show.stop_both();
            }
            report(state, jack, h, underruns, log.end(), cpus, load ? busy : 0);
            server.stop(SIGTERM);
            // The periods in which the server gave up waiting on the program's client (the
            // output then played what its port held, late).
            state.counters["late_periods"] = double(pass_on(dir.path() / "jackd.log", "jackd: ", "timed out"));
        } else {
            // The show plays on the sink "t"; the server's own player plays the long file on
            // the sink "ref" beside it, under the same load: what the server itself keeps going
            // is the floor the show is held to.
            const auto pulse = private_pulse(state, {"t", "ref"});
            if (!pulse) return;
            sound_server::PulseServer& server = *pulse;
            if (server.pactl({"set-default-sink", "t"}) != 0) {
                state.SkipWithError("the show's sink could not be made the default");
                return;
            }
            StderrCapture log(dir.path() / "pulse-stderr.log");
            Heard h, beside;
            uint64_t underruns = 0;
            {
                // The recorders join first: a null sink holds its streams up for a moment as a
                // recorder joins its monitor, which is not to be counted as a gap.
                sound_server::PulseServer::Recording rec(server, "t", "show", 2);
                sound_server::PulseServer::Recording ref(server, "ref", "paplay", 2);
                rec.wait_for(rec.rate() / 10, 10s);
                ref.wait_for(ref.rate() / 10, 10s);
                LoadShow show;
                if (!show.open(dir.path() / "pulse", ab::make_rtaudio_host(ab::RtApi::Pulse), secs, buffer_ms)) {
                    state.SkipWithError("the show could not open the null sink");
                    return;
                }
                if (!show.wait_until_heard(10s)) {
                    state.SkipWithError("the null sink did not ask for audio");
                    return;
                }
                const size_t from = rec.written() / 2;
                const size_t ref_from = ref.written() / 2;
                {
                    std::optional<CpuHogs> hogs;
                    std::optional<DiskHog> disk;
                    if (load) {
                        hogs.emplace(busy);
                        disk.emplace(dir.path() / "disk-hog.bin");
                    }
                    const pid_t paplay = sound_server::PulseServer::spawn(
                        {"/usr/bin/paplay", "-d", "ref", show.long_path()}, {"PULSE_SERVER=" + server.address()},
                        server.dir() / "paplay.log");
                    show.play_both();
                    std::this_thread::sleep_for(std::chrono::duration<double>(secs + 0.5));
                    underruns = show.underruns();
                    if (paplay > 0) {
                        ::kill(paplay, SIGTERM);
                        ::waitpid(paplay, nullptr, 0);
                    }
                }
                rec.finish();
                ref.finish();
                h = gaps_in_file(rec.path(), from, rec.rate(), kPulseGapMs, "program ");
                beside = gaps_in_file(ref.path(), ref_from, ref.rate(), kPulseGapMs, "paplay ");
                show.stop_both();
            }
            report(state, jack, h, underruns, log.end(), cpus, load ? busy : 0);
            state.counters["paplay_gaps"] = double(beside.gaps[1].count);
            state.counters["paplay_silent_ms"] = beside.gaps[1].silent_ms;
            state.counters["paplay_longest_ms"] = beside.gaps[1].longest_ms;
            if (!beside.sound[1]) state.SkipWithError("paplay was never heard");
        }
    }
}
// Trigger-to-sound and stop-to-silence on the PulseAudio path with the automatic buffer, the
// machine otherwise idle: the show of BM_ShowUnderLoad on a private server's null sink, its
// monitor recorded. Each round starts the long file (right channel), lets it play a second and
// stops it; the latency is read off the recording (from where it stood at the call to the first
// or last sound), so it is what a listener hears, the recorder's own latency included. Then the
// server is held up once (SIGSTOP for 600 ms, as a starved server) so that it has fallen behind
// and is given seconds ahead, and the same is measured again: a start while the long file
// plays (the loop, left channel), its stop while the long file plays on, the stop of both, and
// a start after silence (grown_*). A start and a stop of the loop while the long file plays are
// measured before too (start_while_playing_ms, stop_while_playing_ms).
void BM_PulseLatency(benchmark::State& state) {
    const auto pulse = private_pulse(state, {"t"});
    if (!pulse) return;
    sound_server::PulseServer& server = *pulse;
    ::signal(SIGPIPE, SIG_IGN);
    dbtest::TempDir dir;
    const auto rounds = static_cast<size_t>(env_number("QUIBEX_LATENCY_BENCH_ROUNDS", 5));
    for (auto _ : state) {
        sound_server::PulseServer::Recording rec(server, "t", "latency", 2);
        rec.wait_for(rec.rate() / 10, 10s);
        LoadShow show;
        if (!show.open(dir.path() / "latency", ab::make_rtaudio_host(ab::RtApi::Pulse), 120.0)) {
            state.SkipWithError("the show could not open the null sink");
            return;
        }
        if (!show.wait_until_heard(10s)) {
            state.SkipWithError("the null sink did not ask for audio");
            return;
        }
        const double rate = rec.rate();
        // Where the recording stands now, in frames.
        auto now_at = [&] { return rec.written() / 2; };
        auto wait_recorded = [&](size_t from, double secs) { rec.wait_for(2 * (from + size_t(secs * rate)), 30s); };
        // Seconds from frame `from` to the first sound on channel `ch` (negative: none in 10 s).
        auto to_first_sound = [&](size_t from, size_t ch) {
            const auto until = std::chrono::steady_clock::now() + 10s;
            while (std::chrono::steady_clock::now() < until) {
                const auto s = rec.samples(2 * from);
                for (size_t i = ch; i < s.size(); i += 2)
                    if (std::fabs(s[i]) >= 1e-4f) return double(i / 2) / rate;
                std::this_thread::sleep_for(10ms);
            }
            return -1.0;
        };
        // Seconds from frame `from` to the last sound on channel `ch` (either: 2), read 3 s on.
        auto to_last_sound = [&](size_t from, size_t ch = 2) {
            wait_recorded(from, 3.0);
            const auto s = rec.samples(2 * from);
            size_t last = 0;
            for (size_t i = 0; i < s.size(); ++i)
                if ((ch == 2 || i % 2 == ch) && std::fabs(s[i]) >= 1e-4f) last = i / 2;
            return double(last) / rate;
        };
        double start_sum = 0, start_max = 0, stop_sum = 0, stop_max = 0;
        for (size_t r = 0; r < rounds; ++r) {
            const size_t at = now_at();
            show.trigger(1);
            const double start = to_first_sound(at, 1);
            wait_recorded(now_at(), 1.0);
            const size_t at_stop = now_at();
            show.stop_both();
            const double stop = to_last_sound(at_stop);
            if (start < 0) {
                state.SkipWithError("a start was not heard");
                return;
            }
            start_sum += start, start_max = std::max(start_max, start);
            stop_sum += stop, stop_max = std::max(stop_max, stop);
        }
        state.counters["start_ms"] = 1000.0 * start_sum / double(rounds);
        state.counters["start_max_ms"] = 1000.0 * start_max;
        state.counters["stop_ms"] = 1000.0 * stop_sum / double(rounds);
        state.counters["stop_max_ms"] = 1000.0 * stop_max;

        show.trigger(1);
        to_first_sound(now_at(), 1);
        // The loop started and stopped while the long file plays: the time each takes to be heard.
        auto start_and_stop_beside = [&](const std::string& prefix) {
            wait_recorded(now_at(), 1.0);
            size_t at = now_at();
            show.trigger(0);
            state.counters[prefix + "start_while_playing_ms"] = 1000.0 * to_first_sound(at, 0);
            wait_recorded(now_at(), 1.0);
            at = now_at();
            show.stop(0);
            state.counters[prefix + "stop_while_playing_ms"] = 1000.0 * to_last_sound(at, 0);
        };
        start_and_stop_beside("");
        show.stop_both();
        wait_recorded(now_at(), 1.0);

        // The server falls behind once while the long file plays.
        show.trigger(1);
        to_first_sound(now_at(), 1);
        wait_recorded(now_at(), 1.0);
        ::kill(server.pid(), SIGSTOP);
        std::this_thread::sleep_for(600ms);
        ::kill(server.pid(), SIGCONT);
        wait_recorded(now_at(), 2.0);
        start_and_stop_beside("grown_");
        show.trigger(0);
        to_first_sound(now_at(), 0);
        wait_recorded(now_at(), 1.0);
        size_t at = now_at();
        show.stop_both();
        state.counters["grown_stop_ms"] = 1000.0 * to_last_sound(at);
        at = now_at();
        show.trigger(1);
        state.counters["grown_start_ms"] = 1000.0 * to_first_sound(at, 1);
        show.stop_both();
    }
}
BENCHMARK(BM_PulseLatency)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_CAPTURE(BM_ShowUnderLoad, jack, true)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ShowUnderLoad, pulse, false)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
