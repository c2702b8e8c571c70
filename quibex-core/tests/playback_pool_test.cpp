// The decode pool: several threads share the rings, each source is decoded in order by one
// thread at a time, and a source stopped in the middle of a decode is freed once that decode
// returns, never while it runs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "quibex_core/playback/sink.hpp"

using namespace quibex_core::playback;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kRate = 48000;

// Waits for `done` for up to `limit`, rendering the mixer meanwhile when one is given (the
// audio side hands stopped voices back to be freed).
template <class Done>
bool eventually(Done done, const Mixer* mixer = nullptr, std::chrono::seconds limit = 30s) {
    std::vector<float> out(256 * 2);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (mixer) mixer->render(out.data(), 256);
        std::this_thread::yield();
    }
    return true;
}

// What the test sources share: how many are alive, whether two threads were ever inside one
// source's read at once, and which threads read.
struct Probe {
    std::atomic<int> alive{0};
    std::atomic<bool> overlapped{false};
    std::mutex mutex;
    std::set<std::thread::id> readers;
};

// A mono source counting up from 0 (exact in floats): frame n holds n. Each read lingers a
// little, so that a second thread entering the same source would be caught.
class CountingSource : public Source {
public:
    CountingSource(Probe& probe, size_t frames) : probe_(probe), frames_(frames) { ++probe_.alive; }
    ~CountingSource() override { --probe_.alive; }
    uint16_t channels() const override { return 1; }
    uint32_t sample_rate() const override { return kRate; }
    std::optional<Duration> total_duration() const override { return std::nullopt; }
    size_t read(float* out, size_t samples) override {
        if (inside_.exchange(true)) probe_.overlapped = true;
        {
            std::lock_guard lock(probe_.mutex);
            probe_.readers.insert(std::this_thread::get_id());
        }
        const size_t n = std::min(samples, frames_ - next_);
        for (size_t i = 0; i < n; ++i) out[i] = static_cast<float>(next_ + i);
        next_ += n;
        std::this_thread::yield();
        inside_ = false;
        return n;
    }

private:
    Probe& probe_;
    size_t frames_;
    size_t next_ = 0;
    std::atomic<bool> inside_{false};
};

TEST(DecodePool, EverySourceIsDecodedInOrderByOneThreadAtATime) {
    Probe probe;
    constexpr size_t kSources = 24;
    constexpr size_t kRingFrames = 16384;
    constexpr size_t kFrames = 3 * kRingFrames + 777;  // several top-ups each, a short last one
    auto pool = std::make_shared<AudioWorker>(4);
    std::vector<std::shared_ptr<ReadAhead>> aheads;
    for (size_t i = 0; i < kSources; ++i) {
        aheads.push_back(std::make_shared<ReadAhead>(std::make_unique<CountingSource>(probe, kFrames),
                                                     kRingFrames));
        pool->add(aheads.back());
    }
    // This thread is the audio side of every ring: it reads each as far as it is filled and
    // checks that the frames follow on.
    std::vector<size_t> read(kSources, 0);
    std::vector<float> buf(4096);
    const bool all_read = eventually([&] {
        bool all = true;
        for (size_t i = 0; i < kSources; ++i) {
            const bool done = aheads[i]->producer_done();
            const size_t got = aheads[i]->ring().read(buf.data(), buf.size());
            for (size_t k = 0; k < got; ++k) {
                if (buf[k] != static_cast<float>(read[i] + k)) {
                    ADD_FAILURE() << "source " << i << " frame " << read[i] + k << " holds " << buf[k];
                    return true;
                }
            }
            read[i] += got;
            all = all && done && got == 0;
        }
        return all;
    });
    ASSERT_TRUE(all_read);
    for (size_t i = 0; i < kSources; ++i) EXPECT_EQ(read[i], kFrames) << "source " << i;
    EXPECT_FALSE(probe.overlapped) << "two threads read one source at once";
    EXPECT_GE(probe.readers.size(), 2u) << "the pool's threads share the work";
    // Ended sources are dropped by the pool and freed with the last reference.
    EXPECT_TRUE(eventually([&] { return pool->registered() == 0; }));
    aheads.clear();
    EXPECT_EQ(probe.alive, 0);
}

