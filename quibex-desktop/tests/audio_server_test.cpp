// The program and its sound server. A private server (JACK with the dummy driver, or
// PulseAudio with a null sink) ends while a clip plays, stopped or killed: the program lives
// on, its header says that nothing can be heard, and once the server is back a trigger is
// heard again, captured from the server. The status poll adds no clients to the server that
// plays the show. And a device layer whose listings never answer stops neither the status
// poll nor the quit. A write to a pipe whose reader has gone (SIGPIPE) ends nothing. A device
// call that never answers freezes nothing; a server killed and started again and again is
// outlived, each time answering; and a server that starts after the program is used.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "program_runner.hpp"
#include "support/sound_server.hpp"
#include "tone_show.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using programtest::Program;
using quibex_json::Value;
using sound_server::JackCapture;
using sound_server::JackServer;
using sound_server::PulseServer;

using tone_show::kLongLevel;
using tone_show::kShortLevel;

using tone_show::wait_until;

// The loudest sample of a recording from sample `from` on.
float peak_of(const std::vector<float>& samples) {
    float peak = 0.0f;
    for (const float s : samples) peak = std::max(peak, std::fabs(s));
    return peak;
}

class AudioServerTest : public tone_show::ProgramTest {
protected:
    void write_show(const std::optional<std::string>& b_device = std::nullopt) { tone_show::write(home_, b_device); }

    // The bridge's stop_all, as the header's button sends it; "" when no answer came in time.
    std::string bridge_stop_all(std::chrono::milliseconds limit) {
        auto r = testhttp::exchange(bridge_.port, "POST", "/bridge/stop_all", bridge_.auth, "{}", limit);
        return r ? r->body : std::string();
    }

    // What the header shows: every output silent is "No audio output"; none is all heard.
    // -1 when the bridge does not answer.
    int silent_outputs() {
        const Value snap = programtest::first_snapshot(bridge_, 5s);
        const Value* outputs = snap.is_object() ? snap.find("audio_outputs") : nullptr;
        const Value* silent = outputs && outputs->is_object() ? outputs->find("silent_outputs") : nullptr;
        if (!silent || !silent->is_array()) return -1;
        output_count_ = static_cast<int>(snap.find("output_levels")->as_array().size());
        return static_cast<int>(silent->as_array().size());
    }
    bool says_no_audio_output() {
        const int silent = silent_outputs();
        return silent > 0 && silent >= output_count_;
    }
    bool every_output_heard() { return silent_outputs() == 0; }

    // An API trigger made as an operator makes it on a PulseAudio null sink: the sink holds its
    // stream up as a recorder joins its monitor, and a start on a stream that stopped asking is
    // refused; once the stream asks again, the trigger is made again (a few times at most).
    std::string trigger_when_heard(const std::string& path) {
        std::string answer = api(path);
        for (int i = 0; i < 5 && answer.find("no audio output is open") != std::string::npos; ++i) {
            wait_until([&] { return every_output_heard(); }, 10s);
            answer = api(path);
        }
        return answer;
    }

    // The server has ended: the program is still there, and its header says so.
    void expect_no_output_and_alive() {
        ASSERT_EQ(program_->wait_exit(1s), -1) << "the program lives on (128 + 13 is SIGPIPE)\n" << program_->err();
        EXPECT_TRUE(wait_until([&] { return says_no_audio_output(); }, 30s)) << program_->err();
        EXPECT_EQ(program_->wait_exit(1s), -1) << program_->err();
    }

    int output_count_ = 0;
};

