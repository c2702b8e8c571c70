// How far the decode pool reads ahead, and when it takes a slow read for storage that does not
// answer: only for time the read spends asleep in calls on its file, never for time it runs or
// waits for a CPU on a busy machine, nor for time it sleeps on anything but its file.

#include <gtest/gtest.h>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "quibex_core/playback/sink.hpp"

using namespace quibex_core::playback;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kStallLine[] = "[quibex] a playing clip's file did not answer within";

// Two channels of silence that counts the frames it gave and does `first_read` inside its
// first read.
class ScriptedSource : public Source {
public:
    ScriptedSource(uint32_t rate, uint16_t channels, std::function<void()> first_read, std::atomic<size_t>* frames)
        : rate_(rate), channels_(channels), first_read_(std::move(first_read)), frames_(frames) {}
    uint16_t channels() const override { return channels_; }
    uint32_t sample_rate() const override { return rate_; }
    std::optional<Duration> total_duration() const override { return std::nullopt; }
    size_t read(float* out, size_t samples) override {
        if (first_read_) std::exchange(first_read_, nullptr)();
        std::fill(out, out + samples, 0.0f);
        if (frames_) frames_->fetch_add(samples / channels_);
        return samples;
    }

private:
    uint32_t rate_;
    uint16_t channels_;
    std::function<void()> first_read_;
    std::atomic<size_t>* frames_;
};

void spin_for(std::chrono::nanoseconds d) {
    const auto end = Clock::now() + d;
    while (Clock::now() < end) {
    }
}

// Does `call` as a call on the read's file, the way the decoder marks its opens and reads
// (storage that does not answer is a thread asleep in such a call).
void on_file(const std::function<void()>& call) {
    const FileWaits::Blocked blocked;
    call();
}

// Work and wait on the file in turns for `wall`: `work` on the CPU, then `nap` asleep in a
// call on the file.
void work_and_nap(std::chrono::milliseconds wall, std::chrono::microseconds work, std::chrono::microseconds nap) {
    const auto end = Clock::now() + wall;
    while (Clock::now() < end) {
        spin_for(work);
        on_file([&] { std::this_thread::sleep_for(nap); });
    }
}

// This thread's time spent waiting for a CPU so far (-1 where the kernel does not say).
long long runnable_ns() {
    long long on_cpu = 0, runnable = -1;
    if (FILE* f = std::fopen("/proc/thread-self/schedstat", "r")) {
        if (std::fscanf(f, "%lld %lld", &on_cpu, &runnable) != 2) runnable = -1;
        std::fclose(f);
    }
    return runnable;
}

// Runs for `wall` on one CPU shared with three busy threads of the same priority: most of
// the time the read waits for the CPU. Tells how long it waited.
void starved_for(std::chrono::milliseconds wall, std::atomic<long long>* waited) {
    sched_param normal{};
    pthread_setschedparam(pthread_self(), SCHED_OTHER, &normal);  // the pool may have raised it
    setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
    const long long before = runnable_ns();
    std::atomic<bool> stop{false};
    std::vector<std::thread> hogs;
    for (int i = 0; i < 3; ++i)
        hogs.emplace_back([&] {
            pthread_setaffinity_np(pthread_self(), sizeof(one), &one);
            while (!stop.load(std::memory_order_relaxed)) {
            }
        });
    spin_for(wall);
    stop = true;
    for (auto& h : hogs) h.join();
    *waited = before < 0 ? -1 : runnable_ns() - before;
}

struct VerdictCase {
    const char* name;
    std::function<void(std::atomic<long long>*)> read;
    bool storage;  // whether the read is taken for storage that does not answer
};

