// The device lists as the show reads them: kept, listed again only when the server says its
// devices changed (or, without word from a server, once 30 s old), every listing a bounded
// call whose hang leaves the last good list in use; the turns that keep the sound system's
// libraries to one caller at a time without letting a stuck caller hold everyone up; a stream
// waiting to be reopened that tries at once when the devices changed; and device calls (open,
// start, stop, close) that never answer, left to their threads while nothing waits for them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "audio_fixtures.hpp"
#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/audio_backend/device_cache.hpp"
#include "quibex_core/audio_backend/null_host.hpp"
#include "quibex_core/audio_backend/supervised_stream.hpp"

using namespace quibex_core::audio_backend;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

NullDeviceScript device(std::string name) {
    NullDeviceScript d;
    d.name = std::move(name);
    return d;
}

// Waits (boundedly) until every abandoned device call has ended; true when they have.
bool abandoned_calls_end() {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (abandoned_device_calls() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    return abandoned_device_calls() == 0;
}

std::string names(const Result<std::vector<DevicePtr>>& listed) {
    if (!listed) return "failed: " + listed.error();
    std::string out;
    for (const auto& d : listed.value()) out += d->name().value() + " ";
    return out;
}

// A host whose listings are counted, and held while the test holds its gate.
class GatedHost : public NullHost {
public:
    using NullHost::NullHost;
    Result<DeviceListing> list_devices() override {
        ++listings;
        std::shared_future<void> gate;
        {
            std::lock_guard l(m);
            gate = gate_;
        }
        if (gate.valid()) gate.wait();
        return NullHost::list_devices();
    }
    // Listings from now on wait until release() (or for ever).
    void hold() {
        std::lock_guard l(m);
        release_ = std::make_shared<std::promise<void>>();
        gate_ = release_->get_future().share();
    }
    void release() {
        std::lock_guard l(m);
        if (release_) release_->set_value();
        release_.reset();
        gate_ = {};
    }
    std::atomic<int> listings{0};

private:
    std::mutex m;
    std::shared_ptr<std::promise<void>> release_;
    std::shared_future<void> gate_;
};

// A watch the test switches on and off, and through which it can say the devices changed.
struct ScriptedWatch {
    std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
    std::function<void()> changed;
    WatchFactory factory() {
        return [this](std::function<void()> c) -> std::unique_ptr<DeviceWatch> {
            changed = std::move(c);
            struct W : DeviceWatch {
                explicit W(std::shared_ptr<std::atomic<bool>> on) : on_(std::move(on)) {}
                bool live() const override { return on_->load(); }
                std::shared_ptr<std::atomic<bool>> on_;
            };
            return std::make_unique<W>(live);
        };
    }
};

struct Clock {
    std::chrono::steady_clock::time_point t = std::chrono::steady_clock::now();
    std::function<std::chrono::steady_clock::time_point()> fn() {
        return [this] { return t; };
    }
};

TEST(DeviceCache, AListIsKeptUntilTheServerSaysItsDevicesChanged) {
    auto host = std::make_shared<GatedHost>(std::vector<NullDeviceScript>{device("Desk")});
    ScriptedWatch watch;
    Clock clock;
    CachedHost cached(host, watch.factory(), {30000ms, kDeviceCallLimit, clock.fn()});
    EXPECT_EQ(names(cached.devices()), "Desk ");
    ASSERT_TRUE(cached.default_output_device());
    EXPECT_EQ(cached.default_output_device()->name().value(), "Desk");
    EXPECT_EQ(host->listings.load(), 1) << "the devices and the defaults come from one listing";

    // A device appears: nothing is listed until the server says so.
    host->set_devices({device("Desk"), device("Booth")});
    for (int i = 0; i < 20; ++i) EXPECT_EQ(names(cached.devices()), "Desk ");
    clock.t += 10min;
    EXPECT_EQ(names(cached.devices()), "Desk ") << "a live watch keeps the list however old";
    EXPECT_EQ(host->listings.load(), 1);
    const auto changes = device_changes();
    watch.changed();
    EXPECT_GT(device_changes(), changes) << "streams waiting to reopen hear of it";
    EXPECT_EQ(names(cached.devices()), "Desk Booth ");
    EXPECT_EQ(host->listings.load(), 2);

    // Without word from the server, the list is kept for 30 s.
    watch.live->store(false);
    host->set_devices({device("Booth")});
    clock.t += 29s;
    EXPECT_EQ(names(cached.devices()), "Desk Booth ");
    clock.t += 2s;
    EXPECT_EQ(names(cached.devices()), "Booth ");
    EXPECT_EQ(host->listings.load(), 3);

    // A listing that fails is what the server says: it is served (and kept) as it is.
    host->set_listing_fails(true);
    cached.devices_changed();
    EXPECT_EQ(names(cached.devices()), "failed: device listing failed");
    EXPECT_FALSE(cached.default_output_device());
    EXPECT_EQ(host->listings.load(), 4);
}

// No sound server yet: a list without an output device is listed again every 2 s, even while
// a watch is live, so a server that comes is seen soon (the device list follows it).
TEST(DeviceCache, AListWithoutAnOutputDeviceIsListedAgainAfterTwoSeconds) {
    auto host = std::make_shared<GatedHost>(std::vector<NullDeviceScript>{});
    ScriptedWatch watch;
    Clock clock;
    CachedHost cached(host, watch.factory(), {30000ms, kDeviceCallLimit, clock.fn()});
    EXPECT_EQ(names(cached.devices()), "");
    host->set_devices({device("Desk")});
    clock.t += 1900ms;
    EXPECT_EQ(names(cached.devices()), "");
    EXPECT_EQ(host->listings.load(), 1);
    clock.t += 200ms;
    EXPECT_EQ(names(cached.devices()), "Desk ");
    clock.t += 10min;
    EXPECT_EQ(names(cached.devices()), "Desk ") << "a list with an output is kept while the watch is live";
    EXPECT_EQ(host->listings.load(), 2);
}

TEST(DeviceCache, AListingThatNeverAnswersIsLeftRunningAndTheLastGoodListServed) {
    auto host = std::make_shared<GatedHost>(std::vector<NullDeviceScript>{device("Desk")});
    CachedHost cached(host, {}, {30000ms, 3s, {}});
    EXPECT_EQ(names(cached.devices()), "Desk ");

    host->hold();
    host->set_devices({device("Desk"), device("Booth")});
    cached.devices_changed();
    testing::internal::CaptureStderr();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(names(cached.devices()), "Desk ") << "the last good list";
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    // Callers from now on get the list at once (waiting for the listing would take its 3 s),
    // and no second listing is started.
    for (int i = 0; i < 5; ++i) {
        const auto t1 = std::chrono::steady_clock::now();
        EXPECT_EQ(names(cached.devices()), "Desk ");
        EXPECT_LT(std::chrono::steady_clock::now() - t1, 3s);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "[quibex] the null device listing did not answer within 3 s; the call is left running (1 in all); "
              "the last list is used meanwhile\n");
    EXPECT_EQ(abandoned_device_calls(), 1u);
    EXPECT_EQ(host->listings.load(), 2);

    // It ends after all: counted no more, and the next look lists the devices anew.
    testing::internal::CaptureStderr();
    host->release();
    const bool ended = abandoned_calls_end();
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("[quibex] the null device listing answered again after"));
    EXPECT_TRUE(ended);
    EXPECT_EQ(names(cached.devices()), "Desk Booth ");
}

