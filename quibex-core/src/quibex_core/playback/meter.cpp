/*
 * Turns playing audio into peak and loudness figures that another thread can read without locking.
 * Samples pass through two filters into mean squares per 100 ms block; up to four blocks form the
 * momentary value, and sufficiently loud ones land in a histogram from which integrated loudness
 * is worked out on reading. Measuring happens either after the volume stage, or ahead of it in a
 * tap that queues records stamped with an output frame, which the playing side scales by the level
 * once those frames are heard. The shared cells are relaxed atomics, so one reading may mix values
 * from slightly different moments.
 */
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
        // The shelf passes a steady signal at gain 1 and the top of the band at vh, about 1.585
        // for these 4 dB.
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
        // The numerator is not divided by a0, so the top of the band passes at a0 instead of 1,
        // about 1.005 at 48 kHz. Its double zero removes any constant offset.
        f.high_pass.b0 = 1.0;
        f.high_pass.b1 = -2.0;
        f.high_pass.b2 = 1.0;
        f.high_pass.a1 = 2.0 * (k * k - 1.0) / a0;
        f.high_pass.a2 = (1.0 - k / q + k * k) / a0;
    }
    return f;
}

// ---- BlockMeasure

BlockMeasure::BlockMeasure(uint16_t channels, uint32_t rate) {
    channels_ = std::min<size_t>(channels, kMeterChannels);
    stride_ = channels;
    const auto filter = ChannelFilter::design(rate);
    // A filter carries its own past samples, so each channel needs a separate copy.
    for (size_t c = 0; c < channels_; ++c) filters_[c] = filter;
    const double len = static_cast<double>(rate) * 0.1;
    // The fraction is dropped: 11025 Hz gives 1102 frames. A rate below 10 gives 0, which feed
    // treats as a block per frame.
    block_len_ = len >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(len);
}

// Restarts the sums and the frame count but keeps the filters' past, so the next block begins
// without a transient. Peaks stay too, since take_peaks clears them on its own schedule.
std::array<double, kMeterChannels> BlockMeasure::finish_block() {
    std::array<double, kMeterChannels> mean{};
    const double n = static_cast<double>(std::max<uint64_t>(block_frames_, 1));
    for (size_t c = 0; c < channels_; ++c) {
        mean[c] = sums_[c] / n;
        sums_[c] = 0.0;
    }
    block_frames_ = 0;
    return mean;
}

// Works on local copies of the filters and peaks with a channel count fixed at compile time. It
// leaves block_frames_ alone; feed advances that and cuts the calls so that no run crosses a block
// end.
template <size_t C>
void BlockMeasure::run(const float* samples, size_t frames) {
    std::array<Biquad, C> shelf, high_pass;
    std::array<double, C> sum{};
    std::array<float, C> peak;
    for (size_t c = 0; c < C; ++c) {
        shelf[c] = filters_[c].shelf;
        high_pass[c] = filters_[c].high_pass;
        peak[c] = std::bit_cast<float>(peaks_[c]);
    }
    for (size_t f = 0; f < frames; ++f) {
        for (size_t c = 0; c < C; ++c) {
            const float s = samples[f * C + c];
            const float a = std::fabs(s);
            if (a > peak[c]) peak[c] = a;  // never true for NaN
            const double z = high_pass[c].process(shelf[c].process(static_cast<double>(s)));
            sum[c] += z * z;
        }
    }
    // Must be written back before feed calls on_block, since the callback may take the peaks. The
    // sums are added to, not replaced, because one block can span several calls.
    for (size_t c = 0; c < C; ++c) {
        filters_[c].shelf = shelf[c];
        filters_[c].high_pass = high_pass[c];
        sums_[c] += sum[c];
        peaks_[c] = std::bit_cast<uint32_t>(peak[c]);
    }
}

// feed comes here only with 1 to 6 metered channels, so the default case means six.
void BlockMeasure::run_frames(const float* samples, size_t frames) {
    switch (channels_) {
        case 1: return run<1>(samples, frames);
        case 2: return run<2>(samples, frames);
        case 3: return run<3>(samples, frames);
        case 4: return run<4>(samples, frames);
        case 5: return run<5>(samples, frames);
        default: return run<6>(samples, frames);
    }
}

