// The real device path on a PulseAudio machine: a private server with a null sink is started by
// the test, the show opens its outputs through the real RtAudio host with the default settings,
// and the sink's monitor, recorded with parec, must carry what was played (level and pitch),
// while no thread of the program spins. A server that goes away and comes back must be
// followed without spinning meanwhile.

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixtures.hpp"
#include "database_fixtures.hpp"
#include "quibex_core/audio_backend/rtaudio_host.hpp"
#include "quibex_core/state/app_state.hpp"
#include "support/sound_server.hpp"

// libpulse keeps a few blocks (and ALSA's plugin to the server its stream handle) each time a
// stream cannot connect, as the attempts to reopen a stream while the server is away do.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:RtApiPulse::probeDeviceOpen\nleak:libpulse.so\n";
}

namespace {

namespace qs = quibex_core::state;
namespace qb = quibex_core::button;
using namespace std::chrono_literals;
using quibex_core::audio_backend::make_rtaudio_host;
using quibex_core::audio_backend::RtApi;
using sound_server::PulseServer;

// Seconds of processor time this process has used, all threads.
double cpu_seconds() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Processor time per thread of this process (name and seconds), from /proc.
struct ThreadTimes {
    std::vector<std::pair<std::string, double>> by_tid;  // "tid name", seconds
    std::vector<long> tids;
    static ThreadTimes now() {
        ThreadTimes t;
        const double tick = double(::sysconf(_SC_CLK_TCK));
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
            std::ifstream f(e.path() / "stat");
            std::string line;
            if (!std::getline(f, line)) continue;
            const auto open = line.find('(');
            const auto close = line.rfind(')');
            if (open == std::string::npos || close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            std::string field;
            unsigned long utime = 0, stime = 0;
            for (int i = 3; i <= 15 && rest >> field; ++i) {
                if (i == 14) utime = std::stoul(field);
                if (i == 15) stime = std::stoul(field);
            }
            t.tids.push_back(std::stol(e.path().filename().string()));
            t.by_tid.emplace_back(e.path().filename().string() + " " + line.substr(open + 1, close - open - 1),
                                  double(utime + stime) / tick);
        }
        return t;
    }
    // Each thread's share of `wall` between `before` and this sample, busiest first.
    std::string shares_since(const ThreadTimes& before, double wall) const {
        std::vector<std::pair<double, std::string>> rows;
        for (const auto& [name, secs] : by_tid) {
            double was = 0.0;
            for (const auto& [n0, s0] : before.by_tid)
                if (n0 == name) was = s0;
            if (secs - was > 0.0) rows.emplace_back((secs - was) / wall, name);
        }
        std::sort(rows.rbegin(), rows.rend());
        std::string out;
        for (const auto& [share, name] : rows) out += name + ": " + std::to_string(share) + "; ";
        return out;
    }
};

struct Heard {
    float peak = 0.0f;
    double seconds = 0.0;    // how long the sound was there, gaps left out
    double frequency = 0.0;  // from the zero crossings of the longest stretch without a gap
};

// What a recording holds: its peak, how long there was sound and its pitch. A loaded machine
// may drop a period now and then (the sink then plays silence), so the sound is taken as
// stretches between gaps of 1 ms of silence, and the pitch is read from the longest one.
Heard listen(const std::vector<float>& samples, unsigned rate) {
    Heard h;
    const size_t gap = rate / 1000;
    size_t quiet = gap, from = 0, best_from = 0, best_to = 0, sound = 0;
    auto close = [&](size_t to) {
        if (to <= from) return;
        sound += to - from;
        if (to - from > best_to - best_from) best_from = from, best_to = to;
    };
    for (size_t i = 0; i < samples.size(); ++i) {
        h.peak = std::max(h.peak, std::fabs(samples[i]));
        if (std::fabs(samples[i]) >= 1e-4f) {
            if (quiet >= gap) from = i;
            quiet = 0;
        } else if (++quiet == gap) {
            close(i + 1 - gap);
        }
    }
    if (quiet < gap) close(samples.size());
    h.seconds = double(sound) / rate;
    size_t crossings = 0, first_cross = 0, last_cross = 0;
    for (size_t i = best_from + 1; i < best_to; ++i) {
        if ((samples[i - 1] < 0.0f) != (samples[i] < 0.0f)) {
            if (crossings == 0) first_cross = i;
            last_cross = i;
            ++crossings;
        }
    }
    if (crossings > 1) h.frequency = (crossings - 1) / 2.0 / (double(last_cross - first_cross) / rate);
    return h;
}

class PulseTest : public ::testing::Test {
protected:
    static inline std::unique_ptr<PulseServer> server;

