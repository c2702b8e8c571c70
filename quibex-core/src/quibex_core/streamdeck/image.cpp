/*
 * Holds pictures as one row-major byte vector and turns, scales, encodes and decodes them. The
 * turns and flips share remap, which fills each target pixel from the source position that a
 * lambda names. Scaling takes its weights from taps_for and runs along the rows into floats, then
 * down the columns, rounding only at the end. BMP is written byte by byte, while JPEG, PNG and
 * decoding go through stb. The indexing relies on pixels holding exactly width * height * 3 bytes.
 */
#include "quibex_core/streamdeck/image.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <stb_image.h>
#include <stb_image_write.h>

namespace quibex_core::streamdeck {

RgbImage RgbImage::filled(int width, int height, Rgb c) {
    RgbImage img;
    // Negative sides become 0, which gives an image that empty() reports as such.
    img.width = std::max(width, 0);
    img.height = std::max(height, 0);
    img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * 3);
    for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
        img.pixels[i] = c.r;
        img.pixels[i + 1] = c.g;
        img.pixels[i + 2] = c.b;
    }
    return img;
}

// Does no range check, unlike set, so the caller must keep x and y inside the image. At width 72,
// pixel (5, 2) starts at byte (2 * 72 + 5) * 3 = 447.
Rgb RgbImage::at(int x, int y) const {
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    return Rgb{pixels[i], pixels[i + 1], pixels[i + 2]};
}

void RgbImage::set(int x, int y, Rgb c) {
    // Writes outside the image are dropped, so drawing may run over the edge.
    if (x < 0 || y < 0 || x >= width || y >= height) return;
    const std::size_t i = (static_cast<std::size_t>(y) * width + x) * 3;
    pixels[i] = c.r;
    pixels[i + 1] = c.g;
    pixels[i + 2] = c.b;
}

namespace {

// Builds an image of size w x h whose pixel (x, y) is the source pixel `src(x, y)`.
template <class F>
RgbImage remap(const RgbImage& in, int w, int h, F src) {
    // src must return a position inside the source for every target pixel, as nothing checks it
    // here; quarter turns therefore pass the sides swapped.
    RgbImage out;
    out.width = w;
    out.height = h;
    out.pixels.resize(static_cast<std::size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const auto [sx, sy] = src(x, y);
            std::memcpy(&out.pixels[(static_cast<std::size_t>(y) * w + x) * 3],
                        &in.pixels[(static_cast<std::size_t>(sy) * in.width + sx) * 3], 3);
        }
    }
    return out;
}

}  // namespace

// A 3 x 2 source gives a 2 x 3 result: target (0, 0) takes source (0, 1), the bottom left, and
// target (1, 0) takes source (0, 0).
RgbImage rotate_cw90(const RgbImage& in) {
    // The new top row is the old left column read bottom-up.
    return remap(in, in.height, in.width, [&](int x, int y) { return std::pair{y, in.height - 1 - x}; });
}

RgbImage rotate_180(const RgbImage& in) {
    return remap(in, in.width, in.height,
                 [&](int x, int y) { return std::pair{in.width - 1 - x, in.height - 1 - y}; });
}

// The new top row is the old right column read top-down: with a 3 x 2 source, target (0, 0) takes
// (2, 0) and target (1, 0) takes (2, 1).
RgbImage rotate_ccw90(const RgbImage& in) {
    return remap(in, in.height, in.width, [&](int x, int y) { return std::pair{in.width - 1 - y, x}; });
}

RgbImage flip_horizontal(const RgbImage& in) {
    return remap(in, in.width, in.height, [&](int x, int y) { return std::pair{in.width - 1 - x, y}; });
}

RgbImage flip_vertical(const RgbImage& in) {
    return remap(in, in.width, in.height, [&](int x, int y) { return std::pair{x, in.height - 1 - y}; });
}