// ---- BlockHistory

void BlockHistory::complete(const std::array<double, kMeterChannels>& mean_squares, size_t channels,
                            MeterState& meter) {
    // Until four blocks exist, the mean covers just those done (1, 2, 3), so a clip's start is not
    // diluted by empty slots.
    const size_t w = static_cast<size_t>(std::min<uint64_t>(blocks_done_ + 1, 4));
    double z = 0.0;
    for (size_t c = 0; c < channels; ++c) {
        history_[c][pos_] = mean_squares[c];
        double m = 0.0;
        for (size_t k = 0; k < w; ++k) m += history_[c][k];
        m /= static_cast<double>(w);
        if (!(m < 0.0)) meter.momentary[c].store(std::bit_cast<uint64_t>(m), std::memory_order_relaxed);
        z += kLoudnessWeights[c] * m;
    }
    // With the -0.691 offset this threshold is about -69.9 LUFS, so quieter blocks never reach the
    // histogram. A NaN compares false and counts as silent.
    if (channels > 0 && z > 1.2e-7) {
        meter.loud_blocks.fetch_add(1, std::memory_order_relaxed);
        // Thirty silent blocks make three seconds, after which the measure restarts. The bins are
        // cleared before this block is counted, so it becomes the first of the new measure.
        const uint32_t silent = meter.silent_blocks.exchange(0, std::memory_order_relaxed);
        if (silent >= 30)
            for (auto& bin : meter.histogram) bin.store(0, std::memory_order_relaxed);
        // Bins are tenths of a decibel upwards from -100 dB: z = 0.01 is -20 dB and lands in bin
        // 800. The -0.691 offset is left for the reader to add.
        const double b = std::round((10.0 * std::log10(z) + 100.0) * 10.0);
        // Converting a NaN or an out-of-range double to an integer is undefined, so those cases
        // are settled before the cast.
        int64_t bin = std::isnan(b) ? 0 : b >= 2147483647.0 ? 2147483647 : b <= -2147483648.0 ? -2147483648LL : static_cast<int64_t>(b);
        bin = std::clamp<int64_t>(bin < 1 ? 0 : bin, 0, 1200);
        meter.histogram[static_cast<size_t>(bin)].fetch_add(1, std::memory_order_relaxed);
    } else {
        meter.silent_blocks.fetch_add(1, std::memory_order_relaxed);
    }
    // Silent blocks move the window on as well, so the momentary value decays: one loud block
    // followed by three of pure silence reads a quarter of its energy.
    pos_ = (pos_ + 1) % 4;
    ++blocks_done_;
}

void raise_peaks(MeterState& meter, const std::array<float, kMeterChannels>& peaks, size_t channels) {
    for (size_t c = 0; c < channels; ++c) {
        if (!(peaks[c] > 0.0f)) continue;
        const uint32_t bits = std::bit_cast<uint32_t>(peaks[c]);
        auto& cell = meter.peaks[c];
        uint32_t cur = cell.load(std::memory_order_relaxed);
        // Non-negative floats sort like their bit patterns, so integers can be compared. A failed
        // exchange reloads cur, and the loop ends once another writer has stored something as
        // large.
        while (bits > cur && !cell.compare_exchange_weak(cur, bits, std::memory_order_relaxed)) {
        }
    }
}

namespace {
std::array<float, kMeterChannels> peak_values(const std::array<uint32_t, kMeterChannels>& bits) {
    std::array<float, kMeterChannels> out{};
    for (size_t c = 0; c < kMeterChannels; ++c) out[c] = std::bit_cast<float>(bits[c]);
    return out;
}
}  // namespace

// ---- ClipMeterTap

