// The deck protocol layer over a scripted transport: the exact reports of every model.

#include <gtest/gtest.h>

#include <cstdlib>

#include "quibex_core/streamdeck/device.hpp"
#include "quibex_core/streamdeck/fake_hid.hpp"
#include "quibex_core/streamdeck/image.hpp"
#include "quibex_core/streamdeck/models.hpp"

namespace sd = quibex_core::streamdeck;
using sd::DeckKind;

namespace {

// Any two of these differ by at least 200 in some channel, so even a match within 40, the widest
// tolerance used below, cannot take one colour for another.
constexpr sd::Rgb kRed{220, 20, 20}, kGreen{20, 200, 20}, kBlue{20, 20, 220}, kWhite{240, 240, 240};

// Four quadrants of distinct colours, so that every turn and flip shows.
sd::RgbImage quadrants(int side) {
    auto img = sd::RgbImage::filled(side, side, kWhite);
    for (int y = 0; y < side; ++y)
        for (int x = 0; x < side; ++x) {
            // With a side of 72, columns and rows 0 to 35 count as left and top, 36 to 71 as right
            // and bottom.
            const bool left = x < side / 2, top = y < side / 2;
            img.set(x, y, top ? (left ? kRed : kGreen) : (left ? kBlue : kWhite));
        }
    return img;
}

// Each channel must be within the tolerance on its own; a tolerance of 0 demands the exact colour.
bool near(sd::Rgb a, sd::Rgb b, int tol) {
    return std::abs(a.r - b.r) <= tol && std::abs(a.g - b.g) <= tol && std::abs(a.b - b.b) <= tol;
}

// Keeps the fake device next to the deck that talks to it: tests drive the deck, then script or
// inspect the other end through `dev`.
struct Opened {
    std::shared_ptr<sd::FakeHid> hid = std::make_shared<sd::FakeHid>();
    std::shared_ptr<sd::FakeDevice> dev;
    std::unique_ptr<sd::Deck> deck;
};

// Plugs in one fake device of the given model and opens it by vendor, product and serial. The
// context is destroyed on return while the deck goes on using the transport, so a transport has to
// work without the context that opened it.
Opened open(DeckKind kind) {
    Opened o;
    const auto& m = sd::model_info(kind);
    o.dev = o.hid->add(m.product_id, "SER1");
    auto ctx = std::get<std::unique_ptr<sd::HidContext>>(o.hid->create_context());
    // `std::get` throws when the variant holds another alternative, so a failed open ends the test
    // here instead of leaving a deck without a transport.
    auto t = std::get<std::unique_ptr<sd::Transport>>(ctx->open(sd::kElgatoVendorId, m.product_id, "SER1"));
    o.deck = std::make_unique<sd::Deck>(m, std::move(t));
    return o;
}

// One row of expectations, written out by hand so that the model table is checked against
// something other than itself.
struct ModelCase {
    DeckKind kind;
    std::uint16_t pid;
    sd::ImageFormat format;
    int side;
    std::size_t keys;
    // Where the source's top-left (red) and top-right (green) quadrants land in the picture the
    // deck receives, as (column, row) quadrant indices.
    int red_qx, red_qy, green_qx, green_qy;
};

// Red at (1, 1) with green at (0, 1) is a half turn: top-left lands bottom-right and top-right
// lands bottom-left. Red at (0, 0) with green at (0, 1) swaps columns and rows, as on the Mini
// models. The Plus row leaves the picture upright.
const ModelCase kCases[] = {
    {DeckKind::Original, 0x0060, sd::ImageFormat::Bmp, 72, 15, 1, 1, 0, 1},
    {DeckKind::OriginalV2, 0x006D, sd::ImageFormat::Jpeg, 72, 15, 1, 1, 0, 1},
    {DeckKind::Mk2, 0x0080, sd::ImageFormat::Jpeg, 72, 15, 1, 1, 0, 1},
    {DeckKind::Mk2Scissor, 0x00A5, sd::ImageFormat::Jpeg, 72, 15, 1, 1, 0, 1},
    {DeckKind::Mk2Module, 0x00B9, sd::ImageFormat::Jpeg, 72, 15, 1, 1, 0, 1},
    {DeckKind::Mini, 0x0063, sd::ImageFormat::Bmp, 80, 6, 0, 0, 0, 1},
    {DeckKind::MiniMk2, 0x0090, sd::ImageFormat::Bmp, 80, 6, 0, 0, 0, 1},
    {DeckKind::MiniDiscord, 0x00B3, sd::ImageFormat::Bmp, 80, 6, 0, 0, 0, 1},
    {DeckKind::MiniMk2Module, 0x00B8, sd::ImageFormat::Bmp, 80, 6, 0, 0, 0, 1},
    {DeckKind::Xl, 0x006C, sd::ImageFormat::Jpeg, 96, 32, 1, 1, 0, 1},
    {DeckKind::XlV2, 0x008F, sd::ImageFormat::Jpeg, 96, 32, 1, 1, 0, 1},
    {DeckKind::XlV2Module, 0x00BA, sd::ImageFormat::Jpeg, 96, 32, 1, 1, 0, 1},
    {DeckKind::Plus, 0x0084, sd::ImageFormat::Jpeg, 120, 8, 0, 0, 1, 0},
};

// Takes the reports of one key apart: checks every header and returns the joined payload.
std::vector<std::uint8_t> payload_of(const sd::ModelInfo& m, const std::vector<std::vector<std::uint8_t>>& reports,
                                     std::uint8_t device_key) {
    // The checks here are EXPECTs because gtest's ASSERT macros return without a value and so
    // cannot be used in a function that returns one.
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        const auto& r = reports[i];
        SCOPED_TRACE("report " + std::to_string(i));
        EXPECT_EQ(r.size(), m.report_size);
        EXPECT_EQ(r[0], 0x02);
        const bool last = i + 1 == reports.size();
        // Gen1 has a 16-byte header with a page number that counts from the model's first page and
        // a key number that counts from one. The other layout has 8 bytes, with page and key both
        // counted from zero.
        if (m.protocol == sd::Protocol::Gen1) {
            EXPECT_EQ(r[1], 0x01);
            EXPECT_EQ(r[2], m.first_page + i);
            EXPECT_EQ(r[3], 0x00);
            EXPECT_EQ(r[4], last ? 1 : 0);
            EXPECT_EQ(r[5], device_key + 1);
            for (int b = 6; b < 16; ++b) EXPECT_EQ(r[b], 0);
            // This header carries no payload length, so the padding of the last report is taken
            // along and cut off further down.
            out.insert(out.end(), r.begin() + 16, r.end());
        } else {
            EXPECT_EQ(r[1], 0x07);
            EXPECT_EQ(r[2], device_key);
            EXPECT_EQ(r[3], last ? 1 : 0);
            // Length and page number are sent low byte first: 0xF8 followed by 0x03 reads as
            // 0x03F8, or 1016.
            const std::size_t len = r[4] | (r[5] << 8);
            EXPECT_EQ(r[6] | (r[7] << 8), static_cast<int>(i));
            // Only the last report may be partly filled; the ones before it must use all the room
            // behind the 8-byte header.
            if (!last) {
                EXPECT_EQ(len, m.report_size - 8u);
            }
            out.insert(out.end(), r.begin() + 8, r.begin() + 8 + static_cast<std::ptrdiff_t>(len));
        }
    }
    // Bytes 2 to 5 of a BMP header hold the file size, low byte first; the size check keeps these
    // reads inside the payload.
    if (m.format == sd::ImageFormat::Bmp && out.size() >= 6) {
        // The BMP states its own length; the rest of the last report is padding.
        const std::size_t len = out[2] | (out[3] << 8) | (out[4] << 16) | (static_cast<std::size_t>(out[5]) << 24);
        EXPECT_LE(len, out.size());
        for (std::size_t k = len; k < out.size(); ++k) EXPECT_EQ(out[k], 0) << "padding at " << k;
        // A failed EXPECT does not stop the function, so the minimum keeps an overlong stated size
        // from growing the payload.
        out.resize(std::min(len, out.size()));
    }
    return out;
}

}  // namespace

