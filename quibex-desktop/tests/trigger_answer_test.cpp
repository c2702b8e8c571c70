// An ok is a sound: a remote trigger is answered ok only once its start has reached its output
// (the output's callback has taken it); one whose output has stopped asking for audio (a server
// that hangs, not yet known to fail) is taken back within half a second of its start, answered
// the error, and never plays later, and the page is not told of it as well. A press that comes
// within the debounce of the one before it is answered as ignored. The device here is one that
// paces its stream (a sound server's), rendered by the test.

#include <gtest/gtest.h>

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

}  // namespace