ClipMeterTap::ClipMeterTap(SourcePtr inner, MeterFeedPtr feed, uint32_t output_rate)
    : inner_(std::move(inner)), feed_(std::move(feed)), measure_(inner_->channels(), inner_->sample_rate()),
      in_rate_(std::max<uint32_t>(inner_->sample_rate(), 1)), out_rate_(output_rate),
      in_channels_(std::max<uint16_t>(inner_->channels(), 1)) {
    // A plain field that the playing side reads without synchronisation, so the tap has to be
    // built before that side starts.
    feed_->channels = measure_.channels();
    record_every_ = std::max<uint64_t>(measure_.block_len() / 4, 1);
    next_record_ = record_every_;
}

// Takes the peaks out of the measure, so each record covers only the stretch since the one before.
// The mean squares count only when block is true.
void ClipMeterTap::emit(bool block, const std::array<double, kMeterChannels>& mean_squares) {
    MeterRecord r;
    // The output frame where this stretch ends, through the mixer's rate conversion.
    const unsigned __int128 in_frames = samples_done_ / in_channels_;
    // Rounds to nearest: 1200 frames from 48000 to 44100 Hz are 1102.5 and become 1103. Working
    // from the running total keeps rounding errors from adding up, and 128 bits keep the product
    // from overflowing.
    r.end_frame = static_cast<uint64_t>((in_frames * out_rate_ + in_rate_ / 2) / in_rate_);
    r.peaks = peak_values(measure_.take_peaks());
    r.mean_squares = mean_squares;
    r.block = block;
    // A full queue only happens at absurdly low rates (a record per frame); the record is then
    // lost to the meter, never waited for.
    feed_->records.push(r);
}

size_t ClipMeterTap::read(float* out, size_t samples) {
    const size_t got = inner_->read(out, samples);
    const uint64_t ch = in_channels_;
    const float* p = out;
    size_t left = got;
    while (left > 0) {
        // Measure up to the next quarter-block mark, where the peaks so far are handed on.
        const uint64_t frame = samples_done_ / ch;
        const uint64_t to_mark = next_record_ > frame ? next_record_ - frame : 1;
        // Subtracts the samples of a frame already begun, so the piece stops exactly on the mark.
        // In stereo, 2401 samples done with the mark at frame 2400 leaves 2399, ending at sample
        // 4800.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, to_mark * ch - samples_done_ % ch));
        const uint64_t before = samples_done_;
        // The callback's count starts at this piece, hence before + done. Moving next_record_ here
        // stops a second record at the same spot: at 48 kHz the marks are 1200, 2400 and 3600, and
        // frame 4800 yields just the block record.
        measure_.feed(p, n, [&](size_t done, const std::array<double, kMeterChannels>& mean) {
            samples_done_ = before + done;
            emit(true, mean);
            next_record_ = samples_done_ / ch + record_every_;
        });
        samples_done_ = before + n;
        p += n;
        left -= n;
        if (samples_done_ / ch >= next_record_) {
            emit(false, {});
            next_record_ = samples_done_ / ch + record_every_;
        }
    }
    // A short read is taken as the end of the clip; ended_ keeps later empty reads from queueing
    // more records.
    if (got < samples && !ended_) {
        ended_ = true;
        emit(false, {});  // the peaks of the last stretch
    }
    return got;
}

// ---- VolumeControlledSource

VolumeControlledSource::VolumeControlledSource(SourcePtr inner, SharedVolumePtr volume)
    : inner_(std::move(inner)), volume_(std::move(volume)), last_(volume_->load()), from_(last_) {}

size_t VolumeControlledSource::read(float* out, size_t samples) {
    const size_t got = inner_->read(out, samples);
    const float target = volume_->load();
    if (first_) last_ = target, first_ = false;  // the first block starts at the current level
    // Kept up to date even when the samples are passed raw, because the meter takes its gain from
    // ramp_from and ramp_to.
    from_ = last_;
    const size_t ch = inner_->channels();
    const size_t frames = got / ch;
    if (raw_) {
    } else if (target == last_ || frames == 0) {
        for (size_t i = 0; i < got; ++i) out[i] *= target;
    } else {
        const float step = (target - last_) / static_cast<float>(frames);
        for (size_t f = 0; f < frames; ++f) {
            // From 0 to 1 over four frames the gains are 0.25, 0.5, 0.75 and 1. The last frame
            // uses target itself, so no rounding error carries into the next read.
            const float g = f + 1 == frames ? target : last_ + step * static_cast<float>(f + 1);
            for (size_t c = 0; c < ch; ++c) out[f * ch + c] *= g;
        }
    }
    last_ = target;
    return got;
}

