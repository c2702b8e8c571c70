#include "quibex_core/state/clip_start.hpp"

#include "quibex_core/state/app_state.hpp"

namespace quibex_core::state {

void InlineStartRunner::submit(AppState& locked, StartJob job) {
    PreparedInstance prepared = prepare_planned_instance(job.plan);
    auto done = job.done;
    locked.commit_start(std::move(job), std::move(prepared));
    if (done) done->set_value();
}

void PooledStartRunner::submit(AppState&, StartJob job) {
    pool_.submit([state = state_, job = std::make_shared<StartJob>(std::move(job))]() mutable {
        // The file is opened and the first block decoded here, with the lock free; the plan is
        // copied, since the job itself goes back to the state with the prepared instance.
        PreparedInstance prepared = prepare_planned_instance(job->plan);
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
