// The device layer while a sound system's library never answers: how soon what must not wait
// for a stuck call answers. The tests show only that nothing waits for such a call (a
// condition); these are the figures, each beside its goal (`goal_ms`):
// - a caller of the device layer's turns, while a call that never answers has held the turn
//   longer than the caller would wait, is refused at once (goal 150 ms, for a limit of 200 ms
//   it would otherwise wait out whole);
// - a thread already inside its own turn takes another at once (goal 250 ms);
// - the device list, while its listing hangs, is the last good list at once (goal 100 ms);
// - a query that hangs (the status poll's missing-device check, the MIDI ports) is not waited
//   for again: the next callers get no answer at once (goal 250 ms);
// - the MIDI system that never answered one call fails the next at once (goal 100 ms);
// - an open of a device that never answers fails at its limit (200 ms here; goal 2 s), and a
//   stream whose close never answers is given up at the close's limit (the same);
// - a stream whose watch is inside a start that never answers is released at once (goal 1 s).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "quibex_core/audio_backend/bounded_call.hpp"
#include "quibex_core/audio_backend/device_cache.hpp"
#include "quibex_core/audio_backend/null_host.hpp"
#include "quibex_core/audio_backend/supervised_stream.hpp"
#include "velko_quibex/remote/midi_input.hpp"

namespace {

using namespace quibex_core::audio_backend;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answer times of one kind, in milliseconds, as counters beside the goal.
struct Times {
    std::vector<double> ms;
    void add(Clock::duration d) { ms.push_back(std::chrono::duration<double, std::milli>(d).count()); }
    void report(benchmark::State& st, double goal_ms, std::size_t failures) {
        std::sort(ms.begin(), ms.end());
        const auto pct = [&](double q) {
            return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))];
        };
        st.counters["p50_ms"] = pct(0.50);
        st.counters["p99_ms"] = pct(0.99);
        st.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
        st.counters["goal_ms"] = goal_ms;
        st.counters["failures"] = static_cast<double>(failures);
    }
};

// Lets go of whatever waits on it (at the latest when it goes), so that the abandoned calls end.
struct Release {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    bool done = false;
    void let_go() {
        if (!done) promise.set_value();
        done = true;
    }
    ~Release() { let_go(); }
};

// Waits (boundedly) until no abandoned device call is out, so that one case does not meet the
// calls another one left.
void settle() {
    for (const auto until = Clock::now() + 30s; abandoned_device_calls() != 0 && Clock::now() < until;)
        std::this_thread::sleep_for(1ms);
}

