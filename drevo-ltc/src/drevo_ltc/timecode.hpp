#pragma once

// Timecode values, the frame-rate table and the conversions between a timecode label and an
// absolute frame number counted from 00:00:00:00.

#include <cstdint>

namespace drevo_ltc::timecode {

// The rates a timecode stream can run at. A high rate carries several stream frames per
// base-rate label; the extra ones are told apart by the sub-frame.
enum class FrameRate : std::uint8_t {
    Fps23_976 = 0,
    Fps24 = 1,
    Fps25 = 2,
    Fps29_97Drop = 3,
    Fps29_97 = 4,
    Fps30 = 5,
    Fps48 = 6,
    Fps47_952 = 7,
    Fps50 = 8,
    Fps60 = 9,
    Fps59_94Drop = 10,
    Fps59_94 = 11,
    Fps72 = 12,
    Fps96 = 13,
    Fps100 = 14,
    Fps120 = 15,
    Fps120Drop = 16,
    Fps120Film = 17,
};

inline constexpr std::uint8_t kFrameRateCount = 18;

struct FrameRateInfo {
    float nominal;             // stream frames per second
    std::uint8_t base;         // frame labels per second in the timecode fields
    std::uint8_t multiplier;   // stream frames per label
    bool drop_frame;           // labels 00 and 01 skipped at most minute starts
    std::uint32_t base_frames_per_day;
};

const FrameRateInfo& info(FrameRate rate);
inline float nominal_rate(FrameRate rate) { return info(rate).nominal; }
inline std::uint8_t base_rate(FrameRate rate) { return info(rate).base; }
inline std::uint8_t multiplier(FrameRate rate) { return info(rate).multiplier; }
inline bool is_drop_frame(FrameRate rate) { return info(rate).drop_frame; }
// The length of a day in absolute frames of the rate.
std::uint64_t frames_per_day(FrameRate rate);
// The rate with the given table index; indexes past the table give none.
bool frame_rate_from_index(std::uint8_t index, FrameRate& out);

struct Timecode {
    bool drop_frame = false;
    std::uint8_t hours = 0;
    std::uint8_t minutes = 0;
    std::uint8_t seconds = 0;
    std::uint8_t frames = 0;    // at the base rate
    std::uint8_t subframe = 0;  // 0 .. multiplier - 1

    bool operator==(const Timecode&) const = default;

    // The absolute frame number of this label at the rate. A label set with the drop-frame
    // flag is counted with drop-frame numbering when the rate has it; otherwise every label
    // counts. Values outside their usual ranges are counted as they stand.
    std::uint64_t to_abs_frames(FrameRate rate) const;

    // The label of an absolute frame number; numbers of a day or more are reduced to one day.
    // Drop-frame rates give drop-frame labels (flag set).
    static Timecode from_abs_frames(std::uint64_t frames, FrameRate rate);
};

}  // namespace drevo_ltc::timecode
