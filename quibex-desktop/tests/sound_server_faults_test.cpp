// The program against a sound server that hangs, flaps or comes late. A private JACK server
// (the dummy driver) is killed or ended and started again at random while clips are triggered
// every 200 ms: the program never dies, every trigger is answered, and once the server is
// back its sound is heard again (captured from the server). A server stopped
// (SIGSTOP) with a clip playing makes the output fail; triggers meanwhile answer
// the error, and nothing triggered during the hang plays once it goes on; the output is then
// healthy again by itself and a new trigger is heard. An interrupt with the server stopped ends
// the program. And a PulseAudio server started after the program, where its own
// client library finds it (no XDG_RUNTIME_DIR, no PULSE_SERVER), is used.
//
// The long form of the flapping (QUIBEX_JACK_FLAP_ROUNDS=200, say; with the window on a private
// Xvfb when QUIBEX_JACK_FLAP_WINDOW is set) is run by hand; the CI form makes a few dozen rounds.
//
// Whatever the server did before it came back (hung and then ended, ended and started again
// before it had gone, killed and started at once, started twice at once, or come back with the
// JACK shared-memory registry made anew), a clip that plays is heard again once a new client
// can join the new server. Those tests listen from a process of their own
// (quibex-probe jack-listen), started anew for each server, so that nothing of the test's own
// JACK client library carries over from one server to the next; they run in an IPC namespace of
// their own, where the registry is the first System V segment, as on a machine just started.
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio_fixtures.hpp"
#include "program_runner.hpp"
#include "quibex_core/database/app_database.hpp"
#include "show_memory.hpp"
#include "support/sound_server.hpp"
#include "tone_show.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A stream whose callback stops is failing after a second; the status the test reads is
// polled, and a loaded machine running the sanitized build adds its own delay without end, so
// the test waits for the failing output with a ceiling only for one never seen as failing (how
// soon it is seen is measured in bench/sound_server_bench.cpp).
constexpr auto kFailingBound = 60000ms;
using Clock = std::chrono::steady_clock;
using quibex_json::Value;
using sound_server::JackCapture;
using sound_server::JackServer;
using sound_server::PulseServer;

using tone_show::kLongLevel;
using tone_show::kShortLevel;

using tone_show::wait_until;

// Ends a process of the test's (SIGTERM) when it goes out of scope.
struct Ended {
    pid_t pid;
    ~Ended() {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
};

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

class SoundServerFaults : public tone_show::ProgramTest {
protected:
    void SetUp() override {
        ProgramTest::SetUp();
        tone_show::write(home_);
    }
    void start_on(const JackServer& server) {
        std::vector<std::string> env = server.environment();
        env.push_back("PULSE_SERVER=unix:" + (home_ / "no-pulse-server").string());
        start(env);
    }

