#include "quibex_core/playback/graph.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iterator>

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

namespace quibex_core::playback {

// ---- SampleRing

SampleRing::SampleRing(size_t min_capacity) {
    size_t cap = 1;
    while (cap < min_capacity) cap <<= 1;
    buf_.assign(cap, 0.0f);
    mask_ = cap - 1;
}

size_t SampleRing::readable() const {
    return write_pos_.load(std::memory_order_acquire) - read_pos_.load(std::memory_order_relaxed);
}

size_t SampleRing::writable() const {
    return buf_.size() - (write_pos_.load(std::memory_order_relaxed) - read_pos_.load(std::memory_order_acquire));
}

size_t SampleRing::write(const float* in, size_t n) {
    const size_t w = write_pos_.load(std::memory_order_relaxed);
    n = std::min(n, writable());
    const size_t first = std::min(n, buf_.size() - (w & mask_));
    std::memcpy(buf_.data() + (w & mask_), in, first * sizeof(float));
    std::memcpy(buf_.data(), in + first, (n - first) * sizeof(float));
    write_pos_.store(w + n, std::memory_order_release);
    return n;
}

size_t SampleRing::read(float* out, size_t n) {
    const size_t r = read_pos_.load(std::memory_order_relaxed);
    n = std::min(n, readable());
    const size_t first = std::min(n, buf_.size() - (r & mask_));
    std::memcpy(out, buf_.data() + (r & mask_), first * sizeof(float));
    std::memcpy(out + first, buf_.data(), (n - first) * sizeof(float));
    read_pos_.store(r + n, std::memory_order_release);
    return n;
}

// ---- ReadAhead

ReadAhead::ReadAhead(SourcePtr producer, size_t ring_frames, MeterFeedPtr feed)
    : producer_(std::move(producer)), feed_(std::move(feed)), channels_(producer_->channels()),
      rate_(producer_->sample_rate()), total_(producer_->total_duration()), ring_frames_(ring_frames),
      ring_(ring_frames * producer_->channels()) {}

bool ReadAhead::top_up(size_t frames) {
    if (done_.load(std::memory_order_relaxed)) return false;
    constexpr size_t kChunkFrames = 1024;
    const size_t ch = channels_;
    temp_.resize(kChunkFrames * ch);
    const size_t target = std::min(frames, ring_frames_) * ch;
    while (ring_.readable() < target) {
        const size_t room = ring_.writable() / ch;
        const size_t n = std::min({kChunkFrames, room, (target - ring_.readable()) / ch + 1});
        // A stopped source is not decoded further.
        if (n == 0 || (feed_ && !feed_->has_room()) || retired()) break;
        const size_t got = producer_->read(temp_.data(), n * ch);
        ring_.write(temp_.data(), got);
        if (got < n * ch) {
            producer_.reset();  // release the file as soon as it is fully read
            done_.store(true, std::memory_order_release);
            return false;
        }
    }
    return true;
}

// ---- ReadAheadSource

ReadAheadSource::ReadAheadSource(std::shared_ptr<ReadAhead> ahead, std::shared_ptr<MixerStats> stats)
    : ahead_(std::move(ahead)), stats_(std::move(stats)) {}

ReadAheadSource::~ReadAheadSource() { ahead_->retire(); }

size_t ReadAheadSource::read(float* out, size_t samples) {
    // Read "done" before the ring, so samples written before the end was marked are seen.
    const bool done = ahead_->producer_done();
    const size_t got = ahead_->ring().read(out, samples);
    if (got == samples || done) return got;
    if (ahead_->producer_done()) return got + ahead_->ring().read(out + got, samples - got);
    std::fill(out + got, out + samples, 0.0f);
    if (stats_) stats_->underruns.fetch_add(1, std::memory_order_relaxed);
    return samples;
}

// ---- StallMeter

StallMeter::~StallMeter() {
    if (schedstat_fd_ >= 0) ::close(schedstat_fd_);
    if (stat_fd_ >= 0) ::close(stat_fd_);
}

void StallMeter::open_for_this_thread() {
    schedstat_fd_ = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
    stat_fd_ = ::open("/proc/thread-self/stat", O_RDONLY | O_CLOEXEC);
    has_cpu_clock_ = pthread_getcpuclockid(pthread_self(), &cpu_clock_) == 0;
}

ThreadTimes StallMeter::read() const {
    ThreadTimes t;
    char buf[512];
    if (stat_fd_ >= 0) {
        // "tid (name) S ...": the state follows the last parenthesis (a name may hold one).
        const ssize_t n = ::pread(stat_fd_, buf, sizeof(buf) - 1, 0);
        if (n > 0) {
            buf[n] = '\0';
            if (const char* close = std::strrchr(buf, ')'); close && close[1] == ' ') {
                const char state = close[2];
                // Running or ready to run: not waiting on anything but a CPU.
                t.asleep = state != 'R';
            }
        }
    }
    if (schedstat_fd_ >= 0) {
        const ssize_t n = ::pread(schedstat_fd_, buf, sizeof(buf) - 1, 0);
        long long on_cpu = 0, runnable = 0;
        if (n > 0) {
            buf[n] = '\0';
            if (std::sscanf(buf, "%lld %lld", &on_cpu, &runnable) == 2) {
                t.on_cpu_ns = on_cpu;
                t.runnable_ns = runnable;
                return t;
            }
        }
    }
    timespec ts{};
    if (has_cpu_clock_ && clock_gettime(cpu_clock_, &ts) == 0)
        t.on_cpu_ns = static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
    return t;
}

std::chrono::nanoseconds StallMeter::asleep_for(std::chrono::nanoseconds wall, const ThreadTimes& start,
                                                const ThreadTimes& now) {
    if (!now.asleep) return std::chrono::nanoseconds(0);
    const int64_t busy = (now.on_cpu_ns - start.on_cpu_ns) + (now.runnable_ns - start.runnable_ns);
    return std::max(std::chrono::nanoseconds(0), wall - std::chrono::nanoseconds(busy));
}

// ---- FileWaits

namespace {
thread_local FileWaits* t_file_waits = nullptr;
}  // namespace

FileWaits::Bind::Bind(FileWaits* waits) : before_(t_file_waits) { t_file_waits = waits; }
FileWaits::Bind::~Bind() { t_file_waits = before_; }

FileWaits::Blocked::Blocked() : waits_(t_file_waits) {
    if (waits_) waits_->enter();
}
FileWaits::Blocked::~Blocked() {
    if (waits_) waits_->leave();
}

void FileWaits::enter() {
    const ThreadTimes times = meter_.read();
    std::lock_guard l(m_);
    at_enter_ = times;
    since_ = std::chrono::steady_clock::now();
    in_call_ = true;
}

void FileWaits::leave() {
    const auto now = std::chrono::steady_clock::now();
    ThreadTimes times = meter_.read();
    times.asleep = true;  // the call has returned: what it did not run or wait for a CPU, it slept
    std::lock_guard l(m_);
    total_ += StallMeter::asleep_for(now - since_, at_enter_, times);
    in_call_ = false;
}

std::chrono::nanoseconds FileWaits::blocked(std::chrono::steady_clock::time_point now) const {
    std::lock_guard l(m_);
    if (!in_call_ || now <= since_) return total_;
    return total_ + StallMeter::asleep_for(now - since_, at_enter_, meter_.read());
}

// ---- AudioWorker

namespace {

// Real-time priority below the callbacks' where allowed, else a raised nice (a thread's own on
// Linux); said once where neither is.
void raise_reader_priority() {
    sched_param param{};
    param.sched_priority = AudioWorker::kReaderPriority;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return;
    const pid_t tid = static_cast<pid_t>(::gettid());
    for (int nice : {AudioWorker::kReaderNice, -5, -1})
        if (::setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice) == 0) return;
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        std::fprintf(stderr,
                     "[quibex] the file readers run at normal priority (neither real-time priority nor a raised one "
                     "is allowed here): on a busy machine a playing clip may fall silent\n");
}

std::mutex g_worker_mutex;
std::shared_ptr<AudioWorker>& worker_slot() {
    static auto* slot = new std::shared_ptr<AudioWorker>();  // lives to the end of the process
    return *slot;
}

// A ring that needs no more decoding: its source was stopped or has ended.
bool finished(const ReadAhead& a) { return a.retired() || a.producer_done(); }
}  // namespace