TEST(DeviceCache, CallersAtTheSameTimeShareOneListing) {
    auto host = std::make_shared<GatedHost>(std::vector<NullDeviceScript>{device("Desk")});
    CachedHost cached(host);
    host->hold();
    std::vector<std::future<std::string>> callers;
    for (int i = 0; i < 4; ++i)
        callers.push_back(std::async(std::launch::async, [&] { return names(cached.devices()); }));
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (host->listings.load() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(50ms);  // the other callers arrive while the listing runs
    host->release();
    for (auto& c : callers) EXPECT_EQ(c.get(), "Desk ");
    EXPECT_EQ(host->listings.load(), 1);
}

// Waits (with a generous ceiling for a hang) until `n` callers in all have joined the queue.
bool asked_by(DeviceLayerTurns& turns, std::uint64_t n) {
    const auto end = std::chrono::steady_clock::now() + 60s;
    while (turns.asked() < n) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// One call at a time, always: a caller that finds the layer held waits for the holder, and one
// that never lets go is never joined by another caller (the client libraries keep global state
// that two calls at once break). The callers after it are refused after their limit, at once
// once it is known to be stuck; a refused caller leaves the queue; the turns go on once it ends.
TEST(DeviceLayerTurns, OneAtATimeAndAStuckHolderIsNeverJoined) {
    DeviceLayerTurns turns;
    std::atomic<int> inside{0};
    std::atomic<int> most{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 4; ++i)
        callers.emplace_back([&] {
            for (int k = 0; k < 20; ++k) {
                const auto turn = turns.take(60s);
                EXPECT_TRUE(turn.granted());
                most = std::max(most.load(), ++inside);
                std::this_thread::sleep_for(100us);
                --inside;
            }
        });
    for (auto& c : callers) c.join();
    EXPECT_EQ(most.load(), 1);

    // The stuck call is another thread's, which ends late.
    std::promise<void> taken, end;
    std::thread stuck_caller([&] {
        const auto stuck = turns.take();
        taken.set_value();
        end.get_future().wait();
    });
    taken.get_future().wait();
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(turns.take(3s).granted());
    EXPECT_GE(std::chrono::steady_clock::now() - t0, 3s);
    // The holder has now held its turn for longer than the next caller would wait: that caller
    // is refused at once, without joining the line to wait out its limit. (How soon is measured
    // in bench/device_layer_bench.cpp.)
    const auto in_line = turns.asked();
    EXPECT_FALSE(turns.take(2s).granted());
    EXPECT_EQ(turns.asked(), in_line) << "refused at once, not after waiting in line";
    // One that waits as long as it takes gets the turn when the stuck call ends, and not before.
    std::atomic<bool> got{false};
    const auto before_patient = turns.asked();
    std::thread patient([&] {
        const auto turn = turns.take_whenever();
        got = turn.granted();
    });
    EXPECT_TRUE(asked_by(turns, before_patient + 1));
    EXPECT_FALSE(got.load());
    end.set_value();
    stuck_caller.join();
    patient.join();
    EXPECT_TRUE(got.load());

    // A caller refused in the middle of the queue does not hold up the ones after it.
    {
        auto holder = std::make_unique<DeviceLayerTurns::Turn>(turns.take());
        const auto before = turns.asked();
        std::thread impatient([&] { EXPECT_FALSE(turns.take(2s).granted()); });
        EXPECT_TRUE(asked_by(turns, before + 1));  // the impatient one is in line first
        std::atomic<bool> next{false};
        std::thread waiting([&] { next = turns.take(60s).granted(); });
        impatient.join();
        holder.reset();
        waiting.join();
        EXPECT_TRUE(next.load());
    }

    // Within its own turn a thread is not kept waiting by itself (it would be refused).
    const auto outer = turns.take(300ms);
    {
        auto inner = turns.take(300ms);
        EXPECT_TRUE(inner.granted());
    }
}

// Turns go in the order they were asked for: one asked for first is not passed by the calls
// that keep coming after it.
TEST(DeviceLayerTurns, GivenInTheOrderAskedFor) {
    DeviceLayerTurns turns;
    for (int round = 0; round < 5; ++round) {
        std::mutex m;
        std::vector<int> order;
        auto holder = std::make_unique<DeviceLayerTurns::Turn>(turns.take());
        std::vector<std::thread> callers;
        for (int i = 0; i < 5; ++i) {
            const auto before = turns.asked();
            callers.emplace_back([&, i] {
                const auto turn = turns.take(60s);
                EXPECT_TRUE(turn.granted());
                std::lock_guard l(m);
                order.push_back(i);
            });
            // Each is in line before the next one asks.
            EXPECT_TRUE(asked_by(turns, before + 1)) << "round " << round;
        }
        holder.reset();
        for (auto& c : callers) c.join();
        EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4})) << "round " << round;
    }
}

