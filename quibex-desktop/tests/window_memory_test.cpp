// The program with its window under a real-time JACK server (`jackd -R`: the client library
// locks all of a client's memory), a 150-slot show and a clip fired every 200 ms for 60 s (each
// slot once in the first 30 s, again in the last 30 s). The program lives; its anonymous
// resident memory stays at most 300 MB and its locked memory (the resident pages of its locked
// mappings) at most 200 MB, and its floor does not rise over the last 30 s (beyond what
// overlapping clips were seen to cost in the first 30 s, and at least 16 MB for the allocators'
// noise); the test ends the program itself should it pass 1 GB, so a runaway never reaches the
// system's limit. And the audio callback's thread takes no major page fault while
// clips play once the window has loaded: whatever the callback reads stays resident.
// QUIBEX_TEST_PROGRAM runs another build of the program (a release build, say) in the same way.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The JACK client library keeps nodes of its own for the connections it is told of and loses
// them when its server goes away under a client: not ours to free.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:jack_pool_alloc\nleak:jack_client_handle_port_connection\nleak:jack_port_new\n";
}

namespace {

using show_memory::locked_resident;
using show_memory::proc_figure;

constexpr int kSlots = 150;
constexpr long kMiB = 1024;  // /proc figures are in KiB
constexpr long kAnonLimit = 300 * kMiB;
constexpr long kLockedLimit = 200 * kMiB;
constexpr long kRunaway = 1024 * kMiB;
constexpr long kGrowthMargin = 16 * kMiB;
constexpr auto kFiring = 60s;

// One thread of the program as /proc/<pid>/task/<tid>/stat tells it.
struct Task {
    std::string name;
    unsigned long major_faults = 0;
    unsigned long cpu_ticks = 0;  // user + system
    int policy = 0;               // 0: SCHED_OTHER; 1, 2: real-time (FIFO, RR)
};

std::map<pid_t, Task> tasks_of(pid_t pid) {
    std::map<pid_t, Task> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        const auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        Task t;
        t.name = stat.substr(open + 1, close - open - 1);
        // Fields after the name, from the state (field 3) on.
        std::istringstream rest(stat.substr(close + 2));
        std::vector<std::string> f{std::istream_iterator<std::string>(rest), std::istream_iterator<std::string>()};
        if (f.size() < 39) continue;
        t.major_faults = std::stoul(f[12 - 3]);                          // majflt, field 12
        t.cpu_ticks = std::stoul(f[14 - 3]) + std::stoul(f[15 - 3]);    // utime, stime
        t.policy = std::stoi(f[41 - 3]);                                 // policy, field 41
        out[std::stoi(e.path().filename())] = t;
    }
    return out;
}

struct Sample {
    std::chrono::steady_clock::time_point at;
    long anon = 0, locked = 0, vm_locked = 0;
};

// Reads the program's memory every 200 ms; ends the program at once should its resident
// memory pass 1 GB.
class MemoryWatch {
public:
    explicit MemoryWatch(pid_t pid) : pid_(pid) {
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                Sample s{std::chrono::steady_clock::now(), proc_figure(pid_, "status", "RssAnon:"),
                         locked_resident(pid_), proc_figure(pid_, "status", "VmLck:")};
                if (s.anon < 0) break;  // the program has ended
                if (proc_figure(pid_, "status", "VmRSS:") > kRunaway) {
                    ::kill(pid_, SIGKILL);
                    runaway_.store(true);
                }
                {
                    std::lock_guard l(m_);
                    samples_.push_back(s);
                }
                std::this_thread::sleep_for(200ms);
            }
        });
    }
    ~MemoryWatch() { finish(); }
    void finish() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }
    bool runaway() const { return runaway_.load(); }
    std::vector<Sample> samples() {
        std::lock_guard l(m_);
        return samples_;
    }

private:
    pid_t pid_;
    std::mutex m_;
    std::vector<Sample> samples_;
    std::atomic<bool> stop_{false}, runaway_{false};
    std::thread thread_;
};

class WindowMemoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!sound_server::JackServer::installed()) GTEST_SKIP() << "no JACK server installed (scripts/install-deps)";
        if (!xdisplay::installed()) GTEST_SKIP() << "no Xvfb installed (scripts/install-deps)";
        home_ = fs::temp_directory_path() / ("quibex_winmem_" + std::to_string(::getpid()));
        fs::remove_all(home_);
        fs::create_directories(home_);
        ::signal(SIGPIPE, SIG_IGN);
    }
    void TearDown() override {
        program_.reset();
        fs::remove_all(home_);
    }

    fs::path home_;
    std::unique_ptr<programtest::Program> program_;
};

TEST_F(WindowMemoryTest, WithItsWindowUnderARealTimeJackServerTheProgramStaysSmallAndSteady) {
    ASSERT_EQ(show_memory::write_show(home_, kSlots), "");
    // The server first: it moves this process's shared memory to a namespace of its own, and
    // the X server the window shares memory with must be started there too. A real-time server
    // that keeps missing its cycles' spare time ends itself ("too many consecutive interrupt
    // delays"); on a machine loaded by the other tests, a period of 256 frames left it about
    // 0.1 ms of spare time and it ended mid-run, taking the threads the test watches with it.
    // A period of 1024 frames (21 ms) leaves it room, most of the time.
    // The test's own server is not the program under test: on a machine starved by other work
    // it may still end itself, or drop every client, taking the program's real-time threads
    // with it. The run is then made again on a fresh server
    // (its last lines are shown); one that ends itself on every try fails the test.
    constexpr int kTries = 3;
    auto server_gave_out = [&](sound_server::JackServer& jack, const sound_server::JackCapture& capture,
                                   int attempt) {
        // The server dropping the test's own capture client (which only keeps peaks) means the
        // whole machine stalled past the server's bound, not the program.
        if (!jack.ended_by_itself() && !capture.shut_out()) return false;
        std::ifstream log(home_ / "jackd.log");
        std::string lines{std::istreambuf_iterator<char>(log), std::istreambuf_iterator<char>()};
        if (lines.size() > 2000) lines = lines.substr(lines.size() - 2000);
        std::printf("[jack] the test's real-time server ended or dropped its clients on try %d of %d; its last "
                    "lines:\n%s\n",
                    attempt, kTries, lines.c_str());
        if (attempt >= kTries) {
            ADD_FAILURE() << "the test's real-time JACK server ended or dropped its clients on every try";
            return false;
        }
        program_.reset();
        return true;
    };
    for (int attempt = 1;; ++attempt) {
        sound_server::JackServer jack(/*real_time=*/true, /*period=*/1024);
        jack.log_to(home_ / "jackd.log");
        ASSERT_TRUE(jack.start()) << "the real-time JACK server did not start";
        xdisplay::Xvfb x(home_);
        ASSERT_TRUE(x.ok()) << "Xvfb did not start";

        std::vector<std::string> env = jack.environment();
        for (const std::string& e : std::vector<std::string>{
                 "QUIBEX_HEADLESS=0", "DISPLAY=" + x.name(), "WEBKIT_DISABLE_COMPOSITING_MODE=1",
              "XDG_RUNTIME_DIR=" + home_.string(), "PULSE_SERVER=unix:" + (home_ / "no-pulse-server").string(),
              // Freed memory that the address checker holds back to find use after free is the
              // checker's, not the program's.
              "ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=0:thread_local_quarantine_size_kb=0"})
            env.push_back(e);
        // Another build of the program (a release build, say) when QUIBEX_TEST_PROGRAM names one.
        const char* other = std::getenv("QUIBEX_TEST_PROGRAM");
        program_ = std::make_unique<programtest::Program>(home_, env, std::vector<std::string>{}, other ? other : QUIBEX_BIN);
        const pid_t pid = program_->pid();
        MemoryWatch watch(pid);
        // The program's memory once a second, and what it said.
        auto report = [&] {
            std::ostringstream o;
            const auto samples = watch.samples();
            for (std::size_t i = 0; i < samples.size(); i += 5)
                o << std::chrono::duration_cast<std::chrono::seconds>(samples[i].at - samples[0].at).count() << " s: anon "
                  << samples[i].anon / kMiB << " MB, locked " << samples[i].locked / kMiB << " MB, VmLck "
                  << samples[i].vm_locked / kMiB << " MB\n";
            return o.str() + program_->err();
        };

        const int web = program_->listening_port("[quibex-web-api] listening on http://", 60s);
        ASSERT_GT(web, 0) << program_->err();
        sound_server::JackCapture capture(jack);
        ASSERT_TRUE(capture.ok());
        ASSERT_TRUE(capture.connect_from("quibex", 60s)) << report();
        ASSERT_TRUE(xdisplay::wait_for_window(x.display(), xdisplay::TITLE, 120s)) << "no window\n" << report();
        // The slots, each holding a clip, drawn (lighter than the empty grid's background).
        ASSERT_GT(xdisplay::wait_for_page(x.root(), 180s, 25, 90), 0) << "the page did not draw\n" << report();
        ASSERT_FALSE(watch.runaway()) << report();

        // The audio callback runs on the client library's real-time thread (the JACK server's
        // scheduling, given to its clients' process threads).
        auto fire = [&](int n) {
            char ref[16];
            std::snprintf(ref, sizeof ref, "ID:%03d", n % kSlots + 1);
            return testhttp::exchange(static_cast<std::uint16_t>(web), "POST", std::string("/api/v1/trigger/") + ref, {}, {},
                                      5s);
        };
        // The first clip heard: the stream runs, and its callback thread has run. While the window
        // still comes up on a loaded machine (the server locking every page the program maps), a
        // file may not open within the start's bound, which refuses that one start; and the output
        // may be reopening just then (the server has been seen to shut the program's new client
        // as the window came up), which refuses starts until it is back, or the output may not take
        // a start within its half second while the server is held up, which takes the start back.
        // It is fired again then.
        auto refused_for_now = [](const auto& answer) {
            return answer && (answer->body.find("the storage does not answer") != std::string::npos ||
                              answer->body.find("was not ready to play within") != std::string::npos ||
                              answer->body.find("did not reach its output within") != std::string::npos ||
                              answer->body.find("no audio output is open") != std::string::npos);
        };
        auto first = fire(0);
        for (int i = 0; i < 10 && refused_for_now(first); ++i) {
            std::this_thread::sleep_for(1s);
            first = fire(0);
        }
        if (server_gave_out(jack, capture, attempt)) continue;
        ASSERT_TRUE(first && first->body.find("\"ok\":true") != std::string::npos) << (first ? first->body : "") << report();
        ASSERT_TRUE(capture.wait_for_peak(0.1f, 30s)) << report();
        const auto before = tasks_of(pid);
        std::vector<pid_t> real_time;
        for (const auto& [tid, t] : before)
            if (t.policy == 1 || t.policy == 2) real_time.push_back(tid);
        ASSERT_FALSE(real_time.empty()) << "the program has no real-time thread: the server does not run in real time here";

        const auto start = std::chrono::steady_clock::now();
        int fired = 1;
        while (std::chrono::steady_clock::now() - start < kFiring && !watch.runaway() && program_->wait_exit(0s) == -1) {
            (void)fire(fired++);
            std::this_thread::sleep_for(200ms);
        }
        const auto after = tasks_of(pid);
        if (server_gave_out(jack, capture, attempt)) continue;
        EXPECT_FALSE(watch.runaway()) << "the program passed 1 GB and was ended\n" << report();
        ASSERT_EQ(program_->wait_exit(1s), -1) << "the program ended\n" << report();
        EXPECT_GT(capture.peak(), 0.1f);
        watch.finish();
        ::testing::Test::RecordProperty("memory", report());

        // Memory: small throughout, and no growth over the last 30 s.
        const auto samples = watch.samples();
        long anon_max = 0, locked_max = 0;
        for (const auto& s : samples) {
            anon_max = std::max(anon_max, s.anon);
            locked_max = std::max(locked_max, s.locked);
        }
        const auto firing = std::find_if(samples.begin(), samples.end(), [&](const Sample& s) { return s.at >= start; });
        const auto half = std::find_if(samples.begin(), samples.end(), [&](const Sample& s) { return s.at >= start + kFiring / 2; });
        ASSERT_NE(half, samples.end());
        std::printf("[memory] anonymous / locked: %ld / %ld MB when the clips began, %ld / %ld MB after 30 s, %ld / %ld MB "
                    "at the end, %ld / %ld MB at most; VmLck %ld MB\n",
                    firing->anon / kMiB, firing->locked / kMiB, half->anon / kMiB, half->locked / kMiB,
                    samples.back().anon / kMiB, samples.back().locked / kMiB, anon_max / kMiB, locked_max / kMiB,
                    samples.back().vm_locked / kMiB);
        EXPECT_LE(anon_max, kAnonLimit) << report();
        EXPECT_LE(locked_max, kLockedLimit) << report();
        // Growth is the floor of the last ten seconds against the floor of the ten seconds from
        // the half on. What the clips playing at a moment hold (their read-ahead, locked too)
        // comes and goes with how many overlap, and more overlap while a loaded machine answers
        // triggers late; what is kept for good raises the floor. Locked heap pages freed while
        // clips play stay resident until the show rests, so a busier moment late in the run
        // raises the floor by up to what overlap was seen to cost in the first half (its highest
        // less its floor): only a rise beyond that, or beyond the allocators' noise, is growth.
        // Anything kept per start (a clip's read-ahead is about 1 MB; 150 starts in 30 s) goes
        // far beyond either.
        auto level = [&](std::vector<Sample>::const_iterator from, std::vector<Sample>::const_iterator to) {
            Sample floor, top;
            floor.anon = floor.locked = std::numeric_limits<long>::max();
            for (auto s = from; s != to; ++s) {
                floor.anon = std::min(floor.anon, s->anon);
                floor.locked = std::min(floor.locked, s->locked);
                top.anon = std::max(top.anon, s->anon);
                top.locked = std::max(top.locked, s->locked);
            }
            return std::pair{floor, top};
        };
        const auto half_end = std::find_if(half, samples.end(), [&](const Sample& s) { return s.at >= half->at + 10s; });
        const auto last = std::find_if(samples.begin(), samples.end(),
                                       [&](const Sample& s) { return s.at >= samples.back().at - 10s; });
        const auto [first_floor, first_top] = level(firing, half);
        const Sample middle = level(half, half_end).first, end = level(last, samples.end()).first;
        const long anon_margin = std::max(kGrowthMargin, first_top.anon - first_floor.anon);
        const long locked_margin = std::max(kGrowthMargin, first_top.locked - first_floor.locked);
        std::printf("[memory] floors: %ld / %ld MB from the half on, %ld / %ld MB over the last 10 s; overlap seen in the "
                    "first half %ld / %ld MB\n",
                    middle.anon / kMiB, middle.locked / kMiB, end.anon / kMiB, end.locked / kMiB,
                    (first_top.anon - first_floor.anon) / kMiB, (first_top.locked - first_floor.locked) / kMiB);
        EXPECT_LE(end.anon, middle.anon + anon_margin) << "anonymous memory grew over the last 30 s\n" << report();
        EXPECT_LE(end.locked, middle.locked + locked_margin) << "locked memory grew over the last 30 s\n" << report();

        // No major page fault on a real-time thread (the callback's among them) while clips played.
        unsigned long busiest_ticks = 0;
        for (const pid_t tid : real_time) {
            ASSERT_TRUE(after.count(tid)) << "real-time thread " << tid << " ended";
            const auto& b = before.at(tid);
            const auto& a = after.at(tid);
            EXPECT_EQ(a.major_faults, b.major_faults) << "thread " << tid << " (" << a.name << ")";
            std::printf("[faults] real-time thread %d (%s): %lu major faults while clips played, %lu ticks of CPU\n",
                        static_cast<int>(tid), a.name.c_str(), a.major_faults - b.major_faults, a.cpu_ticks - b.cpu_ticks);
            busiest_ticks = std::max(busiest_ticks, a.cpu_ticks - b.cpu_ticks);
        }
        EXPECT_GT(busiest_ticks, 0u) << "no real-time thread ran: the callback's thread was not among them";

        program_->signal(SIGTERM);
        EXPECT_EQ(program_->wait_exit(60s), 0) << program_->err();
        break;
    }
}

}  // namespace
