/*
 * Implements the playback chain by pulling: a stage's read asks the source it owns for samples,
 * then limits, scales, repeats or converts them and returns the number written. Samples are
 * interleaved, and most positions are counted in frames, one sample per channel. A short count
 * travels up the chain as the end signal, so a stage that returns one early cuts off whatever is
 * behind it. FormatConverter closes the chain by applying the weights from channel_matrix and then
 * resampling, so the sample rate that Speed reports becomes audible there. Read positions live in
 * the stages and carry over from one block to the next.
 */
#include "quibex_core/playback/source.hpp"

#include <soxr.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace quibex_core::playback {

// ---- TakeDuration

TakeDuration::TakeDuration(SourcePtr inner, Duration duration)
    : inner_(std::move(inner)), duration_(duration), frames_left_(frames_in(duration, inner_->sample_rate())) {}

// An inner source of unknown length reports the limit, although it may end sooner.
std::optional<Duration> TakeDuration::total_duration() const {
    auto inner = inner_->total_duration();
    if (inner && *inner < duration_) return inner;
    return duration_;
}

std::optional<size_t> TakeDuration::current_span_len() const {
    const size_t left = static_cast<size_t>(frames_left_) * inner_->channels();
    auto inner = inner_->current_span_len();
    return inner ? std::min(*inner, left) : left;
}

size_t TakeDuration::read(float* out, size_t samples) {
    const size_t ch = inner_->channels();
    // Rounds down to whole frames before applying the limit: 7 stereo samples asked with 2 frames
    // left gives min(3, 2) * 2 = 4 samples.
    const size_t want = std::min<uint64_t>(samples / ch, frames_left_) * ch;
    if (want == 0) return 0;
    const size_t got = inner_->read(out, want);
    frames_left_ -= got / ch;
    // A short read means the inner source has ended. Clearing the remainder makes later calls
    // return 0 without reading it again.
    if (got < want) frames_left_ = 0;
    return got;
}

// ---- FadeIn

FadeIn::FadeIn(SourcePtr inner, Duration fade)
    : inner_(std::move(inner)), fade_frames_(frames_in(fade, inner_->sample_rate())) {}

size_t FadeIn::read(float* out, size_t samples) {
    const size_t got = inner_->read(out, samples);
    const size_t ch = inner_->channels();
    // frame_ persists between calls, so the ramp continues across blocks. With fade_frames_ = 4
    // the gains are 0, 0.25, 0.5 and 0.75, and later frames pass unchanged. A zero-length fade
    // never enters the loop, so nothing is divided by zero.
    for (size_t i = 0; i < got && frame_ < fade_frames_; i += ch, ++frame_) {
        const float f = static_cast<float>(static_cast<double>(frame_) / static_cast<double>(fade_frames_));
        for (size_t c = 0; c < ch && i + c < got; ++c) out[i + c] *= f;
    }
    return got;
}

// ---- Amplify

size_t Amplify::read(float* out, size_t samples) {
    const size_t got = inner_->read(out, samples);
    for (size_t i = 0; i < got; ++i) out[i] *= gain_;
    return got;
}

// ---- Speed

uint32_t Speed::sample_rate() const {
    const double r = std::trunc(static_cast<double>(inner_->sample_rate()) * static_cast<double>(factor_));
    // Written as a negated comparison so that NaN is caught along with zero and negative results.
    if (!(r >= 1.0)) return 1;
    // Keeps the value inside uint32_t, because converting an out-of-range double to an integer is
    // undefined.
    if (r > 4.0e9) return 4'000'000'000u;
    return static_cast<uint32_t>(r);
}

std::optional<Duration> Speed::total_duration() const {
    auto inner = inner_->total_duration();
    if (!inner) return std::nullopt;
    // At factor 2, ten seconds of media last five seconds.
    return duration_from_secs(duration_secs(*inner) / static_cast<double>(factor_));
}

// The requested time is on the played timeline, so it is scaled back to media time: 5 s at factor
// 2 seeks the inner source to 10 s.
bool Speed::try_seek(Duration d) { return inner_->try_seek(duration_from_secs(duration_secs(d) * factor_)); }

// ---- RepeatForever

RepeatForever::RepeatForever(SourcePtr inner)
    : inner_(std::move(inner)), channels_(inner_->channels()), rate_(inner_->sample_rate()),
      mask_(inner_->channel_mask()) {}

