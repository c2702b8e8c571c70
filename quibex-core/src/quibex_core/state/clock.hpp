#pragma once

// The show's sense of time: monotonic instants for fades, debounce and cooldowns, Unix time
// for audit entries, and the local time of day for the timecode clock. Injected so tests can
// drive every time-dependent behaviour by hand.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "quibex_core/playback/time.hpp"

namespace quibex_core::state {

using Instant = playback::Instant;

// Local wall-clock time of day.
struct LocalTimeOfDay {
    std::uint32_t hours = 0;
    std::uint32_t minutes = 0;
    std::uint32_t seconds = 0;
    std::uint32_t nanoseconds = 0;
};

class Clock {
public:
    virtual ~Clock() = default;
    virtual Instant now() const = 0;
    // Milliseconds since the Unix epoch; 0 for a clock that reads earlier.
    virtual std::uint64_t unix_ms() const = 0;
    virtual LocalTimeOfDay local_time_of_day() const = 0;
};

// The real clocks.
class SystemClock final : public Clock {
public:
    Instant now() const override { return std::chrono::steady_clock::now(); }
    std::uint64_t unix_ms() const override;
    LocalTimeOfDay local_time_of_day() const override;
};

// A clock that moves only when told to. Thread-safe, so a test can move it while an action
// thread reads it.
class ManualClock final : public Clock {
public:
    ManualClock();
    Instant now() const override;
    std::uint64_t unix_ms() const override;
    LocalTimeOfDay local_time_of_day() const override;

    void advance(std::chrono::nanoseconds d);
    void advance_ms(std::int64_t ms) { advance(std::chrono::milliseconds(ms)); }
    void set_unix_ms(std::uint64_t ms);
    void set_local_time_of_day(LocalTimeOfDay t);

    // Makes the playing instances' clock (playback::PlaybackClock) read this clock, and gives
    // it back to the steady clock on destruction of the returned guard.
    struct PlaybackClockGuard {
        ~PlaybackClockGuard();
    };
    [[nodiscard]] std::unique_ptr<PlaybackClockGuard> drive_playback_clock() const;

private:
    mutable std::mutex mutex_;
    Instant now_;
    std::uint64_t unix_ms_;
    LocalTimeOfDay local_{};
};

}  // namespace quibex_core::state
