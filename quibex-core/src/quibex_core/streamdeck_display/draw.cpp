/*
 * Draws names, icons and rounded edges straight onto a key's RGB picture, with Font supplying the
 * glyphs. To draw a name, it first asks name_shift whether the name moves: without a shift the
 * text is centred, otherwise it is placed further left, and under Scroll a second copy follows one
 * lap behind. Movement is computed from the time passed in, so no position is kept between frames
 * and skipped frames do no harm.
 */
#include "quibex_core/streamdeck_display/draw.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace quibex_core::streamdeck_display {

// Matching is exact and case-sensitive; an unknown setting falls back to Scroll.
TextEffect text_effect_from_setting(std::string_view s) {
    if (s == "truncate") return TextEffect::Truncate;
    if (s == "bounce") return TextEffect::Bounce;
    return TextEffect::Scroll;
}

int measure_text(std::string_view text, const Font& font, float scale) { return font.measure(text, scale); }

// Counts code points, not bytes, so a multi-byte character is not cut in half. With max 15, a text
// of 16 characters keeps 14 and gains the ellipsis.
std::string truncate(std::string_view text, std::size_t max) {
    const auto cps = decode_utf8(text);
    if (cps.size() <= max) return std::string(text);
    std::string out;
    for (std::size_t i = 0; i + 1 < max; ++i) out += encode_utf8(cps[i]);
    out += "\u2026";
    return out;
}

double wall_clock_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms > 0 ? static_cast<double>(ms) : 0.0;
}

namespace {

// Converting NaN or an out-of-range double to int is undefined in C++, so those cases are caught
// first; the rest is cut towards zero.
int to_int(double v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0) return INT32_MAX;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int>(v);
}

std::uint8_t blend(std::uint8_t old, double target, double w) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(old * (1.0 - w) + target * w), 0L, 255L));
}

}  // namespace

void draw_name(RgbImage& img, const Font& font, int side, const NameRecord& rec, bool bold, float y, float sx,
               float sy, double now_ms) {
    if (rec.name.empty()) return;
    const int Y = to_int(y);
    auto place = [&](std::string_view t, int x) { font.draw(img, kWhite, x, Y, sx, sy, t); };
    auto centred = [&](std::string_view t) {
        int x = (side - font.measure(t, sx)) / 2;
        // Text wider than the key would get a negative x; it starts at the left margin instead and
        // runs off the right edge.
        if (x < 3) x = 2;
        place(t, x);
        if (bold) {
            place(t, x + 1);
            font.draw(img, kWhite, x, Y + 1, sx, sy, t);
        }
    };
    if (rec.effect == TextEffect::Truncate) {
        centred(truncate(rec.name, 15));
        return;
    }
    const auto shift = name_shift(font, side, rec, sx, now_ms);
    if (!shift) {
        centred(rec.name);
        return;
    }
    const int k = shift->first;
    place(rec.name, 2 - k);
    if (bold) place(rec.name, 3 - k);
    if (rec.effect == TextEffect::Scroll) {
        // The next lap follows, so that the text wraps without a hole.
        const int L = shift->second;
        place(rec.name, 2 - k + L);
        if (bold) place(rec.name, 3 - k + L);
    }
}

std::optional<std::pair<int, int>> name_shift(const Font& font, int side, const NameRecord& rec, float sx,
                                              double now_ms) {
    if (rec.name.empty() || rec.effect == TextEffect::Truncate) return std::nullopt;
    const int w = font.measure(rec.name, sx);
    // A name moves only if it is wider than the key less two pixels per side and has at least 9
    // characters; a wide name of 8 stands still.
    if (w <= side - 4 || decode_utf8(rec.name).size() < 9) return std::nullopt;
    const double period = rec.period_ms == 0 ? 1.0 : rec.period_ms;
    int step = font.measure("n", sx);
    if (step < 6) step = 5;
    // One width of "n" is travelled per period: a step of 8 pixels and 800 ms give 50 pixels at
    // 5000 ms.
    const double offset = step / period * now_ms;
    if (rec.effect == TextEffect::Scroll) {
        int gap = (side - 4) / 3;
        if (gap < 11) gap = 10;
        // On a 72-pixel key the gap is 68 / 3 = 22, so a name 100 wide repeats every 122 pixels.
        const double lap = static_cast<double>(w) + gap;
        return std::pair{to_int(std::fmod(offset, lap)), to_int(lap)};
    }
    int pause = (side - 4) / 5;
    if (pause < 9) pause = 8;
    // The turning point lies past the end of the text: 100 wide on a 72-pixel key gives T = 32 +
    // 13 = 45. The shift rises to 45 and falls back over a cycle of 90, so an offset of 60 gives
    // 30.
    const int T = (w - (side - 4)) + pause;
    if (T <= 0) return std::nullopt;
    const double v = std::fmod(offset, 2.0 * T);
    const double p = v <= T ? v : 2.0 * T - v;
    return std::pair{to_int(p), 0};
}

