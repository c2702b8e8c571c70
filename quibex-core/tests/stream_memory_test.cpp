// The whole-file jobs (waveform peaks, the decode summary, loudness, import conversion) hold
// one decoded block at a time: the heap they use while working on a long file stays far below
// the size of its decoded samples.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "audio_fixtures.hpp"
#include "quibex_core/import_conversion.hpp"
#include "quibex_core/peak_cache.hpp"
#include "quibex_core/stream_measure.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's allocator interface (g++ ships the runtime without its headers).
extern "C" {
size_t __sanitizer_get_allocated_size(const volatile void* p);
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
}
#define QUIBEX_HEAP_HOOKS 1
#endif

namespace {

using audio_fixtures::TempDir;

#if QUIBEX_HEAP_HOOKS
// The sanitizer's allocator reports every allocation and release of the process, FFmpeg's
// included; while measuring, the bytes held since the start are summed and their peak kept.
std::atomic<bool> g_measuring{false};
std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_peak{0};

void on_alloc(const volatile void*, size_t size) {
    if (!g_measuring.load(std::memory_order_relaxed)) return;
    const int64_t now = g_held.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t peak = g_peak.load();
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}
void on_free(const volatile void* p) {
    if (!g_measuring.load(std::memory_order_relaxed)) return;
    g_held.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(p)));
}

int64_t peak_heap_bytes(const std::function<void()>& job) {
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(on_alloc, on_free) != 0;
    if (!installed) return -1;
    g_held = 0;
    g_peak = 0;
    g_measuring = true;
    job();
    g_measuring = false;
    return g_peak.load();
}
#endif

TEST(StreamMemory, LongFileJobsHoldOneBlockAtATime) {
#if !QUIBEX_HEAP_HOOKS
    GTEST_SKIP() << "heap measurement needs the sanitizer build";
#else
    // Ten minutes of 16-bit mono at 8 kHz: 9.6 MB of file, 19.2 MB as decoded floats.
    TempDir dir;
    const std::string path = dir.file("long.wav");
    {
        const size_t frames = 8000 * 600;
        std::vector<int16_t> pcm(frames);
        for (size_t i = 0; i < frames; ++i) pcm[i] = static_cast<int16_t>(static_cast<int>((i * 37) % 20000) - 10000);
        audio_fixtures::write_wav_i16(path, 1, 8000, pcm);
    }
    constexpr int64_t kBound = 4 << 20;  // a fifth of the decoded samples
    std::atomic<std::uint8_t> progress{0};
    const struct {
        const char* job;
        std::function<bool()> run;
    } jobs[] = {
        {"waveform", [&] { return quibex_core::peak_cache::waveform_job(path, 65536).ok(); }},
        {"decode summary", [&] { return quibex_core::stream_measure::summarize_file(path).ok(); }},
        {"loudness", [&] { return quibex_core::stream_measure::measure_file_loudness(path).ok(); }},
        {"import conversion",
         [&] { return quibex_core::import_conversion::convert_import(path, dir.file("data"), "Show", progress).ok(); }},
    };
    for (const auto& j : jobs) {
        bool ok = false;
        const int64_t peak = peak_heap_bytes([&] { ok = j.run(); });
        ASSERT_GE(peak, 0) << "the allocator hooks could not be installed";
        EXPECT_TRUE(ok) << j.job;
        EXPECT_LT(peak, kBound) << j.job << " held " << peak << " bytes at once";
    }
#endif
}

}  // namespace
