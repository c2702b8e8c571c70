#include "stem_splitter_core/core/dsp.hpp"

#include <fftw3.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace stem_splitter_core::core::dsp {

namespace {

// Frames transformed together before the bin-major block is written or read.
constexpr std::size_t kTile = 16;
static_assert(kFrames % kTile == 0);
// Spectra in a tile start on 64-byte boundaries: the plans were made for aligned arrays, and
// FFTW's vector code needs the same alignment on the arrays it is given.
constexpr std::size_t kStride = (kFftSize / 2 + 1 + 7) / 8 * 8;

// FFTW's planner is not thread-safe; executing a finished plan on new arrays is.
std::mutex& planner_mutex() {
    static std::mutex m;
    return m;
}

struct FloatBuf {
    float* p;
    explicit FloatBuf(std::size_t n) : p(fftwf_alloc_real(n)) {}
    ~FloatBuf() { fftwf_free(p); }
    FloatBuf(const FloatBuf&) = delete;
    FloatBuf& operator=(const FloatBuf&) = delete;
};
struct ComplexBuf {
    fftwf_complex* p;
    explicit ComplexBuf(std::size_t n) : p(fftwf_alloc_complex(n)) {}
    ~ComplexBuf() { fftwf_free(p); }
    ComplexBuf(const ComplexBuf&) = delete;
    ComplexBuf& operator=(const ComplexBuf&) = delete;
};

// The working arrays of one transform. Made once and handed from call to call (and from thread
// to thread) through a pool: fresh arrays of this size would be zero-filled and faulted in anew
// for every chunk, which costs about as much as the transforms themselves.
struct Scratch {
    FloatBuf frame{kFftSize};
    ComplexBuf tile{kTile * kStride};
    std::vector<float> ring = std::vector<float>(kFftSize);
    // Cleared once: a partial tile turns (but does not write) the spectra past its end.
    Scratch() { std::fill_n(&tile.p[0][0], 2 * kTile * kStride, 0.0f); }
};

class ScratchPool {
public:
    std::unique_ptr<Scratch> take() {
        {
            std::lock_guard lock(m_);
            if (!free_.empty()) {
                auto s = std::move(free_.back());
                free_.pop_back();
                return s;
            }
        }
        return std::make_unique<Scratch>();
    }
    void give(std::unique_ptr<Scratch> s) {
        std::lock_guard lock(m_);
        free_.push_back(std::move(s));
    }

private:
    std::mutex m_;
    std::vector<std::unique_ptr<Scratch>> free_;
};

ScratchPool& scratch_pool() {
    static ScratchPool* pool = new ScratchPool();  // never destroyed, like the plan cache
    return *pool;
}

// A scratch taken from the pool for one scope.
class ScratchLease {
public:
    ScratchLease() : s_(scratch_pool().take()) {}
    ~ScratchLease() { scratch_pool().give(std::move(s_)); }
    Scratch* operator->() const { return s_.get(); }

private:
    std::unique_ptr<Scratch> s_;
};

}  // namespace

std::vector<float> hann_window(std::size_t n) {
    if (n <= 1) return {1.0f};
    std::vector<float> w(n);
    const double denom = static_cast<double>(n - 1);
    for (std::size_t i = 0; i < n; ++i)
        w[i] = static_cast<float>(0.5 - 0.5 * std::cos(2.0 * M_PI * static_cast<double>(i) / denom));
    return w;
}

FftCacheEntry::~FftCacheEntry() {
    std::lock_guard lock(planner_mutex());
    if (forward) fftwf_destroy_plan(static_cast<fftwf_plan>(forward));
    if (inverse) fftwf_destroy_plan(static_cast<fftwf_plan>(inverse));
}