// ---- MeteredVolumeSource

MeteredVolumeSource::MeteredVolumeSource(SourcePtr inner, SharedVolumePtr volume, SharedMeter meter, MeterFeedPtr feed)
    : inner_(std::move(inner), std::move(volume)), meter_(std::move(meter)), feed_(meter_ ? std::move(feed) : nullptr) {
    // With a feed the tap does the measuring, so measure_ stays empty here and block_len() returns
    // 0.
    if (meter_ && !feed_) measure_ = BlockMeasure(inner_.channels(), inner_.sample_rate());
}

size_t MeteredVolumeSource::read(float* out, size_t samples) {
    const size_t got = inner_.read(out, samples);
    if (!meter_) return got;
    const bool ending = got < samples && !read_ended_;
    // Set before follow_heard runs, so the read that finds the end can also finish the meter.
    if (ending) read_ended_ = true;
    if (feed_) {
        read_ += got / std::max<uint16_t>(inner_.channels(), 1);
        // In raw mode unheard_ still belongs to the previous read, so moving on here could count
        // audio as heard too early; hold_back does it with the fresh figure.
        if (!inner_.raw()) follow_heard();
        return got;
    }
    measure_.feed(out, got, [&](size_t, const std::array<double, kMeterChannels>& mean) {
        history_.complete(mean, measure_.channels(), *meter_);
    });
    publish_peaks();
    if (ending) end_meter();
    return got;
}

void MeteredVolumeSource::hold_back(uint64_t frames) {
    if (!meter_ || !feed_) return;
    unheard_ = frames;
    follow_heard();
}

void MeteredVolumeSource::follow_heard() {
    // With 4800 frames read and 1000 held back, 3800 are heard. If the held part grows, heard may
    // fall below played_, and the meter then simply waits.
    const uint64_t heard = read_ > unheard_ ? read_ - unheard_ : 0;
    if (heard > played_) account(heard - played_, inner_.ramp_from(), inner_.ramp_to());
    if (!read_ended_ || heard < read_ || ended_) return;
    // Every stretch left has now been played.
    while (const MeterRecord* r = feed_->records.front()) {
        // Rate rounding can leave records ending past the last frame read. The gains passed here
        // matter only for a stretch that gathered no frames of its own.
        apply(*r, std::max(std::fabs(inner_.ramp_from()), std::fabs(inner_.ramp_to())),
              static_cast<double>(inner_.ramp_to()) * inner_.ramp_to());
        feed_->records.pop();
    }
    end_meter();
}

// Zeroes the momentary cells so the last loudness does not linger. Peaks and histogram stay, so
// the integrated figure outlives the clip.
void MeteredVolumeSource::end_meter() {
    ended_ = true;
    const size_t channels = metered_channels();
    for (size_t c = 0; c < channels; ++c)
        meter_->momentary[c].store(std::bit_cast<uint64_t>(0.0), std::memory_order_relaxed);
    meter_->silent_blocks.fetch_add(1, std::memory_order_relaxed);
}

void MeteredVolumeSource::publish_peaks() {
    raise_peaks(*meter_, peak_values(measure_.take_peaks()), measure_.channels());
}

void MeteredVolumeSource::account(uint64_t frames, float from, float to) {
    // The shared volume over this read: a linear ramp, so its mean square is (a² + ab + b²) / 3.
    const double a = from, b = to;
    const double gain2 = from == to ? a * a : (a * a + a * b + b * b) / 3.0;
    const float peak_gain = std::max(std::fabs(from), std::fabs(to));
    const uint64_t end = played_ + frames;
    // Weights the squared level by frames: 100 frames at 1 and 300 at 0.25 average 0.4375. The
    // peak gain is the largest seen instead.
    auto take = [&](uint64_t upto) {
        if (upto <= played_) return;
        gain2_sum_ += gain2 * static_cast<double>(upto - played_);
        gain2_frames_ += upto - played_;
        peak_gain_ = std::max(peak_gain_, peak_gain);
        peak_frames_ += upto - played_;
        played_ = upto;
    };
    // Splits the heard frames at record ends: from 1000 to 1500 with a record ending at 1200, 200
    // frames close that record and 300 start the next stretch. The pop comes last, since it lets
    // the producer overwrite the cell.
    while (const MeterRecord* r = feed_->records.front()) {
        if (r->end_frame > end) break;
        take(r->end_frame);
        apply(*r, peak_gain, gain2);
        feed_->records.pop();
    }
    take(end);
}

