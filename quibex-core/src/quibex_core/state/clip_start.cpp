#include "quibex_core/state/clip_start.hpp"

#include "quibex_core/state/app_state.hpp"

namespace quibex_core::state {

// ---- StartProgress

void StartProgress::begin(const playback::FileWaits& waits) {
    begin([&waits](Clock::time_point now) { return waits.blocked(now); });
}

void StartProgress::begin(BlockedSource blocked) {
    std::lock_guard l(m_);
    blocked_ = std::move(blocked);
    began_ = Clock::now();
    at_begin_ = blocked_(began_);
    phase_ = Phase::Preparing;
}

void StartProgress::end() {
    std::lock_guard l(m_);
    phase_ = Phase::Done;
    blocked_ = nullptr;  // the thread's waits are not read after this (it may go on to end)
}

std::chrono::nanoseconds StartProgress::blocked_on_file(Clock::time_point now) const {
    std::lock_guard l(m_);
    if (phase_ != Phase::Preparing || now <= began_) return std::chrono::nanoseconds(0);
    return blocked_(now) - at_begin_;
}

namespace {

// The calling start thread's time blocked on files, its counters opened once on it and kept
// for its life (a start costs no file opens for them), and bound to it for its file calls.
const playback::FileWaits& this_thread_waits() {
    struct Opened {
        playback::FileWaits waits;
        playback::FileWaits::Bind bind{&waits};
        Opened() { waits.open_for_this_thread(); }
    };
    thread_local const Opened opened;
    return opened.waits;
}

// Marks a start's work on this thread from its beginning to its end, however it ends.
class Preparing {
public:
    explicit Preparing(StartProgress& progress) : progress_(progress) { progress_.begin(this_thread_waits()); }
    ~Preparing() { progress_.end(); }
    Preparing(const Preparing&) = delete;
    Preparing& operator=(const Preparing&) = delete;

private:
    StartProgress& progress_;
};

}  // namespace

void InlineStartRunner::submit(AppState& locked, StartJob job) {
    PreparedInstance prepared = prepare_planned_instance(job.plan);
    auto done = job.done;
    locked.commit_start(std::move(job), std::move(prepared));
    if (done) done->set_value();
}

void PooledStartRunner::submit(AppState&, StartJob job) {
    pool_.submit([state = state_, job = std::make_shared<StartJob>(std::move(job))]() mutable {
        // The file is opened and the first block decoded here, with the lock free; the plan is
        // copied, since the job itself goes back to the state with the prepared instance. The
        // state judges the storage by this thread's time blocked on the file, not by the time
        // the start takes.
        PreparedInstance prepared = [&] {
            Preparing preparing(*job->progress);
            return prepare_planned_instance(job->plan);
        }();
        auto done = job->done;
        if (auto handle = state.lock_handle()) {
            auto guard = handle->lock();
            guard->commit_start(std::move(*job), std::move(prepared));
            // Done before the lock goes: a caller that finds the start no longer pending must
            // find it done too, or it would answer ok for a start it never waited to hear.
            if (done) done->set_value();
            return;
        }
        if (done) done->set_value();
    });
}

void StartRunner::run_file_work(AppState& locked, FileWork work) {
    if (FileCommit commit = work()) commit(locked);
}

void PooledStartRunner::run_file_work(AppState&, FileWork work) {
    files_.submit([state = state_, work = std::move(work)] {
        FileCommit commit = work();
        if (!commit) return;
        if (auto handle = state.lock_handle()) {
            auto guard = handle->lock();
            commit(*guard);
        }
    });
}

}  // namespace quibex_core::state