// A stream that failed waits out its back-off before it tries again, unless the server said
// its devices changed (it came back, say): then it tries at the next check.
TEST(SupervisedStream, TriesAgainAtOnceWhenTheDevicesChanged) {
    audio_fixtures::ManualWorker manual;
    NullHost host({device("Speakers")});
    SupervisionPolicy policy;
    policy.watch_thread = false;
    auto built = SupervisedStream::build_output(host.default_output_device(), StreamConfig{2, 48000, std::nullopt},
                                                SampleFormat::F32, [](StreamBuffer&) {}, nullptr, "Speakers", policy);
    ASSERT_TRUE(built);
    auto stream = built.take();
    ASSERT_TRUE(stream->play().ok());
    const auto t0 = SupervisedStream::Clock::now();
    testing::internal::CaptureStderr();
    host.set_build_failure("connection refused");
    NullHost::fail_stream(*host.last_open_output(), "server went away");
    stream->check(t0 + 100ms);
    stream->check(t0 + 600ms);  // the first attempt, after 500 ms: fails, next in 1000 ms
    host.set_build_failure(std::nullopt);
    stream->check(t0 + 700ms);
    EXPECT_EQ(stream->health().state, StreamHealth::State::Failed) << "the back-off holds";
    note_device_change();
    stream->check(t0 + 800ms);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(stream->health().state, StreamHealth::State::Running) << err;
    EXPECT_THAT(err, HasSubstr("[quibex] audio stream on 'Speakers' reopened"));
}

