#include "quibex_core/control_protocol/timecode_input.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace quibex_core::control_protocol;
using namespace std::chrono_literals;
using Instant = MtcAssembler::Instant;

const Instant kT0 = Instant{} + 1h;

// Quarter frames of a time: F1 and piece n for n in `order`.
std::vector<std::uint8_t> quarter_frames(int h, int m, int s, int f, int rate_code, std::vector<int> order = {0, 1, 2, 3, 4, 5, 6, 7}) {
    const int v[8] = {f & 15, f >> 4, s & 15, s >> 4, m & 15, m >> 4, h & 15, ((h >> 4) & 1) | (rate_code << 1)};
    std::vector<std::uint8_t> out;
    for (int p : order) {
        out.push_back(0xF1);
        out.push_back(static_cast<std::uint8_t>((p << 4) | v[p]));
    }
    return out;
}

std::vector<ExternalTime> feed(MtcAssembler& a, const std::vector<std::uint8_t>& bytes, Instant t = kT0) {
    std::vector<ExternalTime> out;
    a.feed(bytes, t, out);
    return out;
}

TEST(MtcAssembler, AssemblesQuarterFramesAtEachRate) {
    struct Case {
        int h, m, s, f, code;
        ExternalTime want;
    };
    const Case cases[] = {
        {1, 2, 3, 4, 1, {93079, 25.0f}},
        {0, 0, 1, 0, 0, {24, 24.0f}},
        {0, 0, 1, 0, 3, {30, 30.0f}},
        // 29.97 counts 30 labels a second with drop-frame numbering.
        {0, 0, 1, 0, 2, {30, 29.97f}},
        {0, 1, 0, 2, 2, {1800, 29.97f}},
        {0, 10, 0, 0, 2, {17982, 29.97f}},
        {23, 59, 59, 29, 2, {2589407, 29.97f}},
    };
    for (const auto& c : cases) {
        MtcAssembler a;
        EXPECT_EQ(feed(a, quarter_frames(c.h, c.m, c.s, c.f, c.code)), std::vector<ExternalTime>{c.want});
        EXPECT_TRUE(a.locked());
    }
    // Eight quarter frames of one time, as a device sends them.
    MtcAssembler a;
    EXPECT_EQ(feed(a, {0xF1, 0x04, 0xF1, 0x10, 0xF1, 0x23, 0xF1, 0x30, 0xF1, 0x42, 0xF1, 0x50, 0xF1, 0x61, 0xF1, 0x72}),
              (std::vector<ExternalTime>{{93079, 25.0f}}));
}

TEST(MtcAssembler, PieceOrderSplitsAndRepeats) {
    MtcAssembler a;
    // Backwards order gives the same time.
    EXPECT_EQ(feed(a, quarter_frames(1, 2, 3, 4, 1, {7, 6, 5, 4, 3, 2, 1, 0})), (std::vector<ExternalTime>{{93079, 25.0f}}));
    // Split at any byte: seven pieces publish nothing, the eighth completes later.
    auto bytes = quarter_frames(1, 2, 3, 5, 1);
    std::vector<ExternalTime> out;
    for (std::size_t i = 0; i + 1 < bytes.size(); ++i) a.feed(std::span(bytes).subspan(i, 1), kT0, out);
    EXPECT_TRUE(out.empty());
    a.feed(std::span(bytes).subspan(bytes.size() - 1), kT0 + 2s, out);
    EXPECT_EQ(out, (std::vector<ExternalTime>{{93080, 25.0f}}));
    // A piece sent twice keeps its last value.
    auto twice = quarter_frames(0, 0, 0, 9, 1, {0, 1, 2, 3, 4, 5, 6});
    twice.insert(twice.end(), {0xF1, 0x03, 0xF1, 0x72});
    EXPECT_EQ(feed(a, twice), (std::vector<ExternalTime>{{3, 25.0f}}));
    EXPECT_EQ(a.counters().quarter_frames, 8u + 8u + 9u);
    EXPECT_EQ(a.counters().complete_times, 3u);
}

TEST(MtcAssembler, OtherMessagesDoNotDisturbTheAssembly) {
    MtcAssembler a;
    auto bytes = quarter_frames(1, 2, 3, 4, 1, {0, 1, 2, 3});
    // A note, a clock tick inside a quarter frame, a controller with running status and an
    // unrelated system-exclusive message between the pieces.
    const std::vector<std::uint8_t> noise = {0x90, 0x40, 0x7F, 0xF1, 0xF8, 0x42, 0xB0, 0x07, 0x10, 0x07, 0x55,
                                             0xF0, 0x43, 0x10, 0x7F, 0x7F, 0x01, 0xF7};
    bytes.insert(bytes.end(), noise.begin(), noise.end());
    auto rest = quarter_frames(1, 2, 3, 4, 1, {5, 6, 7});
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    // Piece 4 came inside the noise, after its own F1 with a clock tick between.
    EXPECT_EQ(feed(a, bytes), (std::vector<ExternalTime>{{93079, 25.0f}}));
}