    // The main mix's state as the page shows it ("open", "failing", "missing"); "" when the
    // bridge does not answer.
    std::string main_mix_state() {
        const Value snap = programtest::first_snapshot(bridge_, 5s);
        const Value* outputs = snap.is_object() ? snap.find("audio_outputs") : nullptr;
        const Value* streams = outputs && outputs->is_object() ? outputs->find("streams") : nullptr;
        if (!streams || !streams->is_array() || streams->as_array().empty()) return "";
        const Value* state = streams->as_array()[0].find("state");
        return state && state->is_string() ? state->as_string() : "";
    }
};

// A private Xvfb display (for the program's window), on a display number no other server holds,
// ended with the object.
class PrivateDisplay {
public:
    explicit PrivateDisplay(const fs::path& dir) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        std::vector<std::string> args = {"/usr/bin/Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        char path_env[] = "PATH=/usr/bin:/bin";
        char* envp[] = {path_env, nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, (dir / "xvfb.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&fa, ready[1], 3);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(ready[1]);
        // The number comes once it takes connections.
        std::string number;
        for (char c = 0; pid_ > 0;) {
            pollfd p{ready[0], POLLIN, 0};
            if (::poll(&p, 1, 60'000) <= 0 || ::read(ready[0], &c, 1) != 1 || c == '\n') break;
            number += c;
        }
        ::close(ready[0]);
        if (!number.empty()) name_ = ":" + number;
    }
    ~PrivateDisplay() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return !name_.empty(); }
    const std::string& name() const { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

// Triggers a clip every 200 ms on a thread of its own for as long as it lives, and keeps the
// slowest answer and the triggers never answered: a wait of `kAnswerCeiling` is a ceiling for
// a show that froze, not a speed goal (how soon triggers answer while the server flaps is
// measured in bench/sound_server_bench.cpp).
class TriggerEvery200ms {
public:
    static constexpr std::chrono::milliseconds kAnswerCeiling{30000};
    explicit TriggerEvery200ms(int web_port) : port_(static_cast<std::uint16_t>(web_port)) {
        thread_ = std::thread([this] { run(); });
    }
    ~TriggerEvery200ms() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int sent() const { return sent_; }
    int unanswered() const { return unanswered_; }
    double slowest_ms() const { return slowest_ms_; }

private:
    void run() {
        for (int i = 0; !stop_; ++i) {
            const auto t0 = Clock::now();
            auto r = testhttp::exchange(port_, "POST", i % 2 ? "/api/v1/trigger/ID:001" : "/api/v1/trigger/ID:002", {},
                                        {}, kAnswerCeiling);
            const double took = ms_since(t0);
            ++sent_;
            slowest_ms_ = std::max(slowest_ms_.load(), took);
            if (!r) ++unanswered_;
            std::this_thread::sleep_until(t0 + 200ms);
        }
    }
    std::uint16_t port_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::atomic<int> unanswered_{0};
    std::atomic<double> slowest_ms_{0.0};
    std::thread thread_;
};

// A JACK server killed (SIGKILL) or ended (SIGTERM) and started again at random, up and down
// 0.1 to 2.5 s each time, with triggers every 200 ms: the program never dies, every trigger is
// answered, and once the server is back for good a trigger is heard again. The seed is printed
// so that a failing run can be made again (QUIBEX_JACK_FLAP_SEED).
TEST_F(SoundServerFaults, AJackServerFlappingAtRandomIsOutlivedAndHeardAgainWhenBack) {
    if (!JackServer::installed()) GTEST_SKIP() << "no JACK server installed (scripts/install-deps)";
    const char* rounds_env = std::getenv("QUIBEX_JACK_FLAP_ROUNDS");
    const int rounds = rounds_env ? std::max(1, std::atoi(rounds_env)) : 20;
    const char* seed_env = std::getenv("QUIBEX_JACK_FLAP_SEED");
    const unsigned seed = seed_env ? static_cast<unsigned>(std::atoll(seed_env)) : std::random_device{}();
    std::printf("flapping: %d rounds, seed %u\n", rounds, seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> apart_ms(100, 2500);
    std::bernoulli_distribution kill(0.5);

    JackServer server;
    ASSERT_TRUE(server.start());
    // With QUIBEX_JACK_FLAP_WINDOW set, the program runs with its window (on a private Xvfb).
    std::unique_ptr<PrivateDisplay> display;
    if (std::getenv("QUIBEX_JACK_FLAP_WINDOW")) {
        if (::access("/usr/bin/Xvfb", X_OK) != 0) GTEST_SKIP() << "no Xvfb installed (scripts/install-deps)";
        display = std::make_unique<PrivateDisplay>(home_);
        ASSERT_TRUE(display->ok()) << "Xvfb did not start";
        std::vector<std::string> env = server.environment();
        for (const std::string& e : std::vector<std::string>{"QUIBEX_HEADLESS=0", "DISPLAY=" + display->name(), "WEBKIT_DISABLE_COMPOSITING_MODE=1",
                                     "XDG_RUNTIME_DIR=" + home_.string(),
                                     "PULSE_SERVER=unix:" + (home_ / "no-pulse-server").string()})
            env.push_back(e);
        program_ = std::make_unique<programtest::Program>(home_, env);
        web_ = program_->listening_port("[quibex-web-api] listening on http://", 60s);
        ASSERT_GT(web_, 0) << program_->err();
        std::printf("flapping with the window on %s\n", display->name().c_str());
    } else {
        start_on(server);
    }
    TriggerEvery200ms triggers(web_);
    int kills = 0, ends = 0;
    for (int round = 0; round < rounds; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(apart_ms(random)));
        const bool by_kill = kill(random);
        (by_kill ? kills : ends)++;
        server.stop(by_kill ? SIGKILL : SIGTERM);
        std::this_thread::sleep_for(std::chrono::milliseconds(apart_ms(random)));
        ASSERT_EQ(program_->wait_exit(0s), -1) << "the program ended in round " << round << "\n" << program_->err();
        ASSERT_TRUE(server.start()) << "the server starts again (round " << round << ")";
    }
    // Back for good: heard again, whatever the triggers toggle (the waits are ceilings for a
    // program that never plays again, not speed goals).
    const auto back = Clock::now();
    JackCapture capture(server);
    ASSERT_TRUE(capture.ok());
    const bool connected = capture.connect_from("quibex", 20s);
    const bool heard = connected && capture.wait_for_peak(0.2f, 20s);
    const double heard_after_ms = ms_since(back);
    triggers.stop();
    std::printf("flapping: %d killed, %d ended; %d triggers, slowest answer %.0f ms, %d never answered; heard %.0f ms after "
                "the last start\n",
                kills, ends, triggers.sent(), triggers.slowest_ms(), triggers.unanswered(), heard_after_ms);
    EXPECT_EQ(program_->wait_exit(0s), -1) << program_->err();
    EXPECT_EQ(triggers.unanswered(), 0) << "triggers never answered (slowest answer " << triggers.slowest_ms() << " ms)";
    ASSERT_TRUE(connected) << program_->err();
    ASSERT_TRUE(heard) << program_->err();
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_exit(30s), 0) << program_->err();
}

// A JACK server stopped (SIGSTOP) while a clip plays: the output becomes failing and a
// trigger answers the error; a start made just after the stop, before the output is known to
// fail, is answered the error too (it never reached the output) and given up; once the server goes
// on (SIGCONT) nothing triggered during the hang plays, the output is healthy again by itself,
// and a new trigger is heard.
TEST_F(SoundServerFaults, AJackServerThatHangsFailsTheOutputAndNothingFromTheHangPlaysLater) {
    if (!JackServer::installed()) GTEST_SKIP() << "no JACK server installed (scripts/install-deps)";
    JackServer server;
    ASSERT_TRUE(server.start());
    start_on(server);
    JackCapture capture(server);
    ASSERT_TRUE(capture.ok());
    ASSERT_TRUE(capture.connect_from("quibex", 30s)) << program_->err();
    ASSERT_TRUE(wait_until([&] { return main_mix_state() == "open"; }, 20s)) << program_->err();
    EXPECT_NE(api("/api/v1/trigger/ID:001").find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(capture.wait_for_peak(kLongLevel * 0.8f, 20s)) << program_->err();

    ASSERT_TRUE(server.signal(SIGSTOP));
    const auto stopped = Clock::now();
    // Set off before the output is known to fail: it never reaches the output in time, and is
    // never answered ok.
    std::this_thread::sleep_for(300ms);
    const std::string early = api("/api/v1/trigger/ID:002", 5s);
    EXPECT_NE(early.find("\"ok\":false"), std::string::npos) << early << "\n" << program_->err();
    EXPECT_TRUE(wait_until([&] { return main_mix_state() == "failing"; }, kFailingBound - std::chrono::milliseconds(int(ms_since(stopped)))))
        << "failing " << ms_since(stopped) << " ms after the stop\n" << program_->err();
    std::printf("failing %.0f ms after the stop\n", ms_since(stopped));
    const std::string during = api("/api/v1/trigger/ID:002", 30s);
    EXPECT_NE(during.find("no audio output is open for output A"), std::string::npos) << during;
    EXPECT_EQ(program_->wait_exit(0s), -1);
    std::this_thread::sleep_for(1s);

    ASSERT_TRUE(server.signal(SIGCONT));
    EXPECT_TRUE(wait_until([&] { return main_mix_state() == "open"; }, 10s)) << program_->err();
    // Only the long tone is heard: neither trigger of slot 2 from the hang plays now.
    capture.reset();
    std::this_thread::sleep_for(1500ms);
    EXPECT_GT(capture.peak(), kLongLevel * 0.8f) << "the clip that played goes on";
    EXPECT_LT(capture.peak(), kLongLevel * 1.1f) << "a start from the hang played late\n" << program_->err();
    // A new trigger is heard on top of it.
    EXPECT_NE(api("/api/v1/trigger/ID:002").find("\"ok\":true"), std::string::npos);
    EXPECT_TRUE(capture.wait_for_peak(kLongLevel + kShortLevel * 0.6f, 10s)) << "peak " << capture.peak();
    EXPECT_NE(program_->err().find("did not reach its output within 500 ms"), std::string::npos) << program_->err();
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_exit(30s), 0) << program_->err();
}

// A real-time JACK server (as on air) stopped (SIGSTOP) while nothing plays, after it was killed
// and started again once: the output becomes failing, a trigger at least 4 s into the hang
// answers the error and plays nothing later; once the server goes on, a trigger is heard.
TEST_F(SoundServerFaults, AJackServerThatHangsWithNothingPlayingMakesATriggerAnswerTheError) {
    if (!JackServer::installed()) GTEST_SKIP() << "no JACK server installed (scripts/install-deps)";
    JackServer server(true);
    ASSERT_TRUE(server.start());
    start_on(server);
    ASSERT_TRUE(wait_until([&] { return main_mix_state() == "open"; }, 20s)) << program_->err();
    server.stop(SIGKILL);
    ASSERT_TRUE(server.start());
    JackCapture capture(server);
    ASSERT_TRUE(capture.ok());
    ASSERT_TRUE(capture.connect_from("quibex", 30s)) << program_->err();
    ASSERT_TRUE(wait_until([&] { return main_mix_state() == "open"; }, 20s)) << program_->err();
    std::this_thread::sleep_for(500ms);

    ASSERT_TRUE(server.signal(SIGSTOP));
    const auto stopped = Clock::now();
    EXPECT_TRUE(wait_until([&] { return main_mix_state() == "failing"; }, kFailingBound))
        << "failing " << ms_since(stopped) << " ms after the stop\n" << program_->err();
    std::this_thread::sleep_until(stopped + 4s);
    const std::string during = api("/api/v1/trigger/ID:001", 30s);
    EXPECT_NE(during.find("no audio output is open for output A"), std::string::npos) << during << "\n"
                                                                                        << program_->err();
    ASSERT_TRUE(server.signal(SIGCONT));
    EXPECT_TRUE(wait_until([&] { return main_mix_state() == "open"; }, 10s)) << program_->err();
    // A real-time server on a loaded machine may shut a slow client down; the program then opens
    // its output anew, with new ports the capture is not connected to. The capture listens to
    // the ports the program plays on now.
    ASSERT_TRUE(capture.connect_from("quibex", 30s)) << program_->err();
    capture.reset();
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(capture.peak(), 0.0f) << "the trigger from the hang played late\n" << program_->err();
    // The server may shut the client down again just after it goes on, and the output is opened
    // anew: a trigger meanwhile rightly answers that there is no output, and is fired again once
    // the output is open. One answered ok is heard on the ports the program plays on by then.
    std::string answer;
    bool heard = false;
    for (int attempt = 0; attempt < 5; ++attempt) {
        ASSERT_TRUE(wait_until([&] { return main_mix_state() == "open"; }, 30s)) << program_->err();
        answer = api("/api/v1/trigger/ID:001");
        if (answer.find("\"ok\":true") != std::string::npos) {
            const auto until = Clock::now() + 20s;
            while (!heard && Clock::now() < until) {
                capture.connect_from("quibex", 1s);
                heard = capture.wait_for_peak(kLongLevel * 0.8f, 500ms);
            }
            break;
        }
        if (answer.find("no audio output is open") == std::string::npos &&
            answer.find("did not reach its output") == std::string::npos)
            break;
    }
    EXPECT_NE(answer.find("\"ok\":true"), std::string::npos) << answer << "\n" << program_->err();
    EXPECT_TRUE(heard) << program_->err();
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_exit(30s), 0) << program_->err();
}

// One OSC message without arguments to 127.0.0.1:port.
void send_osc(std::uint16_t port, const std::string& address) {
    std::vector<char> datagram(address.begin(), address.end());
    do datagram.push_back('\0');
    while (datagram.size() % 4);
    for (char c : std::string(",\0\0\0", 4)) datagram.push_back(c);
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    ::close(fd);
}

// Counts the notices with `text` the page is sent, for as long as it lives.
class PageNotices {
public:
    PageNotices(const programtest::BridgeAddress& bridge, std::string text) : text_(std::move(text)) {
        thread_ = std::thread([this, bridge] {
            testhttp::Connection sse(bridge.port);
            if (!sse.send(testhttp::request("GET", "/bridge/events", bridge.port, bridge.auth))) return;
            std::string received;
            while (!stop_) {
                received += sse.read_some(std::chrono::milliseconds(200));
                // Whole events only; what follows the last one waits for its end.
                const std::size_t end = received.rfind("\n\n");
                if (end == std::string::npos) continue;
                for (std::size_t at = received.find(text_); at != std::string::npos && at < end;
                     at = received.find(text_, at + 1))
                    ++count_;
                received.erase(0, end + 2);
            }
        });
    }
    ~PageNotices() {
        stop_ = true;
        thread_.join();
    }
    int count() const { return count_; }

private:
    std::string text_;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::thread thread_;
};

// With the output's JACK server killed (not started again) or stopped (SIGSTOP: a server that
// hangs), 10 triggers a second over the HTTP API (a clip and a gang), OSC and the page's play
// control hold no file and no memory: the program's open files stay as they were and its
// anonymous memory within a few MB; every API trigger answers "no audio output is open for
// output A", and the page is told of every other one. Before, each start held its file and
// read-ahead buffers until a server came back. The CI form fires for 5 s; the long form
// (QUIBEX_OUTPUT_DOWN_SECS=600, say) is run by hand.
class OutputDown : public SoundServerFaults, public ::testing::WithParamInterface<int> {};

TEST_P(OutputDown, TriggersOverEveryRoadHoldNoFileOrMemoryAndAnswerTheError) {
    if (!JackServer::installed()) GTEST_SKIP() << "no JACK server installed (scripts/install-deps)";
    const int fault = GetParam();
    const char* secs_env = std::getenv("QUIBEX_OUTPUT_DOWN_SECS");
    const int secs = secs_env ? std::max(1, std::atoi(secs_env)) : 5;
    fs::remove_all(home_ / "Documents");
    tone_show::write(home_, std::nullopt, true);
    JackServer server;
    ASSERT_TRUE(server.start());
    std::vector<std::string> env = server.environment();
    env.push_back("PULSE_SERVER=unix:" + (home_ / "no-pulse-server").string());
    // Memory the sanitizer keeps back from reuse would read as growth.
    env.push_back("ASAN_OPTIONS=detect_leaks=0:quarantine_size_mb=1");
    start(env);
    const int osc = program_->listening_port("[quibex-osc] listening on udp://", 30s);
    ASSERT_GT(osc, 0) << program_->err();
    ASSERT_TRUE(wait_until([&] { return main_mix_state() == "open"; }, 20s)) << program_->err();
    const pid_t pid = program_->pid();
    const std::string error = "no audio output is open for output A";
    PageNotices notices(bridge_, "Nothing to play: " + error);

    // One round of triggers, one every 100 ms: API clip, API gang, OSC, the page's play.
    int api_sent = 0, api_errors = 0, quiet_sent = 0;
    std::string odd_answer;
    auto fire = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const auto t0 = Clock::now();
            switch (i % 4) {
                case 0:
                case 1: {
                    const std::string answer = api(i % 4 == 0 ? "/api/v1/trigger/ID:001" : "/api/v1/trigger/GNG:001", 2s);
                    ++api_sent;
                    if (answer.find(error) != std::string::npos) ++api_errors;
                    else odd_answer = answer;
                    break;
                }
                case 2:
                    send_osc(static_cast<std::uint16_t>(osc), "/quibex/id/002");
                    ++quiet_sent;
                    break;
                default:
                    testhttp::exchange(bridge_.port, "POST", "/bridge/play_or_stop_nonblocking_with_source", bridge_.auth,
                                       R"({"slot":1,"source":"ui"})", 2s);
                    ++quiet_sent;
                    break;
            }
            std::this_thread::sleep_until(t0 + 100ms);
        }
    };

    if (fault == SIGKILL) server.stop(SIGKILL);
    else ASSERT_TRUE(server.signal(SIGSTOP));
    const auto down = Clock::now();
    // Triggers from the first moment on: those made before the output is known to be down
    // never reach it and are given up.
    fire(20);
    EXPECT_TRUE(wait_until([&] { return main_mix_state() == "failing"; }, kFailingBound)) << program_->err();
    std::this_thread::sleep_for(1s);  // what was given up is freed by the engine pass
    const long files_before = show_memory::open_files(pid);
    const long anon_before = show_memory::proc_figure(pid, "status", "RssAnon:");
    const int notices_before = notices.count();
    api_sent = api_errors = quiet_sent = 0;
    fire(secs * 10);
    std::this_thread::sleep_for(500ms);
    const long files_after = show_memory::open_files(pid);
    const long anon_after = show_memory::proc_figure(pid, "status", "RssAnon:");
    std::this_thread::sleep_for(500ms);
    const int told = notices.count() - notices_before;
    std::printf("%s for %.0f s: %d triggers; open files %ld -> %ld, anonymous memory %ld -> %ld KiB; %d of %d API "
                "answers the error, the page told %d times for %d others\n",
                fault == SIGKILL ? "killed" : "stopped", ms_since(down) / 1000.0, api_sent + quiet_sent, files_before,
                files_after, anon_before, anon_after, api_errors, api_sent, told, quiet_sent);
    ASSERT_GT(files_before, 0);
    ASSERT_GT(anon_before, 0);
    EXPECT_LE(files_after, files_before + 3) << program_->err();
    // Each start held its file and buffers: 50 triggers grew it by about 10 MB; what is left is
    // the sanitizer's own bookkeeping, a MB or two, which a loaded machine may make larger.
    EXPECT_LE(anon_after, anon_before + 6 * 1024) << program_->err();
    EXPECT_EQ(api_errors, api_sent) << odd_answer;
    EXPECT_GE(told, quiet_sent);
    EXPECT_EQ(program_->wait_exit(0s), -1) << program_->err();
    if (fault == SIGSTOP) server.signal(SIGCONT);
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_exit(30s), 0) << program_->err();
}

INSTANTIATE_TEST_SUITE_P(KilledOrStopped, OutputDown, ::testing::Values(SIGKILL, SIGSTOP),
                         [](const auto& info) { return info.param == SIGKILL ? "Killed" : "Stopped"; });

// A JACK server that runs but is slow to answer when the program starts (stopped here until a
// second after the program says it waits, as a loaded machine with a window starting beside the
// program makes it) is waited for: the program plays through it, not through another sound
// system.
TEST_F(SoundServerFaults, AJackServerSlowToAnswerAtStartIsWaitedFor) {
    if (!JackServer::installed()) GTEST_SKIP() << "no JACK server installed (scripts/install-deps)";
    JackServer server;
    ASSERT_TRUE(server.start());
    JackCapture capture(server);
    ASSERT_TRUE(capture.ok());
    ASSERT_TRUE(server.signal(SIGSTOP));
    // Going on a second after the program has said it waits (or, without such a line, after
    // 20 s).
    std::thread go_on([&] {
        const fs::path err = home_ / "stderr.txt";
        wait_until(
            [&] {
                std::ifstream in(err);
                std::stringstream ss;
                ss << in.rdbuf();
                return ss.str().find("waiting for it up to") != std::string::npos;
            },
            20s);
        std::this_thread::sleep_for(1s);
        server.signal(SIGCONT);
    });
    start_on(server);
    go_on.join();
    ASSERT_TRUE(capture.connect_from("quibex", 30s)) << program_->err();
    EXPECT_TRUE(wait_until([&] { return main_mix_state() == "open"; }, 20s)) << program_->err();
    EXPECT_NE(program_->err().find("waiting for it up to 10 s"), std::string::npos) << program_->err();
    EXPECT_EQ(program_->err().find("it is not used"), std::string::npos) << program_->err();
    EXPECT_NE(api("/api/v1/trigger/ID:001").find("\"ok\":true"), std::string::npos) << program_->err();
    EXPECT_TRUE(capture.wait_for_peak(kLongLevel * 0.8f, 10s)) << program_->err();
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_exit(30s), 0) << program_->err();
}

