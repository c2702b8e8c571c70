// An ok is a sound: a remote trigger is answered ok only once its start has reached its output
// (the output's callback has taken it); one whose output has stopped asking for audio (a server
// that hangs, not yet known to fail) is taken back within half a second of its start, answered
// the error, and never plays later, and the page is not told of it as well. A press that comes
// within the debounce of the one before it is answered as ignored. The device here is one that
// paces its stream (a sound server's), rendered by the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "state_fixtures.hpp"
#include "velko_quibex/commands/trigger_commands.hpp"

namespace {

namespace qs = quibex_core::state;
namespace cmd = velko_quibex::commands;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

class TriggerAnswers : public statetest::ShowFixture {
protected:
    TriggerAnswers() {
        quibex_core::audio_backend::NullDeviceScript device = main_device();
        device.clocked = true;
        host = std::make_shared<quibex_core::audio_backend::NullHost>(
            std::vector<quibex_core::audio_backend::NullDeviceScript>{device}, 0);
    }
    ~TriggerAnswers() override {
        keep_asking(false);
        if (starts) starts->wait_idle(10s);
        if (handle) handle->lock()->session_finalized = true;
    }

    void wire(const std::vector<std::string>& paths) {
        auto db = open_db();
        store_project(db, project_with(paths));
        handle.emplace(start_pooled(std::move(db), starts));
    }

    // The output asks for audio, a short period at a time, on a thread of its own, or stops.
    void keep_asking(bool on) {
        if (on == asking_.load()) return;
        asking_ = on;
        if (on) {
            asker_ = std::thread([this] {
                while (asking_) {
                    render(64);
                    std::this_thread::sleep_for(1ms);
                }
            });
        } else if (asker_.joinable()) {
            asker_.join();
        }
    }

    struct Answer {
        std::string error;  // empty: ok
        std::chrono::milliseconds took{};
    };
    Answer trigger(const std::string& ref) {
        const auto t0 = Clock::now();
        auto out = cmd::trigger_clip_ref_with_source(*handle, ref, qs::TriggerSource::OpenControlApi);
        Answer a;
        a.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
        if (auto* e = std::get_if<cmd::Error>(&out)) a.error = e->text;
        return a;
    }