void BM_TurnRefusedBehindAStuckCall(benchmark::State& st) {
    DeviceLayerTurns turns;
    std::promise<void> taken, end;
    std::thread stuck([&] {
        const auto turn = turns.take();
        taken.set_value();
        end.get_future().wait();
    });
    taken.get_future().wait();
    std::this_thread::sleep_for(300ms);  // held for longer than the callers below would wait
    Times t;
    std::size_t failures = 0;
    for (auto _ : st) {
        const auto t0 = Clock::now();
        failures += turns.take(200ms).granted();
        const auto took = Clock::now() - t0;
        st.SetIterationTime(std::chrono::duration<double>(took).count());
        t.add(took);
    }
    end.set_value();
    stuck.join();
    t.report(st, 150.0, failures);
}
BENCHMARK(BM_TurnRefusedBehindAStuckCall)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_TurnInsideItsOwnTurn(benchmark::State& st) {
    DeviceLayerTurns turns;
    const auto outer = turns.take(300ms);
    Times t;
    std::size_t failures = !outer.granted();
    for (auto _ : st) {
        const auto t0 = Clock::now();
        {
            const auto inner = turns.take(300ms);
            failures += !inner.granted();
        }
        const auto took = Clock::now() - t0;
        st.SetIterationTime(std::chrono::duration<double>(took).count());
        t.add(took);
    }
    t.report(st, 250.0, failures);
}
BENCHMARK(BM_TurnInsideItsOwnTurn)->Iterations(10000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A host whose listings, once held, wait until the bench ends.
class HeldHost : public NullHost {
public:
    HeldHost(std::vector<NullDeviceScript> devices, std::shared_future<void> gate)
        : NullHost(std::move(devices)), gate_(std::move(gate)) {}
    Result<DeviceListing> list_devices() override {
        if (held.load()) gate_.wait();
        return NullHost::list_devices();
    }
    std::atomic<bool> held{false};

private:
    std::shared_future<void> gate_;
};

void BM_LastGoodListWhileTheListingHangs(benchmark::State& st) {
    std::size_t failures = 0;
    Times t;
    {
        Release release;
        NullDeviceScript desk;
        desk.name = "Desk";
        auto host = std::make_shared<HeldHost>(std::vector<NullDeviceScript>{desk}, release.future);
        CachedHost cached(host, {}, {30000ms, 200ms, {}});
        failures += !cached.devices();
        host->held = true;
        cached.devices_changed();
        failures += !cached.devices();  // waits out the listing's limit once, and is left running
        for (auto _ : st) {
            const auto t0 = Clock::now();
            const auto listed = cached.devices();
            const auto took = Clock::now() - t0;
            failures += !listed || listed.value().size() != 1;
            st.SetIterationTime(std::chrono::duration<double>(took).count());
            t.add(took);
        }
        release.let_go();
        settle();
    }
    t.report(st, 100.0, failures);
}
BENCHMARK(BM_LastGoodListWhileTheListingHangs)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_AStuckQueryIsNotWaitedForAgain(benchmark::State& st) {
    std::size_t failures = 0;
    Times t;
    {
        Release release;
        BoundedQuery<int> query("the bench's check", "nothing is used meanwhile", 200ms);
        auto gate = release.future;
        failures += query.run([gate] {
            gate.wait();
            return 1;
        }).has_value();  // waits out its limit once, and is left running
        for (auto _ : st) {
            const auto t0 = Clock::now();
            failures += query.run([] { return 2; }).has_value();
            const auto took = Clock::now() - t0;
            st.SetIterationTime(std::chrono::duration<double>(took).count());
            t.add(took);
        }
    }
    settle();
    t.report(st, 250.0, failures);
}
BENCHMARK(BM_AStuckQueryIsNotWaitedForAgain)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_MidiRefusedWhileACallIsOut(benchmark::State& st) {
    std::size_t failures = 0;
    Times t;
    {
        Release release;
        auto gate = release.future;
        auto factory = velko_quibex::remote::bounded_midi_input_factory(
            [gate](const std::string&) -> std::variant<std::unique_ptr<velko_quibex::remote::MidiInput>, std::string> {
                gate.wait();
                return std::string("let go");
            },
            200ms);
        failures += !std::holds_alternative<std::string>(factory("bench"));  // waits out its limit once
        for (auto _ : st) {
            const auto t0 = Clock::now();
            const auto made = factory("bench");
            const auto took = Clock::now() - t0;
            failures += !std::holds_alternative<std::string>(made);
            st.SetIterationTime(std::chrono::duration<double>(took).count());
            t.add(took);
        }
    }
    settle();
    t.report(st, 100.0, failures);
}
BENCHMARK(BM_MidiRefusedWhileACallIsOut)->Iterations(2000)->UseManualTime()->Unit(benchmark::kMicrosecond);

// An open (arg 0) or a close (arg 1) of a device that never answers: the time until the call
// is given up, against its 200 ms limit.
void BM_AHangingOpenOrCloseIsGivenUp(benchmark::State& st) {
    const bool close = st.range(0) == 1;
    st.SetLabel(close ? "close" : "open");
    std::size_t failures = 0;
    Times t;
    for (auto _ : st) {
        auto gate = std::make_shared<NullGate>();
        NullDeviceScript script;
        script.name = "Speakers";
        (close ? script.close_gate : script.open_gate) = gate;
        NullHost host({script});
        SupervisionPolicy policy;
        policy.watch_thread = false;
        policy.open_wait = 200ms;
        policy.close_wait = 200ms;
        auto open = [&] {
            return SupervisedStream::build_output(host.default_output_device(), StreamConfig{2, 48000, std::nullopt},
                                                  SampleFormat::F32, [](StreamBuffer&) {}, nullptr, "Speakers", policy);
        };
        Clock::duration took{};
        if (close) {
            auto built = open();
            if (!built) {
                ++failures;
                continue;
            }
            auto stream = built.take();
            gate->hold();
            const auto t0 = Clock::now();
            stream.reset();
            took = Clock::now() - t0;
        } else {
            gate->hold();
            const auto t0 = Clock::now();
            failures += static_cast<bool>(open());
            took = Clock::now() - t0;
        }
        gate->release();
        st.SetIterationTime(std::chrono::duration<double>(took).count());
        t.add(took);
        settle();
    }
    t.report(st, 2000.0, failures);
}
BENCHMARK(BM_AHangingOpenOrCloseIsGivenUp)
    ->ArgName("close")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_ReleaseWhileTheWatchIsInACallThatHangs(benchmark::State& st) {
    std::size_t failures = 0;
    Times t;
    for (auto _ : st) {
        auto gate = std::make_shared<NullGate>();
        NullDeviceScript script;
        script.name = "Speakers";
        script.start_gate = gate;
        NullHost host({script});
        SupervisionPolicy policy;
        policy.check_interval = 10ms;
        policy.first_backoff = 10ms;
        policy.start_wait = 30s;  // still out when the stream is released
        auto built = SupervisedStream::build_output(host.default_output_device(), StreamConfig{2, 48000, std::nullopt},
                                                    SampleFormat::F32, [](StreamBuffer&) {}, nullptr, "Speakers", policy);
        if (!built) {
            ++failures;
            continue;
        }
        auto stream = built.take();
        failures += !stream->play().ok();
        gate->hold();
        NullHost::fail_stream(*host.last_open_output(), "server went away");
        for (const auto until = Clock::now() + 10s; gate->waiting() == 0 && Clock::now() < until;)
            std::this_thread::sleep_for(1ms);
        failures += gate->waiting() != 1;
        const auto t0 = Clock::now();
        stream.reset();
        const auto took = Clock::now() - t0;
        gate->release();
        st.SetIterationTime(std::chrono::duration<double>(took).count());
        t.add(took);
        settle();
    }
    t.report(st, 1000.0, failures);
}
BENCHMARK(BM_ReleaseWhileTheWatchIsInACallThatHangs)->Iterations(50)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
