// Reading and writing a large project record: every slot with editing data and an event
// chain, as a pack import or a save hash sees it.
#include <benchmark/benchmark.h>

#include "quibex_core/button/session_data.hpp"
#include "support/sample_project.hpp"

namespace {

using quibex_core::button::SessionData;
namespace json = quibex_json;

const SessionData& project() {
    // Built on the first call and then shared as const, so the read and write benchmarks all work
    // on the same project.
    static const SessionData p = quibex_test::sample_project(1000);
    return p;
}

void BM_WriteCompact(benchmark::State& state) {
    // Declared outside the loop because the text is destroyed at the end of each pass; the last
    // size is used for the whole run.
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = json::to_json(project());
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    // One text's size times the passes: 2,000,000 bytes over 50 passes counts as 100,000,000,
    // which the library divides by the measured time.
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes * state.iterations()));
}
BENCHMARK(BM_WriteCompact)->Unit(benchmark::kMillisecond);

void BM_WritePretty(benchmark::State& state) {
    for (auto _ : state) {
        std::string text = json::to_json(project(), json::Layout::Pretty);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(BM_WritePretty)->Unit(benchmark::kMillisecond);

void BM_ReadCompact(benchmark::State& state) {
    // Serialized before the loop, so that only reading is timed.
    const std::string text = json::to_json(project());
    for (auto _ : state) {
        SessionData s = json::from_json<SessionData>(text);
        benchmark::DoNotOptimize(s);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ReadCompact)->Unit(benchmark::kMillisecond);

void BM_ReadPretty(benchmark::State& state) {
    // Holds the same project as BM_ReadCompact, so the difference in time per pass comes from the
    // layout.
    const std::string text = json::to_json(project(), json::Layout::Pretty);
    for (auto _ : state) {
        SessionData s = json::from_json<SessionData>(text);
        benchmark::DoNotOptimize(s);
    }
}
BENCHMARK(BM_ReadPretty)->Unit(benchmark::kMillisecond);

}  // namespace