TEST_F(AudioServerTest, AJackServerThatEndsWhileAClipPlaysIsOutlivedAndPlaysAgainWhenBack) {
    if (!JackServer::installed()) GTEST_SKIP() << "no JACK server installed (scripts/install-deps)";
    write_show();
    JackServer server;
    ASSERT_TRUE(server.start());
    std::vector<std::string> env = server.environment();
    env.push_back("PULSE_SERVER=unix:" + (home_ / "no-pulse-server").string());
    start(env);
    {
        JackCapture capture(server);
        ASSERT_TRUE(capture.ok());
        ASSERT_TRUE(capture.connect_from("quibex", 30s)) << program_->err();
        // The status poll checks the devices every 3 s. Once it has listed them again after
        // the capture client's ports came (the server said they changed), its next two cycles
        // add no client to the server: the lists are kept.
        testhttp::Connection events(bridge_.port);
        ASSERT_TRUE(events.send(testhttp::request("GET", "/bridge/events", bridge_.port, bridge_.auth)));
        std::string seen;
        const auto until = std::chrono::steady_clock::now() + 30s;
        auto statuses = [&] {
            std::size_t n = 0;
            for (auto at = seen.find("event: status\n"); at != std::string::npos; at = seen.find("event: status\n", at + 1)) ++n;
            return n;
        };
        int joined = -1;
        while (statuses() < 5 && std::chrono::steady_clock::now() < until) {
            seen += events.read_some(100ms);
            if (joined < 0 && statuses() >= 3) joined = capture.clients_joined();
        }
        ASSERT_GE(statuses(), 5u);
        EXPECT_EQ(capture.clients_joined(), joined) << "clients made by the status poll";
        EXPECT_TRUE(every_output_heard());

        const std::string triggered = api("/api/v1/trigger/ID:001");
        EXPECT_NE(triggered.find("\"ok\":true"), std::string::npos) << triggered;
        ASSERT_TRUE(capture.wait_for_peak(kLongLevel * 0.8f, 20s)) << triggered << " peak " << capture.peak() << "\n" << program_->err();
    }
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "stopped" : "killed");
        server.stop(signal);  // while the long tone plays
        ASSERT_NO_FATAL_FAILURE(expect_no_output_and_alive());

        ASSERT_TRUE(server.start());
        JackCapture capture(server);
        ASSERT_TRUE(capture.ok());
        // The program opens its stream again by itself.
        ASSERT_TRUE(capture.connect_from("quibex", 30s)) << program_->err();
        EXPECT_TRUE(wait_until([&] { return every_output_heard(); }, 30s)) << program_->err();
        EXPECT_NE(api("/api/v1/trigger/EVN:000").find("\"ok\":true"), std::string::npos);
        ASSERT_TRUE(capture.wait_for_silence(20s));
        EXPECT_NE(api("/api/v1/trigger/ID:002").find("\"ok\":true"), std::string::npos);
        EXPECT_TRUE(capture.wait_for_peak(kShortLevel * 0.8f, 20s)) << "a trigger is heard again\n" << program_->err();
        EXPECT_LT(capture.peak(), kShortLevel * 1.2f);
        // The long tone plays again when the server ends next.
        EXPECT_NE(api("/api/v1/trigger/ID:001").find("\"ok\":true"), std::string::npos);
        EXPECT_TRUE(capture.wait_for_peak(kLongLevel * 0.8f, 20s));
    }
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_exit(30s), 0) << program_->err();
}

TEST_F(AudioServerTest, APulseAudioServerThatGoesAwayIsOutlivedAndPlaysAgainWhenBack) {
    if (!PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed (scripts/install-deps)";
    write_show();
    PulseServer server;
    ASSERT_TRUE(server.start({"t"}));
    start({"PULSE_SERVER=" + server.address(), "JACK_DEFAULT_SERVER=quibex-none-" + std::to_string(::getpid()),
           "JACK_NO_START_SERVER=1"});
    // What the sink plays from now on reaches `level`.
    auto heard = [&](PulseServer::Recording& rec, std::size_t from, float level) {
        return wait_until([&] { return peak_of(rec.samples(from)) >= level; }, 20s);
    };
    {
        PulseServer::Recording rec(server, "t", "before");
        ASSERT_TRUE(rec.wait_for(rec.rate() / 10, 10s)) << "the recorder runs";
        EXPECT_NE(trigger_when_heard("/api/v1/trigger/ID:001").find("\"ok\":true"), std::string::npos);
        ASSERT_TRUE(heard(rec, 0, kLongLevel * 0.8f)) << program_->err();
    }
    server.stop();  // while the long tone plays
    ASSERT_NO_FATAL_FAILURE(expect_no_output_and_alive());

    ASSERT_TRUE(server.start_again());
    EXPECT_TRUE(wait_until([&] { return every_output_heard(); }, 45s)) << program_->err();
    EXPECT_NE(trigger_when_heard("/api/v1/trigger/EVN:000").find("\"ok\":true"), std::string::npos);
    PulseServer::Recording rec(server, "t", "after");
    ASSERT_TRUE(rec.wait_for(rec.rate() / 2, 10s)) << "the recorder runs";
    // Quiet before the trigger: the tone that played when the server went is stopped.
    ASSERT_TRUE(wait_until([&] { return peak_of(rec.samples(rec.written() > rec.rate() / 5 ? rec.written() - rec.rate() / 5 : 0)) < 1e-4f; }, 20s));
    const std::size_t from = rec.written();
    EXPECT_NE(trigger_when_heard("/api/v1/trigger/ID:002").find("\"ok\":true"), std::string::npos);
    EXPECT_TRUE(heard(rec, from, kShortLevel * 0.8f)) << "a trigger is heard again\n" << program_->err();
    EXPECT_LT(peak_of(rec.samples(from)), kShortLevel * 1.2f);
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_exit(30s), 0) << program_->err();
}