size_t AudioWorker::machine_threads() {
    size_t cores = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) cores = static_cast<size_t>(CPU_COUNT(&set));
    if (cores == 0) cores = std::thread::hardware_concurrency();
    return cores > 2 ? cores - 1 : 1;
}

AudioWorker::AudioWorker(size_t threads, std::chrono::milliseconds read_ahead)
    : thread_count_(threads), read_ahead_(read_ahead) {
    if (threads == 0) return;  // manual: service() does the work
    std::lock_guard lock(mutex_);
    for (size_t i = 0; i < threads; ++i) spawn_worker();
    timer_ = std::thread([this] { keep_time(); });
}

AudioWorker::~AudioWorker() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    wake_.notify_all();
    tick_.notify_all();
    if (timer_.joinable()) timer_.join();
    // The time keeper has ended: no worker is made or joined any more but here.
    for (auto& w : workers_)
        if (w->thread.joinable()) w->thread.join();
    free_garbage();
}

size_t AudioWorker::ring_frames(uint32_t rate, uint16_t channels) const {
    const uint64_t wanted = static_cast<uint64_t>(read_ahead_.count()) * rate / 1000;
    const uint64_t most = kMaxRingSamples / std::max<uint16_t>(channels, 1);
    return static_cast<size_t>(std::max<uint64_t>(std::min(wanted, most), 2 * kFirstBlockFrames));
}

void AudioWorker::spawn_worker() {
    auto w = std::make_unique<Worker>();
    Worker* me = w.get();
    workers_.push_back(std::move(w));
    ++live_;
    me->thread = std::thread([this, me] { run(me); });
}

size_t AudioWorker::stalled_workers() const {
    std::lock_guard lock(mutex_);
    return static_cast<size_t>(std::count_if(workers_.begin(), workers_.end(),
                                             [](const auto& w) { return w->replaced && !w->ended; }));
}

std::shared_ptr<AudioWorker> AudioWorker::shared() {
    std::lock_guard lock(g_worker_mutex);
    auto& slot = worker_slot();
    if (!slot) slot = std::shared_ptr<AudioWorker>(new AudioWorker(machine_threads()), [](AudioWorker*) {});
    return slot;
}

void AudioWorker::install(std::shared_ptr<AudioWorker> worker) {
    std::lock_guard lock(g_worker_mutex);
    worker_slot() = std::move(worker);
}

void AudioWorker::add(std::shared_ptr<ReadAhead> ahead) {
    {
        std::lock_guard lock(mutex_);
        fresh_.push_back(std::move(ahead));
    }
    wake_.notify_one();
    tick_.notify_one();  // the time keeper may be resting
}

bool AudioWorker::dispose(Disposable* item) { return garbage_.push(item); }

void AudioWorker::free_garbage() {
    Disposable* item = nullptr;
    while (garbage_.pop(item)) delete item;
}

size_t AudioWorker::registered() const {
    std::lock_guard lock(mutex_);
    return fresh_.size() + due_.size() + waiting_.size() + held_;
}

void AudioWorker::start_pass(bool every_ring) {
    // A ring with little room left to fill waits for a later pass, unless it has ended (a
    // worker then drops it).
    const auto stays = std::partition(waiting_.begin(), waiting_.end(), [&](const AheadPtr& a) {
        return !every_ring && !finished(*a) && a->room_frames() < kTopUpFrames;
    });
    std::move(stays, waiting_.end(), std::back_inserter(due_));
    waiting_.erase(stays, waiting_.end());
}