    static void SetUpTestSuite() {
        if (!PulseServer::installed()) return;
        server = std::make_unique<PulseServer>();
        if (!server->start({"t"})) {
            server.reset();
            return;
        }
        ::setenv("PULSE_SERVER", server->address().c_str(), 1);
        // No JACK server of anyone else's may be taken for this machine's sound system.
        ::setenv("JACK_DEFAULT_SERVER", ("quibex-none-" + std::to_string(::getpid())).c_str(), 1);
    }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override {
        if (!server) GTEST_SKIP() << "no PulseAudio server could be started (scripts/install-deps installs it)";
    }
    void TearDown() override {
        if (state) state->session_finalized = true;
        state.reset();
    }

    // A show with the default settings whose slot 1 plays `clip`, on the host a user gets
    // (or on ALSA, whose default device reaches the same server through its plugin).
    void start_show(const std::string& clip, RtApi api = RtApi::Automatic, unsigned buffer_ms = 0) {
        qb::ButtonData b;
        b.name = "Tone";
        b.file_path = clip;
        start_show_with({b}, api, buffer_ms);
    }

    // A show whose slots are `buttons`.
    void start_show_with(const std::vector<qb::ButtonData>& buttons, RtApi api = RtApi::Automatic,
                         unsigned buffer_ms = 0) {
        const auto home = dir.path() / ((api == RtApi::Alsa ? "alsa-" : "default-") + std::to_string(buffer_ms));
        std::filesystem::create_directories(home);
        auto r = quibex_core::database::AppDatabase::open_with_recovery(home / "quibex.db");
        ASSERT_TRUE(r.ok()) << r.error;
        auto db = std::move(*r.db);
        ASSERT_TRUE(db.set_app_data_dir(home).ok());
        auto settings = db.load_global_settings();
        ASSERT_EQ(settings.audio_buffer_ms, 0u) << "the default buffer setting";
        if (buffer_ms != 0) {
            settings.audio_buffer_ms = buffer_ms;
            ASSERT_TRUE(db.save_global_settings(settings).ok());
        }
        qb::SessionData session;
        session.buttons = buttons;
        auto id = db.create_project("Show");
        ASSERT_TRUE(id.ok());
        ASSERT_TRUE(db.set_active_project_id(id.value()).ok());
        ASSERT_TRUE(db.save_project(id.value(), session).ok());
        qs::StateServices services;
        services.host = std::shared_ptr<quibex_core::audio_backend::AudioHost>(make_rtaudio_host(api));
        services.clock = std::make_shared<qs::SystemClock>();
        services.runner = std::make_shared<qs::InlineActionRunner>();
        ASSERT_EQ(services.host->id(), api == RtApi::Alsa ? "alsa" : "pulse");
        state = qs::AppState::init(std::move(db), std::nullopt, std::move(services));
        ASSERT_TRUE(state->main_stream && *state->main_stream) << "the null sink is the default output";
    }

    // A stereo sine clip at 44.1 kHz (the mixer converts it to the device's rate).
    std::string sine_clip(double hz, float amplitude, double secs, const char* name = "tone.wav") {
        const unsigned rate = 44100;
        std::vector<float> s;
        for (size_t i = 0; i < size_t(secs * rate); ++i) {
            const float v = amplitude * float(std::sin(2.0 * std::numbers::pi * hz * double(i) / rate));
            s.push_back(v);
            s.push_back(v);
        }
        const std::string path = (dir.path() / name).string();
        audio_fixtures::write_wav_f32(path, 2, rate, s);
        return path;
    }