size_t RepeatForever::read(float* out, size_t samples) {
    size_t done = 0;
    while (done < samples) {
        if (!replaying_) {
            const size_t got = inner_->read(out + done, samples - done);
            // The whole first pass is kept, so memory grows with the length of the inner source.
            kept_.insert(kept_.end(), out + done, out + done + got);
            done += got;
            if (done < samples) {
                replaying_ = true;
                // The inner source is released as soon as it ends. The format getters keep working
                // because the constructor copied their values.
                inner_.reset();
                if (kept_.empty()) {  // nothing to repeat: silence without end
                    std::fill(out + done, out + samples, 0.0f);
                    return samples;
                }
            }
        } else {
            // Copies no further than the end of the kept samples, then wraps. With 10 kept, pos_
            // at 8 and 5 wanted, it copies 2, returns to 0 and copies 3 on the next turn of the
            // loop.
            const size_t n = std::min(samples - done, kept_.size() - pos_);
            std::memcpy(out + done, kept_.data() + pos_, n * sizeof(float));
            done += n;
            pos_ = (pos_ + n) % kept_.size();
        }
    }
    return done;
}

// ---- SamplesSource

std::optional<Duration> SamplesSource::total_duration() const {
    // The lower bound of 1 avoids dividing by zero when the channel count is 0.
    return frames_to_duration(samples_.size() / std::max<size_t>(channels_, 1), rate_);
}

size_t SamplesSource::read(float* out, size_t samples) {
    const size_t n = std::min(samples, samples_.size() - pos_);
    std::memcpy(out, samples_.data() + pos_, n * sizeof(float));
    pos_ += n;
    return n;
}

bool SamplesSource::try_seek(Duration d) {
    // Multiplying whole frames by the channel count keeps pos_ on a frame boundary: 0.5 s of 48
    // kHz stereo is 24000 * 2 = 48000. A time past the end is clamped, and the next read returns
    // 0.
    pos_ = std::min<size_t>(frames_in(d, rate_) * channels_, samples_.size());
    return true;
}

// ---- Channel mixing

uint64_t default_channel_mask(uint16_t channels) {
    using namespace speaker;
    constexpr uint64_t kStereo = kFrontLeft | kFrontRight;
    // Each mask must have exactly as many bits set as there are channels, since speakers_of hands
    // out one bit per channel.
    switch (channels) {
        case 1: return kFrontCentre;
        case 2: return kStereo;
        case 3: return kStereo | kFrontCentre;
        case 4: return kStereo | kBackLeft | kBackRight;
        case 5: return kStereo | kFrontCentre | kBackLeft | kBackRight;
        case 6: return kStereo | kFrontCentre | kLowFrequency | kBackLeft | kBackRight;
        case 7: return kStereo | kFrontCentre | kLowFrequency | kBackCentre | kSideLeft | kSideRight;
        case 8: return kStereo | kFrontCentre | kLowFrequency | kBackLeft | kBackRight | kSideLeft | kSideRight;
        default: return 0;
    }
}

namespace {

// The speaker of each channel, or 0 for every channel when they are not known.
std::vector<uint64_t> speakers_of(uint16_t channels, uint64_t mask) {
    // A mask with the wrong number of bits cannot name one speaker per channel, so the default
    // layout replaces it. This also covers a mask of 0.
    if (static_cast<unsigned>(std::popcount(mask)) != channels) mask = default_channel_mask(channels);
    std::vector<uint64_t> out(channels, 0);
    // Channels take the set bits in ascending order: four channels with mask 0x33 become 0x1, 0x2,
    // 0x10 and 0x20.
    for (size_t c = 0; c < channels && mask; ++c) {
        out[c] = mask & (~mask + 1);  // lowest set bit
        mask &= mask - 1;
    }
    return out;
}

}  // namespace