// Follows one picture from `set_key_image` through `flush` to the recorded reports, then joins and
// decodes them to see what the deck would show. The deck's calls return something that tests true
// on failure, hence ASSERT_FALSE for success.
TEST(StreamDeckDevice, EveryModelSendsOneKeyPictureInItsFormatTurnedItsWay) {
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(sd::kind_name(c.kind)));
        const auto& m = sd::model_info(c.kind);
        ASSERT_EQ(m.product_id, c.pid);
        // Compares addresses: looking up by product id must give the very same table entry as
        // looking up by kind.
        ASSERT_EQ(sd::model_for_product(c.pid), &m);
        EXPECT_EQ(m.key_count, c.keys);
        EXPECT_EQ(m.format, c.format);
        auto o = open(c.kind);
        // The show composes keys at 72, 80 or 96 pixels; the Plus takes 120 and is scaled.
        const int composed = c.kind == DeckKind::Plus ? 72 : c.side;
        ASSERT_FALSE(o.deck->set_key_image(1, quadrants(composed)));
        EXPECT_TRUE(o.dev->writes().empty()) << "pictures wait for the flush";
        ASSERT_FALSE(o.deck->flush());
        const auto writes = o.dev->writes();
        ASSERT_FALSE(writes.empty());
        // The first generation numbers each row's keys right to left.
        const std::uint8_t device_key = c.kind == DeckKind::Original ? 3 : 1;
        // On the Original, key 1 in a row of five counted from the other end is 4 - 1 = 3.
        const auto payload = payload_of(m, writes, device_key);
        if (c.format == sd::ImageFormat::Bmp) {
            ASSERT_GE(payload.size(), 2u);
            EXPECT_EQ(payload[0], 'B');
            EXPECT_EQ(payload[1], 'M');
        } else {
            // A JPEG stream starts with the marker bytes 0xFF 0xD8.
            ASSERT_GE(payload.size(), 2u);
            EXPECT_EQ(payload[0], 0xFF);
            EXPECT_EQ(payload[1], 0xD8);
        }
        if (c.kind == DeckKind::Original) {
            EXPECT_EQ(writes.size(), 2u) << "the picture goes in two halves";
        }
        const auto img = sd::decode_image(payload);
        ASSERT_TRUE(img);
        // For the Plus this also proves the scaling, since a 72-pixel picture went in and 120
        // pixels must come out.
        EXPECT_EQ(img->width, c.side);
        EXPECT_EQ(img->height, c.side);
        // For a side of 72 this is 18, so the samples lie at 18 and 54, well away from the colour
        // borders where JPEG blurs.
        const int q = c.side / 4;  // the centre of a quadrant
        auto centre = [&](int qx, int qy) { return img->at(q + qx * c.side / 2, q + qy * c.side / 2); };
        // JPEG is lossy and needs some slack; a BMP must give back the exact colours.
        const int tol = c.format == sd::ImageFormat::Jpeg ? 40 : 0;
        EXPECT_TRUE(near(centre(c.red_qx, c.red_qy), kRed, tol));
        EXPECT_TRUE(near(centre(c.green_qx, c.green_qy), kGreen, tol));
        // White starts diagonally opposite red, and turns and flips keep it there, so its place
        // follows from red's.
        EXPECT_TRUE(near(centre(1 - c.red_qx, 1 - c.red_qy), kWhite, tol));
        // A second flush writes nothing: pictures are written once.
        o.dev->clear_records();
        ASSERT_FALSE(o.deck->flush());
        EXPECT_TRUE(o.dev->writes().empty());
    }
}