// Every listing of the device layer hangs (the test build's stand-in for a sound system whose
// library waits for ever). The status poll still sends its status cycle after cycle, with the
// MIDI port that could not be listed reported missing; each listing that hangs is reported once
// (it is never waited for again); and the program quits.
TEST_F(AudioServerTest, ADeviceLayerThatNeverAnswersStopsNeitherTheStatusPollNorTheQuit) {
    start({"QUIBEX_TEST_DEVICE_LAYER=hang", "PULSE_SERVER=unix:" + (home_ / "no-pulse-server").string(),
           "JACK_DEFAULT_SERVER=quibex-none-" + std::to_string(::getpid()), "JACK_NO_START_SERVER=1"});
    const std::string audio_line =
        "[quibex] the hanging device listing did not answer within 2 s; the call is left running";
    const std::string midi_line = "[quibex] the MIDI port listing did not answer within 2 s; the call is left running";
    EXPECT_TRUE(program_->wait_for_stderr(audio_line, 10s)) << program_->err();
    // A MIDI trigger port to look for: the next cycle lists the ports, which hangs too.
    auto set = testhttp::exchange(bridge_.port, "POST", "/bridge/set_midi_input_port", bridge_.auth, R"({"port":"Keys"})");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->body, R"({"ok":true,"result":null})");
    EXPECT_TRUE(program_->wait_for_stderr(midi_line, 30s)) << program_->err();

    testhttp::Connection events(bridge_.port);
    ASSERT_TRUE(events.send(testhttp::request("GET", "/bridge/events", bridge_.port, bridge_.auth)));
    std::string seen;
    std::vector<std::chrono::steady_clock::time_point> arrived;  // when each status came
    std::string last_status;
    const auto until = std::chrono::steady_clock::now() + 90s;  // a ceiling for a poll that stopped
    while (arrived.size() < 5 && std::chrono::steady_clock::now() < until) {
        seen += events.read_some(100ms);
        for (auto at = seen.find("event: status\ndata: "); at != std::string::npos; at = seen.find("event: status\ndata: ")) {
            const auto end = seen.find("\n\n", at);
            if (end == std::string::npos) break;
            arrived.push_back(std::chrono::steady_clock::now());
            last_status = seen.substr(at + 20, end - at - 20);
            seen.erase(0, end + 2);
        }
    }
    // The first status a connection gets is the latest one kept; then the poll's next cycles,
    // each of which meets the listings that hang and goes on. (A poll held up by a listing
    // would send no more: no other status comes from a program whose devices are all stuck.)
    ASSERT_EQ(arrived.size(), 5u) << program_->err();
    EXPECT_NE(Value::parse(last_status).find("missing_devices")->dump().find(R"({"label":"MIDI Device","name":"Keys"})"),
              std::string::npos)
        << last_status;

    const std::string err = program_->err();
    for (const std::string& line : {audio_line, midi_line}) {
        EXPECT_NE(err.find(line), std::string::npos) << line << "\n" << err;
        EXPECT_EQ(err.find(line), err.rfind(line)) << "said once: " << line << "\n" << err;
    }

    // Quitting: the wait is a ceiling for a program that hangs, not a speed goal.
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_exit(30s), 0) << program_->err();
}

