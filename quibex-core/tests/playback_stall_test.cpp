// A playing clip whose storage stops answering holds up only itself: its voice plays silence
// (marked, with one line) while the other voices are fed as before, and its sound comes back
// when the storage answers again. The decode pool here has one thread, as on a two-core machine.
// (Both clips play on the main output: what one stalled read did, it did to every output.)

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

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

}  // namespace
}  // namespace statetest