void AudioWorker::service() {
    std::vector<AheadPtr> mine;
    {
        std::lock_guard lock(mutex_);
        start_pass(true);
        mine.swap(due_);
        for (auto& a : fresh_) mine.push_back(std::move(a));
        fresh_.clear();
        held_ += mine.size();
    }
    // Returned voices first: a stopped voice's ring is then seen as retired below.
    free_garbage();
    const size_t taken = mine.size();
    std::erase_if(mine, [](const AheadPtr& a) { return finished(*a); });
    for (auto& a : mine) a->top_up(a->ring_frames());
    std::lock_guard lock(mutex_);
    held_ -= taken;
    for (auto& a : mine) waiting_.push_back(std::move(a));
}

void AudioWorker::run(Worker* me) {
    pthread_setname_np(pthread_self(), "quibex-decode");
    raise_reader_priority();
    me->waits.open_for_this_thread();  // read by the time keeper only once this worker holds a job
    const FileWaits::Bind bind(&me->waits);
    std::unique_lock lock(mutex_);
    while (!stop_ && !me->replaced) {
        AheadPtr job;
        if (!fresh_.empty()) {
            job = std::move(fresh_.back());
            fresh_.pop_back();
        } else if (!due_.empty()) {
            job = std::move(due_.back());
            due_.pop_back();
        } else {
            wake_.wait(lock);
            continue;
        }
        ++held_;
        me->job = job.get();
        me->since = std::chrono::steady_clock::now();
        me->at_start = me->waits.blocked(me->since);
        lock.unlock();
        if (!finished(*job)) job->top_up(std::min(job->ring_frames(), job->held_frames() + kTopUpStepFrames));
        lock.lock();
        // The read returned: a voice that was marked stalled is fed again.
        if (job->stalled()) job->mark_stalled(false);
        me->job = nullptr;  // before the ring may go: the time keeper looks at it under the lock
        --held_;
        if (finished(*job)) {
            lock.unlock();
            job.reset();  // a stopped or ended source is freed here, unlocked
            lock.lock();
        } else {
            waiting_.push_back(std::move(job));
        }
    }
    me->ended = true;
}

void AudioWorker::keep_time() {
    pthread_setname_np(pthread_self(), "quibex-decode-t");
    // The workers are woken by this thread's passes: kept from the CPU, it would starve them.
    raise_reader_priority();
    // With no ring to feed and no read under way there is nothing to time: the keeper then looks
    // only every quarter second for what the audio threads handed back to be freed, and a ring
    // added wakes it at once.
    constexpr std::chrono::milliseconds kIdlePass{250};
    auto idle = [this] { return fresh_.empty() && due_.empty() && waiting_.empty() && held_ == 0; };
    auto last_pass = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (!stop_) {
        tick_.wait_until(lock, last_pass + (idle() ? kIdlePass : kPass));
        if (stop_) break;
        const auto now = std::chrono::steady_clock::now();
        if (now < last_pass + (idle() ? kIdlePass : kPass)) continue;
        last_pass = now;
        start_pass(false);
        // As many workers as there are rings for them.
        for (size_t k = 0; k < std::min(due_.size(), live_); ++k) wake_.notify_one();
        std::vector<std::thread> ended = check_workers(now);
        lock.unlock();
        free_garbage();
        for (auto& t : ended) t.join();  // each has returned from its loop already
        lock.lock();
    }
}

std::vector<std::thread> AudioWorker::check_workers(std::chrono::steady_clock::time_point now) {
    std::vector<std::thread> ended;
    size_t stalled = static_cast<size_t>(
        std::count_if(workers_.begin(), workers_.end(), [](const auto& w) { return w->replaced && !w->ended; }));
    for (const auto& w : workers_) {
        if (w->replaced || w->ended || !w->job || now - w->since < kStallBound) continue;
        // Slow for want of a CPU or a lock, busy decoding, or reading from the page cache is not
        // storage that does not answer.
        if (w->waits.blocked(now) - w->at_start < kStallBound) continue;
        // A read that does not return holds up its own voice only: the voice plays silence, and
        // another worker takes this one's place for the others.
        if (w->job->mark_stalled(true))
            std::fprintf(stderr,
                         "[quibex] a playing clip's file did not answer within %lld ms; it plays silence until its "
                         "storage answers again\n",
                         static_cast<long long>(kStallBound.count()));
        if (stalled >= kMaxStalledWorkers) continue;  // this one keeps its place
        w->replaced = true;
        --live_;
        ++stalled;
    }
    while (live_ < thread_count_) spawn_worker();
    // Workers that have ended (replaced ones whose read came back) are joined and forgotten, so
    // that nothing grows with the number of stalls.
    for (auto it = workers_.begin(); it != workers_.end();) {
        if ((*it)->ended) {
            ended.push_back(std::move((*it)->thread));
            it = workers_.erase(it);
        } else {
            ++it;
        }
    }
    return ended;
}

// ---- Voice and PlayerCore

Voice::~Voice() = default;

PlayerCore::PlayerCore() = default;

namespace {
int64_t steady_ns(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}
}  // namespace

bool PlayerCore::missed(std::chrono::steady_clock::time_point now, bool paced) {
    const int64_t by = reach_by_ns.load(std::memory_order_acquire);
    int expected = kWaiting;
    if (paced && by != 0 && steady_ns(now) > by)
        reach.compare_exchange_strong(expected, kMissed, std::memory_order_acq_rel);
    return reach.load(std::memory_order_acquire) == kMissed;
}

void PlayerCore::drop_queued() {
    Voice* v = nullptr;
    while (incoming.pop(v)) {
        count.fetch_sub(1, std::memory_order_acq_rel);
        delete v;
    }
}

PlayerCore::~PlayerCore() {
    for (size_t i = 0; i < size; ++i) delete local[(head + i) % kLocal];
    for (size_t i = 0; i < unheard_n; ++i) delete unheard[(unheard_head + i) % kUnheard];
    Voice* v = nullptr;
    while (incoming.pop(v)) delete v;
}