// Fills the matrix one input channel (column) at a time. Weights are not normalised, so an output
// row can sum above 1: for 5.1 to stereo, front left gets 1 + 0.7071 + 0.7071 from front left,
// centre and back left.
std::vector<float> channel_matrix(uint16_t in_channels, uint64_t in_mask, uint16_t out_channels) {
    using namespace speaker;
    constexpr float kMinus3dB = 0.70710678f;  // 1/√2
    constexpr float kMinus6dB = 0.5f;
    const size_t ic = in_channels, oc = out_channels;
    std::vector<float> m(oc * ic, 0.0f);
    const auto in = speakers_of(in_channels, in_mask);
    const auto out = speakers_of(out_channels, 0);
    auto index_of = [&](uint64_t spk) -> std::optional<size_t> {
        for (size_t o = 0; o < oc; ++o)
            if (out[o] == spk) return o;
        return std::nullopt;
    };
    for (size_t i = 0; i < ic; ++i) {
        const uint64_t spk = in[i];
        // Unknown speakers on either side: channel n plays on output channel n.
        if (spk == 0 || (oc > 0 && out[0] == 0)) {
            // Input channels beyond the output count keep an all-zero column and are not heard.
            // Testing out[0] alone is enough because speakers_of fills either every entry or none.
            if (i < oc) m[i * ic + i] = 1.0f;
            continue;
        }
        auto add = [&](uint64_t to, float w) {
            if (auto o = index_of(to)) m[*o * ic + i] += w;
        };
        auto has = [&](uint64_t s) { return index_of(s).has_value(); };
        if (has(spk)) {
            add(spk, 1.0f);
            continue;
        }
        const bool left =
            spk & (kFrontLeft | kFrontLeftOfCentre | kTopFrontLeft | kBackLeft | kSideLeft | kTopBackLeft);
        const bool right =
            spk & (kFrontRight | kFrontRightOfCentre | kTopFrontRight | kBackRight | kSideRight | kTopBackRight);
        const bool surround = spk & (kBackLeft | kSideLeft | kTopBackLeft | kBackRight | kSideRight | kTopBackRight);
        const uint64_t front = left ? kFrontLeft : kFrontRight;
        // Reached only when the output has no low-frequency speaker, as a direct match was handled
        // above.
        if (spk == kLowFrequency) {
            continue;  // left out of every downmix
        } else if ((left || right) && surround) {
            // Tries the other surround of the same side first: side left of a 7.1 source joins
            // back left on a 5.1 output at full level.
            const uint64_t back = left ? kBackLeft : kBackRight, side = left ? kSideLeft : kSideRight;
            if (spk != back && has(back)) add(back, 1.0f);
            else if (spk != side && has(side)) add(side, 1.0f);
            else if (has(front)) add(front, kMinus3dB);
            else add(kFrontCentre, kMinus6dB);
        } else if (left || right) {
            if (has(front)) add(front, 1.0f);
            else add(kFrontCentre, kMinus3dB);
        } else if (spk & (kBackCentre | kTopBackCentre)) {
            // Two shares at 0.7071 keep the total power, since 0.5 + 0.5 = 1.
            if (has(kBackLeft) && has(kBackRight)) add(kBackLeft, kMinus3dB), add(kBackRight, kMinus3dB);
            else if (has(kSideLeft) && has(kSideRight)) add(kSideLeft, kMinus3dB), add(kSideRight, kMinus3dB);
            else if (has(kFrontLeft) && has(kFrontRight)) add(kFrontLeft, kMinus6dB), add(kFrontRight, kMinus6dB);
            else add(kFrontCentre, kMinus3dB);
        } else {  // front centre, top centre, top front centre
            if (has(kFrontCentre)) add(kFrontCentre, 1.0f);
            else add(kFrontLeft, kMinus3dB), add(kFrontRight, kMinus3dB);
        }
    }
    return m;
}

// ---- FormatConverter

namespace {
constexpr size_t kConvertFrames = 1024;
}

FormatConverter::FormatConverter(SourcePtr inner, uint16_t channels, uint32_t rate)
    : inner_(std::move(inner)), in_channels_(inner_->channels()), in_rate_(inner_->sample_rate()),
      out_channels_(channels), out_rate_(rate) {
    in_buf_.resize(kConvertFrames * in_channels_);
    mapped_.resize(kConvertFrames * out_channels_);
    matrix_ = channel_matrix(in_channels_, inner_->channel_mask(), out_channels_);
    // Equal channel counts are not enough for a plain copy. Four channels with mask 0xF going to
    // quad must fold the centre into the fronts, whereas a side pair lands exactly on the back
    // pair and still counts as identity.
    identity_ = in_channels_ == out_channels_;
    for (size_t o = 0; identity_ && o < out_channels_; ++o)
        for (size_t i = 0; i < in_channels_; ++i)
            if (matrix_[o * in_channels_ + i] != (o == i ? 1.0f : 0.0f)) identity_ = false;
    if (in_rate_ != out_rate_) {
        soxr_error_t err = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        // Created for out_channels_ because the frames it receives have already been through
        // map_channels.
        soxr_ = soxr_create(in_rate_, out_rate_, out_channels_, &err, &io, &q, nullptr);
        if (err) soxr_ = nullptr;
    }
}