// A device whose opens, and the closes of its streams, wait while the test holds a gate.
class SlowDevice : public AudioDevice {
public:
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool held = false;
        void hold() {
            std::lock_guard l(m);
            held = true;
        }
        void release() {
            std::lock_guard l(m);
            held = false;
            cv.notify_all();
        }
        void pass() {
            std::unique_lock l(m);
            cv.wait(l, [&] { return !held; });
        }
    };
    std::shared_ptr<Gate> opens = std::make_shared<Gate>();
    std::shared_ptr<Gate> closes = std::make_shared<Gate>();
    std::atomic<int> opened{0};
    // The backend gives the streams up.
    std::shared_ptr<std::atomic<bool>> failed = std::make_shared<std::atomic<bool>>(false);

    Result<std::string> name() const override { return std::string("Slow"); }
    std::optional<std::string> uid() const override { return std::nullopt; }
    bool supports_output() const override { return true; }
    bool supports_input() const override { return false; }
    Result<DeviceConfig> default_output_config() const override { return DeviceConfig{2, 48000, SampleFormat::F32}; }
    Result<std::vector<SupportedConfigRange>> supported_output_configs() const override {
        return std::vector<SupportedConfigRange>{};
    }
    Result<DeviceConfig> default_input_config() const override {
        return Result<DeviceConfig>::failure("no input");
    }
    Result<std::unique_ptr<AudioStream>> build_output_stream(const StreamConfig&, SampleFormat, DataCallback,
                                                             ErrorCallback) override {
        opens->pass();
        ++opened;
        struct Stream : AudioStream {
            std::shared_ptr<Gate> closes;
            std::shared_ptr<std::atomic<bool>> failed;
            Stream(std::shared_ptr<Gate> g, std::shared_ptr<std::atomic<bool>> f) : closes(std::move(g)), failed(std::move(f)) {}
            ~Stream() override { closes->pass(); }
            Status play() override { return ok_status(); }
            Status pause() override { return ok_status(); }
            StreamSignals take_signals() override {
                StreamSignals s;
                s.failed = failed->load();
                return s;
            }
        };
        return Result<std::unique_ptr<AudioStream>>(std::unique_ptr<AudioStream>(new Stream(closes, failed)));
    }
    Result<std::unique_ptr<AudioStream>> build_input_stream(const StreamConfig&, SampleFormat, DataCallback,
                                                            ErrorCallback) override {
        return Result<std::unique_ptr<AudioStream>>::failure("no input");
    }
};

