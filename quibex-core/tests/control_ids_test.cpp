/*
 * Checks the reading and writing of control references such as ID:005 or EVN:000. Tables of texts
 * pin what parse_ref_value() and parse_event_ref() accept, a further test compares the two
 * parsers, and the last one feeds formatted references back into them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "quibex_core/control_ids.hpp"

using namespace quibex_core::control_ids;

namespace {

constexpr std::optional<std::uint64_t> kNone = std::nullopt;

// The prefix may be in either case or missing, and blanks, a tab, a colon or a dash may stand
// before the number. Zero is refused here. Leading zeros do not count towards the size, and
// 18446744073709551615, the largest 64-bit value, is accepted while one more gives nothing instead
// of wrapping round.
TEST(ControlIds, ParseRefValue) {
    struct Case {
        const char* text;
        const char* prefix;
        std::optional<std::uint64_t> want;
    };
    // Some literals are split after a hex escape because the escape takes in every hex digit that
    // follows: "\xbc" directly followed by 5 would be read as one escape that is too large for a
    // char.
    const Case cases[] = {
        {"ID:5", "ID", 5},
        {"id 5", "ID", 5},
        {"Id-005", "ID", 5},
        {"5", "ID", 5},
        {"005", "ID", 5},
        {" ID : 12 ", "ID", 12},
        {"id\t7", "ID", 7},
        {"ID:0", "ID", kNone},
        {"ID:000", "ID", kNone},
        {"ID", "ID", kNone},
        {"", "ID", kNone},
        {"   ", "ID", kNone},
        {"::--", "ID", kNone},
        {"GNG:5", "ID", kNone},
        {"IDID5", "ID", kNone},
        {"ID:5A", "ID", kNone},
        {"5ID", "ID", kNone},
        {"GNG:005", "GNG", 5},
        {"GNG:012", "GNG", 12},
        {"gng 1234", "GNG", 1234},
        {"PRJ:003", "PRJ", 3},
        {"ID:18446744073709551615", "ID", 18446744073709551615ULL},
        {"ID:18446744073709551616", "ID", kNone},
        {"ID:99999999999999999999999", "ID", kNone},
        {"ID:00000000000000000000000000007", "ID", 7},
        // A sign, a stray character or a second number makes the text no reference at all, never
        // a reference to another slot (these were once read by dropping what was not a letter or
        // a digit: ID:-1 fired slot 1).
        {"ID:-1", "ID", kNone},
        {"-1", "ID", kNone},
        {"+1", "ID", kNone},
        {"ID:+1", "ID", kNone},
        {"ID--1", "ID", kNone},
        {"ID#1", "ID", kNone},
        {"ID:1 2", "ID", kNone},
        {"ID:1.0", "ID", kNone},
        {"ID:\xc3\xbc" "5", "ID", kNone},
        {"\xef\xbc\x95", "ID", kNone},  // a full-width 5
        {"ID:\xef\xbc\x95" "7", "ID", kNone},
        {"I\xc3\x9f" "D5", "ID", kNone},
        // The caller's prefix is matched against the cleaned, upper-cased text.
        {"ID:5", "id", kNone},
        {"ID:5", "ID:", kNone},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ref_value(c.text, c.prefix), c.want) << c.text << " / " << c.prefix;
}

TEST(ControlIds, ParseEventRef) {
    struct Case {
        const char* text;
        std::optional<std::uint64_t> want;
    };
    const Case cases[] = {
        {"EVN:000", 0}, {"evn 7", 7}, {"7", 7},      {"0", 0},    {"EVN", kNone}, {"EV7", kNone},
        {"E7", kNone},  {"", kNone},  {"EVN:1A", kNone}, {"Evn-042", 42}, {"EVNEVN1", kNone},
        {"EVN:18446744073709551616", kNone},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_event_ref(c.text), c.want) << c.text;
}

TEST(ControlIds, EventParserAgreesWithThePrefixParserExceptOnZero) {
    const char* texts[] = {"EVN:000", "EVN:0", "0", "evn 7", "7", "EVN", "EV7", "E7", "", "x", "EVN:12x",
                           "EVN:18446744073709551615", " evn - 0099 "};
    for (const char* t : texts) {
        auto event = parse_event_ref(t);
        auto general = parse_ref_value(t, "EVN");
        // For the texts EVN:000, EVN:0 and 0 the event parser gives slot 0 and the general one
        // must give nothing. Otherwise both must agree, also when both refuse.
        if (event == std::optional<std::uint64_t>(0)) EXPECT_EQ(general, kNone) << t;
        else EXPECT_EQ(event, general) << t;
    }
}

TEST(ControlIds, FormatRefAndReadBack) {
    EXPECT_EQ(clip_ref(7), "ID:007");
    EXPECT_EQ(gang_ref(12), "GNG:012");
    EXPECT_EQ(event_ref(0), "EVN:000");
    EXPECT_EQ(project_ref(3), "PRJ:003");
    EXPECT_EQ(clip_ref(1234), "ID:1234");
    EXPECT_EQ(format_ref("ID", 18446744073709551615ULL), "ID:18446744073709551615");
    // The values sit on both sides of the three-digit padding, such as 999 and 1000. Zero is left
    // out because parse_ref_value() refuses it; it is read back as an event below.
    for (std::uint64_t n : {1ULL, 9ULL, 10ULL, 999ULL, 1000ULL, 18446744073709551615ULL}) {
        EXPECT_EQ(parse_ref_value(clip_ref(n), "ID"), n);
        EXPECT_EQ(parse_ref_value(gang_ref(n), "GNG"), n);
        EXPECT_EQ(parse_event_ref(event_ref(n)), n);
    }
    EXPECT_EQ(parse_event_ref(event_ref(0)), 0u);
}

}  // namespace
