/*
 * Pins down how control addresses, message arguments and web API paths are turned into references,
 * page numbers and routes. Three of the tests walk a table of inputs with their expected results,
 * in which std::nullopt stands for a refusal; the last checks the trimming of Unicode white space
 * directly. The tests share no state, so a row can be added or moved without touching the others.
 * The tables mostly guard the borders: padding, letter case, signs, blanks, stray characters and
 * the largest 64-bit number.
 */
#include "quibex_core/control_protocol/references.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using namespace quibex_core::control_protocol;

// The value is the run of digits at the prefix's end, zero-padded to at least three characters:
// "5" becomes "005", while "0042" keeps its own zeros. The thirty-digit row shows that the digits
// stay text, since no 64-bit integer could hold them. What follows the run is ignored, but at
// least one digit must come first.
TEST(StripPrefixValue, TakesTheDigitsRightAfterThePrefix) {
    struct Case {
        const char* address;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"/quibex/id/5", "005"},
        {"/quibex/id/12abc", "012"},
        {"/quibex/id/12/activate", "012"},
        {"/quibex/id/0042", "0042"},
        {"/quibex/id/123456789012345678901234567890", "123456789012345678901234567890"},
        {"/quibex/id/", std::nullopt},
        {"/quibex/id/x5", std::nullopt},
        {"/quibex/i/5", std::nullopt},
        {"/quibex/idx5", std::nullopt},
        {"/QUIBEX/ID/5", std::nullopt},  // byte for byte
    };
    for (const auto& c : cases) EXPECT_EQ(strip_prefix_value(c.address, "/quibex/id/"), c.want) << c.address;
}

// A number loses its fraction and is padded, so 2.9 gives "ID:002". Negative numbers are refused
// before that: -0.5 gives nothing although it would truncate to 0, while -0.0 counts as zero. NaN
// becomes 0 and infinity the largest unsigned 64-bit value. In text the letters may be missing or
// in either case, with a colon, a blank or nothing before the digits, but unlike
// strip_prefix_value nothing may follow them. Empty text means number 0, whereas letters without a
// number are refused.
TEST(FirstArgAsRef, BuildsAReferenceFromTheFirstArgument) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        std::vector<OscArgValue> args;
        const char* letters;
        std::optional<std::string> want;
    };
    // In each row the inner braces are the argument list, so the first row passes no arguments at
    // all, which differs from passing an empty string.
    const std::vector<Case> cases = {
        {{}, "ID", std::nullopt},
        {{std::int64_t{3}}, "ID", "ID:003"},
        {{std::int64_t{0}}, "ID", "ID:000"},
        {{std::int64_t{-1}}, "ID", std::nullopt},
        {{std::int64_t{1234}}, "PRJ", "PRJ:1234"},
        {{2.9}, "ID", "ID:002"},
        {{-0.0}, "ID", "ID:000"},
        {{-0.5}, "ID", std::nullopt},
        {{std::nan("")}, "ID", "ID:000"},
        {{inf}, "ID", "ID:18446744073709551615"},
        {{std::string("id:12")}, "ID", "ID:012"},
        {{std::string("ID 5")}, "ID", "ID:005"},
        {{std::string("12")}, "ID", "ID:012"},
        {{std::string("id0042")}, "ID", "ID:0042"},
        {{std::string("ID:")}, "ID", std::nullopt},
        {{std::string("PRJ7")}, "ID", std::nullopt},
        {{std::string("")}, "EVN", "EVN:000"},
        // A sign or a stray character makes no reference (these were once read leniently).
        {{std::string(":")}, "EVN", std::nullopt},
        {{std::string("--")}, "EVN", std::nullopt},
        {{std::string("ID:-1")}, "ID", std::nullopt},
        {{std::string("-1")}, "ID", std::nullopt},
        {{std::string("+2")}, "ID", std::nullopt},
        {{std::string("ID:1x")}, "ID", std::nullopt},
        {{std::string("EVN:000")}, "EVN", "EVN:000"},
        {{std::string("evn 1")}, "EVN", "EVN:001"},
        {{std::string("GNG:002")}, "EVN", std::nullopt},
        {{std::string("g\xC3\xA9ng 3")}, "GNG", std::nullopt},  // a letter outside ASCII is a stray one
        // Only the first argument counts.
        {{std::string("x"), std::int64_t{5}}, "ID", std::nullopt},
        {{std::int64_t{5}, std::string("x")}, "ID", "ID:005"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.want));
        EXPECT_EQ(first_arg_as_ref(c.args, c.letters), c.want);
    }
}

