#pragma once

// 8-bit RGB pictures for deck keys: the geometric turns the decks need, our own three-lobe
// Lanczos resampling, and the two encodings the decks take (BMP, JPEG).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quibex_core::streamdeck {

struct Rgb {
    std::uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb&) const = default;
};

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;  // row-major, three bytes per pixel

    static RgbImage filled(int width, int height, Rgb colour);
    bool empty() const { return width <= 0 || height <= 0; }
    Rgb at(int x, int y) const;
    void set(int x, int y, Rgb c);
    bool operator==(const RgbImage&) const = default;
};

RgbImage rotate_cw90(const RgbImage& in);
RgbImage rotate_180(const RgbImage& in);
RgbImage rotate_ccw90(const RgbImage& in);
RgbImage flip_horizontal(const RgbImage& in);
RgbImage flip_vertical(const RgbImage& in);

// Scales to width x height (each at least 1) with a separable three-lobe Lanczos filter.
RgbImage resize_lanczos3(const RgbImage& in, int width, int height);

// A 24-bit BMP file: 54-byte header, rows bottom-up, BGR, each row padded to 4 bytes.
std::vector<std::uint8_t> encode_bmp(const RgbImage& in);
// A baseline JPEG at the given quality (1..100).
std::vector<std::uint8_t> encode_jpeg(const RgbImage& in, int quality);
// Decodes PNG, JPEG, BMP and the other formats of the codecs; alpha is dropped (the stored
// colour is kept). Inputs above `max_pixels` are refused.
std::optional<RgbImage> decode_image(std::span<const std::uint8_t> bytes, std::size_t max_pixels = 64u << 20);
std::vector<std::uint8_t> encode_png(const RgbImage& in);

}  // namespace quibex_core::streamdeck