TEST(MtcAssembler, FullFrameMessageLocatesAtOnce) {
    MtcAssembler a;
    auto partial = quarter_frames(9, 9, 9, 9, 1, {0, 1, 2});
    EXPECT_TRUE(feed(a, partial).empty());
    // 29.97 (rate code 2) 00:10:00;00, split over two packets.
    std::vector<ExternalTime> out;
    const std::vector<std::uint8_t> first = {0xF0, 0x7F, 0x7F, 0x01, 0x01, (2 << 5) | 0};
    const std::vector<std::uint8_t> second = {10, 0, 0, 0xF7};
    a.feed(first, kT0, out);
    a.feed(second, kT0, out);
    EXPECT_EQ(out, (std::vector<ExternalTime>{{17982, 29.97f}}));
    EXPECT_TRUE(a.locked());
    // The locate dropped the pieces gathered before it.
    EXPECT_TRUE(feed(a, quarter_frames(0, 0, 0, 0, 1, {3, 4, 5, 6, 7})).empty());
    // Not a full-frame message: too long, or another sub-id.
    EXPECT_TRUE(feed(a, {0xF0, 0x7F, 0x7F, 0x01, 0x02, 0x20, 10, 0, 0, 0xF7}).empty());
    EXPECT_TRUE(feed(a, {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x20, 10, 0, 0, 0, 0xF7}).empty());
}

TEST(MtcAssembler, LockDropsHalfASecondAfterTheLastByte) {
    MtcAssembler a;
    EXPECT_FALSE(a.check_loss(kT0 + 10s)) << "never locked";
    feed(a, quarter_frames(1, 2, 3, 4, 1), kT0);
    feed(a, {0xF8}, kT0 + 300ms);  // any byte keeps it alive
    EXPECT_EQ(a.last_byte_at(), kT0 + 300ms);
    EXPECT_FALSE(a.check_loss(kT0 + 799ms));
    EXPECT_FALSE(a.check_loss(kT0 - 5s)) << "a clock that went backwards counts as no time";
    EXPECT_TRUE(a.locked());
    EXPECT_TRUE(a.check_loss(kT0 + 800ms));
    EXPECT_FALSE(a.locked());
    EXPECT_EQ(a.last_byte_at(), kT0 + 300ms);
    EXPECT_FALSE(a.check_loss(kT0 + 900ms)) << "drops once";
    // The next complete time locks again.
    feed(a, quarter_frames(1, 2, 3, 6, 1), kT0 + 2s);
    EXPECT_TRUE(a.locked());
}

TEST(SerialLtc, ParsesLockAndFreeLines) {
    struct Case {
        const char* line;
        SerialLtcLine want;
    };
    const Case cases[] = {
        {"[LOCK] 01:00:00:00 | 25fps", SerialLock{{90000, 25.0f}}},
        {"  [LOCK] 01:00:00;00 x 30  ", SerialLock{{108000, 30.0f}}},
        {"[LOCK] +1:+0:0:5 - 24.0fps", SerialLock{{86405, 24.0f}}},
        // 29.97 counts 30 labels with drop-frame numbering.
        {"[LOCK] 00:00:01;00 - 29.97fps", SerialLock{{30, 29.97f}}},
        {"[LOCK] 00:10:00;00 - 29.97", SerialLock{{17982, 29.97f}}},
        {"[LOCK] 0:0:1:0 - 23.976fps", SerialLock{{24, 23.976f}}},
        {"[LOCK] 99:99:99:99 - 25 extra pieces", SerialLock{{(99u * 3600 + 99 * 60 + 99) * 25 + 99, 25.0f}}},
        {"[LOCK] 01:00:00:00 25fps", SerialOther{}},  // three pieces
        {"[LOCK] 01:00:00 - 25", SerialOther{}},
        {"[LOCK] 01:00:00:00:00 - 25", SerialOther{}},
        {"[LOCK] 01:00:-1:00 - 25", SerialOther{}},
        {"[LOCK] 01:00:00:00 - 0fps", SerialOther{}},
        {"[LOCK] 01:00:00:00 - nan", SerialOther{}},
        {"[LOCK] 01:00:00:00 - inf", SerialOther{}},
        {"[LOCK] 99999999999999999999:00:00:00 - 25", SerialOther{}},
        {"[LOCK] 4000000000000000000:00:00:00 - 25", SerialOther{}},  // the count would overflow
        {"[LOCK] garbage [FREE]", SerialFree{}},
        {"[FREE] 01:00:00:00 - 25fps", SerialFree{}},
        {"status [FREE]", SerialFree{}},
        {"x [LOCK] 01:00:00:00 - 25", SerialOther{}},
        {"", SerialOther{}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_serial_ltc_line(c.line), c.want) << c.line;
}

TEST(SerialLtc, LineReaderFramesAndBoundsLines) {
    SerialLineReader r;
    std::vector<std::optional<std::string>> lines;
    const std::string text = "[LOCK] a\r\nsecond\n\nthird-no-end";
    r.push(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), lines);
    EXPECT_EQ(lines, (std::vector<std::optional<std::string>>{"[LOCK] a", "second", ""}));
    lines.clear();
    const std::vector<std::uint8_t> bad = {'!', '\n', 0xFF, 'x', '\n'};
    r.push(bad, lines);
    EXPECT_EQ(lines, (std::vector<std::optional<std::string>>{"third-no-end!", std::nullopt}));

    // A line past the bound is dropped whole; the next one reads normally.
    lines.clear();
    std::vector<std::uint8_t> huge(SerialLineReader::kMaxLine + 10, 'a');
    r.push(huge, lines);
    r.push(std::vector<std::uint8_t>(100000, 'b'), lines);
    const std::string after = "tail\nok\n";
    r.push(std::span(reinterpret_cast<const std::uint8_t*>(after.data()), after.size()), lines);
    EXPECT_EQ(lines, (std::vector<std::optional<std::string>>{"ok"}));
    // Exactly at the bound is still a line.
    lines.clear();
    std::vector<std::uint8_t> exact(SerialLineReader::kMaxLine, 'c');
    exact.push_back('\n');
    r.push(exact, lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]->size(), SerialLineReader::kMaxLine);
}

}  // namespace