// The calls on the file that are slow because they run or wait for a CPU are the worst case for
// the count: they are marked as calls on the file all the same, and still give no verdict.
TEST(StallVerdict, CountsOnlyTimeTheReadSpendsAsleepOnItsFile) {
    const std::vector<VerdictCase> cases = {
        {"asleep in one read of its file", [](auto*) { on_file([] { std::this_thread::sleep_for(450ms); }); }, true},
        {"asleep on its file in short waits adding up past the bound", [](auto*) { work_and_nap(450ms, 1ms, 20ms); },
         true},
        {"asleep, but not on its file", [](auto*) { std::this_thread::sleep_for(450ms); }, false},
        {"decoding on the CPU", [](auto*) { spin_for(450ms); }, false},
        {"on the CPU inside a call on its file", [](auto*) { on_file([] { spin_for(450ms); }); }, false},
        {"short waits on its file that add up to less than the bound", [](auto*) { work_and_nap(450ms, 5ms, 1ms); },
         false},
        {"kept from the CPU by busy threads inside a call on its file",
         [](auto* waited) { on_file([&] { starved_for(450ms, waited); }); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto pool = std::make_shared<AudioWorker>(1);
        std::atomic<bool> returned{false};
        std::atomic<long long> waited{0};
        auto ahead = std::make_shared<ReadAhead>(std::make_unique<ScriptedSource>(
                                                     48000, 2,
                                                     [&] {
                                                         c.read(&waited);
                                                         returned = true;
                                                     },
                                                     nullptr),
                                                 8192);
        testing::internal::CaptureStderr();
        pool->add(ahead);
        bool marked = false;
        const auto limit = Clock::now() + 20s;
        while (!returned && Clock::now() < limit) {
            marked = marked || ahead->stalled();
            std::this_thread::sleep_for(1ms);
        }
        std::this_thread::sleep_for(4 * AudioWorker::kPass);  // a look or two after the read returned
        ahead->retire();
        pool.reset();
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(returned.load());
        EXPECT_EQ(err.find(kStallLine) != std::string::npos, c.storage) << err;
        if (c.storage) EXPECT_TRUE(marked) << "the voice is marked stalled while its read sleeps";
        if (waited.load() < 0) GTEST_SKIP() << "the kernel keeps no scheduler statistics here";
        if (std::string(c.name).starts_with("kept"))
            EXPECT_GT(waited.load(), 150'000'000) << "the read was in fact kept waiting for a CPU past the bound";
    }
}

// A clip plays through its meter's feed and a ring: before anything is heard, the pool has it
// read seconds ahead, within the ring's memory bound.
TEST(ReadAhead, AClipIsReadSecondsAheadWithinTheMemoryBound) {
    struct Case {
        uint32_t rate;
        uint16_t channels;
    };
    for (const Case c : {Case{44100, 2}, Case{48000, 2}, Case{96000, 8}}) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.channels) + " channels");
        auto worker = std::make_shared<AudioWorker>(0);
        Mixer mixer(c.channels, c.rate, worker);
        std::atomic<size_t> frames{0};
        auto player = VolumeControlledPlayer::connect_new_with_meter(mixer, std::make_shared<MeterState>());
        ASSERT_TRUE(player->append_source(std::make_unique<ScriptedSource>(c.rate, c.channels, nullptr, &frames)));
        for (int i = 0; i < 4; ++i) worker->service();
        const size_t read = frames.load();
        const double secs = static_cast<double>(read) / c.rate;
        EXPECT_LE(read * c.channels, AudioWorker::kMaxRingSamples + 4096 * c.channels) << secs << " s";
        if (static_cast<size_t>(2 * c.rate) * c.channels <= AudioWorker::kMaxRingSamples)
            EXPECT_GE(secs, 2.0) << "read ahead before anything is heard";
        // Played for a second, it is read that much further.
        std::vector<float> out(1024 * c.channels);
        player->play();
        for (size_t played = 0; played < c.rate; played += 1024) mixer.render(out.data(), 1024);
        worker->service();
        EXPECT_GE(frames.load(), read + c.rate - 4096) << "topped up as it plays";
        player->stop();
    }
}

}  // namespace
