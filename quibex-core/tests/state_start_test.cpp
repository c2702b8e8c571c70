// A clip start in three steps: decided under the lock, its file opened and first block decoded
// without it, committed under it again unless a stop or a change came in between; presses of a
// slot whose start is on its way act after it, in order. Only regular files are opened, in a
// way that cannot wait, so a FIFO put in place of a clip never holds up a stop of everything.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "quibex_core/playback/decoder.hpp"
#include "state_fixtures.hpp"

namespace statetest {
namespace {

using qs::TriggerSource;

// Keeps the jobs it is given until the test lets them go: the time their files take to open.
class HeldStartRunner final : public qs::StartRunner {
public:
    void submit(qs::AppState&, qs::StartJob job) override { held.push_back(std::move(job)); }
    // Opens and commits the oldest job as the program's runner would.
    void release_one(qs::AppState& s) {
        ASSERT_FALSE(held.empty());
        qs::StartJob job = std::move(held.front());
        held.pop_front();
        qs::PreparedInstance prepared = qs::prepare_planned_instance(job.plan);
        s.commit_start(std::move(job), std::move(prepared));
    }
    // The same for the job of `slot`.
    void release_slot(qs::AppState& s, std::size_t slot) {
        auto it = std::find_if(held.begin(), held.end(), [&](const qs::StartJob& j) { return j.plan.slot == slot; });
        ASSERT_NE(it, held.end());
        qs::StartJob job = std::move(*it);
        held.erase(it);
        qs::PreparedInstance prepared = qs::prepare_planned_instance(job.plan);
        s.commit_start(std::move(job), std::move(prepared));
    }
    qs::StartProgress& progress_of(std::size_t slot) {
        auto it = std::find_if(held.begin(), held.end(), [&](const qs::StartJob& j) { return j.plan.slot == slot; });
        EXPECT_NE(it, held.end());
        return *it->progress;
    }
    std::deque<qs::StartJob> held;
};

class Start : public ShowFixture {
protected:
    void start_held(const qb::SessionData& session) {
        auto db = open_db();
        store_project(db, session);
        qs::StateServices services;
        services.host = host;
        services.clock = clock;
        services.runner = std::make_shared<qs::InlineActionRunner>();
        services.starts = runner;
        state = qs::AppState::init(std::move(db), std::nullopt, std::move(services));
    }
    void fire(std::size_t slot) {
        state->play_or_stop_with_source_inner(slot, TriggerSource::Ui, 0);
        advance_ms(100);  // past the debounce
    }
    std::size_t started() const { return entries_of(qa::AuditEventKind::ClipStart).size(); }
    std::shared_ptr<HeldStartRunner> runner = std::make_shared<HeldStartRunner>();
};

TEST_F(Start, AStopOfEverythingWhileTheFileOpensWins) {
    start_held(project_with({clip("a.wav", 0.25f, 1.0), clip("b.wav", 0.5f, 1.0)}));
    fire(0);
    fire(1);
    ASSERT_EQ(runner->held.size(), 2u);
    EXPECT_EQ(playing(0), 0u);
    EXPECT_EQ(state->pending_start_count(), 2u);
    // The engine pass goes on meanwhile.
    state->tick_playback();
    state->stop_all_with_source_impl(TriggerSource::Ui, "stop_all", false);
    EXPECT_EQ(state->pending_start_count(), 0u);
    runner->release_one(*state);
    runner->release_one(*state);
    EXPECT_EQ(playing(0) + playing(1), 0u);
    EXPECT_EQ(started(), 0u);
    // The players built for them never sound.
    const auto out = render(480);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0.0f), static_cast<std::ptrdiff_t>(out.size()));
}

TEST_F(Start, PressesOfASlotWhoseStartIsOnItsWayActAfterItInOrder) {
    auto s = project_with({clip("a.wav", 0.25f, 1.0), clip("b.wav", 0.5f, 1.0)});
    s.buttons[1].retrigger_mode = qb::RetriggerMode::Restart;
    start_held(s);

    // Play-stop: the second press stops what the first started.
    fire(0);
    fire(0);
    ASSERT_EQ(runner->held.size(), 1u);
    runner->release_one(*state);
    EXPECT_EQ(started(), 1u);
    EXPECT_EQ(playing(0), 0u);
    EXPECT_TRUE(runner->held.empty());

    // Restart: the second press starts again once the first start is in.
    fire(1);
    fire(1);
    fire(1);
    runner->release_one(*state);
    // The second press stopped the first instance and set off its own start; the third waits
    // for that one.
    EXPECT_EQ(playing(1), 0u);
    ASSERT_EQ(runner->held.size(), 1u);
    runner->release_one(*state);
    ASSERT_EQ(runner->held.size(), 1u);
    runner->release_one(*state);
    EXPECT_EQ(playing(1), 1u);
    EXPECT_EQ(started(), 4u);
    EXPECT_EQ(state->pending_start_count(), 0u);
    EXPECT_FLOAT_EQ(render(64)[20], 0.5f);
}

