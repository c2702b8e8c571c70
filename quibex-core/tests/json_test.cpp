/*
 * Checks JSON reading and writing from single numbers and strings up to whole records and
 * free-form values. Most record tests go through Probe, whose enum and field tables drive both
 * directions: from_json reads a text into the record by those tables, and to_json writes it back
 * in table order. Failures are compared as complete messages with line and column, so a change in
 * how far the reader has advanced when it gives up breaks tests as surely as a change of wording.
 * Several tests aim at the border between the quicker reading paths and the general one, where
 * both must agree.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "quibex_core/json/codec.hpp"
#include "quibex_core/json/debug_quoted.hpp"
#include "quibex_core/json/number_text.hpp"

using namespace quibex_core::json;

namespace {

// A small record exercising every presence rule of the field tables.
enum class Shade : std::uint8_t { Light, Dark };

// A text must give id and level; the other members have a value to fall back on. The order of the
// members serves the brace initialisation in the writer test, while the JSON order comes from the
// field table.
struct Probe {
    std::string id;
    std::uint8_t level = 0;
    std::optional<std::string> note;
    float gain = 1.0f;
    Shade shade = Shade::Light;
    std::vector<std::uint16_t> values;
};

}  // namespace

// The unnamed namespace is closed before this point because a specialisation must stand in a
// namespace that encloses its template. It must also come before the first use that would
// instantiate it.
template <>
struct quibex_core::json::EnumDesc<Shade> {
    static constexpr std::string_view name = "Shade";
    // The false marks a text that is accepted but not written: "pale" reads as Light, and Light is
    // written as "light". An unknown variant's error lists all three texts.
    static constexpr std::array<EnumText<Shade>, 3> texts{{
        {"light", Shade::Light},
        {"pale", Shade::Light, false},
        {"dark", Shade::Dark},
    }};
};

template <>
struct quibex_core::json::RecordDesc<Probe> {
    static constexpr std::string_view name = "Probe";
    static constexpr auto fields = std::make_tuple(
        field("id", &Probe::id),
        field("level", &Probe::level),
        field("note", &Probe::note).opt_key().with_alias("remark"),
        field("gain", &Probe::gain).dflt([] { return 1.0f; }),
        field("shade", &Probe::shade).empty(),
        field("values", &Probe::values).empty());
};

QUIBEX_JSON_DECLARE_CODEC(Probe);
QUIBEX_JSON_RECORD_CODEC(Probe)

namespace {

// Turns the outcome into text, so that a malformed text that is read after all fails its
// comparison with "no error" instead of passing unnoticed.
std::string read_error(std::string_view text) {
    try {
        from_json<Probe>(text);
    } catch (const JsonError& e) {
        return e.what();
    }
    return "no error";
}

TEST(NumberText, ShortestFloatTexts) {
    struct Case {
        float v;
        const char* text;
    };
    // Each text has the fewest digits that still name the float. Whole numbers keep ".0", and the
    // sign of zero is kept. The rows on either side of a change of notation fix the borders:
    // 0.000001 is still plain but 1e-7 is not, and 1e12 is plain but 1e13 is not.
    const Case cases[] = {
        {0.0f, "0.0"},         {-0.0f, "-0.0"},       {1.0f, "1.0"},
        {0.25f, "0.25"},       {1.5f, "1.5"},         {0.1f, "0.1"},
        {12.5f, "12.5"},       {20.0f, "20.0"},       {0.05f, "0.05"},
        {1e-6f, "0.000001"},   {1e-7f, "1e-7"},       {1.5e-7f, "1.5e-7"},
        {1e12f, "1000000000000.0"},                  {1e13f, "1e13"},
        {3.4028235e38f, "3.4028235e38"},              {16777216.0f, "16777216.0"},
        {-2.5f, "-2.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_f32(c.v), c.text) << c.text;
    // JSON has no word for NaN or infinity, so both are written as null.
    EXPECT_EQ(format_f32(std::nanf("")), "null");
    EXPECT_EQ(format_f32(std::numeric_limits<float>::infinity()), "null");
    EXPECT_EQ(format_f64(0.1), "0.1");
    // Doubles switch notation at other borders than floats: 1e15 is still written out while 1e16
    // is not, and at the small end 1e-5 is plain but 1e-6 is not.
    EXPECT_EQ(format_f64(1e16), "1e16");
    EXPECT_EQ(format_f64(1e15), "1000000000000000.0");
    EXPECT_EQ(format_f64(1e-5), "0.00001");
    EXPECT_EQ(format_f64(1e-6), "1e-6");
}

TEST(NumberText, EveryShortestF32TextReadsBack) {
    // A spread of bit patterns: the text must name the same float again.
    for (std::uint32_t bits = 1; bits < 0x7f800000u; bits += 0x00f3a1bu) {
        float v;
        std::memcpy(&v, &bits, 4);
        std::string t = format_f32(v);
        Reader r(t);
        EXPECT_EQ(r.read_f32(), v) << t;
    }
}

TEST(Writer, PrettyAndCompactLayouts) {
    // The missing note is written as null and not left out, so the written record has all six
    // keys.
    Probe p{"a", 3, std::nullopt, 0.5f, Shade::Dark, {1, 2}};
    EXPECT_EQ(to_json(p), R"({"id":"a","level":3,"note":null,"gain":0.5,"shade":"dark","values":[1,2]})");
    EXPECT_EQ(to_json(p, Layout::Pretty),
              "{\n  \"id\": \"a\",\n  \"level\": 3,\n  \"note\": null,\n  \"gain\": 0.5,\n  \"shade\": \"dark\",\n"
              "  \"values\": [\n    1,\n    2\n  ]\n}");
    // An empty array stays on one line even in the pretty layout.
    p.values.clear();
    EXPECT_NE(to_json(p, Layout::Pretty).find("\"values\": []"), std::string::npos);
}

TEST(Writer, EscapesStrings) {
    Writer w;
    // The input has 11 bytes: the backslash and the n after it are two of them, followed by a real
    // line feed. Control characters below 0x20 are escaped, by a short form where there is one,
    // while 0x7f and the two bytes of é pass through unchanged.
    w.string(std::string("q\"b\\n\n\t\x01\x7f\xc3\xa9", 11));
    EXPECT_EQ(w.str(), "\"q\\\"b\\\\n\\n\\t\\u0001\x7f\xc3\xa9\"");
}

TEST(Record, ReadsObjectFormWithDefaultsAliasesAndUnknownKeys) {
    // The keys are out of table order, and the unknown one holds nested containers that must be
    // skipped whole for the reader to find "id" after them.
    Probe p = from_json<Probe>(R"({"level":7,"extra":{"deep":[1,{"x":null}]},"id":"k","remark":"hi"})");
    EXPECT_EQ(p.id, "k");
    EXPECT_EQ(p.level, 7);
    EXPECT_EQ(p.note, "hi");
    EXPECT_EQ(p.gain, 1.0f);
    EXPECT_EQ(p.shade, Shade::Light);
    EXPECT_TRUE(p.values.empty());
    EXPECT_EQ(from_json<Probe>(R"({"id":"k","level":1,"shade":"pale"})").shade, Shade::Light);
    // A variant may also be given as an object with the variant as its only key and null as the
    // value.
    EXPECT_EQ(from_json<Probe>(R"({"id":"k","level":1,"shade":{"dark":null}})").shade, Shade::Dark);
    EXPECT_EQ(from_json<Probe>(R"({"id":"k","level":1,"gain":2})").gain, 2.0f);
    EXPECT_EQ(to_json(from_json<Probe>(R"({"id":"k","level":1,"shade":"pale"})")),
              R"({"id":"k","level":1,"note":null,"gain":1.0,"shade":"light","values":[]})");
}

TEST(Record, ReadsArrayForm) {
    // Elements are matched by position, so the list may stop once the rest have defaults. The null
    // for note is needed here: opt_key excuses a missing key, not a missing element, which is why
    // a list of two is refused in the error table below.
    Probe p = from_json<Probe>(R"(["k", 4, null])");
    EXPECT_EQ(p.id, "k");
    EXPECT_EQ(p.level, 4);
    EXPECT_EQ(p.gain, 1.0f);
    p = from_json<Probe>(R"(["k", 4, "n", 0.5, "dark", [9]])");
    EXPECT_EQ(p.note, "n");
    EXPECT_EQ(p.values, std::vector<std::uint16_t>{9});
}

TEST(Record, ErrorsNameTheProblemAndThePlace) {
    struct Case {
        const char* text;
        const char* error;
    };
    // The column counts bytes from 1 on the current line and usually names the last byte read. In
    // the level 256 row the number fills columns 19 to 21, so the error is at 21. Duplicates are
    // reported at the end of the second key, before its value, and under the field's main name
    // even when the alias was used. A list that is too long is counted to its end, so the message
    // gives 8 and not 7.
    const Case cases[] = {
        {"{}", "missing field `id` at line 1 column 2"},
        {R"({"id":"a"})", "missing field `level` at line 1 column 10"},
        {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
        {R"({"id":"a","level":1,"note":"x","remark":"y"})", "duplicate field `note` at line 1 column 39"},
        {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
        {R"({"id":"a","level":256})", "invalid value: integer `256`, expected u8 at line 1 column 21"},
        {R"({"id":"a","level":-1})", "invalid value: integer `-1`, expected u8 at line 1 column 20"},
        {R"({"id":"a","level":1.0})", "invalid type: floating point `1.0`, expected u8 at line 1 column 21"},
        {R"({"id":"a","level":1e2})", "invalid type: floating point `100.0`, expected u8 at line 1 column 21"},
        {R"({"id":"a","level":"1"})", "invalid type: string \"1\", expected u8 at line 1 column 21"},
        {R"({"id":"a","level":1,"shade":"Dark"})",
         "unknown variant `Dark`, expected one of `light`, `pale`, `dark` at line 1 column 34"},
        {R"({"id":"a","level":1,"shade":{"dark":1}})", "invalid type: integer `1`, expected unit at line 1 column 37"},
        {R"({"id":"a","level":1,"gain":null})", "invalid type: null, expected f32 at line 1 column 31"},
        {R"({"id":"a","level":1,"values":null})", "invalid type: null, expected a sequence at line 1 column 33"},
        {"[]", "invalid length 0, expected struct Probe with 6 elements at line 1 column 2"},
        {R"(["a",1])", "invalid length 2, expected struct Probe with 6 elements at line 1 column 7"},
        {R"(["a",1,null,1,"dark",[],5,6])", "invalid length 8, expected struct Probe with 6 elements at line 1 column 28"},
        {"\"x\"", "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
        {"{\n  \"id\": \"a\",\n  \"level\": true\n}", "invalid type: boolean `true`, expected u8 at line 3 column 15"},
        {R"({"id":"a","level":1} x)", "trailing characters at line 1 column 22"},
        {R"({"id":"a","level":1,})", "trailing comma at line 1 column 21"},
        {R"({"id":"a" "level":1})", "expected `,` or `}` at line 1 column 11"},
        {R"({"id":"a)", "EOF while parsing a string at line 1 column 8"},
        {R"({"id":"a","level":01})", "invalid number at line 1 column 20"},
        {"{\"id\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {"{\"id\":\"\xff\"}", "invalid unicode code point at line 1 column 8"},
        {R"({"id":"\ud800"})", "unexpected end of hex escape at line 1 column 13"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(Text, DebugQuotedEscapesWhatCouldBreakALine) {
    struct Case {
        std::string_view in;
        const char* out;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {"a \"b\" \\ c", R"("a \"b\" \\ c")"},
        {"line\nnext\r\ttab", R"("line\nnext\r\ttab")"},
        {std::string_view("nul\0end", 7), R"("nul\0end")"},
        {"\x01\x1f\x7f", R"("\u{1}\u{1f}\u{7f}")"},
        {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quibex_core::json::debug_quoted(c.in), c.out) << c.in;
}

TEST(Reader, DepthIsLimited) {
    // The brackets stand under an unknown key, so the limit is tested while a value is being
    // skipped. 100 levels inside the object are accepted and 200 are refused.
    std::string deep = R"({"id":"a","level":1,"x":)" + std::string(200, '[') + std::string(200, ']') + "}";
    EXPECT_NE(read_error(deep).find("recursion limit exceeded"), std::string::npos);
    std::string fine = R"({"id":"a","level":1,"x":)" + std::string(100, '[') + std::string(100, ']') + "}";
    EXPECT_EQ(read_error(fine), "no error");
}

TEST(Reader, StringEscapesAndUnicode) {
    Reader r(R"("a\u00e9\ud83c\udfb5\/\b")");
    EXPECT_EQ(r.read_string(), "a\xc3\xa9\xf0\x9f\x8e\xb5/\b");
}

TEST(Reader, FloatsAreNearestF32AndFinite) {
    Reader a("0.1");
    EXPECT_EQ(a.read_f32(), 0.1f);
    // Too small for a float rounds to zero, but too large is an error: 1e39 fits a double, yet
    // lies beyond the largest float of about 3.4e38.
    Reader b("1e-60");
    EXPECT_EQ(b.read_f32(), 0.0f);
    Reader c("1e39");
    EXPECT_THROW(c.read_f32(), JsonError);
    Reader d("-7");
    EXPECT_EQ(d.read_f32(), -7.0f);
    // Past a double's range the number itself is refused, as any number is.
    Reader e("[1e999]");
    // The element must be opened this way before its number can be read. The bracket is column 1,
    // so the last digit of 1e999 is column 6.
    e.begin_array();
    ASSERT_TRUE(e.next_element());
    try {
        e.read_f32();
        ADD_FAILURE() << "1e999 was read";
    } catch (const JsonError& err) {
        EXPECT_STREQ(err.what(), "number out of range at line 1 column 6");
    }
}

// Skipping passes over a number's text without converting it; NaN and Infinity (not JSON) are
// passed over only where the caller allows them, and only as whole words.
TEST(Reader, SkippingLeavesTheReaderAfterTheValue) {
    struct Case {
        const char* text;
        bool non_finite_words;
        const char* rest;  // what follows the skipped value; null: the skip fails
    };
    // The rest begins right after the value, so white space is not consumed, as " ]" shows. The
    // words are case-sensitive, and a letter or a dot straight after one makes the skip fail.
    const Case cases[] = {
        {"1e999,7", false, ",7"},
        {"-1e999 ]", false, " ]"},
        {"[1,{\"a\":1e400}],x", false, ",x"},
        {"NaN,7", false, nullptr},
        {"NaN,7", true, ",7"},
        {"Infinity}", true, "}"},
        {"-Infinity]", true, "]"},
        {"[1,NaN,{\"a\":-Infinity}],", true, ","},
        {"NaNa,", true, nullptr},
        {"Infinity.5", true, nullptr},
        {"nan", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Reader r(c.text);
        try {
            if (c.non_finite_words) r.skip_value_allowing_non_finite();
            else r.skip_value();
            ASSERT_NE(c.rest, nullptr) << "skipped";
            EXPECT_EQ(r.text().substr(r.position()), c.rest);
        } catch (const JsonError&) {
            EXPECT_EQ(c.rest, nullptr);
        }
    }
    // A record's unknown key holding a number beyond a double is skipped as any other value.
    EXPECT_EQ(from_json<Probe>(R"({"id":"k","extra":1e999,"level":3})").level, 3);
}

// Short plain literals and keys in table order are taken by quicker paths than the rest; at
// and past the edges of those paths the values and errors are the full reader's.
TEST(Reader, QuickPathsReadAsTheFullReader) {
    // The texts lie around the edges where a quick conversion stops being exact, such as seven
    // against eight digits. 16777217 is 2^24 + 1, which no float can hold, so it must round to
    // 16777216.
    const char* floats[] = {"0.05", "-0.0", "-0", "12.5", "1234567", "12345678", "0.1234567", "9.999999",
                            "16777217", "12345.678", "0.00000001", "3.4028235", "-42", "1.5e3"};
    for (const char* text : floats) {
        const std::string_view t(text);
        float nearest = 0.0f;
        // from_chars gives the correctly rounded float to compare with. The comparison adds 1 to
        // the start for a minus sign, which is put back afterwards by negation.
        std::from_chars(t.data() + (t[0] == '-'), t.data() + t.size(), nearest);
        if (t[0] == '-') nearest = -nearest;
        Reader r(t);
        const float got = r.read_f32();
        // Compares the bytes, because -0.0 == 0.0 would hide a lost sign.
        EXPECT_EQ(std::memcmp(&got, &nearest, sizeof got), 0) << text << " read as " << got;
    }
    // The first is 2^64 - 1, the largest value of 20 digits that fits; the second has 18 digits.
    EXPECT_EQ(from_json<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(from_json<std::uint64_t>("999999999999999999"), 999999999999999999u);
    EXPECT_EQ(from_json<std::int8_t>("127"), 127);

    auto error = [](auto read) -> std::string {
        try {
            read();
        } catch (const JsonError& e) {
            return e.what();
        }
        return "no error";
    };
    struct Case {
        const char* text;
        const char* f32_error;
        const char* u8_error;
    };
    // Each text is read as both types, since they may stop at different places. For "1.2.3" the
    // float reader accepts 1.2 and then objects to the second dot in column 4, while the u8 reader
    // already refuses 1.2 in column 3. The 19 nines still fit 64 bits and are reported as an
    // integer, but 2^64 does not and is reported as a floating point number.
    const Case cases[] = {
        {"00.5", "invalid number at line 1 column 2", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2", "EOF while parsing a value at line 1 column 2"},
        {"-.5", "invalid number at line 1 column 2", "invalid number at line 1 column 2"},
        {"0.1e", "EOF while parsing a value at line 1 column 4", "EOF while parsing a value at line 1 column 4"},
        {"1.2.3", "trailing characters at line 1 column 4",
         "invalid type: floating point `1.2`, expected u8 at line 1 column 3"},
        {"256", "no error", "invalid value: integer `256`, expected u8 at line 1 column 3"},
        {"9999999999999999999", "no error",
         "invalid value: integer `9999999999999999999`, expected u8 at line 1 column 19"},
        {"18446744073709551616", "no error",
         "invalid type: floating point `1.8446744073709552e19`, expected u8 at line 1 column 20"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error([&] { from_json<float>(c.text); }), c.f32_error) << c.text;
        EXPECT_EQ(error([&] { from_json<std::uint8_t>(c.text); }), c.u8_error) << c.text;
    }

    // A key written with an escape is the same key; a key given again right where the next
    // key of the table is expected is still a duplicate.
    EXPECT_EQ(from_json<Probe>(R"({"\u0069d":"a","lev\u0065l":1})").level, 1);
    EXPECT_EQ(read_error(R"({"id":"a","level":1,"level":2})"), "duplicate field `level` at line 1 column 27");
    EXPECT_EQ(read_error(R"({"level":1,"id":"a","note":null,"id":"b"})"), "duplicate field `id` at line 1 column 36");

    // Keys in the table's order are read first; whatever breaks that order (a key out of
    // place, an unknown key, a second name, an escape) is read from there on as before.
    struct Mixed {
        const char* text;
        const char* written;  // the record read, written back
    };
    // Whatever order the keys came in, the record is written back in table order with its defaults
    // filled in, so one comparison covers all six fields.
    const Mixed mixed[] = {
        {R"({"id":"a","level":1,"gain":2,"note":"x"})", R"({"id":"a","level":1,"note":"x","gain":2.0,"shade":"light","values":[]})"},
        {R"({"id":"a","x":[1,{"y":2}],"level":2})", R"({"id":"a","level":2,"note":null,"gain":1.0,"shade":"light","values":[]})"},
        {R"({"id":"a","level":1,"remark":"r","gain":0.5})", R"({"id":"a","level":1,"note":"r","gain":0.5,"shade":"light","values":[]})"},
        {R"({"id":"a\"b","level":1,"shade":"d\u0061rk","note":"\u00e9"})", R"({"id":"a\"b","level":1,"note":"é","gain":1.0,"shade":"dark","values":[]})"},
        {R"( { "id" : "a" , "level" : 1 , "values" : [ 1 , 2 ] } )", R"({"id":"a","level":1,"note":null,"gain":1.0,"shade":"light","values":[1,2]})"},
    };
    for (const auto& m : mixed) EXPECT_EQ(to_json(from_json<Probe>(m.text)), m.written) << m.text;
    // All fields have been read when the second id arrives, so a key after the end of the table
    // must still be checked for duplicates.
    EXPECT_EQ(read_error(R"({"id":"a","level":1,"note":"n","gain":1,"shade":"dark","values":[1],"id":"b"})"),
              "duplicate field `id` at line 1 column 72");
    EXPECT_EQ(read_error(R"({"id":"a","level":1,"note":nul})"), "expected ident at line 1 column 31");
    // "dar" is only the start of a variant's text and must not be taken for it.
    EXPECT_EQ(read_error(R"({"id":"a","level":1,"note":"x","gain":1,"shade":"dar"})"),
              "unknown variant `dar`, expected one of `light`, `pale`, `dark` at line 1 column 53");
}

// A compact text in table order is read key by key in one compare each, and its strings a
// word at a time; the same text spread with white space takes the general steps. Every
// truncation and every one-byte deletion of a program-written text must read the same both
// ways: the same record, or the same error apart from its position.
TEST(Reader, CompactAndSpacedTextsReadAlike) {
    // The prefix keeps a record from comparing equal to an error. The position is cut off because
    // added white space moves it, and rfind finds its last occurrence, so the same words quoted
    // earlier in a message would not be cut.
    auto outcome = [](const std::string& text) -> std::string {
        try {
            return "ok " + to_json(from_json<Probe>(text));
        } catch (const JsonError& e) {
            const std::string what = e.what();
            return "error " + what.substr(0, what.rfind(" at line "));
        }
    };
    // White space around each colon and comma and after each opening bracket outside strings,
    // strings found as the reader finds them (a deleted quote moves them).
    auto spaced = [](const std::string& text) {
        std::string out;
        bool in_string = false;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const char c = text[i];
            if (in_string) {
                out += c;
                // Copies the character after a backslash at once, so that an escaped quote does
                // not end the string and spaces do not get into its content.
                if (c == '\\' && i + 1 < text.size()) out += text[++i];
                else if (c == '"') in_string = false;
                continue;
            }
            // Closing brackets get no space of their own: {"a":[1,2]} becomes { "a" : [ 1 , 2]}.
            if (c == ',' || c == ':') out += ' ';
            out += c;
            if (c == ',' || c == ':' || c == '{' || c == '[') out += ' ';
            if (c == '"') in_string = true;
        }
        return out;
    };
    const std::string texts[] = {
        R"({"id":"a plain id of some length","level":7,"note":"x\"y\u00e9z","gain":0.5,"shade":"dark","values":[1,2,65535]})",
        R"({"id":"","level":0,"note":null,"gain":1.0,"shade":"light","values":[]})",
    };
    for (const auto& text : texts) {
        // The untouched text must be read successfully, or the comparisons below could hold merely
        // because everything fails alike.
        ASSERT_EQ(outcome(text).rfind("ok ", 0), 0u) << text;
        std::vector<std::string> variants;
        // n includes both 0 and the full length, so the empty text and the whole one are among the
        // variants. With the deletions, a text of L bytes gives 2L + 1 variants.
        for (std::size_t n = 0; n <= text.size(); ++n) variants.push_back(text.substr(0, n));
        for (std::size_t i = 0; i < text.size(); ++i) variants.push_back(text.substr(0, i) + text.substr(i + 1));
        for (const auto& v : variants) EXPECT_EQ(outcome(v), outcome(spaced(v))) << v;
    }
    // A byte no string may hold raw, at each place of an eight-byte step and past it, is
    // found where it stands.
    const std::pair<char, const char*> bad_bytes[] = {
        {'\x01', "control character (\\u0000-\\u001F) found while parsing a string"},
        {'\x1f', "control character (\\u0000-\\u001F) found while parsing a string"},
        {'\xff', "invalid unicode code point"},
    };
    // 19 places cover two full steps of eight bytes and three more. The string is 24 bytes long,
    // so ordinary characters follow the bad byte at each of them.
    for (std::size_t at = 0; at < 19; ++at) {
        for (const auto& [bad, error] : bad_bytes) {
            std::string text = R"({"id":")" + std::string(24, 'a') + R"(","level":1})";
            // Seven bytes come before the string's content, so its first byte has index 7 but
            // column 8, which gives the 8 + at expected below.
            text[7 + at] = bad;
            EXPECT_EQ(read_error(text), std::string(error) + " at line 1 column " + std::to_string(8 + at)) << at;
        }
    }
}

TEST(Codec, FixedArrays) {
    using Triple = std::array<std::uint8_t, 3>;
    EXPECT_EQ(to_json(Triple{38, 38, 58}), "[38,38,58]");
    // Both returns build a std::string because the return type is deduced and has to be the same
    // in each.
    auto err = [](const char* t) {
        try {
            from_json<Triple>(t);
        } catch (const JsonError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(err("[1,2]"), "invalid length 2, expected an array of length 3 at line 1 column 5");
    // The count goes on past the third element to the closing bracket, so the message gives the
    // real length, as it does for records.
    EXPECT_EQ(err("[1,2,3,4]"), "invalid length 4, expected an array of length 3 at line 1 column 9");
    EXPECT_EQ(err("\"#fff\""), "invalid type: string \"#fff\", expected an array of length 3 at line 1 column 6");
    EXPECT_EQ(err("[1,2,256]"), "invalid value: integer `256`, expected u8 at line 1 column 8");
}

TEST(Codec, PathsMustBeUtf8ToBeWritten) {
    // The byte 0xff cannot occur in UTF-8. Writing the path throws a WriteError, and not the
    // JsonError that reading uses.
    std::filesystem::path bad(std::string("a\xff"));
    EXPECT_THROW(to_json(bad), WriteError);
    EXPECT_EQ(to_json(std::filesystem::path("/x/y.wav")), "\"/x/y.wav\"");
}

}  // namespace

#include "quibex_core/json/value.hpp"

namespace {

TEST(Value, ParsesAndWritesKeepingOrderAndNumberKinds) {
    const char* text = R"({"b":1,"a":[true,null,-2,2.5,"x"],"c":{}})";
    Value v = Value::parse(text);
    // Equal text shows that the keys stay in the order b, a, c and are not sorted, and that 2.5
    // and -2 keep their kinds.
    EXPECT_EQ(v.dump(), text);
    EXPECT_EQ(v.find("b")->as_u64(), 1u);
    EXPECT_EQ(v.find("a")->as_array()[2].as_i64(), -2);
    // A number of another kind gives an empty optional and does not throw; likewise find returns a
    // null pointer for an absent key.
    EXPECT_FALSE(v.find("a")->as_array()[3].as_u64());
    EXPECT_EQ(v.find("zz"), nullptr);
    EXPECT_THROW(Value::parse(R"({"a":1,"a":2})"), JsonError);
    EXPECT_THROW(Value::parse("[1,]"), JsonError);
    Value o = Value::object();
    o.set("k", 1);
    // Setting a key again replaces its value, whereas a repeated key in a parsed text is an error.
    o.set("k", "v");
    EXPECT_EQ(o.dump(), R"({"k":"v"})");
}

// A float keeps the shortest text of its single-precision value, inside arrays and objects
// too; a double keeps its own; both read and compare as the double the float widens to.
TEST(Value, SinglePrecisionValuesWriteTheirShortestText) {
    struct Case {
        Value v;
        const char* text;
    };
    // The same number is written differently by type: 0.1f gives "0.1", but widened to a double
    // first it gives the digits of that double, 0.10000000149011612.
    const Case cases[] = {
        {Value(4.9919138f), "4.991914"},
        {Value(0.1f), "0.1"},
        {Value(1.0f), "1.0"},
        {Value(-0.0f), "-0.0"},
        {Value(3.4028235e38f), "3.4028235e38"},
        {Value(std::numeric_limits<float>::quiet_NaN()), "null"},
        {Value(static_cast<double>(0.1f)), "0.10000000149011612"},
        {Value(Value::Array{0.25f, 4.9919138f}), "[0.25,4.991914]"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.v.dump(), c.text);
    EXPECT_EQ(*Value(4.9919138f).as_f64(), static_cast<double>(4.9919138f));
    EXPECT_EQ(Value(0.5f), Value(0.5));
    // Takes the whole way round: the float is written as 4.991914, parsed as a double and
    // narrowed, and must be the same float again.
    EXPECT_EQ(static_cast<float>(*Value::parse(Value(4.9919138f).dump()).as_f64()), 4.9919138f);
}

}  // namespace