// A stream of the slow device under `policy`, playing; null (the test failed) when it could
// not be made.
std::unique_ptr<SupervisedStream> playing_stream(const std::shared_ptr<SlowDevice>& device,
                                                 const SupervisionPolicy& policy) {
    auto built = SupervisedStream::build_output(device, StreamConfig{2, 48000, std::nullopt}, SampleFormat::F32,
                                                [](StreamBuffer&) {}, nullptr, "Slow", policy);
    if (!built) {
        ADD_FAILURE() << built.error();
        return nullptr;
    }
    auto stream = built.take();
    if (const auto played = stream->play(); !played) {
        ADD_FAILURE() << played.error();
        return nullptr;
    }
    return stream;
}

// The backend gives the stream up at `at` while the device's opens hang: the stream is closed.
void give_up_while_opens_hang(SlowDevice& device, SupervisedStream& stream, SupervisedStream::Clock::time_point at) {
    device.opens->hold();
    device.failed->store(true);
    stream.check(at);
    device.failed->store(false);
}

TEST(SupervisedStream, AnOpenOrACloseThatNeverAnswersIsLeftToItsThread) {
    auto device = std::make_shared<SlowDevice>();
    SupervisionPolicy policy;
    policy.watch_thread = false;
    policy.open_wait = 200ms;
    policy.close_wait = 200ms;
    auto open = [&] {
        return SupervisedStream::build_output(device, StreamConfig{2, 48000, std::nullopt}, SampleFormat::F32,
                                              [](StreamBuffer&) {}, nullptr, "Slow", policy);
    };
    // An open that hangs fails within its limit.
    device->opens->hold();
    const auto t0 = std::chrono::steady_clock::now();
    auto first = open();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "opening the device did not answer within 200 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);
    device->opens->release();
    auto second = open();
    ASSERT_TRUE(second) << second.error();
    auto stream = second.take();

    // Its close hangs: the stream is given up within the limit, said so, and closes later.
    device->closes->hold();
    testing::internal::CaptureStderr();
    const auto t1 = std::chrono::steady_clock::now();
    stream.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - t1, 60s);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[quibex] audio stream on 'Slow' did not close within 200 ms; left to close on its own\n");
    EXPECT_EQ(abandoned_device_calls(), 1u);
    device->closes->release();
    EXPECT_TRUE(abandoned_calls_end());
}

// A stream whose reopen hangs: the attempt fails after its limit, and the next attempt opens
// the device again on a fresh connection rather than waiting for the one that hangs; past a
// few such calls still out, no new one is made.
TEST(SupervisedStream, AReopenThatNeverAnswersDoesNotHoldUpTheNextTry) {
    auto device = std::make_shared<SlowDevice>();
    SupervisionPolicy policy;
    policy.watch_thread = false;
    policy.open_wait = 200ms;
    policy.max_abandoned = 2;
    auto stream = playing_stream(device, policy);
    ASSERT_TRUE(stream);
    const auto t0 = SupervisedStream::Clock::now();
    testing::internal::CaptureStderr();
    // The backend gives the stream up; it is closed, and its reopens hang.
    give_up_while_opens_hang(*device, *stream, t0 + 100ms);
    stream->check(t0 + 600ms);
    stream->check(t0 + 1600ms);
    stream->check(t0 + 3600ms);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(device->opened.load(), 1) << err;
    EXPECT_THAT(err, HasSubstr("reopen failed: opening the device did not answer within 200 ms; next try in 1000 ms"));
    EXPECT_THAT(err, HasSubstr("reopen failed: opening the device did not answer within 200 ms; next try in 2000 ms"));
    EXPECT_THAT(err, HasSubstr("reopen failed: 2 earlier calls on the device have not answered yet; next try in 2000 ms"));
    device->opens->release();
    (void)abandoned_calls_end();
    testing::internal::CaptureStderr();
    stream->check(t0 + 7600ms);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("reopened"));
    EXPECT_EQ(stream->health().state, StreamHealth::State::Running);
}

