#pragma once

// A TrueType face read by FreeType (one thread at a time: it keeps its rendered glyphs),
// laid out the way the key pictures need it: a text drawn
// at pixel scale s is s pixels from ascender to descender; widths are the sum of advances.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quibex_core/streamdeck/image.hpp"

namespace quibex_core::streamdeck_display {

using streamdeck::Rgb;
using streamdeck::RgbImage;

class Font {
public:
    // The bytes must outlive the font (the embedded fonts live as long as the program).
    static std::variant<std::shared_ptr<Font>, std::string> from_memory(std::span<const std::uint8_t> bytes);
    // One family split into several faces (its character subsets): the first gives the
    // metrics, the others the characters it lacks. `owned` keeps face data read from files.
    static std::variant<std::shared_ptr<Font>, std::string> from_faces(
        std::vector<std::span<const std::uint8_t>> faces, std::vector<std::vector<std::uint8_t>> owned = {});
    ~Font();
    Font(const Font&) = delete;
    Font& operator=(const Font&) = delete;

    // Width in pixels at scale `scale` (advances only, no kerning), truncated.
    int measure(std::string_view utf8, float scale) const;
    // Draws with the top-left of the line box at (x, y); coverage blends the colour in.
    void draw(RgbImage& img, Rgb colour, int x, int y, float sx, float sy, std::string_view utf8) const;

    int ascender() const { return ascender_; }
    int descender() const { return descender_; }

private:
    Font() = default;
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int ascender_ = 0;
    int descender_ = 0;
};

// Code points of a UTF-8 text (a malformed byte stands for itself).
std::u32string decode_utf8(std::string_view s);
std::string encode_utf8(char32_t cp);

}  // namespace quibex_core::streamdeck_display
