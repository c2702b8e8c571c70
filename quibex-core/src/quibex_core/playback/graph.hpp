#pragma once

// The real-time playback graph. Sources are built and decoded off the audio thread: each
// queued source has a read-ahead ring that a decode worker keeps full, and the audio thread
// only copies from rings, applies gains and sums. Voices and players reach the audio thread
// through lock-free queues and go back the same way to be freed by the worker, so the audio
// callback never locks, allocates, frees, opens files or logs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <time.h>

#include "quibex_core/playback/meter.hpp"
#include "quibex_core/playback/source.hpp"

namespace quibex_core::playback {

// A bounded lock-free multi-producer multi-consumer queue (sequence-numbered cells).
template <class T>
class BoundedQueue {
public:
    explicit BoundedQueue(size_t capacity_pow2) : cells_(capacity_pow2), mask_(capacity_pow2 - 1) {
        for (size_t i = 0; i < capacity_pow2; ++i) cells_[i].seq.store(i, std::memory_order_relaxed);
    }
    bool push(const T& value) {
        size_t pos = enqueue_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& c = cells_[pos & mask_];
            const size_t seq = c.seq.load(std::memory_order_acquire);
            const auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos);
            if (diff == 0) {
                if (enqueue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    c.value = value;
                    c.seq.store(pos + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                pos = enqueue_.load(std::memory_order_relaxed);
            }
        }
    }
    bool pop(T& out) {
        size_t pos = dequeue_.load(std::memory_order_relaxed);
        for (;;) {
            Cell& c = cells_[pos & mask_];
            const size_t seq = c.seq.load(std::memory_order_acquire);
            const auto diff = static_cast<intptr_t>(seq) - static_cast<intptr_t>(pos + 1);
            if (diff == 0) {
                if (dequeue_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
                    out = c.value;
                    c.seq.store(pos + mask_ + 1, std::memory_order_release);
                    return true;
                }
            } else if (diff < 0) {
                return false;
            } else {
                pos = dequeue_.load(std::memory_order_relaxed);
            }
        }
    }

private:
    struct Cell {
        std::atomic<size_t> seq;
        T value{};
    };
    std::vector<Cell> cells_;
    size_t mask_;
    alignas(64) std::atomic<size_t> enqueue_{0};
    alignas(64) std::atomic<size_t> dequeue_{0};
};

// Something the audio thread is done with; the worker deletes it.
struct Disposable {
    virtual ~Disposable() = default;
};

// Counters of one output mixer.
struct MixerStats {
    std::atomic<uint64_t> underruns{0};  // reads that found a ring short and played silence
};

// Single-producer single-consumer ring of samples.
class SampleRing {
public:
    explicit SampleRing(size_t min_capacity);
    size_t readable() const;
    size_t writable() const;
    size_t write(const float* in, size_t n);
    size_t read(float* out, size_t n);

private:
    std::vector<float> buf_;
    size_t mask_;
    alignas(64) std::atomic<size_t> write_pos_{0};
    alignas(64) std::atomic<size_t> read_pos_{0};
};

// The decode side of one queued source: the chain up to the output's format conversion and
// the ring it fills. The producer is touched by one thread at a time (the appending thread for
// the first block, then the worker). With a meter feed, reading ahead also stops while the
// feed's queue is short of room.
class ReadAhead {
public:
    ReadAhead(SourcePtr producer, size_t ring_frames, MeterFeedPtr feed = nullptr);
    uint16_t channels() const { return channels_; }
    uint32_t sample_rate() const { return rate_; }
    std::optional<Duration> total_duration() const { return total_; }
    // Decodes until the ring holds `frames` frames or is full; returns false once ended.
    bool top_up(size_t frames);
    bool producer_done() const { return done_.load(std::memory_order_acquire); }
    void retire() { retired_.store(true, std::memory_order_release); }
    bool retired() const { return retired_.load(std::memory_order_acquire); }
    // Set while a read of its source has not returned for longer than the decode pool waits:
    // the voice plays silence meanwhile, and the other voices go on being fed.
    bool stalled() const { return stalled_.load(std::memory_order_acquire); }
    // Marks or clears the stall; true when this call marked a stall that had not been
    // reported before (the line is printed once per voice).
    bool mark_stalled(bool on) {
        stalled_.store(on, std::memory_order_release);
        return on && !stall_reported_.exchange(true, std::memory_order_acq_rel);
    }
    SampleRing& ring() { return ring_; }
    size_t ring_frames() const { return ring_frames_; }
    // Frames the ring has room for, and frames it holds.
    size_t room_frames() const { return ring_.writable() / channels_; }
    size_t held_frames() const { return ring_.readable() / channels_; }

private:
    SourcePtr producer_;
    MeterFeedPtr feed_;
    uint16_t channels_;
    uint32_t rate_;
    std::optional<Duration> total_;
    size_t ring_frames_;
    SampleRing ring_;
    std::vector<float> temp_;
    std::atomic<bool> done_{false};
    std::atomic<bool> retired_{false};
    std::atomic<bool> stalled_{false};
    std::atomic<bool> stall_reported_{false};
};

// The audio side of a read-ahead ring: a short ring while the producer still runs is an
// underrun, which plays silence and is counted, never waited for.
class ReadAheadSource : public Source {
public:
    ReadAheadSource(std::shared_ptr<ReadAhead> ahead, std::shared_ptr<MixerStats> stats);
    ~ReadAheadSource() override;
    uint16_t channels() const override { return ahead_->channels(); }
    uint32_t sample_rate() const override { return ahead_->sample_rate(); }
    std::optional<Duration> total_duration() const override { return ahead_->total_duration(); }
    size_t read(float* out, size_t samples) override;

private:
    std::shared_ptr<ReadAhead> ahead_;
    std::shared_ptr<MixerStats> stats_;
};

// What the kernel counts of one thread: time on a CPU and time waiting for one, and whether it
// sleeps right now (blocked in a read, or on anything else that is not a CPU).
struct ThreadTimes {
    int64_t on_cpu_ns = 0;
    int64_t runnable_ns = 0;  // ready to run, waiting for a CPU
    bool asleep = true;
};

// Reads a thread's times: made on the thread it measures, read from any thread. Where the
// kernel keeps no scheduler statistics, the thread's CPU clock is read instead (time waiting
// for a CPU then counts as asleep, as before).
class StallMeter {
public:
    StallMeter() = default;
    ~StallMeter();
    StallMeter(const StallMeter&) = delete;
    StallMeter& operator=(const StallMeter&) = delete;
    // Opens the calling thread's counters.
    void open_for_this_thread();
    ThreadTimes read() const;
    // How long of `wall` (since `start` was read) the thread spent asleep: the rest it ran or
    // waited for a CPU. Nothing while it runs or waits for a CPU now: the time it has waited so
    // far is counted only once it got a CPU, so a verdict then could take it for sleep.
    static std::chrono::nanoseconds asleep_for(std::chrono::nanoseconds wall, const ThreadTimes& start,
                                               const ThreadTimes& now);

private:
    int schedstat_fd_ = -1;
    int stat_fd_ = -1;
    bool has_cpu_clock_ = false;
    clockid_t cpu_clock_{};
};

// How long a thread has been blocked on its files: in opens, and in reads that the page cache
// could not answer (the data had to come from the device). Only that time is storage's: a
// thread slow because it waits for a CPU, for a lock or for memory is not waiting on its file,
// and a read the page cache answers never waits on storage at all. The thread marks each such
// call (Blocked, where the thread has one bound); any other thread reads the sum. A call under
// way counts as long as the thread sleeps in it, less any time it ran or waited for a CPU
// meanwhile (StallMeter), and nothing while it runs or waits for a CPU right now.
class FileWaits {
public:
    FileWaits() = default;
    FileWaits(const FileWaits&) = delete;
    FileWaits& operator=(const FileWaits&) = delete;
    // Opens the calling thread's counters; the thread then binds it (Bind) for its work.
    void open_for_this_thread() { meter_.open_for_this_thread(); }
    // Any thread: the time blocked on files so far.
    std::chrono::nanoseconds blocked(std::chrono::steady_clock::time_point now) const;