void MeteredVolumeSource::apply(const MeterRecord& record, float chunk_peak_gain, double chunk_gain2) {
    const size_t channels = feed_->channels;
    // A stretch that took no frames of its own (rounding) is scaled by the level playing now.
    const float g = peak_frames_ > 0 ? peak_gain_ : chunk_peak_gain;
    std::array<float, kMeterChannels> peaks{};
    for (size_t c = 0; c < channels; ++c) peaks[c] = record.peaks[c] * g;
    raise_peaks(*meter_, peaks, channels);
    peak_gain_ = 0.0f;
    peak_frames_ = 0;
    // The peak gain restarts with each record, but the squared level keeps gathering until a block
    // record, because the mean squares span the whole block.
    if (!record.block) return;
    const double g2 = gain2_frames_ > 0 ? gain2_sum_ / static_cast<double>(gain2_frames_) : chunk_gain2;
    std::array<double, kMeterChannels> mean{};
    // Energy scales with the square of the level: at 0.5, a mean square of 0.04 becomes 0.01.
    for (size_t c = 0; c < channels; ++c) mean[c] = record.mean_squares[c] * g2;
    history_.complete(mean, channels, *meter_);
    gain2_sum_ = 0.0;
    gain2_frames_ = 0;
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
    // The floor keeps log10 away from zero; z = 0.01 reads as -20.691.
    r.momentary_lufs = z > 1e-12 ? static_cast<float>(10.0 * std::log10(z) - 0.691) : -INFINITY;

    double s = 0.0, count = 0.0;
    std::array<uint32_t, kHistogramBins> k{};
    // Copied once so that both passes below count the same blocks while the audio side keeps
    // adding.
    for (size_t b = 0; b < kHistogramBins; ++b) k[b] = meter->histogram[b].load(std::memory_order_relaxed);
    auto energy = [](size_t b) { return std::pow(10.0, (static_cast<double>(b) / 10.0 - 100.0) / 10.0); };
    for (size_t b = 0; b < kHistogramBins; ++b)
        if (k[b]) s += energy(b) * k[b], count += k[b];
    if (count == 0) return r;
    // The relative gate sits 10 below the mean of all counted blocks. Ten blocks in bin 800 and
    // ten in bin 600 put it near -33.7, so the quieter ones at -40.7 drop out and the result is
    // -20.7.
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

MeterReading read_meter_live(MeterState* meter, double now_secs) {
    MeterReading r = read_meter(meter);
    if (!meter) return r;
    const uint32_t loud = meter->loud_blocks.load(std::memory_order_relaxed);
    // Testing for a difference, not an increase, still works when the counter wraps. Before any
    // loud block, last_loud_secs is minus infinity, so the elapsed time is infinite and loudness
    // reads as none.
    if (loud != meter->seen_loud_blocks) {
        meter->seen_loud_blocks = loud;
        meter->last_loud_secs = now_secs;
    }
    if (now_secs - meter->last_loud_secs < kLoudnessSilenceResetSecs) return r;
    r.momentary_lufs = -INFINITY;
    r.integrated_lufs = -INFINITY;
    // A stopped clip ends no block, so the silent count may never reach the restart: the next
    // loud block restarts the histogram all the same.
    if (meter->silent_blocks.load(std::memory_order_relaxed) < 30)
        meter->silent_blocks.fetch_add(30, std::memory_order_relaxed);
    return r;
}

}  // namespace quibex_core::playback
