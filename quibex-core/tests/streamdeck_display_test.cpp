// Key pictures: the drawing primitives and the composition of keys and exit tiles.

#include <gtest/gtest.h>

#include "quibex_core/streamdeck_display/compose.hpp"
#include "quibex_core/streamdeck_display/draw.hpp"
#include "quibex_core/streamdeck_display/fonts.hpp"
#include "stalled_fifo.hpp"

namespace sd = quibex_core::streamdeck;
namespace sdd = quibex_core::streamdeck_display;
using quibex_core::button::ButtonFunction;

namespace {

const sdd::Fonts& fonts() {
    static const sdd::Fonts f = std::get<sdd::Fonts>(sdd::load_embedded_fonts());
    return f;
}

sdd::DeckPageView view(sd::DeckKind kind, std::size_t page = 0, std::size_t pages = 1) {
    sdd::DeckPageView v;
    v.kind = kind;
    v.page = page;
    v.page_count = pages;
    v.grid = sd::page_grid(quibex_core::layout::Layout::StreamDeckStandard, 6, 3);
    return v;
}

// Pixels that differ from the background inside a box.
int ink(const sd::RgbImage& img, sd::Rgb bg, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += !(img.at(x, y) == bg);
    return n;
}

}  // namespace

TEST(StreamDeckText, MeasureAndTruncateCountCharacters) {
    const auto& f = *fonts().label;
    EXPECT_EQ(sdd::measure_text("", f, 18), 0);
    EXPECT_GT(sdd::measure_text("WWW", f, 18), sdd::measure_text("iii", f, 18));
    EXPECT_NEAR(sdd::measure_text("nnnn", f, 36), 2 * sdd::measure_text("nnnn", f, 18), 2);
    EXPECT_EQ(sdd::truncate("ABCDEFGHIJKLMNOP", 15), "ABCDEFGHIJKLMN\u2026");
    EXPECT_EQ(sdd::truncate("ABCDEFGHIJKLMNO", 15), "ABCDEFGHIJKLMNO");
    // Accented letters are cut at the same character as plain ones.
    EXPECT_EQ(sdd::truncate("\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9", 8),
              "\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u00C9\u2026");
}

TEST(StreamDeckText, LongNamesMoveShortOnesStay) {
    const auto& f = *fonts().label;
    auto draw = [&](const std::string& name, sdd::TextEffect e, double now) {
        auto img = sd::RgbImage::filled(72, 72, sdd::kBackground);
        sdd::draw_name(img, f, 72, sdd::NameRecord{name, e, 800}, false, 20, 18, 18, now);
        return img;
    };
    // Eight wide characters do not move; nine do.
    EXPECT_EQ(draw("WWWWWWWW", sdd::TextEffect::Scroll, 0), draw("WWWWWWWW", sdd::TextEffect::Scroll, 4000));
    EXPECT_NE(draw("WWWWWWWWW", sdd::TextEffect::Scroll, 0), draw("WWWWWWWWW", sdd::TextEffect::Scroll, 4000));
    EXPECT_NE(draw("WWWWWWWWW", sdd::TextEffect::Bounce, 0), draw("WWWWWWWWW", sdd::TextEffect::Bounce, 4000));
    // Truncate never moves; its text ends in the ellipsis.
    EXPECT_EQ(draw("A very long clip name", sdd::TextEffect::Truncate, 0),
              draw("A very long clip name", sdd::TextEffect::Truncate, 4000));
    EXPECT_EQ(sdd::text_effect_from_setting("truncate"), sdd::TextEffect::Truncate);
    EXPECT_EQ(sdd::text_effect_from_setting("bounce"), sdd::TextEffect::Bounce);
    EXPECT_EQ(sdd::text_effect_from_setting("anything"), sdd::TextEffect::Scroll);
}

