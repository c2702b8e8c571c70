#pragma once

// Starting a clip in three steps, so that no file is opened and nothing is decoded while the
// state lock is held: the trigger decides under the lock and copies what the start needs (a
// plan); the file is opened, checked and its first block decoded without the lock (a prepared
// instance); the lock is taken again and the start is committed, unless something in between
// (a stop of everything, of the output or of the slot, a project switch) has called it off.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quibex_core/button/editor.hpp"
#include "quibex_core/database/app_database.hpp"
#include "quibex_core/loop_buffer.hpp"
#include "quibex_core/playback/active_cart.hpp"
#include "quibex_core/playback/graph.hpp"
#include "quibex_core/playlist.hpp"
#include "quibex_core/state/action_runner.hpp"
#include "quibex_core/state/handle.hpp"

namespace quibex_core::state {

class AppState;

// A loop region with its tail crossfaded into its head; shared, never changed once built.
struct LoopXfadeBuffer {
    std::shared_ptr<const std::vector<float>> samples;  // interleaved
    std::uint32_t sample_rate = 0;
    float duration_secs = 0.0f;
    std::uint16_t channels = 0;

    loop_buffer::LoopBuffer as_loop_buffer() const { return {samples, sample_rate, channels}; }
};
using LoopXfadeBufferPtr = std::shared_ptr<const LoopXfadeBuffer>;

// Builds the crossfaded buffer of a loop block from the file (no state involved); null with
// the reason in `failure` when it cannot be built.
LoopXfadeBufferPtr build_loop_xfade_buffer(const std::string& path, const button::LoopBlock& block, float crossfade,
                                           std::string* failure);

// What preparing an instance needs, copied from the locked state.
struct InstancePlan {
    std::size_t slot = 0;
    std::size_t route = 0;
    std::optional<playback::Mixer> mixer;
    playback::SharedMeter meter;
    std::string path;
    std::optional<playlist::PlaylistRuntimeState> runtime;  // a playlist slot's run-time state
    std::optional<button::ClipPlaybackEditor> editor;       // the editing data in force
    std::optional<playback::Duration> cached_duration;      // the slot's, for a file that does not tell
    // The length measured when the file came in (the duration cache's row, checked against the
    // file before it is used): a container's own claim can be wrong.
    std::optional<database::AppDatabase::CachedDuration> measured;
    // The same for a playlist's tracks, each checked against its file without the lock before
    // it goes into the run-time state's known lengths.
    std::vector<std::pair<std::filesystem::path, database::AppDatabase::CachedDuration>> track_rows;
    // A playlist's tracks that are known missing, and so passed over when a track fails.
    playlist::PathSet missing_tracks;
    float gain = 1.0f;
    float fade_in_secs = 0.0f;
    float fade_out_secs = 0.0f;
    std::string name;
    // The first loop block's crossfade buffer when the state has it already.
    LoopXfadeBufferPtr loop_buffer;
    // Whether a plain first pass keeps its samples as it plays (the state holds none of the
    // slot's passes yet), so that the later passes come from memory without another read.
    bool keep_first_pass = false;
    // What the slot held when the plan was made; a start for a slot changed since is dropped.
    std::optional<std::filesystem::path> slot_file;
    std::optional<std::uint32_t> slot_playlist;
};

// What opening and preparing gave, for the state to take in under the lock.
struct PreparedInstance {
    std::size_t slot = 0;
    std::optional<std::filesystem::path> slot_file;  // as in the plan
    std::optional<std::uint32_t> slot_playlist;
    std::optional<playback::ActiveCart> cart;
    std::string path;
    bool unreadable = false;                       // the path goes into the missing-media set
    std::vector<std::string> failed_tracks;        // playlist tracks that failed before `path`
    std::vector<std::string> lines;                // diagnostics, printed under the lock in order
    std::optional<playback::Duration> duration;    // learnt from the file, for the caches
    bool duration_measured = false;                // `duration` is the measured one, cached already
    LoopXfadeBufferPtr built_loop_buffer;          // a buffer built now, for the state's cache
    std::optional<button::LoopBlock> loop_block;   // the block it belongs to
    float loop_crossfade = 0.0f;
    // The first pass's samples as it plays, for the state's pass cache once complete.
    loop_buffer::PassCapturePtr pass_capture;
    float pass_start_secs = 0.0f;
    float pass_len_secs = 0.0f;
};

// Opens, checks and decodes without the state: steps 4 to 10 of preparing an instance. The
// player it builds is paused until the start is committed.
PreparedInstance prepare_planned_instance(InstancePlan plan);

// How long the thread that prepares a start has been blocked on its file, for the state's
// verdict on the start's storage. Only time that thread spends blocked in the file's opens and
// in reads the page cache could not answer counts (see playback::FileWaits): a start still
// waiting for a thread to take it, or whose thread runs, waits for a CPU on a busy machine or
// for a lock, or reads a file the page cache holds, is not waiting on its file. Once the
// instance is prepared the thread waits only for the state's lock, and nothing more counts
// either. The preparing thread marks where its work begins and ends; the state reads the time
// meanwhile, from its own thread, and only while a start is late.
class StartProgress {
public:
    using Clock = std::chrono::steady_clock;
    // Where the time blocked on files comes from: the thread's FileWaits, or a test's figures.
    using BlockedSource = std::function<std::chrono::nanoseconds(Clock::time_point)>;