namespace {

// The product sinc(x) * sinc(x / 3): 1 at the centre, 0 at the other whole numbers and from 3
// outwards, negative in places between.
double lanczos3(double x) {
    x = std::fabs(x);
    // The formula below would be 0 / 0 at the centre.
    if (x < 1e-9) return 1.0;
    if (x >= 3.0) return 0.0;
    const double px = M_PI * x;
    return 3.0 * std::sin(px) * std::sin(px / 3.0) / (px * px);
}

// weights[k] belongs to input sample first + k. That index can lie outside the input, even below
// 0, so users must clamp it.
struct Tap {
    int first = 0;
    std::vector<float> weights;
};

// The filter taps of each output sample along one axis; the support widens when shrinking.
std::vector<Tap> taps_for(int in_size, int out_size) {
    std::vector<Tap> taps(static_cast<std::size_t>(out_size));
    // Above 1 when shrinking. From 144 to 72 the scale is 2 and the support 6; output 0 has its
    // centre at 0.5 and takes inputs -5 to 6, twelve taps.
    const double scale = static_cast<double>(in_size) / out_size;
    const double support = 3.0 * std::max(scale, 1.0);
    const double stretch = std::max(scale, 1.0);
    for (int o = 0; o < out_size; ++o) {
        // Aligns pixel centres rather than corners, so the picture does not shift when scaled.
        const double centre = (o + 0.5) * scale - 0.5;
        // The + 1 here and the - 1 below leave out samples exactly at the support's edge, where
        // the weight is 0.
        const int lo = static_cast<int>(std::floor(centre - support)) + 1;
        const int hi = static_cast<int>(std::ceil(centre + support)) - 1;
        Tap t;
        t.first = lo;
        double sum = 0;
        for (int i = lo; i <= hi; ++i) {
            const double w = lanczos3((i - centre) / stretch);
            t.weights.push_back(static_cast<float>(w));
            sum += w;
        }
        // Makes the weights add up to 1, so a flat colour keeps its value.
        if (sum != 0)
            for (auto& w : t.weights) w = static_cast<float>(w / sum);
        taps[static_cast<std::size_t>(o)] = std::move(t);
    }
    return taps;
}

// The filter's negative weights can push a sum below 0 or above 255 near sharp edges; clamping
// keeps it from wrapping round.
std::uint8_t to_byte(float v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

}  // namespace

RgbImage resize_lanczos3(const RgbImage& in, int width, int height) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    // No pixels to sample: the result is black, but still has the requested size.
    if (in.empty()) return RgbImage::filled(width, height, Rgb{});
    if (in.width == width && in.height == height) return in;
    // Horizontal pass into floats, then the vertical pass.
    const auto hx = taps_for(in.width, width);
    // New width, old height. Floats keep fractions and out-of-range sums for the second pass.
    std::vector<float> mid(static_cast<std::size_t>(width) * in.height * 3);
    for (int y = 0; y < in.height; ++y) {
        for (int x = 0; x < width; ++x) {
            const Tap& t = hx[static_cast<std::size_t>(x)];
            float acc[3] = {0, 0, 0};
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                // Taps beyond the border reuse the edge pixel, so the weights still add up to 1
                // there.
                const int sx = std::clamp(t.first + static_cast<int>(k), 0, in.width - 1);
                const std::uint8_t* p = &in.pixels[(static_cast<std::size_t>(y) * in.width + sx) * 3];
                for (int c = 0; c < 3; ++c) acc[c] += t.weights[k] * p[c];
            }
            float* m = &mid[(static_cast<std::size_t>(y) * width + x) * 3];
            for (int c = 0; c < 3; ++c) m[c] = acc[c];
        }
    }
    const auto vy = taps_for(in.height, height);
    RgbImage out;
    out.width = width;
    out.height = height;
    out.pixels.resize(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        const Tap& t = vy[static_cast<std::size_t>(y)];
        for (int x = 0; x < width; ++x) {
            float acc[3] = {0, 0, 0};
            for (std::size_t k = 0; k < t.weights.size(); ++k) {
                const int sy = std::clamp(t.first + static_cast<int>(k), 0, in.height - 1);
                const float* m = &mid[(static_cast<std::size_t>(sy) * width + x) * 3];
                for (int c = 0; c < 3; ++c) acc[c] += t.weights[k] * m[c];
            }
            std::uint8_t* o = &out.pixels[(static_cast<std::size_t>(y) * width + x) * 3];
            for (int c = 0; c < 3; ++c) o[c] = to_byte(acc[c]);
        }
    }
    return out;
}

