// The silence test's decoder, apart from the reader so that the reader can be built without
// the audio libraries (its fuzz target).

#include <algorithm>
#include <cmath>

#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/spoton/spoton.hpp"

namespace quibex_core::spoton {

namespace {
// The test decodes carts estimated at 5 s or less; a payload that decodes to far more than
// that is cut here, so that hostile data cannot keep the decoder busy.
constexpr std::size_t kMaxSamples = std::size_t{16} << 20;
}  // namespace

std::optional<float> decoded_peak_db(std::span<const std::uint8_t> bytes) {
    auto opened = playback::Decoder::open_memory(bytes);
    if (!opened.ok()) return std::nullopt;
    auto& dec = *opened.value();
    float peak = 0.0f;
    std::size_t count = 0;
    while (count < kMaxSamples) {
        auto block = dec.read_block();
        if (block.empty()) break;
        for (float s : block) peak = std::max(peak, std::fabs(s));
        count += block.size();
    }
    if (count == 0) return std::nullopt;
    return peak <= 1e-9f ? -96.0f : 20.0f * std::log10(peak);
}

}  // namespace quibex_core::spoton
