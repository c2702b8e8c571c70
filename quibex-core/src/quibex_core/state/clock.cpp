/*
 * Reads the machine's clocks for the show, and keeps a hand-moved clock whose instant, Unix time
 * and time of day share one mutex. Each reading locks on its own, so two readings can straddle a
 * change. That clock can also feed the playback clock until its guard is destroyed.
 */
#include "quibex_core/state/clock.hpp"

#include <ctime>

namespace quibex_core::state {

std::uint64_t SystemClock::unix_ms() const {
    const auto d = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    // A negative count cast to unsigned would turn into a huge time.
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

LocalTimeOfDay SystemClock::local_time_of_day() const {
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    const auto since_epoch = now.time_since_epoch();
    auto sub = std::chrono::duration_cast<std::chrono::nanoseconds>(
        since_epoch - std::chrono::duration_cast<std::chrono::seconds>(since_epoch));
    // The cast truncates towards zero, so an instant before the epoch leaves a negative remainder:
    // -0.3 s becomes 0.7 s.
    if (sub.count() < 0) sub += std::chrono::seconds(1);
    return LocalTimeOfDay{static_cast<std::uint32_t>(tm.tm_hour), static_cast<std::uint32_t>(tm.tm_min),
                          static_cast<std::uint32_t>(tm.tm_sec), static_cast<std::uint32_t>(sub.count())};
}

// Starts well away from the steady clock's epoch so that instants "before" the first one
// (debounce maps, cooldowns) stay representable.
ManualClock::ManualClock() : now_(Instant(std::chrono::hours(24))), unix_ms_(1'700'000'000'000ULL) {
    local_ = LocalTimeOfDay{12, 0, 0, 0};
}

Instant ManualClock::now() const {
    std::lock_guard lock(mutex_);
    return now_;
}

std::uint64_t ManualClock::unix_ms() const {
    std::lock_guard lock(mutex_);
    return unix_ms_;
}

LocalTimeOfDay ManualClock::local_time_of_day() const {
    std::lock_guard lock(mutex_);
    return local_;
}

// Moves the instant and Unix time together, the latter by whole milliseconds (1.5 ms adds 1); the
// time of day stays as set.
void ManualClock::advance(std::chrono::nanoseconds d) {
    std::lock_guard lock(mutex_);
    now_ += d;
    unix_ms_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void ManualClock::set_unix_ms(std::uint64_t ms) {
    std::lock_guard lock(mutex_);
    unix_ms_ = ms;
}

void ManualClock::set_local_time_of_day(LocalTimeOfDay t) {
    std::lock_guard lock(mutex_);
    local_ = t;
}

ManualClock::PlaybackClockGuard::~PlaybackClockGuard() { playback::PlaybackClock::source = nullptr; }

std::unique_ptr<ManualClock::PlaybackClockGuard> ManualClock::drive_playback_clock() const {
    // The source holds a bare pointer to this clock, which must outlive the guard.
    playback::PlaybackClock::source = [this] { return now(); };
    return std::make_unique<PlaybackClockGuard>();
}

}  // namespace quibex_core::state
