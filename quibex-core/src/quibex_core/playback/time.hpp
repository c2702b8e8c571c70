#pragma once

// Time in playback: integer nanoseconds on the monotonic clock; seconds only at the edges.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

namespace quibex_core::playback {

using Duration = std::chrono::nanoseconds;
using Instant = std::chrono::steady_clock::time_point;

// The clock the playing instances read; tests replace it to drive time by hand.
struct PlaybackClock {
    static Instant now() { return source ? source() : std::chrono::steady_clock::now(); }
    static inline std::function<Instant()> source;
};

// Seconds to a time span at the nearest nanosecond (ties to even); negative and NaN give 0,
// values beyond the range saturate.
inline Duration duration_from_secs(double secs) {
    if (!(secs > 0.0)) return Duration::zero();
    const double ns = std::nearbyint(secs * 1e9);
    if (ns >= 9.2e18) return Duration(std::numeric_limits<int64_t>::max());
    return Duration(static_cast<int64_t>(ns));
}

inline double duration_secs(Duration d) { return static_cast<double>(d.count()) / 1e9; }

// Seconds as a 32-bit float, whole seconds plus nanoseconds / 10^9.
inline float duration_secs_f32(Duration d) {
    const int64_t n = d.count();
    return static_cast<float>(static_cast<double>(n / 1'000'000'000) + static_cast<double>(n % 1'000'000'000) / 1e9);
}

// Elapsed time since `t`, 0 when the clock reads earlier.
inline Duration since(Instant now, Instant t) { return now > t ? std::chrono::duration_cast<Duration>(now - t) : Duration::zero(); }

// Whole frames of `rate` in a span, to the nearest frame.
inline uint64_t frames_in(Duration d, uint32_t rate) {
    if (d.count() <= 0) return 0;
    const long double f = static_cast<long double>(d.count()) * rate / 1e9L;
    return static_cast<uint64_t>(std::llround(f));
}

inline Duration frames_to_duration(uint64_t frames, uint32_t rate) {
    if (rate == 0) return Duration::zero();
    const long double ns = static_cast<long double>(frames) * 1e9L / rate;
    if (ns >= 9.2e18L) return Duration(std::numeric_limits<int64_t>::max());
    return Duration(static_cast<int64_t>(std::llround(ns)));
}

}  // namespace quibex_core::playback
