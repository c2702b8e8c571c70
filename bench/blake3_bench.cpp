// BLAKE3 content hashing throughput: in memory over the 64 KiB blocks the file hash feeds,
// and through a file on disk as the media scan and the library copy read it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "quibex_core/media_scan/blake3.hpp"
#include "quibex_core/media_scan/media_scan.hpp"

namespace {

namespace ms = quibex_core::media_scan;

std::vector<std::uint8_t> bytes_of(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return v;
}

void BM_Blake3InMemory(benchmark::State& state) {
    const auto data = bytes_of(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        ms::Blake3 h;
        for (std::size_t at = 0; at < data.size(); at += 65536) {
            h.update(std::span(data).subspan(at, std::min<std::size_t>(65536, data.size() - at)));
        }
        benchmark::DoNotOptimize(h.finalize());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Blake3InMemory)->Arg(1024)->Arg(64 << 10)->Arg(16 << 20);

void BM_HashFileContents(benchmark::State& state) {
    const std::size_t n = 32 << 20;  // a few minutes of CD-quality audio
    const auto path = std::filesystem::temp_directory_path() / ("quibex-bench-hash-" + std::to_string(::getpid()));
    {
        const auto data = bytes_of(n);
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
    }
    for (auto _ : state) benchmark::DoNotOptimize(ms::hash_file_contents(path));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(n));
    std::filesystem::remove(path);
}
BENCHMARK(BM_HashFileContents)->Unit(benchmark::kMillisecond);

}  // namespace
