// Key pictures compared with reference pictures kept beside the tests (streamdeck_golden/).
//
// The references were made by this renderer and checked by eye. After an intended change of
// the pictures, run the test with QUIBEX_UPDATE_GOLDEN=1 to write them anew, look at them,
// and commit them:
//   QUIBEX_UPDATE_GOLDEN=1 build/asan/quibex-core/streamdeck_golden_test
// A mismatch writes the picture it got beside the test's temporary files and names it.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "quibex_core/streamdeck/device.hpp"
#include "quibex_core/streamdeck/fake_hid.hpp"
#include "quibex_core/streamdeck/image.hpp"
#include "quibex_core/streamdeck/keymap.hpp"
#include "quibex_core/streamdeck_display/compose.hpp"
#include "quibex_core/streamdeck_display/fonts.hpp"

namespace sd = quibex_core::streamdeck;
namespace sdd = quibex_core::streamdeck_display;
using quibex_core::button::ButtonFunction;
using quibex_core::layout::Layout;
using sd::DeckKind;

namespace {

// Glyph edges may differ by a few levels between FreeType builds; layout faults move whole
// strokes and show as differences far above this.
constexpr int kTolerance = 12;

// The references live in the source tree, so a run that updates them changes files to be
// committed, whatever folder the test is started from.
const std::filesystem::path kDir = std::filesystem::path(QUIBEX_SOURCE_DIR) / "quibex-core/tests/streamdeck_golden";

// Loaded once and shared by all the tests here. If the load gives its error text instead of fonts,
// std::get throws and the calling test fails; the static is then still unset, so the next call
// tries again.
const sdd::Fonts& fonts() {
    static const sdd::Fonts f = std::get<sdd::Fonts>(sdd::load_embedded_fonts());
    return f;
}

// The folder must exist already, since ofstream creates none. Binary mode keeps the encoded bytes
// unchanged where text mode would translate line ends.
void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Compares with the reference of that name (or writes it when asked to).
void expect_golden(const std::string& name, const sd::RgbImage& got) {
    SCOPED_TRACE(name);
    const auto path = kDir / (name + ".png");
    // Unset, empty and "0" all mean compare; any other value, even "no", rewrites the reference.
    if (const char* up = std::getenv("QUIBEX_UPDATE_GOLDEN"); up && *up && std::string(up) != "0") {
        std::filesystem::create_directories(kDir);
        write_file(path, sd::encode_png(got));
        // An update run compares nothing, so a wrong picture passes here and is caught only by
        // looking at the new files.
        return;
    }
    std::ifstream in(path, std::ios::binary);
    // A failed ASSERT leaves only this helper; the calling test goes on with its next picture, so
    // one run can report several missing references.
    ASSERT_TRUE(in) << "no reference picture " << path << " (QUIBEX_UPDATE_GOLDEN=1 writes it)";
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto want = sd::decode_image(bytes);
    ASSERT_TRUE(want) << "reference is not a picture: " << path;
    // Sizes must agree before the loop, because it reads both pictures at the same coordinates.
    ASSERT_EQ(got.width, want->width);
    ASSERT_EQ(got.height, want->height);
    int worst = 0, off = 0, wx = 0, wy = 0;
    for (int y = 0; y < got.height; ++y)
        for (int x = 0; x < got.width; ++x) {
            const auto a = got.at(x, y), b = want->at(x, y);
            // The distance is the largest of the three channel differences, not their sum: (40,
            // 120, 220) against (44, 110, 233) gives 4, 10 and 13, so d is 13 and the pixel counts
            // as off. A difference of exactly 12 still passes.
            const int d = std::max({std::abs(a.r - b.r), std::abs(a.g - b.g), std::abs(a.b - b.b)});
            if (d > kTolerance) ++off;
            // The strict comparison keeps the first pixel, row by row, among those sharing the
            // largest difference.
            if (d > worst) {
                worst = d;
                wx = x;
                wy = y;
            }
        }
    // One pixel beyond the tolerance is enough to fail; there is no allowance for a small number
    // of them.
    if (off > 0) {
        const auto actual = std::filesystem::path(testing::TempDir()) / (name + ".actual.png");
        write_file(actual, sd::encode_png(got));
        ADD_FAILURE() << off << " pixels differ by more than " << kTolerance << " (worst " << worst << " at " << wx
                      << "," << wy << "); the picture made is " << actual;
    }
}

// Pages count from zero: page 1 of 3 is the middle one, with a neighbour on both sides. The view's
// own key list stays empty, as render_key is handed each key separately.
sdd::DeckPageView view(DeckKind kind, Layout layout, std::size_t page = 0, std::size_t pages = 1,
                       std::uint16_t orientation = 0) {
    sdd::DeckPageView v;
    v.kind = kind;
    v.page = page;
    v.page_count = pages;
    v.grid = sd::page_grid(layout, 6, 3);
    v.orientation = orientation;
    v.effect = sdd::TextEffect::Scroll;
    return v;
}

// Marks the key as assigned, without which it would be drawn as an empty tile whatever its name
// and colour. Callers add times, output and flags afterwards.
sdd::KeyValues clip(std::size_t position, std::string name, sd::Rgb colour) {
    sdd::KeyValues k;
    k.position = position;
    k.name = std::move(name);
    k.colour = colour;
    k.assigned = true;
    return k;
}

// The picture the deck receives for one key, decoded from the reports the transport recorded.
sd::RgbImage as_the_deck_gets_it(DeckKind kind, const sd::RgbImage& key_picture) {
    // Sends the picture through a real Deck over the fake HID layer, then strips the report
    // headers and joins what is left in the order written. This covers the turning, scaling,
    // encoding and splitting into reports that render_key alone does not reach.
    const auto& m = sd::model_info(kind);
    auto hid = std::make_shared<sd::FakeHid>();
    auto dev = hid->add(m.product_id, "GOLD");
    auto ctx = std::get<std::unique_ptr<sd::HidContext>>(hid->create_context());
    sd::Deck deck(m, std::get<std::unique_ptr<sd::Transport>>(ctx->open(sd::kElgatoVendorId, m.product_id, "GOLD")));
    // Both calls return an empty status on success, hence EXPECT_FALSE.
    EXPECT_FALSE(deck.set_key_image(0, key_picture));
    EXPECT_FALSE(deck.flush());
    std::vector<std::uint8_t> payload;
    for (const auto& r : dev->writes()) {
        if (m.protocol == sd::Protocol::Gen1) {
            // No length is read for this protocol: everything after the 16 header bytes is taken,
            // including any filler at the end of the last report.
            payload.insert(payload.end(), r.begin() + 16, r.end());
        } else {
            // The payload length is in bytes 4 and 5, low byte first: 0xF8, 0x03 is 0x03F8, or
            // 1016 bytes, taken from offset 8. Bytes beyond that length are left out.
            const std::size_t len = r[4] | (r[5] << 8);
            payload.insert(payload.end(), r.begin() + 8, r.begin() + 8 + static_cast<std::ptrdiff_t>(len));
        }
    }
    auto img = sd::decode_image(payload);
    EXPECT_TRUE(img) << "the payload decodes";
    // ASSERT cannot be used in a function that returns a value, so a failed decode yields an empty
    // picture, which then fails the size check in expect_golden.
    return img ? *img : sd::RgbImage{};
}

}  // namespace

