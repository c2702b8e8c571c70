/*
 * Checks the settings record in three respects: the JSON text it is written as, the texts that are
 * read or refused, and the limits normalize applies. Three reference records support this: the
 * plain default, the one that results when keys are absent, and one with every field changed.
 * Reading and normalizing are separate steps: the reader refuses a number that does not fit its
 * type but accepts one outside the useful range, which normalize then corrects.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "quibex_core/global_settings.hpp"

using namespace quibex_core::global_settings;
using quibex_json::from_json;
using quibex_json::JsonError;
using quibex_json::Layout;
using quibex_json::to_json;

namespace quibex_core::global_settings {
// The test library finds this overload by argument-dependent lookup, so it has to stand in the
// namespace of GlobalSettings. A failed comparison then prints both records as JSON instead of raw
// bytes.
void PrintTo(const GlobalSettings& s, std::ostream* os) { *os << to_json(s); }
}  // namespace quibex_core::global_settings

namespace {

// The exact text of a default record. Key order and number form matter, since it is compared as a
// string: float fields keep a fraction, as in 30.0. The colour-blind value contains quotes of its
// own, which is why they appear escaped inside the string.
const char* const kDefaultText =
    R"({"enable_main_mix_output":false,"main_mix_device_name":null,"enable_cart_outputs":false,)"
    R"("cart_device_names":[null,null,null,null,null,null,null,null,null,null,null,null],)"
    R"("cart_asio_channel_offsets":[0,2,4,6,8,10,12,14,16,18,20,22],"selected_device_name":null,)"
    R"("audio_backend":"device_per_output","asio_device_name":null,)"
    R"("cart_mc_device_names":[null,null,null,null,null,null,null,null,null,null,null,null],)"
    R"("dark_mode":true,"colorblind_mode":"\"None\"","truncate_button_names":false,)"
    R"("always_fullscreen_on_load":false,"gang_members_use_gang_color":false,"large_menus":false,)"
    R"("active_layout":"Desktop","ui_orientation":"Auto","custom_layout_cols":6,"custom_layout_rows":3,)"
    R"("lock_out_mode":"NoLockOut","streamdeck_brightness":75,"streamdeck_exit_logo_path":null,)"
    R"("streamdeck_preferred_serials":[],"streamdeck_pages":[],"streamdeck_latch_pages":false,)"
    R"("streamdeck_show_page_turn_buttons":true,"streamdeck_match_layout_on_connect":true,)"
    R"("streamdeck_text_effect":"scroll","streamdeck_text_animation_ms":800,)"
    R"("streamdeck_orientation_degrees":0,"web_api_port":8000,"osc_port":9000,"debounce_ms":50,)"
    R"("audio_buffer_ms":0,"timecode_source":"SystemClock","timecode_frame_rate":30.0,)"
    R"("timecode_offset_hundredths":0,"timecode_fallback_to_system":false,"timecode_color_hex":"#ff3b30",)"
    R"("selected_ltc_device_name":null,"ltc_input_mode":"Audio","selected_mtc_port_name":null,)"
    R"("selected_midi_input_port":null,"ltc_input_gain":1.0,"ltc_locked":false,"ltc_detected_fps":0.0,)"
    R"("ltc_input_level":0.0,"record_input_device_name":null,"record_input_gain":1.0,"record_count_in":true,)"
    R"("time_display_resolution":"Milliseconds","audit_retention_limit":5000,"app_data_dir":null,)"
    R"("import_copy_to_library":"AskEachTime","media_library_dir":null})";

// The record that "{}" reads as. It differs from a default-constructed one in three fields:
// columns and rows are 0 instead of 6 and 3, and the fallback flag is true instead of false. Tests
// of partial texts must start from this record.
GlobalSettings absent_key_record() {
    GlobalSettings s;
    s.custom_layout_cols = 0;
    s.custom_layout_rows = 0;
    s.timecode_fallback_to_system = true;
    return s;
}

// Moves each field away from its default, so a field dropped by the writer or reader breaks the
// round trip. A new field needs a line here to be covered. Ranged values also stay within their
// limits, several exactly on them, because the normalize test expects this record to come back
// unchanged.
GlobalSettings every_field_changed() {
    GlobalSettings s;
    s.enable_main_mix_output = true;
    s.main_mix_device_name = "Main \"Desk\"";
    s.enable_cart_outputs = true;
    // Two entries instead of the default twelve: lists keep the length they were given and are not
    // padded. The last two bytes are one character in UTF-8.
    s.cart_device_names = {std::nullopt, "Cart B \xc3\xa9"};
    s.cart_asio_channel_offsets = {4, std::nullopt, 18446744073709551615ull};
    s.selected_device_name = "Sel";
    s.audio_backend = AudioBackend::MultiChannel;
    s.asio_device_name = "MC";
    s.cart_mc_device_names = {"x"};
    s.dark_mode = false;
    s.colorblind_mode = "\"Deuteranopia\"";
    s.truncate_button_names = true;
    s.always_fullscreen_on_load = true;
    s.gang_members_use_gang_color = true;
    s.large_menus = true;
    s.active_layout = "Custom";
    s.ui_orientation = "Portrait";
    s.custom_layout_cols = 12;
    s.custom_layout_rows = 1;
    s.lock_out_mode = LockOutMode::FullLockOut;
    s.streamdeck_brightness = 20;
    s.streamdeck_exit_logo_path = "/logo.png";
    s.streamdeck_preferred_serials = {"A1", "B2"};
    s.streamdeck_pages = {0, 3};
    s.streamdeck_latch_pages = true;
    s.streamdeck_show_page_turn_buttons = false;
    s.streamdeck_match_layout_on_connect = false;
    s.streamdeck_text_effect = "static";
    s.streamdeck_text_animation_ms = 65535;
    s.streamdeck_orientation_degrees = 270;
    s.web_api_port = 1;
    s.osc_port = 65535;
    s.debounce_ms = 500;
    s.audio_buffer_ms = 1000;
    s.timecode_source = "Ltc";
    s.timecode_frame_rate = 29.97f;
    s.timecode_offset_hundredths = -8640000;
    s.timecode_fallback_to_system = true;
    s.timecode_color_hex = "#00ff00";
    s.selected_ltc_device_name = "ltc";
    s.ltc_input_mode = "Serial";
    s.selected_mtc_port_name = "mtc";
    s.selected_midi_input_port = "midi";
    s.ltc_input_gain = 0.1f;
    s.ltc_locked = true;
    s.ltc_detected_fps = 25.0f;
    s.ltc_input_level = 0.333f;
    s.record_input_device_name = "mic";
    s.record_input_gain = 2.0f;
    s.record_count_in = false;
    s.time_display_resolution = TimeDisplayResolution::Tenths;
    s.audit_retention_limit = 100000;
    s.app_data_dir = "/data";
    s.import_copy_to_library = ImportCopyMode::AlwaysCopy;
    s.media_library_dir = "/lib";
    return s;
}

// Returns an empty string when the text is accepted, so the callers test for a non-empty result to
// prove a refusal.
std::string read_error(const std::string& text) {
    try {
        from_json<GlobalSettings>(text);
    } catch (const JsonError& e) {
        return e.what();
    }
    return "";
}

TEST(GlobalSettingsJson, DefaultRecordWritesEveryKeyInOrder) {
    EXPECT_EQ(to_json(GlobalSettings{}), kDefaultText);
    // The full text gives back the plain default, which "{}" does not, because the three differing
    // fields are written out explicitly.
    EXPECT_EQ(from_json<GlobalSettings>(kDefaultText), GlobalSettings{});
}

TEST(GlobalSettingsJson, EveryFieldRoundTripsInBothLayouts) {
    const GlobalSettings s = every_field_changed();
    EXPECT_EQ(from_json<GlobalSettings>(to_json(s)), s);
    EXPECT_EQ(from_json<GlobalSettings>(to_json(s, Layout::Pretty)), s);
    // The text is a pure function of the record (the unsaved-change check hashes it).
    EXPECT_EQ(to_json(s), to_json(from_json<GlobalSettings>(to_json(s))));
}

TEST(GlobalSettingsJson, AbsentKeysTakeTheirAbsentKeyValues) {
    EXPECT_EQ(from_json<GlobalSettings>("{}"), absent_key_record());
    EXPECT_EQ(from_json<GlobalSettings>(" \n{ } \t"), absent_key_record());

    // A text from an older version: a few keys, one the record no longer has.
    GlobalSettings older = from_json<GlobalSettings>(
        R"({"dark_mode":false,"retired_option":{"nested":[1,2,{"x":null}]},"osc_port":9100,)"
        R"("lock_out_mode":{"PartialLockOut":null},"timecode_frame_rate":30,"cart_device_names":[null,"B"]})");
    // The expected values show several rules at once: the retired key is skipped with its nested
    // content, the object form of an enumeration is understood, and a given list replaces the
    // default one whole, leaving two device names instead of twelve.
    GlobalSettings expected = absent_key_record();
    expected.dark_mode = false;
    expected.osc_port = 9100;
    expected.lock_out_mode = LockOutMode::PartialLockOut;
    expected.cart_device_names = {std::nullopt, "B"};
    EXPECT_EQ(older, expected);
    EXPECT_EQ(older.timecode_frame_rate, 30.0f);

    // null and absent both mean no device.
    EXPECT_EQ(from_json<GlobalSettings>(R"({"main_mix_device_name":null})"), absent_key_record());
}

TEST(GlobalSettingsJson, ArrayFormTakesValuesInFieldOrder) {
    // Three values fill the first three fields; the rest are treated like absent keys, not like a
    // default record.
    GlobalSettings s = from_json<GlobalSettings>(R"([true, "Main", true])");
    GlobalSettings expected = absent_key_record();
    expected.enable_main_mix_output = true;
    expected.main_mix_device_name = "Main";
    expected.enable_cart_outputs = true;
    EXPECT_EQ(s, expected);
    EXPECT_EQ(from_json<GlobalSettings>("[]"), absent_key_record());

    // Every field as an array, and one value too many.
    std::string all = "[";
    std::string obj = to_json(every_field_changed());
    // Rebuilds the object text as an array by walking it with the reader and copying each raw
    // value. This works only because the writer emits keys in the same order in which the array
    // form expects its values.
    quibex_json::Reader r(obj);
    r.begin_object();
    std::string key;
    bool first = true;
    while (r.next_key(key)) {
        r.colon();
        // The position is taken after the colon and again after the value is skipped, so the
        // difference spans exactly the value's text. Reading it before the colon would copy the
        // colon into the array.
        std::size_t start = r.position();
        r.skip_value();
        if (!first) all += ",";
        first = false;
        all += obj.substr(start, r.position() - start);
    }
    EXPECT_EQ(from_json<GlobalSettings>(all + "]"), every_field_changed());
    EXPECT_NE(read_error(all + ",1]"), "");
}

TEST(GlobalSettingsJson, UnreadableTextsFailWhole) {
    // Each text has one fault, and none may yield a partly filled record. Type limits are checked
    // here: 300 does not fit 8 bits, 65536 is one above the 16-bit maximum, and 2147483648 is one
    // above the signed 32-bit maximum.
    const char* const cases[] = {
        R"({"streamdeck_brightness":300})",            // beyond u8, never clamped by the reader
        R"({"osc_port":-1})",                          // negative for an unsigned field
        R"({"web_api_port":65536})",
        R"({"timecode_offset_hundredths":2147483648})",
        R"({"debounce_ms":5.0})",                      // integers take integers only
        R"({"lock_out_mode":"nolockout"})",            // enumeration texts keep their case
        R"({"audio_backend":"MultiChannel"})",
        R"({"lock_out_mode":{"FullLockOut":1}})",
        R"({"cart_device_names":null})",               // a whole list may not be null
        R"({"dark_mode":null})",
        R"({"timecode_frame_rate":null})",
        R"({"osc_port":9000,"osc_port":9000})",        // the same key twice, even when equal
        R"({"dark_mode":true}x)",                      // trailing characters
        R"("dark")",
        "42",
        "",
        R"({"cart_asio_channel_offsets":[-2]})",
        R"({"streamdeck_pages":[null]})",
    };
    for (const char* text : cases) EXPECT_NE(read_error(text), "") << text;
    // The error names the place where reading stopped.
    EXPECT_EQ(read_error(R"({"osc_port":9000,"osc_port":9000})"), "duplicate field `osc_port` at line 1 column 27");
}

TEST(GlobalSettingsNormalize, ClampsEveryRangedField) {
    // set puts a value out of range in an otherwise default record, and check looks at what
    // normalize made of it. Plain function pointers are enough because the lambdas capture
    // nothing.
    struct Case {
        const char* what;
        void (*set)(GlobalSettings&);
        void (*check)(const GlobalSettings&);
    };
    // Values outside a range move to the nearer bound: brightness 0 becomes 20 and 150 becomes
    // 100; 0 columns become 1 and 13 rows become 12. Infinities follow the same rule, so a gain of
    // +inf ends at 4.0 and a frame rate of -inf at 23.0.
    const Case cases[] = {
        {"brightness low", [](GlobalSettings& s) { s.streamdeck_brightness = 0; },
         [](const GlobalSettings& s) { EXPECT_EQ(s.streamdeck_brightness, 20); }},
        {"brightness high", [](GlobalSettings& s) { s.streamdeck_brightness = 150; },
         [](const GlobalSettings& s) { EXPECT_EQ(s.streamdeck_brightness, 100); }},
        {"grid", [](GlobalSettings& s) { s.custom_layout_cols = 0; s.custom_layout_rows = 13; },
         [](const GlobalSettings& s) {
             EXPECT_EQ(s.custom_layout_cols, 1u);
             EXPECT_EQ(s.custom_layout_rows, 12u);
         }},
        {"ltc gain", [](GlobalSettings& s) { s.ltc_input_gain = 0.01f; },
         [](const GlobalSettings& s) { EXPECT_EQ(s.ltc_input_gain, 0.1f); }},
        {"ltc gain +inf", [](GlobalSettings& s) { s.ltc_input_gain = std::numeric_limits<float>::infinity(); },
         [](const GlobalSettings& s) { EXPECT_EQ(s.ltc_input_gain, 4.0f); }},
        {"record gain", [](GlobalSettings& s) { s.record_input_gain = -1.0f; },
         [](const GlobalSettings& s) { EXPECT_EQ(s.record_input_gain, 0.0f); }},
        {"retention low", [](GlobalSettings& s) { s.audit_retention_limit = 99; },
         [](const GlobalSettings& s) { EXPECT_EQ(s.audit_retention_limit, 100u); }},
        {"retention high", [](GlobalSettings& s) { s.audit_retention_limit = 1000000; },
         [](const GlobalSettings& s) { EXPECT_EQ(s.audit_retention_limit, 100000u); }},
        {"frame rate -inf", [](GlobalSettings& s) { s.timecode_frame_rate = -std::numeric_limits<float>::infinity(); },
         [](const GlobalSettings& s) { EXPECT_EQ(s.timecode_frame_rate, 23.0f); }},
        {"frame rate high", [](GlobalSettings& s) { s.timecode_frame_rate = 121.0f; },
         [](const GlobalSettings& s) { EXPECT_EQ(s.timecode_frame_rate, 120.0f); }},
        {"offset", [](GlobalSettings& s) { s.timecode_offset_hundredths = -9000000; },
         [](const GlobalSettings& s) { EXPECT_EQ(s.timecode_offset_hundredths, -8640000); }},
        {"debounce", [](GlobalSettings& s) { s.debounce_ms = 800; },
         [](const GlobalSettings& s) { EXPECT_EQ(s.debounce_ms, 500); }},
        {"buffer", [](GlobalSettings& s) { s.audio_buffer_ms = 1001; },
         [](const GlobalSettings& s) { EXPECT_EQ(s.audio_buffer_ms, 1000u); }},
    };
    for (const auto& c : cases) {
        // The expectations sit inside lambdas in the table, so the trace is what tells which case
        // failed.
        SCOPED_TRACE(c.what);
        GlobalSettings s;
        c.set(s);
        normalize(s);
        c.check(s);
    }
    // Values on a bound, and the fields without a rule, stay as they are.
    GlobalSettings edge = every_field_changed();
    EXPECT_EQ(normalized(edge), edge);
}

TEST(GlobalSettingsNormalize, SnapsDeckRotationToRightAngles) {
    // The nearest right angle wins, and a tie goes down: 45 becomes 0 and 46 becomes 90, 225
    // becomes 180 and 226 becomes 270. Nothing wraps round to 0, so 359, 360 and even 65535 end at
    // 270.
    const std::pair<std::uint16_t, std::uint16_t> cases[] = {
        {0, 0},     {45, 0},    {46, 90},   {90, 90},   {135, 90},  {136, 180},
        {225, 180}, {226, 270}, {359, 270}, {360, 270}, {65535, 270},
    };
    for (auto [in, out] : cases) {
        GlobalSettings s;
        s.streamdeck_orientation_degrees = in;
        EXPECT_EQ(normalized(s).streamdeck_orientation_degrees, out) << in;
    }
}

TEST(GlobalSettingsNormalize, NonFiniteFloatsNeverReachTheStoredText) {
    const float nan = std::nanf("");
    const float inf = std::numeric_limits<float>::infinity();
    GlobalSettings s;
    // NaN compares false with both bounds, so an ordinary clamp would let it through; it needs a
    // check of its own and is replaced by the field's default.
    s.timecode_frame_rate = nan;
    s.ltc_input_gain = nan;
    s.record_input_gain = nan;
    s.ltc_detected_fps = inf;
    s.ltc_input_level = nan;
    GlobalSettings n = normalized(s);
    EXPECT_EQ(n.timecode_frame_rate, 30.0f);
    EXPECT_EQ(n.ltc_input_gain, 1.0f);
    EXPECT_EQ(n.record_input_gain, 1.0f);
    // This field has no range to clamp to, so infinity becomes 0 here, unlike the gain above,
    // which goes to its upper bound.
    EXPECT_EQ(n.ltc_detected_fps, 0.0f);
    EXPECT_EQ(n.ltc_input_level, 0.0f);
    // The normalised record's text reads back; one NaN does not cost the other settings.
    s.osc_port = 9123;
    // s still holds its NaN values when it is passed in. Without normalizing, they could not be
    // written as numbers, and a null in timecode_frame_rate is refused, which would fail the whole
    // text and lose the port as well.
    EXPECT_EQ(from_json<GlobalSettings>(to_json(normalized(s))).osc_port, 9123);
}

}  // namespace