// ---- Mixer

namespace {
struct PlayerRef : Disposable {
    explicit PlayerRef(std::shared_ptr<PlayerCore> p) : player(std::move(p)) {}
    std::shared_ptr<PlayerCore> player;
};
constexpr size_t kChunkFrames = 1024;
constexpr size_t kMaxPlayers = 2048;
constexpr size_t kOverflow = 4096;
}  // namespace

class MixerCore {
public:
    MixerCore(uint16_t channels, uint32_t rate, std::shared_ptr<AudioWorker> worker)
        : channels_(std::max<uint16_t>(channels, 1)), rate_(rate), worker_(std::move(worker)),
          stats_(std::make_shared<MixerStats>()), voice_buf_(kChunkFrames * channels_) {
        if (!worker_) worker_ = AudioWorker::shared();
    }
    ~MixerCore() {
        for (size_t i = 0; i < players_n_; ++i) delete players_[i];
        PlayerRef* ref = nullptr;
        while (incoming_.pop(ref)) delete ref;
        for (size_t i = 0; i < overflow_n_; ++i) delete overflow_[i];
    }

    bool attach(const std::shared_ptr<PlayerCore>& p) {
        if (!accepting_.load(std::memory_order_acquire)) return false;
        auto* ref = new PlayerRef(p);
        if (!incoming_.push(ref)) {
            delete ref;
            return false;
        }
        return true;
    }

    size_t drop_released() {
        // Only what is queued now is looked at: players attached meanwhile wait for the next look.
        std::vector<PlayerRef*> kept;
        size_t dropped = 0;
        PlayerRef* ref = nullptr;
        for (size_t looked = 0; looked < kIncoming && incoming_.pop(ref); ++looked) {
            if (ref->player->released.load(std::memory_order_acquire)) {
                ref->player->drop_queued();
                delete ref;
                ++dropped;
            } else {
                kept.push_back(ref);
            }
        }
        // Room was made for each one kept; should attaches have filled it meanwhile, the queue
        // is full and the player is left out, as an attach to a full queue is.
        for (PlayerRef* r : kept)
            if (!incoming_.push(r)) delete r;
        return dropped;
    }

    RenderNote render(float* out, size_t frames, HeldAudio* held) {
        note_ = RenderNote{};
        held_ = held;
        cut_audible_ = false;
        std::fill(out, out + frames * channels_, 0.0f);
        retry_overflow();
        PlayerRef* ref = nullptr;
        while (players_n_ < kMaxPlayers && incoming_.pop(ref)) players_[players_n_++] = ref;
        if (!held_) {
            // Rendered now by an output that holds nothing ahead: what another one held has been
            // heard, or never will be.
            for (size_t i = 0; i < players_n_; ++i) release_heard(*players_[i]->player);
        } else {
            held_->earliest = std::min(held_->earliest, held_->write_frame);
            // Lanes an output no longer has (another one renders this mixer now) are let go.
            const size_t lanes = held_->lane_audio && held_->lane_level ? held_->lanes : 0;
            for (size_t i = lanes; i < HeldAudio::kMostLanes; ++i)
                if (lane_owner_[i]) free_lane(*lane_owner_[i]);
            for (size_t i = 0; i < players_n_; ++i) {
                PlayerCore& p = *players_[i]->player;
                release_heard(p);
                // A lane is let go once nothing of the player that may still be changed is held.
                // A paused player keeps what it holds in its lane for its resume.
                const bool sounding = p.size > 0 && !p.paused.load(std::memory_order_relaxed);
                if (p.lane >= 0 && !sounding && !p.stashed && (!held_->holding || p.at_frame <= held_->earliest))
                    free_lane(p);
            }
        }
        for (size_t done = 0; done < frames;) {
            const size_t n = std::min(kChunkFrames, frames - done);
            const uint64_t at = held_ ? held_->write_frame + done : 0;
            for (size_t i = 0; i < players_n_; ++i) render_player(*players_[i]->player, out + done * channels_, n, at);
            done += n;
        }
        // A stop that leaves nothing sounding is heard at once: what is held is silenced from
        // the first frame that may still be written over, unless a voice that has played out
        // there is still to be heard.
        if (held_ && held_->holding && cut_audible_ && !note_.sounding && held_->earliest < held_->write_frame) {
            bool unheard_left = false;
            for (size_t i = 0; i < players_n_ && !unheard_left; ++i) {
                const PlayerCore& p = *players_[i]->player;
                for (size_t k = 0; k < p.unheard_n && !unheard_left; ++k)
                    unheard_left = p.unheard_end[(p.unheard_head + k) % PlayerCore::kUnheard] > held_->earliest;
            }
            if (!unheard_left) {
                const size_t mask = held_->frames - 1;
                for (uint64_t f = held_->earliest; f < held_->write_frame; ++f)
                    std::fill_n(held_->ring + (f & mask) * channels_, channels_, 0.0f);
                // Nothing of any lane is held there any more.
                for (size_t i = 0; i < players_n_; ++i) {
                    const PlayerCore& p = *players_[i]->player;
                    if (p.lane < 0) continue;
                    for (uint64_t f = std::max(held_->earliest, p.lane_from); f < held_->write_frame; ++f) {
                        lane_level(p)[f & mask] = 0.0f;
                        std::fill_n(lane_audio(p) + (f & mask) * channels_, channels_, 0.0f);
                    }
                }
                mark_rewritten(held_->earliest, held_->write_frame);
            }
        }
        // Drop released players that have nothing left.
        for (size_t i = 0; i < players_n_;) {
            PlayerCore& p = *players_[i]->player;
            if (p.released.load(std::memory_order_acquire) && p.size == 0 && p.unheard_n == 0) {
                if (p.lane >= 0) lane_owner_[p.lane] = nullptr;
                p.lane = -1;
                dispose(players_[i]);
                players_[i] = players_[--players_n_];
            } else {
                ++i;
            }
        }
        held_ = nullptr;
        return note_;
    }