// A write to a pipe or socket whose reader has gone raises SIGPIPE, which by default ends the
// process at once and says nothing (a client library writing to a sound server that has just
// ended does that). Here the program's standard error is a pipe whose reader goes away, as
// when the terminal or launcher that started it has ended: the program writes its next line
// into the void and goes on.
TEST_F(AudioServerTest, AWriteToAPipeWhoseReaderHasGoneEndsNothing) {
    const fs::path pipe = home_ / "stderr.txt";  // where the program's standard error goes
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    Program program(home_, {"PULSE_SERVER=unix:" + (home_ / "no-pulse-server").string(),
                            "JACK_DEFAULT_SERVER=quibex-none-" + std::to_string(::getpid()), "JACK_NO_START_SERVER=1"});
    std::string text;
    const std::string ui = "[quibex] UI: http://127.0.0.1:";
    const auto until = std::chrono::steady_clock::now() + 60s;
    while ((text.find(ui) == std::string::npos || text.find('\n', text.find(ui)) == std::string::npos) &&
           std::chrono::steady_clock::now() < until) {
        pollfd p{reader, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::read(reader, buf, sizeof buf);
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
    ASSERT_NE(text.find(ui), std::string::npos) << text;
    const auto bridge = programtest::bridge_of(text);
    ::close(reader);

    // A command whose save writes a line.
    auto set = testhttp::exchange(bridge.port, "POST", "/bridge/set_midi_input_port", bridge.auth, R"({"port":"Keys"})");
    ASSERT_TRUE(set);
    EXPECT_EQ(set->body, R"({"ok":true,"result":null})");
    EXPECT_EQ(program.wait_exit(2s), -1) << "the program ended";
    auto alerts = testhttp::exchange(bridge.port, "POST", "/bridge/get_alerts", bridge.auth, "{}");
    ASSERT_TRUE(alerts) << "the bridge answers";
    EXPECT_EQ(alerts->body.rfind(R"({"ok":true,)", 0), 0u) << alerts->body;
    // The quit writes its lines from a thread that takes signals: it still ends in order.
    program.signal(SIGTERM);
    EXPECT_EQ(program.wait_exit(30s), 0) << "128 + 13 is SIGPIPE";
}

// A device whose library never answers: output B's device ("Stuck", a scripted device of the
// test build) is given up by its backend, and the call that opens it again (its start, its
// open, or the close of the stream given up) waits for ever. Meanwhile the API's trigger of
// output A, the bridge's stop-all, the status poll and the page all answer, though the call
// never does, and an interrupt ends the program. (The waits are ceilings for a program that
// froze behind the call: how soon each answers is no test's bound.)
TEST_F(AudioServerTest, ADeviceCallThatNeverAnswersFreezesNothingAndTheQuitStillEnds) {
    struct Case {
        const char* layer;
        const char* report;  // the one line for the abandoned call
    };
    const Case cases[] = {
        {"stuck-start", "[quibex] audio stream on 'Stuck' reopen failed: starting the stream did not answer within 5000 ms"},
        {"stuck-open", "[quibex] audio stream on 'Stuck' reopen failed: opening the device did not answer within 5000 ms"},
        {"stuck-close", "[quibex] audio stream on 'Stuck' did not close within 2000 ms; left to close on its own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.layer);
        fs::remove_all(home_);
        fs::create_directories(home_);
        write_show("Stuck");
        ASSERT_NO_FATAL_FAILURE(start({std::string("QUIBEX_TEST_DEVICE_LAYER=") + c.layer,
                                       "PULSE_SERVER=unix:" + (home_ / "no-pulse-server").string(),
                                       "JACK_DEFAULT_SERVER=quibex-none-" + std::to_string(::getpid()),
                                       "JACK_NO_START_SERVER=1"}));
        ASSERT_TRUE(program_->wait_for_stderr("[quibex] audio stream on 'Stuck' failing: the server went away", 120s))
            << program_->err();
        // The call is out (the supervisor is inside it, or its bound has passed and it is left
        // running): nothing waits for it.
        std::this_thread::sleep_for(1s);
        const std::string triggered = api("/api/v1/trigger/ID:001", 30s);
        EXPECT_NE(triggered.find("\"ok\":true"), std::string::npos) << "the trigger of output A: " << triggered;
        EXPECT_EQ(bridge_stop_all(30s), R"({"ok":true,"result":null})") << "stop-all";
        // The page's status follows at the status poll's next cycle: waited for, not read once.
        const std::string failing = R"("label":"Output B","device":"Stuck","state":"failing")";
        Value snap;
        const auto shown_by = std::chrono::steady_clock::now() + 60s;
        const auto shown = [&] {
            return snap.is_object() && snap.find("audio_outputs")->dump().find(failing) != std::string::npos;
        };
        for (;;) {
            snap = programtest::first_snapshot(bridge_, 30s);
            if (shown() || std::chrono::steady_clock::now() > shown_by) break;
            std::this_thread::sleep_for(200ms);
        }
        ASSERT_TRUE(snap.is_object()) << "the status the page shows\n" << program_->err();
        EXPECT_NE(snap.find("audio_outputs")->dump().find(failing), std::string::npos)
            << snap.find("audio_outputs")->dump();
        auto page = testhttp::exchange(static_cast<std::uint16_t>(web_), "GET", "/", {}, {}, 30s);
        ASSERT_TRUE(page) << "the page";
        EXPECT_EQ(page->status, 200);
        EXPECT_TRUE(program_->wait_for_stderr(c.report, 20s)) << program_->err();

        // Quitting never waits for the call that hangs: the wait is a ceiling for a program
        // that would.
        program_->signal(SIGINT);
        EXPECT_EQ(program_->wait_exit(30s), 0) << program_->err();
        const std::string err = program_->err();
        EXPECT_EQ(err.find(c.report), err.rfind(c.report)) << "said once\n" << err;
        program_.reset();
    }
}

// A JACK server killed and started again and again, up for 0.2 to 2.5 s each time, while clips
// are triggered: after every round the API and the bridge's stop-all answer (the waits are
// ceilings for a frozen show; how soon they answer is measured in bench/), and once the server
// is back for good a trigger is heard. (40 rounds keep the run near a minute;
// the seed is fixed so that a failing round can be run again.)
TEST_F(AudioServerTest, AJackServerKilledAndStartedAgainAndAgainNeverFreezesTheShow) {
    if (!JackServer::installed()) GTEST_SKIP() << "no JACK server installed (scripts/install-deps)";
    write_show();
    JackServer server;
    ASSERT_TRUE(server.start());
    std::vector<std::string> env = server.environment();
    env.push_back("PULSE_SERVER=unix:" + (home_ / "no-pulse-server").string());
    ASSERT_NO_FATAL_FAILURE(start(env));
    std::mt19937 random(45);
    std::uniform_int_distribution<int> up_ms(200, 2500);
    constexpr int kRounds = 40;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        api(round % 2 ? "/api/v1/trigger/ID:001" : "/api/v1/trigger/ID:002", 30s);
        std::this_thread::sleep_for(std::chrono::milliseconds(up_ms(random)));
        server.stop(round % 3 == 0 ? SIGTERM : SIGKILL);
        const std::string answer = api("/api/v1/trigger/ID:002", 30s);
        ASSERT_NE(answer, "") << "the API answers\n" << program_->err();
        ASSERT_EQ(bridge_stop_all(30s), R"({"ok":true,"result":null})") << "stop-all answers\n" << program_->err();
        ASSERT_TRUE(server.start()) << "the server starts again";
    }
    // Back for good: the program plays on it again.
    JackCapture capture(server);
    ASSERT_TRUE(capture.ok());
    ASSERT_TRUE(capture.connect_from("quibex", 30s)) << program_->err();
    EXPECT_TRUE(wait_until([&] { return every_output_heard(); }, 30s)) << program_->err();
    EXPECT_NE(bridge_stop_all(30s), "");
    ASSERT_TRUE(capture.wait_for_silence(20s));
    EXPECT_NE(api("/api/v1/trigger/ID:002").find("\"ok\":true"), std::string::npos);
    EXPECT_TRUE(capture.wait_for_peak(kShortLevel * 0.8f, 20s)) << "a trigger is heard again\n" << program_->err();
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_exit(30s), 0) << program_->err();
}

// A sound server that starts 3 s after the program is used: the header says "No audio output"
// and a trigger answers the error while it is away; 12 s after the start a trigger plays,
// heard on the server (JACK: from the program's ports; PulseAudio: from the sink's monitor).
TEST_F(AudioServerTest, AJackServerThatStartsAfterTheProgramIsUsed) {
    if (!JackServer::installed()) GTEST_SKIP() << "no JACK server installed (scripts/install-deps)";
    write_show();
    JackServer server;
    std::vector<std::string> env = server.environment();
    env.push_back("PULSE_SERVER=unix:" + (home_ / "no-pulse-server").string());
    const auto started = std::chrono::steady_clock::now();
    start(env);
    EXPECT_TRUE(says_no_audio_output());
    EXPECT_NE(api("/api/v1/trigger/ID:001").find("no audio output is open for output A"), std::string::npos);
    std::this_thread::sleep_until(started + 3s);
    ASSERT_TRUE(server.start());
    JackCapture capture(server);
    ASSERT_TRUE(capture.ok());
    std::this_thread::sleep_until(started + 12s);
    // On a loaded machine the device search that finds the server may take longer: the trigger
    // is made again until it plays, within a bound far above what an idle machine needs.
    std::string triggered = api("/api/v1/trigger/ID:001");
    while (triggered.find("no audio output is open") != std::string::npos &&
           std::chrono::steady_clock::now() < started + 40s) {
        std::this_thread::sleep_for(500ms);
        triggered = api("/api/v1/trigger/ID:001");
    }
    EXPECT_NE(triggered.find("\"ok\":true"), std::string::npos) << triggered << "\n" << program_->err();
    ASSERT_TRUE(capture.connect_from("quibex", 10s)) << program_->err();
    EXPECT_TRUE(capture.wait_for_peak(kLongLevel * 0.8f, 20s)) << "peak " << capture.peak() << "\n" << program_->err();
    EXPECT_TRUE(every_output_heard()) << "the header's \"No audio output\" is gone";
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_exit(30s), 0) << program_->err();
}

