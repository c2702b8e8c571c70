#include "quibex_core/playback/source.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace quibex_core::playback {

// ---- TakeDuration

TakeDuration::TakeDuration(SourcePtr inner, Duration duration)
    : inner_(std::move(inner)), duration_(duration), frames_left_(frames_in(duration, inner_->sample_rate())) {}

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
    const size_t want = std::min<uint64_t>(samples / ch, frames_left_) * ch;
    if (want == 0) return 0;
    const size_t got = inner_->read(out, want);
    frames_left_ -= got / ch;
    if (got < want) frames_left_ = 0;
    return got;
}

// ---- FadeIn

FadeIn::FadeIn(SourcePtr inner, Duration fade)
    : inner_(std::move(inner)), fade_frames_(frames_in(fade, inner_->sample_rate())) {}

size_t FadeIn::read(float* out, size_t samples) {
    const size_t got = inner_->read(out, samples);
    const size_t ch = inner_->channels();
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
    if (!(r >= 1.0)) return 1;
    if (r > 4.0e9) return 4'000'000'000u;
    return static_cast<uint32_t>(r);
}

std::optional<Duration> Speed::total_duration() const {
    auto inner = inner_->total_duration();
    if (!inner) return std::nullopt;
    return duration_from_secs(duration_secs(*inner) / static_cast<double>(factor_));
}

bool Speed::try_seek(Duration d) { return inner_->try_seek(duration_from_secs(duration_secs(d) * factor_)); }

// ---- RepeatForever

RepeatForever::RepeatForever(SourcePtr inner)
    : inner_(std::move(inner)), channels_(inner_->channels()), rate_(inner_->sample_rate()) {}

size_t RepeatForever::read(float* out, size_t samples) {
    size_t done = 0;
    while (done < samples) {
        if (!replaying_) {
            const size_t got = inner_->read(out + done, samples - done);
            kept_.insert(kept_.end(), out + done, out + done + got);
            done += got;
            if (done < samples) {
                replaying_ = true;
                inner_.reset();
                if (kept_.empty()) {  // nothing to repeat: silence without end
                    std::fill(out + done, out + samples, 0.0f);
                    return samples;
                }
            }
        } else {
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
    return frames_to_duration(samples_.size() / std::max<size_t>(channels_, 1), rate_);
}

size_t SamplesSource::read(float* out, size_t samples) {
    const size_t n = std::min(samples, samples_.size() - pos_);
    std::memcpy(out, samples_.data() + pos_, n * sizeof(float));
    pos_ += n;
    return n;
}

bool SamplesSource::try_seek(Duration d) {
    pos_ = std::min<size_t>(frames_in(d, rate_) * channels_, samples_.size());
    return true;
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
    if (in_rate_ != out_rate_) {
        soxr_error_t err = nullptr;
        soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
        soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
        soxr_ = soxr_create(in_rate_, out_rate_, out_channels_, &err, &io, &q, nullptr);
        if (err) soxr_ = nullptr;
    }
}

FormatConverter::~FormatConverter() {
    if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

void FormatConverter::map_channels(const float* in, size_t frames, float* out) const {
    const size_t ic = in_channels_, oc = out_channels_;
    for (size_t f = 0; f < frames; ++f) {
        const float* src = in + f * ic;
        float* dst = out + f * oc;
        if (ic == oc) {
            std::memcpy(dst, src, ic * sizeof(float));
        } else if (ic == 1) {
            for (size_t c = 0; c < oc; ++c) dst[c] = src[0];
        } else if (oc == 1) {
            float s = 0;
            for (size_t c = 0; c < ic; ++c) s += src[c];
            dst[0] = s / static_cast<float>(ic);
        } else {
            for (size_t c = 0; c < oc; ++c) dst[c] = c < ic ? src[c] : 0.0f;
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
        if (pending_left_ == 0 && !inner_done_) {
            const size_t got = inner_->read(in_buf_.data(), kConvertFrames * in_channels_) / in_channels_;
            if (got < kConvertFrames) inner_done_ = true;
            map_channels(in_buf_.data(), got, mapped_.data());
            pending_pos_ = 0;
            pending_left_ = got;
        }
        size_t consumed = 0, produced = 0;
        const bool draining = pending_left_ == 0 && inner_done_;
        // A null input tells the converter the stream has ended, so it releases its tail.
        soxr_process(s, draining ? nullptr : mapped_.data() + pending_pos_ * oc, draining ? 0 : pending_left_,
                     &consumed, out + done_frames * oc, want_frames - done_frames, &produced);
        pending_pos_ += consumed;
        pending_left_ -= consumed;
        done_frames += produced;
        if (draining && produced == 0) flushed_ = true;
    }
    return done_frames * oc;
}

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