    void finish_voice(PlayerCore& p) {
        Voice* v = p.local[p.head];
        p.local[p.head] = nullptr;
        p.head = (p.head + 1) % PlayerCore::kLocal;
        --p.size;
        p.count.fetch_sub(1, std::memory_order_acq_rel);
        dispose(v);
    }

    // The head voice has played out at output frame `end`: on an output that holds audio
    // ahead, it counts as playing until that frame is heard.
    void finish_played(PlayerCore& p, uint64_t end) {
        Voice* v = p.local[p.head];
        if (!held_ || !held_->holding || p.unheard_n == PlayerCore::kUnheard || end <= held_->heard_frame) {
            if (v->metered) v->metered->hold_back(0);  // its end is heard now
            return finish_voice(p);
        }
        p.local[p.head] = nullptr;
        p.head = (p.head + 1) % PlayerCore::kLocal;
        --p.size;
        const size_t at = (p.unheard_head + p.unheard_n) % PlayerCore::kUnheard;
        p.unheard[at] = v;
        p.unheard_end[at] = end;
        ++p.unheard_n;
    }

    // Voices whose end has been heard (all of them once the output holds no more than usual,
    // or when `all`) are finished. True when one of them was still to be heard past `earliest`.
    bool release_heard(PlayerCore& p, bool all = false) {
        bool unheard = false;
        while (p.unheard_n > 0) {
            const size_t at = p.unheard_head;
            if (!all && held_ && held_->holding && p.unheard_end[at] > held_->heard_frame) break;
            // Its end is kept for the player's resume.
            if (!all && p.stashed && p.unheard_end[at] > p.stash_from) break;
            if (held_ && held_->holding && p.unheard_end[at] > held_->earliest) unheard = true;
            Voice* v = p.unheard[at];
            if (!all && v->metered) v->metered->hold_back(0);  // heard to its end
            p.unheard[at] = nullptr;
            p.unheard_head = (p.unheard_head + 1) % PlayerCore::kUnheard;
            --p.unheard_n;
            p.count.fetch_sub(1, std::memory_order_acq_rel);
            dispose(v);
        }
        return unheard;
    }

    // The level a player's head voice plays at now (its own level times the player's).
    static float level_of(const PlayerCore& p) {
        const Voice* v = p.size > 0     ? p.local[p.head]
                         : p.unheard_n ? p.unheard[(p.unheard_head + p.unheard_n - 1) % PlayerCore::kUnheard]
                                       : nullptr;
        const float own = v && v->level ? v->level->load() : 1.0f;
        return own * p.volume.load(std::memory_order_relaxed);
    }

    // ---- What an output holds ahead (see HeldAudio)

    // How a new level is ramped into what is held, and how often at most a level that keeps
    // moving (a fade, every engine pass) is given to all that is held again.
    static constexpr size_t kLevelRampFrames = 256;
    size_t relevel_every() const { return std::max<size_t>(rate_ / 20, 1); }

    float* lane_audio(const PlayerCore& p) const {
        return held_->lane_audio + size_t(p.lane) * held_->frames * channels_;
    }
    float* lane_level(const PlayerCore& p) const { return held_->lane_level + size_t(p.lane) * held_->frames; }

    // Gives the player a lane from frame `from` on (emptied up to what is handed on), if one is free.
    void take_lane(PlayerCore& p, uint64_t from, float level) {
        if (p.lane >= 0 || !held_->lane_audio || !held_->lane_level) return;
        const size_t n = std::min(held_->lanes, HeldAudio::kMostLanes);
        for (size_t i = 0; i < n; ++i) {
            if (lane_owner_[i]) continue;
            lane_owner_[i] = &p;
            p.lane = static_cast<int>(i);
            p.lane_from = from;
            p.held_level = level;
            p.leveled_at = held_->write_frame;
            const size_t mask = held_->frames - 1;
            for (uint64_t f = from; f < held_->write_frame; ++f) {
                std::fill_n(lane_audio(p) + (f & mask) * channels_, channels_, 0.0f);
                lane_level(p)[f & mask] = 0.0f;
            }
            return;
        }
    }
    void free_lane(PlayerCore& p) {
        p.stashed = false;
        p.replay_end = 0;
        if (p.lane < 0) return;
        lane_owner_[p.lane] = nullptr;
        p.lane = -1;
    }
    void mark_rewritten(uint64_t from, uint64_t to) {
        if (from >= to) return;
        held_->rewritten_from = std::min(held_->rewritten_from, from);
        held_->rewritten_to = std::max(held_->rewritten_to, to);
    }

    // Takes the player out of what is held from `earliest` on (a stop).
    void take_out_of_held(PlayerCore& p) {
        const uint64_t from = std::max(held_->earliest, p.lane_from);
        const size_t mask = held_->frames - 1, ch = channels_;
        float* audio = lane_audio(p);
        float* level = lane_level(p);
        bool changed = false;
        for (uint64_t f = from; f < held_->write_frame; ++f) {
            const size_t at = f & mask;
            if (level[at] != 0.0f) {
                float* dst = held_->ring + at * ch;
                for (size_t c = 0; c < ch; ++c) dst[c] -= audio[at * ch + c] * level[at];
                changed = true;
            }
            level[at] = 0.0f;
            std::fill_n(audio + at * ch, ch, 0.0f);
        }
        if (changed) mark_rewritten(from, held_->write_frame);
    }