    // Makes `waits` the calling thread's for the scope's life (none: the thread keeps none).
    class Bind {
    public:
        explicit Bind(FileWaits* waits);
        ~Bind();
        Bind(const Bind&) = delete;
        Bind& operator=(const Bind&) = delete;

    private:
        FileWaits* before_;
    };
    // Around one call that may wait on storage, on the calling thread's FileWaits if bound.
    class Blocked {
    public:
        Blocked();
        ~Blocked();
        Blocked(const Blocked&) = delete;
        Blocked& operator=(const Blocked&) = delete;

    private:
        FileWaits* waits_;
    };

private:
    void enter();
    void leave();
    StallMeter meter_;
    mutable std::mutex m_;
    bool in_call_ = false;
    std::chrono::steady_clock::time_point since_{};
    ThreadTimes at_enter_{};
    std::chrono::nanoseconds total_{0};
};

// The decode workers: a pool of threads that keeps every registered ring full and frees what
// the audio threads hand back. A ring is in one of the pool's lists or held by one worker,
// which takes it from a list under the pool's lock and gives it back after its top-up, so the
// blocks of one source are decoded in order and never by two threads at once, whichever
// threads share the work. Decoding and freeing happen with no lock held.
//
// A thread of its own keeps the time and decodes nothing: every kPass it starts a pass, in
// which each ring that was topped up since the last pass and has room for kTopUpFrames is due
// again (so a top-up decodes a stretch at once, not a few packets), and the workers share out
// the due rings. A ring just added is due at once. A worker whose read has not returned after
// kStallBound blocked on its file (storage that stopped answering) holds up only that ring: the
// ring is marked stalled, with one "[quibex]" line, and plays silence, and a new worker takes
// the stalled one's place, so the other rings are fed as before; the stalled worker ends once
// its read returns. At most kMaxStalledWorkers are replaced so. Only time the worker spends
// blocked on its file counts (see FileWaits): a worker that is slow because it runs, waits for
// a CPU on a busy machine or for a lock, or reads what the page cache holds, is not waiting on
// storage, and replacing it would not help.
//
// Each ring holds kReadAhead of audio, so a worker kept from the CPU for a moment (a busy
// machine) is not heard. The workers run above normal priority for the same reason: real-time
// (SCHED_FIFO at kReaderPriority, below any audio callback's) where allowed, else a raised
// nice, said once in the log where neither is.
// The process-wide instance has one thread per core the process may run on, less one for the
// audio callback; tests install a manual one (no threads), whose service() does a whole pass,
// every ring, on the calling thread.
class AudioWorker {
public:
    // `threads` decode threads; none makes a manual worker. Each ring holds `read_ahead`.
    explicit AudioWorker(size_t threads, std::chrono::milliseconds read_ahead = kReadAhead);
    // Waits for the workers; one still stalled in a read is waited for too (the process-wide
    // worker is never destroyed).
    ~AudioWorker();
    AudioWorker(const AudioWorker&) = delete;
    AudioWorker& operator=(const AudioWorker&) = delete;
    static std::shared_ptr<AudioWorker> shared();
    // Replaces the process-wide worker (tests use a manual one for exact renders).
    static void install(std::shared_ptr<AudioWorker> worker);
    // The number of decode threads the process-wide worker has.
    static size_t machine_threads();