    // Records the sink while `play` starts something, until `sound` of it has been heard (a
    // loaded machine may be slow to start it, or drop a period), or 20 s have passed. With
    // `cpu_share`, then also the processor time this process uses per second while the sound
    // plays on and the test only waits: starting the sound (opening the device, reading the
    // clip) is work done once, which a loaded machine may squeeze into a short span, and the
    // test's own reading of the recording is no part of it; a thread that spins uses its core
    // the whole time.
    Heard record_while(const std::function<void()>& play, double sound, double* cpu_share) {
        PulseServer::Recording rec(*server, "t", "capture");
        EXPECT_TRUE(rec.running());
        EXPECT_TRUE(rec.wait_for(rec.rate() / 10, 10s)) << "the recorder is running";
        // A stream that stopped asking (the sink resuming as the recorder joins its monitor can
        // hold it up past a second) refuses starts until it asks again: it is waited for.
        const auto asked = std::chrono::steady_clock::now() + 10s;
        while (state && state->route_unheard(0) && std::chrono::steady_clock::now() < asked)
            std::this_thread::sleep_for(20ms);
        const size_t from = rec.written();
        const auto t0 = std::chrono::steady_clock::now();
        if (state) state->start_notices.clear();
        play();
        Heard h;
        while (h.seconds < sound && std::chrono::steady_clock::now() - t0 < 20s) {
            std::this_thread::sleep_for(100ms);
            h = listen(rec.samples(from), rec.rate());
            // The stream may still stop asking between that wait and the start (a loaded
            // machine holds its periods up), which refuses the start as it refuses the
            // operator's: the start is made again once the stream asks.
            if (h.seconds == 0 && state && !state->start_notices.empty() && !state->route_unheard(0)) {
                state->start_notices.clear();
                play();
            }
        }
        if (cpu_share) {
            *cpu_share = cpu_share_over(1500ms);
            h = listen(rec.samples(from), rec.rate());
        }
        return h;
    }

    // Which threads used the processor in the last `cpu_share_over`, busiest first: what a
    // failure names.
    static std::string& last_cpu_by_thread() {
        static std::string by_thread;
        return by_thread;
    }

    // The processor time this process uses per second of `span`, while the test sleeps.
    static double cpu_share_over(std::chrono::milliseconds span) {
        const double cpu0 = cpu_seconds();
        const ThreadTimes th0 = ThreadTimes::now();
        const auto t0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(span);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double share = (cpu_seconds() - cpu0) / wall;
        last_cpu_by_thread() = ThreadTimes::now().shares_since(th0, wall);
        return share;
    }

    // Holds the server's process up for `span` (every thread of it, as a machine too busy to
    // run it would), then lets it go on. Its null sink then plays what the held-up time owed at
    // once, from what its streams hold: an output given less than `span` ahead has a gap.
    void hold_server_up(std::chrono::milliseconds span) {
        ASSERT_GT(server->pid(), 0);
        ASSERT_EQ(::kill(server->pid(), SIGSTOP), 0);
        std::this_thread::sleep_for(span);
        ASSERT_EQ(::kill(server->pid(), SIGCONT), 0);
    }

    // Waits until the recording has `secs` more from sample `from` on, running the show's
    // engine pass meanwhile (fades and stops move on it); false after a generous bound.
    bool record_on(const PulseServer::Recording& rec, size_t from, double secs) {
        const size_t until_sample = from + size_t(secs * rec.rate());
        const auto bound = std::chrono::steady_clock::now() + 30s;
        while (rec.written() < until_sample) {
            if (std::chrono::steady_clock::now() >= bound) return false;
            if (state) state->tick_playback();
            std::this_thread::sleep_for(16ms);
        }
        return true;
    }

    // The longest run of silence (in seconds) in the recording between samples `from` and `to`.
    static double longest_silence(const std::vector<float>& s, size_t from, size_t to, unsigned rate) {
        size_t run = 0, longest = 0;
        for (size_t i = from; i < std::min(to, s.size()); ++i) {
            run = std::fabs(s[i]) < 1e-4f ? run + 1 : 0;
            longest = std::max(longest, run);
        }
        return double(longest) / rate;
    }

    // Holds the server up for 600 ms while the show plays into `rec`: the longest silence (in
    // seconds) in the 2.5 s from then on.
    double silence_of_a_hold_up(PulseServer::Recording& rec) {
        const size_t at = rec.written();
        hold_server_up(600ms);
        EXPECT_TRUE(record_on(rec, at, 2.5));
        return longest_silence(rec.samples(), at, at + size_t(2.5 * rec.rate()), rec.rate());
    }

    // Starts the show's first slot (a long tone) and waits until `rec`, which records the sink
    // from the start, has half a second of it.
    void play_first_slot_into(PulseServer::Recording& rec) {
        EXPECT_TRUE(rec.wait_for(rec.rate() / 10, 10s)) << "the recorder is running";
        const auto asked = std::chrono::steady_clock::now() + 10s;
        while (state->route_unheard(0) && std::chrono::steady_clock::now() < asked)
            std::this_thread::sleep_for(20ms);
        const size_t from = rec.written();
        state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
        const auto heard_by = std::chrono::steady_clock::now() + 20s;
        while (listen(rec.samples(from), rec.rate()).seconds < 0.5 && std::chrono::steady_clock::now() < heard_by)
            std::this_thread::sleep_for(50ms);
        EXPECT_GE(listen(rec.samples(from), rec.rate()).seconds, 0.5) << "the tone plays";
    }

