/*
 * Turns two external clock feeds, MIDI Time Code bytes and the text lines of a serial reader, into
 * absolute frame counts paired with a rate. Both paths end in the same label-to-count arithmetic,
 * so drop-frame numbering is handled in one place. The MIDI side carries its parse state, its lock
 * flag and the time of the last byte from one packet to the next, and the loss check reads the
 * last two. The serial side first collects bytes into bounded lines, and a separate stateless step
 * classifies a line's text.
 */
#include "quibex_core/control_protocol/timecode_input.hpp"
#include "quibex_json/writer.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include "quibex_core/control_protocol/references.hpp"

namespace quibex_core::control_protocol {

namespace {

// On overflow `out` holds a wrapped value, so callers must return before using it. The inputs are
// taken by value, which lets `out` be the same variable as one of them.
bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_mul_overflow(a, b, &out); }
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) { return !__builtin_add_overflow(a, b, &out); }

bool is_drop_frame_rate(float rate) { return std::fabs(rate - 29.97f) < 0.01f; }

constexpr float kMtcRates[4] = {24.0f, 25.0f, 29.97f, 30.0f};

bool valid_utf8(std::string_view s) { return quibex_json::is_valid_utf8(s); }

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// One leading "+" is allowed. The whole text must be digits, so an empty field, "-1", "++5", "12x"
// or a number past 64 bits gives none.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// Takes "25fps" and "25" alike. The finite check matters because from_chars also reads "inf" and
// "nan" as numbers.
std::optional<float> parse_rate(std::string_view s) {
    while (s.ends_with("fps")) s.remove_suffix(3);
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    float v = 0.0f;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    // Only a real frame rate: finite, above zero and not absurdly high.
    if (!std::isfinite(v) || v <= 0.0f || v > 1000.0f) return std::nullopt;
    return v;
}

// "[LOCK] 01:00:00:10 x 25fps" gives 3600 * 25 + 10 = 90010 frames at 25. Fields are not
// range-checked, and ";" only separates: the rate alone decides on drop-frame.
std::optional<ExternalTime> parse_lock_line(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t i = 0;
    while (i < text.size()) {
        // Split at white space.
        const std::size_t start = i;
        while (i < text.size() && !is_ascii_space(text[i])) ++i;
        if (i > start) pieces.push_back(text.substr(start, i - start));
        while (i < text.size() && is_ascii_space(text[i])) ++i;
    }
    if (pieces.size() < 4) return std::nullopt;
    std::uint64_t fields[4];
    std::size_t n = 0;
    std::string_view time = pieces[1];
    std::size_t from = 0;
    // Runs one step past the last character so that the end of the text closes the final field as
    // a separator would.
    for (std::size_t k = 0; k <= time.size(); ++k) {
        if (k < time.size() && time[k] != ':' && time[k] != ';') continue;
        if (n == 4) return std::nullopt;
        auto v = parse_unsigned(time.substr(from, k - from));
        if (!v) return std::nullopt;
        fields[n++] = *v;
        from = k + 1;
    }
    if (n != 4) return std::nullopt;
    auto rate = parse_rate(pieces[3]);
    if (!rate) return std::nullopt;
    auto frames = timecode_label_frames(fields[0], fields[1], fields[2], fields[3], *rate);
    if (!frames) return std::nullopt;
    return ExternalTime{*frames, *rate};
}

}  // namespace

std::optional<std::uint64_t> timecode_label_frames(std::uint64_t hours, std::uint64_t minutes, std::uint64_t seconds,
                                                   std::uint64_t frames, float rate) {
    // The upper bound keeps the rounded rate within what lround can return, even where long has 32
    // bits.
    if (!std::isfinite(rate) || rate > 1.0e9f) return std::nullopt;
    const bool drop = is_drop_frame_rate(rate);
    const std::uint64_t labels = drop ? 30 : std::max<std::uint64_t>(1, static_cast<std::uint64_t>(std::lround(std::max(rate, 0.0f))));
    std::uint64_t total_minutes = 0, total_seconds = 0, count = 0;
    if (!checked_mul(hours, 60, total_minutes) || !checked_add(total_minutes, minutes, total_minutes)) return std::nullopt;
    if (!checked_mul(total_minutes, 60, total_seconds) || !checked_add(total_seconds, seconds, total_seconds))
        return std::nullopt;
    if (!checked_mul(total_seconds, labels, count) || !checked_add(count, frames, count)) return std::nullopt;
    // Drop-frame: labels 00 and 01 are skipped at the start of each minute but every tenth.
    if (drop) count -= 2 * (total_minutes - total_minutes / 10);
    return count;
}

float mtc_rate(std::uint8_t rate_code) { return kMtcRates[rate_code & 3]; }