    void add(std::shared_ptr<ReadAhead> ahead);
    // Audio thread: hand an object back to be deleted here. Never blocks.
    bool dispose(Disposable* item);
    // One pass on the calling thread: free returned objects, drop ended rings, top up every
    // ring no worker holds.
    void service();
    // Rings not yet dropped, held by a worker or waiting.
    size_t registered() const;
    size_t threads() const { return thread_count_; }
    // Workers that were left stalled in a read and replaced, and have not ended yet.
    size_t stalled_workers() const;

    // The frames of a ring at `rate` with `channels`: the pool's read-ahead, bounded in memory
    // (kMaxRingSamples) and never under two first blocks.
    size_t ring_frames(uint32_t rate, uint16_t channels) const;
    std::chrono::milliseconds read_ahead() const { return read_ahead_; }

    // Seconds ahead: a reader kept from the CPU that long on a loaded machine is not heard.
    static constexpr std::chrono::milliseconds kReadAhead{2000};
    // 4 MiB of samples per ring at most (over 5 s of stereo at 48 kHz; less with many channels).
    static constexpr size_t kMaxRingSamples = size_t{1} << 20;
    static constexpr size_t kFirstBlockFrames = 4096;
    static constexpr std::chrono::milliseconds kPass{4};
    static constexpr size_t kTopUpFrames = 4096;
    // A worker's top-up decodes at most this much (a third of a second at 48 kHz), so that it
    // comes back soon to rings that have less: a deep ring is filled over a few passes.
    static constexpr size_t kTopUpStepFrames = 16384;
    // A read blocked on its file this long is storage that does not answer. It says nothing of the ring's
    // depth: the verdict comes early so that the other voices get a worker of their own.
    static constexpr std::chrono::milliseconds kStallBound{150};
    static constexpr size_t kMaxStalledWorkers = 64;
    // The real-time priority of the workers where allowed: the lowest, below every audio
    // callback (those ask for more), above every thread at normal priority.
    static constexpr int kReaderPriority = 1;
    // The nice value tried where real-time priority is not allowed.
    static constexpr int kReaderNice = -10;

private:
    using AheadPtr = std::shared_ptr<ReadAhead>;
    // One decode thread: what it holds and since when (guarded by the pool's lock).
    struct Worker {
        std::thread thread;
        ReadAhead* job = nullptr;
        std::chrono::steady_clock::time_point since{};
        bool replaced = false;  // stalled and replaced: it ends once its read returns
        bool ended = false;
        FileWaits waits;                    // opened by the worker itself, read by the time keeper
        std::chrono::nanoseconds at_start{};  // its time blocked on files when it took its job
    };
    void run(Worker* me);
    void keep_time();
    void free_garbage();
    // Moves the rings topped up since the last pass that have room for kTopUpFrames (or
    // `every_ring`) to the due list (lock held).
    void start_pass(bool every_ring);
    // Lock held: replaces the workers stalled past the bound; returns the ended threads to join.
    std::vector<std::thread> check_workers(std::chrono::steady_clock::time_point now);
    void spawn_worker();  // lock held