namespace {

void put_le16(std::vector<std::uint8_t>& v, std::uint32_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void put_le32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    put_le16(v, x & 0xFFFF);
    put_le16(v, x >> 16);
}

// Callback for stb's writers, which may call it many times per image; it must append, and context
// must be the output vector.
void append_bytes(void* context, void* data, int size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(context);
    const auto* p = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), p, p + size);
}

}  // namespace

std::vector<std::uint8_t> encode_bmp(const RgbImage& in) {
    // Rounds the row up to a multiple of 4: width 5 gives 15 bytes, (15 + 3) & ~3 = 16, so one pad
    // byte; width 72 gives 216 and needs none.
    const std::uint32_t row = (static_cast<std::uint32_t>(in.width) * 3 + 3) & ~3u;
    const std::uint32_t data = row * static_cast<std::uint32_t>(in.height);
    std::vector<std::uint8_t> out;
    out.reserve(54 + data);
    out.push_back('B');
    out.push_back('M');
    // Whole file size, header included: 72 x 72 gives 54 + 216 * 72 = 15606.
    put_le32(out, 54 + data);
    put_le32(out, 0);
    // Offset of the pixel data: the 14-byte file header plus the 40-byte info header that starts
    // next.
    put_le32(out, 54);
    put_le32(out, 40);
    put_le32(out, static_cast<std::uint32_t>(in.width));
    put_le32(out, static_cast<std::uint32_t>(in.height));  // positive: rows bottom-up
    // One plane, 24 bits per pixel, then 0 for no compression.
    put_le16(out, 1);
    put_le16(out, 24);
    put_le32(out, 0);
    put_le32(out, data);
    // Pixels per metre across and down, about 72 per inch; the two zeros after them mean no
    // palette.
    put_le32(out, 2835);
    put_le32(out, 2835);
    put_le32(out, 0);
    put_le32(out, 0);
    for (int y = in.height - 1; y >= 0; --y) {
        for (int x = 0; x < in.width; ++x) {
            const Rgb c = in.at(x, y);
            out.push_back(c.b);
            out.push_back(c.g);
            out.push_back(c.r);
        }
        for (std::uint32_t pad = static_cast<std::uint32_t>(in.width) * 3; pad < row; ++pad) out.push_back(0);
    }
    return out;
}

std::vector<std::uint8_t> encode_jpeg(const RgbImage& in, int quality) {
    std::vector<std::uint8_t> out;
    if (in.empty()) return out;
    stbi_write_jpg_to_func(append_bytes, &out, in.width, in.height, 3, in.pixels.data(), std::clamp(quality, 1, 100));
    return out;
}

std::vector<std::uint8_t> encode_png(const RgbImage& in) {
    std::vector<std::uint8_t> out;
    if (in.empty()) return out;
    // The last argument is the row stride in bytes; rows here have no padding.
    stbi_write_png_to_func(append_bytes, &out, in.width, in.height, 3, in.pixels.data(), in.width * 3);
    return out;
}

std::optional<RgbImage> decode_image(std::span<const std::uint8_t> bytes, std::size_t max_pixels) {
    // stb takes the length as an int, so longer input is refused before the cast.
    if (bytes.empty() || bytes.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
    int w = 0, h = 0, n = 0;
    const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
    const int len = static_cast<int>(bytes.size());
    // Reads only the size from the header, so oversized pictures are refused before their pixels
    // are decoded.
    if (!stbi_info_from_memory(data, len, &w, &h, &n)) return std::nullopt;
    // Multiplied as size_t, to avoid int overflow. The default limit lets 8192 x 8192 through but
    // not 8192 x 8193.
    if (w <= 0 || h <= 0 || static_cast<std::size_t>(w) * static_cast<std::size_t>(h) > max_pixels) return std::nullopt;
    // Asking for three channels drops alpha and keeps each pixel's stored colour.
    stbi_uc* px = stbi_load_from_memory(data, len, &w, &h, &n, 3);
    if (!px) return std::nullopt;
    RgbImage img;
    img.width = w;
    img.height = h;
    // Copied out before stb's buffer is freed.
    img.pixels.assign(px, px + static_cast<std::size_t>(w) * h * 3);
    stbi_image_free(px);
    return img;
}

}  // namespace quibex_core::streamdeck