    // A show playing a long tone into a recording, with the server held up once, and then held
    // up again: what the second hold-up leaves silent (seconds). `rec` records the sink from the
    // start.
    double silence_of_a_second_hold_up(PulseServer::Recording& rec) {
        play_first_slot_into(rec);
        hold_server_up(600ms);
        // Time to refill what the server is given.
        EXPECT_TRUE(record_on(rec, rec.written(), 3.0));
        return silence_of_a_hold_up(rec);
    }

    dbtest::TempDir dir;
    std::unique_ptr<qs::AppState> state;
};

TEST_F(PulseTest, AClipIsHeardWithTheDefaultSettingsAndNothingSpins) {
    for (const RtApi api : {RtApi::Automatic, RtApi::Alsa}) {
        SCOPED_TRACE(api == RtApi::Alsa ? "ALSA" : "PulseAudio");
        start_show(sine_clip(660.0, 0.5f, 5.0), api);
        double cpu = 1.0;
        const Heard h =
            record_while([&] { state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0); }, 0.5, &cpu);
        EXPECT_NEAR(h.peak, 0.5f, 0.05f);
        EXPECT_GE(h.seconds, 0.5) << "the clip plays on";
        EXPECT_NEAR(h.frequency, 660.0, 6.0);
        EXPECT_LT(cpu, 0.5) << "a spinning audio thread uses a whole core: " << last_cpu_by_thread();
        TearDown();
    }
}

// The threads of this process named as the PulseAudio client library names a stream's main
// loop, and whether each runs above normal priority (real time, or a negative nice).
std::vector<std::pair<pid_t, bool>> loop_threads() {
    std::vector<std::pair<pid_t, bool>> out;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name != "threaded-ml") continue;
        const auto tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
        const int policy = ::sched_getscheduler(tid);
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(tid));
        out.emplace_back(tid, policy == SCHED_FIFO || policy == SCHED_RR || (errno == 0 && nice < 0));
    }
    return out;
}

// Whether a thread of this process may be raised above normal priority here.
bool raising_allowed() {
    bool allowed = false;
    std::thread([&] {
        sched_param param{};
        param.sched_priority = 1;
        allowed = ::pthread_setschedparam(::pthread_self(), SCHED_FIFO, &param) == 0 ||
                  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), -1) == 0;
    }).join();
    return allowed;
}

// The client library's main loop carries what the callback writes to the server and wakes the
// callback when the server wants more: left at normal priority on a busy machine, it holds up
// the callback (which runs in real time) until the server's buffer runs dry and the sink plays
// silence. Each stream's loop runs above normal priority, through the server's own client and
// through ALSA's plugin to it.
// A server kept from running for a moment (its main thread starved on a busy machine) plays
// silence once what it holds of the output has run out. The first time tells the output that
// the server falls behind; from then on it is given seconds ahead, and a hold-up as long again
// is not heard.
TEST_F(PulseTest, AServerThatFellBehindOnceIsGivenEnoughToBridgeTheNextHoldUp) {
    start_show(sine_clip(330.0, 0.5f, 40.0));
    PulseServer::Recording rec(*server, "t", "capture");
    const double silence = silence_of_a_second_hold_up(rec);
    EXPECT_LT(silence, 0.010) << "seconds of silence while the server was held up the second time";
}

// The first hold-up is not heard either: the output gives the server seconds to hold from its
// start, not only once the server has fallen behind.
TEST_F(PulseTest, TheFirstHoldUpOfTheServerIsBridged) {
    start_show(sine_clip(330.0, 0.5f, 40.0));
    PulseServer::Recording rec(*server, "t", "capture");
    play_first_slot_into(rec);
    // Time to fill what the server is given.
    ASSERT_TRUE(record_on(rec, rec.written(), 3.0));
    EXPECT_LT(silence_of_a_hold_up(rec), 0.010) << "seconds of silence while the server was held up the first time";
}