TEST(StreamDeckDraw, RotationMasksAndClips) {
    auto img = sd::RgbImage::filled(72, 72, sd::Rgb{0, 0, 0});
    for (int x = 0; x < 72; ++x) img.set(x, 0, sd::Rgb{255, 0, 0});  // top row red
    const auto r90 = sdd::rotate_image(img, 90);
    for (int y = 0; y < 72; ++y) EXPECT_EQ(r90.at(71, y), (sd::Rgb{255, 0, 0}));  // now the right column
    EXPECT_EQ(sdd::rotate_image(img, 360), img);
    EXPECT_EQ(sdd::rotate_image(img, 45), img);
    EXPECT_EQ(sdd::rotate_image(img, 450), r90);
    auto white = sd::RgbImage::filled(20, 20, sd::Rgb{255, 255, 255});
    sdd::apply_rounded_mask(white, 4);
    EXPECT_EQ(white.at(0, 0), sdd::kBackground);
    EXPECT_EQ(white.at(10, 10), (sd::Rgb{255, 255, 255}));
    // The outline runs through the outermost pixels of the straight edges: half and half.
    EXPECT_EQ(white.at(10, 0), (sd::Rgb{136, 136, 137}));
    auto clip = sd::RgbImage::filled(20, 20, sd::Rgb{255, 255, 255});
    sdd::clip_to_rounded_rect(clip, 3, 2);  // radius below the inset: nearly square corners
    EXPECT_EQ(clip.at(2, 10), sdd::kBackground);
    EXPECT_EQ(clip.at(3, 10), (sd::Rgb{255, 255, 255}));
}

TEST(StreamDeckCompose, EmptyKeyPlayingKeyStopKeyAndPageMarks) {
    auto v = view(sd::DeckKind::Mk2, 1, 3);
    sdd::KeyValues empty;
    empty.position = 2;
    empty.name = "Unused";
    empty.colour = sd::Rgb{200, 10, 10};
    const auto e = sdd::render_key(v, empty, fonts(), 0);
    ASSERT_EQ(e.width, 72);
    EXPECT_EQ(e.at(36, 36), (sd::Rgb{0x1E, 0x1E, 0x23})) << "an unassigned clip is an empty tile";
    EXPECT_EQ(e.at(0, 36), sdd::kBackground);
    EXPECT_EQ(ink(e, sd::Rgb{0x1E, 0x1E, 0x23}, 10, 10, 62, 62), 0) << "and shows no text";

    sdd::KeyValues playing;
    playing.position = 3;
    playing.name = "Intro";
    playing.colour = sd::Rgb{40, 120, 220};
    playing.assigned = true;
    playing.playing = true;
    playing.remaining = std::chrono::seconds(83);
    const auto p = sdd::render_key(v, playing, fonts(), 0);
    EXPECT_EQ(p.at(36, 8), playing.colour) << "the tile takes the slot colour";
    EXPECT_GT(ink(p, playing.colour, 8, 16, 64, 36), 20) << "the name is drawn";
    EXPECT_GT(ink(p, playing.colour, 8, 38, 64, 58), 20) << "the remaining time is drawn";
    // The ring: the outline pixel leans towards the ring colour, the glow inside it too.
    const auto ring = p.at(36, 4);
    EXPECT_GT(ring.b, 150);

    sdd::KeyValues stop;
    stop.position = 5;
    stop.function = ButtonFunction::StopAll;
    stop.name = "whatever";
    stop.assigned = true;
    const auto s = sdd::render_key(v, stop, fonts(), 0);
    EXPECT_GT(s.at(10, 10).r, 150) << "a red tile";
    EXPECT_GT(ink(s, s.at(10, 10), 10, 15, 62, 36), 10) << "STOP";

    // Page marks: the first key of the bottom row on a page after the first, the last key
    // while a later page exists.
    sdd::KeyValues prev = empty, next = empty;
    prev.position = 10;
    next.position = 14;
    const sd::Rgb mark{0xD0, 0x5D, 0x28};
    EXPECT_EQ(sdd::render_key(v, prev, fonts(), 0).at(6, 65), mark);
    EXPECT_EQ(sdd::render_key(v, next, fonts(), 0).at(65, 65), mark);
    auto last = view(sd::DeckKind::Mk2, 2, 3);
    EXPECT_NE(sdd::render_key(last, next, fonts(), 0).at(65, 65), mark) << "no page after the last";
    auto first = view(sd::DeckKind::Mk2, 0, 3);
    EXPECT_NE(sdd::render_key(first, prev, fonts(), 0).at(6, 65), mark) << "no page before the first";
}