std::shared_ptr<const FftCacheEntry> FftCache::get_or_create(std::size_t n) {
    {
        std::shared_lock lock(mutex_);
        auto it = entries_.find(n);
        if (it != entries_.end()) return it->second;
    }
    std::unique_lock lock(mutex_);
    auto it = entries_.find(n);
    if (it != entries_.end()) return it->second;
    auto e = std::make_shared<FftCacheEntry>();
    e->n = n;
    e->window = hann_window(n);
    {
        // Plans are made on aligned scratch arrays and executed later on the callers' own
        // arrays of the same alignment (every buffer comes from FFTW's allocator).
        std::lock_guard plan_lock(planner_mutex());
        FloatBuf real(n);
        ComplexBuf spec(n / 2 + 1);
        e->forward = fftwf_plan_dft_r2c_1d(static_cast<int>(n), real.p, spec.p, FFTW_ESTIMATE);
        e->inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(n), spec.p, real.p, FFTW_ESTIMATE);
    }
    entries_.emplace(n, e);
    return e;
}

FftCache& fft_cache() {
    // Never destroyed: transforms may still run on other threads while the process exits.
    static FftCache* cache = new FftCache();
    return *cache;
}

std::vector<float> stft_cac_stereo(std::span<const float> left, std::span<const float> right) {
    if (left.size() != kChunk || right.size() != kChunk) return {};
    std::vector<float> out(kBlock);
    stft_cac_stereo_into(left, right, out);
    return out;
}

namespace {

// 16 floats: one cache line, eight complex values, or one value of sixteen frames.
using Vec = float __attribute__((vector_size(64)));
using Lanes = int __attribute__((vector_size(64)));

[[gnu::always_inline]] inline void load(Vec& v, const float* p) { __builtin_memcpy(&v, p, sizeof v); }
[[gnu::always_inline]] inline void store(float* p, const Vec& v) { __builtin_memcpy(p, &v, sizeof v); }

// Shuffles that swap bit B of the row index with bit B of the column index between a row whose
// bit B is clear (first) and the row with it set (second). Four of them transpose 16 x 16.
constexpr Lanes kLowRow[4] = {
    {0, 16, 2, 18, 4, 20, 6, 22, 8, 24, 10, 26, 12, 28, 14, 30},
    {0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12, 13, 28, 29},
    {0, 1, 2, 3, 16, 17, 18, 19, 8, 9, 10, 11, 24, 25, 26, 27},
    {0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18, 19, 20, 21, 22, 23}};
constexpr Lanes kHighRow[4] = {
    {1, 17, 3, 19, 5, 21, 7, 23, 9, 25, 11, 27, 13, 29, 15, 31},
    {2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26, 27, 14, 15, 30, 31},
    {4, 5, 6, 7, 20, 21, 22, 23, 12, 13, 14, 15, 28, 29, 30, 31},
    {8, 9, 10, 11, 12, 13, 14, 15, 24, 25, 26, 27, 28, 29, 30, 31}};

template <int B>
[[gnu::always_inline]] inline void swap_index_bit(Vec (&r)[16]) {
#pragma GCC unroll 16
    for (int i = 0; i < 16; ++i) {
        if (i & (1 << B)) continue;
        const Vec a = r[i], b = r[i | (1 << B)];
        r[i] = __builtin_shuffle(a, b, kLowRow[B]);
        r[i | (1 << B)] = __builtin_shuffle(a, b, kHighRow[B]);
    }
}

// In registers: element j of row k becomes element k of row j.
[[gnu::always_inline]] inline void transpose16(Vec (&r)[16]) {
    swap_index_bit<0>(r);
    swap_index_bit<1>(r);
    swap_index_bit<2>(r);
    swap_index_bit<3>(r);
}

// Bins moved per transpose: eight complex values are the sixteen floats of one row.
constexpr std::size_t kBinStep = 8;
static_assert(kTile == 16 && kBins % kBinStep == 0);

// Bins f to f + 7 of a tile of sixteen spectra (frame-major, kStride apart), turned: v[2b] is
// the real part of bin f + b in the sixteen frames, v[2b + 1] its imaginary part.
[[gnu::always_inline]] inline void turn_out(const float* tile_f, std::size_t f, Vec (&v)[kTile]) {
    for (std::size_t k = 0; k < kTile; ++k) load(v[k], tile_f + 2 * (k * kStride + f));
    transpose16(v);
}

// A whole tile written with streaming stores, where the processor has them in 64-byte form and
// the tile's rows start on cache lines: the block is written once and read much later (by the
// model), so its lines are neither read for ownership first nor kept in cache.
__attribute__((target("avx512f"))) void turn_out_streaming(const float* tile_f, float* re, float* im, std::size_t t0) {
    for (std::size_t f = 0; f < kBins; f += kBinStep) {
        Vec v[kTile];
        turn_out(tile_f, f, v);
        for (std::size_t b = 0; b < kBinStep; ++b) {
            _mm512_stream_ps(re + (f + b) * kFrames + t0, reinterpret_cast<__m512>(v[2 * b]));
            _mm512_stream_ps(im + (f + b) * kFrames + t0, reinterpret_cast<__m512>(v[2 * b + 1]));
        }
    }
}

}  // namespace