TEST_F(Start, AStartIsDroppedWhenItsSlotOrOutputWentAwayMeanwhile) {
    start_held(project_with({clip("a.wav", 0.25f, 1.0), clip("b.wav", 0.5f, 1.0)}));
    fire(0);
    state->clear_button(0);
    fire(1);
    state->stop_button(1, TriggerSource::Ui);
    runner->release_one(*state);
    runner->release_one(*state);
    EXPECT_EQ(playing(0) + playing(1), 0u);
    EXPECT_EQ(started(), 0u);
}

// A start is given up for its storage only on the time the thread preparing it spent blocked on
// its file: a start that waits for a thread to take it, or whose thread runs, waits for a CPU or
// for a lock (a loaded machine), is not given up at the bound, however long it takes, and plays
// once prepared; one whose thread is blocked on its file is. Whatever holds a start, it is given
// up at the ceiling and never plays later, but only one blocked on its file is said to be the
// storage's fault. The time blocked is the test's figure here.
TEST_F(Start, OnlyTimeBlockedOnTheFileCountsTowardsTheStorageBound) {
    using SteadyClock = std::chrono::steady_clock;
    using ns = std::chrono::nanoseconds;
    struct Case {
        const char* what;
        std::function<void(qs::StartProgress&)> thread;  // what the start's thread does meanwhile
        bool given_up_at_bound;
        bool prepared_later;  // it then gets its CPU and the instance is prepared: it plays
    };
    const Case cases[] = {
        {"blocked on its file the whole time",
         [](qs::StartProgress& p) { p.begin([](SteadyClock::time_point now) { return now.time_since_epoch(); }); },
         true, false},
        // Asleep the whole time, but on a lock or a CPU: never on its file.
        {"starved of a CPU or a lock", [](qs::StartProgress& p) { p.begin([](SteadyClock::time_point) { return ns(0); }); },
         false, true},
        {"starved, still not prepared", [](qs::StartProgress& p) { p.begin([](SteadyClock::time_point) { return ns(0); }); },
         false, false},
        {"waiting for a thread to take it", [](qs::StartProgress&) {}, false, false},
        // Prepared at once; its thread then waits for the state's lock.
        {"prepared, waiting for the lock",
         [](qs::StartProgress& p) {
             p.begin([](SteadyClock::time_point now) { return now.time_since_epoch(); });
             p.end();
         },
         false, true},
    };
    std::vector<std::string> paths;
    for (std::size_t i = 0; i < std::size(cases); ++i)
        paths.push_back(clip("c" + std::to_string(i) + ".wav", 0.125f, 10.0));
    start_held(project_with(paths));
    const auto t0 = SteadyClock::now();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        fire(i);
        cases[i].thread(runner->progress_of(i));
    }
    auto told = [&](const std::string& text) {
        return std::count(state->start_notices.begin(), state->start_notices.end(), "Nothing to play: " + text);
    };
    auto ref = [](std::size_t slot) { return "ID:00" + std::to_string(slot + 1); };

    // Past the bound, the engine pass.
    std::this_thread::sleep_until(t0 + qs::AppState::kStartOpenBound + std::chrono::milliseconds(200));
    state->tick_playback();
    for (std::size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(told(qs::AppState::storage_not_answering(ref(i))), cases[i].given_up_at_bound ? 1 : 0)
            << cases[i].what;
    EXPECT_EQ(state->pending_start_count(), std::size(cases) - 1);
    for (std::size_t i = 0; i < std::size(cases); ++i)
        if (cases[i].prepared_later) {
            runner->release_slot(*state, i);
            EXPECT_EQ(playing(i), 1u) << cases[i].what;
        }

    // Past the ceiling: whatever still holds a start up, it is given up, and plays no later; a
    // start not blocked on its file is not said to be the storage's fault.
    std::this_thread::sleep_until(t0 + qs::AppState::kStartWallCeiling + std::chrono::milliseconds(100));
    state->tick_playback();
    while (!runner->held.empty()) runner->release_one(*state);
    EXPECT_EQ(state->pending_start_count(), 0u);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        const bool late = !cases[i].prepared_later && !cases[i].given_up_at_bound;
        EXPECT_EQ(told(qs::AppState::storage_not_answering(ref(i))), cases[i].given_up_at_bound ? 1 : 0);
        EXPECT_EQ(told(qs::AppState::start_not_ready(ref(i))), late ? 1 : 0);
        EXPECT_EQ(playing(i), cases[i].prepared_later ? 1u : 0u);
    }
}

