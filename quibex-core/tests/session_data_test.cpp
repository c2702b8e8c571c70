/*
 * Pins the JSON form of SessionData down to the byte, including the exact wording and position of
 * reader errors. The first tests call from_json and to_json in process: short inputs are compared
 * with one default text, bad inputs with their messages, and full projects are read back and
 * compared both as values and as text. The ProbeRecord tests then send the same kinds of input
 * through a separate program, whose output and exit status run_probe collects. Because the
 * comparisons are exact, a new field, a changed default or a reordered key has to be matched here.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "quibex_core/button/session_data.hpp"
#include "support/sample_project.hpp"

using namespace quibex_core;
using button::SessionData;

namespace {

// Turns the outcome of a read into text, so a case that unexpectedly succeeds shows up as "no
// error" against the wanted message. Only JsonError is caught; another exception type fails the
// test by escaping.
std::string read_error(std::string_view text) {
    try {
        quibex_json::from_json<SessionData>(text);
    } catch (const quibex_json::JsonError& e) {
        return e.what();
    }
    return "no error";
}

// The 33 fields in the order the writer emits them, compact and with no spaces. Whole floats keep
// their ".0", while integers such as custom_layout_cols do not. The probe test compares against
// this text too, with a newline added.
const char* kDefaultText =
    R"({"buttons":[],"auto_apply_default_fades":false,"default_fade_in_secs":0.0,"default_fade_out_secs":0.0,)"
    R"("auto_apply_normalization":false,"normalization_method":"","cart_mode":"Default","output_count":"Six",)"
    R"("cart_descriptions":[],"carts_exclusive":false,"output_exclusive":[],"output_exclusive_mode":[],)"
    R"("show_cart_strip":true,"clips_fill_area":false,"show_grid_lines":false,"require_output_assignment":false,)"
    R"("single_output_quick_fire_all":false,"single_output_one_at_a_time":false,"playlists":[],"gangs":[],)"
    R"("next_playlist_id":0,"active_layout":"Desktop","custom_layout_cols":6,"custom_layout_rows":3,)"
    R"("custom_layouts":[],"active_custom_layout":0,"vocal_separation_engine":"Demucs",)"
    R"("vocal_separation_model":"htdemucs","vocal_separation_stems":2,"playback_audit_log":[],)"
    R"("non_wav_import_action":"ask","timecode_cues":[],"midi_mappings":[]})";

// The third input adds a key the record does not have, with a nested value: the reader must skip
// the whole value and still fill in the defaults.
TEST(SessionData, MinimalFormsReadWithEveryDefault) {
    // Object with only the slot list, and the array form with only the slot list.
    for (const char* text : {R"({"buttons":[]})", "[[]]", R"({"buttons":[],"future_key":{"a":[1,2]}})"}) {
        SessionData s = quibex_json::from_json<SessionData>(text);
        EXPECT_EQ(quibex_json::to_json(s), kDefaultText) << text;
    }
}

// Columns count from 1 and point at the last character consumed. In the duplicate case the second
// "cart_mode" key spans columns 31 to 41, so the error is raised at the key, before its value is
// read. For a missing field the place is the record's closing brace: column 88 in the nested case
// closes the second button, not the project.
TEST(SessionData, ReadErrors) {
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {"{}", "missing field `buttons` at line 1 column 2"},
        {R"({"cart_mode":"Default"})", "missing field `buttons` at line 1 column 23"},
        {"[]", "invalid length 0, expected struct SessionData with 33 elements at line 1 column 2"},
        {R"({"buttons":[],"cart_mode":"a","cart_mode":"a"})", "duplicate field `cart_mode` at line 1 column 41"},
        {R"({"buttons":[],"output_count":"six"})",
         "unknown variant `six`, expected one of `Three`, `Six`, `Nine`, `Twelve` at line 1 column 34"},
        {R"({"buttons":[],"output_count":null})", "invalid type: null, expected enum OutputCount at line 1 column 33"},
        {R"({"buttons":[],"next_playlist_id":1.0})",
         "invalid type: floating point `1.0`, expected u32 at line 1 column 36"},
        {R"({"buttons":[],"vocal_separation_stems":256})",
         "invalid value: integer `256`, expected u8 at line 1 column 42"},
        {R"({"buttons":[],"vocal_separation_stems":-1})",
         "invalid value: integer `-1`, expected u8 at line 1 column 41"},
        {R"({"buttons":[],"non_wav_import_action":"Ask"})",
         "unknown variant `Ask`, expected one of `ask`, `always_convert`, `leave_as_native` at line 1 column 43"},
        {"null", "invalid type: null, expected struct SessionData at line 1 column 4"},
        {R"({"buttons":{}})", "invalid type: map, expected a sequence at line 1 column 11"},
        // A nested record that fails fails the whole project, with its own place.
        {R"({"buttons":[{"name":"a","color":[1,2,3],"fade_in_secs":0,"fade_out_secs":0},{"name":"b"}]})",
         "missing field `color` at line 1 column 88"},
        {R"({"buttons":[],"gangs":[{"id":"g","name":"n"}]})", "missing field `members` at line 1 column 44"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(SessionData, NumbersAndBoundsThatRead) {
    // 255 is the largest value a u8 takes, and the read keeps it as it is: the reader checks the
    // range of the type, not whether the count is a usable number of stems.
    SessionData s = quibex_json::from_json<SessionData>(R"({"buttons":[],"default_fade_in_secs":1,"vocal_separation_stems":255})");
    EXPECT_EQ(s.default_fade_in_secs, 1.0f);
    EXPECT_EQ(s.vocal_separation_stems, 255);
    // A float written as the integer 1 comes back out as 1.0, so text may change on its first
    // rewrite though the value does not. The comma in the search text makes sure the number ends
    // there.
    EXPECT_NE(quibex_json::to_json(s).find(R"("default_fade_in_secs":1.0,)"), std::string::npos);
    // An older record's yes/no stem setting reads as a count: yes is four stems, no is two.
    EXPECT_EQ(quibex_json::from_json<SessionData>(R"({"buttons":[],"vocal_separation_stems":true})").vocal_separation_stems, 4);
    EXPECT_EQ(quibex_json::from_json<SessionData>(R"({"buttons":[],"vocal_separation_stems":false})").vocal_separation_stems, 2);
    // Stored counts of 1, 2 and 4 stay as they are. Zero and negative values become 2, while 3 and
    // 255 become 4.
    const std::pair<std::int64_t, int> counts[] = {{1, 1}, {2, 2}, {4, 4}, {0, 2}, {3, 4}, {255, 4}, {-1, 2}};
    for (auto [stored, count] : counts) EXPECT_EQ(quibex_core::button::normalize_stem_count(stored), count) << stored;
}

TEST(SessionData, FullProjectRoundTripsInBothLayouts) {
    SessionData s = quibex_test::sample_project(5);
    for (auto layout : {quibex_json::Layout::Compact, quibex_json::Layout::Pretty}) {
        std::string text = quibex_json::to_json(s, layout);
        SessionData back = quibex_json::from_json<SessionData>(text);
        // Equal values alone would not show a change in the text, so the next check also writes
        // the copy again and compares it with the first text.
        EXPECT_EQ(back, s);
        EXPECT_EQ(quibex_json::to_json(back, layout), text);
    }
    // The two layouts hold the same tokens.
    std::string pretty = quibex_json::to_json(s, quibex_json::Layout::Pretty);
    EXPECT_EQ(quibex_json::to_json(quibex_json::from_json<SessionData>(pretty)), quibex_json::to_json(s));
    // Nesting adds two spaces a level: a button's brace sits at four and its fields at six, which
    // puts the elements of its color array, one per line, at eight.
    EXPECT_NE(pretty.find("\n  \"buttons\": [\n    {\n      \"file_path\": \"/media/show/clip 0.wav\",\n"),
              std::string::npos);
    EXPECT_NE(pretty.find("\"color\": [\n        0,\n        40,\n        200\n      ],"), std::string::npos);
}

TEST(SessionData, EveryEnumerationValueRoundTrips) {
    using button::NonWavImportAction;
    using button::OutputCount;
    using button::OutputExclusiveMode;
    for (auto c : {OutputCount::Three, OutputCount::Six, OutputCount::Nine, OutputCount::Twelve}) {
        for (auto a : {NonWavImportAction::Ask, NonWavImportAction::AlwaysConvert, NonWavImportAction::LeaveAsNative}) {
            SessionData s;
            s.output_count = c;
            s.non_wav_import_action = a;
            // Both modes travel in one list, so they need no loop of their own.
            s.output_exclusive_mode = {OutputExclusiveMode::Stop, OutputExclusiveMode::CrashStop};
            for (auto layout : {quibex_json::Layout::Compact, quibex_json::Layout::Pretty}) {
                EXPECT_EQ(quibex_json::from_json<SessionData>(quibex_json::to_json(s, layout)), s);
            }
        }
    }
    // A variant may also be given as an object with the variant name as key and null as value; it
    // reads the same as the plain string "Twelve".
    EXPECT_EQ(quibex_json::from_json<SessionData>(R"({"buttons":[],"output_count":{"Twelve":null}})").output_count,
              OutputCount::Twelve);
}

// Unlike the JSON reader, which rejects "six", this conversion has no failure: text that is not an
// exact match falls back to Six. That covers the empty string, "twelve" in lower case, the
// unlisted "4" and " 3" with its leading space.
TEST(SessionData, OutputCountFromDatabaseTextIsLenient) {
    using button::OutputCount;
    struct Case {
        const char* text;
        OutputCount count;
    };
    const Case cases[] = {{"3", OutputCount::Three}, {"Three", OutputCount::Three}, {"9", OutputCount::Nine},
                          {"Nine", OutputCount::Nine}, {"12", OutputCount::Twelve}, {"Twelve", OutputCount::Twelve},
                          {"6", OutputCount::Six},     {"Six", OutputCount::Six},     {"", OutputCount::Six},
                          {"twelve", OutputCount::Six}, {"4", OutputCount::Six},    {" 3", OutputCount::Six}};
    for (const auto& c : cases) EXPECT_EQ(button::output_count_from_str(c.text), c.count) << c.text;
    EXPECT_EQ(button::output_count_number(OutputCount::Three), 3u);
    EXPECT_EQ(button::output_count_number(OutputCount::Twelve), 12u);
}

// The byte 0xFF cannot occur in UTF-8, yet a POSIX path can hold it. The write must throw rather
// than emit altered text that would name another file.
TEST(SessionData, SlotPathThatIsNotUtf8FailsTheWrite) {
    SessionData s = quibex_test::sample_project(2);
    s.buttons[1].file_path = std::filesystem::path(std::string("/media/\xff.wav"));
    try {
        quibex_json::to_json(s);
        FAIL() << "written";
    } catch (const quibex_json::WriteError& e) {
        EXPECT_STREQ(e.what(), "path contains invalid UTF-8 characters");
    }
}

// The probe reproduces the record forms exactly, on standard output, and reports reader
// errors on standard error with exit status 1.
struct ProbeResult {
    // The probe's exit code: 0 when the record was written, 1 when the input did not read, 2 when
    // the record name is unknown.
    int status;
    // Standard output and standard error merged, so error messages are found here as well.
    std::string out;
};

// Feeds the input through a file, which keeps the quotes in the JSON away from the shell. The args
// do pass through the shell and are split there, so one string can carry the record name and a
// flag.
ProbeResult run_probe(const std::string& args, const std::string& input) {
    // Test programs run in parallel: each input file gets a name of its own.
    static int counter = 0;
    // The process id separates test programs running side by side; the counter separates calls
    // within one program.
    std::string in_path = testing::TempDir() + "probe_in_" + std::to_string(getpid()) + "_" +
                          std::to_string(counter++) + ".json";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the probe opens it.
    std::ofstream(in_path) << input;
    std::string cmd = std::string(QUIBEX_PROBE_PATH) + " " + args + " < " + in_path + " 2>&1";
    ProbeResult r{0, {}};
    FILE* p = popen(cmd.c_str(), "r");
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    // pclose waits for the command to end and returns its wait status, from which the exit code is
    // taken. The output has been read to its end by then, so the probe is never cut off while
    // writing.
    r.status = WEXITSTATUS(pclose(p));
    std::remove(in_path.c_str());
    return r;
}

TEST(ProbeRecord, WritesRecordsBackExactly) {
    auto r = run_probe("record SessionData", R"({"buttons":[]})");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, std::string(kDefaultText) + "\n");

    r = run_probe("record LoopBlock", R"({"id":"a","start_secs":1,"end_secs":2})");
    EXPECT_EQ(r.out,
              R"({"id":"a","start_secs":1.0,"end_secs":2.0,"loop_count":1,"exit_action":"play_tail","crossfade_secs":0.0})"
              "\n");

    // The output letter is also accepted under the key "cart", but is written back only as
    // "output_letter".
    r = run_probe("record GangMember --pretty", R"({"button_idx":2,"cart":1})");
    EXPECT_EQ(r.out, "{\n  \"button_idx\": 2,\n  \"output_letter\": 1\n}\n");

    r = run_probe("record SessionData", "{}");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "missing field `buttons` at line 1 column 2\n");

    r = run_probe("record NoSuchRecord", "{}");
    EXPECT_EQ(r.status, 2);
}

// The input true is valid JSON that none of these records accepts. A known name therefore gets as
// far as the reader and exits with 1 and a type error, while an unknown one would exit with 2.
TEST(ProbeRecord, EveryNamedRecordIsKnown) {
    for (const char* name : {"SessionData", "ButtonData", "ClipPlaybackEditor", "LoopBlock", "SkipBlock",
                             "ButtonEventChain", "EventRule", "GangData", "GangMember", "PlaylistData",
                             "CustomLayout", "TimecodeCue", "MidiMapping", "AuditLogEntry", "StemMetadata",
                             "GlobalSettings"}) {
        auto r = run_probe(std::string("record ") + name, "true");
        EXPECT_EQ(r.status, 1) << name << ": " << r.out;
        EXPECT_NE(r.out.find("invalid type: boolean `true`"), std::string::npos) << name << ": " << r.out;
    }
}

}  // namespace
