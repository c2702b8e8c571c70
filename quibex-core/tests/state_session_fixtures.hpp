#pragma once

// The open show of the session tests, with what they share: stderr captured around a call, the
// controls that must answer while the disk or a project read is held up, and a disk writer held
// at its next batch.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>

#include "state_fixtures.hpp"

namespace statetest {

inline std::string capture_stderr_of(const std::function<void()>& f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

// What must answer while the disk or a project read is held up: a trigger, the engine pass and
// stop-all.
inline void fire_pass_and_stop_all(qs::AppState& s) {
    s.play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    s.tick_playback();
    s.stop_all_with_source_impl(qs::TriggerSource::Ui, "stop_all", false);
    s.tick_playback();
}

// Holds the disk writer at its next batch, as a stalled disk would, until released (or until the
// test ends).
class HeldWriter {
public:
    // The hook owns what it touches: the writer may still be calling a copy of it when the
    // holder has gone.
    HeldWriter() : s_(std::make_shared<Shared>()) {
        qs::set_disk_writer_hook([s = s_] {
            if (!s->armed.exchange(false)) return;
            s->entered.set_value();
            s->released.wait();
        });
    }
    ~HeldWriter() {
        release();
        qs::set_disk_writer_hook(nullptr);
    }
    HeldWriter(const HeldWriter&) = delete;
    HeldWriter& operator=(const HeldWriter&) = delete;
    // True once the writer has stopped at the hold.
    bool entered() { return s_->entered_future.wait_for(std::chrono::seconds(20)) == std::future_status::ready; }
    void release() {
        if (!s_->released_flag.exchange(true)) s_->release.set_value();
    }

private:
    struct Shared {
        std::promise<void> entered, release;
        std::future<void> entered_future = entered.get_future();
        std::shared_future<void> released = release.get_future().share();
        std::atomic<bool> armed{true}, released_flag{false};
    };
    std::shared_ptr<Shared> s_;
};

class Session : public ShowFixture {
protected:
    void SetUp() override { start(project_with({})); }
    std::string pid() const { return std::to_string(state->project_id); }
    std::string slot_name(std::size_t slot) {
        return dbtest::scalar(state->db, "SELECT name FROM buttons WHERE project_id = " + pid() +
                                             " AND slot = " + std::to_string(slot));
    }
    // A save and the wait until the disk writer has written it (and its outcome is taken in);
    // what the writer printed meanwhile.
    std::string save() {
        return capture_stderr_of([&] {
            state->save_session();
            state->flush_disk_writes();
        });
    }
};

}  // namespace statetest