TEST(StreamDeckDevice, MiniMk2TakesEitherEncodingBehindTheModelTable) {
    // Sources disagree on BMP or JPEG for the Mini MK2; the table row can switch.
    auto m = sd::model_info(DeckKind::MiniMk2);
    // `m` is a copy, so the change does not reach the shared model table or other tests.
    m.format = sd::ImageFormat::Jpeg;
    const auto encoded = sd::encode_key_image(m, quadrants(80));
    ASSERT_GE(encoded.size(), 2u);
    EXPECT_EQ(encoded[0], 0xFF);
    const auto img = sd::decode_image(encoded);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->width, 80);
    // (20, 60) is the centre of the bottom-left quadrant, where the Mini models' turn puts green;
    // changing the encoding must not change the turn.
    EXPECT_TRUE(near(img->at(20, 60), kGreen, 40));
}

// Three refusals: key 6 on a deck whose keys run from 0 to 5, an empty picture, and one whose
// pixel buffer no longer fits its stated 80 by 80. The flush then succeeds with nothing to write,
// so a refused picture must not stay queued.
TEST(StreamDeckDevice, KeysAndPicturesOutOfRangeAreRefused) {
    auto o = open(DeckKind::Mini);
    EXPECT_TRUE(o.deck->set_key_image(6, quadrants(80)));
    EXPECT_TRUE(o.deck->set_key_image(0, sd::RgbImage{}));
    sd::RgbImage broken = quadrants(80);
    broken.pixels.resize(10);
    EXPECT_TRUE(o.deck->set_key_image(0, broken));
    ASSERT_FALSE(o.deck->flush());
    EXPECT_TRUE(o.dev->writes().empty());
}