// Method and path must match exactly, including case and a trailing slash. For routes with a
// reference the rest of the path is trimmed and handed on unchecked, so "id 7" stays as written. A
// repeated prefix is removed repeatedly: "/api/v1/trigger//api/v1/trigger/5" leaves "5".
TEST(ParseWebApiRoute, RecognisesTheApiRoutes) {
    using K = WebApiRouteKind;
    // Leaves the page unset, so comparing whole routes also proves that no page number slipped
    // into the other kinds.
    auto route = [](K kind, std::string ref = {}) {
        WebApiRoute r;
        r.kind = kind;
        r.reference = std::move(ref);
        return std::optional<WebApiRoute>(r);
    };
    // An empty n still expects a Page route, only without a number. That is a different result
    // from std::nullopt in the table, which means that no route matched.
    auto page = [](std::optional<std::uint64_t> n) {
        WebApiRoute r;
        r.kind = K::Page;
        r.page = n;
        return std::optional<WebApiRoute>(r);
    };
    struct Case {
        const char* method;
        const char* path;
        std::optional<WebApiRoute> want;
    };
    const std::vector<Case> cases = {
        {"GET", "/api/v1/web-api", route(K::WebApi)},
        {"GET", "/api/v1/open-control", route(K::WebApi)},
        {"GET", "/api/v1/session", route(K::Session)},
        {"GET", "/api/v1/projects", route(K::Projects)},
        {"GET", "/api/v1/buttons", route(K::Buttons)},
        {"GET", "/api/v1/carts", route(K::Carts)},
        {"GET", "/api/v1/session/", std::nullopt},
        {"GET", "/API/v1/session", std::nullopt},
        {"GET", "/api/v1/trigger/ID:001", std::nullopt},
        {"POST", "/api/v1/session", std::nullopt},
        {"POST", "/api/v1/trigger/ID:001", route(K::Trigger, "ID:001")},
        {"POST", "/api/v1/trigger/ id 7 ", route(K::Trigger, "id 7")},
        {"POST", "/api/v1/trigger//api/v1/trigger/5", route(K::Trigger, "5")},
        // A route whose reference is missing is still the route: its command refuses it.
        {"POST", "/api/v1/trigger/", route(K::Trigger, "")},
        {"POST", "/api/v1/trigger/ ", route(K::Trigger, "")},
        {"POST", "/api/v1/trigger/\xE3\x80\x80", route(K::Trigger, "")},  // ideographic space
        {"POST", "/api/v1/projects/PRJ:002/activate", route(K::ActivateProject, "PRJ:002")},
        {"POST", "/api/v1/projects///PRJ:002///activate", route(K::ActivateProject, "PRJ:002")},
        {"POST", "/api/v1/projects//activate", route(K::ActivateProject, "")},
        {"POST", "/api/v1/projects/PRJ:002", std::nullopt},
        {"POST", "/api/v1/events/EVN:000", route(K::Event, "EVN:000")},
        {"POST", "/api/v1/events/", route(K::Event, "")},
        // A page is written as a clip reference's number: blanks around it, digits only.
        {"POST", "/api/v1/page/3", page(3)},
        {"POST", "/api/v1/page/0", page(0)},
        {"POST", "/api/v1/page/ 007 ", page(7)},
        {"POST", "/api/v1/page/ 18446744073709551615", page(18446744073709551615ull)},
        {"POST", "/api/v1/page/18446744073709551616", page(std::nullopt)},
        {"POST", "/api/v1/page/+3", page(std::nullopt)},
        {"POST", "/api/v1/page/-1", page(std::nullopt)},
        {"POST", "/api/v1/page/1x", page(std::nullopt)},
        {"POST", "/api/v1/page/a", page(std::nullopt)},
        {"POST", "/api/v1/page/", page(std::nullopt)},
        {"POST", "/api/v1/page/+", page(std::nullopt)},
        {"POST", "/api/v1/page/1 2", page(std::nullopt)},
        {"POST", "/api/v1/other", std::nullopt},
        {"PUT", "/api/v1/trigger/ID:001", std::nullopt},
        {"HEAD", "/api/v1/session", std::nullopt},
        {"OPTIONS", "/api/v1/session", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_web_api_route(c.method, c.path), c.want) << c.method << " " << c.path;
}

// Trimming goes by whole characters, not bytes: C2 A0 is removed as one no-break space, while a
// lone A0 at the end stays. Text made only of blanks gives an empty string.
TEST(TrimUnicodeWhitespace, TrimsWhiteSpaceCharactersOnly) {
    EXPECT_EQ(trim_unicode_whitespace("\t\n /x \r\v\f"), "/x");
    EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0/x\xE2\x80\xA8"), "/x");  // no-break space, line separator
    EXPECT_EQ(trim_unicode_whitespace("\xE2\x80\x8B/x"), "\xE2\x80\x8B/x");  // zero-width space is no white space
    EXPECT_EQ(trim_unicode_whitespace("/x\xA0"), "/x\xA0");                  // a stray byte is not a character
    EXPECT_EQ(trim_unicode_whitespace("   "), "");
}

}  // namespace
