#include "drevo_ltc/decoder.hpp"

#include <cmath>
#include <utility>

namespace drevo_ltc::decoder {

namespace {

using audio_decoder::LtcFrame;
using timecode::frames_per_day;
using timecode::info;

constexpr float kDefaultSampleRate = 48000.0f;
constexpr float kLtcBitsPerFrame = 80.0f;
// The band of frame rates the bit period may follow; wide enough for varispeed LTC, narrow
// enough that noise between takes cannot pull the period where real LTC no longer fits.
constexpr float kSlowestFps = 20.0f;
constexpr float kFastestFps = 130.0f;

float usable_sample_rate(float rate) {
    if (!std::isfinite(rate) || rate < 1000.0f || rate > 1.0e6f) return kDefaultSampleRate;
    return rate;
}

double seconds_between(LtcAudioDecoder::Instant from, LtcAudioDecoder::Instant to) {
    if (to <= from) return 0.0;
    return std::chrono::duration<double>(to - from).count();
}

// The two members of a 1000/1001 pair: the faster rate and the slower one.
struct RatePair {
    FrameRate fast;
    FrameRate slow;
};

std::optional<RatePair> pair_of(FrameRate rate) {
    switch (rate) {
        case FrameRate::Fps23_976:
        case FrameRate::Fps24: return RatePair{FrameRate::Fps24, FrameRate::Fps23_976};
        case FrameRate::Fps29_97Drop:
        case FrameRate::Fps29_97:
        case FrameRate::Fps30: return RatePair{FrameRate::Fps30, FrameRate::Fps29_97};
        case FrameRate::Fps48:
        case FrameRate::Fps47_952: return RatePair{FrameRate::Fps48, FrameRate::Fps47_952};
        case FrameRate::Fps60:
        case FrameRate::Fps59_94Drop:
        case FrameRate::Fps59_94: return RatePair{FrameRate::Fps60, FrameRate::Fps59_94};
        default: return std::nullopt;
    }
}

FrameRate rate_for_fps(float f) {
    if (f < 23.988f) return FrameRate::Fps23_976;
    if (f < 24.5f) return FrameRate::Fps24;
    if (f < 27.485f) return FrameRate::Fps25;
    if (f < 29.985f) return FrameRate::Fps29_97;
    if (f < 38.976f) return FrameRate::Fps30;
    if (f < 47.976f) return FrameRate::Fps47_952;
    if (f < 49.0f) return FrameRate::Fps48;
    if (f < 54.97f) return FrameRate::Fps50;
    if (f < 59.97f) return FrameRate::Fps59_94;
    if (f < 66.0f) return FrameRate::Fps60;
    if (f < 84.0f) return FrameRate::Fps72;
    if (f < 98.0f) return FrameRate::Fps96;
    if (f < 110.0f) return FrameRate::Fps100;
    return FrameRate::Fps120;
}

}  // namespace

LtcAudioDecoder::LtcAudioDecoder(float sample_rate)
    : sample_rate_(usable_sample_rate(sample_rate)),
      bits_(sample_rate_ / 30.0f / kLtcBitsPerFrame, sample_rate_ / kFastestFps / kLtcBitsPerFrame,
            sample_rate_ / kSlowestFps / kLtcBitsPerFrame) {
    output_.reserve(8);
}

void LtcAudioDecoder::process_samples(std::span<const float> samples, Instant now) {
    if (lock_ == LockState::Receiving && seconds_between(last_output_at_, now) >= kLossTimeoutSecs) {
        // The flywheel carries on from the last frame put out, so the count it gives is
        // where the source would be now.
        lock_ = LockState::Flywheel;
        flywheel_clock_ = last_output_at_;
        previous_output_.reset();
        clear_jump();
    }

    for (float s : samples) bits_.push_sample(s);

    auto& queued = bits_.frames();
    while (!queued.empty()) {
        LtcFrame frame = queued.front();
        queued.pop_front();
        handle_frame(frame, now);
    }

    if (lock_ == LockState::Flywheel) run_flywheel(now);
}

FrameRate LtcAudioDecoder::candidate_rate(const LtcFrame& frame) const {
    FrameRate candidate;
    if (auto pair = pair_of(rate_)) {
        const float slow_len = sample_rate_ / info(pair->slow).nominal;
        const float fast_len = sample_rate_ / info(pair->fast).nominal;
        const float mid = (slow_len + fast_len) / 2.0f;
        const float margin = 0.3f * (slow_len - fast_len) / 2.0f;
        if (rate_ == pair->fast) candidate = smoothed_frame_len_ > mid + margin ? pair->slow : rate_;
        else candidate = smoothed_frame_len_ < mid - margin ? pair->fast : pair->slow;
    } else {
        candidate = rate_for_fps(sample_rate_ / smoothed_frame_len_);
    }
    if (frame.drop_frame) {
        if (candidate == FrameRate::Fps29_97 || candidate == FrameRate::Fps30) candidate = FrameRate::Fps29_97Drop;
        else if (candidate == FrameRate::Fps60 || candidate == FrameRate::Fps59_94) candidate = FrameRate::Fps59_94Drop;
    }
    return candidate;
}

void LtcAudioDecoder::handle_frame(const LtcFrame& frame, Instant now) {
    // Rate detection from the frame's length in samples.
    const float expected_len = kLtcBitsPerFrame * bits_.bit_period();
    float measured = expected_len;
    if (frame.samples != 0) {
        const auto len = static_cast<float>(frame.samples);
        if (len >= 0.7f * expected_len && len <= 1.3f * expected_len) measured = len;
    }
    smoothed_frame_len_ =
        smoothed_frame_len_ == 0.0f ? measured : kSmoothing * measured + (1.0f - kSmoothing) * smoothed_frame_len_;

    const FrameRate before = rate_;
    const FrameRate candidate = candidate_rate(frame);
    if (candidate == rate_) {
        candidate_.reset();
    } else if (!rate_decided_) {
        rate_ = candidate;
        candidate_.reset();
    } else if (candidate_ && *candidate_ == candidate) {
        if (seconds_between(candidate_since_, now) >= kRateConfirmSecs) {
            rate_ = candidate;
            candidate_.reset();
        }
    } else {
        candidate_ = candidate;
        candidate_since_ = now;
    }
    rate_decided_ = true;

    if (rate_ == FrameRate::Fps29_97Drop || rate_ == FrameRate::Fps29_97)
        rate_ = frame.drop_frame ? FrameRate::Fps29_97Drop : FrameRate::Fps29_97;
    else if (rate_ == FrameRate::Fps59_94Drop || rate_ == FrameRate::Fps59_94)
        rate_ = frame.drop_frame ? FrameRate::Fps59_94Drop : FrameRate::Fps59_94;
    if (rate_ != before) {
        previous_output_.reset();
        clear_jump();
    }

    // Labels that do not exist at the rate are normalised through the frame count.
    const std::uint64_t day = frames_per_day(rate_);
    Timecode received{frame.drop_frame, frame.hours, frame.minutes, frame.seconds, frame.frames,
                      static_cast<std::uint8_t>(info(rate_).multiplier > 1 ? frame.subframe_index : 0)};
    Timecode normalised = Timecode::from_abs_frames(received.to_abs_frames(rate_) % day, rate_);
    normalised.drop_frame = frame.drop_frame;
    const std::uint64_t number = normalised.to_abs_frames(rate_) % day;

    // Continuity. A frame that does not follow the last one put out is either damaged or the
    // source moved. The count is kept through a damaged frame; the source's new time is taken
    // only once a second frame runs on from the first, after a gap (a short dropout, frames
    // lost) at once, in an unbroken stream after the five seconds a real jump must last.
    const auto step_from = [&](std::uint64_t from, std::uint64_t steps) {
        steps %= day;
        return frame.reverse ? (from + day - steps) % day : (from + steps) % day;
    };
    std::uint64_t output_number = number;
    bool substituted = false;
    if (previous_output_) {
        const std::uint64_t expected = step_from(*previous_output_, frame.slots);
        if (number == expected) {
            clear_jump();
        } else {
            const bool continues = last_unexpected_ && number == step_from(*last_unexpected_, frame.slots);
            if (!continues && !jump_since_) {
                jump_since_ = now;
                jump_after_gap_ = frame.after_gap;
            }
            if (frame.after_gap) jump_after_gap_ = true;
            if (continues && (jump_after_gap_ || seconds_between(*jump_since_, now) >= kJumpConfirmSecs)) {
                clear_jump();
            } else {
                last_unexpected_ = number;
                // After a gap the count would lag behind the source: nothing is put out until a
                // second frame confirms where the source is.
                if (jump_after_gap_) return;
                substituted = true;
                output_number = expected;
            }
        }
    } else {
        clear_jump();
    }

    previous_output_ = output_number;
    last_abs_frame_ = output_number;
    last_output_at_ = now;
    flywheel_clock_ = now;
    lock_ = LockState::Receiving;

    DecodedFrame out;
    out.timecode = substituted ? Timecode::from_abs_frames(output_number, rate_) : normalised;
    out.rate = rate_;
    out.kind = FrameKind::Decoded;
    out.substituted = substituted;
    out.reverse = frame.reverse;
    out.user_bits = frame.user_bits;
    out.colour_frame = frame.colour_frame;
    out.flag27 = frame.flag27;
    out.flag43 = frame.flag43;
    out.flag59 = frame.flag59;
    output_.push_back(out);
}

void LtcAudioDecoder::clear_jump() {
    jump_since_.reset();
    last_unexpected_.reset();
    jump_after_gap_ = false;
}

void LtcAudioDecoder::run_flywheel(Instant now) {
    const double period = 1.0 / static_cast<double>(info(rate_).nominal);
    const auto due = static_cast<std::uint64_t>(std::floor(seconds_between(flywheel_clock_, now) / period));
    if (due == 0) return;
    const std::uint64_t day = frames_per_day(rate_);
    const auto frame_time = [&](std::uint64_t frames) {
        return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period * static_cast<double>(frames)));
    };
    std::uint64_t emit = due;
    if (due > kMaxFlywheelFramesPerCall) {
        const std::uint64_t skipped = due - kMaxFlywheelFramesPerCall;
        last_abs_frame_ = (last_abs_frame_ + skipped % day) % day;
        emit = kMaxFlywheelFramesPerCall;
    }
    for (std::uint64_t i = 0; i < emit; ++i) {
        last_abs_frame_ = (last_abs_frame_ + 1) % day;
        DecodedFrame out;
        out.timecode = Timecode::from_abs_frames(last_abs_frame_, rate_);
        out.rate = rate_;
        out.kind = FrameKind::Flywheel;
        output_.push_back(out);
    }
    flywheel_clock_ += frame_time(due);
}

}  // namespace drevo_ltc::decoder
