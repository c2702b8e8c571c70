// Storage that stops answering holds up only the clip on it: starts of stalled files are given
// up at their bound (answered with the error, never played later) while a start of another clip
// sounds at once; a start slow only because the machine is busy is not taken for one; a controller switching projects back to back never holds up stop-all's
// silence; and a command's arguments and a clip reference are taken as written or refused.

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "state_fixtures.hpp"
#include "storage_stall_fixtures.hpp"
#include "velko_quibex/commands/commands.hpp"
#include "velko_quibex/commands/contract_table.hpp"
#include "velko_quibex/commands/trigger_commands.hpp"
#include "velko_quibex/app/engine_loop.hpp"
#include "velko_quibex/app/show.hpp"
#include "velko_quibex/bridge/event_hub.hpp"

namespace {

namespace qs = quibex_core::state;
namespace cmd = velko_quibex::commands;
using quibex_json::Value;
using Clock = std::chrono::steady_clock;

class StalledStarts : public statetest::ShowFixture {
protected:
    ~StalledStarts() override {
        gate.reset();  // the storage answers: the start threads that waited end
        if (starts) starts->wait_idle(std::chrono::seconds(10));
        if (handle) handle->lock()->session_finalized = true;
    }

    std::unique_ptr<stalltest::StorageGate> gate = std::make_unique<stalltest::StorageGate>();
    std::shared_ptr<qs::PooledStartRunner> starts = std::make_shared<qs::PooledStartRunner>();
    std::optional<qs::StateHandle> handle;
};

// Four triggers of clips on a share that stopped answering, more than there are spare start
// threads, then a trigger of a local clip: the local clip sounds while the four still wait;
// each of the four is answered with the error within its bound; and when the share answers
// again, none of them starts.
TEST_F(StalledStarts, StalledFilesNeverHoldUpAnotherStartAndNeverPlayLater) {
    std::vector<std::string> paths;
    for (int i = 0; i < 4; ++i) paths.push_back(clip("share" + std::to_string(i) + ".wav", 0.5f, 5.0));
    paths.push_back(clip("local.wav", 0.25f, 5.0));
    auto db = open_db();
    store_project(db, project_with(paths));
    handle.emplace(start_pooled(std::move(db), starts));
    for (int i = 0; i < 4; ++i) gate->stall(paths[i]);

    struct Answer {
        std::string error;
        std::chrono::milliseconds took{};
    };
    std::vector<Answer> answers(4);
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i) {
        callers.emplace_back([&, i] {
            const auto t0 = Clock::now();
            auto out = cmd::trigger_clip_ref_with_source(*handle, "ID:00" + std::to_string(i + 1),
                                                         qs::TriggerSource::OpenControlApi);
            answers[i].took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
            if (auto* e = std::get_if<cmd::Error>(&out)) answers[i].error = e->text;
        });
    }
    // All four are opening their files when the local clip is fired.
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (gate->waiting() < 4 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(gate->waiting(), 4);
    handle->lock()->play_or_stop_with_source_inner(4, qs::TriggerSource::Ui, 0);
    bool local_plays = false;
    while (!local_plays && Clock::now() < deadline) {
        local_plays = statetest::playing_instances(*handle->lock(), 4) == 1;
        if (!local_plays) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(local_plays);
    EXPECT_EQ(gate->waiting(), 4) << "the local clip started while the four still waited";
    const auto heard = render(256);
    ASSERT_FALSE(heard.empty());
    EXPECT_EQ(heard.back(), 0.25f) << "the local clip sounds, alone";

    for (auto& t : callers) t.join();
    for (const auto& a : answers) {
        EXPECT_EQ(a.error.substr(0, 16), "Nothing to play:");
        EXPECT_NE(a.error.find("cannot be read: the storage does not answer"), std::string::npos) << a.error;
        // Its thread sleeps on the file from the start: the bound, not the ceiling, gives it up.
        EXPECT_LT(a.took, qs::AppState::kStartWallCeiling) << "answered at its bound, not when the share answers";
    }

    // The share answers, late: nothing the operator was told about starts.
    gate->answer_all();
    ASSERT_TRUE(starts->wait_idle(std::chrono::seconds(10)));
    handle->lock()->tick_playback();
    auto g = handle->lock();
    for (std::size_t slot = 0; slot < 4; ++slot) EXPECT_EQ(statetest::playing_instances(*g, slot), 0u) << slot;
    EXPECT_EQ(statetest::playing_instances(*g, 4), 1u);
    EXPECT_EQ(g->pending_start_count(), 0u);
}

// A start that nobody waits for (a page's play, an OSC trigger) is given up by the engine pass
// at its bound, with its line; a late answer of the storage then starts nothing.
TEST_F(StalledStarts, TheEnginePassGivesUpAStartNobodyWaitsFor) {
    const std::string share = clip("share.wav", 0.5f, 5.0);
    auto db = open_db();
    store_project(db, project_with({share}));
    handle.emplace(start_pooled(std::move(db), starts));
    gate->stall(share);
    testing::internal::CaptureStderr();
    handle->lock()->play_or_stop_with_source_inner(0, qs::TriggerSource::Osc, 0);
    EXPECT_EQ(handle->lock()->pending_start_count(), 1u);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (handle->lock()->pending_start_count() != 0 && Clock::now() < deadline) {
        handle->lock_urgent()->tick_playback();  // the engine pass
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
    }
    EXPECT_EQ(handle->lock()->pending_start_count(), 0u);
    gate->answer_all();
    ASSERT_TRUE(starts->wait_idle(std::chrono::seconds(10)));
    EXPECT_EQ(statetest::playing_instances(*handle->lock(), 0), 0u);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[quibex] the audio file of ID:001 cannot be read: the storage does not answer"), std::string::npos)
        << err;
}

// The page learns of each start given up that no caller answers for, as the notice banner's
// text, the same text a waiting caller is answered with; never of a start the operator stopped
// or put another clip in place of meanwhile, nor of one its waiting caller answered for. The
// program's own engine loop runs the passes meanwhile, as it does in a show.
class StartNotices : public StalledStarts {
protected:
    ~StartNotices() override {
        gate.reset();
        starts->wait_idle(std::chrono::seconds(10));
        if (handle) handle->lock()->session_finalized = true;
    }
    void wire(const std::vector<std::string>& paths) {
        auto db = open_db();
        store_project(db, project_with(paths));
        qs::StateServices services;
        services.host = host;
        services.clock = clock;
        services.runner = std::make_shared<qs::InlineActionRunner>();
        services.starts = starts;
        show = velko_quibex::app::make_show(std::move(db), std::nullopt, velko_quibex::app::ShowSettings{},
                                            std::move(services));
        handle.emplace(*show->state_handle());
        loop = std::make_unique<velko_quibex::app::EngineLoop>(*show, hub, running, velko_quibex::app::EngineLoopHooks{});
    }
    // The notice texts the page got since the last call.
    std::vector<std::string> notices() {
        std::vector<std::string> out;
        for (const auto& m : hub.wait(page, std::chrono::milliseconds(0))) {
            if (m.event != "event") continue;
            const Value v = Value::parse(m.data);
            const Value* name = v.find("name");
            if (!name || name->as_string() != "notice") continue;
            out.push_back(v.find("payload")->find("text")->as_string());
        }
        return out;
    }

    velko_quibex::bridge::EventHub hub;
    velko_quibex::bridge::EventHub::Cursor page = hub.subscribe();
    std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
    std::unique_ptr<velko_quibex::app::Show> show;
    std::unique_ptr<velko_quibex::app::EngineLoop> loop;
};

TEST_F(StartNotices, EachStartGivenUpThatNoCallerAnswersForReachesThePageOnce) {
    const std::vector<std::string> paths = {clip("played.wav", 0.5f, 5.0), clip("stopped.wav", 0.5f, 5.0),
                                            clip("replaced.wav", 0.5f, 5.0), clip("asked.wav", 0.5f, 5.0)};
    const std::string local = clip("local.wav", 0.25f, 5.0);
    wire(paths);
    for (const auto& p : paths) gate->stall(p);

    // ID:004 from a caller that waits for its answer.
    std::string asked;
    std::thread caller([&] {
        auto out = cmd::trigger_clip_ref_with_source(*handle, "ID:004", qs::TriggerSource::OpenControlApi);
        if (auto* e = std::get_if<cmd::Error>(&out)) asked = e->text;
    });
    {
        auto g = handle->lock();
        g->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);   // the page's play
        g->play_or_stop_with_source_inner(1, qs::TriggerSource::Osc, 0);  // stopped meanwhile
        g->play_or_stop_with_source_inner(2, qs::TriggerSource::Ui, 0);   // another clip put in
    }
    advance_ms(1000);  // past the stop's debounce
    {
        auto g = handle->lock();
        g->stop_button(1, qs::TriggerSource::Ui);
        g->load_file_into_button(2, local);
    }
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (gate->waiting() < 4 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(gate->waiting(), 4);
    loop->start();
    caller.join();
    while (handle->lock()->pending_start_count() != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_EQ(handle->lock()->pending_start_count(), 0u);
    // The page learns of it on a later pass of the engine loop; any other notice would come
    // with it or after it (and is looked for again below).
    std::vector<std::string> told;
    const auto told_by = Clock::now() + std::chrono::seconds(30);
    while (told.empty() && Clock::now() < told_by) {
        for (auto& n : notices()) told.push_back(std::move(n));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few passes more
    for (auto& n : notices()) told.push_back(std::move(n));

    EXPECT_EQ(asked, "Nothing to play: the audio file of ID:004 cannot be read: the storage does not answer");
    EXPECT_EQ(told, std::vector<std::string>{
                        "Nothing to play: the audio file of ID:001 cannot be read: the storage does not answer"});

    // The storage answers, late: nothing starts, and nothing more is told.
    gate->answer_all();
    ASSERT_TRUE(starts->wait_idle(std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    loop.reset();
    EXPECT_TRUE(notices().empty());
    auto g = handle->lock();
    for (std::size_t slot = 0; slot < paths.size(); ++slot) EXPECT_EQ(statetest::playing_instances(*g, slot), 0u) << slot;
}

// A machine too busy to give a start's thread the CPU it needs: an open or read of a chosen file
// holds the thread that makes it on one CPU shared with kHogs threads that spin there, so that
// it runs part of the time and waits for the CPU the rest, never asleep, until the file's time
// has passed (from hold()) or the test lets it go. Opens and reads after that go through.
class BusyGate {
public:
    static constexpr int kHogs = 3;

    BusyGate() {
        quibex_core::playback::set_file_gate(std::make_shared<const quibex_core::playback::FileGate>(
            [this](const std::string& path) { pass(path); }));
    }
    ~BusyGate() {
        let_go();
        quibex_core::playback::set_file_gate(nullptr);
        std::unique_lock l(m_);
        left_.wait(l, [&] { return inside_ == 0; });
    }
    BusyGate(const BusyGate&) = delete;
    BusyGate& operator=(const BusyGate&) = delete;

    void hold(const std::string& path, std::chrono::milliseconds how_long) {
        std::lock_guard l(m_);
        held_[path] = Clock::now() + how_long;
    }
    void let_go() { released_ = true; }
    // Threads held right now.
    int inside() const {
        std::lock_guard l(m_);
        return inside_;
    }
    // The longest a held thread waited for its CPU, as the kernel counted it (none where it
    // keeps no scheduler statistics).
    std::optional<std::chrono::milliseconds> waited_for_cpu() const {
        std::lock_guard l(m_);
        return waited_;
    }

private:
    static std::optional<long long> run_delay_ns() {
        std::ifstream in("/proc/thread-self/schedstat");
        long long on_cpu = 0, delay = 0;
        if (in >> on_cpu >> delay) return delay;
        return std::nullopt;
    }
    void pass(const std::string& path) {
        Clock::time_point until{};
        {
            std::lock_guard l(m_);
            auto it = held_.find(path);
            if (it == held_.end() || Clock::now() >= it->second) return;
            until = it->second;
            ++inside_;
        }
        cpu_set_t before;
        CPU_ZERO(&before);
        pthread_getaffinity_np(pthread_self(), sizeof before, &before);
        int cpu = 0;
        while (cpu < CPU_SETSIZE - 1 && !CPU_ISSET(cpu, &before)) ++cpu;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
        const auto delay_before = run_delay_ns();
        std::atomic<bool> stop{false};
        std::vector<std::thread> hogs;
        for (int i = 0; i < kHogs; ++i)
            hogs.emplace_back([&] {
                pthread_setaffinity_np(pthread_self(), sizeof one, &one);
                while (!stop.load(std::memory_order_relaxed)) {
                }
            });
        while (!released_.load() && Clock::now() < until) {
        }
        stop = true;
        for (auto& t : hogs) t.join();
        const auto delay_after = run_delay_ns();
        pthread_setaffinity_np(pthread_self(), sizeof before, &before);
        std::lock_guard l(m_);
        if (delay_before && delay_after)
            waited_ = std::max(waited_.value_or(std::chrono::milliseconds(0)),
                               std::chrono::milliseconds((*delay_after - *delay_before) / 1'000'000));
        --inside_;
        left_.notify_all();
    }

    mutable std::mutex m_;
    std::condition_variable left_;
    std::map<std::string, Clock::time_point> held_;
    std::atomic<bool> released_{false};
    int inside_ = 0;
    std::optional<std::chrono::milliseconds> waited_;
};

class BusyStarts : public statetest::ShowFixture {
protected:
    ~BusyStarts() override {
        stop_pass();
        gate.reset();
        if (starts) starts->wait_idle(std::chrono::seconds(10));
        if (handle) handle->lock()->session_finalized = true;
    }
    void wire(const std::vector<std::string>& paths) {
        auto db = open_db();
        store_project(db, project_with(paths));
        handle.emplace(start_pooled(std::move(db), starts));
        // The lengths the show reads as it opens come first: only a start's open is held.
        ASSERT_TRUE(starts->wait_idle(std::chrono::seconds(10)));
        // The engine pass, as in the program: it gives up the starts past their bound.
        pass = std::thread([this] {
            while (passing.load()) {
                handle->lock_urgent()->tick_playback();
                std::this_thread::sleep_for(std::chrono::milliseconds(16));
            }
        });
    }
    void stop_pass() {
        passing = false;
        if (pass.joinable()) pass.join();
    }
    struct Answer {
        std::string error;  // empty: started
        std::chrono::milliseconds took{};
    };
    Answer trigger(const std::string& reference) {
        const auto t0 = Clock::now();
        auto out = cmd::trigger_clip_ref_with_source(*handle, reference, qs::TriggerSource::OpenControlApi);
        Answer a;
        a.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        if (auto* e = std::get_if<cmd::Error>(&out)) a.error = e->text;
        return a;
    }

    std::unique_ptr<BusyGate> gate = std::make_unique<BusyGate>();
    std::shared_ptr<qs::PooledStartRunner> starts = std::make_shared<qs::PooledStartRunner>();
    std::optional<qs::StateHandle> handle;
    std::atomic<bool> passing{true};
    std::thread pass;
};

// Starts of files that answer at once, on a machine so busy that their threads take longer than
// the storage bound to open them: neither the caller waiting for its answer nor the engine pass
// takes them for stalled storage; both play.
TEST_F(BusyStarts, AStartSlowOnlyForWantOfACpuPlays) {
    const std::vector<std::string> paths = {clip("asked.wav", 0.25f, 10.0), clip("played.wav", 0.125f, 10.0)};
    wire(paths);
    const auto held = qs::AppState::kStartOpenBound + std::chrono::milliseconds(400);
    for (const auto& p : paths) gate->hold(p, held);
    testing::internal::CaptureStderr();
    handle->lock()->play_or_stop_with_source_inner(1, qs::TriggerSource::Ui, 0);  // the page's play
    const Answer asked = trigger("ID:001");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (gate->inside() != 0 && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    while (handle->lock()->pending_start_count() != 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few passes more
    stop_pass();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(asked.error, "");
    EXPECT_GE(asked.took, held) << "the answer waited for the start past the bound";
    EXPECT_EQ(err.find("the storage does not answer"), std::string::npos) << err;
    if (const auto waited = gate->waited_for_cpu()) EXPECT_GT(*waited, std::chrono::milliseconds(100));
    {
        auto g = handle->lock();
        EXPECT_EQ(statetest::playing_instances(*g, 0), 1u);
        EXPECT_EQ(statetest::playing_instances(*g, 1), 1u);
        EXPECT_TRUE(g->start_notices.empty());
    }
    const auto heard = render(256);
    ASSERT_FALSE(heard.empty());
    EXPECT_FLOAT_EQ(heard.back(), 0.375f) << "both sound";
}

// A start whose thread never gets done, though never blocked on its file, is given up at the
// ceiling all the same: its caller is answered then, not told it was the storage, and it never
// plays later.
TEST_F(BusyStarts, AStartHeldPastTheCeilingIsGivenUpWhateverHoldsIt) {
    const std::string path = clip("busy.wav", 0.25f, 10.0);
    wire({path});
    gate->hold(path, std::chrono::seconds(30));
    testing::internal::CaptureStderr();
    const Answer asked = trigger("ID:001");
    gate->let_go();
    ASSERT_TRUE(starts->wait_idle(std::chrono::seconds(10)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a few passes more
    stop_pass();
    const std::string err = testing::internal::GetCapturedStderr();

    EXPECT_EQ(asked.error, "Nothing to play: ID:001 was not ready to play within 3000 ms");
    EXPECT_GE(asked.took, qs::AppState::kStartWallCeiling);
    EXPECT_LT(asked.took, qs::AppState::kStartWallCeiling + std::chrono::seconds(2));
    EXPECT_NE(err.find("[quibex] ID:001 was not ready to play within 3000 ms; not started"), std::string::npos) << err;
    EXPECT_EQ(err.find("the storage does not answer"), std::string::npos) << err;
    EXPECT_EQ(statetest::playing_instances(*handle->lock(), 0), 0u);
    EXPECT_EQ(handle->lock()->pending_start_count(), 0u);
}

// One client switching projects back to back while a clip plays, then stop-all: the engine
// pass goes on, and the stop's silence comes while the switches keep coming (each switch stops
// everything too, and must not start that fade anew).
class SwitchFlood : public statetest::ShowFixture {
protected:
    ~SwitchFlood() override {
        if (handle) handle->lock()->session_finalized = true;
    }
    std::optional<qs::StateHandle> handle;
};

TEST_F(SwitchFlood, StopAllSilencesWhileSwitchesFloodIn) {
    playback_clock.reset();  // fades run on real time here
    const std::string a = clip("a.wav", 0.5f, 30.0);
    auto db = open_db();
    const auto other = store_project(db, project_with({a}), "Other");
    store_project(db, project_with({a}), "Show");
    start_with(std::move(db));
    handle.emplace(std::move(state));
    const auto open = handle->lock()->project_id;

    std::atomic<bool> flooding{true}, passing{true};
    std::atomic<int> switches{0};
    std::thread flood([&] {
        for (int i = 0; flooding.load(); ++i) {
            qs::switch_project(*handle, i % 2 ? open : other);
            ++switches;
            std::this_thread::sleep_for(std::chrono::milliseconds(7));  // about 140 a second
        }
    });
    std::thread pass([&] {
        while (passing.load()) {
            handle->lock_urgent()->tick_playback();
            std::this_thread::sleep_for(std::chrono::milliseconds(16));
        }
    });
    while (switches.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto sounding = [&] {
        auto g = handle->lock_urgent();
        return !g->cart_a.empty() || !g->fading.empty();
    };
    // A clip started between two switches; stop-all while they keep coming.
    handle->lock_urgent()->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    const auto t0 = Clock::now();
    handle->lock_urgent()->stop_all_with_source_impl(qs::TriggerSource::Ui, "stop_all", false);
    const int at_stop = switches.load();
    // Silent while the switches keep coming: a switch that started the fade anew would keep it
    // sounding for as long as they come (the wait is a ceiling for that, not a speed goal).
    while (sounding() && Clock::now() - t0 < std::chrono::seconds(30))
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    const bool silenced = !sounding();
    const auto silent_after = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
    const int during = switches.load() - at_stop;
    // The switches go on, and it stays silent.
    const auto more = Clock::now() + std::chrono::seconds(10);
    while (switches.load() < at_stop + during + 3 && Clock::now() < more)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(sounding());
    flooding = false;
    flood.join();
    passing = false;
    pass.join();
    EXPECT_TRUE(silenced) << "still sounding " << silent_after.count() << " ms after stop-all; " << during
                          << " switches came meanwhile";
    const auto out = render(512);
    for (float v : out) ASSERT_EQ(v, 0.0f);
}

// Many clients switching at once make one switch per round, to the project asked for last.
TEST_F(SwitchFlood, SwitchesAskedForMeanwhileAreMadeAsOneToTheLast) {
    const std::string a = clip("a.wav", 0.5f, 1.0);
    auto db = open_db();
    const auto other = store_project(db, project_with({a}), "Other");
    const auto show = store_project(db, project_with({a}), "Show");
    start_with(std::move(db));
    handle.emplace(std::move(state));
    std::vector<std::thread> clients;
    std::atomic<int> refused{0};
    for (int c = 0; c < 8; ++c)
        clients.emplace_back([&, c] {
            for (int i = 0; i < 5; ++i)
                if (!qs::switch_project(*handle, (c + i) % 2 ? show : other)) ++refused;
        });
    for (auto& t : clients) t.join();
    EXPECT_EQ(refused.load(), 0);
    const auto last = handle->lock()->project_id;
    EXPECT_TRUE(last == show || last == other);
    // The last one asked alone: it wins.
    EXPECT_TRUE(qs::switch_project(*handle, other));
    EXPECT_EQ(handle->lock()->project_id, other);
}

// ---- arguments and references ------------------------------------------------------------------

class Arguments : public statetest::ShowFixture {
protected:
    void SetUp() override {
        const std::string a = clip("a.wav", 0.5f, 1.0);
        std::vector<std::string> paths(60, a);
        start(project_with(paths));
        handle.emplace(std::move(state));
        cmd::Services services;
        services.runner = std::make_shared<qs::InlineActionRunner>();
        cmd::register_commands(registry, *handle, services);
        ASSERT_TRUE(registry.set_argument_table(Value::parse(cmd::contract::command_table_json())));
        auto g = handle->lock();
        g->buttons[58].output_letter = 0;
    }
    ~Arguments() override {
        if (handle) handle->lock()->session_finalized = true;
    }
    std::optional<std::uint64_t> output_of(std::size_t slot) { return handle->lock()->buttons[slot].output_letter; }

    cmd::Registry registry;
    std::optional<qs::StateHandle> handle;
};

TEST_F(Arguments, AnUnknownOrMistypedArgumentIsRefusedByNameAndChangesNothing) {
    struct Case {
        const char* command;
        const char* args;
        const char* error;  // empty: answered
    };
    const Case cases[] = {
        {"set_button_output_letter", R"({"slot":58,"letter":1})", "Unknown argument: letter"},
        {"set_button_output_letter", R"({"slot":"58","output":1})", "Argument slot must be an integer"},
        {"set_button_output_letter", R"({"slot":58,"output":"B"})", "Argument output must be an integer"},
        {"set_button_output_letter", R"({"slot":58,"output":true})", "Argument output must be an integer"},
        {"set_button_output_letter", R"({"slot":null,"output":1})", "Missing argument: slot"},
        {"set_button_protected_from_stop_all", R"({"slot":58,"protected":1})", "Argument protected must be true or false"},
        {"set_button_fades", R"({"slot":58,"fade_in_secs":"1","fade_out_secs":1})",
         "Argument fade_in_secs must be a number"},
        {"get_buttons", R"({"slot":1})", "Unknown argument: slot"},
        {"stop_all", R"({"force":true})", "Unknown argument: force"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        const auto before = handle->lock()->buttons[58];
        const cmd::Result r = registry.call(c.command, Value::parse(c.args));
        const auto* e = std::get_if<cmd::Error>(&r);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->text, c.error);
        EXPECT_TRUE(handle->lock()->buttons[58] == before) << "nothing changed";
    }
    // Written as the contract names them, the same commands act; an optional one given as
    // null is absent.
    EXPECT_TRUE(std::holds_alternative<Value>(registry.call("set_button_output_letter", Value::parse(R"({"slot":58,"output":1})"))));
    EXPECT_EQ(output_of(58), 1u);
    EXPECT_TRUE(std::holds_alternative<Value>(registry.call("set_button_output_letter", Value::parse(R"({"slot":58,"output":null})"))));
    EXPECT_EQ(output_of(58), std::nullopt);
    EXPECT_TRUE(std::holds_alternative<Value>(registry.call("get_buttons", Value::object())));
}

TEST_F(Arguments, AReferenceWithASignOrStrayCharactersIsRefusedNotReadAsAnotherSlot) {
    struct Case {
        const char* reference;
        bool fires;  // slot 1
    };
    const Case cases[] = {
        {"ID:-1", false}, {"-1", false},    {"+1", false},   {"ID:+1", false}, {"ID:1x", false},
        {"ID#1", false},  {"ID:1 2", false}, {"ID:1.0", false}, {"ID:001", true}, {"id 1", true},
        {"1", true},      {" ID-001 ", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reference);
        advance_ms(1000);  // past the trigger debounce
        auto out = cmd::trigger_clip_ref_with_source(*handle, c.reference, qs::TriggerSource::OpenControlApi);
        auto g = handle->lock();
        if (c.fires) {
            EXPECT_TRUE(std::holds_alternative<cmd::ButtonInfo>(out));
            EXPECT_EQ(statetest::playing_instances(*g, 0), 1u);
            g->stop_all_with_source_impl(qs::TriggerSource::Ui, "stop_all", true);
            g->cart_a.clear();
        } else {
            const auto* e = std::get_if<cmd::Error>(&out);
            ASSERT_TRUE(e);
            EXPECT_EQ(e->text, "Invalid clip reference");
            EXPECT_EQ(statetest::playing_instances(*g, 0), 0u);
        }
    }
}

}  // namespace
