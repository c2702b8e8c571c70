// Finalisation once, the project switch, what belongs to a project that was closed, and the
// shared handle's poisoning.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "state_session_fixtures.hpp"

namespace statetest {
namespace {

// Two calls with different reasons must leave one close entry, carrying the first reason: the
// second call finds the session already finalised and adds nothing.
TEST_F(Session, FinalisationRunsOnceAndCheckpoints) {
    // A slow disk: the last save is written (waited for) before the checkpoint all the same.
    qs::set_disk_writer_hook([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
    // The hook is set for the whole process, so it is taken out by a destructor, which runs
    // however the test body is left. Otherwise later tests would write through it too.
    struct Unhook {
        ~Unhook() { qs::set_disk_writer_hook(nullptr); }
    } unhook;
    // Changed in memory with no save asked for, so the name can reach the database only through
    // the save that finalisation makes itself.
    state->buttons[2].name = "Changed";
    state->finalize_session("close_confirm");
    state->finalize_session("ctrl_c");
    std::size_t closes = 0;
    for (const auto& e : state->playback_audit_log)
        if (e.kind == qa::AuditEventKind::SessionClose) {
            ++closes;
            EXPECT_EQ(e.message, "session closed");
            EXPECT_EQ(e.stop_reason, "close_confirm");
            EXPECT_EQ(e.source, "internal");
            // The close belongs to the session and not to a slot, so the entry carries no button
            // index.
            EXPECT_FALSE(e.button_idx);
        }
    EXPECT_EQ(closes, 1u);
    EXPECT_FALSE(state->main_stream);
    EXPECT_TRUE(state->cart_streams.empty());
    EXPECT_EQ(slot_name(2), "Changed");
    EXPECT_FALSE(state->has_unsaved_changes());
    std::error_code ec;
    // With an error code, file_size gives the largest unsigned value when the file is absent. So 0
    // means the log is there and was truncated by the checkpoint, and a removed log would fail
    // here as well.
    EXPECT_EQ(std::filesystem::file_size(AppDatabase::wal_path(db_path()), ec), 0u);
}

TEST_F(Session, FinalisationCancelsARecordingAndWaitsForIt) {
    qs::RecorderHandle rec;
    rec.button_idx = 3;
    // Both are taken before the handle is moved into the state. The thread and the last checks
    // need them after finalisation has emptied state->recorder.
    auto shared = rec.shared;
    auto result = rec.result;
    rec.thread = std::thread([shared, result] {
        while (shared->command.load() != static_cast<std::uint8_t>(quibex_core::recorder::RecorderCommand::Cancel))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(result->lock);
        result->outcome = qs::RecorderOutcome::cancelled();
    });
    state->recorder = std::move(rec);
    state->recording_target_slot = 3;
    state->finalize_session("window_closed");
    EXPECT_FALSE(state->recorder);
    EXPECT_FALSE(state->recording_target_slot);
    // The outcome is written just before the thread ends, so finding it here shows that
    // finalisation waited. An assert, since the next line dereferences it.
    ASSERT_TRUE(result->outcome);
    EXPECT_EQ(result->outcome->value, "cancelled");
}

TEST_F(Session, FinalisationDoesNotWaitForeverForAHungRecording) {
    qs::RecorderHandle rec;
    auto release = std::make_shared<std::atomic<bool>>(false);
    // This thread looks at no command, only at its own flag. The flag is shared by value because
    // finalisation lets the thread go, and it may outlive the test's locals.
    rec.thread = std::thread([release] {
        while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    state->recorder = std::move(rec);
    // Shortens the wait for the recording thread. The same 20 ms must turn up in the message
    // checked below.
    state->recorder_join_bound = std::chrono::milliseconds(20);
    const auto err = capture_stderr_of([&] { state->finalize_session("ctrl_c"); });
    EXPECT_NE(err.find("[quibex] recording thread did not end within 20 ms at shutdown; not waiting for it\n"),
              std::string::npos)
        << err;
    EXPECT_EQ(state->playback_audit_log.back().stop_reason, "ctrl_c");
    // Lets the abandoned thread leave its loop, which polls each millisecond. It cannot be joined
    // from here, so the short sleep gives it time to finish.
    release->store(true);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let the let-go thread end
}

// Slots 0 and 1 play the same file and differ only in the protection flag, so any difference in
// what the switch does to them comes from that flag.
TEST_F(Session, SwitchReshapesTheOutputsAndKeepsProtectedClipsPlaying) {
    const auto path = clip("bed.wav", 0.25f, 2.0);
    state->buttons[0].file_path = path;
    state->buttons[0].protected_from_stop_all = true;
    state->buttons[1].file_path = path;
    state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    state->play_or_stop_with_source_inner(1, qs::TriggerSource::Ui, 0);
    ASSERT_EQ(state->cart_a.size(), 2u);
    const auto old_id = state->project_id;

    qb::SessionData twelve;
    twelve.output_count = qb::OutputCount::Twelve;
    // The project is stored complete before the switch, which reads it from the database. The
    // twelve outputs must come from there and not from this object.
    const auto new_id = [&] {
        auto id = state->db.create_project("Twelve");
        EXPECT_TRUE(state->db.save_project(id.value(), twelve).ok());
        return id.value();
    }();
    ASSERT_TRUE(state->switch_project(new_id));
    EXPECT_EQ(state->project_id, new_id);
    EXPECT_EQ(state->project_name, "Twelve");
    EXPECT_EQ(state->db.get_active_project_id(), new_id);
    // The exclusive carts are one fewer than the outputs, 11 for 12, while meters, cart streams
    // and output flags have one per output. In the single output mode, tested at the end, there
    // are none.
    EXPECT_EQ(state->exclusive_carts.size(), 11u);
    EXPECT_EQ(state->meters.size(), 12u);
    EXPECT_EQ(state->cart_streams.size(), 12u);
    EXPECT_EQ(state->output_exclusive.size(), 12u);
    // Switching projects does not end the session, so the closing steps are still to come.
    EXPECT_FALSE(state->session_finalized);
    // The protected clip plays on; the other fades out, its stop entry in the old project's log.
    ASSERT_EQ(state->cart_a.size(), 2u);
    EXPECT_TRUE(state->cart_a[1].state.fade_out_started_at);
    EXPECT_FALSE(state->cart_a[0].state.fade_out_started_at);
    // The old project's log goes out through the disk writer. Without this wait the load below
    // could read it before the stop entry is there.
    state->flush_disk_writes();
    const auto old_log = state->db.load_project(old_id)->playback_audit_log;
    ASSERT_FALSE(old_log.empty());
    // The switch stops clips as a stop-all does, so the last entry names that reason and slot 1,
    // the unprotected one.
    EXPECT_EQ(old_log.back().stop_reason, "stop_all");
    EXPECT_EQ(old_log.back().button_idx, 1u);

    qb::SessionData single;
    single.cart_mode = "SingleOutput";
    auto sid = state->db.create_project("Single");
    ASSERT_TRUE(state->db.save_project(sid.value(), single).ok());
    ASSERT_TRUE(state->switch_project(sid.value()));
    EXPECT_TRUE(state->exclusive_carts.empty());
}

// The project being opened is read without the state lock: while its read is held up, stop-all
// and the engine pass answer, and a rename made meanwhile is what the switch then shows.
TEST_F(Session, AProjectBeingReadHoldsUpNeitherStopAllNorTheEnginePass) {
    state->buttons[0].file_path = clip("a.wav", 0.5f, 5.0);
    qb::SessionData large;
    for (int i = 0; i < 1000; ++i) {
        qb::ButtonData b;
        b.name = "Slot " + std::to_string(i);
        large.buttons.push_back(b);
    }
    const std::int64_t other = state->db.create_project("Large").value();
    ASSERT_TRUE(state->db.save_project(other, large).ok());

    std::promise<void> entered, release;
    auto released = release.get_future().share();
    std::atomic<bool> first{true};
    quibex_core::database::set_project_load_hook([&](std::int64_t id) {
        // Only the first read of this project is held. Reads of other projects, and a second read
        // of this one, pass straight through, so the switch can look again after the release.
        if (id != other || !first.exchange(false)) return;
        entered.set_value();
        released.wait();
    });
    // The hook refers to the locals above it. Declared after them, this object is destroyed first
    // and removes the hook while they still exist.
    struct Unhook {
        ~Unhook() { quibex_core::database::set_project_load_hook(nullptr); }
    } unhook;
    // From here the state is reached through the handle alone, since the fixture's own pointer has
    // been moved from.
    qs::StateHandle handle(std::move(state));
    // Marks the session as finalised when the test ends, without running a finalisation. Declared
    // after the handle, it is destroyed before it, so it can still take the lock.
    struct Finalized {
        qs::StateHandle& h;
        ~Finalized() { h.lock()->session_finalized = true; }
    } finalized{handle};

    // The async policy forces a thread of its own. A deferred call would not start until get(),
    // and the hook would never be entered.
    auto switched = std::async(std::launch::async, [&] { return qs::switch_project(handle, other); });
    // Goes on only once the read is really being held, so what follows overlaps with it for
    // certain.
    ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    auto answered = std::async(std::launch::async, [&] {
        auto g = handle.lock();
        fire_pass_and_stop_all(*g);
        // Renamed while the switch is under way, so a name taken from the start of the read would
        // be out of date by the time the switch completes.
        g->db.connection().prepare("UPDATE projects SET name = 'Renamed' WHERE id = ?1").bind(1, other).run();
    });
    // A bound on function only: with the read under the lock this never answers until released.
    const bool in_time = answered.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    // Released before get(): if the read did hold the lock, the other thread could not end until
    // now, and waiting for it first would hang the test instead of failing it.
    release.set_value();
    answered.get();
    EXPECT_TRUE(in_time) << "stop-all waited for the project read";
    ASSERT_TRUE(switched.get());
    auto g = handle.lock();
    EXPECT_EQ(g->project_id, other);
    EXPECT_EQ(g->project_name, "Renamed");
    ASSERT_GE(g->buttons.size(), 1000u);
    EXPECT_EQ(g->buttons[999].name, "Slot 999");
    EXPECT_EQ(g->db.get_active_project_id(), other);
}

// A project whose files the duration cache does not describe (a repaired database starts
// with an empty cache): its slots learn their lengths from the engine pass, which caches them,
// so that the next read of the project has them at once. A file that is gone stays without.
TEST_F(Session, SlotsWhoseLengthTheCacheLacksAreMeasuredAndCached) {
    const auto a = clip("a.wav", 0.25f, 1.5);
    const auto b = clip("b.wav", 0.25f, 0.5);
    const std::string gone = (dir.path() / "gone.wav").string();
    const auto other = state->db.create_project("Other").value();
    // Four slots over two existing files: slot 3 repeats the file of slot 0, and slot 2 names one
    // that does not exist.
    ASSERT_TRUE(state->db.save_project(other, project_with({a, b, gone, a})).ok());
    state->flush_disk_writes();
    ASSERT_EQ(dbtest::scalar(state->db, "SELECT COUNT(*) FROM file_cache"), "0");

    ASSERT_TRUE(state->switch_project(other));
    // The switch itself measures nothing, so with an empty cache the length is still unknown here.
    // The single pass that follows fills it in.
    EXPECT_FALSE(state->buttons[0].duration);
    state->tick_playback();
    // Gives a slot's length in seconds and keeps an unknown length as empty, so it is not mistaken
    // for zero.
    auto secs = [&](std::size_t slot) {
        const auto& d = state->buttons[slot].duration;
        return d ? std::optional<double>(std::chrono::duration<double>(*d).count()) : std::nullopt;
    };
    ASSERT_TRUE(secs(0));
    EXPECT_NEAR(*secs(0), 1.5, 0.001);
    ASSERT_TRUE(secs(1));
    EXPECT_NEAR(*secs(1), 0.5, 0.001);
    EXPECT_FALSE(secs(2));
    ASSERT_TRUE(secs(3));
    EXPECT_NEAR(*secs(3), 1.5, 0.001);
    state->flush_disk_writes();
    // Two rows for four slots: the repeated file is cached once, and the missing one leaves no
    // row.
    EXPECT_EQ(dbtest::scalar(state->db, "SELECT COUNT(*) FROM file_cache"), "2");

    // Opened again, the cache gives them before any pass.
    ASSERT_TRUE(state->switch_project(other));
    // No engine pass has run since the switch, so this length can only have come from the cache.
    ASSERT_TRUE(secs(1));
    EXPECT_NEAR(*secs(1), 0.5, 0.001);
}

TEST_F(Session, SwitchIsRefusedWhileRecordingAndFailsForAMissingProject) {
    // A reserved target slot is enough to count as recording, even with no recorder running. The
    // exact output shows that the refusal is the only thing printed.
    state->recording_target_slot = 4;
    const auto id = state->project_id;
    EXPECT_EQ(capture_stderr_of([&] { EXPECT_FALSE(state->switch_project(id + 1)); }),
              "[quibex] Refused to switch project while a recording is active\n");
    state->recording_target_slot.reset();
    capture_stderr_of([&] { EXPECT_FALSE(state->switch_project(9999)); });
    // Checked after both attempts: neither the refusal nor the failed load may leave the state on
    // another project.
    EXPECT_EQ(state->project_id, id);
}

TEST_F(Session, AJobOfAProjectThatWasClosedCannotWriteIntoTheNewOne) {
    const auto path = clip("stem.wav", 0.1f, 0.5);
    const auto old_id = state->project_id;
    auto other = state->db.create_project("Other");
    ASSERT_TRUE(state->db.save_project(other.value(), {}).ok());
    ASSERT_TRUE(state->switch_project(other.value()));
    // The job brings the id of the project it was started for. Slot 5 exists in the new project
    // too, so the slot number alone could not tell the two apart.
    const auto err = capture_stderr_of([&] { EXPECT_FALSE(state->load_job_result_into_button(old_id, 5, path)); });
    EXPECT_EQ(err, "[quibex] Refused to load file into slot 5 of a project that is no longer open\n");
    EXPECT_FALSE(state->buttons[5].file_path);
    // The same call with the open project's id goes through, and the slot takes its name from the
    // file name without its extension.
    EXPECT_TRUE(state->load_job_result_into_button(other.value(), 5, path));
    EXPECT_EQ(state->buttons[5].name, "stem");
}

TEST_F(Session, FailedStemSplitJoinsABoundedHistory) {
    // Fills the history to its limit of 20. The failed job then makes 21, so "old0" is dropped and
    // "old1" comes to the front.
    for (int i = 0; i < 20; ++i) state->ai_queue.history.push_back(qs::AiJob{{}, "old" + std::to_string(i), {}, 0, 2, 100, 0});
    // The active job holds slots 5 and 6. The reservation is tied to the job being active, so it
    // must vanish with the failure.
    state->ai_queue.active = qs::AiJob{{5, 6}, "Splitting (40%) 2/5", {}, 4, 1, 40, state->project_id};
    EXPECT_TRUE(state->is_slot_reserved_for_stem_split(6));
    state->fail_active_stem_split("model missing");
    EXPECT_FALSE(state->ai_queue.active);
    EXPECT_FALSE(state->is_slot_reserved_for_stem_split(6));
    ASSERT_EQ(state->ai_queue.history.size(), 20u);
    EXPECT_EQ(state->ai_queue.history.front().message, "old1");
    EXPECT_EQ(state->ai_queue.history.back().status, 3);
    EXPECT_EQ(state->ai_queue.history.back().error, "model missing");
    // The progress text is kept as it stood at the failure, and the reason is stored apart from it
    // in error.
    EXPECT_EQ(state->ai_queue.history.back().message, "Splitting (40%) 2/5");
}

TEST_F(Session, ContentHashesComeFromTheCacheOnceComputed) {
    const auto path = clip("h.wav", 0.1f, 0.1);
    int calls = 0;
    // Replaces the real hashing with a counter, so the test can tell a cached answer from a
    // computed one: two questions, one computation.
    state->hash_file_contents = [&](const std::string&) {
        ++calls;
        return quibex_core::audio_backend::Result<std::string>(std::string("abc123"));
    };
    EXPECT_EQ(state->hash_for_compare(path).value(), "abc123");
    EXPECT_EQ(state->hash_for_compare(path).value(), "abc123");
    EXPECT_EQ(calls, 1);
    state->hash_file_contents = [](const std::string&) {
        return quibex_core::audio_backend::Result<std::string>::failure("No such file or directory");
    };
    // A path not asked about before, so the cache cannot answer and the failing function is
    // reached. Its error comes back with the path put in front.
    const auto missing = (dir.path() / "gone.wav").string();
    auto r = state->hash_for_compare(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Could not hash " + missing + ": No such file or directory");
}

TEST_F(Session, TheEnginePassCollectsAFinishedOrFailedRecording) {
    const auto take = clip("take.wav", 0.2f, 0.3);
    // Installs a recording whose thread ends at once. Whether the pass collects it therefore
    // depends on the outcome: with none set, it still counts as running.
    auto make = [&](std::size_t slot, std::optional<qs::RecorderOutcome> outcome) {
        qs::RecorderHandle h;
        h.button_idx = slot;
        h.result->outcome = std::move(outcome);
        h.thread = std::thread([] {});
        state->recorder = std::move(h);
        state->recording_target_slot = slot;
    };
    // An older error, to show that a cancelled recording neither clears nor replaces it, whereas a
    // failed one does replace it.
    state->recording_error = std::string("earlier");
    make(6, qs::RecorderOutcome::cancelled());
    state->tick_playback();
    EXPECT_FALSE(state->recorder);
    EXPECT_FALSE(state->recording_target_slot);
    EXPECT_EQ(state->recording_error, "earlier");

    make(6, qs::RecorderOutcome::failed("device lost"));
    EXPECT_NE(capture_stderr_of([&] { state->tick_playback(); }).find("[quibex-rec] Recording failed: device lost\n"),
              std::string::npos);
    EXPECT_EQ(state->recording_error, "device lost");

    make(6, std::nullopt);  // still running: kept
    state->tick_playback();
    ASSERT_TRUE(state->recorder);
    // Set without the result's lock, which is fine here because the thread's body is empty and
    // nothing else writes the outcome.
    state->recorder->result->outcome = qs::RecorderOutcome::saved(take);
    const auto err = capture_stderr_of([&] { state->tick_playback(); });
    EXPECT_NE(err.find("[quibex-rec] Recording finished, loading into slot 6\n"), std::string::npos) << err;
    EXPECT_EQ(state->buttons[6].name, "take");
    EXPECT_FALSE(state->recording_target_slot);
    EXPECT_FALSE(state->has_unsaved_changes());  // saved at once
}

TEST_F(Session, AssetStatsCountExistingExclusiveAndMissingFiles) {
    const auto a = clip("a.wav", 0.1f, 0.1), b = clip("b.wav", 0.1f, 0.1), shared = clip("s.wav", 0.1f, 0.1);
    const auto gone = (dir.path() / "gone.wav").string();
    const auto mine = state->db.create_project("Mine").value();
    // File a is used twice and counts once, so a, b and shared make three existing files. Two of
    // them, a and b, belong to this project alone, and gone is the one missing.
    ASSERT_TRUE(state->db.save_project(mine, project_with({a, b, shared, gone, a})).ok());
    const auto other = state->db.create_project("Other").value();
    ASSERT_TRUE(state->db.save_project(other, project_with({shared})).ok());
    const auto stats = state->project_asset_stats(mine);
    // The clips are made with the same level and length, so one size serves for all of them in the
    // totals.
    const auto size = std::filesystem::file_size(a);
    EXPECT_EQ(stats, (qs::ProjectAssetStats{3, 3 * size, 2, 2 * size, 1}));
}

// ---- the shared handle ----------------------------------------------------------------

struct Counter {
    // A minimal record, so that the handle's locking can be tested without building a show.
    int value = 0;
};

TEST(StateHandle, AFailureUnderTheLockPoisonsItAndTheNextLockIsFatal) {
    qs::SharedHandle<Counter> handle(std::make_unique<Counter>());
    {
        auto g = handle.lock();
        g->value = 1;
    }
    EXPECT_FALSE(handle.is_poisoned());
    try {
        // The guard is destroyed while the exception unwinds, which is what poisons the handle.
        // The guard in the block above was released normally and left it usable.
        auto g = handle.lock();
        g->value = 2;
        throw std::runtime_error("half way");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(handle.is_poisoned());

    std::string seen;
    // Throws in place of ending the process, so the test can go on after the fatal lock. The
    // earlier handler must be put back, as this one refers to a local.
    auto previous = qs::set_fatal_handler([&](const std::string& m) {
        seen = m;
        throw std::logic_error("ended");
    });
    testing::internal::CaptureStderr();
    EXPECT_THROW((void)handle.lock(), std::logic_error);
    const auto err = testing::internal::GetCapturedStderr();
    qs::set_fatal_handler(previous);
    EXPECT_EQ(err, "[quibex] PANIC: " + seen + "\n");
    EXPECT_FALSE(seen.empty());
}

// A waiter sleeps until another thread holds the record (a counted hold: a look that is not
// counted does not wake it), until its deadline, or until it is told to stop.
TEST(StateHandle, AWaitForAHoldEndsWithTheHoldItsDeadlineOrItsStop) {
    qs::SharedHandle<Counter> handle(std::make_unique<Counter>());
    std::atomic<bool> stop{false};
    // Far beyond the ten-second bounds below, so a wait that ends within those was not ended by
    // its deadline.
    const auto far = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const std::uint64_t seen = handle.lock_count();

    (void)handle.lock_unnoted()->value;
    EXPECT_EQ(handle.lock_count(), seen) << "an unnoted look is counted";
    // The unnoted look left the count at seen, so this wait runs out its 50 ms and returns false.
    EXPECT_FALSE(handle.wait_for_lock_after(seen, std::chrono::steady_clock::now() + std::chrono::milliseconds(50), stop));

    auto held = std::async(std::launch::async, [&] { return handle.wait_for_lock_after(seen, far, stop); });
    // Gives the waiter time to fall asleep, so that the look that follows meets a thread already
    // waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)handle.lock_unnoted()->value;
    EXPECT_EQ(held.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout) << "woken by an unnoted look";
    handle.lock()->value = 3;
    ASSERT_EQ(held.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a hold did not wake the waiter";
    EXPECT_TRUE(held.get());
    // The count has already moved past seen, so the call returns true at once. A waiter that reads
    // the count first thus cannot lose a hold made before it starts waiting.
    EXPECT_TRUE(handle.wait_for_lock_after(seen, far, stop)) << "a hold made before the wait began is missed";

    // A fresh count is needed: with the old one the next wait would end at once because of the
    // hold above, and the stop would not be tested.
    const std::uint64_t now_seen = handle.lock_count();
    auto stopped = std::async(std::launch::async, [&] { return handle.wait_for_lock_after(now_seen, far, stop); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The flag is set before the wake, so the woken waiter finds it. In the other order it could
    // look too early and go back to sleep.
    stop = true;
    handle.wake();
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "a stop did not end the wait";
    EXPECT_FALSE(stopped.get());
}

TEST(StateHandleDeathTest, DefaultEndingAbortsWithThePanicLine) {
    // In this style the child process runs the test again from its start instead of continuing
    // from a fork, so the handle is poisoned afresh there before the lock that aborts.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    qs::SharedHandle<Counter> handle(std::make_unique<Counter>());
    try {
        auto g = handle.lock();
        throw std::runtime_error("x");
    } catch (const std::runtime_error&) {
    }
    // The pattern is a regular expression matched against the child's stderr, hence the escaped
    // brackets. Only the child dies, and the test process carries on.
    EXPECT_DEATH((void)handle.lock(), "\\[quibex\\] PANIC: show state lock poisoned");
}

}  // namespace
}  // namespace statetest
