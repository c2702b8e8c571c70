/*
 * Converts between timecode labels and absolute frame numbers within a day, driven by one constant
 * table of rates. Both directions fetch the rate's row through the same lookup, and the row's
 * base, multiplier and drop flag choose the arithmetic. Numbers count stream frames, so a label's
 * count is scaled by the multiplier and the sub-frame fills the places between labels.
 */
#include "drevo_ltc/timecode.hpp"

#include <array>

namespace drevo_ltc::timecode {

namespace {

constexpr std::uint32_t kDay24 = 24u * 3600u * 24u;
constexpr std::uint32_t kDay25 = 25u * 3600u * 24u;
constexpr std::uint32_t kDay30 = 30u * 3600u * 24u;
// 30 labels per second less two at the start of 54 of every 60 minutes.
constexpr std::uint32_t kDay30Drop = kDay30 - 2u * 54u * 24u;

// Rows are found by the numeric value of FrameRate, so their order must match the enumerators.
constexpr std::array<FrameRateInfo, kFrameRateCount> kRates{{
    {23.976024f, 24, 1, false, kDay24},
    {24.0f, 24, 1, false, kDay24},
    {25.0f, 25, 1, false, kDay25},
    {29.97f, 30, 1, true, kDay30Drop},
    {29.97f, 30, 1, false, kDay30},
    {30.0f, 30, 1, false, kDay30},
    {48.0f, 24, 2, false, kDay24},
    {47.952f, 24, 2, false, kDay24},
    {50.0f, 25, 2, false, kDay25},
    {60.0f, 30, 2, false, kDay30},
    {59.94f, 30, 2, true, kDay30Drop},
    {59.94f, 30, 2, false, kDay30},
    {72.0f, 24, 3, false, kDay24},
    {96.0f, 24, 4, false, kDay24},
    {100.0f, 25, 4, false, kDay25},
    {120.0f, 30, 4, false, kDay30},
    {120.0f, 30, 4, true, kDay30Drop},
    {120.0f, 24, 5, false, kDay24},
}};

// Drop-frame numbering: 17982 labels per ten minutes, 1798 in each minute but the tenth.
constexpr std::uint64_t kDropTenMinutes = 17982;
constexpr std::uint64_t kDropMinute = 1798;

}  // namespace

const FrameRateInfo& info(FrameRate rate) {
    auto index = static_cast<std::size_t>(rate);
    // A value outside the table reads the 25 fps row, so the index stays in bounds.
    if (index >= kRates.size()) index = static_cast<std::size_t>(FrameRate::Fps25);
    return kRates[index];
}

std::uint64_t frames_per_day(FrameRate rate) {
    const auto& r = info(rate);
    return std::uint64_t{r.multiplier} * r.base_frames_per_day;
}

bool frame_rate_from_index(std::uint8_t index, FrameRate& out) {
    if (index >= kFrameRateCount) return false;
    out = static_cast<FrameRate>(index);
    return true;
}

std::uint64_t Timecode::to_abs_frames(FrameRate rate) const {
    const auto& r = info(rate);
    const std::uint64_t h = hours, m = minutes, s = seconds, f = frames;
    std::uint64_t labels = 0;
    if (drop_frame && r.drop_frame) {
        const std::uint64_t total_minutes = h * 60 + m;
        // Never negative: each minute holds at least 1800 labels, of which at most 2 drop.
        labels = (total_minutes * 60 + s) * 30 + f - 2 * (total_minutes - total_minutes / 10);
    } else {
        // An unflagged label at a drop-frame rate also lands here, so 23:59:59:29 gives 2591999,
        // beyond that day's 2589408 labels; handle_frame reduces the result modulo the day.
        labels = (h * 3600 + m * 60 + s) * r.base + f;
    }
    return labels * r.multiplier + subframe;
}

Timecode Timecode::from_abs_frames(std::uint64_t frames, FrameRate rate) {
    const auto& r = info(rate);
    frames %= frames_per_day(rate);
    Timecode tc;
    tc.subframe = static_cast<std::uint8_t>(frames % r.multiplier);
    std::uint64_t labels = frames / r.multiplier;
    if (r.drop_frame) {
        // Put the skipped labels back, then split as plain 30-label counting.
        const std::uint64_t tens = labels / kDropTenMinutes;
        const std::uint64_t rest = labels % kDropTenMinutes;
        // Nine of every ten minutes skip two labels, hence 18.
        labels += 18 * tens;
        // The first minute of each ten keeps all 1800 labels, so the 2 is taken off before
        // dividing, and the test stops the unsigned subtraction from wrapping. Label count 1799
        // adds nothing and gives 00:00:59:29; 1800 adds 2 and gives 00:01:00:02.
        if (rest > 1) labels += 2 * ((rest - 2) / kDropMinute);
        tc.drop_frame = true;
    }
    const std::uint64_t base = r.base;
    tc.frames = static_cast<std::uint8_t>(labels % base);
    const std::uint64_t total_seconds = labels / base;
    tc.seconds = static_cast<std::uint8_t>(total_seconds % 60);
    tc.minutes = static_cast<std::uint8_t>((total_seconds / 60) % 60);
    tc.hours = static_cast<std::uint8_t>((total_seconds / 3600) % 24);
    return tc;
}

}  // namespace drevo_ltc::timecode
