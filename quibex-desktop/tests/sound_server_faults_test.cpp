// The program against a sound server that hangs, flaps or comes late. A private JACK server
// (the dummy driver) is killed or ended and started again at random while clips are triggered
// every 200 ms: the program never dies, every answer comes within 1 s, and once the server is
// back its sound is heard again within 2 s (captured from the server). A server stopped
// (SIGSTOP) with a clip playing makes the output fail within 1.5 s; triggers meanwhile answer
// the error, and nothing triggered during the hang plays once it goes on; the output is then
// healthy again by itself and a new trigger is heard. An interrupt with the server stopped ends
// the program within 2 s. And a PulseAudio server started after the program, where its own
// client library finds it (no XDG_RUNTIME_DIR, no PULSE_SERVER), is used.
//
// The long form of the flapping (QUIBEX_JACK_FLAP_ROUNDS=200, say) is run by hand; the CI form
// makes a few dozen rounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "program_runner.hpp"
#include "support/sound_server.hpp"
#include "tone_show.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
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

// Triggers a clip every 200 ms on a thread of its own for as long as it lives, and keeps the
// slowest answer and the answers that never came within 1 s.
class TriggerEvery200ms {
public:
    explicit TriggerEvery200ms(int web_port) : port_(static_cast<std::uint16_t>(web_port)) {
        thread_ = std::thread([this] { run(); });
    }
    ~TriggerEvery200ms() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    int sent() const { return sent_; }
    int late() const { return late_; }
    double slowest_ms() const { return slowest_ms_; }

private:
    void run() {
        for (int i = 0; !stop_; ++i) {
            const auto t0 = Clock::now();
            auto r = testhttp::exchange(port_, "POST", i % 2 ? "/api/v1/trigger/ID:001" : "/api/v1/trigger/ID:002", {},
                                        {}, 1000ms);
            const double took = ms_since(t0);
            ++sent_;
            slowest_ms_ = std::max(slowest_ms_.load(), took);
            if (!r || took >= 1000.0) ++late_;
            std::this_thread::sleep_until(t0 + 200ms);
        }
    }
    std::uint16_t port_;
    std::atomic<bool> stop_{false};
    std::atomic<int> sent_{0};
    std::atomic<int> late_{0};
    std::atomic<double> slowest_ms_{0.0};
    std::thread thread_;
};

// A JACK server killed (SIGKILL) or ended (SIGTERM) and started again at random, up and down
// 0.1 to 2.5 s each time, with triggers every 200 ms: the program never dies, every answer
// comes within 1 s, and once the server is back for good a trigger is heard within 2 s of its
// start. The seed is printed so that a failing run can be made again
// (QUIBEX_JACK_FLAP_SEED).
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
    start_on(server);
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
    // Back for good: heard within 2 s of the server's start, whatever the triggers toggle.
    const auto back = Clock::now();
    JackCapture capture(server);
    ASSERT_TRUE(capture.ok());
    const bool connected = capture.connect_from("quibex", 20s);
    const bool heard = connected && capture.wait_for_peak(0.2f, 20s);
    const double heard_after_ms = ms_since(back);
    triggers.stop();
    std::printf("flapping: %d killed, %d ended; %d triggers, slowest answer %.0f ms, %d late; heard %.0f ms after "
                "the last start\n",
                kills, ends, triggers.sent(), triggers.slowest_ms(), triggers.late(), heard_after_ms);
    EXPECT_EQ(program_->wait_exit(0s), -1) << program_->err();
    EXPECT_EQ(triggers.late(), 0) << "answers not within 1 s (slowest " << triggers.slowest_ms() << " ms)";
    ASSERT_TRUE(connected) << program_->err();
    ASSERT_TRUE(heard) << program_->err();
    EXPECT_LT(heard_after_ms, 2000.0) << program_->err();
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_exit(30s), 0) << program_->err();
}

// A JACK server stopped (SIGSTOP) while a clip plays: within 1.5 s the output is failing and a
// trigger answers the error; a start made just after the stop is given up; once the server goes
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
    // Set off before the output is known to fail: it never reaches the output in time.
    std::this_thread::sleep_for(200ms);
    api("/api/v1/trigger/ID:002", 1s);
    EXPECT_TRUE(wait_until([&] { return main_mix_state() == "failing"; }, 1500ms - std::chrono::milliseconds(int(ms_since(stopped)))))
        << "failing " << ms_since(stopped) << " ms after the stop\n" << program_->err();
    std::printf("failing %.0f ms after the stop\n", ms_since(stopped));
    const std::string during = api("/api/v1/trigger/ID:002", 1s);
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

// An interrupt while the JACK server is stopped: the program has ended within 2 s.
TEST_F(SoundServerFaults, AnInterruptWithTheJackServerStoppedEndsTheProgramWithin2s) {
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
    EXPECT_LT(took, 2000.0) << program_->err();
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
    const auto up = Clock::now();
    const bool used = wait_until([&] { return main_mix_state() == "open"; }, 20s);
    const double used_after_ms = ms_since(up);
    std::printf("a late PulseAudio server used %.0f ms after it answered\n", used_after_ms);
    ASSERT_TRUE(used) << program_->err();
    EXPECT_LT(used_after_ms, 2000.0) << program_->err();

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

}  // namespace