    // The preparing thread, as it takes the start: its waits, bound on it, are read until
    // end(); they outlive that (they are the thread's own).
    void begin(const playback::FileWaits& waits);
    void begin(BlockedSource blocked);
    // The preparing thread, once the instance is prepared or could not be.
    void end();
    // How long of its work so far the thread has been blocked on the file; nothing before it
    // took the start or after it ended.
    std::chrono::nanoseconds blocked_on_file(Clock::time_point now) const;

private:
    mutable std::mutex m_;
    enum class Phase { Queued, Preparing, Done } phase_ = Phase::Queued;
    BlockedSource blocked_;
    std::chrono::nanoseconds at_begin_{};
    Clock::time_point began_{};
};

struct StartOutcome;

// A start set off for a caller that answers only once it is done.
struct StartWait {
    std::uint64_t token = 0;
    std::shared_future<void> done;
    // Filled in under the lock when it is committed (read under the lock, or once `done` is ready).
    std::shared_ptr<StartOutcome> outcome;
};

// What became of a start a caller answers for, filled in under the lock when the start is
// committed: the player of the instance it made when a device paces its output, for the caller
// to wait (without the lock) until the start has reached the output, and the time of the commit
// its wait is bounded from. No player when no instance was made, or none a device paces.
struct StartOutcome {
    bool committed = false;  // the commit came (the start may have been dropped by it)
    bool started = false;    // and it made an instance
    std::shared_ptr<playback::PlayerCore> player;
    std::chrono::steady_clock::time_point committed_at{};
    std::string clip_ref;
    // What the commit set off in turn on its own thread, after the caller let the lock go: the
    // rest of the slot's gang. The caller waits for those starts as for this one, and answers
    // for those refused at once (their outputs cannot play).
    std::vector<StartWait> follow_ons;
    std::vector<std::string> refused;
};

// One clip start on its way from decision to commit.
struct StartJob {
    std::uint64_t token = 0;
    InstancePlan plan;
    std::shared_ptr<std::promise<void>> done;  // set once it is committed or dropped
    // Shared with the state's record of the start (the runner that prepares it reports here).
    std::shared_ptr<StartProgress> progress = std::make_shared<StartProgress>();
};

// The state's other file work (a length read, a playlist's next track, a loop's buffer, a
// preview): `work` runs without the lock and returns what is taken in under it.
using FileCommit = std::function<void(AppState&)>;
using FileWork = std::function<FileCommit()>;

// Carries a start job from the decision to its commit.
class StartRunner {
public:
    virtual ~StartRunner() = default;
    // Called with the state locked. The job is prepared without the lock and then committed
    // with AppState::commit_start under the lock.
    virtual void submit(AppState& locked, StartJob job) = 0;
    // Called with the state locked: runs `work` without the lock, then its commit under it. By
    // default both run at once, inside the caller's hold of the lock (the order of tests).
    virtual void run_file_work(AppState& locked, FileWork work);
};

// Prepares and commits at once, on the caller's thread and inside the caller's hold of the
// lock: the order of tests, and of any state that is not shared between threads. Nothing can
// look at such a start while it is prepared, so it reports no progress.
class InlineStartRunner final : public StartRunner {
public:
    void submit(AppState& locked, StartJob job) override;
};

// The program's: threads prepare the starts, each taking the lock only to commit. A file open
// that stalls (a file on a share that stopped answering) holds one of these threads and
// nothing else: the pool keeps kThreads idle threads ready whatever number of starts hang (up
// to kMaxThreads), so a start of another clip never waits behind one; the stalled start is
// given up by the state at its bound. The other file work has threads of its own, kept the
// same way, so that it never holds up a start.
class PooledStartRunner final : public StartRunner {
public:
    static constexpr std::size_t kThreads = 4;
    static constexpr std::size_t kFileThreads = 4;
    static constexpr std::size_t kMaxThreads = 64;
    // Its first threads are made at once, and the others on its own threads: a start is
    // submitted under the state lock, where making a thread (tens of microseconds, far more on
    // a loaded machine) would hold up everything.
    PooledStartRunner() : pool_(kMaxThreads, true, kThreads), files_(kMaxThreads, true, kFileThreads) {}
    // The state the jobs commit into (held weakly: the state owns this runner).
    void attach(const SharedHandle<AppState>& handle) { state_ = handle.weak(); }
    void submit(AppState& locked, StartJob job) override;
    void run_file_work(AppState& locked, FileWork work) override;
    bool wait_idle(std::chrono::milliseconds timeout) const {
        return pool_.wait_idle(timeout) && files_.wait_idle(timeout);
    }
    std::size_t threads() const { return pool_.threads(); }

private:
    SharedHandle<AppState>::Weak state_;
    WorkerPool pool_;
    WorkerPool files_;
};

}  // namespace quibex_core::state