// The windowing and layout loops run in the widest vector unit the processor has.
__attribute__((target_clones("avx512f", "avx2", "default")))
bool stft_cac_stereo_into(std::span<const float> left, std::span<const float> right, std::span<float> out) {
    if (left.size() != kChunk || right.size() != kChunk || out.size() != kBlock) return false;
    static const bool can_stream = __builtin_cpu_supports("avx512f");
    auto entry = fft_cache().get_or_create(kFftSize);
    auto plan = static_cast<fftwf_plan>(entry->forward);
    const float* w = entry->window.data();
    ScratchLease scratch;
    float* frame = scratch->frame.p;
    fftwf_complex* tile = scratch->tile.p;
    const float* tile_f = reinterpret_cast<const float*>(tile);
    // Frames are transformed a tile at a time and written out bin by bin, so the bin-major
    // layout is filled in runs of whole cache lines rather than one float per line; the
    // turn from frame-major to bin-major is done sixteen by sixteen in registers. Tiles start
    // where the block's rows cross a cache line (every row starts at the same place in its
    // line: a row is a whole number of lines), so only the first and last tile of a row are
    // partial and every full tile writes whole lines.
    static_assert(kFrames * sizeof(float) % 64 == 0);
    const std::size_t phase = reinterpret_cast<std::uintptr_t>(out.data()) / sizeof(float) % kTile;
    const std::span<const float> channels[2] = {left, right};
    for (int c = 0; c < 2; ++c) {
        const float* x = channels[c].data();
        float* re = out.data() + (2 * c) * kBins * kFrames;
        float* im = out.data() + (2 * c + 1) * kBins * kFrames;
        for (std::size_t t0 = 0, t1; t0 < kFrames; t0 = t1) {
            t1 = std::min(kFrames, t0 + kTile - (t0 + phase) % kTile);
            const std::size_t count = t1 - t0;
            const bool stream = can_stream && count == kTile;
            for (std::size_t k = 0; k < count; ++k) {
                // Frame t starts kPad samples before t * kHop: the signal is read as if padded
                // with zeros on both sides, without copying it into a padded array.
                const std::ptrdiff_t start =
                    static_cast<std::ptrdiff_t>((t0 + k) * kHop) - static_cast<std::ptrdiff_t>(kPad);
                if (start >= 0 && static_cast<std::size_t>(start) + kFftSize <= kChunk) {
                    const float* src = x + start;
                    for (std::size_t i = 0; i < kFftSize; ++i) frame[i] = src[i] * w[i];
                } else {
                    for (std::size_t i = 0; i < kFftSize; ++i) {
                        const std::ptrdiff_t j = start + static_cast<std::ptrdiff_t>(i);
                        frame[i] = j >= 0 && j < static_cast<std::ptrdiff_t>(kChunk) ? x[j] * w[i] : 0.0f;
                    }
                }
                fftwf_execute_dft_r2c(plan, frame, tile + k * kStride);
                if (stream) continue;
                // Without streaming stores, the block lines this tile will write, a sixteenth
                // per transform: fetched while the transforms compute rather than missing all
                // at once when written.
                for (std::size_t f = k * (kBins / kTile); f < (k + 1) * (kBins / kTile); ++f) {
                    __builtin_prefetch(re + f * kFrames + t0, 1);
                    __builtin_prefetch(im + f * kFrames + t0, 1);
                }
            }
            if (stream) {
                turn_out_streaming(tile_f, re, im, t0);
                continue;
            }
            // The spectra past `count` in a partial tile are turned too (they are left from
            // earlier tiles) but not written.
            for (std::size_t f = 0; f < kBins; f += kBinStep) {
                Vec v[kTile];
                turn_out(tile_f, f, v);
                for (std::size_t b = 0; b < kBinStep; ++b) {
                    float* r = re + (f + b) * kFrames + t0;
                    float* m = im + (f + b) * kFrames + t0;
                    if (count == kTile) {
                        store(r, v[2 * b]);
                        store(m, v[2 * b + 1]);
                    } else {
                        __builtin_memcpy(r, &v[2 * b], count * sizeof(float));
                        __builtin_memcpy(m, &v[2 * b + 1], count * sizeof(float));
                    }
                }
            }
        }
    }
    // Streaming stores are not ordered with later stores; the block must be complete before
    // another thread reads it.
    if (can_stream) _mm_sfence();
    return true;
}

