// Closing the Stream Deck vendor's application: the steps with a scripted process
// runner, then for real with pgrep and pkill against child processes named "Stream Deck".
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "state_fixtures.hpp"
#include "velko_quibex/commands/commands.hpp"

// posix_spawn takes the child's environment as an argument, and POSIX leaves it to the program to
// declare this variable.
extern char** environ;

namespace {

namespace cmd = velko_quibex::commands;
namespace ke = velko_quibex::commands::kill_elgato;
namespace qs = quibex_core::state;
namespace fs = std::filesystem;
using quibex_json::Value;
using namespace std::chrono_literals;
using Argv = std::vector<std::string>;

// -x asks for the whole process name, so longer names that contain it do not match. The fake
// machine recognises commands by comparing complete argument vectors, so these three must equal
// what kill_elgato sends, word for word.
const Argv kDetect{"pgrep", "-x", "Stream Deck"};
const Argv kQuit{"pkill", "-TERM", "-x", "Stream Deck"};
const Argv kKill{"pkill", "-KILL", "-x", "Stream Deck"};

// A scripted machine: the application runs until `gone_at` (fake milliseconds), or until it
// is killed when it ignores the quit request.
struct FakeMachine {
    std::int64_t now_ms = 0;
    std::optional<std::int64_t> gone_at;  // none: runs on
    bool honours_quit = false;
    bool survives_kill = false;
    bool pgrep_missing = false;
    std::vector<Argv> calls;
    std::vector<std::int64_t> check_times;
    std::vector<std::chrono::milliseconds> sleeps;

    // The end time itself counts as gone: with gone_at 0 the application never runs at all.
    bool running() const { return !gone_at || now_ms < *gone_at; }
    // The functions in the returned Platform point back to this machine, so it must outlive them
    // and stay where it is.
    ke::Platform platform() {
        ke::Platform p;
        // Answers as the real tools do: 0 when a process matched, 1 when none did. No value means
        // that the program could not be started.
        p.run = [this](const Argv& argv) -> std::optional<int> {
            calls.push_back(argv);
            if (argv == kDetect) {
                check_times.push_back(now_ms);
                if (pgrep_missing) return std::nullopt;
                return running() ? 0 : 1;
            }
            // Taken before the request acts, because pkill reports whether it found something to
            // signal, even if that is gone right afterwards.
            const bool was_running = running();
            // The application needs 300 ms to quit, so checks at 0 and 200 still find it and the
            // one at 400 does not.
            if (argv == kQuit && honours_quit && was_running) gone_at = now_ms + 300;
            if (argv == kKill && !survives_kill && was_running) gone_at = now_ms;
            return was_running ? 0 : 1;
        };
        p.sleep = [this](std::chrono::milliseconds d) {
            sleeps.push_back(d);
            now_ms += d.count();
        };
        return p;
    }
    std::size_t count(const Argv& argv) const { return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), argv)); }
};

class StreamDeckAppTest : public statetest::ShowFixture {
protected:
    void SetUp() override {
        start(quibex_core::button::SessionData{});
        // The handle takes the state over, so from here on tests reach it only through the handle.
        handle = qs::StateHandle(std::move(state));
        auto g = handle.lock();
        g->streamdeck_notice = "Stream Deck app is running";
    }
    ~StreamDeckAppTest() override {
        // The handle is empty if SetUp stopped before filling it.
        if (handle) handle.lock()->session_finalized = true;
    }
    void expect_notice_cleared() {
        auto g = handle.lock();
        EXPECT_FALSE(g->streamdeck_notice);
        ASSERT_TRUE(g->streamdeck_notice_until);
        // The notice is not just removed but held back until ten seconds later. The exact
        // comparison works because the fixture's clock does not move in between.
        EXPECT_EQ(*g->streamdeck_notice_until, clock->now() + 10s);
    }
    void expect_notice_kept() {
        auto g = handle.lock();
        EXPECT_TRUE(g->streamdeck_notice);
        EXPECT_FALSE(g->streamdeck_notice_until);
    }
    qs::StateHandle handle;
};

TEST_F(StreamDeckAppTest, NotRunningAsksThenAnswersTrueWithoutTheKill) {
    FakeMachine m;
    m.gone_at = 0;
    EXPECT_TRUE(ke::kill_elgato(handle, m.platform()));
    // The quit request goes out without asking first. The first check then ends the wait, and the
    // last one gives the answer.
    EXPECT_EQ(m.calls, (std::vector<Argv>{kQuit, kDetect, kDetect}));
    EXPECT_TRUE(m.sleeps.empty());
    expect_notice_cleared();
}

TEST_F(StreamDeckAppTest, QuitRequestHonouredWithinTheWait) {
    FakeMachine m;
    m.honours_quit = true;
    EXPECT_TRUE(ke::kill_elgato(handle, m.platform()));
    EXPECT_EQ(m.count(kKill), 0u);
    // The wait ends at 400, the first check after the quit took effect at 300; the second 400 is
    // the closing check, made without another sleep.
    EXPECT_EQ(m.check_times, (std::vector<std::int64_t>{0, 200, 400, 400}));
    expect_notice_cleared();
}