void apply_rounded_mask(RgbImage& img, std::uint32_t radius) {
    if (img.width <= 0 || img.height <= 0) return;
    const float r = static_cast<float>(radius);
    const float W = static_cast<float>(img.width), H = static_cast<float>(img.height);
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            const float dx = std::max({r - x, x - (W - 1 - r), 0.0f});
            const float dy = std::max({r - y, y - (H - 1 - r), 0.0f});
            // Signed distance from the rounded edge, negative inside. With radius 8, pixel (2, 3)
            // has dx 6 and dy 5, so d is about -0.19 and the pixel takes 31% background, which
            // smooths the corner.
            const float d = std::sqrt(dx * dx + dy * dy) - r;
            if (d <= -0.5f) continue;
            if (d > 0.5f) {
                img.set(x, y, kBackground);
                continue;
            }
            const float w = std::clamp(d + 0.5f, 0.0f, 1.0f);
            const Rgb o = img.at(x, y);
            img.set(x, y, Rgb{blend(o.r, kBackground.r, w), blend(o.g, kBackground.g, w), blend(o.b, kBackground.b, w)});
        }
    }
}

void clip_to_rounded_rect(RgbImage& img, std::uint32_t a, std::uint32_t b) {
    if (img.width <= 0 || img.height <= 0) return;
    // The corner radius shrinks by the inset so that the inner curve stays concentric with the
    // outer one, but not below 1. Inset 4 and radius 10 leave 6.
    const float rr = b > a ? static_cast<float>(b - a) : 1.0f;
    const float fa = static_cast<float>(a);
    const float w = static_cast<float>(img.width), h = static_cast<float>(img.height);
    for (int y = 0; y < img.height; ++y) {
        for (int x = 0; x < img.width; ++x) {
            const float u = x - fa, v = y - fa;
            const float dx = std::max({rr - u, u - (w - 2 * fa - 1 - rr), 0.0f});
            const float dy = std::max({rr - v, v - (h - 2 * fa - 1 - rr), 0.0f});
            // A hard cut without blending. It also clears the inset border, since a pixel there
            // lies more than rr from the inner area's core.
            if (std::sqrt(dx * dx + dy * dy) > rr) img.set(x, y, kBackground);
        }
    }
}

void render_action_background_icon(RgbImage& img, const Font& icons, char32_t cp) {
    const float size = std::max(0.75f * static_cast<float>(img.height), 18.0f);
    const std::string glyph = encode_utf8(cp);
    const int w = icons.measure(glyph, size);
    if (w <= 0) return;
    // White on black makes each channel equal the glyph's coverage, so the layer serves as a mask
    // for the picture of the same size.
    RgbImage layer = RgbImage::filled(img.width, img.height, Rgb{0, 0, 0});
    int x = (img.width - w) / 2;
    if (x < 3) x = 2;
    const int y = std::max(to_int((static_cast<float>(img.height) - size) / 2.0f), 0);
    icons.draw(layer, kWhite, x, y, size, size, glyph);
    for (std::size_t i = 0; i < layer.pixels.size(); i += 3) {
        const std::uint8_t v = layer.pixels[i];
        if (v == 0) continue;
        // Full coverage lifts a channel only a quarter of the way to white: 100 becomes 139.
        const double w8 = std::min(v / 255.0 * 0.25, 1.0);
        for (int k = 0; k < 3; ++k) img.pixels[i + k] = blend(img.pixels[i + k], 255, w8);
    }
}

int render_indicator_icon(RgbImage& img, const Font& icons, int x, int y, float scale, int icon_width, int gap,
                          char32_t cp, Rgb colour) {
    const std::string glyph = encode_utf8(cp);
    // A glyph without width takes no place, so the next indicator closes up.
    if (icons.measure(glyph, scale) <= 0) return x;
    icons.draw(img, Rgb{0, 0, 0}, x + 1, y + 1, scale, scale, glyph);
    icons.draw(img, colour, x, y, scale, scale, glyph);
    return x + icon_width + gap;
}

RgbImage rotate_image(RgbImage img, std::uint16_t degrees) {
    // Angles wrap, so 450 turns like 90; anything but a quarter turn leaves the picture as it is.
    switch (degrees % 360) {
        case 90: return streamdeck::rotate_cw90(img);
        case 180: return streamdeck::rotate_180(img);
        case 270: return streamdeck::rotate_ccw90(img);
        default: return img;
    }
}

}  // namespace quibex_core::streamdeck_display