    mutable std::mutex mutex_;  // guards the lists and the counters below, never held while decoding
    std::condition_variable wake_;  // the workers wait here for rings
    std::condition_variable tick_;  // the time keeper waits here for its next pass
    std::vector<AheadPtr> fresh_;    // added, not yet topped up by the pool: first in line
    std::vector<AheadPtr> due_;      // due in this pass, not yet taken
    std::vector<AheadPtr> waiting_;  // topped up in this pass, due at the next
    size_t held_ = 0;                // rings a worker holds right now
    size_t live_ = 0;                // workers not replaced
    bool stop_ = false;
    BoundedQueue<Disposable*> garbage_{1 << 16};
    const size_t thread_count_;  // known before the threads start, which read it
    const std::chrono::milliseconds read_ahead_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::thread timer_;
};

// A queued source as the audio thread sees it.
struct Voice : Disposable {
    SourcePtr chain;
    uint32_t generation = 0;
    // The ring the chain reads from (kept alive by the chain): how much can be read now
    // without running short. None: the chain reads no ring.
    ReadAhead* ahead = nullptr;
    // The level the chain follows (kept alive by the chain); none: the player's volume only.
    const SharedVolume* level = nullptr;
    // The chain's volume stage (kept alive by the chain), which an output that holds audio
    // ahead has leave the level to the mixer.
    VolumeControlledSource* volume_stage = nullptr;
    // The chain's meter stage (kept alive by the chain), which an output that holds audio ahead
    // tells how much of what it read has not been heard yet.
    MeteredVolumeSource* metered = nullptr;
    ~Voice() override;
};

// A player's controls and queue, shared by its sink and the mixer it is attached to.
struct PlayerCore : Disposable {
    PlayerCore();
    ~PlayerCore() override;
    std::atomic<bool> paused{false};
    std::atomic<uint32_t> stop_generation{0};
    // Set by a stop that is meant (not by a player let go once it has played out), before the
    // generation moves on: the audio thread tells its output when it drops voices for one.
    std::atomic<bool> cut{false};
    std::atomic<float> volume{1.0f};
    std::atomic<size_t> count{0};
    std::atomic<bool> released{false};
    BoundedQueue<Voice*> incoming{1024};
    // Whether its first source has reached the output: the audio thread marks it reached
    // when it first finds a voice queued. A start may have a time by which it must have
    // (steady clock, nanoseconds; 0: none): past it, a start not reached on a mixer that a
    // device paces is missed, by the audio thread or by whoever asks first (missed()), and its
    // voices never play.
    static constexpr int kWaiting = 0, kReached = 1, kMissed = 2;
    std::atomic<int64_t> reach_by_ns{0};
    std::atomic<int> reach{kWaiting};
    // Any thread: true once the start has missed its time (marking it so when it is past and
    // the mixer is `paced`).
    bool missed(std::chrono::steady_clock::time_point now, bool paced);
    // Any thread: takes back a start that has not reached its output yet, so that it never
    // plays; false when it has reached it (it is heard).
    bool withdraw() {
        int expected = kWaiting;
        reach.compare_exchange_strong(expected, kMissed, std::memory_order_acq_rel);
        return reach.load(std::memory_order_acquire) == kMissed;
    }
    // A caller answers for this start (it waits for it to reach its output and says when it
    // did not): the page is not told of it as well.
    std::atomic<bool> caller_answers{false};
    // Any thread but the audio one, once released: frees the voices still queued for the audio
    // thread. An output that stops asking for audio never takes them, and each holds its file
    // and its read-ahead ring until it is freed; what the audio thread took it frees itself.
    void drop_queued();