TEST_F(AudioServerTest, APulseAudioServerThatStartsAfterTheProgramIsUsed) {
    if (!PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed (scripts/install-deps)";
    write_show();
    PulseServer server;
    ASSERT_TRUE(server.reserve());
    const auto started = std::chrono::steady_clock::now();
    start({"PULSE_SERVER=" + server.address(), "JACK_DEFAULT_SERVER=quibex-none-" + std::to_string(::getpid()),
           "JACK_NO_START_SERVER=1"});
    EXPECT_TRUE(says_no_audio_output());
    EXPECT_NE(api("/api/v1/trigger/ID:001").find("no audio output is open for output A"), std::string::npos);
    std::this_thread::sleep_until(started + 3s);
    ASSERT_TRUE(server.start({"t"}));
    PulseServer::Recording rec(server, "t", "late");
    ASSERT_TRUE(rec.wait_for(rec.rate() / 10, 10s)) << "the recorder runs";
    std::this_thread::sleep_until(started + 12s);
    const std::size_t from = rec.written();
    const std::string triggered = api("/api/v1/trigger/ID:001");
    EXPECT_NE(triggered.find("\"ok\":true"), std::string::npos) << triggered << "\n" << program_->err();
    EXPECT_TRUE(wait_until([&] { return peak_of(rec.samples(from)) >= kLongLevel * 0.8f; }, 20s)) << program_->err();
    EXPECT_TRUE(every_output_heard()) << "the header's \"No audio output\" is gone";
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_exit(30s), 0) << program_->err();
}