TEST(StreamDeckCompose, KeysGoToTheKeyThatTriggersTheirSlot) {
    auto v = view(sd::DeckKind::Mk2);
    v.orientation = 180;
    for (std::size_t p = 0; p < 15; ++p) {
        sdd::KeyValues k;
        k.position = p;
        v.keys.push_back(k);
    }
    const auto images = sdd::render_deck_page(v, fonts(), 0);
    ASSERT_EQ(images.size(), 15u);
    EXPECT_EQ(images[0].key, 14);
    EXPECT_EQ(images[14].key, 0);
    EXPECT_EQ(images[0].image.width, 72);
    auto xl = view(sd::DeckKind::Xl);
    sdd::KeyValues k;
    xl.keys.push_back(k);
    EXPECT_EQ(sdd::render_deck_page(xl, fonts(), 0)[0].image.width, 96);
}

TEST(StreamDeckCompose, ExitTilesCoverTheLayoutPanel) {
    // No file: the built-in logo; one tile per key of the active layout, turned with the deck.
    const auto tiles = sdd::compose_exit_logo_tiles(sd::DeckKind::Mk2, std::nullopt,
                                                     quibex_core::layout::Layout::StreamDeckStandard, 0);
    ASSERT_EQ(tiles.size(), 15u);
    EXPECT_EQ(tiles[14].key, 14);
    EXPECT_EQ(tiles[0].image.width, 72);
    const auto turned = sdd::compose_exit_logo_tiles(sd::DeckKind::Mini, std::string("/nonexistent/logo.png"),
                                                      quibex_core::layout::Layout::StreamDeckMini, 90);
    ASSERT_EQ(turned.size(), 6u);
    EXPECT_EQ(turned[0].image.width, 80);
    // A FIFO named as the logo is not waited on (the tiles are drawn at quit): the built-in
    // logo stands in, as for a missing file.
    char tmpl[] = "/tmp/quibex-logo-XXXXXX";
    const std::filesystem::path folder = ::mkdtemp(tmpl);
    {
        testfifo::StalledFifo fifo(folder / "logo.png");
        const auto piped = sdd::compose_exit_logo_tiles(sd::DeckKind::Mini, fifo.string(),
                                                        quibex_core::layout::Layout::StreamDeckMini, 90);
        EXPECT_FALSE(fifo.had_to_release());
        ASSERT_EQ(piped.size(), 6u);
        EXPECT_EQ(piped[0].image.pixels, turned[0].image.pixels);
    }
    std::filesystem::remove_all(folder);
}