// A reopen hangs past its bound (a sound server stuck in its own start), and the device answers
// the hung call later: the device is opened again at once, not at the end of the back-off (here
// a minute, so that only the late answer can bring the next try).
TEST(SupervisedStream, AnAbandonedOpenThatAnswersLateBringsTheNextTryAtOnce) {
    auto device = std::make_shared<SlowDevice>();
    SupervisionPolicy policy;
    policy.watch_thread = false;
    policy.open_wait = 200ms;
    policy.first_backoff = policy.max_backoff = 60s;
    auto stream = playing_stream(device, policy);
    ASSERT_TRUE(stream);
    const auto t0 = SupervisedStream::Clock::now();
    testing::internal::CaptureStderr();
    give_up_while_opens_hang(*device, *stream, t0);
    stream->check(t0 + 61s);  // the reopen hangs and is abandoned
    stream->check(t0 + 62s);  // within the back-off: no try
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("reopen failed: opening the device did not answer within 200 ms; next try in 60000 ms"));
    EXPECT_EQ(stream->health().state, StreamHealth::State::Failed) << err;

    device->opens->release();  // the hung call answers
    ASSERT_TRUE(abandoned_calls_end());
    testing::internal::CaptureStderr();
    stream->check(t0 + 63s);  // still a minute before the back-off ends
    err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("[quibex] audio stream on 'Slow' reopened"));
    EXPECT_EQ(stream->health().state, StreamHealth::State::Running) << err;
    // One late answer brings one try: a stream that fails again waits for its back-off.
    testing::internal::CaptureStderr();
    device->failed->store(true);
    stream->check(t0 + 64s);
    device->failed->store(false);
    stream->check(t0 + 65s);
    err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, Not(HasSubstr("reopened"))) << err;
}