TEST_F(StreamDeckAppTest, IgnoredQuitIsFollowedByTheKill) {
    FakeMachine m;
    EXPECT_TRUE(ke::kill_elgato(handle, m.platform()));
    // One quit request, six checks in the first wait, the kill, one check in the second wait and
    // the closing check: ten calls.
    ASSERT_EQ(m.calls.size(), 1u + 6u + 1u + 1u + 1u);
    EXPECT_EQ(m.calls[0], kQuit);
    for (std::size_t i = 1; i <= 6; ++i) EXPECT_EQ(m.calls[i], kDetect);
    EXPECT_EQ(m.calls[7], kKill);
    EXPECT_EQ(m.calls[8], kDetect) << "the second wait finds it gone at once";
    EXPECT_EQ(m.calls[9], kDetect);
    // Six checks have five pauses between them; none follows the sixth.
    EXPECT_EQ(m.sleeps, std::vector<std::chrono::milliseconds>(5, 200ms));
    expect_notice_cleared();
}

TEST_F(StreamDeckAppTest, SurvivorLeavesTheStateAlone) {
    FakeMachine m;
    m.survives_kill = true;
    // The answer comes from the closing check, not from the kill having been sent.
    EXPECT_FALSE(ke::kill_elgato(handle, m.platform()));
    EXPECT_EQ(m.count(kKill), 1u);
    // Six checks in each wait, then the last one.
    EXPECT_EQ(m.count(kDetect), 13u);
    // Five pauses in each of the two waits.
    EXPECT_EQ(m.sleeps.size(), 10u);
    expect_notice_kept();
}

TEST_F(StreamDeckAppTest, RegisteredAsABlockingCommand) {
    cmd::Registry registry;
    cmd::register_commands(registry, handle, cmd::Services{});
    // The two waits can add up to two seconds of sleeping, which is why the kind matters.
    EXPECT_EQ(registry.kind_of("kill_elgato"), cmd::Kind::Blocking);
}

TEST(StreamDeckAppWait, EndingAfter500MsIsSeenAtTheFourthCheck) {
    FakeMachine m;
    m.gone_at = 500;
    EXPECT_TRUE(ke::wait_for_exit(m.platform()));
    // The end at 500 falls between two checks, so it is noticed at 600, the next multiple of 200.
    EXPECT_EQ(m.check_times, (std::vector<std::int64_t>{0, 200, 400, 600}));
    EXPECT_EQ(m.now_ms, 600);
}

TEST(StreamDeckAppWait, StillRunningAfterSixChecks) {
    FakeMachine m;
    EXPECT_FALSE(ke::wait_for_exit(m.platform()));
    // The sixth check, at 1000, is the last, and the wait gives up without another pause.
    EXPECT_EQ(m.check_times, (std::vector<std::int64_t>{0, 200, 400, 600, 800, 1000}));
}

TEST(StreamDeckAppWait, APgrepThatCannotStartMeansNotRunning) {
    FakeMachine m;
    m.pgrep_missing = true;
    // No answer from pgrep counts as not running, so the wait below succeeds at once instead of
    // using up its checks.
    EXPECT_FALSE(ke::elgato_still_running(m.platform()));
    EXPECT_TRUE(ke::wait_for_exit(m.platform()));
}

TEST(StreamDeckAppProcess, RunsFromAnArgumentVectorAndReportsTheStatus) {
    EXPECT_EQ(ke::run_process({"true"}), 0);
    EXPECT_EQ(ke::run_process({"false"}), 1);
    EXPECT_EQ(ke::run_process({"sh", "-c", "echo out; echo err >&2; exit 3"}), 3);
    // Never a shell: the text is one argument of echo, nothing runs.
    EXPECT_EQ(ke::run_process({"echo", "; exit 4"}), 0);
    // A program that cannot be started gives no value, which keeps it apart from one that ran and
    // returned an error code. An empty argument vector is treated the same way.
    EXPECT_EQ(ke::run_process({"quibex-no-such-program-here"}), std::nullopt);
    EXPECT_EQ(ke::run_process({}), std::nullopt);
    ke::Platform p;
    p.run = [](const Argv&) { return std::optional<int>{}; };
    EXPECT_FALSE(ke::elgato_still_running(p));
}

// ---- for real ----------------------------------------------------------------------------------

// A child process whose process name is the file name it was started from; a thread reaps it
// at once when it ends, so that pgrep does not find its zombie.
struct Child {
    pid_t pid = -1;
    // Holds the raw wait status once the child has been reaped. Because it comes from std::async,
    // destroying it waits for the child to end.
    std::future<int> status;