TEST(StreamDeckFonts, TheBundledFacesLoadAndDejaVuStandsInForAnUnreadableOne) {
    // The bundled faces: the icon font has the icons the keys use, the text fonts their subsets.
    const auto& f = fonts();
    ASSERT_TRUE(f.icons);
    for (char32_t cp : {0xE002, 0xF233, 0xE80E, 0xEFD6, 0xE899, 0xE040, 0xE03D, 0xE405})
        EXPECT_GT(sdd::measure_text(sdd::encode_utf8(cp), *f.icons, 20), 10) << std::hex << static_cast<unsigned>(cp);
    // A letter of the extended-Latin subset is found in its own face: alone, the Latin face
    // measures it as the missing glyph.
    const auto latin_only = std::get<std::shared_ptr<sdd::Font>>(
        sdd::Font::from_faces({sdd::embedded_font_sources().label.faces.at(0)}));
    EXPECT_EQ(sdd::measure_text("\u0141", *latin_only, 40), sdd::measure_text("\uE000", *latin_only, 40));
    EXPECT_NE(sdd::measure_text("\u0141", *f.label, 40), sdd::measure_text("\uE000", *f.label, 40));

    const std::uint8_t junk[] = {1, 2, 3, 4, 5, 6, 7, 8};
    std::vector<std::string> lines;
    auto log = [&](const std::string& s) { lines.push_back(s); };
    auto sources = sdd::embedded_font_sources();
    sources.label.faces = {std::span<const std::uint8_t>(junk)};
    sources.icons.faces = {std::span<const std::uint8_t>(junk)};
    auto loaded = sdd::load_fonts(sources, log);
    ASSERT_TRUE(std::holds_alternative<sdd::Fonts>(loaded)) << std::get<std::string>(loaded);
    EXPECT_GT(sdd::measure_text("Intro", *std::get<sdd::Fonts>(loaded).label, 18), 20) << "DejaVu stands in";
    EXPECT_FALSE(std::get<sdd::Fonts>(loaded).icons) << "no icons without the icon font";
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[quibex-sd] Failed to load MaterialSymbols font: ", 0), 0u);

    sources.label.fallback_file = "/nonexistent/font.ttf";
    auto failed = sdd::load_fonts(sources, log);
    ASSERT_TRUE(std::holds_alternative<std::string>(failed));
    EXPECT_EQ(std::get<std::string>(failed).rfind("[quibex-sd] Failed to load Outfit font: ", 0), 0u);
}

TEST(StreamDeckCompose, APagePassDrawsAndSendsOnlyTheKeysThatChanged) {
    auto v = view(sd::DeckKind::Mk2, 0, 2);
    v.effect = sdd::TextEffect::Scroll;
    for (std::size_t p = 0; p < 15; ++p) {
        sdd::KeyValues k;
        k.position = p;
        k.name = "Key " + std::to_string(p);
        k.colour = sd::Rgb{50, 100, 150};
        k.assigned = true;
        k.duration = std::chrono::seconds(10 + p);
        v.keys.push_back(k);
    }
    sdd::DeckPictures pictures;
    const auto first = pictures.changed(v, fonts(), 1000);
    ASSERT_EQ(first.size(), 15u);
    EXPECT_EQ(first[3].image, sdd::render_key(v, v.keys[3], fonts(), 1000)) << "the same picture as a full draw";
    EXPECT_TRUE(pictures.changed(v, fonts(), 5000).empty()) << "nothing changed: nothing drawn or sent";

    // A playing key whose remaining time shows the same text is not sent again; a new second is.
    v.keys[4].playing = true;
    v.keys[4].remaining = std::chrono::milliseconds(61'000);
    ASSERT_EQ(pictures.changed(v, fonts(), 5000).size(), 1u);
    v.keys[4].remaining = std::chrono::nanoseconds(61'000'400'000);
    EXPECT_TRUE(pictures.changed(v, fonts(), 5000).empty());
    v.keys[4].remaining = std::chrono::milliseconds(60'000);
    const auto tick = pictures.changed(v, fonts(), 5000);
    ASSERT_EQ(tick.size(), 1u);
    EXPECT_EQ(tick[0].key, 4);

    // A moving name is sent when its shift changes, not at every pass.
    v.keys[7].name = "A name far too long to fit on one key";
    ASSERT_EQ(pictures.changed(v, fonts(), 5000).size(), 1u);
    EXPECT_TRUE(pictures.changed(v, fonts(), 5001).empty()) << "a millisecond does not move it a pixel";
    EXPECT_EQ(pictures.changed(v, fonts(), 5800).size(), 1u);

    // A page turn changes every key; after a reset of the deck everything goes out again.
    v.page = 1;
    for (auto& k : v.keys) k.name = "Next " + std::to_string(k.position);
    EXPECT_EQ(pictures.changed(v, fonts(), 5800).size(), 15u);
    EXPECT_TRUE(pictures.changed(v, fonts(), 5800).empty());
    pictures.forget();
    EXPECT_EQ(pictures.changed(v, fonts(), 5800).size(), 15u);
}
