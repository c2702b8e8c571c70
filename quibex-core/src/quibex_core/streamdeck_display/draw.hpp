#pragma once

// The small drawing operations key pictures are built from: text width and shortening, the
// moving names, rounded masks and clips, icon watermarks and indicators, rotation.

#include <cstdint>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "quibex_core/streamdeck_display/font.hpp"

namespace quibex_core::streamdeck_display {

inline constexpr Rgb kBackground{0x11, 0x11, 0x13};
inline constexpr Rgb kWhite{0xFF, 0xFF, 0xFF};

enum class TextEffect { Truncate, Scroll, Bounce };
TextEffect text_effect_from_setting(std::string_view setting);

struct NameRecord {
    std::string name;
    TextEffect effect = TextEffect::Scroll;
    std::uint16_t period_ms = 800;
};

int measure_text(std::string_view text, const Font& font, float scale);
// At most `max` characters: the first max - 1 and "…" when longer.
std::string truncate(std::string_view text, std::size_t max);
// Draws the name in white; moving names take their phase from `now_ms` (wall clock).
void draw_name(RgbImage& img, const Font& font, int side, const NameRecord& rec, bool bold, float y, float sx,
               float sy, double now_ms);
// How far a moving name is shifted left at `now_ms`, and its lap for Scroll; absent when the
// name stands still (it fits, is short, or the effect is Truncate).
std::optional<std::pair<int, int>> name_shift(const Font& font, int side, const NameRecord& rec, float sx,
                                              double now_ms);
// Milliseconds since the Unix epoch (0 before it).
double wall_clock_ms();
void apply_rounded_mask(RgbImage& img, std::uint32_t radius);
void clip_to_rounded_rect(RgbImage& img, std::uint32_t inset, std::uint32_t radius);
void render_action_background_icon(RgbImage& img, const Font& icons, char32_t cp);
// Draws one indicator (black copy one pixel right and down first); the next x.
int render_indicator_icon(RgbImage& img, const Font& icons, int x, int y, float scale, int icon_width, int gap,
                          char32_t cp, Rgb colour);
RgbImage rotate_image(RgbImage img, std::uint16_t degrees);

}  // namespace quibex_core::streamdeck_display