TEST(StreamDeckDevice, ResetBrightnessAndSerialFeatures) {
    struct Case {
        DeckKind kind;
        std::vector<std::uint8_t> reset, brightness;  // brightness at 60 %
        std::uint8_t serial_id;
        std::size_t serial_offset, size;
    };
    const std::vector<Case> cases = {
        {DeckKind::Original, {0x0B, 0x63}, {0x05, 0x55, 0xAA, 0xD1, 0x01, 60}, 0x03, 5, 17},
        {DeckKind::Mini, {0x0B, 0x63}, {0x05, 0x55, 0xAA, 0xD1, 0x01, 60}, 0x03, 5, 17},
        {DeckKind::MiniMk2, {0x0B, 0x63}, {0x05, 0x55, 0xAA, 0xD1, 0x01, 60}, 0x03, 5, 17},
        {DeckKind::Mk2, {0x03, 0x02}, {0x03, 0x08, 60}, 0x06, 2, 32},
        {DeckKind::XlV2, {0x03, 0x02}, {0x03, 0x08, 60}, 0x06, 2, 32},
        {DeckKind::Plus, {0x03, 0x02}, {0x03, 0x08, 60}, 0x06, 2, 32},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(sd::kind_name(c.kind)));
        auto o = open(c.kind);
        ASSERT_FALSE(o.deck->reset());
        ASSERT_FALSE(o.deck->set_brightness(60));
        ASSERT_FALSE(o.deck->set_brightness(250));
        const auto f = o.dev->features();
        // One feature report per call, in call order: reset, 60 %, then 250 %.
        ASSERT_EQ(f.size(), 3u);
        auto expect = [&](std::vector<std::uint8_t> v) {
            // Feature reports go out at the model's full size, so the short expected bytes are
            // filled up with zeros to 17 or 32.
            v.resize(c.size, 0);
            return v;
        };
        EXPECT_EQ(f[0], expect(c.reset));
        EXPECT_EQ(f[1], expect(c.brightness));
        auto full = c.brightness;
        // The percentage is the last byte of each brightness command, which lets `back()` replace
        // it in both layouts.
        full.back() = 100;  // above 100 counts as 100
        EXPECT_EQ(f[2], expect(full));
        // The serial text starts at the model's offset and ends at the first zero.
        std::vector<std::uint8_t> reply(c.serial_offset - 1, 0x11);
        // The filler before the text is one byte shorter than the offset because the offset counts
        // the report id as byte 0. It is non-zero, so a read that starts too early would pick up
        // extra characters. The loop adds no closing zero.
        for (char ch : std::string("AL12K1A00042")) reply.push_back(static_cast<std::uint8_t>(ch));
        o.dev->set_feature_reply(c.serial_id, reply);
        const auto serial = o.deck->read_serial();
        ASSERT_TRUE(std::holds_alternative<std::string>(serial));
        EXPECT_EQ(std::get<std::string>(serial), "AL12K1A00042");
    }
}

