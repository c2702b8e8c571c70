// The audit viewer's question on a log at the retention ceiling of 100 000 entries: the first
// window with no filter (opening), with a kind filter, and with a search text (a keystroke).
// The goal is well under 200 ms for each.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "velko_quibex/commands/audit_commands.hpp"

namespace {

namespace qa = quibex_core::audit;
namespace cmd = velko_quibex::commands;

const std::vector<qa::AuditLogEntry>& big_log() {
    static const std::vector<qa::AuditLogEntry> log = [] {
        std::vector<qa::AuditLogEntry> out;
        out.reserve(100000);
        for (std::uint64_t i = 0; i < 100000; ++i) {
            qa::AuditLogEntry e;
            e.timestamp_unix_ms = 1'700'000'000'000ull + i * 250;
            e.kind = i % 3 ? qa::AuditEventKind::ClipStart : qa::AuditEventKind::ClipStop;
            e.source = i % 5 ? "ui" : "midi";
            e.message = "clip started";
            e.clip_ref = "ID:" + std::to_string(i % 100);
            e.button_name = "Jingle " + std::to_string(i % 100);
            e.cart = std::string(1, static_cast<char>('A' + i % 6));
            if (i % 7 == 0) e.gang_names = {"Openers"};
            out.push_back(std::move(e));
        }
        return out;
    }();
    return log;
}

void run(benchmark::State& state, cmd::AuditFilter filter) {
    const auto& log = big_log();
    for (auto _ : state) {
        auto v = cmd::audit_view(log, filter, 0, 200);
        benchmark::DoNotOptimize(v);
    }
}

void BM_AuditViewOpen(benchmark::State& s) { run(s, {}); }
void BM_AuditViewKind(benchmark::State& s) { run(s, {"clip_stop", "all", "", ""}); }
void BM_AuditViewSearch(benchmark::State& s) { run(s, {"all", "all", "b", "jingle 42"}); }

}  // namespace

BENCHMARK(BM_AuditViewOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuditViewKind)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuditViewSearch)->Unit(benchmark::kMillisecond);