// A JACK server that runs but does not answer within the bound at start is passed over, and the
// page says so (the snapshot's sound-system notice), not only the log.
TEST_F(SoundServerFaults, AJackServerPassedOverAtStartIsShownOnThePage) {
    if (!JackServer::installed()) GTEST_SKIP() << "no JACK server installed (scripts/install-deps)";
    JackServer server;
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.signal(SIGSTOP));
    start_on(server);
    // The server is waited for (up to 10 s) before it is passed over; on a loaded machine the
    // choice comes later still. The page is read again until it says so.
    Value snap;
    const Value* notice = nullptr;
    wait_until(
        [&] {
            snap = programtest::first_snapshot(bridge_, 5s);
            const Value* outputs = snap.is_object() ? snap.find("audio_outputs") : nullptr;
            notice = outputs && outputs->is_object() ? outputs->find("sound_system_notice") : nullptr;
            return notice && notice->is_string();
        },
        45s);
    ASSERT_TRUE(notice && notice->is_string()) << snap.dump() << "\n" << program_->err();
    EXPECT_NE(notice->as_string().find("The JACK server is running but did not answer"), std::string::npos)
        << notice->as_string();
    EXPECT_NE(program_->err().find("a JACK server runs but is not used"), std::string::npos) << program_->err();
    server.signal(SIGCONT);
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_exit(30s), 0) << program_->err();
}