TEST(StreamDeckDevice, InputReportsBecomeKeyStatesInTheShowsKeyOrder) {
    struct Case {
        DeckKind kind;
        std::vector<std::uint8_t> report;
        std::size_t down_key;  // the single key the report holds down
    };
    // Builds an input report: the header, then one state byte per key, all zero but one.
    // `with({0x01}, 15, 9)` gives 16 bytes with byte 10 set.
    auto with = [](std::vector<std::uint8_t> head, std::size_t keys, std::size_t at) {
        std::vector<std::uint8_t> r = std::move(head);
        const std::size_t base = r.size();
        r.resize(base + keys, 0);
        r[base + at] = 1;
        return r;
    };
    // State 9 ends the Original's second row, states 5 to 9, and reversed within that row it is
    // key 5. In the four-byte headers the third byte equals the key count, such as 0x20 for 32
    // keys.
    const std::vector<Case> cases = {
        // The first generation reports each row right to left: its first state is key 4.
        {DeckKind::Original, with({0x01}, 15, 0), 4},
        {DeckKind::Original, with({0x01}, 15, 9), 5},
        {DeckKind::Mini, with({0x01}, 6, 5), 5},
        {DeckKind::MiniMk2, with({0x01}, 6, 2), 2},
        {DeckKind::Mk2, with({0x01, 0x00, 0x0F, 0x00}, 15, 14), 14},
        {DeckKind::OriginalV2, with({0x01, 0x00, 0x0F, 0x00}, 15, 0), 0},
        {DeckKind::Xl, with({0x01, 0x00, 0x20, 0x00}, 32, 31), 31},
        {DeckKind::Plus, with({0x01, 0x00, 0x08, 0x00}, 8, 6), 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(sd::kind_name(c.kind)) + " key " + std::to_string(c.down_key));
        auto o = open(c.kind);
        o.dev->push_input(c.report);
        const auto r = o.deck->read_input(std::chrono::milliseconds(50));
        ASSERT_TRUE(std::holds_alternative<sd::InputEvent>(r));
        const auto* states = std::get_if<sd::KeyStates>(&std::get<sd::InputEvent>(r));
        ASSERT_TRUE(states);
        // The size is asserted first because the loop below follows `down`; a list that is too
        // short would otherwise pass unnoticed.
        ASSERT_EQ(states->down.size(), sd::model_info(c.kind).key_count);
        for (std::size_t k = 0; k < states->down.size(); ++k) EXPECT_EQ(states->down[k], k == c.down_key) << k;
    }
    // The Plus's dial and touch-strip reports are other input; nothing comes within the limit.
    auto plus = open(DeckKind::Plus);
    plus.dev->push_input({0x01, 0x03, 0x05, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    plus.dev->push_input({0x01, 0x02, 0x0E, 0x00, 0x01, 0x40, 0x00, 0x20, 0, 0, 0, 0, 0, 0});
    // Each read takes one queued report, so two reads use up both.
    for (int i = 0; i < 2; ++i) {
        const auto r = plus.deck->read_input(std::chrono::milliseconds(50));
        EXPECT_TRUE(std::holds_alternative<sd::OtherInput>(std::get<sd::InputEvent>(r)));
    }
    // With the queue empty, a read that runs out of time is an event holding `monostate`, not an
    // error; that is how callers tell a quiet deck from a lost one.
    const auto none = plus.deck->read_input(std::chrono::milliseconds(5));
    EXPECT_TRUE(std::holds_alternative<std::monostate>(std::get<sd::InputEvent>(none)));
}

TEST(StreamDeckDevice, ALostDeckFailsWithAnErrorThatNamesIt) {
    auto o = open(DeckKind::Mk2);
    o.dev->unplug();
    const auto r = o.deck->read_input(std::chrono::milliseconds(50));
    const auto* e = std::get_if<sd::DeviceError>(&r);
    ASSERT_TRUE(e);
    EXPECT_TRUE(sd::debug_mentions(*e, "no such device"));
    // Setting a picture still succeeds after the unplug because it only queues; the loss shows at
    // the flush, which has to write.
    ASSERT_FALSE(o.deck->set_key_image(0, quadrants(72)));
    EXPECT_TRUE(o.deck->flush());
}