    // Gives what is held of the player from `earliest` on the level `to`, ramped in from the
    // level it had there.
    void relevel_held(PlayerCore& p, float to) {
        p.held_level = to;
        p.leveled_at = held_->write_frame;
        p.applied_level = to;  // what is rendered next goes on from there
        const uint64_t from = std::max(held_->earliest, p.lane_from);
        if (from >= held_->write_frame) return;
        const size_t mask = held_->frames - 1, ch = channels_;
        float* audio = lane_audio(p);
        float* level = lane_level(p);
        const float start = level[from & mask];
        bool changed = false;
        for (uint64_t f = from; f < held_->write_frame; ++f) {
            const size_t at = f & mask;
            const uint64_t k = f - from;
            const float g = k < kLevelRampFrames
                                ? start + (to - start) * static_cast<float>(k + 1) / static_cast<float>(kLevelRampFrames)
                                : to;
            if (g == level[at]) continue;
            float* dst = held_->ring + at * ch;
            for (size_t c = 0; c < ch; ++c) dst[c] += audio[at * ch + c] * (g - level[at]);
            level[at] = g;
            changed = true;
        }
        if (changed) mark_rewritten(from, held_->write_frame);
    }

    // Of `frames`, how many the voice's reader has now: a short ring would be read as an underrun.
    static size_t readable(const Voice& v, size_t frames) {
        return v.ahead && !v.ahead->producer_done() ? std::min(frames, v.ahead->held_frames()) : frames;
    }

    // Adds the player's voices into what the output holds, from `from` up to `to` at most, as
    // far as their readers have them, at `level`; returns the frame reached.
    uint64_t place_into_held(PlayerCore& p, uint64_t from, uint64_t to, float level) {
        const size_t ch = channels_;
        const size_t mask = held_->frames - 1;
        take_lane(p, from, level);
        // With no lane, its stop or new level could not be given to what is held of it: it is
        // held no further ahead than on an output that holds the usual.
        if (p.lane < 0 && held_->holding && held_->shallow > 0) to = std::min(to, held_->earliest + held_->shallow);
        p.applied_level = level;
        p.level_started = true;
        p.started = true;
        uint64_t f = from;
        while (f < to && p.size > 0) {
            Voice* cur = p.local[p.head];
            const size_t can = readable(*cur, static_cast<size_t>(std::min<uint64_t>(to - f, kChunkFrames)));
            if (can == 0) break;
            if (cur->volume_stage) cur->volume_stage->pass_raw(true);
            const size_t got = cur->chain->read(voice_buf_.data(), can * ch) / ch;
            for (size_t i = 0; i < got; ++i) {
                const size_t at = (f + i) & mask;
                float* dst = held_->ring + at * ch;
                for (size_t c = 0; c < ch; ++c) dst[c] += voice_buf_[i * ch + c] * level;
                if (p.lane >= 0) {
                    std::copy_n(voice_buf_.data() + i * ch, ch, lane_audio(p) + at * ch);
                    lane_level(p)[at] = level;
                }
            }
            if (got > 0) note_.sounding = true;
            f += got;
            if (got < can) finish_played(p, f);
        }
        mark_rewritten(from, f);
        return f;
    }

    void render_player(PlayerCore& p, float* mix, size_t frames, uint64_t frame) {
        Voice* v = nullptr;
        while (p.size < PlayerCore::kLocal && p.incoming.pop(v)) {
            p.local[(p.head + p.size) % PlayerCore::kLocal] = v;
            ++p.size;
        }
        if (p.size > 0 && p.reach.load(std::memory_order_relaxed) == PlayerCore::kWaiting) {
            // Its start reaches the output now, unless its time has passed (it was held up
            // while this output asked for no audio): then it never plays.
            const int64_t by = p.reach_by_ns.load(std::memory_order_acquire);
            const bool late = by != 0 && paced_.load(std::memory_order_relaxed) &&
                              steady_ns(std::chrono::steady_clock::now()) > by;
            const int to = late ? PlayerCore::kMissed : PlayerCore::kReached;
            int expected = PlayerCore::kWaiting;
            p.reach.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
        }
        const uint32_t gen = p.stop_generation.load(std::memory_order_acquire);
        const bool released =
            p.released.load(std::memory_order_acquire) || p.reach.load(std::memory_order_acquire) == PlayerCore::kMissed;
        bool dropped = false;
        const float level_before = held_ && (p.size > 0 || p.unheard_n > 0) ? level_of(p) : 0.0f;
        while (p.size > 0 && (released || p.local[p.head]->generation != gen)) {
            finish_voice(p);
            dropped = true;
        }
        if (held_) {
            // A stop ends what played out but is still to be heard as well.
            if ((released || gen != p.seen_generation) && release_heard(p, true)) dropped = true;
            p.seen_generation = gen;
        }
        const bool cut = dropped && p.cut.exchange(false, std::memory_order_acq_rel);
        if (cut) note_.stopped = true;
        if (held_) {
            render_held(p, mix, frames, frame, cut, level_before);
            return follow_ear(p);
        }
        if (p.paused.load(std::memory_order_acquire) || p.size == 0) return;

        const size_t ch = channels_;
        size_t pos = 0;
        while (pos < frames && p.size > 0) {
            Voice* cur = p.local[p.head];
            // Read before by an output that holds audio ahead: the level is the chain's again.
            if (cur->volume_stage) cur->volume_stage->pass_raw(false);
            const size_t want = (frames - pos) * ch;
            const size_t got = cur->chain->read(voice_buf_.data() + pos * ch, want);
            pos += got / ch;
            if (got < want) finish_voice(p);
        }
        if (pos > 0) note_.sounding = true;
        const float target = p.volume.load(std::memory_order_relaxed);
        if (!p.started) p.applied_volume = target, p.started = true;  // no ramp into the first block
        const float from = p.applied_volume;
        p.applied_volume = target;
        if (from == target) {
            for (size_t i = 0; i < pos * ch; ++i) mix[i] += voice_buf_[i] * target;
        } else {
            const float step = (target - from) / static_cast<float>(frames);
            for (size_t f = 0; f < pos; ++f) {
                const float g = from + step * static_cast<float>(f + 1);
                for (size_t c = 0; c < ch; ++c) mix[f * ch + c] += voice_buf_[f * ch + c] * g;
            }
        }
    }

