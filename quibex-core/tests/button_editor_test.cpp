/*
 * Pins the exact JSON text of a clip's editing record and of the markers, blocks and exit actions
 * inside it. Tests build values in memory, write them with to_json, read text back with from_json
 * and compare both sides for equality. Reading is looser than writing: it takes keys in other
 * orders, positional arrays and absent optional keys, while the expected output has one fixed key
 * order with nulls and defaults spelled out. Bad input goes through read_error, whose text ends
 * with a line and column, or read_message, whose text has no position. The tests share a constant
 * and a builder but no mutable state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/json_errors.hpp"
#include "quibex_core/button/editor.hpp"

using namespace quibex_core::button;
using namespace quibex_json;

namespace {

using quibex_test::read_error;
using quibex_test::read_message;

// Serves both as the expected output for a default record and as input that must read back to one.
// The key order matters twice: it is the order the writer uses and the order of positions in the
// array form. Speed appears as 1.0, so a whole float keeps its fraction digit in the text.
constexpr const char* kDefaultEditorJson =
    R"({"version":1,"in_marker_secs":null,"out_marker_secs":null,"markers":[],"loop_blocks":[],)"
    R"("skip_blocks":[],"gain_envelope":[],"speed":1.0,"preserve_pitch":false})";

// Returns a fresh record on each call with every field set away from its default, apart from
// version. CopiesAreIndependent relies on that to compare a value against an untouched second
// build. The brace lists depend on the member order of the element types, so reordering those
// members breaks this builder.
ClipPlaybackEditor sample_editor() {
    ClipPlaybackEditor e;
    e.version = 1;
    e.in_marker_secs = 0.5f;
    e.out_marker_secs = 30.25f;
    // The later marker comes first on purpose for the layout test: 12.0 precedes 0.5, so a writer
    // that sorted by position would produce different text. One marker has a label and the other
    // has none, which covers both the string and the null form.
    e.markers = {{"m1", MarkerKind::Jump, 12.0f, "Chorus"}, {"m0", MarkerKind::In, 0.5f, std::nullopt}};
    // The exit action names L2, although L1 is the sole loop block here. The record still has to
    // round trip, so reading must not insist that a target id exists in the list.
    e.loop_blocks = {{"L1", 12.5f, 20.0f, 2, LoopExitAction::jump_to_loop("L2"), 0.05f}};
    e.skip_blocks = {{"S1", 21.0f, 22.0f, "m1"}};
    e.gain_envelope = {{0.0f, 1.0f}, {2.5f, 0.5f}};
    e.speed = 1.25f;
    e.preserve_pitch = true;
    return e;
}

// ---- editing record ---------------------------------------------------------------------

TEST(ClipPlaybackEditor, DefaultRecordWritesAllNineKeysAndReadsBack) {
    // The in-memory defaults are checked first, because the later comparisons use d as the
    // reference for the full text and for both empty forms.
    ClipPlaybackEditor d;
    EXPECT_EQ(d.version, 1);
    EXPECT_FALSE(d.in_marker_secs);
    EXPECT_FALSE(d.out_marker_secs);
    EXPECT_EQ(d.speed, 1.0f);
    EXPECT_FALSE(d.preserve_pitch);
    EXPECT_EQ(to_json(d), kDefaultEditorJson);
    EXPECT_EQ(from_json<ClipPlaybackEditor>(kDefaultEditorJson), d);
    // Every key may be absent, in both forms.
    EXPECT_EQ(from_json<ClipPlaybackEditor>("{}"), d);
    // The spaces around and inside the brackets also show that whitespace outside values is
    // ignored.
    EXPECT_EQ(from_json<ClipPlaybackEditor>(" [ ] "), d);
}

TEST(ClipPlaybackEditor, CompactAndPrettyLayouts) {
    // The compact text covers all lists filled, and the pretty text then covers one filled entry
    // next to empty lists.
    ClipPlaybackEditor e = sample_editor();
    EXPECT_EQ(to_json(e),
              R"({"version":1,"in_marker_secs":0.5,"out_marker_secs":30.25,)"
              R"("markers":[{"id":"m1","kind":"jump","position_secs":12.0,"label":"Chorus"},)"
              R"({"id":"m0","kind":"in","position_secs":0.5,"label":null}],)"
              R"("loop_blocks":[{"id":"L1","start_secs":12.5,"end_secs":20.0,"loop_count":2,)"
              R"("exit_action":{"jump_to_loop":"L2"},"crossfade_secs":0.05}],)"
              R"("skip_blocks":[{"id":"S1","start_secs":21.0,"end_secs":22.0,"jump_marker_id":"m1"}],)"
              R"("gain_envelope":[{"time_secs":0.0,"gain":1.0},{"time_secs":2.5,"gain":0.5}],)"
              R"("speed":1.25,"preserve_pitch":true})");
    // Cuts the list down to m1, the marker with a label. Together with the two cleared lists this
    // shows that an empty list stays on one line as [] in the pretty layout, while filled ones put
    // each member on its own line, two spaces deeper per level.
    e.markers.resize(1);
    e.gain_envelope.clear();
    e.skip_blocks.clear();
    EXPECT_EQ(to_json(e, Layout::Pretty),
              "{\n"
              "  \"version\": 1,\n"
              "  \"in_marker_secs\": 0.5,\n"
              "  \"out_marker_secs\": 30.25,\n"
              "  \"markers\": [\n"
              "    {\n"
              "      \"id\": \"m1\",\n"
              "      \"kind\": \"jump\",\n"
              "      \"position_secs\": 12.0,\n"
              "      \"label\": \"Chorus\"\n"
              "    }\n"
              "  ],\n"
              "  \"loop_blocks\": [\n"
              "    {\n"
              "      \"id\": \"L1\",\n"
              "      \"start_secs\": 12.5,\n"
              "      \"end_secs\": 20.0,\n"
              "      \"loop_count\": 2,\n"
              "      \"exit_action\": {\n"
              "        \"jump_to_loop\": \"L2\"\n"
              "      },\n"
              "      \"crossfade_secs\": 0.05\n"
              "    }\n"
              "  ],\n"
              "  \"skip_blocks\": [],\n"
              "  \"gain_envelope\": [],\n"
              "  \"speed\": 1.25,\n"
              "  \"preserve_pitch\": true\n"
              "}");
}

TEST(ClipPlaybackEditor, RoundTripsInBothLayouts) {
    // The comparison is exact, so floats have to survive the text. For example 0.05f has no exact
    // binary value, yet it is written as 0.05 and must read back as the same float.
    ClipPlaybackEditor e = sample_editor();
    EXPECT_EQ(from_json<ClipPlaybackEditor>(to_json(e)), e);
    EXPECT_EQ(from_json<ClipPlaybackEditor>(to_json(e, Layout::Pretty)), e);
}

TEST(ClipPlaybackEditor, ListsKeepStoredOrderAndDuplicates) {
    // Whole numbers such as 9 are accepted for float fields, the markers leave out label, and the
    // curve points use the short array form [time, gain].
    auto e = from_json<ClipPlaybackEditor>(
        R"({"markers":[{"id":"b","kind":"out","position_secs":9},{"id":"a","kind":"in","position_secs":1},)"
        R"({"id":"b","kind":"out","position_secs":9}],)"
        R"("gain_envelope":[[5,0.5],[1,1],[5,0.5]]})");
    ASSERT_EQ(e.markers.size(), 3u);
    EXPECT_EQ(e.markers[0].id, "b");
    EXPECT_EQ(e.markers[1].id, "a");
    // The third marker repeats the first, id included. A reader that dropped repeated ids, or kept
    // entries in a map, would fail the size check above.
    EXPECT_EQ(e.markers[2], e.markers[0]);
    ASSERT_EQ(e.gain_envelope.size(), 3u);
    // Times arrive as 5, 1, 5 and must stay so. Code that needs the curve in time order cannot
    // count on the reader to sort it.
    EXPECT_EQ(e.gain_envelope[0], (CurvePoint{5.0f, 0.5f}));
    EXPECT_EQ(e.gain_envelope[1], (CurvePoint{1.0f, 1.0f}));
    EXPECT_EQ(e.gain_envelope[2], e.gain_envelope[0]);
}

TEST(ClipPlaybackEditor, InAndOutPoints) {
    // For these two keys null means the same as leaving the key out. That is a property of
    // optional fields: null for speed or version is an error, as the ReadErrors table shows.
    EXPECT_FALSE(from_json<ClipPlaybackEditor>(R"({"in_marker_secs":null})").in_marker_secs);
    EXPECT_FALSE(from_json<ClipPlaybackEditor>(R"({"out_marker_secs":null})").out_marker_secs);
    EXPECT_EQ(from_json<ClipPlaybackEditor>(R"({"in_marker_secs":3})").in_marker_secs, 3.0f);
    // A point that is not finite is written as null and so reads back as absent.
    ClipPlaybackEditor e;
    // NaN and infinity have no JSON number form. The comparison after the round trip is made
    // against a default record rather than e, since the points are lost in the text and NaN does
    // not even equal itself.
    e.in_marker_secs = std::numeric_limits<float>::quiet_NaN();
    e.out_marker_secs = std::numeric_limits<float>::infinity();
    std::string text = to_json(e);
    EXPECT_NE(text.find(R"("in_marker_secs":null,"out_marker_secs":null)"), std::string::npos);
    EXPECT_EQ(from_json<ClipPlaybackEditor>(text), ClipPlaybackEditor{});
}

// 65535 is the largest version a u16 holds; 70000 is refused in ReadErrors. The speed 0.1 has to
// land on the same float as the literal 0.1f, so the comparison is exact. In the last check the
// first 12 characters are the opening brace, the quoted key, the colon and the digit 7.
TEST(ClipPlaybackEditor, ScalarFields) {
    EXPECT_EQ(from_json<ClipPlaybackEditor>(R"({"speed":2})").speed, 2.0f);
    EXPECT_EQ(from_json<ClipPlaybackEditor>(R"({"speed":0.1})").speed, 0.1f);
    EXPECT_EQ(from_json<ClipPlaybackEditor>(R"({"version":65535})").version, 65535);
    EXPECT_EQ(from_json<ClipPlaybackEditor>(R"({"version":0})").version, 0);
    // A version other than 1 is carried and written back unchanged.
    EXPECT_EQ(to_json(from_json<ClipPlaybackEditor>(R"({"version":7})")).substr(0, 12), R"({"version":7)");
}

TEST(ClipPlaybackEditor, ArrayForm) {
    // Values fill the fields by position in write order: version 2, in point 1.5, out point null,
    // then the markers. The array stops after four values, so the remaining five fields keep their
    // defaults. The inner marker is itself an array that stops before its label.
    auto e = from_json<ClipPlaybackEditor>(R"([2, 1.5, null, [["m","jump",4]]])");
    EXPECT_EQ(e.version, 2);
    EXPECT_EQ(e.in_marker_secs, 1.5f);
    EXPECT_FALSE(e.out_marker_secs);
    ASSERT_EQ(e.markers.size(), 1u);
    EXPECT_EQ(e.markers[0], (PlaybackMarker{"m", MarkerKind::Jump, 4.0f, std::nullopt}));
    EXPECT_EQ(e.speed, 1.0f);
    // Nine values is the full length, with speed and preserve_pitch in the last two places.
    auto full = from_json<ClipPlaybackEditor>(R"([1,null,null,[],[],[],[],0.5,true])");
    EXPECT_EQ(full.speed, 0.5f);
    EXPECT_TRUE(full.preserve_pitch);
    // A tenth value is refused rather than ignored, unlike an unknown key in the object form. The
    // reported column 36 is the closing bracket.
    EXPECT_EQ(read_error<ClipPlaybackEditor>(R"([1,null,null,[],[],[],[],0.5,true,1])"),
              "invalid length 10, expected struct ClipPlaybackEditor with 9 elements at line 1 column 36");
}

TEST(ClipPlaybackEditor, ReadErrors) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Columns count from 1 and restart on each line. A wrong value is reported at its last
    // character: in {"version":1.5} the number fills columns 12 to 14, so the error says 14. A
    // missing field is reported at the closing brace of its object, and a duplicate at the closing
    // quote of the second key. Type errors and range errors differ in wording: 1.5 has an invalid
    // type for u16, while -1 and 70000 are invalid values.
    const Case cases[] = {
        {R"({"version":1.5})", "invalid type: floating point `1.5`, expected u16 at line 1 column 14"},
        {R"({"version":-1})", "invalid value: integer `-1`, expected u16 at line 1 column 13"},
        {R"({"version":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 16"},
        {R"({"version":null})", "invalid type: null, expected u16 at line 1 column 15"},
        {R"({"markers":null})", "invalid type: null, expected a sequence at line 1 column 15"},
        {R"({"speed":null})", "invalid type: null, expected f32 at line 1 column 13"},
        {R"({"preserve_pitch":1})", "invalid type: integer `1`, expected a boolean at line 1 column 19"},
        {R"({"speed":1,"speed":2})", "duplicate field `speed` at line 1 column 18"},
        {"null", "invalid type: null, expected struct ClipPlaybackEditor at line 1 column 4"},
        {"5", "invalid type: integer `5`, expected struct ClipPlaybackEditor at line 1 column 1"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"{\n  \"markers\": [\n    {\"id\": \"m\", \"kind\": \"loop\", \"position_secs\": 1}\n  ]\n}",
         "unknown variant `loop`, expected one of `in`, `out`, `loop_start`, `loop_end`, `skip_start`, "
         "`skip_end`, `jump` at line 3 column 30"},
        {R"({"markers":[{"id":"m","kind":"Loop_start","position_secs":1}]})",
         "unknown variant `Loop_start`, expected one of `in`, `out`, `loop_start`, `loop_end`, `skip_start`, "
         "`skip_end`, `jump` at line 1 column 41"},
        {R"({"markers":[{"id":"m","kind":"in"}]})", "missing field `position_secs` at line 1 column 34"},
        {R"({"markers":[{"kind":"in"}]})", "missing field `id` at line 1 column 25"},
        {R"({"markers":[["m","in"]]})",
         "invalid length 2, expected struct PlaybackMarker with 4 elements at line 1 column 22"},
        {R"({"markers":[["m","in",1,"x",5]]})",
         "invalid length 5, expected struct PlaybackMarker with 4 elements at line 1 column 30"},
        {R"({"markers":[{"id":"m","kind":"in","position_secs":null}]})",
         "invalid type: null, expected f32 at line 1 column 54"},
        {R"({"gain_envelope":[{}]})", "missing field `time_secs` at line 1 column 20"},
        {R"({"gain_envelope":[{"time_secs":1}]})", "missing field `gain` at line 1 column 33"},
        {R"({"gain_envelope":[[1]]})", "invalid length 1, expected struct CurvePoint with 2 elements at line 1 column 21"},
        {R"({"gain_envelope":[[1,2,3]]})",
         "invalid length 3, expected struct CurvePoint with 2 elements at line 1 column 25"},
        {R"({"gain_envelope":[{"time_secs":1,"gain":1,"gain":2}]})", "duplicate field `gain` at line 1 column 48"},
    };
    // Streaming the input text into the assertion identifies the failing row, which the loop would
    // otherwise hide.
    for (const auto& c : cases) EXPECT_EQ(read_error<ClipPlaybackEditor>(c.text), c.error) << c.text;
}

TEST(ClipPlaybackEditor, UnknownKeysAreSkipped) {
    // Keys match case-sensitively. "Speed" counts as an unknown key, so its 3 is dropped and the
    // later "speed" is not reported as a duplicate.
    auto e = from_json<ClipPlaybackEditor>(R"({"waveform":{"peaks":[1,2,{"x":null}]},"Speed":3,"speed":0.5})");
    EXPECT_EQ(e.speed, 0.5f);
    // Skipped values must still be well-formed.
    EXPECT_NE(read_error<ClipPlaybackEditor>(R"({"waveform":{"peaks":[1,}})"), "no error");
}

TEST(ClipPlaybackEditor, NestedReaderTakesNullAsNoEditingData) {
    EXPECT_EQ(from_json<std::optional<ClipPlaybackEditor>>("null"), std::nullopt);
    // An empty object yields a present record full of defaults, which is not the same as no
    // record. If the reader returned an empty optional here, the comparison with a default record
    // would fail.
    EXPECT_EQ(from_json<std::optional<ClipPlaybackEditor>>("{}"), ClipPlaybackEditor{});
    EXPECT_EQ(read_error<ClipPlaybackEditor>("null"),
              "invalid type: null, expected struct ClipPlaybackEditor at line 1 column 4");
}

TEST(ClipPlaybackEditor, CopiesAreIndependent) {
    ClipPlaybackEditor a = sample_editor();
    ClipPlaybackEditor b = a;
    // Each edit reaches a different kind of storage: an optional string, a string inside an exit
    // action, an optional being cleared and a vector that grows. Any of these shared between a and
    // b would show up when a is compared with a newly built sample.
    b.markers[0].label = "Changed";
    b.loop_blocks[0].exit_action.target_id = "L9";
    b.skip_blocks[0].jump_marker_id.reset();
    b.gain_envelope.push_back({9.0f, 0.0f});
    EXPECT_EQ(a, sample_editor());
    EXPECT_NE(a, b);
}

// ---- markers ----------------------------------------------------------------------------

TEST(PlaybackMarker, EveryKindRoundTrips) {
    // A new MarkerKind needs a row here, since the loop tests just what the table lists.
    const std::pair<MarkerKind, const char*> kinds[] = {
        {MarkerKind::In, "in"},           {MarkerKind::Out, "out"},           {MarkerKind::LoopStart, "loop_start"},
        {MarkerKind::LoopEnd, "loop_end"}, {MarkerKind::SkipStart, "skip_start"}, {MarkerKind::SkipEnd, "skip_end"},
        {MarkerKind::Jump, "jump"},
    };
    for (const auto& [kind, text] : kinds) {
        PlaybackMarker m{"id", kind, 1.0f, std::nullopt};
        std::string json = to_json(m);
        // Builds the expected text around the kind name, so a misspelt or differently cased name
        // fails in the written form as well as on reading.
        EXPECT_EQ(json, std::string(R"({"id":"id","kind":")") + text + R"(","position_secs":1.0,"label":null})");
        EXPECT_EQ(from_json<PlaybackMarker>(json), m);
        // The object form of a kind without data.
        EXPECT_EQ(from_json<MarkerKind>(std::string(R"({")") + text + R"(":null})"), kind);
    }
    // A kind carries no data, so null is the accepted value in the object form and the number 1 is
    // refused even though the name is valid.
    EXPECT_EQ(read_message<MarkerKind>(R"({"jump":1})"), "invalid type: integer `1`, expected unit");
}

TEST(PlaybackMarker, LabelMayBeAbsentOrNull) {
    // The keys come in reverse order and without a label. The reader matches them by name, and the
    // text written next is back in the fixed order with label as null.
    auto m = from_json<PlaybackMarker>(R"({"position_secs":2,"kind":"out","id":"x"})");
    EXPECT_EQ(m, (PlaybackMarker{"x", MarkerKind::Out, 2.0f, std::nullopt}));
    EXPECT_EQ(to_json(m), R"({"id":"x","kind":"out","position_secs":2.0,"label":null})");
    EXPECT_FALSE(from_json<PlaybackMarker>(R"({"id":"x","kind":"out","position_secs":2,"label":null})").label);
    EXPECT_EQ(from_json<PlaybackMarker>(R"(["x","out",2,"L"])").label, "L");
}

// ---- loop and skip blocks -------------------------------------------------------------

TEST(LoopBlock, AbsentKeysTakeDefaults) {
    // Only the id and the two times are needed. The rest default to one loop, the play_tail exit
    // and no crossfade.
    auto b = from_json<LoopBlock>(R"({"id":"a","start_secs":1,"end_secs":2})");
    EXPECT_EQ(b, (LoopBlock{"a", 1.0f, 2.0f, 1, LoopExitAction::play_tail(), 0.0f}));
    EXPECT_EQ(to_json(b),
              R"({"id":"a","start_secs":1.0,"end_secs":2.0,"loop_count":1,"exit_action":"play_tail","crossfade_secs":0.0})");
    // The array form may stop after the third value for the same reason. The empty braces are a
    // default LoopExitAction, which has to equal the play_tail seen in the object form.
    EXPECT_EQ(from_json<LoopBlock>(R"(["a", 1.5, 3])"), (LoopBlock{"a", 1.5f, 3.0f, 1, {}, 0.0f}));
    // Gives all six positions, with loop_count before exit_action and crossfade_secs last. A count
    // of 0 and a cut exit differ from the defaults, so swapped or skipped positions would be
    // noticed.
    EXPECT_EQ(from_json<LoopBlock>(R"(["a", 1.5, 3, 0, "cut", 0.25])"),
              (LoopBlock{"a", 1.5f, 3.0f, 0, LoopExitAction::cut(), 0.25f}));
}

TEST(LoopBlock, CompactExampleRoundTrips) {
    const char* text =
        R"({"id":"L1","start_secs":12.5,"end_secs":20.0,"loop_count":1,"exit_action":{"jump_to_loop":"L2"},"crossfade_secs":0.05})";
    // Comparing the written text with the input itself makes this a check in the other direction
    // from the value round trips: key order, the 20.0 fraction digit and the short form 0.05 all
    // have to match.
    LoopBlock b = from_json<LoopBlock>(text);
    EXPECT_EQ(b.exit_action, LoopExitAction::jump_to_loop("L2"));
    EXPECT_EQ(to_json(b), text);
}

TEST(LoopBlock, LoopCountRange) {
    EXPECT_EQ(from_json<LoopBlock>(R"({"id":"a","start_secs":1,"end_secs":2,"loop_count":0})").loop_count, 0);
    // Zero must be written as given, not replaced by the default of 1. The comma in the searched
    // text ends the number, so a longer value starting with 0 would not match.
    EXPECT_EQ(to_json(LoopBlock{"a", 1, 2, 0, {}, 0}).find(R"("loop_count":0,)") != std::string::npos, true);
    EXPECT_EQ(from_json<LoopBlock>(R"({"id":"a","start_secs":1,"end_secs":2,"loop_count":65535})").loop_count,
              65535);
    // 65536 is one past the u16 limit and must fail instead of wrapping round to 0.
    EXPECT_EQ(read_message<LoopBlock>(R"({"id":"a","start_secs":1,"end_secs":2,"loop_count":65536})"),
              "invalid value: integer `65536`, expected u16");
    EXPECT_EQ(read_message<LoopBlock>(R"({"id":"a","start_secs":1,"end_secs":2,"loop_count":-1})"),
              "invalid value: integer `-1`, expected u16");
    // A fraction is rejected as the wrong type rather than rounded or cut to 2.
    EXPECT_EQ(read_message<LoopBlock>(R"({"id":"a","start_secs":1,"end_secs":2,"loop_count":2.5})"),
              "invalid type: floating point `2.5`, expected u16");
}

TEST(LoopBlock, ReadErrors) {
    struct Case {
        const char* text;
        const char* error;
    };
    // When several required fields are missing, the first in field order is named: {"id":"a"}
    // lacks both times and reports start_secs, and {"end_secs":1} reports id. Short arrays report
    // their length instead, and the message names the full six elements even though three are
    // enough. Null is refused for crossfade_secs and loop_count, so a default is reached by
    // leaving the key out.
    const Case cases[] = {
        {R"({"id":"a"})", "missing field `start_secs` at line 1 column 10"},
        {R"({"end_secs":1})", "missing field `id` at line 1 column 14"},
        {R"({"id":null,"start_secs":1,"end_secs":2})", "invalid type: null, expected a string at line 1 column 10"},
        {R"({"id":"a","start_secs":1,"end_secs":2,"crossfade_secs":null})",
         "invalid type: null, expected f32 at line 1 column 59"},
        {R"({"id":"a","start_secs":1,"end_secs":2,"loop_count":null})",
         "invalid type: null, expected u16 at line 1 column 55"},
        {R"({"id":"a","id":"b","start_secs":1,"end_secs":2})", "duplicate field `id` at line 1 column 14"},
        {R"(["a", 1.5])", "invalid length 2, expected struct LoopBlock with 6 elements at line 1 column 10"},
        {R"(["a",1,2,1,"cut",0,7])", "invalid length 7, expected struct LoopBlock with 6 elements at line 1 column 21"},
        {R"("a")", "invalid type: string \"a\", expected struct LoopBlock at line 1 column 3"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<LoopBlock>(c.text), c.error) << c.text;
}

TEST(LoopBlock, ExtraKeysAreDroppedOnWrite) {
    // The unknown value is a nested object placed between known keys, so the reader has to skip it
    // whole to find start_secs. Nothing of it is stored, which means a read followed by a write
    // loses it.
    auto b = from_json<LoopBlock>(R"({"id":"a","colour":{"r":1,"g":[2]},"start_secs":1,"end_secs":2})");
    EXPECT_EQ(to_json(b).find("colour"), std::string::npos);
}

TEST(LoopBlock, OneBadElementFailsTheList) {
    // The first block is complete and the second lacks end_secs. The whole read fails instead of
    // returning the good block, and column 80 is the closing brace of the second one.
    EXPECT_EQ(read_error<ClipPlaybackEditor>(
                  R"({"loop_blocks":[{"id":"a","start_secs":1,"end_secs":2},{"id":"b","start_secs":1}]})"),
              "missing field `end_secs` at line 1 column 80");
    EXPECT_EQ(read_error<ClipPlaybackEditor>(R"({"loop_blocks":null})"),
              "invalid type: null, expected a sequence at line 1 column 19");
    EXPECT_EQ(read_error<ClipPlaybackEditor>(R"({"skip_blocks":[1]})"),
              "invalid type: integer `1`, expected struct SkipBlock at line 1 column 17");
}

TEST(LoopBlock, CopyKeepsItsOwnLoopId) {
    LoopBlock a{"a", 1, 2, 1, LoopExitAction::jump_to_loop("L2"), 0};
    LoopBlock b = a;
    // Changes the copy's target id and its own id, so both strings must be held by value for a to
    // keep L2 and a.
    b.exit_action.target_id = "L3";
    b.id = "b";
    EXPECT_EQ(a.exit_action.target_id, "L2");
    EXPECT_EQ(a.id, "a");
}

TEST(SkipBlock, MarkerIdAndArrayForm) {
    // The start of 5 lies after the end of 2 and is kept as it is. Reading does not order or check
    // the two times, so code that uses a skip block has to cope with that itself.
    auto s = from_json<SkipBlock>(R"({"id":"s","start_secs":5,"end_secs":2,"jump_marker_id":null})");
    EXPECT_EQ(s, (SkipBlock{"s", 5.0f, 2.0f, std::nullopt}));
    EXPECT_EQ(to_json(s), R"({"id":"s","start_secs":5.0,"end_secs":2.0,"jump_marker_id":null})");
    EXPECT_EQ(from_json<SkipBlock>(R"({"id":"s","start_secs":5,"end_secs":2})"), s);
    EXPECT_EQ(from_json<SkipBlock>(R"(["s",5,2])"), s);
    EXPECT_EQ(from_json<SkipBlock>(R"(["s",5,2,"m"])").jump_marker_id, "m");
    // Three values are the minimum and four the maximum, as only jump_marker_id may be left out at
    // the end.
    EXPECT_EQ(read_message<SkipBlock>(R"(["s",5])"), "invalid length 2, expected struct SkipBlock with 4 elements");
    EXPECT_EQ(read_message<SkipBlock>(R"(["s",5,2,null,1])"),
              "invalid length 5, expected struct SkipBlock with 4 elements");
    EXPECT_EQ(read_message<SkipBlock>(R"({"id":"s","start_secs":5,"end_secs":2,"jump_marker_id":3})"),
              "invalid type: integer `3`, expected a string");
}

// ---- exit actions ---------------------------------------------------------------------

TEST(LoopExitAction, EveryValueRoundTrips) {
    // Actions without an id are plain strings, and those with one are objects whose single key is
    // the action name. The id m"2 contains a quote, so its text needs a backslash: the writer must
    // escape it and the reader must undo that.
    const std::pair<LoopExitAction, const char*> cases[] = {
        {LoopExitAction::play_tail(), R"("play_tail")"},
        {LoopExitAction::cut(), R"("cut")"},
        {LoopExitAction::stop_in_loop(), R"("stop_in_loop")"},
        {LoopExitAction::stop_at_fade_end(), R"("stop_at_fade_end")"},
        {LoopExitAction::jump_to_marker("m1"), R"({"jump_to_marker":"m1"})"},
        {LoopExitAction::jump_to_marker_and_pause("m\"2"), R"({"jump_to_marker_and_pause":"m\"2"})"},
        {LoopExitAction::jump_to_loop("L2"), R"({"jump_to_loop":"L2"})"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(to_json(value), text);
        EXPECT_EQ(from_json<LoopExitAction>(text), value) << text;
    }
    EXPECT_EQ(to_json(LoopExitAction::jump_to_loop("L2"), Layout::Pretty), "{\n  \"jump_to_loop\": \"L2\"\n}");
}

TEST(LoopExitAction, OlderNameStopReadsAsStopInLoop) {
    // The name stop is accepted on reading in both the string and the object form, but it has no
    // value of its own. Writing gives stop_in_loop, so a file that is read and saved changes to
    // that name.
    EXPECT_EQ(from_json<LoopExitAction>(R"("stop")"), LoopExitAction::stop_in_loop());
    EXPECT_EQ(from_json<LoopExitAction>(R"({"stop":null})"), LoopExitAction::stop_in_loop());
    auto b = from_json<LoopBlock>(R"({"id":"a","start_secs":1,"end_secs":2,"exit_action":"stop"})");
    EXPECT_NE(to_json(b).find(R"("exit_action":"stop_in_loop")"), std::string::npos);
    EXPECT_EQ(from_json<LoopExitAction>(R"({"cut":null})"), LoopExitAction::cut());
}

TEST(LoopExitAction, ReadErrors) {
    // The names in the order the reader lists them, stop included because it is accepted as input.
    // Held as a std::string so that the rows below can join it with literals using +.
    const std::string eight =
        "expected one of `play_tail`, `cut`, `stop_in_loop`, `stop`, `stop_at_fade_end`, `jump_to_marker`, "
        "`jump_to_marker_and_pause`, `jump_to_loop`";
    struct Case {
        const char* text;
        std::string error;
    };
    // An unknown name is reported at its closing quote, before any value after it is looked at:
    // {"loop":"x"} gives column 7. A bare "jump_to_marker" fails since its id is missing, and
    // {"cut":1} fails since cut takes none. An array is refused at column 0.
    const Case cases[] = {
        {R"("Cut")", "unknown variant `Cut`, " + eight + " at line 1 column 5"},
        {R"("stop_at_fade")", "unknown variant `stop_at_fade`, " + eight + " at line 1 column 14"},
        {R"({"loop":"x"})", "unknown variant `loop`, " + eight + " at line 1 column 7"},
        {R"("jump_to_marker")", "invalid type: unit variant, expected newtype variant at line 1 column 16"},
        {R"({"jump_to_loop":null})", "invalid type: null, expected a string at line 1 column 20"},
        {R"({"jump_to_marker":3})", "invalid type: integer `3`, expected a string at line 1 column 19"},
        {R"({"cut":1})", "invalid type: integer `1`, expected unit at line 1 column 8"},
        {"null", "invalid type: null, expected enum LoopExitAction at line 1 column 4"},
        {"1", "invalid type: integer `1`, expected enum LoopExitAction at line 1 column 1"},
        {R"(["cut"])", "invalid type: sequence, expected enum LoopExitAction at line 1 column 0"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<LoopExitAction>(c.text), c.error) << c.text;
    // An empty object and a second entry fail too (the wording is the reader's own).
    EXPECT_NE(read_error<LoopExitAction>("{}"), "no error");
    // Each entry would be valid alone, so the failure can come only from there being two.
    EXPECT_NE(read_error<LoopExitAction>(R"({"cut":null,"stop":null})"), "no error");
    // Unlike an absent exit_action, which becomes play_tail, an explicit null is an error.
    EXPECT_NE(read_error<LoopBlock>(R"({"id":"a","start_secs":1,"end_secs":2,"exit_action":null})"), "no error");
}

}  // namespace