namespace qab = quibex_core::audio_backend;

// Descriptors of this process open on `path`.
std::size_t open_on(const std::string& path) {
    std::size_t n = 0;
    const auto target = std::filesystem::canonical(path);
    for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto link = std::filesystem::read_symlink(fd.path(), ec);
        n += !ec && link == target;
    }
    return n;
}

bool within(std::chrono::milliseconds bound, const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + bound;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// An output whose server is gone (killed, not back) or hangs (stopped, asks for no audio): once
// its stream is failing, a start opens no file, holds nothing and waits for no callback; the
// page is told "Nothing to play: no audio output is open for output A" for each, or the caller
// that collects the refusals is. The output coming back plays a start again.
class OutputDown : public ShowFixture, public ::testing::WithParamInterface<bool> {
protected:
    // Stops asking for audio; else its server is gone and does not come back.
    bool hangs() const { return GetParam(); }
    // A main device that hangs or goes away, as the case says.
    void use_device() {
        NullDeviceScript device = main_device();
        device.clocked = hangs();
        host = std::make_shared<NullHost>(std::vector<NullDeviceScript>{device}, 0);
    }
    // A hung server renders nothing from here on; a gone one gives its stream up and no new
    // one opens. True once the main stream is failing.
    bool take_down() {
        if (!hangs()) {
            host->set_build_failure("no JACK server is running");
            NullHost::fail_stream(*host->last_open_output(), "the JACK server went away");
        }
        testing::internal::CaptureStderr();
        const bool failing = within(std::chrono::milliseconds(5000), [&] {
            return state->main_stream && *state->main_stream &&
                   (*state->main_stream)->health().state == qab::StreamHealth::State::Failed;
        });
        testing::internal::GetCapturedStderr();
        return failing;
    }
    // Back: asked for audio again (the hang ends), or opened again on a server that came. True
    // once the main stream is no longer failing.
    bool bring_back() {
        testing::internal::CaptureStderr();
        if (!hangs()) host->set_build_failure(std::nullopt);
        const bool back = within(std::chrono::milliseconds(5000), [&] {
            if (auto now = host->last_open_output()) NullHost::render_f32(*now, 64);
            return (*state->main_stream)->health().state != qab::StreamHealth::State::Failed;
        });
        testing::internal::GetCapturedStderr();
        return back;
    }
};

TEST_P(OutputDown, AStartOpensNoFileAndSaysSo) {
    use_device();
    const std::string path = clip("a.wav", 0.25f, 2.0);
    start(project_with({path}));
    ASSERT_TRUE(host->last_open_output());
    render(64);
    ASSERT_TRUE(take_down());

    for (int i = 0; i < 20; ++i) {
        state->play_or_stop_with_source_inner(0, TriggerSource::Osc, 0);
        advance_ms(100);
        state->tick_playback();
    }
    EXPECT_EQ(open_on(path), 0u);
    EXPECT_EQ(playing(0), 0u);
    EXPECT_EQ(state->pending_start_count(), 0u);
    EXPECT_EQ(entries_of(qa::AuditEventKind::ClipStart).size(), 0u);
    ASSERT_EQ(state->start_notices.size(), 20u);
    EXPECT_EQ(state->start_notices.back(), "Nothing to play: no audio output is open for output A");

    std::vector<std::string> refused;
    state->refused_starts = &refused;
    state->play_or_stop_with_source_inner(0, TriggerSource::OpenControlApi, 0);
    state->refused_starts = nullptr;
    advance_ms(100);
    EXPECT_EQ(refused, std::vector<std::string>{"no audio output is open for output A"});
    EXPECT_EQ(state->start_notices.size(), 20u) << "the caller tells it, not the page";

    ASSERT_TRUE(bring_back());
    state->play_or_stop_with_source_inner(0, TriggerSource::Osc, 0);
    EXPECT_EQ(playing(0), 1u);
    EXPECT_EQ(open_on(path), 1u);
    state->stop_all_with_source_impl(TriggerSource::Ui, "stop_all", false);
}

// A clip plays; its output goes down; a press that would restart it is refused whole: the error
// is answered and the instance playing is left as it is, not stopped for a start that is not
// made, so that it is heard again once the output is back (a looping bed survives the outage
// even when the operator pressed it meanwhile).
TEST_P(OutputDown, ARefusedRestartLeavesThePlayingClip) {
    use_device();
    const std::string path = clip("a.wav", 0.25f, 2.0);
    auto show = project_with({path});
    show.buttons[0].retrigger_mode = qb::RetriggerMode::Restart;
    start(show);
    render(64);
    state->play_or_stop_with_source_inner(0, TriggerSource::Osc, 0);
    render(256);
    ASSERT_EQ(playing(0), 1u);
    ASSERT_TRUE(take_down());

    advance_ms(100);  // past the press debounce
    std::vector<std::string> refused;
    state->refused_starts = &refused;
    state->play_or_stop_with_source_inner(0, TriggerSource::OpenControlApi, 0);
    state->refused_starts = nullptr;
    EXPECT_EQ(refused, std::vector<std::string>{"no audio output is open for output A"});
    EXPECT_EQ(playing(0), 1u) << "the refused restart stopped the clip";
    EXPECT_EQ(entries_of(qa::AuditEventKind::ClipStart).size(), 1u);

    // Back: the same instance plays on.
    ASSERT_TRUE(bring_back());
    const auto out = render(1024);
    EXPECT_GT(*std::max_element(out.begin(), out.end()), 0.2f) << "heard once the output is back";
    EXPECT_EQ(playing(0), 1u);
    state->stop_all_with_source_impl(TriggerSource::Ui, "stop_all", false);
}

INSTANTIATE_TEST_SUITE_P(ServerGoneOrHung, OutputDown, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Hangs" : "Gone"; });

// A start made before its output is known to be down (a server stopped a moment ago) never
// reaches it: the engine pass gives it up after its bound and frees its file and buffers then,
// not through a callback that does not come.
TEST_F(Start, AStartThatNeverReachesItsOutputIsFreedByTheEnginePass) {
    NullDeviceScript device = main_device();
    device.clocked = true;
    host = std::make_shared<NullHost>(std::vector<NullDeviceScript>{device}, 0);
    const std::string path = clip("a.wav", 0.25f, 2.0);
    start(project_with({path}));
    render(64);
    state->play_or_stop_with_source_inner(0, TriggerSource::Osc, 0);
    ASSERT_EQ(playing(0), 1u);
    EXPECT_EQ(open_on(path), 1u);
    // The output asks for nothing from here on.
    testing::internal::CaptureStderr();
    const bool given_up = within(std::chrono::milliseconds(5000), [&] {
        state->tick_playback();
        return playing(0) == 0;
    });
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(given_up);
    EXPECT_NE(err.find("did not reach its output within 500 ms"), std::string::npos) << err;
    worker.worker->service();  // the decode pool's next pass
    EXPECT_EQ(open_on(path), 0u) << "freed by the engine pass";
    EXPECT_EQ(worker.worker->registered(), 0u);
}

class FifoStart : public ShowFixture {
protected:
    ~FifoStart() override {
        if (handle) handle->lock()->session_finalized = true;
    }
    std::optional<qs::StateHandle> handle;
};

// A FIFO where a clip was (or any file whose open would wait): the start never waits for it,
// and nothing else waits for the start.
TEST_F(FifoStart, AFifoSlotIsRefusedAndStopAllStillAnswers) {
    const std::string fifo = (dir.path() / "stalled.wav").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto db = open_db();
    store_project(db, project_with({fifo, clip("b.wav", 0.5f, 1.0)}));
    auto starts = std::make_shared<qs::PooledStartRunner>();
    handle.emplace(start_pooled(std::move(db), starts));

    // Should an open wait for a writer after all, this lets it go after a while, so that the
    // test ends with a failure instead of hanging. Stop-all answers before that: while the
    // FIFO still holds whatever would wait on it, so it waited for nothing of the start's.
    std::promise<void> finished;
    std::atomic<bool> let_go{false};
    std::thread unblock([&, done = finished.get_future()] {
        if (done.wait_for(std::chrono::seconds(120)) == std::future_status::ready) return;
        let_go = true;
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
    });
    testing::internal::CaptureStderr();
    // The trigger hands its start to the start pool; stop-all comes while it may be under way.
    handle->lock()->play_or_stop_with_source_inner(0, TriggerSource::Ui, 0);
    handle->lock()->stop_all_with_source_impl(TriggerSource::Ui, "stop_all", false);
    EXPECT_FALSE(let_go.load()) << "stop-all answered only once the FIFO was let go";
    EXPECT_TRUE(starts->wait_idle(std::chrono::seconds(60)));
    finished.set_value();
    unblock.join();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[quibex] open \"" + fifo + "\": not a regular file"), std::string::npos) << err;
    {
        auto g = handle->lock();
        EXPECT_TRUE(g->missing_media.contains(fifo));
        EXPECT_EQ(playing_instances(*g, 0), 0u);
    }

    // The other slot still starts through the same road.
    handle->lock()->play_or_stop_with_source_inner(1, TriggerSource::Ui, 0);
    EXPECT_TRUE(starts->wait_idle(std::chrono::seconds(5)));
    EXPECT_EQ(playing_instances(*handle->lock(), 1), 1u);

    // The decoder itself refuses what is not a regular file, with the system's words for a folder.
    EXPECT_EQ(quibex_core::playback::Decoder::open_file(fifo).error(), "not a regular file");
    EXPECT_EQ(quibex_core::playback::check_readable_file(dir.path().string()).error(), "Is a directory (os error 21)");
}