// Opening the device, starting, stopping and closing its stream each wait for ever in turn.
// While one does: the health read and the owner's calls answer at once or within the call's
// bound, never behind the call; the call is abandoned, counted and reported once; the stream
// is opened again on a fresh connection once the device answers; and releasing the stream
// does not wait for the call.
TEST(SupervisedStream, ADeviceCallThatNeverAnswersHoldsUpNeitherTheHealthReadNorTheNextTry) {
    enum class Stuck { Open, Start, Stop, Close };
    struct Case {
        const char* what;
        Stuck stuck;
        std::string line;  // the one report
    };
    const std::vector<Case> cases = {
        {"open", Stuck::Open, "audio stream on 'Speakers' reopen failed: opening the device did not answer within 200 ms"},
        {"start", Stuck::Start, "audio stream on 'Speakers' reopen failed: starting the stream did not answer within 200 ms"},
        {"stop", Stuck::Stop, "audio stream on 'Speakers': stopping the stream did not answer within 200 ms; the call is left running"},
        {"close", Stuck::Close, "audio stream on 'Speakers' did not close within 200 ms; left to close on its own"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto gate = std::make_shared<NullGate>();
        NullDeviceScript script = device("Speakers");
        (c.stuck == Stuck::Open ? script.open_gate : c.stuck == Stuck::Start ? script.start_gate
                                                   : c.stuck == Stuck::Stop  ? script.stop_gate
                                                                             : script.close_gate) = gate;
        NullHost host({script});
        SupervisionPolicy policy;
        policy.watch_thread = false;
        policy.open_wait = policy.start_wait = policy.close_wait = 200ms;
        auto built = SupervisedStream::build_output(host.default_output_device(), StreamConfig{2, 48000, std::nullopt},
                                                    SampleFormat::F32, [](StreamBuffer&) {}, nullptr, "Speakers", policy);
        ASSERT_TRUE(built);
        std::shared_ptr<SupervisedStream> stream = built.take();
        ASSERT_TRUE(stream->play().ok());
        const auto t0 = SupervisedStream::Clock::now();
        gate->hold();
        testing::internal::CaptureStderr();
        // The stuck call runs on a thread of the test; the health is read meanwhile.
        std::future<void> call;
        if (c.stuck == Stuck::Stop) {
            call = std::async(std::launch::async, [stream] { EXPECT_FALSE(stream->pause().ok()); });
        } else {
            NullHost::fail_stream(*host.last_open_output(), "server went away");
            call = std::async(std::launch::async, [stream, t0, close = c.stuck == Stuck::Close] {
                stream->check(t0 + 100ms);                // closes it
                if (!close) stream->check(t0 + 700ms);  // opens it again
            });
        }
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (gate->waiting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(gate->waiting(), 1);
        auto health = std::async(std::launch::async, [stream] { return stream->health(); });
        const bool answered = health.wait_for(1s) == std::future_status::ready;
        EXPECT_TRUE(answered) << "the health read waits for the device";
        if (!answered) gate->release();  // lets the test end
        ASSERT_EQ(call.wait_for(5s), std::future_status::ready) << "the call is bounded";
        call.get();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_THAT(err, HasSubstr("[quibex] " + c.line)) << err;
        EXPECT_EQ(err.find(c.line), err.rfind(c.line)) << "said once\n" << err;
        EXPECT_GE(abandoned_device_calls(), 1u);
        EXPECT_EQ(stream->health().state, StreamHealth::State::Failed);

        // The next try is not held up by the call still out: it opens the device again.
        if (c.stuck == Stuck::Open || c.stuck == Stuck::Start) {
            testing::internal::CaptureStderr();
            auto next = std::async(std::launch::async, [stream, t0] { stream->check(t0 + 1700ms); });
            while (gate->waiting() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
            EXPECT_EQ(gate->waiting(), 2) << "a second call, on a fresh connection";
            ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
            testing::internal::GetCapturedStderr();
        }
        // The device answers again: the calls end, and the stream is opened again.
        gate->release();
        EXPECT_TRUE(abandoned_calls_end());
        testing::internal::CaptureStderr();
        stream->check(t0 + 60s);
        EXPECT_THAT(testing::internal::GetCapturedStderr(), HasSubstr("reopened"));
        EXPECT_NE(stream->health().state, StreamHealth::State::Failed);
    }
}

// Releasing a stream whose watch is inside a call that hangs returns while the call still
// hangs: the call is held until after the release, and every wait the stream could make on it
// is far longer than the ceiling the release is given (which only catches a hang). How soon the
// release returns is measured in bench/device_layer_bench.cpp.
TEST(SupervisedStream, ReleasingAStreamDoesNotWaitForACallThatHangs) {
    auto gate = std::make_shared<NullGate>();
    NullDeviceScript script = device("Speakers");
    script.start_gate = gate;
    NullHost host({script});
    SupervisionPolicy policy;
    policy.check_interval = 10ms;
    policy.first_backoff = 10ms;
    policy.start_wait = 600s;  // still out when the stream is released
    policy.close_wait = 600s;  // a release that waited for the watch would wait this long
    auto built = SupervisedStream::build_output(host.default_output_device(), StreamConfig{2, 48000, std::nullopt},
                                                SampleFormat::F32, [](StreamBuffer&) {}, nullptr, "Speakers", policy);
    ASSERT_TRUE(built);
    auto stream = built.take();
    ASSERT_TRUE(stream->play().ok());
    gate->hold();
    testing::internal::CaptureStderr();
    NullHost::fail_stream(*host.last_open_output(), "server went away");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (gate->waiting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(gate->waiting(), 1) << "the watch is starting the stream again";
    auto released = std::async(std::launch::async, [&stream] { stream.reset(); });
    EXPECT_EQ(released.wait_for(60s), std::future_status::ready) << "the release waited for the call";
    EXPECT_EQ(gate->waiting(), 1) << "the call was still held";
    gate->release();  // the watch thread ends on its own
    released.wait();
    testing::internal::GetCapturedStderr();
}

}  // namespace