    // Pause: what is held of the player from `earliest` on (up to half the ring, so that it can
    // be moved anywhere in it) is taken out of what is held and kept in its lane.
    void stash_held(PlayerCore& p) {
        const uint64_t to = std::max(p.at_frame, p.replay_end);  // where its audio ends
        const uint64_t half = held_->frames / 2;
        const uint64_t from = std::max({held_->earliest, p.lane_from, to > half ? to - half : 0});
        if (from >= to) return;
        const size_t mask = held_->frames - 1, ch = channels_;
        float* audio = lane_audio(p);
        float* level = lane_level(p);
        const uint64_t held_to = std::min(to, held_->write_frame);
        for (uint64_t f = from; f < held_to; ++f) {
            const size_t at = f & mask;
            float* dst = held_->ring + at * ch;
            for (size_t c = 0; c < ch; ++c) dst[c] -= audio[at * ch + c] * level[at];
            level[at] = 0.0f;
        }
        mark_rewritten(from, held_to);
        p.stashed = true;
        p.stash_from = from;
        p.stash_to = to;
        p.replay_end = 0;
    }

    // Resume: what was kept of the player is placed back from `earliest` on (or where its
    // audio ends, when that has not been heard yet), the rest of it at the next renders.
    void resume_stash(PlayerCore& p, float level) {
        p.stashed = false;
        const size_t mask = held_->frames - 1, ch = channels_;
        const uint64_t len = p.stash_to - p.stash_from;
        const uint64_t at = std::max(held_->holding ? held_->earliest : held_->write_frame, p.stash_from);
        float* audio = lane_audio(p);
        float* level_ring = lane_level(p);
        // Moved within the lane's ring: it spans at most half of it, so copying from the end
        // backwards (moved ahead by less than its length) or from the start never reads what
        // was written over.
        const uint64_t d = (at - p.stash_from) & mask;
        auto move = [&](uint64_t k) {
            std::copy_n(audio + ((p.stash_from + k) & mask) * ch, ch, audio + ((at + k) & mask) * ch);
        };
        if (d != 0 && d < len)
            for (uint64_t k = len; k-- > 0;) move(k);
        else if (d != 0)
            for (uint64_t k = 0; k < len; ++k) move(k);
        const uint64_t end = at + len;
        for (uint64_t f = end; f < held_->write_frame; ++f) {
            std::fill_n(audio + (f & mask) * ch, ch, 0.0f);
            level_ring[f & mask] = 0.0f;
        }
        const uint64_t held_to = std::min(end, held_->write_frame);
        for (uint64_t f = at; f < held_to; ++f) {
            const size_t i = f & mask;
            float* dst = held_->ring + i * ch;
            for (size_t c = 0; c < ch; ++c) dst[c] += audio[i * ch + c] * level;
            level_ring[i] = level;
        }
        mark_rewritten(at, held_to);
        if (held_to > at) note_.sounding = true;
        p.lane_from = at;
        p.at_frame = held_to;
        p.replay_end = end > held_->write_frame ? end : 0;
        // What played out in what was kept ends later by as much.
        for (size_t k = 0; k < p.unheard_n; ++k) {
            uint64_t& e = p.unheard_end[(p.unheard_head + k) % PlayerCore::kUnheard];
            if (e > p.stash_from) e += at - p.stash_from;
        }
        p.held_level = level;
        p.leveled_at = held_->write_frame;
        p.applied_level = level;
        p.level_started = true;
    }

