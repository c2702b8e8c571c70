/*
 * Scores the decoded samples of a short window around a time to pick a quiet edit point, and turns
 * pasted bytes into text only when they are valid UTF-8. The functions share no state. Failures
 * come back as an empty optional.
 */
#include "quibex_core/state/edit_helpers.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "quibex_core/playback/decoder.hpp"

namespace quibex_core::state {

std::optional<float> snap_to_zero_crossing(const std::string& path, float time_secs) {
    auto opened = playback::Decoder::open_file(path);
    if (!opened) return std::nullopt;
    std::unique_ptr<playback::Decoder> dec = opened.take();
    const float t = std::max(time_secs, 0.0f);
    const float start = std::max(t - 0.02f, 0.0f);
    if (!dec->try_seek(playback::duration_from_secs(start))) return std::nullopt;
    const float channels = static_cast<float>(dec->channels());
    const float rate = static_cast<float>(dec->sample_rate());
    if (!(channels > 0.0f) || !(rate > 0.0f)) return std::nullopt;
    playback::TakeDuration window(std::move(dec), std::chrono::nanoseconds(39'999'999));

    // If the window yields no samples, the requested time, clamped to zero or later, is returned.
    float best = t;
    float best_score = std::numeric_limits<float>::max();
    std::vector<float> block(4096);
    std::size_t i = 0;
    for (;;) {
        const std::size_t got = window.read(block.data(), block.size());
        for (std::size_t k = 0; k < got; ++k, ++i) {
            // The index counts interleaved samples, so dividing by channels and then rate gives
            // seconds from the window's start.
            const float p = static_cast<float>(i) / channels / rate + start;
            // A sample of 0.001 lying 5 ms away scores 0.012 + 0.005 = 0.017 and beats one of 0.01
            // at the requested time, which scores 0.12.
            const float score = 12.0f * std::fabs(block[k]) + std::fabs(p - t);
            // On equal scores the earlier position stays.
            if (score < best_score) {
                best_score = score;
                best = p;
            }
        }
        if (got < block.size()) break;
    }
    return best;
}

namespace {
bool valid_utf8(std::span<const std::uint8_t> b) {
    std::size_t i = 0;
    while (i < b.size()) {
        const std::uint8_t c = b[i];
        std::size_t n = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            // A stray continuation byte or a lead byte from 0xF8 up ends here.
            return false;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            // The bounds test comes first, so a sequence cut off by the end of input is refused
            // without reading past it.
            if (i + k >= b.size() || (b[i + k] & 0xC0) != 0x80) return false;
            // E2 82 AC builds 0x2, 0x82, then 0x20AC.
            cp = (cp << 6) | (b[i + k] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}
}  // namespace

std::optional<std::string> paste_text_from_bytes(std::span<const std::uint8_t> bytes) {
    if (!valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes.begin(), bytes.end());
}

std::string paste_text_owned(std::string_view text) { return std::string(text); }

}  // namespace quibex_core::state