namespace {

// 1 / (sum of squared windows) at each padded position for `frames` frames, where that sum
// exceeds 1e-10 (else 1: the position is left as it is). The same for every chunk.
const std::vector<float>& inverse_window_sums(std::size_t frames) {
    static std::mutex m;
    static std::map<std::size_t, std::vector<float>> cache;
    std::lock_guard lock(m);
    auto it = cache.find(frames);
    if (it != cache.end()) return it->second;
    const auto w = hann_window(kFftSize);
    std::vector<float> sum(kPadded, 0.0f);
    for (std::size_t t = 0; t < frames; ++t) {
        const std::size_t start = t * kHop;
        const std::size_t end = std::min(kFftSize, kPadded - start);
        for (std::size_t n = 0; n < end; ++n) sum[start + n] += w[n] * w[n];
    }
    for (auto& v : sum) v = v > 1e-10f ? 1.0f / v : 1.0f;
    return cache.emplace(frames, std::move(sum)).first->second;
}

// The window with the inverse transform's 1/n folded in.
const std::vector<float>& synthesis_window() {
    static const std::vector<float> ws = [] {
        auto w = hann_window(kFftSize);
        for (auto& v : w) v /= static_cast<float>(kFftSize);
        return w;
    }();
    return ws;
}

static_assert(kFftSize % kHop == 0 && kPad % kHop == 0);
constexpr std::size_t kRingBlocks = kFftSize / kHop;

__attribute__((target_clones("avx512f", "avx2", "default")))
void istft_one(std::span<const float> block, std::size_t bins, std::size_t frames,
               std::pair<std::vector<float>, std::vector<float>>& out) {
    auto entry = fft_cache().get_or_create(kFftSize);
    auto plan = static_cast<fftwf_plan>(entry->inverse);
    const float* norm = inverse_window_sums(frames).data();
    const float* ws = synthesis_window().data();
    constexpr std::size_t kHalf = kFftSize / 2 + 1;
    ScratchLease scratch;
    fftwf_complex* tile = scratch->tile.p;
    float* tile_f = reinterpret_cast<float*>(tile);
    float* frame = scratch->frame.p;
    float* ring = scratch->ring.data();
    std::vector<float>* results[2] = {&out.first, &out.second};
    for (int c = 0; c < 2; ++c) {
        const float* re = block.data() + (2 * c) * bins * frames;
        const float* im = block.data() + (2 * c + 1) * bins * frames;
        std::vector<float>& result = *results[c];
        result.resize(kChunk);
        float* dst = result.data();
        // Overlap-add through a ring of kHop-sample blocks: frame t covers blocks t to t + 3 of
        // the padded signal, and block t is complete once frame t is added, so it is normalised
        // and written out at once; the ring stays in the first-level cache.
        // A block that all four of its frames reach sums the same four squared-window terms in
        // the same order as block 3, so its normalisation is read from there (kept in cache)
        // rather than from a chunk-long table.
        // Block q is written from its partial sum `data` plus, when given, the last frame's
        // part `y` windowed by `wy`.
        auto emit = [&](std::size_t q, const float* data, const float* y, const float* wy) {
            const std::size_t lo = std::max(q * kHop, kPad), hi = std::min((q + 1) * kHop, kPad + kChunk);
            if (lo >= hi) return;
            const float* nq = q >= kRingBlocks - 1 && q < frames ? norm + (kRingBlocks - 1) * kHop : norm + q * kHop;
            const std::size_t a = lo - q * kHop, b = hi - q * kHop;
            float* d = dst + (q * kHop - kPad);  // dst index of the block's first sample
            if (y) {
                for (std::size_t n = a; n < b; ++n) d[n] = (data[n] + y[n] * wy[n]) * nq[n];
            } else {
                for (std::size_t n = a; n < b; ++n) d[n] = data[n] * nq[n];
            }
        };
        std::fill(ring, ring + kFftSize, 0.0f);
        // Tiles start where the block's rows cross a cache line, as in the forward transform,
        // when every row starts at the same place in its line.
        const bool phase_follows = frames % kTile == 0;
        const std::size_t phase = phase_follows ? reinterpret_cast<std::uintptr_t>(block.data()) / sizeof(float) % kTile : 0;
        for (std::size_t t0 = 0, t1; t0 < frames; t0 = t1) {
            t1 = std::min(frames, t0 + kTile - (t0 + phase) % kTile);
            const std::size_t count = t1 - t0;
            // The half spectra of a tile of frames, read bin by bin: the bins given, the rest
            // (the Nyquist bin included) zero, bin 0 without its imaginary part. The other half
            // is the conjugate mirror, which the real inverse implies.
            std::size_t f = 0;
            for (; f + kBinStep <= bins; f += kBinStep) {
                Vec v[kTile];
                for (std::size_t b = 0; b < kBinStep; ++b) {
                    const float* r = re + (f + b) * frames + t0;
                    const float* m = im + (f + b) * frames + t0;
                    if (count == kTile) {
                        load(v[2 * b], r);
                        load(v[2 * b + 1], m);
                    } else {
                        v[2 * b] = v[2 * b + 1] = Vec{};
                        __builtin_memcpy(&v[2 * b], r, count * sizeof(float));
                        __builtin_memcpy(&v[2 * b + 1], m, count * sizeof(float));
                    }
                }
                transpose16(v);
                for (std::size_t k = 0; k < count; ++k) store(tile_f + 2 * (k * kStride + f), v[k]);
            }
            for (; f < bins; ++f) {
                const float* rr = re + f * frames + t0;
                const float* ii = im + f * frames + t0;
                for (std::size_t k = 0; k < count; ++k) {
                    fftwf_complex& z = tile[k * kStride + f];
                    z[0] = rr[k];
                    z[1] = ii[k];
                }
            }
            for (std::size_t k = 0; k < count; ++k) {
                tile[k * kStride][1] = 0.0f;
                for (std::size_t g = bins; g < kHalf; ++g) tile[k * kStride + g][0] = tile[k * kStride + g][1] = 0.0f;
            }
            for (std::size_t k = 0; k < count; ++k) {
                const std::size_t t = t0 + k;
                fftwf_execute_dft_c2r(plan, tile + k * kStride, frame);
                // The next tile's block lines (its first and last frame in each row), a
                // sixteenth per transform: fetched while the transforms compute rather than
                // missing all at once when read.
                if (t1 < frames) {
                    const std::size_t per = (bins + kTile - 1) / kTile;
                    const std::size_t last = std::min(t1 + kTile, frames) - 1;
                    for (std::size_t g = k * per, e = std::min(bins, (k + 1) * per); g < e; ++g) {
                        __builtin_prefetch(re + g * frames + t1);
                        __builtin_prefetch(im + g * frames + t1);
                        if (phase_follows) continue;  // the tile's row is one line
                        __builtin_prefetch(re + g * frames + last);
                        __builtin_prefetch(im + g * frames + last);
                    }
                }
                // Block t gets its last frame and is written out; its ring slot then serves block
                // t + 4, first reached by frame t + 1 as its last block: set there, so it needs
                // no clearing here.
                emit(t, ring + (t % kRingBlocks) * kHop, frame, ws);
                for (std::size_t j = 1; j + 1 < kRingBlocks; ++j) {
                    float* r = ring + ((t + j) % kRingBlocks) * kHop;
                    const float* y = frame + j * kHop;
                    const float* wj = ws + j * kHop;
                    for (std::size_t n = 0; n < kHop; ++n) r[n] += y[n] * wj[n];
                }
                // The last block has no earlier frame in it: set, not added.
                {
                    constexpr std::size_t j = kRingBlocks - 1;
                    float* r = ring + ((t + j) % kRingBlocks) * kHop;
                    const float* y = frame + j * kHop;
                    const float* wj = ws + j * kHop;
                    for (std::size_t n = 0; n < kHop; ++n) r[n] = y[n] * wj[n];
                }
            }
        }
        // The blocks the last frames reached are complete now; past them the signal is silent.
        const std::size_t last = (kPad + kChunk + kHop - 1) / kHop;
        for (std::size_t q = frames; q < last; ++q) {
            if (q < frames + kRingBlocks - 1) {
                emit(q, ring + (q % kRingBlocks) * kHop, nullptr, nullptr);
            } else {
                const std::size_t lo = std::max(q * kHop, kPad), hi = std::min((q + 1) * kHop, kPad + kChunk);
                std::fill(dst + (lo - kPad), dst + (hi - kPad), 0.0f);
            }
        }
    }
}

}  // namespace

std::vector<std::pair<std::vector<float>, std::vector<float>>> istft_cac_stereo_parallel(
    std::span<const std::span<const float>> blocks, std::size_t bins, std::size_t frames) {
    std::vector<std::pair<std::vector<float>, std::vector<float>>> out;
    istft_cac_stereo_parallel_into(blocks, bins, frames, out);
    return out;
}

bool istft_cac_stereo_parallel_into(std::span<const std::span<const float>> blocks, std::size_t bins,
                                    std::size_t frames, std::vector<std::pair<std::vector<float>, std::vector<float>>>& out) {
    if (bins > kBins || frames > kFrames) {
        out.clear();
        return false;
    }
    for (const auto& b : blocks)
        if (b.size() != 4 * bins * frames) {
            out.clear();
            return false;
        }
    out.resize(blocks.size());
    const std::size_t workers =
        std::min<std::size_t>(blocks.size(), std::max(1u, std::thread::hardware_concurrency()));
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < blocks.size();) istft_one(blocks[i], bins, frames, out[i]);
    };
    {
        std::vector<std::jthread> pool;
        for (std::size_t k = 1; k < workers; ++k) pool.emplace_back(work);
        work();
    }
    return true;
}

}  // namespace stem_splitter_core::core::dsp