    static Child start(const fs::path& program, bool block_term) {
        Child c;
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        if (block_term) {
            // A blocked SIGTERM stays pending across exec: the child ignores the quit request.
            sigset_t mask;
            sigemptyset(&mask);
            sigaddset(&mask, SIGTERM);
            // The mask applies to the child alone. SIGKILL cannot be blocked, so the second step
            // still works on it.
            posix_spawnattr_setsigmask(&attr, &mask);
            posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
        }
        const std::string path = program.string();
        const std::string name = program.filename().string();
        // The copied program is sleep, so the child would end by itself after 30 seconds.
        char arg1[] = "30";
        char* argv[] = {const_cast<char*>(name.c_str()), arg1, nullptr};
        EXPECT_EQ(posix_spawn(&c.pid, path.c_str(), nullptr, &attr, argv, environ), 0);
        posix_spawnattr_destroy(&attr);
        // Copied so that the thread does not refer to c, which is returned to the caller.
        const pid_t pid = c.pid;
        c.status = std::async(std::launch::async, [pid] {
            int st = 0;
            // A signal can interrupt the wait, in which case it is simply taken up again.
            while (waitpid(pid, &st, 0) == -1 && errno == EINTR) {
            }
            return st;
        });
        // Wait until the process runs under its new name (a loaded machine may take a while).
        for (int i = 0; i < 3000; ++i) {
            std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
            std::string line;
            // Linux keeps 15 characters of the name here, so the expected one is cut to match.
            // Before the exec the entry still shows the parent's name, and a signal sent by name
            // that early would miss the child.
            if (std::getline(comm, line) && line == name.substr(0, 15)) break;
            std::this_thread::sleep_for(10ms);
        }
        return c;
    }
    // Does not use up the result, so it can be asked again, but not after status.get().
    bool ended_within(std::chrono::milliseconds d) { return status.wait_for(d) == std::future_status::ready; }
    void end() {
        // A child already reaped is not signalled, since its pid may belong to another process by
        // then.
        if (pid > 0 && !ended_within(0ms)) {
            ::kill(pid, SIGKILL);
            status.wait();
        }
    }
};

TEST_F(StreamDeckAppTest, RealProcessesAreFoundAndClosedByTheirExactName) {
    // Both tools are tried first, so a machine without them skips the test instead of failing it.
    if (ke::run_process({"pgrep", "-V"}) != 0 || ke::run_process({"pkill", "-V"}) != 0)
        GTEST_SKIP() << "pgrep and pkill are not installed";
    // Records the real runs.
    std::vector<Argv> calls;
    // Just run is replaced; the pauses stay real, which the one-second check further down depends
    // on.
    ke::Platform p;
    p.run = [&calls](const Argv& argv) {
        calls.push_back(argv);
        return ke::run_process(argv);
    };

    // Nothing of that name runs: true at once, and the kill is never sent.
    ASSERT_FALSE(ke::elgato_still_running()) << "a \"Stream Deck\" process runs on this machine";
    EXPECT_TRUE(ke::kill_elgato(handle, p));
    EXPECT_EQ(calls, (std::vector<Argv>{kQuit, kDetect, kDetect}));
    expect_notice_cleared();

    const fs::path folder = dir.path() / "bin";
    fs::create_directories(folder);
    const fs::path vendor = folder / "Stream Deck";
    const fs::path lookalike = folder / "Stream Deck X";
    // The kernel takes the process name from the file that is started, so a renamed copy of sleep
    // passes for the application.
    fs::copy_file("/bin/sleep", vendor);
    fs::copy_file("/bin/sleep", lookalike);

    // A name that merely contains "Stream Deck" is neither found nor killed.
    Child other = Child::start(lookalike, false);
    EXPECT_FALSE(ke::elgato_still_running());
    EXPECT_TRUE(ke::wait_for_exit());

    // The application that honours the quit request.
    Child app = Child::start(vendor, false);
    EXPECT_TRUE(ke::elgato_still_running());
    calls.clear();
    // The run before this one cleared the notice, so it is set again to show that this run clears
    // it too.
    handle.lock()->streamdeck_notice = "running";
    handle.lock()->streamdeck_notice_until.reset();
    EXPECT_TRUE(ke::kill_elgato(handle, p));
    // Waits for the reaping thread, after which get() may be called once.
    ASSERT_TRUE(app.ended_within(30s));
    int st = app.status.get();
    // Ended by the quit signal itself, so no kill was involved.
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), kKill), 0);
    expect_notice_cleared();

    // The application that ignores it is killed.
    Child stubborn = Child::start(vendor, true);
    EXPECT_TRUE(ke::elgato_still_running());
    calls.clear();
    handle.lock()->streamdeck_notice = "running";
    const auto before = std::chrono::steady_clock::now();
    EXPECT_TRUE(ke::kill_elgato(handle, p));
    // Five pauses of 200 ms must pass before the kill is sent.
    EXPECT_GE(std::chrono::steady_clock::now() - before, 1s) << "the whole first wait";
    ASSERT_TRUE(stubborn.ended_within(30s));
    st = stubborn.status.get();
    EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGKILL);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), kKill), 1);
    expect_notice_cleared();

    EXPECT_FALSE(other.ended_within(0ms)) << "the look-alike was left alone";
    // Ends the look-alike now; otherwise destroying its future would wait for the rest of the 30
    // seconds.
    other.end();
}

}  // namespace