// The program as a user starts it, on PulseAudio servers of the shapes that once stopped it:
// two sinks that share a description (two interfaces of one make), and no sink at all until
// one is plugged in. It starts, says while nothing can be heard, and a trigger is heard on
// the server's default sink.
TEST_F(AudioServerTest, EveryShapeOfPulseAudioServerPlaysTheShow) {
    if (!PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed (scripts/install-deps)";
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> sinks_at_start;  // name, description
        std::pair<std::string, std::string> plugged_in_later;              // none when the name is empty
        const char* default_sink;
    };
    const Case cases[] = {
        {"two sinks sharing one description", {{"One", "USB_Audio"}, {"Two", "USB_Audio"}}, {}, "Two"},
        {"no sink until one is plugged in", {}, {"Later", "Later_Card"}, "Later"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(home_);
        fs::create_directories(home_);
        write_show();
        PulseServer server;
        ASSERT_TRUE(server.start({}));
        for (const auto& [name, description] : c.sinks_at_start) ASSERT_TRUE(server.add_sink(name, description));
        if (!c.sinks_at_start.empty()) {
            ASSERT_EQ(server.pactl({"set-default-sink", c.default_sink}), 0);
        }
        start({"PULSE_SERVER=" + server.address(), "JACK_DEFAULT_SERVER=quibex-none-" + std::to_string(::getpid()),
               "JACK_NO_START_SERVER=1"});
        if (!c.plugged_in_later.first.empty()) {
            EXPECT_TRUE(says_no_audio_output()) << program_->err();
            EXPECT_NE(api("/api/v1/trigger/ID:001").find("no audio output is open for output A"), std::string::npos);
            ASSERT_TRUE(server.add_sink(c.plugged_in_later.first, c.plugged_in_later.second));
        }
        PulseServer::Recording rec(server, c.default_sink, std::string("shape-") + c.default_sink);
        ASSERT_TRUE(rec.wait_for(rec.rate() / 10, 10s)) << "the recorder runs";
        ASSERT_TRUE(wait_until([&] { return every_output_heard(); }, 30s)) << program_->err();
        const std::size_t from = rec.written();
        const std::string triggered = trigger_when_heard("/api/v1/trigger/ID:001");
        EXPECT_NE(triggered.find("\"ok\":true"), std::string::npos) << triggered << "\n" << program_->err();
        EXPECT_TRUE(wait_until([&] { return peak_of(rec.samples(from)) >= kLongLevel * 0.8f; }, 20s))
            << "answered ok, and not heard on the default sink\n" << program_->err();
        program_->signal(SIGTERM);
        EXPECT_EQ(program_->wait_exit(30s), 0) << program_->err();
    }
}

// Triggers from the first moment the program answers, on a PulseAudio sink that has worked far
// ahead (nothing asked it for a short latency: its recorder asks for two seconds), so that the
// server takes a new stream's audio only a while after the stream opened: every trigger is
// answered ok and heard. The short tone is fired through the first seconds; each one is stopped
// (the stop-all event), and heard to stop, before the next.
TEST_F(AudioServerTest, ATriggerInTheFirstSecondsOfAPulseAudioStreamIsHeard) {
    if (!PulseServer::installed()) GTEST_SKIP() << "no PulseAudio server installed (scripts/install-deps)";
    write_show();
    PulseServer server;
    ASSERT_TRUE(server.start({"t"}));
    PulseServer::Recording rec(server, "t", "early", 1, 2000);
    ASSERT_TRUE(rec.wait_for(rec.rate() / 10, 10s)) << "the recorder runs";
    start({"PULSE_SERVER=" + server.address(), "JACK_DEFAULT_SERVER=quibex-none-" + std::to_string(::getpid()),
           "JACK_NO_START_SERVER=1"});
    const auto until = std::chrono::steady_clock::now() + 4s;
    int heard = 0;
    while (std::chrono::steady_clock::now() < until) {
        const std::size_t from = rec.written();
        const std::string answer = api("/api/v1/trigger/ID:002");
        ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << answer << "\n" << program_->err();
        ASSERT_TRUE(wait_until([&] { return peak_of(rec.samples(from)) >= kShortLevel * 0.8f; }, 20s))
            << "answered ok, and silent\n" << program_->err();
        ++heard;
        EXPECT_NE(api("/api/v1/trigger/EVN:000").find("\"ok\":true"), std::string::npos);
        // Stopped once a whole second of the recording is silent: a shorter stretch may be a
        // gap of a busy machine in a tone still playing, which the next trigger would stop.
        ASSERT_TRUE(wait_until([&] {
            const std::size_t n = rec.written();
            return n >= from + rec.rate() && peak_of(rec.samples(n - rec.rate())) < 1e-4f;
        }, 20s)) << "stopped\n" << program_->err();
    }
    EXPECT_GT(heard, 0) << program_->err();
    program_->signal(SIGTERM);
    EXPECT_EQ(program_->wait_exit(30s), 0) << program_->err();
}

}  // namespace
