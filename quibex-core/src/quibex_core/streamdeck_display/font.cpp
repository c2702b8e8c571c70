#include "quibex_core/streamdeck_display/font.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <tuple>
#include <vector>

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

namespace quibex_core::streamdeck_display {

struct Font::Impl {
    FT_Library lib = nullptr;
    FT_Face face = nullptr;
    // Rendered glyphs by (glyph, horizontal size, vertical size): the keys redraw the same
    // few texts ten times a second. Bounded: cleared when it grows past kMaxGlyphs.
    struct Glyph {
        int left = 0, top = 0;
        unsigned width = 0, rows = 0;
        std::vector<unsigned char> coverage;
    };
    static constexpr std::size_t kMaxGlyphs = 4096;
    std::map<std::tuple<FT_UInt, FT_F26Dot6, FT_F26Dot6>, Glyph> glyphs;
    FT_F26Dot6 size_x = 0, size_y = 0;

    const Glyph* glyph(FT_UInt gi, FT_F26Dot6 px, FT_F26Dot6 py) {
        const auto key = std::tuple{gi, px, py};
        if (auto it = glyphs.find(key); it != glyphs.end()) return &it->second;
        if (px != size_x || py != size_y) {
            if (FT_Set_Char_Size(face, px, py, 72, 72) != 0) return nullptr;
            size_x = px;
            size_y = py;
        }
        if (FT_Load_Glyph(face, gi, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0) return nullptr;
        const FT_GlyphSlot g = face->glyph;
        const FT_Bitmap& bm = g->bitmap;
        Glyph out;
        out.left = g->bitmap_left;
        out.top = g->bitmap_top;
        if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
            out.width = bm.width;
            out.rows = bm.rows;
            out.coverage.resize(static_cast<std::size_t>(bm.width) * bm.rows);
            for (unsigned r = 0; r < bm.rows; ++r)
                std::copy_n(bm.buffer + static_cast<std::ptrdiff_t>(r) * bm.pitch, bm.width,
                            out.coverage.begin() + static_cast<std::ptrdiff_t>(r) * bm.width);
        }
        if (glyphs.size() >= kMaxGlyphs) glyphs.clear();
        return &glyphs.emplace(key, std::move(out)).first->second;
    }
    ~Impl() {
        if (face) FT_Done_Face(face);
        if (lib) FT_Done_FreeType(lib);
    }
};

std::u32string decode_utf8(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
        if (i + n > s.size()) n = 1;
        char32_t cp = b;
        if (n == 2) cp = ((b & 0x1Fu) << 6) | (s[i + 1] & 0x3Fu);
        if (n == 3) cp = ((b & 0x0Fu) << 12) | ((s[i + 1] & 0x3Fu) << 6) | (s[i + 2] & 0x3Fu);
        if (n == 4) cp = ((b & 0x07u) << 18) | ((s[i + 1] & 0x3Fu) << 12) | ((s[i + 2] & 0x3Fu) << 6) | (s[i + 3] & 0x3Fu);
        out.push_back(cp);
        i += n;
    }
    return out;
}

std::string encode_utf8(char32_t c) {
    std::string out;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    return out;
}

std::variant<std::shared_ptr<Font>, std::string> Font::from_memory(std::span<const std::uint8_t> bytes) {
    std::shared_ptr<Font> f(new Font());
    f->impl_ = std::make_unique<Impl>();
    if (FT_Init_FreeType(&f->impl_->lib) != 0) return std::string("FreeType could not start");
    if (bytes.empty()) return std::string("no font data");
    const FT_Error e = FT_New_Memory_Face(f->impl_->lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0,
                                          &f->impl_->face);
    if (e != 0) return std::string("not a font FreeType can read (error " + std::to_string(e) + ")");
    const FT_Face face = f->impl_->face;
    f->ascender_ = face->ascender;
    f->descender_ = face->descender;
    if (f->ascender_ - f->descender_ <= 0) return std::string("font has no vertical metrics");
    return f;
}

Font::~Font() = default;

namespace {

float factor(int asc, int desc, float scale) { return scale / static_cast<float>(asc - desc); }

FT_Fixed advance_units(FT_Face face, char32_t cp) {
    const FT_UInt gi = FT_Get_Char_Index(face, cp);
    FT_Fixed adv = 0;
    if (FT_Get_Advance(face, gi, FT_LOAD_NO_SCALE, &adv) != 0) return 0;
    return adv;
}

int saturate(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483520.0f) return INT32_MAX;
    if (v <= -2147483520.0f) return INT32_MIN;
    return static_cast<int>(v);
}

}  // namespace

int Font::measure(std::string_view utf8, float scale) const {
    if (utf8.empty()) return 0;
    const float f = factor(ascender_, descender_, scale);
    float sum = 0;
    for (char32_t cp : decode_utf8(utf8)) sum += static_cast<float>(advance_units(impl_->face, cp)) * f;
    return saturate(sum);
}

void Font::draw(RgbImage& img, Rgb colour, int x, int y, float sx, float sy, std::string_view utf8) const {
    if (utf8.empty() || img.empty() || !(sx > 0) || !(sy > 0)) return;
    const FT_Face face = impl_->face;
    const float fx = factor(ascender_, descender_, sx), fy = factor(ascender_, descender_, sy);
    // Pixels per em in 26.6 units.
    const auto ppem_x = static_cast<FT_F26Dot6>(std::lround(fx * face->units_per_EM * 64.0f));
    const auto ppem_y = static_cast<FT_F26Dot6>(std::lround(fy * face->units_per_EM * 64.0f));
    if (ppem_x <= 0 || ppem_y <= 0 || ppem_x > 64 * 4096 || ppem_y > 64 * 4096) return;
    const float baseline = static_cast<float>(y) + static_cast<float>(ascender_) * fy;
    float pen = static_cast<float>(x);
    const std::uint8_t col[3] = {colour.r, colour.g, colour.b};
    for (char32_t cp : decode_utf8(utf8)) {
        const FT_UInt gi = FT_Get_Char_Index(face, cp);
        const FT_Fixed adv = advance_units(face, cp);
        if (const auto* g = impl_->glyph(gi, ppem_x, ppem_y)) {
            const int ox = static_cast<int>(std::lround(pen)) + g->left;
            const int oy = static_cast<int>(std::lround(baseline)) - g->top;
            for (unsigned r = 0; r < g->rows; ++r) {
                const int py = oy + static_cast<int>(r);
                if (py < 0 || py >= img.height) continue;
                const unsigned char* row = g->coverage.data() + static_cast<std::size_t>(r) * g->width;
                for (unsigned c = 0; c < g->width; ++c) {
                    const int px = ox + static_cast<int>(c);
                    if (px < 0 || px >= img.width || row[c] == 0) continue;
                    const int cov = row[c];
                    std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(py) * img.width + px) * 3];
                    for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>((col[k] * cov + p[k] * (255 - cov) + 127) / 255);
                }
            }
        }
        pen += static_cast<float>(adv) * fx;
    }
}

}  // namespace quibex_core::streamdeck_display