void MtcAssembler::feed(std::span<const std::uint8_t> packet, Instant t, std::vector<ExternalTime>& out) {
    counters_.bytes += packet.size();
    for (const std::uint8_t byte : packet) {
        last_byte_at_ = t;
        // Skipped before any state changes, yet the byte has already refreshed the time that the
        // loss check uses.
        if (byte >= 0xF8) continue;  // real-time bytes may fall anywhere, even inside a message
        if (byte == 0xF7) {
            if (in_sysex_) end_sysex(t, out);
            in_sysex_ = false;
            quarter_frame_next_ = false;
            continue;
        }
        // Any other status byte abandons an unfinished system-exclusive message without evaluating
        // it; only 0xF7 does that.
        if (byte >= 0x80) {
            quarter_frame_next_ = byte == 0xF1;
            if (quarter_frame_next_) ++counters_.quarter_frames;
            in_sysex_ = byte == 0xF0;
            sysex_len_ = 0;
            sysex_too_long_ = false;
            continue;
        }
        if (in_sysex_) {
            if (sysex_len_ < sizeof sysex_) sysex_[sysex_len_++] = byte;
            else sysex_too_long_ = true;
            continue;
        }
        if (!quarter_frame_next_) continue;  // data of some other message
        quarter_frame_next_ = false;
        // A data byte is below 0x80, so the piece number stays within 0 to 7.
        const std::uint8_t piece = byte >> 4;
        pieces_[piece] = byte & 0x0F;
        mask_ = static_cast<std::uint8_t>(mask_ | (1u << piece));
        // Pieces may come in any order, and a repeated one just overwrites its value. Piece 7
        // carries the rate as well: with piece 7 = 3 and piece 6 = 5, the hours are 16 + 5 = 21
        // and the rate code is 1.
        if (mask_ == 0xFF) {
            complete(t, static_cast<std::uint8_t>(((pieces_[7] & 1) << 4) | pieces_[6]),
                     static_cast<std::uint8_t>((pieces_[5] << 4) | pieces_[4]),
                     static_cast<std::uint8_t>((pieces_[3] << 4) | pieces_[2]),
                     static_cast<std::uint8_t>((pieces_[1] << 4) | pieces_[0]), static_cast<std::uint8_t>((pieces_[7] >> 1) & 3),
                     out);
        }
    }
}

void MtcAssembler::end_sysex(Instant t, std::vector<ExternalTime>& out) {
    // Full-frame message: 7F <device> 01 01 0rrhhhhh mm ss ff.
    if (sysex_too_long_ || sysex_len_ != 8 || sysex_[0] != 0x7F || sysex_[2] != 0x01 || sysex_[3] != 0x01) return;
    // A first time byte of 0x21 means hour 1 with rate code 1 (25).
    complete(t, sysex_[4] & 0x1F, sysex_[5], sysex_[6], sysex_[7], static_cast<std::uint8_t>((sysex_[4] >> 5) & 3), out);
}

void MtcAssembler::complete(Instant t, std::uint8_t hours, std::uint8_t minutes, std::uint8_t seconds,
                            std::uint8_t frames, std::uint8_t rate_code, std::vector<ExternalTime>& out) {
    const float rate = mtc_rate(rate_code);
    // Values are at most 8 bits each: the count always fits.
    const auto count = timecode_label_frames(hours, minutes, seconds, frames, rate).value_or(0);
    // Dropping the collected pieces makes the next quarter-frame time need all eight again; a
    // full-frame message also discards a partly gathered set.
    for (auto& p : pieces_) p = 0;
    mask_ = 0;
    ++counters_.complete_times;
    last_byte_at_ = t;
    locked_ = true;
    out.push_back({count, rate});
}

// Reports a loss once: the lock must be regained through a complete time before it can return true
// again. Exactly 500 ms already counts as lost.
bool MtcAssembler::check_loss(Instant now) {
    if (!last_byte_at_ || !locked_) return false;
    const auto elapsed = now > *last_byte_at_ ? now - *last_byte_at_ : Clock::duration::zero();
    if (elapsed < kLossTimeout) return false;
    locked_ = false;
    return true;
}

// A line may span several calls, its start being held in `partial_`. An empty line is passed on as
// an empty text.
void SerialLineReader::push(std::span<const std::uint8_t> bytes, std::vector<std::optional<std::string>>& lines) {
    for (const std::uint8_t b : bytes) {
        if (b == '\n') {
            if (!overlong_) {
                if (!partial_.empty() && partial_.back() == '\r') partial_.pop_back();
                if (valid_utf8(partial_)) lines.emplace_back(partial_);
                else lines.emplace_back(std::nullopt);
            }
            partial_.clear();
            overlong_ = false;
            continue;
        }
        if (overlong_) continue;
        // The limit counts a trailing "\r" too: 8192 bytes before the "\n" still pass, and one
        // more discards the line.
        if (partial_.size() >= kMaxLine) {
            partial_.clear();
            overlong_ = true;
            continue;
        }
        partial_.push_back(static_cast<char>(b));
    }
}

SerialLtcLine parse_serial_ltc_line(std::string_view line) {
    const std::string_view text = trim_unicode_whitespace(line);
    if (text.starts_with("[LOCK]")) {
        // A lock line that does not parse falls through to the search below instead of ending
        // here.
        if (auto time = parse_lock_line(text)) return SerialLock{*time};
    }
    if (line.find("[FREE]") != std::string_view::npos) return SerialFree{};
    return SerialOther{};
}

}  // namespace quibex_core::control_protocol