// A start is submitted under the state lock, and a trigger action on the way of a trigger: no
// thread is made there, since the pools' threads all exist before the first task.
TEST(StartPool, TheStartAndActionThreadsExistBeforeTheFirstTask) {
    qs::PooledStartRunner starts;
    EXPECT_EQ(starts.threads(), qs::PooledStartRunner::kThreads);
    qs::PooledActionRunner actions;
    EXPECT_EQ(actions.threads(), qs::PooledActionRunner::kActionThreads);
    std::promise<void> ran;
    actions.run_ordered(1, [&] { ran.set_value(); });
    ran.get_future().wait();
    EXPECT_EQ(actions.threads(), qs::PooledActionRunner::kActionThreads);
    EXPECT_TRUE(actions.wait_idle(std::chrono::seconds(5)));
}

// The pool the starts run on may go while one of its tasks still runs (a start waiting on a
// slow share at shutdown): the tasks queued behind it are dropped and the running one ends
// on its own, without touching what the pool dropped.
TEST(StartPool, APoolDestroyedWhileATaskRunsDropsTheQueueAndLetsTheTaskEnd) {
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<int> ran{0};
    std::thread late;
    {
        qs::WorkerPool pool(2);
        pool.submit(7, [&] {
            entered.set_value();
            released.wait();
            ++ran;
        });
        for (int i = 0; i < 3; ++i) pool.submit(7, [&] { ran += 100; });
        entered.get_future().wait();
        late = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            release.set_value();
        });
    }  // waits for the running task, up to its bound
    late.join();
    EXPECT_EQ(ran.load(), 1);
}