// What the server holds is written over, in part (a short clip started beside a long one
// changes a stretch in the middle of it) and whole (a Stop All), and the server goes on asking
// for audio as it plays: the output never looks stalled, so a start made just after is heard,
// not refused.
TEST_F(PulseTest, AfterWhatTheServerHoldsIsWrittenOverItGoesOnAskingForAudio) {
    qb::ButtonData bed;
    bed.name = "Bed";
    bed.file_path = sine_clip(330.0, 0.3f, 40.0, "bed.wav");
    qb::ButtonData blip;
    blip.name = "Blip";
    blip.file_path = sine_clip(1000.0, 0.3f, 0.3, "blip.wav");
    start_show_with({bed, blip});
    PulseServer::Recording rec(*server, "t", "capture");
    play_first_slot_into(rec);
    // Time to fill what the server is given.
    ASSERT_TRUE(record_on(rec, rec.written(), 3.0));
    const auto keeps_asking = [&](const char* after) {
        const auto until = std::chrono::steady_clock::now() + 2500ms;
        while (std::chrono::steady_clock::now() < until) {
            state->tick_playback();
            const auto unheard = state->route_unheard(0);
            ASSERT_FALSE(unheard.has_value()) << *unheard << ": the output looked stalled after " << after;
            std::this_thread::sleep_for(20ms);
        }
    };
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        state->play_or_stop_with_source_inner(1, qs::TriggerSource::Ui, 0);
        keeps_asking("a short clip started beside the long one");
    }
    state->stop_all_with_source_impl(qs::TriggerSource::Ui, "stop_all", false);
    keeps_asking("a Stop All");
}

// With seconds held in the server, a Stop All is still heard at once, and so is a start after
// silence: what the server holds is written over just past what it plays.
TEST_F(PulseTest, WithSecondsHeldInTheServerStopAllAndAStartAfterSilenceAreHeardAtOnce) {
    start_show(sine_clip(330.0, 0.5f, 40.0));
    PulseServer::Recording rec(*server, "t", "capture");
    ASSERT_LT(silence_of_a_second_hold_up(rec), 0.010) << "the server holds more than the hold-up";

    const size_t at_stop = rec.written();
    state->stop_all_with_source_impl(qs::TriggerSource::Ui, "stop_all", false);
    ASSERT_TRUE(record_on(rec, at_stop, 3.0));
    const auto s = rec.samples();
    size_t last = at_stop;
    for (size_t i = at_stop; i < s.size(); ++i)
        if (std::fabs(s[i]) >= 1e-4f) last = i;
    // What was held ahead would have played on for over a second (its fade and the engine's
    // pass take a tenth of one).
    EXPECT_LT(double(last - at_stop) / rec.rate(), 0.6) << "seconds heard after the Stop All";

    const size_t at_start = rec.written();
    state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    ASSERT_TRUE(record_on(rec, at_start, 3.0));
    const auto t = rec.samples();
    size_t first = t.size();
    for (size_t i = at_start; i < t.size(); ++i)
        if (std::fabs(t[i]) >= 1e-4f) {
            first = i;
            break;
        }
    ASSERT_LT(first, t.size()) << "the start is heard";
    EXPECT_LT(double(first - at_start) / rec.rate(), 0.6) << "seconds from the start to its sound";
}