// An interrupt while the JACK server is stopped: the program ends (the wait is a ceiling for a
// program that hangs, not a speed goal).
TEST_F(SoundServerFaults, AnInterruptWithTheJackServerStoppedEndsTheProgram) {
    if (!JackServer::installed()) GTEST_SKIP() << "no JACK server installed (scripts/install-deps)";
    JackServer server;
    ASSERT_TRUE(server.start());
    start_on(server);
    ASSERT_TRUE(wait_until([&] { return main_mix_state() == "open"; }, 20s)) << program_->err();
    EXPECT_NE(api("/api/v1/trigger/ID:001").find("\"ok\":true"), std::string::npos);
    ASSERT_TRUE(server.signal(SIGSTOP));
    ASSERT_TRUE(wait_until([&] { return main_mix_state() == "failing"; }, 10s)) << program_->err();
    const auto asked = Clock::now();
    program_->signal(SIGINT);
    const int status = program_->wait_exit(30s);
    const double took = ms_since(asked);
    server.signal(SIGCONT);
    std::printf("ended %.0f ms after the interrupt\n", took);
    EXPECT_EQ(status, 0) << program_->err();
}

// A PulseAudio server started after the program, in a session without XDG_RUNTIME_DIR and
// without PULSE_SERVER: its socket is where its own client library puts it (a runtime folder
// under the home folder), and the program finds it there and plays on it.
TEST_F(SoundServerFaults, APulseAudioServerStartedLaterWhereItsLibraryLooksIsUsed) {
    if (!PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed (scripts/install-deps)";
    // The environment of the program, the server and the recorder alike: the test's own,
    // without anything that names the server's place, in the test's home folder.
    std::vector<std::string> env = {"HOME=" + home_.string(),
                                    "JACK_DEFAULT_SERVER=quibex-none-" + std::to_string(::getpid()),
                                    "JACK_NO_START_SERVER=1"};
    for (const char* unset : {"XDG_RUNTIME_DIR", "PULSE_SERVER", "PULSE_RUNTIME_PATH"}) ::unsetenv(unset);
    start(env);
    EXPECT_NE(api("/api/v1/trigger/ID:001").find("no audio output is open for output A"), std::string::npos);
    std::this_thread::sleep_for(1s);

    const pid_t pulse = PulseServer::spawn(
        {"/usr/bin/pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=30", "--disable-shm=yes",
         "--use-pid-file=no", "--log-target=stderr", "-L", "module-native-protocol-unix auth-anonymous=1", "-L",
         "module-null-sink sink_name=t rate=48000 sink_properties=device.description=t"},
        env, home_ / "pulse.log");
    ASSERT_GT(pulse, 0);
    const Ended end_pulse{pulse};
    auto pactl_ok = [&] {
        std::vector<std::string> args = {"/usr/bin/pactl", "info"};
        const pid_t p = PulseServer::spawn(args, env, home_ / "pactl.log");
        int status = 0;
        ::waitpid(p, &status, 0);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    ASSERT_TRUE(wait_until(pactl_ok, 20s)) << "the server answers its own tools";
    // Used without a restart, at one of the program's next looks for a server: the wait is a
    // ceiling for a program that never looks again, not a speed goal.
    const auto up = Clock::now();
    const bool used = wait_until([&] { return main_mix_state() == "open"; }, 60s);
    std::printf("a late PulseAudio server used %.0f ms after it answered\n", ms_since(up));
    ASSERT_TRUE(used) << program_->err();

    // Heard on its sink: parec finds the server the same way.
    const fs::path raw = home_ / "late.raw";
    const pid_t rec = PulseServer::spawn({"/usr/bin/parec", "-d", "t.monitor", "--raw", "--format=float32le",
                                          "--channels=1", "--rate=48000", "--latency-msec=10", raw.string()},
                                         env, home_ / "parec.log");
    ASSERT_GT(rec, 0);
    const Ended end_rec{rec};
    auto samples = [&] {
        std::error_code ec;
        const auto bytes = fs::file_size(raw, ec);
        return ec ? std::size_t(0) : std::size_t(bytes / sizeof(float));
    };
    ASSERT_TRUE(wait_until([&] { return samples() > 4800; }, 10s)) << "the recorder runs";
    const std::size_t from = samples();
    EXPECT_NE(api("/api/v1/trigger/ID:001").find("\"ok\":true"), std::string::npos) << program_->err();
    auto peak_from = [&] {
        std::ifstream in(raw, std::ios::binary);
        in.seekg(std::streamoff(from * sizeof(float)));
        float peak = 0.0f, x = 0.0f;
        while (in.read(reinterpret_cast<char*>(&x), sizeof x)) peak = std::max(peak, std::fabs(x));
        return peak;
    };
    EXPECT_TRUE(wait_until([&] { return peak_from() >= kLongLevel * 0.8f; }, 20s)) << program_->err();
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_exit(30s), 0) << program_->err();
}

// A JACK server under a fixed name, run by the test as a user's supervisor would: started,
// signalled, and started again, possibly while an earlier one of the same name has not ended.
// Every process it started is ended when it goes.
class JackProcesses {
public:
    JackProcesses(std::string name, fs::path log) : name_(std::move(name)), log_(std::move(log)) {}
    ~JackProcesses() {
        for (const pid_t pid : pids_) {
            ::kill(pid, SIGCONT);
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
    std::vector<std::string> environment() const {
        return {"JACK_DEFAULT_SERVER=" + name_, "JACK_NO_START_SERVER=1", "JACK_NO_AUDIO_RESERVATION=1"};
    }
    // Starts one more server of the name (it ends by itself when one of the name still runs),
    // once those that have ended are reaped (a server that has not been is still there to the
    // next one).
    pid_t start() {
        std::erase_if(pids_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
        const pid_t pid = PulseServer::spawn({"/usr/bin/jackd", "-n", name_, "--no-realtime", "-t", "2000", "-d",
                                              "dummy", "-r", "48000", "-p", "256", "-P", "2", "-C", "2"},
                                             environment(), log_);
        if (pid > 0) pids_.push_back(pid);
        return pid;
    }
    // The newest server still there that the test has not told to end (else the newest still
    // there): a start refused because one of the name runs is never the one faulted next.
    pid_t newest() {
        std::erase_if(pids_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
        for (auto it = pids_.rbegin(); it != pids_.rend(); ++it)
            if (std::find(told_to_end_.begin(), told_to_end_.end(), *it) == told_to_end_.end()) return *it;
        return pids_.empty() ? -1 : pids_.back();
    }
    void signal(pid_t pid, int sig) {
        if (pid <= 0) return;  // none: never a signal to a group or to every process
        ::kill(pid, sig);
        if (sig == SIGTERM || sig == SIGKILL) told_to_end_.push_back(pid);
    }
    // Whether a server the test has not told to end still runs (one started by a fault).
    bool one_runs_on() {
        std::erase_if(pids_, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == pid; });
        return std::any_of(pids_.begin(), pids_.end(), [&](pid_t pid) {
            return std::find(told_to_end_.begin(), told_to_end_.end(), pid) == told_to_end_.end();
        });
    }
    std::size_t running() const { return pids_.size(); }
    // Waits (boundedly) for a server to have ended; whether it has.
    bool reap(pid_t pid, std::chrono::milliseconds bound) {
        const auto until = Clock::now() + bound;
        do {
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                std::erase(pids_, pid);
                return true;
            }
            std::this_thread::sleep_for(10ms);
        } while (Clock::now() < until);
        return false;
    }
    fs::path probe_log() const { return log_.parent_path() / "probe.log"; }
    // What the servers and the listeners said, for a failure's message.
    std::string log() const {
        std::stringstream ss;
        for (const auto& path : {log_, probe_log()}) {
            std::ifstream in(path);
            ss << in.rdbuf();
        }
        return ss.str();
    }

private:
    std::string name_;
    fs::path log_;
    std::vector<pid_t> pids_;
    std::vector<pid_t> told_to_end_;
};

// quibex-probe jack-listen in a process of its own: a client "quibexcap" with two input ports,
// fed by the program's stream ("quibex"), telling the loudest sample heard. It ends when its
// server does.
class ProbeListener {
public:
    ProbeListener(const std::vector<std::string>& env, const fs::path& log) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0) return;
        if (::pipe2(out, O_CLOEXEC) != 0) {
            ::close(in[0]);
            ::close(in[1]);
            return;
        }
        std::vector<std::string> args = {QUIBEX_PROBE_PATH, "jack-listen", "quibexcap", "2", "quibex"};
        // The test's environment (the library finds its folders by running jackd from PATH)
        // with the server's variables.
        std::vector<std::string> full_env = env;
        full_env.push_back("ASAN_OPTIONS=detect_leaks=0");
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('=') + 1);
            if (std::none_of(full_env.begin(), full_env.end(), [&](const std::string& x) { return x.rfind(name, 0) == 0; }))
                full_env.push_back(entry);
        }
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : full_env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&fa);
        ::close(in[0]);
        ::close(out[1]);
        to_ = in[1];
        reader_ = std::thread([this, fd = out[0]] {
            std::string buffer;
            char chunk[512];
            for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) {
                buffer.append(chunk, static_cast<std::size_t>(n));
                for (std::size_t nl; (nl = buffer.find('\n')) != std::string::npos; buffer.erase(0, nl + 1)) {
                    const std::string line = buffer.substr(0, nl);
                    if (line == "ready") {
                        ready_at_ = Clock::now();
                        ready_ = true;
                    } else if (line.rfind("peaks ", 0) == 0) {
                        float a = 0, b = 0;
                        if (std::sscanf(line.c_str() + 6, "%f %f", &a, &b) == 2) peak_ = std::max(a, b);
                    }
                }
            }
            ::close(fd);
            ended_ = true;
        });
    }
    ~ProbeListener() {
        if (to_ >= 0) ::close(to_);
        if (pid_ > 0) {
            // Closing its input ends it; one whose server hangs is ended for it.
            if (!wait_until([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 2s)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (reader_.joinable()) reader_.join();
    }
    // Whether it joined its server within the bound (false once it has ended).
    bool wait_ready(std::chrono::milliseconds bound) {
        return wait_until([&] { return ready_.load() || ended_.load(); }, bound) && ready_.load();
    }
    Clock::time_point ready_at() const { return ready_at_; }
    float peak() const { return peak_.load(); }

private:
    pid_t pid_ = -1;
    int to_ = -1;
    std::thread reader_;
    std::atomic<bool> ready_{false}, ended_{false};
    std::atomic<float> peak_{0.0f};
    Clock::time_point ready_at_{};
};

// A listener on the server of that name as soon as a new client can join it (tried again until
// one does, within the bound); none when none could.
std::unique_ptr<ProbeListener> join_listener(const JackProcesses& servers, std::chrono::milliseconds bound) {
    const auto until = Clock::now() + bound;
    while (Clock::now() < until) {
        // One that does not join at once on a loaded machine is waited for: another one
        // meanwhile would only slow the server down further.
        auto listener = std::make_unique<ProbeListener>(servers.environment(), servers.probe_log());
        if (listener->wait_ready(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now())))
            return listener;
        listener.reset();
        std::this_thread::sleep_for(50ms);
    }
    return nullptr;
}

// Slot 1: a two-minute tone at half level, long enough to play through every return below.
void write_long_tone_show(const fs::path& home) {
    const fs::path folder = home / "Documents" / "Quibex";
    fs::create_directories(folder);
    const uint32_t rate = 8000;
    const std::string path = (home / "bed.wav").string();
    audio_fixtures::write_wav_f32(path, 2, rate, audio_fixtures::sine(size_t(120 * rate), 2, rate, 440.0, kLongLevel));
    quibex_core::button::SessionData session;
    quibex_core::button::ButtonData bed;
    bed.name = "Bed";
    bed.file_path = path;
    session.buttons = {bed};
    auto opened = quibex_core::database::AppDatabase::open_with_recovery(folder / "quibex.db");
    ASSERT_TRUE(opened.ok()) << opened.error;
    auto id = opened.db->create_project("Show");
    ASSERT_TRUE(id.ok());
    ASSERT_TRUE(opened.db->set_active_project_id(id.value()).ok());
    ASSERT_TRUE(opened.db->save_project(id.value(), session).ok());
}

class JackReturns : public tone_show::ProgramTest {};

// The soak's sequence and its neighbours, one after another on one program (whatever came
// before): each time the clip that plays is heard again once the new server can be joined by
// a new client.
TEST_F(JackReturns, APlayingClipIsHeardAgainAfterEveryServerReturn) {
    if (!JackServer::installed()) GTEST_SKIP() << "no JACK server installed (scripts/install-deps)";
    // The registry is the first System V segment of a namespace of the test's own, as on a
    // machine just started; its removal there touches no other server of the machine.
    const bool own_ipc = ::unshare(CLONE_NEWIPC) == 0;
    write_long_tone_show(home_);
    JackProcesses servers("quibex-returns-" + std::to_string(::getpid()), home_ / "jackd.log");
    servers.start();
    auto listener = join_listener(servers, 20s);
    ASSERT_TRUE(listener) << "the first server comes up";
    std::vector<std::string> env = servers.environment();
    env.push_back("PULSE_SERVER=unix:" + (home_ / "no-pulse-server").string());
    start(env);
    ASSERT_NE(api("/api/v1/trigger/ID:001").find("\"ok\":true"), std::string::npos) << program_->err();
    ASSERT_TRUE(wait_until([&] { return listener->peak() >= kLongLevel * 0.8f; }, 30s)) << program_->err();

    // Starts servers of the name (again whenever one ends at once, as one does while another
    // of the name runs) until a new client can join one.
    auto start_until_joinable = [&](std::chrono::milliseconds bound) {
        const auto until = Clock::now() + bound;
        while (Clock::now() < until) {
            const pid_t pid = servers.start();
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
            // A server refused (one of the name still there) ends at once. The one there is
            // joined when the test has not told it to end (the fault started it); one that is
            // ending is waited out.
            if (servers.reap(pid, 300ms)) {
                if (servers.one_runs_on())
                    if (auto l = join_listener(servers, std::min<std::chrono::milliseconds>(left, 5s))) return l;
                continue;
            }
            if (auto l = join_listener(servers, std::min<std::chrono::milliseconds>(left, 10s))) return l;
            if (!servers.reap(pid, 0ms)) break;  // it runs, and no one can join it
        }
        return std::unique_ptr<ProbeListener>();
    };
    struct Return {
        const char* what;
        std::function<void()> fault;  // leaves no server of the name running, or a new one starting
        bool needs_own_ipc = false;
    };
    const std::vector<Return> returns = {
        {"hung 11 s, going on, ended 3 s later and a new one started 2.8 s after",
         [&] {
             const pid_t old = servers.newest();
             servers.signal(old, SIGSTOP);
             std::this_thread::sleep_for(11s);
             servers.signal(old, SIGCONT);
             std::this_thread::sleep_for(3s);
             servers.signal(old, SIGTERM);
             std::this_thread::sleep_for(2800ms);
         }},
        {"ended, and a new one started before the old one has gone",
         [&] {
             const pid_t old = servers.newest();
             servers.signal(old, SIGSTOP);
             servers.signal(old, SIGTERM);
             servers.start();  // refused while the old one is there
             std::this_thread::sleep_for(300ms);
             servers.signal(old, SIGCONT);
         }},
        {"killed (-9) and started again at once",
         [&] { servers.signal(servers.newest(), SIGKILL); }},
        {"ended and started twice at once",
         [&] {
             const pid_t old = servers.newest();
             servers.signal(old, SIGTERM);
             servers.reap(old, 5s);
             servers.start();
         }},
        {"ended, and the JACK shared-memory registry made anew by the next one",
         [&] {
             const pid_t old = servers.newest();
             servers.signal(old, SIGTERM);
             servers.reap(old, 5s);
             // What the client library does to itself when a client opens as its server ends.
             const int registry = ::shmget(0x282929, 0, 0);
             if (registry >= 0) ::shmctl(registry, IPC_RMID, nullptr);
         },
         true},
    };
    for (const auto& r : returns) {
        if (r.needs_own_ipc && !own_ipc) {
            std::printf("%s: skipped (no IPC namespace of the test's own)\n", r.what);
            continue;
        }
        listener.reset();
        r.fault();
        listener = start_until_joinable(20s);
        ASSERT_TRUE(listener) << r.what << ": no server came up (" << servers.running() << " running)\n"
                              << servers.log() << program_->err();
        const bool heard = wait_until([&] { return listener->peak() >= kLongLevel * 0.8f; }, 20s);
        const double after_ms =
            std::chrono::duration<double, std::milli>(Clock::now() - listener->ready_at()).count();
        std::printf("%s: heard %.0f ms after a new client could join\n", r.what, after_ms);
        ASSERT_EQ(program_->wait_exit(0s), -1) << r.what << "\n" << program_->err();
        EXPECT_TRUE(heard) << r.what << "\n" << program_->err();
    }
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_exit(30s), 0) << program_->err();
}

}  // namespace
