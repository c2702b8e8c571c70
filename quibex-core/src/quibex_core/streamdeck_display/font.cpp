/*
 * Measures UTF-8 text and blends it into RGB pictures with FreeType, using one or more faces as a
 * single font. Text is decoded to code points, each is looked up in the faces in order, and its
 * advance is converted to the first face's units; measuring and drawing share these steps, so they
 * agree on where text ends. Drawing also renders glyph bitmaps on demand and keeps them in Impl.
 * That changes the cache and the faces' current sizes although draw is const, and nothing here
 * locks them, so callers must not draw with one Font from two threads at once.
 */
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
    // The first face gives the metrics; the others (the same family's other subsets) are
    // asked for the characters the first one lacks.
    std::vector<FT_Face> faces;
    // FreeType reads from these bytes for as long as a face is open, so they must outlive the
    // faces.
    std::vector<std::vector<std::uint8_t>> owned;  // face data read from files
    // Rendered glyphs by (face, glyph, horizontal size, vertical size): the keys redraw the
    // same few texts ten times a second. Bounded: cleared when it grows past kMaxGlyphs.
    struct Glyph {
        int left = 0, top = 0;
        unsigned width = 0, rows = 0;
        std::vector<unsigned char> coverage;
    };
    static constexpr std::size_t kMaxGlyphs = 4096;
    std::map<std::tuple<std::size_t, FT_UInt, FT_F26Dot6, FT_F26Dot6>, Glyph> glyphs;
    // Kept in step with faces, index by index; it saves setting a size that is already active.
    std::vector<std::pair<FT_F26Dot6, FT_F26Dot6>> sizes;  // per face: the size last set

    // The face and glyph that draw a character: the first face that has it, else glyph 0 of
    // the first face.
    std::pair<std::size_t, FT_UInt> lookup(char32_t cp) const {
        // FreeType answers 0 for a character the face lacks, which sends the search on to the next
        // face.
        for (std::size_t i = 0; i < faces.size(); ++i)
            if (const FT_UInt gi = FT_Get_Char_Index(faces[i], cp); gi != 0) return {i, gi};
        return {0, 0};
    }

    // The pointer holds until a later call clears the cache, so use it before asking for the next
    // glyph. Null means FreeType failed; failures are not cached and are tried again on the next
    // draw.
    const Glyph* glyph(std::size_t fi, FT_UInt gi, FT_F26Dot6 px, FT_F26Dot6 py) {
        const auto key = std::tuple{fi, gi, px, py};
        if (auto it = glyphs.find(key); it != glyphs.end()) return &it->second;
        const FT_Face face = faces[fi];
        if (sizes[fi] != std::pair{px, py}) {
            // At 72 dpi a point equals a pixel, so the sizes are pixels in 1/64 steps: 1280 means
            // 20 pixels per em.
            if (FT_Set_Char_Size(face, px, py, 72, 72) != 0) return nullptr;
            sizes[fi] = {px, py};
        }
        if (FT_Load_Glyph(face, gi, FT_LOAD_RENDER | FT_LOAD_TARGET_LIGHT) != 0) return nullptr;
        const FT_GlyphSlot g = face->glyph;
        const FT_Bitmap& bm = g->bitmap;
        Glyph out;
        out.left = g->bitmap_left;
        out.top = g->bitmap_top;
        // A bitmap in another pixel mode is cached with zero width and rows: it paints nothing,
        // but the text still advances past it.
        if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
            out.width = bm.width;
            out.rows = bm.rows;
            out.coverage.resize(static_cast<std::size_t>(bm.width) * bm.rows);
            // Rows in FreeType's buffer are pitch bytes apart, which may exceed the width; copying
            // row by row packs them tightly, as draw expects.
            for (unsigned r = 0; r < bm.rows; ++r)
                std::copy_n(bm.buffer + static_cast<std::ptrdiff_t>(r) * bm.pitch, bm.width,
                            out.coverage.begin() + static_cast<std::ptrdiff_t>(r) * bm.width);
        }
        // Clearing comes before the insert, so the entry returned is not wiped.
        if (glyphs.size() >= kMaxGlyphs) glyphs.clear();
        return &glyphs.emplace(key, std::move(out)).first->second;
    }
    // Faces must be closed before their library. The members, among them the owned font bytes, are
    // destroyed only after this body has run.
    ~Impl() {
        for (FT_Face f : faces) FT_Done_Face(f);
        if (lib) FT_Done_FreeType(lib);
    }
};

// Decodes without validating: a stray continuation byte counts as a character of its own, and so
// does a lead byte whose sequence runs past the end. The bytes C3 A9 give (3 << 6) | 0x29 = 0xE9.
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

// The inverse for valid code points: 0x2026 becomes E2 80 A6.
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

// The bytes are not copied here, so the caller must keep them alive as long as the Font.
std::variant<std::shared_ptr<Font>, std::string> Font::from_memory(std::span<const std::uint8_t> bytes) {
    return from_faces({bytes});
}

