// A playing clip whose storage stops answering holds up only itself: its voice plays silence
// (marked, with one line) while the other voices are fed as before, and its sound comes back
// when the storage answers again. The decode pool here has one thread, as on a two-core machine.
// (Both clips play on the main output: what one stalled read did, it did to every output.)

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/playback/graph.hpp"
#include "state_fixtures.hpp"
#include "storage_stall_fixtures.hpp"

namespace statetest {
namespace {

using quibex_core::playback::AudioWorker;
using Clock = std::chrono::steady_clock;

class DecodeStall : public ShowFixture {
protected:
    DecodeStall() { AudioWorker::install(pool); }
    ~DecodeStall() override {
        gate.reset();  // the storage answers: the pool's stalled worker ends
        if (state) state->session_finalized = true;
        state.reset();
        AudioWorker::install(worker.worker);
    }

    // The value every sample of `frames` rendered frames holds, or -1 when they differ.
    float block_value(std::size_t frames) {
        const auto out = render(frames);
        if (out.empty()) return -1.0f;
        for (float v : out)
            if (v != out.front()) return -1.0f;
        return out.front();
    }

    // Renders, slower than real time, until a block holds `value` throughout.
    bool heard(float value, std::chrono::seconds limit = std::chrono::seconds(10)) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            if (block_value(128) == value) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    // Rings of a third of a second, so that the test outlasts a ring in a few seconds.
    std::shared_ptr<AudioWorker> pool = std::make_shared<AudioWorker>(1, std::chrono::milliseconds(340));
    std::unique_ptr<stalltest::StorageGate> gate = std::make_unique<stalltest::StorageGate>();
};

TEST_F(DecodeStall, AClipOnStorageThatStopsAnsweringSilencesOnlyItself) {
    const std::string share = clip("share.wav", 0.5f, 10.0);
    const std::string local = clip("local.wav", 0.25f, 10.0);
    start(project_with({share, local}));
    state->play_or_stop_with_source_inner(0, qs::TriggerSource::Ui, 0);
    state->play_or_stop_with_source_inner(1, qs::TriggerSource::Ui, 0);
    ASSERT_EQ(playing(0) + playing(1), 2u);
    ASSERT_TRUE(heard(0.75f)) << "both clips sound";

    testing::internal::CaptureStderr();
    gate->stall(share);
    // Rendered at about a quarter of the real rate: the share's ring runs dry, and only the
    // local clip is heard.
    auto quarter_rate = [&] {
        const float v = block_value(64);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return v;
    };
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    float v = 0.75f;
    while (v != 0.25f && Clock::now() < deadline) v = quarter_rate();
    ASSERT_EQ(v, 0.25f) << "the share's clip falls silent while the local one sounds";
    EXPECT_GE(gate->waiting(), 1) << "the share's reads wait";
    // For as long again as the local ring holds, unfed: the local clip sounds throughout.
    const std::size_t blocks = pool->ring_frames(kRate, 2) / 64 + 32;
    for (std::size_t i = 0; i < blocks; ++i) {
        v = quarter_rate();
        ASSERT_EQ(v, 0.25f) << "block " << i << " of " << blocks << ": the local clip keeps sounding alone";
    }
    EXPECT_EQ(playing(0) + playing(1), 2u) << "both are still playing instances";

    gate->answer_all();
    EXPECT_TRUE(heard(0.75f)) << "the share's clip sounds again once its storage answers";
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "[quibex] a playing clip's file did not answer within";
    const auto first = err.find(line);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(line, first + 1), std::string::npos) << "one line for the stall:\n" << err;
}


// A reader kept from its file by something else than its storage (a lock another thread holds,
// as the allocator's or the state's on a busy machine, or a CPU it waits for) is not taken for
// stalled storage, however long it is kept: the file is in the page cache, and its reads never
// waited on the device. Here the decode thread waits, between two reads of a cached file, for a
// lock the test holds, far past the storage bound.
class ReaderHeldFromItsFile : public ShowFixture {
protected:
    // A decoded file whose next read first waits for `lock` (held by the test).
    struct HeldSource : quibex_core::playback::Source {
        HeldSource(quibex_core::playback::SourcePtr inner, std::mutex& lock) : inner(std::move(inner)), lock(lock) {}
        uint16_t channels() const override { return inner->channels(); }
        uint32_t sample_rate() const override { return inner->sample_rate(); }
        std::optional<quibex_core::playback::Duration> total_duration() const override {
            return inner->total_duration();
        }
        size_t read(float* out, size_t samples) override {
            if (hold_next.exchange(false)) {
                waiting.store(true);
                std::lock_guard l(lock);
                waiting.store(false);
            }
            return inner->read(out, samples);
        }
        quibex_core::playback::SourcePtr inner;
        std::mutex& lock;
        std::atomic<bool> hold_next{true};
        std::atomic<bool> waiting{false};
    };
};

TEST_F(ReaderHeldFromItsFile, IsNotTakenForStalledStorage) {
    const std::string path = clip("cached.wav", 0.5f, 10.0);
    auto decoder = quibex_core::playback::Decoder::open_file(path);
    ASSERT_TRUE(decoder.ok()) << decoder.error();
    std::mutex lock;
    std::unique_lock held(lock);
    auto source = std::make_unique<HeldSource>(std::move(decoder.value()), lock);
    HeldSource* seen = source.get();
    AudioWorker pool(1, std::chrono::milliseconds(340));
    auto ahead = std::make_shared<quibex_core::playback::ReadAhead>(std::move(source), pool.ring_frames(kRate, 2));

    testing::internal::CaptureStderr();
    pool.add(ahead);
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (!seen->waiting.load() && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(seen->waiting.load()) << "the reader waits for the lock";
    // Held for many times the bound: the pool's time keeper looks every few milliseconds.
    const auto held_until = Clock::now() + 10 * AudioWorker::kStallBound;
    bool verdict = false;
    while (Clock::now() < held_until && !verdict) {
        verdict = ahead->stalled() || pool.stalled_workers() > 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_FALSE(verdict) << "a reader kept from its cached file by a lock is not stalled storage";
    held.unlock();
    while (ahead->held_frames() == 0 && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_GT(ahead->held_frames(), 0u) << "it reads once it has the lock";
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("did not answer within"), std::string::npos) << err;
    ahead->retire();
}

}  // namespace
}  // namespace statetest