    std::shared_ptr<qs::PooledStartRunner> starts = std::make_shared<qs::PooledStartRunner>();
    std::optional<qs::StateHandle> handle;

private:
    std::atomic<bool> asking_{false};
    std::thread asker_;
};

TEST_F(TriggerAnswers, AnOkIsAStartThatReachedItsOutput) {
    wire({clip("a.wav", 0.25f, 5.0)});
    render(64);

    // The output asks: answered ok, and it plays. The device here is a thread of the test's own;
    // on a loaded machine it may not get a CPU for half a second, and the start is then rightly
    // taken back (or the output seen failing for a moment): it is fired again then.
    keep_asking(true);
    Answer heard = trigger("ID:001");
    for (int again = 0; again < 10 && (heard.error == "Nothing to play: " + qs::AppState::unreached_text("ID:001") ||
                                       heard.error == "no audio output is open for output A");
         ++again) {
        std::this_thread::sleep_for(200ms);
        advance_ms(1000);  // past the debounce
        handle->lock()->tick_playback();
        heard = trigger("ID:001");
    }
    keep_asking(false);
    EXPECT_EQ(heard.error, "");
    EXPECT_EQ(statetest::playing_instances(*handle->lock(), 0), 1u);
    handle->lock()->stop_all_with_source_impl(qs::TriggerSource::Ui, "stop_all", false);
    render(4096);
    advance_ms(1000);  // past the debounce
    handle->lock()->tick_playback();
    ASSERT_EQ(statetest::playing_instances(*handle->lock(), 0), 0u);

    // It has just stopped asking (its server hangs a moment ago): the start is taken back and
    // answered the error; a start made after the output is seen failing is refused at once.
    render(64);
    // (On a loaded machine the output may be seen failing first, or the start may not be ready
    // in time: each is an error as well.)
    const Answer unheard = trigger("ID:001");
    EXPECT_TRUE(unheard.error == "Nothing to play: ID:001 did not reach its output within 500 ms: the output does not play" ||
                unheard.error == "no audio output is open for output A" ||
                unheard.error == "Nothing to play: " + qs::AppState::start_not_ready("ID:001"))
        << unheard.error;
    EXPECT_LT(unheard.took, qs::AppState::kStartWallCeiling + 2s) << "answered within its bounds";

    // The output asks again: nothing from the hang plays, and the page was not told (the caller was).
    handle->lock()->tick_playback();
    keep_asking(true);
    const auto until = Clock::now() + 10s;
    while (statetest::playing_instances(*handle->lock(), 0) != 0 && Clock::now() < until) {
        handle->lock()->tick_playback();
        std::this_thread::sleep_for(5ms);
    }
    keep_asking(false);
    EXPECT_EQ(statetest::playing_instances(*handle->lock(), 0), 0u);
    for (float v : render(1024)) ASSERT_EQ(v, 0.0f) << "a start taken back plays later";
    EXPECT_TRUE(handle->lock()->start_notices.empty());
}

TEST_F(TriggerAnswers, APressWithinTheDebounceAnswersThatItWasIgnored) {
    wire({clip("a.wav", 0.25f, 5.0)});
    keep_asking(true);
    EXPECT_EQ(trigger("ID:001").error, "");
    // The show's clock has not moved: the second press is within 50 ms of the first.
    EXPECT_EQ(trigger("ID:001").error, "ID:001 was pressed again within 50 ms: the press is ignored");
    keep_asking(false);
    EXPECT_EQ(statetest::playing_instances(*handle->lock(), 0), 1u) << "the ignored press changed nothing";
}

// A gang whose members play on two outputs, each a device of its own that paces its stream:
// the start of its second member is made by the first member's commit, on a start thread, after
// the trigger has let the lock go. The gang's answer waits for every member's start to reach its
// output, within the one bound; a member that did not is taken back, named in the answer (the
// rest of the gang plays on) and shown on the page.
class GangAnswers : public statetest::ShowFixture {
protected:
    GangAnswers() {
        quibex_core::audio_backend::NullDeviceScript main = main_device(), b;
        main.clocked = true;
        b.name = "Cart B";
        b.clocked = true;
        host = std::make_shared<quibex_core::audio_backend::NullHost>(
            std::vector<quibex_core::audio_backend::NullDeviceScript>{main, b}, 0);
    }
    ~GangAnswers() override {
        ask(false, false);
        if (starts) starts->wait_idle(10s);
        if (handle) handle->lock()->session_finalized = true;
    }

    // Slot 1 on output A (the main device) and slot 2 on output B ("Cart B"), one gang.
    void wire() {
        auto db = open_db();
        auto settings = db.load_global_settings();
        settings.cart_device_names = {std::nullopt, std::string("Cart B")};
        ASSERT_TRUE(db.save_global_settings(settings).ok());
        auto session = project_with({clip("a.wav", 0.25f, 5.0), clip("b.wav", 0.5f, 5.0)});
        for (auto& b : session.buttons) b.gang_id = "GNG:001";
        session.buttons[1].output_letter = 1;
        quibex_core::button::GangData gang;
        gang.id = "GNG:001";
        gang.name = "Both";
        session.gangs = {gang};
        store_project(db, session);
        handle.emplace(start_pooled(std::move(db), starts));
        main_ = stream_on("Main");
        b_ = stream_on("Cart B");
        ASSERT_TRUE(main_ && b_);
        // Both outputs have just asked for audio: neither is taken for one that stopped.
        ask_once(true);
    }

    std::shared_ptr<quibex_core::audio_backend::NullStreamRecord> stream_on(const std::string& device) const {
        for (auto& s : host->streams())
            if (s->device_name == device && s->output && !s->closed) return s;
        return nullptr;
    }

    // One short period from output A, and from output B when `b` is set (the devices' callbacks).
    void ask_once(bool b) {
        worker.worker->service();
        (void)quibex_core::audio_backend::NullHost::render_f32(*main_, 64);
        if (b) (void)quibex_core::audio_backend::NullHost::render_f32(*b_, 64);
    }

    // Output A asks for audio on a thread of its own, a short period at a time; output B only
    // once `b_asks` is set. Both stop with `a` false.
    void ask(bool a, bool b) {
        b_asks = b;
        if (a == asking_.load()) return;
        asking_ = a;
        if (a) {
            asker_ = std::thread([this] {
                while (asking_) {
                    ask_once(b_asks.load());
                    ++rounds_;
                    std::this_thread::sleep_for(1ms);
                }
            });
        } else if (asker_.joinable()) {
            asker_.join();
        }
    }