std::variant<std::shared_ptr<Font>, std::string> Font::from_faces(std::vector<std::span<const std::uint8_t>> faces,
                                                                   std::vector<std::vector<std::uint8_t>> owned) {
    std::shared_ptr<Font> f(new Font());
    f->impl_ = std::make_unique<Impl>();
    // Moving the outer vector leaves the inner buffers where they are, so spans in faces that
    // point into them stay valid.
    f->impl_->owned = std::move(owned);
    if (FT_Init_FreeType(&f->impl_->lib) != 0) return std::string("FreeType could not start");
    if (faces.empty()) return std::string("no font data");
    for (const auto& bytes : faces) {
        if (bytes.empty()) return std::string("no font data");
        FT_Face face = nullptr;
        const FT_Error e =
            FT_New_Memory_Face(f->impl_->lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face);
        if (e != 0) return std::string("not a font FreeType can read (error " + std::to_string(e) + ")");
        // Stored as soon as it is opened, so that an error return further on still closes it
        // through Impl's destructor.
        f->impl_->faces.push_back(face);
        // Draw rejects sizes of zero or less, so (0, 0) matches no request and the first glyph
        // sets the size.
        f->impl_->sizes.emplace_back(0, 0);
    }
    const FT_Face face = f->impl_->faces.front();
    f->ascender_ = face->ascender;
    f->descender_ = face->descender;
    // This difference is the divisor in factor; the descender is normally negative, so it is the
    // full line height.
    if (f->ascender_ - f->descender_ <= 0) return std::string("font has no vertical metrics");
    return f;
}

// Defined here because destroying impl_ needs the complete Impl type.
Font::~Font() = default;

namespace {

// Pixels per font unit, with scale as the height from ascender to descender, not the em size.
// Ascender 900, descender -300 and scale 24 give 0.02.
float factor(int asc, int desc, float scale) { return scale / static_cast<float>(asc - desc); }

// The advance in the first face's units (a face of another subset may use other units).
float advance_units(const std::vector<FT_Face>& faces, std::pair<std::size_t, FT_UInt> glyph) {
    const FT_Face face = faces[glyph.first];
    FT_Fixed adv = 0;
    if (FT_Get_Advance(face, glyph.second, FT_LOAD_NO_SCALE, &adv) != 0) return 0;
    if (glyph.first == 0 || face->units_per_EM == faces[0]->units_per_EM) return static_cast<float>(adv);
    // An advance of 1024 in a face of 2048 units per em counts as 500 when the first face has
    // 1000.
    return static_cast<float>(adv) * faces[0]->units_per_EM / face->units_per_EM;
}

int saturate(float v) {
    if (std::isnan(v)) return 0;
    // 2147483520 is the largest float below 2^31; anything higher would overflow the cast.
    if (v >= 2147483520.0f) return INT32_MAX;
    if (v <= -2147483520.0f) return INT32_MIN;
    return static_cast<int>(v);
}

}  // namespace

int Font::measure(std::string_view utf8, float scale) const {
    if (utf8.empty()) return 0;
    const float f = factor(ascender_, descender_, scale);
    float sum = 0;
    // Adds unrounded advances without kerning and cuts the total to whole pixels once, at the end.
    for (char32_t cp : decode_utf8(utf8)) sum += advance_units(impl_->faces, impl_->lookup(cp)) * f;
    return saturate(sum);
}

void Font::draw(RgbImage& img, Rgb colour, int x, int y, float sx, float sy, std::string_view utf8) const {
    // The negated comparisons also turn away NaN sizes.
    if (utf8.empty() || img.empty() || !(sx > 0) || !(sy > 0)) return;
    const FT_Face face = impl_->faces.front();
    const float fx = factor(ascender_, descender_, sx), fy = factor(ascender_, descender_, sy);
    // Pixels per em in 26.6 units (the subsets of one family share their em size).
    const auto ppem_x = static_cast<FT_F26Dot6>(std::lround(fx * face->units_per_EM * 64.0f));
    const auto ppem_y = static_cast<FT_F26Dot6>(std::lround(fy * face->units_per_EM * 64.0f));
    // Above 4096 pixels per em nothing is drawn, which bounds the size of the bitmaps.
    if (ppem_x <= 0 || ppem_y <= 0 || ppem_x > 64 * 4096 || ppem_y > 64 * 4096) return;
    // The y passed in is the top of the line; glyphs hang from a baseline one ascender below it.
    const float baseline = static_cast<float>(y) + static_cast<float>(ascender_) * fy;
    float pen = static_cast<float>(x);
    const std::uint8_t col[3] = {colour.r, colour.g, colour.b};
    for (char32_t cp : decode_utf8(utf8)) {
        const auto glyph = impl_->lookup(cp);
        const float adv = advance_units(impl_->faces, glyph);
        if (const auto* g = impl_->glyph(glyph.first, glyph.second, ppem_x, ppem_y)) {
            // The pen keeps its fraction and is rounded per glyph, so errors do not add up:
            // advances of 7.4 start glyphs at 0, 7 and 15.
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
                    // Adding 127 rounds to the nearest value: white over 17 at coverage 128 gives
                    // 34926 / 255 = 136.
                    for (int k = 0; k < 3; ++k) p[k] = static_cast<std::uint8_t>((col[k] * cov + p[k] * (255 - cov) + 127) / 255);
                }
            }
        }
        // Advances even when the glyph could not be rendered, so the following text stays where
        // measure puts it.
        pen += adv * fx;
    }
}

}  // namespace quibex_core::streamdeck_display