// With seconds held in the server, a looped clip started while another plays is heard at once
// (written over what the server holds, long before that would have played out), the stop of
// the other is heard at once too, and the loop stays gapless over its boundaries although its
// passes are queued by the clock, half a second before each, while the mix runs seconds ahead.
TEST_F(PulseTest, WithSecondsHeldInTheServerAStartAndAStopBesideAnotherAreHeardAtOnceAndALoopStaysGapless) {
    qb::ButtonData bed;
    bed.name = "Bed";
    bed.file_path = sine_clip(1000.0, 0.2f, 40.0, "bed.wav");
    qb::ButtonData loop;
    loop.name = "Loop";
    loop.file_path = sine_clip(330.0, 0.5f, 1.0, "loop.wav");  // whole cycles: the seam is smooth
    qb::ClipPlaybackEditor ed;
    qb::LoopBlock block;
    block.id = "L1";
    block.start_secs = 0.0f;
    block.end_secs = 1.0f;
    ed.loop_blocks.push_back(block);
    loop.editor_metadata = ed;
    start_show_with({bed, loop});
    PulseServer::Recording rec(*server, "t", "capture");
    ASSERT_LT(silence_of_a_second_hold_up(rec), 0.010) << "the server holds more than the hold-up";

    // The bed alone never reaches 0.45; the loop does, and both together reach 0.6.
    const size_t at_start = rec.written();
    state->play_or_stop_with_source_inner(1, qs::TriggerSource::Ui, 0);
    ASSERT_TRUE(record_on(rec, at_start, 2.0));
    const auto t = rec.samples();
    size_t first = at_start;
    while (first < t.size() && std::fabs(t[first]) < 0.45f) ++first;
    ASSERT_LT(first, t.size()) << "the loop is heard";
    EXPECT_LT(double(first - at_start) / rec.rate(), 0.6) << "seconds from the start to its sound";

    const size_t at_stop = rec.written();
    state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    ASSERT_TRUE(record_on(rec, at_stop, 5.0));
    const auto u = rec.samples();
    size_t last = at_stop;
    for (size_t i = at_stop; i < u.size(); ++i)
        if (std::fabs(u[i]) >= 0.6f) last = i;
    EXPECT_LT(double(last - at_stop) / rec.rate(), 0.6) << "seconds the bed was heard after its stop";
    EXPECT_LT(longest_silence(u, first, u.size(), rec.rate()), 0.010)
        << "seconds of silence in the loop over its boundaries";

    // What was written over (the start, the stop's fade) left the server as much to hold.
    // The engine runs on this thread, and not while the server is held up: the hold-up comes
    // just after a pass of the loop has been queued and the server has taken it, so that the
    // next one is not due before it goes on.
    const auto passes = [&] {
        for (const auto& c : state->cart_a)
            if (c.button_idx == 1) return c.loop_pass_count;
        return 0u;
    };
    const auto queued = passes();
    const auto bound = std::chrono::steady_clock::now() + 10s;
    while (passes() == queued && std::chrono::steady_clock::now() < bound) {
        state->tick_playback();
        std::this_thread::sleep_for(16ms);
    }
    ASSERT_NE(passes(), queued) << "the loop's next pass is queued";
    ASSERT_TRUE(record_on(rec, rec.written(), 0.1));
    const size_t third = rec.written();
    hold_server_up(600ms);
    ASSERT_TRUE(record_on(rec, third, 2.5));
    EXPECT_LT(longest_silence(rec.samples(), third, third + size_t(2.5 * rec.rate()), rec.rate()), 0.010)
        << "seconds of silence while the server was held up once more";
}

// With seconds held in the server, a pause is heard at once (what the server holds of the clip
// is taken out of it, not left to play out) and its resume too, going on from the frame heard
// last. The clip rises slowly and steadily, so the level heard tells which of its frames plays.
TEST_F(PulseTest, WithSecondsHeldInTheServerAPauseAndItsResumeAreHeardAtOnceFromTheFrameHeardLast) {
    qb::ButtonData tone;
    tone.name = "Tone";
    tone.file_path = sine_clip(330.0, 0.5f, 40.0);
    qb::ButtonData rise;
    rise.name = "Rise";
    rise.retrigger_mode = qb::RetriggerMode::PauseResume;
    const unsigned rate = 48000;  // the sink's: no rate conversion bends the rise
    const double rise_secs = 20.0;
    const float per_second = 0.02f;
    {
        std::vector<float> s(size_t(rise_secs * rate) * 2);
        for (size_t f = 0; f < s.size() / 2; ++f) s[2 * f] = s[2 * f + 1] = 0.1f + per_second * float(f) / float(rate);
        rise.file_path = (dir.path() / "rise.wav").string();
        audio_fixtures::write_wav_f32(rise.file_path->string(), 2, rate, s);
    }
    start_show_with({tone, rise});
    PulseServer::Recording rec(*server, "t", "capture");
    ASSERT_LT(silence_of_a_second_hold_up(rec), 0.010) << "the server holds more than the hold-up";
    state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);  // the tone stops
    ASSERT_TRUE(record_on(rec, rec.written(), 2.0));

    auto first_sound = [&](const std::vector<float>& s, size_t from) {
        while (from < s.size() && std::fabs(s[from]) < 1e-4f) ++from;
        return from;
    };
    // The first sample from `from` on that begins 10 ms of silence.
    auto first_silence = [&](const std::vector<float>& s, size_t from) {
        size_t run = 0;
        for (size_t i = from; i < s.size(); ++i) {
            run = std::fabs(s[i]) < 1e-4f ? run + 1 : 0;
            if (run == rec.rate() / 100) return i + 1 - run;
        }
        return s.size();
    };
    const size_t at_start = rec.written();
    state->play_or_stop_with_source_inner(1, qs::TriggerSource::Ui, 0);
    ASSERT_TRUE(record_on(rec, at_start, 2.5));
    ASSERT_LT(first_sound(rec.samples(), at_start), rec.written()) << "the clip is heard";

    const size_t at_pause = rec.written();
    state->play_or_stop_with_source_inner(1, qs::TriggerSource::Ui, 0);
    ASSERT_TRUE(record_on(rec, at_pause, 2.5));
    const size_t at_resume = rec.written();
    state->play_or_stop_with_source_inner(1, qs::TriggerSource::Ui, 0);
    ASSERT_TRUE(record_on(rec, at_resume, 2.5));

    const auto s = rec.samples();
    const size_t paused = first_silence(s, at_pause);
    ASSERT_LT(paused, at_resume) << "the pause is heard";
    // What was held ahead of it would have played on for a second or more.
    EXPECT_LT(double(paused - at_pause) / rec.rate(), 0.6) << "seconds from the pause to its silence";
    const size_t resumed = first_sound(s, paused);
    ASSERT_LT(resumed, s.size()) << "the resume is heard";
    EXPECT_GE(resumed, at_resume) << "silent while paused";
    EXPECT_LT(double(resumed - at_resume) / rec.rate(), 0.6) << "seconds from the resume to its sound";
    // Heard 10 ms before the pause, and 10 ms into the resume: the same place in the clip, within
    // 100 ms of it (what was held ahead of it is a second or more further on).
    ASSERT_LT(resumed + rec.rate() / 100, s.size());
    const float last = s[paused - rec.rate() / 100], next = s[resumed + rec.rate() / 100];
    EXPECT_NEAR(next, last, per_second * 0.1f) << "the resume goes on from the frame heard last";
}

