#pragma once

// The front end of the LTC decoder: mono samples in, timecode frames out. It follows the
// frame rate, keeps the count continuous across single bad frames and runs on by itself
// (flywheel) through a dropout until frames are decoded again.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "drevo_ltc/audio_decoder.hpp"
#include "drevo_ltc/timecode.hpp"

namespace drevo_ltc::decoder {

using audio_decoder::SyncState;
using timecode::FrameRate;
using timecode::Timecode;

enum class FrameKind : std::uint8_t { Decoded, Flywheel };
enum class LockState : std::uint8_t { Idle, Receiving, Flywheel };

struct DecodedFrame {
    Timecode timecode;
    FrameRate rate = FrameRate::Fps25;
    FrameKind kind = FrameKind::Decoded;
    bool substituted = false;  // the expected timecode replaced the received one
    bool reverse = false;
    std::array<std::uint8_t, 8> user_bits{};
    bool colour_frame = false;
    bool flag27 = false;
    bool flag43 = false;
    bool flag59 = false;
};

class LtcAudioDecoder {
public:
    using Clock = std::chrono::steady_clock;
    using Instant = Clock::time_point;

    static constexpr double kLossTimeoutSecs = 0.5;
    static constexpr double kRateConfirmSecs = 5.0;
    static constexpr double kJumpConfirmSecs = 5.0;
    static constexpr float kSmoothing = 0.1f;
    // A flywheel that was not run for a long while catches up without listing every frame.
    static constexpr std::uint64_t kMaxFlywheelFramesPerCall = 240;

    // `sample_rate` in Hz; a value that is not a usable audio rate is taken as 48000.
    explicit LtcAudioDecoder(float sample_rate);

    // One block of mono samples (free of DC, scaled) and the current monotonic time; the
    // resulting frames are appended to output().
    void process_samples(std::span<const float> samples, Instant now);

    std::vector<DecodedFrame>& output() { return output_; }
    std::vector<DecodedFrame> take_output() { return std::exchange(output_, {}); }

    SyncState sync_state() const { return bits_.sync_state(); }
    float bit_period() const { return bits_.bit_period(); }
    float sample_rate() const { return sample_rate_; }
    FrameRate current_rate() const { return rate_; }
    LockState lock_state() const { return lock_; }

private:
    void handle_frame(const audio_decoder::LtcFrame& frame, Instant now);
    FrameRate candidate_rate(const audio_decoder::LtcFrame& frame) const;
    void run_flywheel(Instant now);
    void clear_jump();

    float sample_rate_;
    audio_decoder::AudioLtcDecoder bits_;
    FrameRate rate_ = FrameRate::Fps25;
    bool rate_decided_ = false;
    std::optional<FrameRate> candidate_;
    Instant candidate_since_{};
    float smoothed_frame_len_ = 0.0f;
    LockState lock_ = LockState::Idle;
    std::uint64_t last_abs_frame_ = 0;
    std::optional<std::uint64_t> previous_output_;
    std::optional<Instant> jump_since_;
    // The last frame that did not follow the count, and whether its run began after a gap.
    std::optional<std::uint64_t> last_unexpected_;
    bool jump_after_gap_ = false;
    Instant last_output_at_{};
    Instant flywheel_clock_{};
    std::vector<DecodedFrame> output_;
};

}  // namespace drevo_ltc::decoder
