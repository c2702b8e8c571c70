#pragma once

// The byte-level parts of the two external timecode inputs that need no show state: MIDI
// Time Code assembled from quarter frames and full-frame messages, and the text lines of a
// serial LTC reader. Both give a time as an absolute frame count with its rate, the form
// the show state takes external time in.

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quibex_core::control_protocol {

struct ExternalTime {
    std::uint64_t frames = 0;
    float rate = 0.0f;
    bool operator==(const ExternalTime&) const = default;
};

// The frame count of a timecode label. A 29.97 rate counts 30 labels a second with
// drop-frame numbering; any other rate counts its nearest whole number of labels (at least
// one). None when the count does not fit in 64 bits.
std::optional<std::uint64_t> timecode_label_frames(std::uint64_t hours, std::uint64_t minutes, std::uint64_t seconds,
                                                   std::uint64_t frames, float rate);

// MIDI Time Code from the bytes of one MIDI input, split into packets in any way. A data
// byte counts as a quarter-frame piece only right after the 0xF1 status; a full-frame
// message (F0 7F <device> 01 01 hr mn sc fr F7) locates at once. Every other message
// passes by without touching the pieces.
class MtcAssembler {
public:
    using Clock = std::chrono::steady_clock;
    using Instant = Clock::time_point;

    static constexpr std::chrono::milliseconds kLossTimeout{500};

    struct Counters {
        std::uint64_t bytes = 0;
        std::uint64_t quarter_frames = 0;
        std::uint64_t complete_times = 0;
    };

    // Handles one packet taken from the queue at `t`; each complete time is appended to `out`.
    void feed(std::span<const std::uint8_t> packet, Instant t, std::vector<ExternalTime>& out);

    // The loss check of a receive pass: true when the lock drops now because no byte came for
    // half a second (a clock that went backwards counts as no time). The last byte's time stays.
    bool check_loss(Instant now);

    bool locked() const { return locked_; }
    std::optional<Instant> last_byte_at() const { return last_byte_at_; }
    const Counters& counters() const { return counters_; }
    void reset_counters() { counters_ = {}; }

private:
    void complete(Instant t, std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds, std::uint8_t frames,
                  std::uint8_t rate_code, std::vector<ExternalTime>& out);
    void end_sysex(Instant t, std::vector<ExternalTime>& out);

    std::uint8_t pieces_[8]{};
    std::uint8_t mask_ = 0;
    bool quarter_frame_next_ = false;
    bool in_sysex_ = false;
    std::uint8_t sysex_[10]{};
    std::uint8_t sysex_len_ = 0;
    bool sysex_too_long_ = false;
    bool locked_ = false;
    std::optional<Instant> last_byte_at_;
    Counters counters_;
};

// The rate of an MTC rate code (0 to 3): 24, 25, 29.97 (drop-frame) or 30.
float mtc_rate(std::uint8_t rate_code);

// Text lines from a serial LTC device: "\n" ends a line, a "\r" before it is dropped.
// Lines are bounded: one longer than the limit is dropped whole, through its end.
class SerialLineReader {
public:
    static constexpr std::size_t kMaxLine = 8192;

    // Appends the lines the bytes complete; a line that is not UTF-8 comes out as none.
    void push(std::span<const std::uint8_t> bytes, std::vector<std::optional<std::string>>& lines);

private:
    std::string partial_;
    bool overlong_ = false;
};

struct SerialLock {
    ExternalTime time;
    bool operator==(const SerialLock&) const = default;
};
struct SerialFree {
    bool operator==(const SerialFree&) const = default;
};
struct SerialOther {
    bool operator==(const SerialOther&) const = default;
};
using SerialLtcLine = std::variant<SerialLock, SerialFree, SerialOther>;

// "[LOCK] hh:mm:ss:ff <any> <rate>[fps]" gives the time; a line that is not such a lock line
// and contains "[FREE]" drops the lock; everything else is ignored.
SerialLtcLine parse_serial_ltc_line(std::string_view line);

}  // namespace quibex_core::control_protocol
