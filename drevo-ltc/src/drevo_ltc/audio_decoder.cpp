/*
 * Recovers linear timecode frames from audio fed one sample at a time. push_sample measures the
 * distance between sign changes, follows the signal's speed and turns the distances into bits;
 * shift_in adds each bit to a two-word register, where on_new_bit looks for the sync word that
 * ends a frame forwards and starts it backwards. Frames whose fields pass extract_fields join the
 * frames_ queue. The direction found holds until reset().
 */
#include "drevo_ltc/audio_decoder.hpp"

#include <algorithm>
#include <cmath>

namespace drevo_ltc::audio_decoder {

namespace {

// The same sync bits as they arrive forwards and backwards, oldest bit on top: each value is the
// other mirrored.
constexpr std::uint16_t kSyncForward = 0x3FFD;
constexpr std::uint16_t kSyncReverse = 0xBFFC;
constexpr std::uint32_t kRunLimit = 0x7FFFFFFFu;
constexpr std::uint32_t kFrameBits = 80;

// Midway between a half-bit and a whole-bit interval: a 24-sample bit gives 18, between 12 and 24.
std::uint32_t threshold_for(float period) { return static_cast<std::uint32_t>(0.75f * period); }

// The first bit weighs 8, the opposite of bcd below: bits 1,0,0,0 give 8 here and 1 there.
std::uint8_t nibble_msb_first(const FrameBits& b, unsigned first) {
    return static_cast<std::uint8_t>((b.bit(first) ? 8 : 0) | (b.bit(first + 1) ? 4 : 0) | (b.bit(first + 2) ? 2 : 0) |
                                     (b.bit(first + 3) ? 1 : 0));
}

unsigned bcd(const FrameBits& b, unsigned first, unsigned count) {
    unsigned v = 0;
    for (unsigned i = 0; i < count; ++i) v |= (b.bit(first + i) ? 1u : 0u) << i;
    return v;
}

}  // namespace

AudioLtcDecoder::AudioLtcDecoder(float bit_period, float min_period, float max_period)
    : bit_period_(bit_period), min_period_(min_period), max_period_(max_period), threshold_(threshold_for(bit_period)) {}

// Keeps bit_period_, threshold_ and the frames already queued, so after a gap the decoder locks
// again from the last speed it followed.
void AudioLtcDecoder::reset() {
    reg_low_ = 0;
    reg_high_ = 0;
    sync_ = SyncState::Searching;
    forward_bits_ = 0;
    reverse_bits_ = 0;
    bits_since_reset_ = 0;
    aligned_ = true;
    frame_samples_ = 0;
    frames_decoded_ = 0;
    pending_slots_ = 0;
    after_gap_ = true;
    interval_next_ = 0;
    interval_count_ = 0;
}

void AudioLtcDecoder::push_sample(float sample) {
    const bool sign = sample >= 0.0f;  // NaN compares false: below
    if (sign == last_sign_) {
        if (run_length_ < kRunLimit) ++run_length_;
        return;
    }
    last_sign_ = sign;
    // The sample that changed the sign is not counted, so an interval of 12 samples gives n = 11;
    // hence the n + 1 below.
    const std::uint32_t n = run_length_;
    run_length_ = 0;
    if (n >= kRunLimit) return;
    // More than four bits without a sign change is a gap; returning here keeps it out of the speed
    // average.
    if (n > static_cast<std::uint32_t>(4.0f * bit_period_)) {
        if (sync_ != SyncState::Searching) reset();
        return;
    }
    const bool short_interval = n < threshold_;
    // A half-bit is doubled so that both kinds of interval estimate the whole bit. Each estimate
    // moves the period a quarter of the way: 24 followed by 28 gives 25.
    const float interval = static_cast<float>(n + 1) * (short_interval ? 2.0f : 1.0f);
    bit_period_ = std::clamp((3.0f * bit_period_ + interval) / 4.0f, min_period_, max_period_);
    threshold_ = threshold_for(bit_period_);
    intervals_[interval_next_] = interval;
    interval_next_ = static_cast<std::uint8_t>((interval_next_ + 1) % intervals_.size());
    if (interval_count_ < intervals_.size()) ++interval_count_;
    frame_samples_ = frame_samples_ > 0xFFFFFFFFu - (n + 1) ? 0xFFFFFFFFu : frame_samples_ + n + 1;

    // Biphase mark: a whole-bit interval is a 0, two half-bit intervals a 1.
    if (aligned_) {
        if (short_interval) aligned_ = false;
        else shift_in(false);
    } else {
        // A long interval after a lone half cannot finish a 1: no bit is shifted in, and its end
        // is taken as a bit boundary. This corrects a start in the middle of a bit.
        aligned_ = true;
        if (short_interval) shift_in(true);
    }
}

void AudioLtcDecoder::shift_in(bool bit) {
    reg_high_ = (reg_high_ << 1) | (reg_low_ >> 63);
    reg_low_ = (reg_low_ << 1) | (bit ? 1u : 0u);
    if (bits_since_reset_ < 0xFFFFFFFFu) ++bits_since_reset_;
    on_new_bit();
}

bool AudioLtcDecoder::on_new_bit() {
    const std::size_t queued = frames_.size();
    const std::uint16_t w = low_word();
    switch (sync_) {
        case SyncState::Searching:
            if (w == kSyncForward) {
                sync_ = SyncState::Forward;
                aligned_ = true;
                forward_bits_ = 0;
                // The register holds a whole frame only when 80 bits came since the reset;
                // fewer would read zeros as the frame's start. Its sample count runs from
                // wherever the capture began, so it says nothing about the frame's length.
                frame_samples_ = 0;
                if (bits_since_reset_ >= kFrameBits) read_forward_frame(1);
            } else if (w == kSyncReverse) {
                sync_ = SyncState::Reverse;
                aligned_ = true;
                reverse_sync_ = w;
                reg_low_ = 0;
                reg_high_ = 0;
                reverse_bits_ = 0;
                // Backwards the sync word comes first; the frame's length counts it too.
                frame_samples_ = static_cast<std::uint32_t>(16.0f * bit_period_ + 0.5f);
            }
            break;
        case SyncState::Forward:
            if (forward_bits_ < 255) ++forward_bits_;
            if (w == kSyncForward && forward_bits_ >= kFrameBits) {
                // A damaged sync word lets more than one frame period pass before the next.
                const auto slots = static_cast<std::uint32_t>((forward_bits_ + kFrameBits / 2) / kFrameBits);
                // Set before read_forward_frame, because queue() then reports 1 slot instead of
                // the count. Below saturation the rounding gives 1 slot for 80 bits and 2 for 160.
                if (forward_bits_ == 255) after_gap_ = true;  // the count saturated: lost track
                forward_bits_ = 0;
                read_forward_frame(slots);
                frame_samples_ = 0;
            }
            break;
        case SyncState::Reverse:
            if (reverse_bits_ < 255) ++reverse_bits_;
            // Only the 64 bits after the sync word are read here; the next sync word sets the
            // count back to 0, so its own 16 bits are not taken as data.
            if (reverse_bits_ >= 64) {
                read_reverse_frame(1);
                frame_samples_ = 0;
                reg_low_ = 0;
                reg_high_ = 0;
                reverse_bits_ = 0;
            } else if (w == kSyncReverse) {
                // The count of samples restarted when the last frame was read, before this
                // sync word, and keeps running so the frame's length includes it.
                reverse_sync_ = w;
                reg_low_ = 0;
                reg_high_ = 0;
                reverse_bits_ = 0;
            }
            break;
    }
    return frames_.size() > queued;
}

void AudioLtcDecoder::read_forward_frame(std::uint32_t slots) {
    // The oldest of the last 80 bits is frame bit 0.
    FrameBits bits;
    // Frame bit 0 sits at register bit 79, which is bit 15 of reg_high_, so the order is turned
    // round. The sync word thereby lands in bits.high as 0xBFFC, the value a reverse frame stores
    // too.
    for (unsigned i = 0; i < kFrameBits; ++i) {
        const unsigned reg_bit = kFrameBits - 1 - i;
        const bool set = reg_bit < 64 ? ((reg_low_ >> reg_bit) & 1u) != 0 : ((reg_high_ >> (reg_bit - 64)) & 1u) != 0;
        if (!set) continue;
        if (i < 64) bits.low |= std::uint64_t{1} << i;
        else bits.high = static_cast<std::uint16_t>(bits.high | (1u << (i - 64)));
    }
    queue(bits, false, slots);
}

void AudioLtcDecoder::read_reverse_frame(std::uint32_t slots) {
    // Backwards, bits 63 down to 0 followed the sync word: the last one in sits at bit 0.
    FrameBits bits;
    bits.low = reg_low_;
    bits.high = reverse_sync_;
    queue(bits, true, slots);
}

void AudioLtcDecoder::queue(const FrameBits& bits, bool reverse, std::uint32_t slots) {
    // Slots are added before the fields are checked, so a refused frame is carried over: one
    // refused and then one good give slots = 2. After a gap the distance is unknown and 1 is
    // reported.
    pending_slots_ = pending_slots_ > 0xFFFFu ? pending_slots_ : pending_slots_ + slots;
    auto frame = extract_fields(bits, reverse, frame_samples_);
    if (!frame) return;
    frame->after_gap = after_gap_;
    frame->slots = after_gap_ ? 1 : pending_slots_;
    after_gap_ = false;
    pending_slots_ = 0;
    frames_.push_back(*frame);
    if (frames_decoded_ < 0xFFFFFFFFu) ++frames_decoded_;
}

std::optional<LtcFrame> AudioLtcDecoder::extract_fields(const FrameBits& b, bool reverse, std::uint32_t samples) {
    LtcFrame f;
    // Units and tens are separate fields, lowest bit first: frame 23 has 1,1,0,0 in bits 0 to 3
    // and 0,1 in bits 8 and 9.
    const unsigned frames = bcd(b, 0, 4) + 10 * bcd(b, 8, 2);
    const unsigned seconds = bcd(b, 16, 4) + 10 * bcd(b, 24, 3);
    const unsigned minutes = bcd(b, 32, 4) + 10 * bcd(b, 40, 3);
    const unsigned hours = bcd(b, 48, 4) + 10 * bcd(b, 56, 2);
    if (hours > 23 || minutes > 59 || seconds > 59 || frames > 39) return std::nullopt;
    f.frames = static_cast<std::uint8_t>(frames);
    f.seconds = static_cast<std::uint8_t>(seconds);
    f.minutes = static_cast<std::uint8_t>(minutes);
    f.hours = static_cast<std::uint8_t>(hours);
    f.drop_frame = b.bit(10);
    f.colour_frame = b.bit(11);
    f.flag27 = b.bit(27);
    f.flag43 = b.bit(43);
    f.flag59 = b.bit(59);
    f.subframe_index = static_cast<std::uint8_t>((b.bit(11) ? 1 : 0) | (b.bit(27) ? 2 : 0));
    for (unsigned g = 0; g < 8; ++g) f.user_bits[g] = nibble_msb_first(b, 4 + 8 * g);
    f.samples = samples;
    f.reverse = reverse;
    return f;
}

}  // namespace drevo_ltc::audio_decoder
