// Pack export and import against the tools on the same data: export beside `zstd -3`, import
// beside `bsdtar -xf`, each with its resident growth. The audio is made once in the temporary
// folder (QUIBEX_PACK_BENCH_MB megabytes, 1024 by default) and reused by later runs.
//
// Every side starts from the same state, set up untimed: its earlier output removed, the file
// system's dirty pages written out (so nobody pays for the writeback of the run before), and
// its input read once (warm in the page cache). `zstd -3` runs as the tool runs by default,
// with one compression thread beside its reading and writing; `--single-thread` is measured
// too, for the comparison with everything on one thread.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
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
    const fs::path part = folder() / "audio.part";
    std::ofstream out(part, std::ios::binary);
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
    out.close();
    fs::rename(part, p);
    return p;
}

// Untimed set-up before every measured run: the outputs of earlier runs removed, the file
// system's dirty pages written to the disk, and `input` read once so that it is warm.
void settle(const std::vector<fs::path>& outputs, const fs::path& input) {
    for (const auto& o : outputs) fs::remove_all(o);
    const int dir = ::open(folder().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::syncfs(dir);
        ::close(dir);
    }
    const int fd = ::open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<char> buf(1 << 20);
    while (::read(fd, buf.data(), buf.size()) > 0) {
    }
    ::close(fd);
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

// Processor seconds (user and system) of this process's threads and of the tools it waited
// for: on a shared machine the work done says more than the wall time alone.
double cpu_seconds() {
    double total = 0;
    for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
        rusage u{};
        ::getrusage(who, &u);
        total += static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
                 static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
    }
    return total;
}

// Times one measured run's processor seconds into `spent`.
class CpuSpan {
public:
    explicit CpuSpan(double& spent) : spent_(spent), start_(cpu_seconds()) {}
    ~CpuSpan() { spent_ += cpu_seconds() - start_; }

private:
    double& spent_;
    double start_;
};

void report(benchmark::State& state, bench_memory::RssWatch& watch, double cpu) {
    state.counters["MB_per_s"] = benchmark::Counter(static_cast<double>(bench_mb()) * state.iterations(),
                                                    benchmark::Counter::kIsRate);
    state.counters["rss_growth_mb"] = watch.growth_mb();
    state.counters["all_cpu_s"] = cpu / static_cast<double>(state.iterations());
}

void BM_PackExport(benchmark::State& state) {
    const auto c = config();
    const fs::path out = folder() / "export.qpack";
    double cpu = 0;
    bench_memory::RssWatch watch;
    for (auto _ : state) {
        state.PauseTiming();
        settle({out}, audio());
        state.ResumeTiming();
        CpuSpan span(cpu);
        qp::export_pack(c, out);
    }
    report(state, watch, cpu);
}

void zstd_tool(benchmark::State& state, const std::string& options) {
    const fs::path out = folder() / "bench.zst";
    const std::string cmd = "zstd -3 " + options + " -q -f -o '" + out.string() + "' '" + audio().string() + "'";
    double cpu = 0;
    bench_memory::RssWatch watch;
    for (auto _ : state) {
        state.PauseTiming();
        settle({out}, audio());
        state.ResumeTiming();
        CpuSpan span(cpu);
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("zstd failed");
    }
    report(state, watch, cpu);
}

void BM_Zstd3Tool(benchmark::State& state) { zstd_tool(state, ""); }
void BM_Zstd3SingleThreadTool(benchmark::State& state) { zstd_tool(state, "--single-thread"); }

void BM_PackImport(benchmark::State& state) {
    const fs::path archive = pack();
    std::atomic<std::uint8_t> progress{0};
    double cpu = 0;
    bench_memory::RssWatch watch;
    for (auto _ : state) {
        state.PauseTiming();
        settle({folder() / "imported"}, archive);
        state.ResumeTiming();
        CpuSpan span(cpu);
        // Kept, as the import command keeps it once the project is stored: a dropped result
        // would remove the files again inside the timing.
        auto imported = qp::import_pack_with_progress(archive, folder() / "imported", progress);
        imported.folder.commit();
        imported.folder.keep();
    }
    report(state, watch, cpu);
}

void BM_BsdtarExtract(benchmark::State& state) {
    const fs::path archive = pack();
    const fs::path out = folder() / "bsdtar";
    const std::string cmd = "bsdtar -xf '" + archive.string() + "' -C '" + out.string() + "'";
    double cpu = 0;
    bench_memory::RssWatch watch;
    for (auto _ : state) {
        state.PauseTiming();
        settle({out}, archive);
        fs::create_directories(out);
        state.ResumeTiming();
        CpuSpan span(cpu);
        if (std::system(cmd.c_str()) != 0) state.SkipWithError("bsdtar failed");
    }
    report(state, watch, cpu);
}

}  // namespace

BENCHMARK(BM_PackExport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Zstd3Tool)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Zstd3SingleThreadTool)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PackImport)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_BsdtarExtract)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