    // Both outputs ask for a while, then output B stops asking: it did a moment ago, so it is
    // not taken for one that stopped, and it takes no start from here on.
    void b_stops_now() {
        b_asks = true;
        const auto wait_rounds = [&] {
            const int from = rounds_.load();
            const auto until = Clock::now() + 10s;
            while (rounds_.load() < from + 2 && Clock::now() < until) std::this_thread::sleep_for(1ms);
        };
        wait_rounds();
        b_asks = false;
        wait_rounds();
    }

    std::shared_ptr<qs::PooledStartRunner> starts = std::make_shared<qs::PooledStartRunner>();
    std::optional<qs::StateHandle> handle;
    std::atomic<bool> b_asks{false};

private:
    std::shared_ptr<quibex_core::audio_backend::NullStreamRecord> main_, b_;
    std::atomic<bool> asking_{false};
    std::atomic<int> rounds_{0};
    std::thread asker_;
};

TEST_F(GangAnswers, AMemberWhoseOutputDoesNotPlayIsNamedAndTheRestPlaysOn) {
    wire();
    // Output A asks; output B has stopped asking (its server hangs since a moment ago).
    ask(true, false);
    b_stops_now();
    const auto t0 = Clock::now();
    const cmd::Done answer = cmd::trigger_gang_ref(*handle, "GNG:001");
    const auto took = Clock::now() - t0;
    ASSERT_TRUE(answer.has_value()) << "answered ok while a member was not heard";
    // (On a loaded machine output B may be seen to have stopped before its member's start is
    // made: refused then, and named as such.)
    const std::string unheard = "ID:002 did not reach its output within 500 ms: the output does not play";
    const std::string refused = "no audio output is open for output B";
    EXPECT_TRUE(answer->text == "Only part of it plays: " + unheard || answer->text == "Only part of it plays: " + refused)
        << answer->text;
    EXPECT_LT(took, qs::AppState::kStartWallCeiling + 2s) << "answered within its bounds";

    // The member taken back leaves the show; the one heard plays on, and the page is told.
    const auto until = Clock::now() + 10s;
    while (statetest::playing_instances(*handle->lock(), 1) != 0 && Clock::now() < until) {
        handle->lock()->tick_playback();
        std::this_thread::sleep_for(5ms);
    }
    auto g = handle->lock();
    EXPECT_EQ(statetest::playing_instances(*g, 0), 1u);
    EXPECT_EQ(statetest::playing_instances(*g, 1), 0u);
    const auto told = std::count_if(g->start_notices.begin(), g->start_notices.end(), [&](const std::string& n) {
        return n == "Nothing to play: " + unheard || n == "Nothing to play: " + refused;
    });
    EXPECT_EQ(told, 1) << "the page is told of the member once";
}

TEST_F(GangAnswers, AnOkComesOnlyOnceEveryMemberReachedItsOutput) {
    wire();
    // Output A asks at once; output B only once the trigger has been answered, or else a while
    // after its member's start is made (a device that asks a little late, well within the bound).
    ask(true, false);
    b_stops_now();
    std::atomic<bool> b_asked_at_answer{false}, answered{false};
    std::string error;
    std::thread caller([&] {
        auto out = cmd::trigger_clip_ref_with_source(*handle, "ID:001", qs::TriggerSource::OpenControlApi);
        b_asked_at_answer = b_asks.load();
        if (auto* e = std::get_if<cmd::Error>(&out)) error = e->text;
        answered = true;
    });
    std::optional<Clock::time_point> member_made;
    const auto until = Clock::now() + 20s;
    while (!answered && Clock::now() < until) {
        if (!b_asks) {
            if (!member_made && statetest::playing_instances(*handle->lock(), 1) == 1) member_made = Clock::now();
            if (member_made && Clock::now() - *member_made >= 100ms) b_asks = true;
        }
        std::this_thread::sleep_for(1ms);
    }
    b_asks = true;
    caller.join();
    EXPECT_EQ(error, "");
    EXPECT_TRUE(b_asked_at_answer) << "answered ok before the member on output B reached it";
    auto g = handle->lock();
    EXPECT_EQ(statetest::playing_instances(*g, 0), 1u);
    EXPECT_EQ(statetest::playing_instances(*g, 1), 1u);
}

}  // namespace