// A source whose reads, once the gate is armed, wait until the test opens it.
class GatedSource : public Source {
public:
    struct Gate {
        std::mutex mutex;
        std::condition_variable cv;
        bool armed = false;
        bool open = false;
        bool waiting = false;
        std::atomic<bool> destroyed{false};
    };
    explicit GatedSource(Gate& gate) : gate_(gate) {}
    ~GatedSource() override { gate_.destroyed = true; }
    uint16_t channels() const override { return 2; }
    uint32_t sample_rate() const override { return kRate; }
    std::optional<Duration> total_duration() const override { return std::nullopt; }
    size_t read(float* out, size_t samples) override {
        {
            std::unique_lock lock(gate_.mutex);
            if (gate_.armed && !gate_.open) {
                gate_.waiting = true;
                gate_.cv.notify_all();
                gate_.cv.wait(lock, [&] { return gate_.open; });
            }
        }
        std::fill(out, out + samples, 0.25f);
        return samples;
    }

private:
    Gate& gate_;
};

TEST(DecodePool, AVoiceStoppedWhileItsBlockIsDecodedIsFreedAfterTheDecodeReturns) {
    GatedSource::Gate gate;
    auto pool = std::make_shared<AudioWorker>(2);
    Mixer mixer(2, kRate, pool);
    auto player = std::make_unique<PlainPlayer>(mixer);
    ASSERT_TRUE(player->append_source(std::make_unique<GatedSource>(gate)));
    {
        std::lock_guard lock(gate.mutex);
        gate.armed = true;
    }
    // Playing makes room in the ring, and the next top-up waits inside the source's read.
    ASSERT_TRUE(eventually(
        [&] {
            std::lock_guard lock(gate.mutex);
            return gate.waiting;
        },
        &mixer))
        << "no worker took the source";
    // Stopped and released while a worker is inside its read: the audio side hands the voice
    // back to be freed, and the source must stay alive for the worker.
    player->stop();
    player.reset();
    std::vector<float> out(256 * 2);
    mixer.render(out.data(), 256);
    // No condition marks the moment a wrong free would happen: a few passes of the pool (whose
    // first thread frees what the audio side returned) are given the chance.
    std::this_thread::sleep_for(4 * AudioWorker::kPass);
    EXPECT_FALSE(gate.destroyed) << "the source was freed while a worker was inside its read";
    {
        std::lock_guard lock(gate.mutex);
        gate.open = true;
    }
    gate.cv.notify_all();
    EXPECT_TRUE(eventually([&] { return gate.destroyed.load() && pool->registered() == 0; }, &mixer));
}

TEST(DecodePool, ManyVoicesStartedAndStoppedAtOnceAreAllFreed) {
    Probe probe;
    // Rings of a third of a second: 600 voices reading seconds ahead would only make it long.
    auto pool = std::make_shared<AudioWorker>(3, std::chrono::milliseconds(340));
    Mixer mixer(2, kRate, pool);
    // The audio thread, rendering the whole time.
    std::atomic<bool> stop{false};
    std::thread audio([&] {
        std::vector<float> out(64 * 2);
        while (!stop) {
            mixer.render(out.data(), 64);
            std::this_thread::yield();
        }
    });
    for (int round = 0; round < 3; ++round) {
        std::vector<std::unique_ptr<PlainPlayer>> players;
        for (int i = 0; i < 200; ++i) {
            players.push_back(std::make_unique<PlainPlayer>(mixer));
            ASSERT_TRUE(players.back()->append_source(std::make_unique<CountingSource>(probe, 10 * kRate)));
        }
        // Every ring in work, then all stopped at once; half released at once as well.
        for (auto& p : players) p->stop();
        players.resize(100);
        EXPECT_TRUE(eventually([&] { return pool->registered() == 0; })) << "round " << round;
    }
    stop = true;
    audio.join();
    EXPECT_FALSE(probe.overlapped);
    // The last voices handed back are freed by the pool's next pass, not at once.
    EXPECT_TRUE(eventually([&] { return probe.alive == 0; })) << probe.alive << " sources left";
}

}  // namespace
