// Pack export and import against the tools on the same data: export beside `zstd -3`, import
// beside `bsdtar -xf`, each with its resident growth. The audio is made once in the temporary
// folder (QUIBEX_PACK_BENCH_MB megabytes, 1024 by default) and reused by later runs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench_memory.hpp"
#include "quibex_core/pack/pack.hpp"

namespace {

namespace fs = std::filesystem;
namespace qp = quibex_core::pack;

std::uint64_t bench_mb() {
    const char* v = std::getenv("QUIBEX_PACK_BENCH_MB");
    const long n = v ? std::atol(v) : 1024;
    return n > 0 ? static_cast<std::uint64_t>(n) : 1024;
}

fs::path folder() {
    static const fs::path dir = [] {
        fs::path d = fs::temp_directory_path() / "quibex-pack-bench";
        fs::create_directories(d);
        return d;
    }();
    return dir;
}

// Stereo 16-bit music-like audio (two tones and a little noise), so zstd works as on real WAVs.
fs::path audio() {
    const fs::path p = folder() / ("bench-" + std::to_string(bench_mb()) + "mb.wav");
    if (fs::exists(p)) return p;
    std::ofstream out(p, std::ios::binary);
    std::vector<std::int16_t> block(1 << 20);
    std::uint32_t seed = 1;
    std::uint64_t frame = 0;
    const std::uint64_t total = bench_mb() << 20;
    for (std::uint64_t written = 0; written < total; written += block.size() * 2) {
        for (std::size_t i = 0; i < block.size(); i += 2, ++frame) {
            seed = seed * 1664525u + 1013904223u;
            const double t = static_cast<double>(frame) / 48000.0;
            const double s = 0.4 * std::sin(2 * M_PI * 220 * t) + 0.2 * std::sin(2 * M_PI * 331 * t) +
                             0.05 * (static_cast<double>(seed >> 16) / 65536.0 - 0.5);
            block[i] = block[i + 1] = static_cast<std::int16_t>(s * 32767);
        }
        out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 2));
    }
    return p;
}

qp::PackConfig config() {
    qp::PackConfig c;
    quibex_core::button::ButtonData b;
    b.file_path = audio();
    c.buttons.push_back(b);
    return c;
}

// The pack the import benchmarks read: exported once per run and flushed to the disk, so that
// writing it back does not fall into whichever measurement comes next.
fs::path pack() {
    static const fs::path p = [] {
        const fs::path out = folder() / "bench.qpack";
        qp::export_pack(config(), out);
        const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ::fdatasync(fd);
            ::close(fd);
        }
        return out;
    }();
    return p;
}

void report(benchmark::State& state, bench_memory::RssWatch& watch) {
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bench_mb()) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    state.counters["rss_growth_mb"] = watch.growth_mb();
}

void BM_PackExport(benchmark::State& state) {
    const auto c = config();
    bench_memory::RssWatch watch;
    for (auto _ : state) qp::export_pack(c, folder() / "bench.qpack");
    report(state, watch);
}

void BM_Zstd3Tool(benchmark::State& state) {
    const std::string cmd = "zstd -3 -q -f -o '" + (folder() / "bench.zst").string() + "' '" + audio().string() + "'";
    bench_memory::RssWatch watch;
    for (auto _ : state)
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("zstd failed");
    report(state, watch);
}

void BM_PackImport(benchmark::State& state) {
    const fs::path archive = pack();
    std::atomic<std::uint8_t> progress{0};
    bench_memory::RssWatch watch;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(folder() / "imported");
        state.ResumeTiming();
        qp::import_pack_with_progress(archive, folder() / "imported", progress);
    }
    report(state, watch);
}

void BM_BsdtarExtract(benchmark::State& state) {
    const fs::path archive = pack();
    const fs::path out = folder() / "bsdtar";
    const std::string cmd = "bsdtar -xf '" + archive.string() + "' -C '" + out.string() + "'";
    bench_memory::RssWatch watch;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(out);
        fs::create_directories(out);
        state.ResumeTiming();
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("bsdtar failed");
    }
    report(state, watch);
}

}  // namespace

BENCHMARK(BM_PackExport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Zstd3Tool)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PackImport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BsdtarExtract)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