TEST_F(PulseTest, TheClientLibrarysLoopRunsAboveNormalPriority) {
    if (!raising_allowed()) GTEST_SKIP() << "no thread may run above normal priority here";
    for (const RtApi api : {RtApi::Automatic, RtApi::Alsa}) {
        SCOPED_TRACE(api == RtApi::Alsa ? "ALSA" : "PulseAudio");
        const auto before = loop_threads();
        start_show(sine_clip(440.0, 0.5f, 1.0), api);
        size_t made = 0;
        for (const auto& [tid, raised] : loop_threads()) {
            if (std::any_of(before.begin(), before.end(), [&](const auto& b) { return b.first == tid; })) continue;
            ++made;
            EXPECT_TRUE(raised) << "thread " << tid;
        }
        EXPECT_GE(made, 1u) << "the stream's open made a main loop";
        TearDown();
    }
}

// Devices listed from several threads at once (a dialog's device list while the recorder opens
// its input, say) are all listed: no listing waits for ever. A listing that does not end here
// ends the test program, since its thread cannot be taken back.
TEST_F(PulseTest, DeviceListingsAtTheSameTimeAllEnd) {
    auto host = std::shared_ptr<quibex_core::audio_backend::AudioHost>(make_rtaudio_host(RtApi::Automatic));
    ASSERT_EQ(host->id(), "pulse");
    constexpr int kThreads = 6, kRounds = 15;
    auto ended = std::make_shared<std::atomic<int>>(0);
    auto listed = std::make_shared<std::atomic<int>>(0);
    for (int t = 0; t < kThreads; ++t) {
        std::thread([host, ended, listed] {
            for (int r = 0; r < kRounds; ++r) {
                auto devices = host->devices();
                if (devices && !devices.value().empty()) ++*listed;
            }
            ++*ended;
        }).detach();
    }
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (ended->load() < kThreads && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    if (ended->load() < kThreads) {
        std::fprintf(stderr, "%d of %d listing threads never ended\n", kThreads - ended->load(), kThreads);
        std::_Exit(1);
    }
    EXPECT_EQ(listed->load(), kThreads * kRounds);
}

// Every buffer the Preferences offer besides the default must still give sound, through the
// server and through ALSA's plugin to it.
TEST_F(PulseTest, EveryOfferedBufferSizeIsHeard) {
    for (const RtApi api : {RtApi::Automatic, RtApi::Alsa}) {
        for (const unsigned ms : {50u, 100u, 200u, 500u}) {
            SCOPED_TRACE((api == RtApi::Alsa ? "ALSA, " : "PulseAudio, ") + std::to_string(ms) + " ms");
            start_show(sine_clip(440.0, 0.5f, 3.0), api, ms);
            const Heard h =
                record_while([&] { state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0); }, 0.5, nullptr);
            EXPECT_NEAR(h.peak, 0.5f, 0.05f);
            EXPECT_GE(h.seconds, 0.5) << "the clip plays on";
            EXPECT_NEAR(h.frequency, 440.0, 6.0);
            TearDown();
        }
    }
}