FormatConverter::~FormatConverter() {
    if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

void FormatConverter::map_channels(const float* in, size_t frames, float* out) const {
    const size_t ic = in_channels_, oc = out_channels_;
    if (identity_) {
        std::memcpy(out, in, frames * ic * sizeof(float));
        return;
    }
    for (size_t f = 0; f < frames; ++f) {
        const float* src = in + f * ic;
        float* dst = out + f * oc;
        for (size_t o = 0; o < oc; ++o) {
            const float* row = matrix_.data() + o * ic;
            float acc = 0.0f;
            // Skipping zero weights also stops an infinite or NaN sample in an unrouted channel
            // from spoiling the sum.
            for (size_t i = 0; i < ic; ++i)
                if (row[i] != 0.0f) acc += row[i] * src[i];
            dst[o] = acc;
        }
    }
}

size_t FormatConverter::read(float* out, size_t samples) {
    const size_t oc = out_channels_;
    size_t done_frames = 0;
    const size_t want_frames = samples / oc;
    if (!soxr_) {
        while (done_frames < want_frames && !inner_done_) {
            const size_t n = std::min(kConvertFrames, want_frames - done_frames);
            const size_t got = inner_->read(in_buf_.data(), n * in_channels_) / in_channels_;
            map_channels(in_buf_.data(), got, out + done_frames * oc);
            done_frames += got;
            if (got < n) inner_done_ = true;
        }
        return done_frames * oc;
    }
    auto* s = static_cast<soxr_t>(soxr_);
    while (done_frames < want_frames && !flushed_) {
        // Refills only once the resampler has taken every mapped frame, because a refill
        // overwrites mapped_ from its start. If 600 of 1024 frames are consumed, the other 424
        // wait here, even across calls.
        if (pending_left_ == 0 && !inner_done_) {
            const size_t got = inner_->read(in_buf_.data(), kConvertFrames * in_channels_) / in_channels_;
            if (got < kConvertFrames) inner_done_ = true;
            map_channels(in_buf_.data(), got, mapped_.data());
            pending_pos_ = 0;
            pending_left_ = got;
        }
        size_t consumed = 0, produced = 0;
        // A final partial block is fed as normal input first, and draining starts only when
        // nothing is pending.
        const bool draining = pending_left_ == 0 && inner_done_;
        // A null input tells the converter the stream has ended, so it releases its tail.
        soxr_process(s, draining ? nullptr : mapped_.data() + pending_pos_ * oc, draining ? 0 : pending_left_,
                     &consumed, out + done_frames * oc, want_frames - done_frames, &produced);
        pending_pos_ += consumed;
        pending_left_ -= consumed;
        done_frames += produced;
        // The tail may need several calls when the output space is small, so only an empty drain
        // marks the end.
        if (draining && produced == 0) flushed_ = true;
    }
    return done_frames * oc;
}

// A matching source comes back unwrapped. Any Speed stage must already be in place: 44100 Hz at
// 1.5 reports 66150 Hz, and converting that to 44100 Hz uses three input frames for every two
// played.
SourcePtr convert_for_output(SourcePtr source, uint16_t channels, uint32_t rate) {
    if (source->channels() == channels && source->sample_rate() == rate) return source;
    return std::make_unique<FormatConverter>(std::move(source), channels, rate);
}

bool needs_speed_stage(float speed) {
    return std::isfinite(speed) && std::fabs(speed - 1.0f) > 1.1920929e-7f;
}

SourcePtr with_varispeed(SourcePtr source, float speed) {
    if (needs_speed_stage(speed)) return std::make_unique<Speed>(std::move(source), speed);
    return source;
}

}  // namespace quibex_core::playback
