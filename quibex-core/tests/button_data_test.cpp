/*
 * Pins the JSON form of a stored button slot and its conversion to and from the runtime
 * SoundButton. Slot text is read under the name ButtonDataRaw, which has one key more than the
 * writer emits, and is then turned into ButtonData, where older spellings are folded into current
 * ones. Tests build their input from kIntro or slot_with, or take a richly filled record from
 * full_slot, and compare whole records so that a lost field shows up. The last group converts
 * slots with from_data and to_data, checking which fields survive, which are worked out again from
 * the playlists, and that copies stay independent.
 */
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "support/json_errors.hpp"
#include "quibex_core/button/button_data.hpp"
#include "quibex_core/button/sound_button.hpp"
#include "quibex_core/playlist.hpp"
#include "quibex_core/vocal_removal/stem_metadata.hpp"

using namespace quibex_core::button;
using namespace quibex_json;
using quibex_core::playlist::PlaylistData;
using quibex_core::vocal_removal::StemMetadata;
using quibex_core::vocal_removal::StemType;

namespace {

using quibex_test::read_error;
using quibex_test::read_message;

// Holds just the four required keys, so it is the smallest object that reads successfully.
// fade_in_secs is written as an integer on purpose: it must be accepted as a float and comes back
// out as 0.0.
constexpr const char* kIntro = R"({"name":"Intro","color":[200,40,40],"fade_in_secs":0,"fade_out_secs":1.5})";

// An object with the given extra members after the four required keys.
std::string slot_with(const std::string& members) {
    // The members text goes in after a comma and must be a comma-separated list without its own
    // outer braces. It starts at column 74, which is where the columns expected in ReadErrors come
    // from: in "gain":null the value then ends at column 84.
    return R"({"name":"Intro","color":[200,40,40],"fade_in_secs":0,"fade_out_secs":1.5,)" + members + "}";
}

// A slot with every field set to something other than its default.
ButtonData full_slot() {
    ButtonData d;
    d.file_path = std::filesystem::path("/media/a b/intro.wav");
    d.name = "Intro \"A\"";
    d.color = {1, 2, 3};
    d.custom_color_hex = "#010203";
    d.gradient_end_color = Rgb{250, 251, 252};
    d.fade_in_secs = 0.25f;
    d.fade_out_secs = 1.5f;
    d.shortcut = "q";
    d.gain = 0.5f;
    d.stem_metadata = StemMetadata{"/media/song.flac", StemType::Drums, "2024-05-01", "quad-stem"};
    d.output_letter = 2;
    d.output_number = 7;
    d.retrigger_mode = RetriggerMode::Restart;
    // Above the signed 32-bit maximum of 2147483647 but within u32, so a signed conversion
    // anywhere on the way would be noticed.
    d.playlist_id = 4000000000u;
    d.button_function = ButtonFunction::StopOutput;
    d.quick_fire = true;
    ClipPlaybackEditor e;
    e.in_marker_secs = 1.0f;
    e.markers = {{"m1", MarkerKind::Jump, 3.0f, "Hit"}};
    // The exit action names marker m1 from the line above, and the nested vectors give the copy
    // tests something to change below the top level.
    e.loop_blocks = {{"L1", 1.0f, 2.0f, 3, LoopExitAction::jump_to_marker("m1"), 0.0f}};
    e.skip_blocks = {{"S1", 4.0f, 5.0f, std::nullopt}};
    e.gain_envelope = {{0.0f, 1.0f}};
    d.editor_metadata = e;
    ButtonEventChain c;
    EventRule r;
    r.id = "post-0";
    r.source = EventSource::OnPostAction;
    r.action = EventAction::FireTarget;
    r.target = EventTarget::group("g1");
    c.rules = {r};
    d.event_chain = c;
    d.gang_id = "g1";
    d.fire_gang_id = "g2";
    d.stop_gang_id = "g3";
    d.stop_output_letter = 1;
    d.protected_from_stop_all = true;
    return d;
}

// ---- the slot record ----------------------------------------------------------------------

TEST(ButtonData, MinimalSlotReadsWithDefaultsAndWritesAll23Keys) {
    ButtonData d = from_json<ButtonData>(kIntro);
    // Fields not set here keep the defaults of ButtonData, so the comparison also proves that the
    // reader uses those same defaults for absent keys. fade_in_secs is left out because the 0 in
    // the text equals its default.
    ButtonData expected;
    expected.name = "Intro";
    expected.color = {200, 40, 40};
    expected.fade_out_secs = 1.5f;
    EXPECT_EQ(d, expected);
    EXPECT_FALSE(d.file_path);
    EXPECT_EQ(d.gain, 1.0f);
    EXPECT_EQ(d.retrigger_mode, RetriggerMode::PlayStop);
    EXPECT_EQ(d.button_function, ButtonFunction::Clip);
    // Absent optionals are written as null rather than dropped, so the key set does not depend on
    // the content. A new field has to be added here at its place in the order and again in the
    // pretty text below.
    EXPECT_EQ(to_json(d),
              R"({"file_path":null,"name":"Intro","color":[200,40,40],"custom_color_hex":null,)"
              R"("gradient_end_color":null,"fade_in_secs":0.0,"fade_out_secs":1.5,"shortcut":null,"gain":1.0,)"
              R"("stem_metadata":null,"output_letter":null,"output_number":null,"retrigger_mode":"play_stop",)"
              R"("playlist_id":null,"button_function":"clip","quick_fire":false,"editor_metadata":null,)"
              R"("event_chain":null,"gang_id":null,"fire_gang_id":null,"stop_gang_id":null,)"
              R"("stop_output_letter":null,"protected_from_stop_all":false})");
}

TEST(ButtonData, PrettyLayout) {
    ButtonData d = from_json<ButtonData>(kIntro);
    d.stem_metadata = StemMetadata{"/s.wav", StemType::NoVocals, "2024-01-02", "m"};
    // Each nesting level adds two spaces, and arrays put one element on a line, even the three
    // colour channels. The filled stem metadata is there to show the indentation of a nested
    // record.
    EXPECT_EQ(to_json(d, Layout::Pretty),
              "{\n"
              "  \"file_path\": null,\n"
              "  \"name\": \"Intro\",\n"
              "  \"color\": [\n"
              "    200,\n"
              "    40,\n"
              "    40\n"
              "  ],\n"
              "  \"custom_color_hex\": null,\n"
              "  \"gradient_end_color\": null,\n"
              "  \"fade_in_secs\": 0.0,\n"
              "  \"fade_out_secs\": 1.5,\n"
              "  \"shortcut\": null,\n"
              "  \"gain\": 1.0,\n"
              "  \"stem_metadata\": {\n"
              "    \"source_file\": \"/s.wav\",\n"
              "    \"stem_type\": \"NoVocals\",\n"
              "    \"separation_date\": \"2024-01-02\",\n"
              "    \"model_used\": \"m\"\n"
              "  },\n"
              "  \"output_letter\": null,\n"
              "  \"output_number\": null,\n"
              "  \"retrigger_mode\": \"play_stop\",\n"
              "  \"playlist_id\": null,\n"
              "  \"button_function\": \"clip\",\n"
              "  \"quick_fire\": false,\n"
              "  \"editor_metadata\": null,\n"
              "  \"event_chain\": null,\n"
              "  \"gang_id\": null,\n"
              "  \"fire_gang_id\": null,\n"
              "  \"stop_gang_id\": null,\n"
              "  \"stop_output_letter\": null,\n"
              "  \"protected_from_stop_all\": false\n"
              "}");
}

TEST(ButtonData, FullSlotRoundTripsInBothLayouts) {
    ButtonData d = full_slot();
    EXPECT_EQ(from_json<ButtonData>(to_json(d)), d);
    EXPECT_EQ(from_json<ButtonData>(to_json(d, Layout::Pretty)), d);
    // The compact text embeds the nested records' own compact texts.
    std::string text = to_json(d);
    // The trailing comma makes the match cover the complete nested value, up to the start of the
    // next key.
    EXPECT_NE(text.find(R"("editor_metadata":)" + to_json(*d.editor_metadata) + ","), std::string::npos);
    EXPECT_NE(text.find(R"("event_chain":)" + to_json(*d.event_chain) + ","), std::string::npos);
}

TEST(ButtonData, LockedCartFillsAnAbsentOutputLetter) {
    // A present output_letter wins over locked_cart whichever comes first, so the choice has to
    // wait until both keys have been read. With 2 and 5 the result is 2 in either order.
    EXPECT_EQ(from_json<ButtonData>(slot_with(R"("output_letter":2,"locked_cart":5)")).output_letter, 2u);
    EXPECT_EQ(from_json<ButtonData>(slot_with(R"("locked_cart":5,"output_letter":2)")).output_letter, 2u);
    // Null counts as absent here, so the fallback still applies and gives 5.
    EXPECT_EQ(from_json<ButtonData>(slot_with(R"("locked_cart":5,"output_letter":null)")).output_letter, 5u);
    ButtonData d = from_json<ButtonData>(slot_with(R"("locked_cart":5)"));
    EXPECT_EQ(d.output_letter, 5u);
    std::string text = to_json(d);
    // The old key is folded into output_letter on reading and is not written back, so a slot saved
    // again carries only the current key.
    EXPECT_EQ(text.find("locked_cart"), std::string::npos);
    EXPECT_NE(text.find(R"("output_letter":5,)"), std::string::npos);
    EXPECT_FALSE(from_json<ButtonData>(slot_with(R"("locked_cart":null)")).output_letter);
    // The raw record keeps both.
    ButtonDataRaw raw = from_json<ButtonDataRaw>(slot_with(R"("output_letter":2,"locked_cart":5)"));
    EXPECT_EQ(raw.locked_cart, 5u);
    EXPECT_EQ(raw.output_letter, 2u);
}

TEST(ButtonData, ShortcutForms) {
    struct Case {
        const char* value;
        std::optional<std::string> shortcut;
    };
    // Numbers 1 to 9 become their digit as text. 0 and 10 to 255 are accepted by the parser but
    // leave the shortcut absent, so they do not fail the slot. Strings are kept as they stand,
    // with no trimming: " a" keeps its space.
    const Case cases[] = {
        {"3", "3"},       {"1", "1"},   {"9", "9"},           {"0", std::nullopt}, {"10", std::nullopt},
        {"255", std::nullopt},          {"null", std::nullopt}, {R"("")", std::nullopt},
        {R"(" a")", " a"}, {R"("F1")", "F1"}, {R"("7")", "7"},
    };
    for (const auto& c : cases) {
        ButtonData d = from_json<ButtonData>(slot_with(std::string(R"("shortcut":)") + c.value));
        EXPECT_EQ(d.shortcut, c.shortcut) << c.value;
    }
    // A numeric shortcut is written back as its text.
    EXPECT_NE(to_json(from_json<ButtonData>(slot_with(R"("shortcut":3)"))).find(R"("shortcut":"3")"),
              std::string::npos);
    // Numbers outside 0 to 255, fractions, exponent forms, negative zero, booleans and containers
    // match neither a small integer nor a string. Unlike 0 or 10, they make the whole read fail.
    for (const char* bad : {"-1", "256", "2.5", "1e0", "true", "[1]", R"({"k":1})", "-0"}) {
        EXPECT_EQ(read_message<ButtonData>(slot_with(std::string(R"("shortcut":)") + bad)),
                  "data did not match any variant of untagged enum ShortcutCompat")
            << bad;
    }
    // The error is placed after the whole value.
    EXPECT_EQ(read_error<ButtonData>(R"({"shortcut":[1, 2],"name":"x"})"),
              "data did not match any variant of untagged enum ShortcutCompat at line 1 column 18");
}

TEST(ButtonData, DeserializeShortcutReadsOneValue) {
    // The function must skip leading blanks, take exactly one value and leave the reader just
    // behind it. Finding the comma next shows that it did not read into the following element.
    Reader r(R"( 4 , "x")");
    EXPECT_EQ(deserialize_shortcut(r), "4");
    EXPECT_EQ(r.peek_ws(), ',');
}

TEST(ButtonData, RetriggerModes) {
    const std::pair<RetriggerMode, const char*> modes[] = {
        {RetriggerMode::PauseResume, "pause_resume"},
        {RetriggerMode::PlayStop, "play_stop"},
        {RetriggerMode::Restart, "restart"},
        {RetriggerMode::Ignore, "ignore"},
    };
    for (const auto& [mode, text] : modes) {
        ButtonData d = from_json<ButtonData>(kIntro);
        d.retrigger_mode = mode;
        std::string json = to_json(d);
        EXPECT_NE(json.find(std::string(R"("retrigger_mode":")") + text + "\""), std::string::npos);
        EXPECT_EQ(from_json<ButtonData>(json), d);
    }
    // stop_restart is accepted as a second name for PlayStop on input only. Writing gives
    // play_stop, so the old name disappears after one load and save.
    ButtonData old = from_json<ButtonData>(slot_with(R"("retrigger_mode":"stop_restart")"));
    EXPECT_EQ(old.retrigger_mode, RetriggerMode::PlayStop);
    EXPECT_NE(to_json(old).find(R"("retrigger_mode":"play_stop")"), std::string::npos);
    // A variant may also be a one-key object whose value is null, and the second name works in
    // that form too. Any payload other than null is refused, as the case with 1 shows.
    EXPECT_EQ(from_json<RetriggerMode>(R"({"stop_restart":null})"), RetriggerMode::PlayStop);
    EXPECT_EQ(from_json<ButtonData>(slot_with(R"("retrigger_mode":{"restart":null})")).retrigger_mode,
              RetriggerMode::Restart);
    EXPECT_EQ(read_message<ButtonData>(slot_with(R"("retrigger_mode":{"restart":1})")),
              "invalid type: integer `1`, expected unit");
    // Matching is case-sensitive. The message lists five names for the four modes above because it
    // includes the second input name.
    EXPECT_EQ(read_message<ButtonData>(slot_with(R"("retrigger_mode":"Restart")")),
              "unknown variant `Restart`, expected one of `pause_resume`, `play_stop`, `stop_restart`, `restart`, "
              "`ignore`");
    EXPECT_EQ(read_message<ButtonData>(slot_with(R"("retrigger_mode":null)")),
              "invalid type: null, expected enum RetriggerMode");
}

TEST(ButtonData, ButtonFunctions) {
    const std::pair<ButtonFunction, const char*> functions[] = {
        {ButtonFunction::Clip, "clip"},         {ButtonFunction::StopAll, "stop_all"},
        {ButtonFunction::FireGang, "fire_gang"}, {ButtonFunction::StopGang, "stop_gang"},
        {ButtonFunction::StopOutput, "stop_output"},
    };
    for (const auto& [fn, text] : functions) {
        ButtonData d = from_json<ButtonData>(kIntro);
        d.button_function = fn;
        // Starting from a fresh minimal slot on each pass means that only button_function differs,
        // so the whole-record comparison after reading isolates that field.
        std::string json = to_json(d);
        EXPECT_NE(json.find(std::string(R"("button_function":")") + text + "\""), std::string::npos);
        EXPECT_EQ(from_json<ButtonData>(json), d);
    }
    EXPECT_EQ(read_message<ButtonData>(slot_with(R"("button_function":"Clip")")),
              "unknown variant `Clip`, expected one of `clip`, `stop_all`, `fire_gang`, `stop_gang`, `stop_output`");
}

TEST(ButtonData, ReadErrors) {
    struct Case {
        std::string text;
        std::string error;
    };
    // When several keys are missing, the first in field order is reported: the opening case lacks
    // both name and color but names name. A missing field is placed at the closing brace, a
    // duplicate at the end of the second key, and a bad value at its last character. Errors inside
    // nested records keep their position in the outer text, such as column 126 for the marker
    // kind.
    const Case cases[] = {
        {R"({"fade_in_secs":0,"fade_out_secs":1})", "missing field `name` at line 1 column 36"},
        {R"({"name":"x","color":[1,2,3]})", "missing field `fade_in_secs` at line 1 column 28"},
        {R"({"name":"x","color":[1,2,3],"fade_in_secs":0})", "missing field `fade_out_secs` at line 1 column 45"},
        {R"({"name":"x","fade_in_secs":0,"fade_out_secs":1})", "missing field `color` at line 1 column 47"},
        {R"({"gain":1,"gain":2})", "duplicate field `gain` at line 1 column 16"},
        {"5", "invalid type: integer `5`, expected struct ButtonDataRaw at line 1 column 1"},
        {R"("Intro")", "invalid type: string \"Intro\", expected struct ButtonDataRaw at line 1 column 7"},
        {"{\n  \"name\": null\n}", "invalid type: null, expected a string at line 2 column 14"},
        {slot_with(R"("gain":null)"), "invalid type: null, expected f32 at line 1 column 84"},
        {slot_with(R"("gain":"1")"), "invalid type: string \"1\", expected f32 at line 1 column 83"},
        {slot_with(R"("quick_fire":null)"), "invalid type: null, expected a boolean at line 1 column 90"},
        {slot_with(R"("protected_from_stop_all":0)"),
         "invalid type: integer `0`, expected a boolean at line 1 column 100"},
        {slot_with(R"("playlist_id":4294967296)"),
         "invalid value: integer `4294967296`, expected u32 at line 1 column 97"},
        {slot_with(R"("output_letter":-1)"), "invalid value: integer `-1`, expected u64 at line 1 column 91"},
        {R"({"name":"x","color":[1,2],"fade_in_secs":0,"fade_out_secs":1})",
         "invalid length 2, expected an array of length 3 at line 1 column 25"},
        {R"({"name":"x","color":[1,2,256],"fade_in_secs":0,"fade_out_secs":1})",
         "invalid value: integer `256`, expected u8 at line 1 column 28"},
        {slot_with(R"("file_path":7)"), "invalid type: integer `7`, expected path string at line 1 column 86"},
        {slot_with(R"("editor_metadata":{"markers":[{"id":"m","kind":"loop","position_secs":1}]})"),
         "unknown variant `loop`, expected one of `in`, `out`, `loop_start`, `loop_end`, `skip_start`, "
         "`skip_end`, `jump` at line 1 column 126"},
        {slot_with(R"("event_chain":"x")"), "invalid type: string \"x\", expected struct ButtonEventChain at line 1 column 90"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error<ButtonData>(c.text), c.error) << c.text;
    // An integer beyond 64 bits is no integer at all.
    EXPECT_NE(read_message<ButtonData>(slot_with(R"("output_number":18446744073709551616)")).find("expected u64"),
              std::string::npos);
}

TEST(ButtonData, NullMeansAbsentForOptionalKeys) {
    ButtonData d = from_json<ButtonData>(slot_with(
        R"("file_path":null,"playlist_id":null,"event_chain":null,"editor_metadata":null,"shortcut":null,)"
        R"("stem_metadata":null,"gradient_end_color":null,"stop_output_letter":null,"gang_id":null)"));
    // Comparing with the minimal slot shows that an explicit null and a missing key give the same
    // record.
    EXPECT_EQ(d, from_json<ButtonData>(kIntro));
}

TEST(ButtonData, UnknownKeysAreSkipped) {
    // Key matching is case-sensitive, so "Gain" is an unknown key. Its object value is skipped,
    // and gain keeps its default instead of raising a type error.
    ButtonData d = from_json<ButtonData>(slot_with(R"("speed":2,"Gain":{"x":[null]})"));
    EXPECT_EQ(d, from_json<ButtonData>(kIntro));
}

TEST(ButtonData, ArrayForm) {
    // Values are taken by position: path, name, colour, the two optional colours, then both fades.
    // The array may stop after the seventh value because the later fields have defaults.
    ButtonData d = from_json<ButtonData>(R"(["/a.wav","Intro",[200,40,40],null,null,0,1.5])");
    ButtonData expected = from_json<ButtonData>(kIntro);
    expected.file_path = std::filesystem::path("/a.wav");
    EXPECT_EQ(d, expected);
    // Without fade_out_secs the array ends before the last required value. The message gives the
    // count found, 6, against the full 24, not the minimum of seven.
    EXPECT_EQ(read_error<ButtonData>(R"(["/a.wav","Intro",[200,40,40],null,null,0])"),
              "invalid length 6, expected struct ButtonDataRaw with 24 elements at line 1 column 42");
    EXPECT_EQ(read_message<ButtonData>(R"(["/a.wav","Intro"])"),
              "invalid length 2, expected struct ButtonDataRaw with 24 elements");
    // file_path must be there, as a path or null.
    EXPECT_EQ(read_message<ButtonData>("[]"), "invalid length 0, expected struct ButtonDataRaw with 24 elements");
    EXPECT_EQ(from_json<ButtonData>(R"([null,"Intro",[200,40,40],null,null,0,1.5])"), from_json<ButtonData>(kIntro));

    // All 24 values, locked_cart at position 10.
    std::string all24 =
        R"(["/a.wav","n",[1,2,3],"#fff",[4,5,6],0.5,1,4,0.75,null,9,null,3,"ignore",12,"fire_gang",true,{},[],)"
        R"("g","fg","sg",2,true])";
    ButtonData full = from_json<ButtonData>(all24);
    EXPECT_EQ(full.output_letter, 9u);  // from locked_cart
    EXPECT_EQ(full.output_number, 3u);
    EXPECT_EQ(full.shortcut, "4");
    EXPECT_EQ(full.retrigger_mode, RetriggerMode::Ignore);
    EXPECT_EQ(full.playlist_id, 12u);
    EXPECT_EQ(full.button_function, ButtonFunction::FireGang);
    // {} and [] both read as a record that is present with all defaults, which differs from null,
    // where the optional stays empty.
    EXPECT_EQ(full.editor_metadata, ClipPlaybackEditor{});
    EXPECT_EQ(full.event_chain, ButtonEventChain{});
    EXPECT_EQ(full.stop_gang_id, "sg");
    EXPECT_EQ(full.stop_output_letter, 2u);
    EXPECT_TRUE(full.protected_from_stop_all);
    // Drops the final bracket and appends a 25th value, showing that surplus elements are refused
    // rather than ignored.
    std::string all25 = all24.substr(0, all24.size() - 1) + ",0]";
    EXPECT_EQ(read_message<ButtonData>(all25), "invalid length 25, expected struct ButtonDataRaw with 24 elements");
}

TEST(ButtonData, WriterRefusesPathsThatAreNotUtf8) {
    ButtonData d = from_json<ButtonData>(kIntro);
    // The byte 0xff cannot occur in UTF-8, so the path has no JSON string form and writing must
    // fail instead of replacing the byte.
    d.file_path = std::filesystem::path(std::string("/media/\xff.wav"));
    try {
        to_json(d);
        // Reached only if to_json returns normally, so a missing exception fails the test rather
        // than slipping past the handler.
        FAIL() << "written";
    } catch (const WriteError& e) {
        EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
    }
    // Shows that non-ASCII paths are fine as long as the bytes are valid UTF-8.
    d.file_path = std::filesystem::path("/media/\xc3\xa9t\xc3\xa9.wav");
    EXPECT_NO_THROW(to_json(d, Layout::Pretty));
    // 0xc3 opens a two-byte sequence, but the bracket after it is no continuation byte. file_path
    // is valid again by now, so the failure comes from the nested stem metadata.
    d.stem_metadata = StemMetadata{std::string("\xc3("), StemType::Vocals, "2024-01-01", "m"};
    EXPECT_THROW(to_json(d), WriteError);
    // The first failing slot fails the whole list.
    std::vector<ButtonData> list{from_json<ButtonData>(kIntro), d};
    EXPECT_THROW(to_json(list, Layout::Pretty), WriteError);
}

TEST(ButtonData, NonFiniteLevelsAreWrittenAsNull) {
    ButtonData d = from_json<ButtonData>(kIntro);
    // JSON has no literal for NaN, so the writer puts null in its place instead of throwing as it
    // does for a bad path.
    d.gain = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(to_json(d).find(R"("gain":null)"), std::string::npos);
}

TEST(ButtonData, CopiesAreDeep) {
    ButtonData a = full_slot();
    ButtonData b = a;
    // Each change reaches into a different nested record of the copy. If one were shared, the
    // comparison of a with a freshly built full_slot would fail, and the final inequality shows
    // that equality looks inside the nested records.
    b.editor_metadata->markers[0].label = "Changed";
    b.editor_metadata->loop_blocks[0].exit_action.target_id = "m2";
    b.event_chain->rules[0].target = EventTarget::button(1);
    b.stem_metadata->model_used = "other";
    EXPECT_EQ(a, full_slot());
    EXPECT_NE(a, b);
}

// ---- the slot list ------------------------------------------------------------------------

TEST(ButtonList, ReadsInOrderOrFailsWhole) {
    // The object and array forms may be mixed in one list, since the form is chosen for each
    // element.
    std::string list = std::string("[") + kIntro + "," + R"(["/b.wav","B",[1,1,1],null,null,0,0])" + "]";
    auto slots = from_json<std::vector<ButtonData>>(list);
    ASSERT_EQ(slots.size(), 2u);
    EXPECT_EQ(slots[0].name, "Intro");
    EXPECT_EQ(slots[1].name, "B");
    EXPECT_TRUE(from_json<std::vector<ButtonData>>(" [ ] ").empty());
    // Two good slots come before the bad one, yet the caller gets an exception and no partial
    // list.
    std::string third_bad = std::string("[") + kIntro + "," + kIntro + R"(,{"name":"x"}])";
    EXPECT_EQ(read_message<std::vector<ButtonData>>(third_bad), "missing field `color`");
    // A map where a list is wanted is reported at column 0, ahead of its opening brace, unlike a
    // wrong scalar, which is reported at its last character.
    EXPECT_EQ(read_error<std::vector<ButtonData>>("{}"), "invalid type: map, expected a sequence at line 1 column 0");
    EXPECT_EQ(to_json(std::vector<ButtonData>{}, Layout::Pretty), "[]");
    // A default-built slot also survives the trip, because its required keys are written even when
    // they hold defaults.
    EXPECT_EQ(from_json<std::vector<ButtonData>>(to_json(std::vector<ButtonData>{full_slot(), ButtonData{}},
                                                         Layout::Pretty)),
              (std::vector<ButtonData>{full_slot(), ButtonData{}}));
}

// ---- stem metadata --------------------------------------------------------------------------

TEST(StemMetadata, FormsAndErrors) {
    StemMetadata m{"/songs/a.flac", StemType::Bass, "2024-05-01", "quad"};
    const char* text = R"({"source_file":"/songs/a.flac","stem_type":"Bass","separation_date":"2024-05-01","model_used":"quad"})";
    EXPECT_EQ(to_json(m), text);
    EXPECT_EQ(from_json<StemMetadata>(text), m);
    EXPECT_EQ(from_json<StemMetadata>(R"(["/songs/a.flac",{"Bass":null},"2024-05-01","quad"])"), m);
    // stem_type is missing as well, but source_file comes first in field order and is the one
    // reported. The next case shows the same choice between stem_type and separation_date.
    EXPECT_EQ(read_message<StemMetadata>(R"({"model_used":"q","separation_date":"d"})"), "missing field `source_file`");
    EXPECT_EQ(read_message<StemMetadata>(R"({"source_file":"a","model_used":"q"})"), "missing field `stem_type`");
    EXPECT_EQ(read_message<StemMetadata>(R"({"source_file":"a","stem_type":"Bass","model_used":"q"})"),
              "missing field `separation_date`");
    EXPECT_EQ(read_message<StemMetadata>(R"(["a","Bass","d"])"),
              "invalid length 3, expected struct StemMetadata with 4 elements");
    EXPECT_EQ(read_message<StemMetadata>(R"({"source_file":"a","source_file":"b"})"),
              "duplicate field `source_file`");
    EXPECT_EQ(read_message<StemMetadata>(
                  R"({"source_file":"a","stem_type":"Bass","separation_date":"d","model_used":null})"),
              "invalid type: null, expected a string");
    EXPECT_EQ(from_json<StemMetadata>(
                  R"({"x":1,"source_file":"a","stem_type":"Bass","separation_date":"d","model_used":"q"})")
                  .model_used,
              "q");
}

TEST(StemMetadata, EveryStemTypeRoundTrips) {
    // These names are capitalised in JSON, unlike the lower-case names of the button enums, and
    // they match only in that exact case.
    const std::pair<StemType, const char*> types[] = {
        {StemType::Original, "Original"}, {StemType::Vocals, "Vocals"}, {StemType::NoVocals, "NoVocals"},
        {StemType::Drums, "Drums"},       {StemType::Bass, "Bass"},     {StemType::Other, "Other"},
    };
    for (const auto& [type, text] : types) {
        EXPECT_EQ(to_json(type), std::string("\"") + text + "\"");
        EXPECT_EQ(from_json<StemType>(to_json(type)), type);
    }
    EXPECT_EQ(read_message<StemType>(R"("vocals")"),
              "unknown variant `vocals`, expected one of `Original`, `Vocals`, `NoVocals`, `Drums`, `Bass`, `Other`");
}

// ---- the runtime slot -----------------------------------------------------------------------

PlaylistData playlist(std::uint32_t id, std::size_t tracks) {
    PlaylistData p;
    p.id = id;
    p.name = "P" + std::to_string(id);
    for (std::size_t i = 0; i < tracks; ++i) p.tracks.push_back("/t" + std::to_string(i) + ".wav");
    return p;
}

TEST(SoundButton, EmptySlot) {
    SoundButton e = SoundButton::empty();
    EXPECT_EQ(e, SoundButton{});
    EXPECT_EQ(e.color, (Rgb{38, 38, 58}));
    EXPECT_EQ(e.gain, 1.0f);
    ButtonData d = e.to_data();
    // The expected values are spelled out and then compared with ButtonData{} as well, so the
    // defaults of the stored and the runtime slot cannot drift apart unnoticed.
    ButtonData expected;
    expected.name = "";
    expected.color = {38, 38, 58};
    expected.fade_in_secs = 0.0f;
    expected.fade_out_secs = 0.0f;
    expected.gain = 1.0f;
    expected.retrigger_mode = RetriggerMode::PlayStop;
    expected.button_function = ButtonFunction::Clip;
    EXPECT_EQ(d, expected);
    EXPECT_EQ(d, ButtonData{});
}

TEST(SoundButton, TrackCountComesFromTheFirstMatchingPlaylist) {
    ButtonData d = from_json<ButtonData>(kIntro);
    d.playlist_id = 7;
    // Two lists share id 7. The search runs in vector order, so the count is 3 from the first
    // match and not 5 from the second.
    std::vector<PlaylistData> lists{playlist(3, 1), playlist(7, 3), playlist(7, 5)};
    EXPECT_EQ(SoundButton::from_data(d, lists).playlist_track_count, 3u);
    lists[1].tracks.clear();
    EXPECT_EQ(SoundButton::from_data(d, lists).playlist_track_count, 0u);  // empty, not absent
    d.playlist_id = 8;
    // An id without a matching list leaves the count absent but is itself kept, so converting the
    // slot does not lose the reference.
    SoundButton none = SoundButton::from_data(d, lists);
    EXPECT_FALSE(none.playlist_track_count);
    EXPECT_EQ(none.playlist_id, 8u);
    d.playlist_id.reset();
    EXPECT_FALSE(SoundButton::from_data(d, lists).playlist_track_count);
}

TEST(SoundButton, ConversionsKeepEveryStoredField) {
    ButtonData d = full_slot();
    SoundButton b = SoundButton::from_data(d, {});
    EXPECT_FALSE(b.duration);
    EXPECT_EQ(b.to_data(), d);

    // duration and playlist_track_count exist only at runtime. They get distinctive values so that
    // the trip through to_data shows them dropped: duration comes back absent, and the count
    // becomes 2 from the supplied playlist instead of 99.
    b.duration = std::chrono::seconds(5) + std::chrono::nanoseconds(250);
    b.playlist_track_count = 99;
    SoundButton again = SoundButton::from_data(b.to_data(), {playlist(4000000000u, 2)});
    EXPECT_FALSE(again.duration);
    EXPECT_EQ(again.playlist_track_count, 2u);
    // With the two runtime fields copied over by hand, full equality proves that nothing else
    // changed on the way.
    again.duration = b.duration;
    again.playlist_track_count = b.playlist_track_count;
    EXPECT_EQ(again, b);
}

TEST(SoundButton, ConvertedSlotsShareNothing) {
    ButtonData d = full_slot();
    SoundButton b = SoundButton::from_data(d, {});
    // Changes vector elements inside the converted slot; the source must still equal a fresh
    // full_slot, so from_data may not share nested storage.
    b.editor_metadata->loop_blocks[0].loop_count = 9;
    b.editor_metadata->markers[0].position_secs = 8.0f;
    b.event_chain->rules[0].id = "changed";
    EXPECT_EQ(d, full_slot());
    // The same check in the other direction: emptying the markers of the stored copy must leave
    // the one marker in the runtime slot.
    ButtonData back = b.to_data();
    back.editor_metadata->markers.clear();
    EXPECT_EQ(b.editor_metadata->markers.size(), 1u);
}

}  // namespace