    // Audio thread only.
    static constexpr size_t kLocal = 1024;
    Voice* local[kLocal] = {};
    size_t head = 0, size = 0;
    float applied_volume = 1.0f;
    bool started = false;
    // On an output that holds audio ahead (HeldAudio): whether the player has a place among
    // its frames, and the frame its next frame belongs to (where its sound ended, once its
    // queue ran dry; behind the output's while it is still being placed into what is held).
    bool placed = false;
    uint64_t at_frame = 0;
    uint32_t seen_generation = 0;
    int lane = -1;               // its lane, if it has one
    uint64_t lane_from = 0;      // the first frame of its lane that holds its audio
    float held_level = 0.0f;     // the level what is held of it was last given
    uint64_t leveled_at = 0;     // the frame it was given at
    float applied_level = 0.0f;  // the level its last frame was mixed at
    bool level_started = false;
    // Paused while what is held of it had not been heard: that was taken out of what is held
    // and kept in its lane (frames stash_from to stash_to), to be played first when it resumes.
    bool stashed = false;
    uint64_t stash_from = 0, stash_to = 0;
    // Resumed: its lane holds what it plays up to this frame, before its queue goes on.
    uint64_t replay_end = 0;
    // Voices that have played out in what the output holds but have not been heard yet, with
    // the frame each one ends at: the player counts them as playing until then.
    static constexpr size_t kUnheard = 256;
    Voice* unheard[kUnheard] = {};
    uint64_t unheard_end[kUnheard] = {};
    size_t unheard_head = 0, unheard_n = 0;
};

class MixerCore;

// What one render did, for an output that holds audio ahead of the ear: whether any player
// sounded in it, and whether a stop dropped voices that were queued (a player let go after its
// sound ran out is no stop).
struct RenderNote {
    bool sounding = false;
    bool stopped = false;
};

// The audio an output has handed on that the ear has not heard yet, kept by an output that
// holds a lot of it (a sound server that has fallen behind is given seconds), so that a change
// is heard now rather than once that has played out. The output owns the rings, keeps every
// frame it hands on in `ring` and moves the frame counts; a render changes what is held from
// `earliest` on, and the output writes that (from `rewritten_from`) over what it handed on:
// - a player that begins is placed at `earliest`, not behind all that is held, and one whose
//   queue ran dry and is given more (a loop's next pass, a playlist's next track) goes on at
//   the very frame where its sound ended (or `earliest`, when that has been heard already);
//   what it plays there is added in, as far as its reader has it, the rest at the next renders;
// - each sounding player (up to `lanes` at once) keeps its own audio before its level in a
//   lane, with the level of every frame: a stop takes it out of what is held, and a new level
//   (a fade's step, a gain change) is given to what is held of it, ramped in;
// - a stop that leaves nothing sounding of a player with no lane silences what is held;
// - a player with no lane (more sound at once than there are lanes) is placed no further than
//   `shallow` frames past `earliest`, so that its stop or new level is heard as soon as on an
//   output that holds no more than usual;
// - a pause takes the player out of what is held, keeping that in its lane, and a resume
//   places it back from `earliest` on: heard at once, going on from the frame it paused at;
// - a voice that has played out counts as playing until the ear has heard its end, and its
//   meter follows what the ear hears, not what was read ahead.
// Rings are `frames` long, a power of two: frame n is at n % frames.
struct HeldAudio {
    float* ring = nullptr;        // the mix handed on (frames × channels)
    size_t frames = 0;
    float* lane_audio = nullptr;  // `lanes` rings of a player's own audio (frames × channels each)
    float* lane_level = nullptr;  // `lanes` rings of the level each frame of it was mixed at
    size_t lanes = 0;
    uint64_t write_frame = 0;     // the frame this render's first frame is
    uint64_t heard_frame = 0;     // the frame the ear hears now
    uint64_t earliest = 0;        // the first held frame that may be written over (<= write_frame)
    bool holding = false;         // holding more than usual: off, nothing is placed or changed
    uint64_t shallow = 0;         // see above (0: no bound)
    uint64_t rewritten_from = UINT64_MAX;  // told back: the first frame written over
    uint64_t rewritten_to = 0;             // told back: past the last frame written over
    static constexpr size_t kMostLanes = 16;
};

// A mixer: sums every attached player at one channel count and rate. The handle accepts
// players from any thread; render() is the reading end, called by one audio thread.
class Mixer {
public:
    Mixer(uint16_t channels, uint32_t sample_rate, std::shared_ptr<AudioWorker> worker = nullptr);
    uint16_t channels() const;
    uint32_t sample_rate() const;
    // Attaches a player; false when the mixer no longer accepts players.
    bool attach(const std::shared_ptr<PlayerCore>& player) const;
    // Sums `frames` frames into `out` (interleaved, overwritten). With `held`, the output's
    // audio held ahead is added to as well (see HeldAudio).
    RenderNote render(float* out, size_t frames, HeldAudio* held = nullptr) const;
    uint64_t underruns() const;
    const std::shared_ptr<MixerStats>& stats() const;
    const std::shared_ptr<AudioWorker>& worker() const;
    // Stops accepting players (the stream behind it is gone).
    void close() const;
    // Off the audio thread, for a mixer no callback renders (its stream stopped asking for
    // audio or is being opened again): frees the released players still waiting for the audio
    // thread, with their voices, and leaves the others queued. Were a callback to render it
    // meanwhile, a player still in use would only reach it one callback later. Returns the
    // players freed.
    size_t drop_released_players() const;
    // Rendered by a device that asks for audio on its own (not by hand, as in tests): only
    // then does a start that has not reached it in time miss it.
    void set_paced(bool paced) const;
    bool paced() const;
    bool operator==(const Mixer& other) const { return core_ == other.core_; }

private:
    std::shared_ptr<MixerCore> core_;
};

}  // namespace quibex_core::playback