    // A player on an output that holds audio ahead: its own level is applied here (what is
    // held of it may be given a new one), and what begins or goes on is placed into what is held.
    void render_held(PlayerCore& p, float* mix, size_t frames, uint64_t frame, bool cut, float level_before) {
        const size_t ch = channels_;
        const size_t mask = held_->frames - 1;
        // A stash from before an output was opened again is not in its rings.
        if (p.stashed && frame < p.stash_from) free_lane(p);
        if (p.lane >= 0 && !p.stashed)
            for (uint64_t f = std::max(frame, p.replay_end); f < frame + frames; ++f) {
                std::fill_n(lane_audio(p) + (f & mask) * ch, ch, 0.0f);
                lane_level(p)[f & mask] = 0.0f;
            }
        if (cut) {
            // Heard at once: taken out of what is held, or (a player with no lane) what is
            // held silenced if nothing else sounds. What begins on it later is a new start.
            if (p.stashed) free_lane(p);  // nothing of it is held: what was kept is dropped
            else if (held_->holding && p.lane >= 0) take_out_of_held(p);
            else if (held_->holding && level_before > 0.0f) cut_audible_ = true;
            if (p.size == 0) free_lane(p);
            p.replay_end = 0;
            p.placed = false;
            p.started = false;
            p.level_started = false;
        }
        if (p.placed && p.at_frame > frame) p.at_frame = frame;  // an output opened again
        const bool paused = p.paused.load(std::memory_order_acquire);
        const float level = p.size > 0 || p.unheard_n > 0 ? level_of(p) : p.held_level;
        if (paused && !p.stashed && held_->holding && p.lane >= 0) stash_held(p);
        if (!paused && p.stashed) resume_stash(p, level);
        // A new level is given to what is held of it too (a level that keeps moving, at most
        // every relevel_every() frames; silence at once).
        if (frame == held_->write_frame && held_->holding && p.lane >= 0 && !p.stashed && level != p.held_level &&
            (level == 0.0f || frame - p.leveled_at >= relevel_every()))
            relevel_held(p, level);
        if (paused || (p.size == 0 && p.replay_end <= frame)) return;

        if (!p.placed) {
            // A player that begins is heard as soon as it can be; one that played before the
            // output held audio goes on where it is.
            p.placed = true;
            p.at_frame = p.started || !held_->holding ? frame : held_->earliest;
        }
        if (p.at_frame < frame) {
            const uint64_t from = held_->holding ? std::max(p.at_frame, held_->earliest) : frame;
            const uint64_t reached = from < frame ? place_into_held(p, from, frame, level) : frame;
            p.at_frame = std::max(reached, from);
            if (p.at_frame < frame) return;  // still being placed: its reader has no more yet
            if (p.size == 0) return;
        }
        take_lane(p, frame, level);
        // With no lane, no further ahead than the usual (see place_into_held).
        if (p.lane < 0 && held_->holding && held_->shallow > 0 && frame > held_->earliest + held_->shallow) return;

        size_t pos = 0;
        if (p.replay_end > frame) {
            // What it plays first on its resume is in its lane already.
            pos = static_cast<size_t>(std::min<uint64_t>(frames, p.replay_end - frame));
            for (size_t i = 0; i < pos; ++i)
                std::copy_n(lane_audio(p) + ((frame + i) & mask) * ch, ch, voice_buf_.data() + i * ch);
        }
        if (p.replay_end <= frame + frames) p.replay_end = 0;
        while (pos < frames && p.size > 0) {
            Voice* cur = p.local[p.head];
            if (cur->volume_stage) cur->volume_stage->pass_raw(true);
            // While audio is held ahead, only what the reader has: a source given more late
            // (a loop's next pass) is read from its start seconds before it is heard, faster
            // than its reader fills, and a short ring would put silence into it. What it has
            // not read yet is placed into what is held at the next renders, where it belongs.
            const size_t left = frames - pos;
            const size_t can = held_->holding ? readable(*cur, left) : left;
            if (can == 0) break;
            const size_t got = cur->chain->read(voice_buf_.data() + pos * ch, can * ch);
            pos += got / ch;
            if (got < can * ch) finish_played(p, frame + pos);
            else if (can < left) break;
        }
        p.at_frame = frame + pos;
        if (pos > 0) note_.sounding = true;
        if (!p.level_started) p.applied_level = level, p.level_started = true;  // no ramp into the first block
        p.started = true;
        const float from = p.applied_level;
        p.applied_level = level;
        const float step = (level - from) / static_cast<float>(frames);
        for (size_t f = 0; f < pos; ++f) {
            const float g = from == level ? level : from + step * static_cast<float>(f + 1);
            for (size_t c = 0; c < ch; ++c) mix[f * ch + c] += voice_buf_[f * ch + c] * g;
            if (p.lane >= 0) {
                const size_t at = (frame + f) & mask;
                std::copy_n(voice_buf_.data() + f * ch, ch, lane_audio(p) + at * ch);
                lane_level(p)[at] = g;
            }
        }
    }

    // The meters of a player's voices follow what the ear hears: what each has read that is
    // not heard yet is held back from them.
    void follow_ear(PlayerCore& p) {
        if (p.stashed || p.paused.load(std::memory_order_relaxed)) return;
        const uint64_t heard = held_->heard_frame;
        auto unheard_to = [&](uint64_t end) -> uint64_t { return held_->holding && end > heard ? end - heard : 0; };
        for (size_t k = 0; k < p.unheard_n; ++k) {
            const size_t at = (p.unheard_head + k) % PlayerCore::kUnheard;
            if (Voice* v = p.unheard[at]; v->metered) v->metered->hold_back(unheard_to(p.unheard_end[at]));
        }
        if (p.size > 0)
            if (Voice* v = p.local[p.head]; v->metered)
                v->metered->hold_back(unheard_to(std::max(p.at_frame, p.replay_end)));
    }

    void dispose(Disposable* d) {
        if (worker_->dispose(d)) return;
        if (overflow_n_ < kOverflow) overflow_[overflow_n_++] = d;
        // Beyond that the object is kept alive rather than freed on the audio thread.
    }
    void retry_overflow() {
        while (overflow_n_ > 0 && worker_->dispose(overflow_[overflow_n_ - 1])) --overflow_n_;
    }

    uint16_t channels_;
    uint32_t rate_;
    std::shared_ptr<AudioWorker> worker_;
    std::shared_ptr<MixerStats> stats_;
    std::atomic<bool> accepting_{true};
    std::atomic<bool> paced_{false};
    static constexpr size_t kIncoming = 4096;
    BoundedQueue<PlayerRef*> incoming_{kIncoming};
    PlayerRef* players_[kMaxPlayers] = {};
    size_t players_n_ = 0;
    std::vector<float> voice_buf_;
    RenderNote note_;
    HeldAudio* held_ = nullptr;  // during a render, when the output holds audio ahead
    bool cut_audible_ = false;   // a stop in this render cut a player with no lane that was sounding
    PlayerCore* lane_owner_[HeldAudio::kMostLanes] = {};
    Disposable* overflow_[kOverflow] = {};
    size_t overflow_n_ = 0;
};

Mixer::Mixer(uint16_t channels, uint32_t sample_rate, std::shared_ptr<AudioWorker> worker)
    : core_(std::make_shared<MixerCore>(channels, sample_rate, std::move(worker))) {}
uint16_t Mixer::channels() const { return core_->channels_; }
uint32_t Mixer::sample_rate() const { return core_->rate_; }
bool Mixer::attach(const std::shared_ptr<PlayerCore>& player) const { return core_->attach(player); }
RenderNote Mixer::render(float* out, size_t frames, HeldAudio* held) const { return core_->render(out, frames, held); }
void Mixer::set_paced(bool paced) const { core_->paced_.store(paced); }
bool Mixer::paced() const { return core_->paced_.load(); }
uint64_t Mixer::underruns() const { return core_->stats_->underruns.load(); }
const std::shared_ptr<MixerStats>& Mixer::stats() const { return core_->stats_; }
const std::shared_ptr<AudioWorker>& Mixer::worker() const { return core_->worker_; }
size_t Mixer::drop_released_players() const { return core_->drop_released(); }
void Mixer::close() const { core_->accepting_.store(false, std::memory_order_release); }

}  // namespace quibex_core::playback