// The show a start commits into may have its last owner in the start itself (the program let
// go of it while the file opened): the show and its pools then end on that task's thread, which
// must neither wait for itself nor report itself as a thread left running.
TEST(StartPool, APoolWhoseLastOwnerIsItsOwnTaskEndsThereWithoutWaitingForItself) {
    auto pool = std::make_shared<qs::WorkerPool>(2, true, 1);
    std::promise<void> ended;
    std::weak_ptr<qs::WorkerPool> watch = pool;
    testing::internal::CaptureStderr();
    auto* raw = pool.get();
    raw->submit([owner = std::move(pool), &ended]() mutable {
        owner.reset();
        ended.set_value();
    });
    ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(watch.expired());
    EXPECT_EQ(err.find("still busy"), std::string::npos) << err;
}

// Threads made on demand end once idle, so a pool at rest holds none; the next task makes one.
TEST(WorkerPool, ThreadsMadeOnDemandEndWhenIdle) {
    qs::WorkerPool pool(3, false, 0, std::chrono::milliseconds(100));
    EXPECT_EQ(pool.threads(), 0u);
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> entered{0};
    for (std::uint64_t key = 1; key <= 3; ++key)
        pool.submit(key, [&, released] {
            ++entered;
            released.wait();
        });
    auto until = [](auto&& ready) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!ready() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return ready();
    };
    ASSERT_TRUE(until([&] { return entered.load() == 3; }));
    EXPECT_EQ(pool.threads(), 3u);
    release.set_value();
    EXPECT_TRUE(until([&] { return pool.threads() == 0; })) << pool.threads();
    std::promise<void> ran;
    pool.submit([&] { ran.set_value(); });
    EXPECT_EQ(ran.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

}  // namespace
}  // namespace statetest