TEST_F(PulseTest, TheLineUpToneIsHeard) {
    start_show(sine_clip(660.0, 0.5f, 1.0));
    double cpu = 1.0;
    const Heard h = record_while([&] { state->play_test_tone(std::nullopt); }, 0.5, &cpu);
    EXPECT_NEAR(h.peak, 0.2f, 0.02f);
    EXPECT_GE(h.seconds, 0.5);
    EXPECT_NEAR(h.frequency, 1000.0, 8.0);
    EXPECT_LT(cpu, 0.5);
}

// A write to a server that has gone may fail at once, and the library ask for the next period
// straight away. Before the supervisor closes the stream, its callback must still be asked no
// faster than the device would play: otherwise it spins at real-time priority and a playing
// clip runs through seconds of itself in a blink.
TEST_F(PulseTest, AStreamWhoseServerHasGoneIsAskedNoFasterThanItPlays) {
    namespace ab = quibex_core::audio_backend;
    auto host = make_rtaudio_host(RtApi::Automatic);
    const ab::DevicePtr device = host->default_output_device();
    ASSERT_TRUE(device) << "the null sink";
    const auto config = device->default_output_config();
    ASSERT_TRUE(config.ok()) << config.error();
    const unsigned rate = config.value().sample_rate;
    std::atomic<uint64_t> frames{0};
    auto built = device->build_output_stream(
        {config.value().channels, rate, std::nullopt}, ab::SampleFormat::F32,
        [&](ab::StreamBuffer& b) {
            std::fill_n(static_cast<float*>(b.data), b.samples, 0.0f);
            frames.fetch_add(b.samples / b.channels, std::memory_order_relaxed);
        },
        [](const std::string&) {});
    ASSERT_TRUE(built.ok()) << built.error();
    std::unique_ptr<ab::AudioStream> stream = std::move(built.value());
    ASSERT_TRUE(stream->play().ok());
    auto wait_until = [](const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + 15s;
        while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        return done();
    };
    ASSERT_TRUE(wait_until([&] { return frames.load() >= rate / 5; })) << "the stream plays";

    server->stop();
    // Seen as the stream given up, or as writes that keep failing.
    ASSERT_TRUE(wait_until([&] {
        const auto signals = stream->take_signals();
        return signals.failed || signals.errors >= 3;
    })) << "the stream sees that the server has gone";
    const uint64_t frames0 = frames.load();
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(1s);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double asked = double(frames.load() - frames0) / rate;
    const double cpu = (cpu_seconds() - cpu0) / wall;
    stream.reset();
    ASSERT_TRUE(server->start_again());
    EXPECT_LT(asked, wall * 1.5) << "seconds of audio asked for in " << wall << " s";
    EXPECT_LT(cpu, 0.5) << "the callback's thread spins";
}

// The server goes away while the tone plays: the stream is closed rather than spun on, and
// once the server is back the same stream is opened again and the tone is heard.
TEST_F(PulseTest, AStreamFollowsTheServerAwayAndBackWithoutSpinning) {
    start_show(sine_clip(660.0, 0.5f, 1.0));
    const auto& stream = **state->main_stream;
    using State = quibex_core::audio_backend::StreamHealth::State;
    // The tone plays (the stream runs) before the server goes.
    state->play_test_tone(std::nullopt);
    {
        const auto until = std::chrono::steady_clock::now() + 15s;
        while (stream.health().state != State::Running && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
        ASSERT_EQ(stream.health().state, State::Running);
        std::this_thread::sleep_for(300ms);
    }
    server->stop();
    // The supervision finds the stream failing within a few checks; a loaded machine may take
    // longer, so the test waits for it rather than for a set time.
    {
        const auto until = std::chrono::steady_clock::now() + 15s;
        while (stream.health().state != State::Failed && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(stream.health().state, State::Failed);
    EXPECT_GE(stream.health().failures, 1u);
    EXPECT_LT(cpu_share_over(1500ms), 0.5) << "nothing spins while the server is away: " << last_cpu_by_thread();

    ASSERT_TRUE(server->start_again());
    // The back-off has grown to a few seconds by now (more if finding the failure took long).
    const auto until = std::chrono::steady_clock::now() + 45s;
    while (stream.health().state != State::Running && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(stream.health().state, State::Running);
    const Heard h = record_while([] {}, 0.5, nullptr);
    EXPECT_GE(h.seconds, 0.5);
    EXPECT_NEAR(h.peak, 0.2f, 0.02f) << "the tone is heard again";
    EXPECT_NEAR(h.frequency, 1000.0, 8.0);
}

}  // namespace
