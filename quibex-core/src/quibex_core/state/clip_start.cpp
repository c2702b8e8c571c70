#include "quibex_core/state/clip_start.hpp"

#include "quibex_core/state/app_state.hpp"

namespace quibex_core::state {

// ---- StartProgress

void StartProgress::begin(const playback::StallMeter& meter) {
    begin([&meter] { return meter.read(); });
}

void StartProgress::begin(TimesSource times) {
    std::lock_guard l(m_);
    times_ = std::move(times);
    began_ = Clock::now();
    at_begin_ = times_();
    phase_ = Phase::Preparing;
}

void StartProgress::end() {
    std::lock_guard l(m_);
    phase_ = Phase::Done;
    times_ = nullptr;  // the thread's counters are not read after this (it may go on to end)
}

std::chrono::nanoseconds StartProgress::asleep(Clock::time_point now) const {
    std::lock_guard l(m_);
    if (phase_ != Phase::Preparing || now <= began_) return std::chrono::nanoseconds(0);
    return playback::StallMeter::asleep_for(now - began_, at_begin_, times_());
}

namespace {

// The counters of the calling start thread, opened once on it and kept for its life: a start
// costs no file opens for them.
const playback::StallMeter& this_thread_meter() {
    struct Opened {
        playback::StallMeter meter;
        Opened() { meter.open_for_this_thread(); }
    };
    thread_local const Opened opened;
    return opened.meter;
}

// Marks a start's work on this thread from its beginning to its end, however it ends.
class Preparing {
public:
    explicit Preparing(StartProgress& progress) : progress_(progress) { progress_.begin(this_thread_meter()); }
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
        // state judges the storage by this thread's sleep meanwhile, not by the time it takes.
        PreparedInstance prepared = [&] {
            Preparing preparing(*job->progress);
            return prepare_planned_instance(job->plan);
        }();
        auto done = job->done;
        if (auto handle = state.lock_handle()) {
            auto guard = handle->lock();
            guard->commit_start(std::move(*job), std::move(prepared));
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
