#include "quibex_core/playback/meter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>

namespace quibex_core::playback {

// The BS.1770 reference K-weighting (pre-filter shelf and RLB high-pass), designed by the
// bilinear transform for the stream's own rate; at 48 kHz it gives the coefficients printed in
// the recommendation, so every rate measures the same loudness.
ChannelFilter ChannelFilter::design(uint32_t rate) {
    ChannelFilter f;
    const double r = static_cast<double>(rate);
    {
        const double f0 = 1681.974450955533, gain_db = 3.999843853973347, q = 0.7071752369554196;
        const double k = std::tan(M_PI * f0 / r);
        const double vh = std::pow(10.0, gain_db / 20.0);
        const double vb = std::pow(vh, 0.4996667741545416);
        const double a0 = 1.0 + k / q + k * k;
        f.shelf.b0 = (vh + vb * k / q + k * k) / a0;
        f.shelf.b1 = 2.0 * (k * k - vh) / a0;
        f.shelf.b2 = (vh - vb * k / q + k * k) / a0;
        f.shelf.a1 = 2.0 * (k * k - 1.0) / a0;
        f.shelf.a2 = (1.0 - k / q + k * k) / a0;
    }
    {
        const double f0 = 38.13547087613982, q = 0.5003270373253953;
        const double k = std::tan(M_PI * f0 / r);
        const double a0 = 1.0 + k / q + k * k;
        f.high_pass.b0 = 1.0;
        f.high_pass.b1 = -2.0;
        f.high_pass.b2 = 1.0;
        f.high_pass.a1 = 2.0 * (k * k - 1.0) / a0;
        f.high_pass.a2 = (1.0 - k / q + k * k) / a0;
    }
    return f;
}

VolumeControlledSource::VolumeControlledSource(SourcePtr inner, SharedVolumePtr volume)
    : inner_(std::move(inner)), volume_(std::move(volume)), last_(volume_->load()) {}

size_t VolumeControlledSource::read(float* out, size_t samples) {
    const size_t got = inner_->read(out, samples);
    const float target = volume_->load();
    if (first_) last_ = target, first_ = false;  // the first block starts at the current level
    const size_t ch = inner_->channels();
    const size_t frames = got / ch;
    if (target == last_ || frames == 0) {
        for (size_t i = 0; i < got; ++i) out[i] *= target;
    } else {
        const float step = (target - last_) / static_cast<float>(frames);
        for (size_t f = 0; f < frames; ++f) {
            const float g = f + 1 == frames ? target : last_ + step * static_cast<float>(f + 1);
            for (size_t c = 0; c < ch; ++c) out[f * ch + c] *= g;
        }
    }
    last_ = target;
    return got;
}

MeteredVolumeSource::MeteredVolumeSource(SourcePtr inner, SharedVolumePtr volume, SharedMeter meter)
    : inner_(std::move(inner), std::move(volume)), meter_(std::move(meter)) {
    if (!meter_) return;
    const uint32_t rate = inner_.sample_rate();
    channels_ = std::min<size_t>(inner_.channels(), kMeterChannels);
    const auto filter = ChannelFilter::design(rate);
    for (size_t c = 0; c < channels_; ++c) filters_[c] = filter;
    const double len = static_cast<double>(rate) * 0.1;
    block_len_ = len >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(len);
}

size_t MeteredVolumeSource::read(float* out, size_t samples) {
    const size_t got = inner_.read(out, samples);
    if (!meter_) return got;
    measure(out, got);
    if (got < samples && !ended_) {
        ended_ = true;
        for (size_t c = 0; c < channels_; ++c) meter_->momentary[c].store(std::bit_cast<uint64_t>(0.0), std::memory_order_relaxed);
        meter_->silent_blocks.fetch_add(1, std::memory_order_relaxed);
    }
    return got;
}

void MeteredVolumeSource::measure(const float* samples, size_t n) {
    // Per-channel peaks of this block first, so each cell sees one compare-and-exchange.
    std::array<uint32_t, kMeterChannels> block_peak{};
    for (size_t i = 0; i < n; ++i) {
        const float s = samples[i];
        const uint32_t bits = std::bit_cast<uint32_t>(std::fabs(s));
        if (!std::isnan(s) && bits > block_peak[channel_pos_]) block_peak[channel_pos_] = bits;
        const double z = filters_[channel_pos_].process(static_cast<double>(s));
        block_sums_[channel_pos_] += z * z;
        if (++channel_pos_ < channels_) continue;
        channel_pos_ = 0;
        if (++block_frames_ < block_len_) continue;
        end_block();
    }
    for (size_t c = 0; c < channels_; ++c) {
        auto& cell = meter_->peaks[c];
        uint32_t cur = cell.load(std::memory_order_relaxed);
        while (block_peak[c] > cur && !cell.compare_exchange_weak(cur, block_peak[c], std::memory_order_relaxed)) {
        }
    }
}

void MeteredVolumeSource::end_block() {
    const double n = static_cast<double>(std::max<uint64_t>(block_frames_, 1));
    const size_t w = static_cast<size_t>(std::min<uint64_t>(blocks_done_ + 1, 4));
    double z = 0.0;
    for (size_t c = 0; c < channels_; ++c) {
        const double mean = block_sums_[c] / n;
        block_sums_[c] = 0.0;
        history_[c][history_pos_] = mean;
        double m = 0.0;
        for (size_t k = 0; k < w; ++k) m += history_[c][k];
        m /= static_cast<double>(w);
        if (!(m < 0.0)) meter_->momentary[c].store(std::bit_cast<uint64_t>(m), std::memory_order_relaxed);
        z += kLoudnessWeights[c] * m;
    }
    if (channels_ > 0 && z > 1.2e-7) {
        const uint32_t silent = meter_->silent_blocks.exchange(0, std::memory_order_relaxed);
        if (silent >= 30)
            for (auto& bin : meter_->histogram) bin.store(0, std::memory_order_relaxed);
        const double b = std::round((10.0 * std::log10(z) + 100.0) * 10.0);
        int64_t bin = std::isnan(b) ? 0 : b >= 2147483647.0 ? 2147483647 : b <= -2147483648.0 ? -2147483648LL : static_cast<int64_t>(b);
        bin = std::clamp<int64_t>(bin < 1 ? 0 : bin, 0, 1200);
        meter_->histogram[static_cast<size_t>(bin)].fetch_add(1, std::memory_order_relaxed);
    } else {
        meter_->silent_blocks.fetch_add(1, std::memory_order_relaxed);
    }
    history_pos_ = (history_pos_ + 1) % 4;
    block_frames_ = 0;
    ++blocks_done_;
}

MeterReading read_meter(const MeterState* meter) {
    MeterReading r;
    if (!meter) return r;
    float peaks[kMeterChannels];
    for (size_t c = 0; c < kMeterChannels; ++c) {
        peaks[c] = std::bit_cast<float>(meter->peaks[c].load(std::memory_order_relaxed));
        r.peak = std::max(r.peak, peaks[c]);
    }
    r.left_peak = peaks[0];
    r.right_peak = peaks[1];
    double z = 0.0;
    for (size_t c = 0; c < kMeterChannels; ++c)
        z += std::bit_cast<double>(meter->momentary[c].load(std::memory_order_relaxed)) * kLoudnessWeights[c];
    r.momentary_lufs = z > 1e-12 ? static_cast<float>(10.0 * std::log10(z) - 0.691) : -INFINITY;

    double s = 0.0, count = 0.0;
    std::array<uint32_t, kHistogramBins> k{};
    for (size_t b = 0; b < kHistogramBins; ++b) k[b] = meter->histogram[b].load(std::memory_order_relaxed);
    auto energy = [](size_t b) { return std::pow(10.0, (static_cast<double>(b) / 10.0 - 100.0) / 10.0); };
    for (size_t b = 0; b < kHistogramBins; ++b)
        if (k[b]) s += energy(b) * k[b], count += k[b];
    if (count == 0) return r;
    const double gate = 10.0 * std::log10(s / count) - 0.691 - 10.0;
    double s2 = 0.0, n2 = 0.0;
    for (size_t b = 0; b < kHistogramBins; ++b) {
        if (!k[b]) continue;
        const double e = energy(b);
        if (10.0 * std::log10(e) - 0.691 > gate) s2 += e * k[b], n2 += k[b];
    }
    if (n2 > 0) r.integrated_lufs = static_cast<float>(10.0 * std::log10(s2 / n2) - 0.691);
    return r;
}

}  // namespace quibex_core::playback