TEST(StreamDeckGolden, ClipKeys) {
    // The middle page would show page marks, but only at positions 10 and 14; the keys below use 2
    // to 6 and stay free of them.
    const auto std15 = view(DeckKind::Mk2, Layout::StreamDeckStandard, 1, 3);

    sdd::KeyValues empty;
    empty.position = 2;
    // The name is set although the key is unassigned, so the reference also proves that it is not
    // drawn.
    empty.name = "Unused";
    expect_golden("idle_empty_72", sdd::render_key(std15, empty, fonts(), 0));

    auto idle = clip(3, "Jingle", sd::Rgb{46, 125, 50});
    idle.duration = std::chrono::milliseconds(12'400);
    idle.output = 1;
    expect_golden("idle_with_duration_72", sdd::render_key(std15, idle, fonts(), 0));

    auto playing = clip(4, "Intro", sd::Rgb{40, 120, 220});
    playing.playing = true;
    playing.remaining = std::chrono::seconds(83);
    playing.output = 0;
    expect_golden("playing_ring_countdown_72", sdd::render_key(std15, playing, fonts(), 0));

    auto run = clip(5, "Ad break", sd::Rgb{180, 60, 160});
    run.playing = true;
    run.remaining = std::chrono::seconds(29);
    run.playlist_position = std::pair<std::size_t, std::size_t>{2, 5};
    run.in_playlist = true;
    expect_golden("playlist_position_72", sdd::render_key(std15, run, fonts(), 0));

    // The same long name is drawn under both effects, so the two references differ only by the
    // effect and the clock.
    auto truncate_view = std15;
    truncate_view.effect = sdd::TextEffect::Truncate;
    auto long_name = clip(6, "The evening news opening theme", sd::Rgb{200, 120, 30});
    long_name.duration = std::chrono::seconds(95);
    expect_golden("truncated_name_72", sdd::render_key(truncate_view, long_name, fonts(), 0));

    // A moving name at a fixed moment: the scroll's phase comes from the clock passed in.
    expect_golden("scrolled_name_72", sdd::render_key(std15, long_name, fonts(), 4000));
}

TEST(StreamDeckGolden, IndicatorsWatermarksAndActionKeys) {
    const auto mini = view(DeckKind::MiniMk2, Layout::StreamDeckMini);
    auto marked = clip(1, "Bells", sd::Rgb{90, 90, 200});
    // All the flags are set on one key, so that indicators which collide or push each other aside
    // show in a single picture.
    marked.quick_fire = true;
    marked.timecode_trigger = true;
    marked.is_protected = true;
    marked.has_loop = true;
    marked.in_playlist = true;
    marked.midi_note = true;
    marked.output = 1;
    expect_golden("indicators_protected_80", sdd::render_key(mini, marked, fonts(), 0));

    const auto xl = view(DeckKind::XlV2, Layout::StreamDeckXL);
    sdd::KeyValues stop_all;
    stop_all.position = 0;
    stop_all.function = ButtonFunction::StopAll;
    stop_all.name = "Panic";
    stop_all.assigned = true;
    expect_golden("stop_all_watermark_96", sdd::render_key(xl, stop_all, fonts(), 0));

    const auto std15 = view(DeckKind::Mk2, Layout::StreamDeckStandard);
    // The copy keeps position 0 and the assigned flag from the key above; only the function, name
    // and output change.
    sdd::KeyValues stop_out = stop_all;
    stop_out.function = ButtonFunction::StopOutput;
    stop_out.name = "Stop all outputs now";
    stop_out.output = 2;
    expect_golden("stop_output_72", sdd::render_key(std15, stop_out, fonts(), 0));

    auto gang = clip(2, "Scene 2", sd::Rgb{220, 170, 40});
    gang.function = ButtonFunction::FireGang;
    expect_golden("fire_gang_72", sdd::render_key(std15, gang, fonts(), 0));
}

TEST(StreamDeckGolden, PageMarksAndTurnedKeys) {
    const auto mid = view(DeckKind::Mk2, Layout::StreamDeckStandard, 1, 3);
    // On a grid five keys wide and three high, position 10 starts the bottom row (2 * 5 + 0) and
    // 14 ends it (2 * 5 + 4).
    auto prev = clip(10, "Back", sd::Rgb{60, 60, 70});
    auto next = clip(14, "On", sd::Rgb{60, 60, 70});
    expect_golden("page_mark_previous_72", sdd::render_key(mid, prev, fonts(), 0));
    expect_golden("page_mark_next_72", sdd::render_key(mid, next, fonts(), 0));

    // A quarter turn: the page's bottom-left position on a deck mounted on its side.
    const auto turned = view(DeckKind::Mk2, Layout::StreamDeckStandardPortrait, 1, 3, 90);
    // The position is asked of the grid, because the corner that carries the mark depends on the
    // layout and the turn and cannot be assumed to be 10.
    auto side = clip(sd::previous_page_position(turned.grid, 90), "Side", sd::Rgb{30, 150, 150});
    side.playing = true;
    side.remaining = std::chrono::seconds(7);
    expect_golden("turned_90_page_mark_72", sdd::render_key(turned, side, fonts(), 0));
}

TEST(StreamDeckGolden, EveryImageFamilyAsTheDeckReceivesIt) {
    auto key = clip(0, "Intro", sd::Rgb{40, 120, 220});
    key.playing = true;
    key.remaining = std::chrono::seconds(83);
    key.output = 0;
    // BMP flipped both ways; BMP turned and flipped (the Minis); JPEG flipped both ways; JPEG
    // unturned and scaled up (the Plus).
    const std::pair<DeckKind, const char*> families[] = {
        {DeckKind::Original, "device_gen1_bmp"},
        {DeckKind::Mini, "device_mini_bmp"},
        {DeckKind::Mk2, "device_gen2_jpeg"},
        {DeckKind::XlV2, "device_xl_jpeg"},
        {DeckKind::Plus, "device_plus_jpeg"},
    };
    // These references hold the picture as prepared for the hardware, so flipped families look
    // upside down when viewed, and the JPEG ones include the compression loss.
    for (const auto& [kind, name] : families) {
        // The layout is optional and is dereferenced unchecked, so a kind added to the list must
        // have one in its model info.
        const auto v = view(kind, *sd::model_info(kind).layout);
        expect_golden(name, as_the_deck_gets_it(kind, sdd::render_key(v, key, fonts(), 0)));
    }
}

TEST(StreamDeckGolden, BuiltInExitLogo) {
    // The panel of a Standard deck's layout, put together from its fifteen tiles.
    const auto tiles = sdd::compose_exit_logo_tiles(DeckKind::Mk2, std::nullopt, Layout::StreamDeckStandard, 0);
    ASSERT_EQ(tiles.size(), 15u);
    // The panel is 360 by 216 pixels. It starts as background, so a key position that no tile
    // covers would show as a blank square.
    auto panel = sd::RgbImage::filled(5 * 72, 3 * 72, sdd::kBackground);
    // Each tile is placed by its key number, not by its order in the list: key 7 gives column 2
    // and row 1, so its corner lands at (144, 72).
    for (const auto& t : tiles)
        for (int y = 0; y < 72; ++y)
            for (int x = 0; x < 72; ++x) panel.set((t.key % 5) * 72 + x, (t.key / 5) * 72 + y, t.image.at(x, y));
    // One reference for the whole panel also checks that the logo runs on correctly from tile to
    // tile.
    expect_golden("exit_logo_standard", panel);
}
