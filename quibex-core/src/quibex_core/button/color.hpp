#pragma once

#include <array>
#include <cstdint>

namespace quibex_core::button {

// Red, green, blue. In JSON an array of exactly three integers 0..255, red first.
using Rgb = std::array<std::uint8_t, 3>;

// The colour of a new gang or playlist, and of an empty slot.
inline constexpr Rgb kDefaultColor{38, 38, 58};

inline Rgb default_color() { return kDefaultColor; }

}  // namespace quibex_core::button
