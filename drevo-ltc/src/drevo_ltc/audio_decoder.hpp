#pragma once

// Bit level of the LTC decoder: zero crossings to biphase-mark bits, bits to 80-bit frames
// found by their sync word in either playing direction, frames to timecode fields.

#include <array>
#include <cstdint>
#include <deque>
#include <optional>

namespace drevo_ltc::audio_decoder {

// One frame read from the bit stream, with the fields of SMPTE ST 12-1.
struct LtcFrame {
    std::uint8_t hours = 0;
    std::uint8_t minutes = 0;
    std::uint8_t seconds = 0;
    std::uint8_t frames = 0;
    bool drop_frame = false;     // bit 10
    bool colour_frame = false;   // bit 11
    bool flag27 = false;
    bool flag43 = false;
    bool flag59 = false;
    std::uint8_t subframe_index = 0;  // bit 11 low, bit 27 high
    // The eight binary groups; the group's lowest-numbered bit weighs 8.
    std::array<std::uint8_t, 8> user_bits{};
    std::uint32_t samples = 0;  // audio samples the frame spanned, sync word to sync word; 0 unknown
    bool reverse = false;       // read from a stream playing backwards
    // The first frame since the decoder began searching: what came before it (how many frames
    // were lost, how long the frame really was) is unknown.
    bool after_gap = false;
    // Frame periods since the previous frame was queued: more than 1 when frames between them
    // could not be read (a damaged sync word, a field out of range).
    std::uint32_t slots = 1;
};

// The 80 bits of a frame, bit i of SMPTE numbering at bit i (bits 64..79 in `high`).
struct FrameBits {
    std::uint64_t low = 0;
    std::uint16_t high = 0;
    bool bit(unsigned i) const { return i < 64 ? ((low >> i) & 1u) != 0 : ((high >> (i - 64)) & 1u) != 0; }
};

enum class SyncState : std::uint8_t { Searching, Forward, Reverse };

class AudioLtcDecoder {
public:
    // `bit_period` in samples, as expected for the stream; it is tracked from then on and
    // kept within [min_period, max_period].
    AudioLtcDecoder(float bit_period, float min_period, float max_period);

    // One audio sample: follows the zero crossings and shifts out any bits they complete.
    void push_sample(float sample);

    // Called after each bit has been shifted into the register; true when a frame was queued.
    bool on_new_bit();

    // Reads a frame's fields; none when a field is out of range.
    static std::optional<LtcFrame> extract_fields(const FrameBits& bits, bool reverse, std::uint32_t samples);

    // Finished frames, oldest first.
    std::deque<LtcFrame>& frames() { return frames_; }

    SyncState sync_state() const { return sync_; }
    float bit_period() const { return bit_period_; }
    std::uint32_t frames_decoded() const { return frames_decoded_; }

    // Back to searching; the tracked bit period and threshold stay.
    void reset();

private:
    void shift_in(bool bit);
    void read_forward_frame(std::uint32_t slots);
    void read_reverse_frame(std::uint32_t slots);
    void queue(const FrameBits& bits, bool reverse, std::uint32_t slots);
    std::uint16_t low_word() const { return static_cast<std::uint16_t>(reg_low_ & 0xFFFFu); }

    std::deque<LtcFrame> frames_;
    std::uint64_t reg_low_ = 0;
    std::uint64_t reg_high_ = 0;
    SyncState sync_ = SyncState::Searching;
    std::uint8_t forward_bits_ = 0;
    std::uint8_t reverse_bits_ = 0;
    std::uint16_t reverse_sync_ = 0;
    // Bits shifted in since the last reset: a frame is read only once a whole one has arrived.
    std::uint32_t bits_since_reset_ = 0;
    std::uint32_t frame_samples_ = 0;
    std::uint32_t frames_decoded_ = 0;
    // Frame periods read since the last queued frame, and whether a reset lies in between.
    std::uint32_t pending_slots_ = 0;
    bool after_gap_ = true;

    bool last_sign_ = false;
    std::uint32_t run_length_ = 0xFFFFFFFFu;
    float bit_period_;
    float min_period_;
    float max_period_;
    std::uint32_t threshold_;
    bool aligned_ = true;
    std::array<float, 16> intervals_{};
    std::uint8_t interval_next_ = 0;
    std::uint8_t interval_count_ = 0;
};

}  // namespace drevo_ltc::audio_decoder
