/*
 * Checks the JSON form, the error texts and the firing times of timecode cues. Cues and actions
 * are written with to_json and read back with from_json, so the writer's exact bytes and the
 * reader's defaults are pinned together. Bad input goes through one helper that turns the thrown
 * error into text, and tables compare that text with its line and column. The last test leaves
 * JSON aside and computes when the k-th occurrence falls, including clamping and overflow. The
 * tests share no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "quibex_core/button/timecode_cue.hpp"

using namespace quibex_core;
using button::TimecodeCue;
using button::TimecodeCueAction;
using quibex_json::from_json;
using quibex_json::to_json;

namespace {

// Returns the text of the JsonError that reading a T throws, so a table can compare messages as
// plain strings. Another kind of exception is not caught here and fails the test.
template <class T>
std::string read_error(std::string_view text) {
    try {
        from_json<T>(text);
    } catch (const quibex_json::JsonError& e) {
        return e.what();
    }
    // Reached when the text was read without an error; a table row that expected a message then
    // fails with this string in the output.
    return "no error";
}

// One row of a reader table: the input and the whole message expected for it. The message is
// compared with a std::string, so the contents count and not the pointers.
struct ErrorCase {
    const char* text;
    const char* error;
};

// Only id, timecode_hundredths and action are given here; the other keys take their defaults. The
// writer still puts out each key in a fixed order, with null for an unset repeat value.
TEST(TimecodeCue, MinimalObjectTakesDefaultsAndWritesEveryKey) {
    TimecodeCue cue = from_json<TimecodeCue>(R"({"id":"tc-1","timecode_hundredths":360000,"action":"stop_all"})");
    EXPECT_FALSE(cue.enabled);
    EXPECT_EQ(cue.offset_hundredths, 0);
    EXPECT_FALSE(cue.repeat_interval_hundredths);
    EXPECT_FALSE(cue.repeat_until_hundredths);
    EXPECT_EQ(cue.action, TimecodeCueAction::stop_all());
    EXPECT_EQ(to_json(cue),
              R"({"id":"tc-1","enabled":false,"timecode_hundredths":360000,"offset_hundredths":0,"action":"stop_all",)"
              R"("repeat_interval_hundredths":null,"repeat_until_hundredths":null})");
}

TEST(TimecodeCue, FullCueRoundTripsAndDropsRuntimeFields) {
    // The last two values, 7 and true, are runtime state: occurrences_done and fired. They are set
    // away from their defaults so that leaking into the JSON would show.
    TimecodeCue cue{"tc-1700000000000000000", true, 4500, -250, TimecodeCueAction::trigger_event("EVN:003"), 100, 9000,
                    7, true};
    std::string compact = to_json(cue);
    EXPECT_EQ(compact,
              R"({"id":"tc-1700000000000000000","enabled":true,"timecode_hundredths":4500,"offset_hundredths":-250,)"
              R"("action":{"trigger_event":"EVN:003"},"repeat_interval_hundredths":100,"repeat_until_hundredths":9000})");
    TimecodeCue back = from_json<TimecodeCue>(compact);
    EXPECT_EQ(back.occurrences_done, 0u);
    EXPECT_FALSE(back.fired);
    // The reader leaves the runtime fields at 0 and false, so the source cue is put in the same
    // state before the two are compared.
    cue.occurrences_done = 0;
    cue.fired = false;
    EXPECT_EQ(back, cue);

    std::string pretty = to_json(std::vector<TimecodeCue>{cue}, quibex_json::Layout::Pretty);
    // The cue sits inside an array, so its keys are indented by four spaces and the key inside the
    // action by six.
    EXPECT_NE(pretty.find("    \"action\": {\n      \"trigger_event\": \"EVN:003\"\n    },\n"), std::string::npos)
        << pretty;
    EXPECT_EQ(from_json<std::vector<TimecodeCue>>(pretty), std::vector<TimecodeCue>{cue});
    EXPECT_EQ(to_json(std::vector<TimecodeCue>{}), "[]");
}

TEST(TimecodeCue, ArrayFormAndUnknownKeys) {
    // A cue may also be an array of its fields in order. The two repeat values at the end can be
    // left out, so five elements are enough.
    TimecodeCue cue = from_json<TimecodeCue>(R"(["c",true,10,-5,{"fire_button":3}])");
    EXPECT_EQ(cue, (TimecodeCue{"c", true, 10, -5, TimecodeCueAction::fire_button(3), std::nullopt, std::nullopt}));
    cue = from_json<TimecodeCue>(R"(["c",true,10,0,"stop_all",null,50])");
    EXPECT_EQ(cue.repeat_until_hundredths, 50u);
    // An unknown key is skipped with its whole value, however nested, and the known keys after it
    // are still read.
    cue = from_json<TimecodeCue>(
        R"({"note":{"text":"walk-in","nested":[1,{"x":null}]},"id":"c","timecode_hundredths":1,"action":"stop_all"})");
    EXPECT_EQ(cue.id, "c");
}

TEST(TimecodeCue, ReaderErrors) {
    // The column is where the reader stopped. A missing field is reported at the closing brace, as
    // in column 25 of the 25-character first row, while a duplicate key is reported at the end of
    // the second key, column 14, before its value is read.
    const ErrorCase cases[] = {
        {R"({"timecode_hundredths":1})", "missing field `id` at line 1 column 25"},
        {R"({"id":"c","action":"stop_all"})", "missing field `timecode_hundredths` at line 1 column 30"},
        {R"({"id":"c","timecode_hundredths":1})", "missing field `action` at line 1 column 34"},
        {R"({"id":"c","id":"d"})", "duplicate field `id` at line 1 column 14"},
        {R"({"id":"c","timecode_hundredths":-1,"action":"stop_all"})",
         "invalid value: integer `-1`, expected u64 at line 1 column 34"},
        {R"({"id":"c","timecode_hundredths":1,"enabled":null,"action":"stop_all"})",
         "invalid type: null, expected a boolean at line 1 column 48"},
        {R"({"id":"c","timecode_hundredths":1,"offset_hundredths":null,"action":"stop_all"})",
         "invalid type: null, expected i64 at line 1 column 58"},
        {R"(["c",true,10,0])", "invalid length 4, expected struct TimecodeCue with 7 elements at line 1 column 15"},
        {R"(["c",true,10,0,"stop_all",null,null,1])",
         "invalid length 8, expected struct TimecodeCue with 7 elements at line 1 column 38"},
        {"null", "invalid type: null, expected struct TimecodeCue at line 1 column 4"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<TimecodeCue>(c.text), c.error) << c.text;
}

TEST(TimecodeCueAction, EveryVariantRoundTrips) {
    struct Case {
        TimecodeCueAction action;
        const char* json;
        const char* debug;
    };
    // The rows must stay in the order of the action kinds and of kShowActionTexts, because the
    // loop uses the row index for both. The stop_button row holds the largest 64-bit value, which
    // would lose digits if it passed through a double.
    const Case cases[] = {
        {TimecodeCueAction::fire_button(3), R"({"fire_button":3})", "FireButton(3)"},
        {TimecodeCueAction::stop_button(18446744073709551615ULL), R"({"stop_button":18446744073709551615})",
         "StopButton(18446744073709551615)"},
        {TimecodeCueAction::fire_gang("GNG:001"), R"({"fire_gang":"GNG:001"})", "FireGang(\"GNG:001\")"},
        {TimecodeCueAction::trigger_event("EVN:000"), R"({"trigger_event":"EVN:000"})", "TriggerEvent(\"EVN:000\")"},
        {TimecodeCueAction::stop_all(), R"("stop_all")", "StopAll"},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(static_cast<std::size_t>(c.action.kind()), i);
        EXPECT_EQ(to_json(c.action), c.json);
        EXPECT_EQ(from_json<TimecodeCueAction>(c.json), c.action);
        EXPECT_EQ(button::debug_text(c.action), c.debug);
        EXPECT_EQ(button::show_action_index(button::kShowActionTexts[i]), i);
    }
    // The variant without a value is written as a bare string, but an object holding null is read
    // as well.
    EXPECT_EQ(from_json<TimecodeCueAction>(R"({"stop_all": null})"), TimecodeCueAction::stop_all());
    EXPECT_EQ(button::debug_text(TimecodeCueAction::fire_gang("a\"b\\c\n")), "FireGang(\"a\\\"b\\\\c\\n\")");
    // The lookup is case-sensitive and gives nullopt for a text it does not know.
    EXPECT_EQ(button::show_action_index("Stop_All"), std::nullopt);
}

TEST(TimecodeCueAction, ReaderErrors) {
    // A variant that carries a value is refused as a bare string, and one without a value is
    // refused with anything but null. An unknown variant is reported at the end of its key, before
    // the value is looked at.
    const ErrorCase cases[] = {
        {R"("fire_button")", "invalid type: unit variant, expected newtype variant at line 1 column 13"},
        {R"("fire_gang")", "invalid type: unit variant, expected newtype variant at line 1 column 11"},
        {R"({"fire_button":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
        {R"({"fire_button":2.5})", "invalid type: floating point `2.5`, expected u64 at line 1 column 18"},
        {R"({"fire_button":"3"})", "invalid type: string \"3\", expected u64 at line 1 column 18"},
        {R"({"fire_gang":7})", "invalid type: integer `7`, expected a string at line 1 column 14"},
        {R"({"stop_all":1})", "invalid type: integer `1`, expected unit at line 1 column 13"},
        {R"({"fire_button":1,"stop_button":2})",
         "expected `}` after the only key of an enum variant at line 1 column 17"},
        {R"("StopAll")",
         "unknown variant `StopAll`, expected one of `fire_button`, `stop_button`, `fire_gang`, `trigger_event`, "
         "`stop_all` at line 1 column 9"},
        {R"({"play":1})",
         "unknown variant `play`, expected one of `fire_button`, `stop_button`, `fire_gang`, `trigger_event`, "
         "`stop_all` at line 1 column 7"},
        {"3", "invalid type: integer `3`, expected enum TimecodeCueAction at line 1 column 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<TimecodeCueAction>(c.text), c.error) << c.text;
    EXPECT_NE(read_error<TimecodeCueAction>("{}"), "no error");
    // rfind with position 0 can match only at the start, so a result of 0 means the message begins
    // with this text; its ending is left open.
    EXPECT_EQ(read_error<TimecodeCueAction>(R"(["stop_all"])").rfind("invalid type: sequence, expected enum TimecodeCueAction", 0),
              0u);
    // The number is one below the smallest signed 64-bit value, so the reader takes it as floating
    // point and reports a type error, not a range error.
    EXPECT_EQ(read_error<TimecodeCue>(R"({"id":"c","timecode_hundredths":1,"offset_hundredths":-9223372036854775809})")
                  .rfind("invalid type: floating point", 0),
              0u);
}

TEST(TimecodeCue, OccurrenceTimes) {
    auto cue = [](std::uint64_t at, std::int64_t offset, std::optional<std::uint64_t> every,
                  std::optional<std::uint64_t> until) {
        return TimecodeCue{"c", true, at, offset, TimecodeCueAction::stop_all(), every, until};
    };
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        TimecodeCue cue;
        std::uint64_t k;
        std::optional<std::uint64_t> at;
    };
    // The time is timecode plus offset, held between 0 and the largest value, plus k intervals.
    // With 1000, -100 and interval 100, k=2 gives 900 + 200 = 1100, which still counts because
    // until is inclusive; k=3 gives 1200 and no time. An offset that overflows is clamped to the
    // maximum, but an interval step that overflows gives no occurrence.
    const Case cases[] = {
        {cue(1000, 250, std::nullopt, std::nullopt), 0, 1250},
        {cue(1000, 250, std::nullopt, std::nullopt), 1, std::nullopt},
        {cue(100, -500, std::nullopt, std::nullopt), 0, 0},  // a negative sum is 0
        {cue(100, std::numeric_limits<std::int64_t>::min(), std::nullopt, std::nullopt), 0, 0},
        {cue(kMax, 5, std::nullopt, std::nullopt), 0, kMax},
        {cue(1000, 0, 0, 500), 0, 1000},  // interval 0: one-shot, until plays no part
        {cue(1000, 0, 0, std::nullopt), 1, std::nullopt},
        {cue(1000, 0, 100, std::nullopt), 3, 1300},
        {cue(1000, -100, 100, 1100), 2, 1100},  // the until value is not shifted
        {cue(1000, -100, 100, 1100), 3, std::nullopt},
        {cue(1000, 0, 100, 999), 0, std::nullopt},  // until before the first: never fires
        {cue(kMax - 10, 0, 100, std::nullopt), 1, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.cue.occurrence_hundredths(c.k), c.at)
            << c.cue.timecode_hundredths << "+" << c.cue.offset_hundredths << " k=" << c.k;
    }
    // An interval of 0 counts as no repeat, just like an unset one, so it cannot produce endless
    // occurrences at one time.
    EXPECT_FALSE(cue(1, 0, 0, std::nullopt).repeats());
    EXPECT_TRUE(cue(1, 0, 1, std::nullopt).repeats());
}

}  // namespace
