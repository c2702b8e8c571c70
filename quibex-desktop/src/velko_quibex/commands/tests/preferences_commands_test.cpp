// The Preferences dialog's setters through the registry: every clamp in one table, stored and
// read back from the database; the ports file's exact text and its refusals; custom grid
// naming, renaming and deleting; the per-output entries.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "command_fixture.hpp"
#include "velko_quibex/commands/preferences_commands.hpp"

namespace commandtest {
namespace {

namespace fs = std::filesystem;

// Most tests change a setting through a command and then read it in up to three places: the
// command's answer, the state in memory behind lock(), and the database. The helpers below
// separate the last two, so that a value changed but not saved is noticed.
class PreferencesCommands : public CommandFixture {
protected:
    // One project with a two-second clip in slot 0, long enough to be still playing when the
    // buffer test changes the device settings.
    void SetUp() override { launch(project_with({clip("a.wav", 0.5f, 2.0)})); }

    quibex_core::global_settings::GlobalSettings stored_settings() { return lock()->db.load_global_settings(); }
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failed load is reported
    // by EXPECT_TRUE and an empty project is returned instead of dereferencing nothing.
    qb::SessionData stored_project() {
        auto g = lock();
        auto loaded = g->db.load_project(g->project_id);
        EXPECT_TRUE(loaded);
        return loaded ? *loaded : qb::SessionData{};
    }
    // The key must be present in the answer, because the result of find() is dereferenced
    // unchecked. The value is copied out before the temporary answer goes away.
    Value pref(const char* key) { return *ok("get_preferences").find(key); }
    static std::string read_file(const fs::path& p) {
        // Binary mode keeps the bytes as they are; in text mode Windows would turn line ends into
        // "\n" and hide a difference from the expected text.
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(PreferencesCommands, EverySetterStoresItsClampedValueAndSavesIt) {
    struct Case {
        const char* command;
        const char* args;
        const char* key;   // in get_preferences
        const char* want;  // its JSON after the change
    };
    // The rows run in order on one show, and the database checks below expect the last row of each
    // setting, so moving rows changes those too. Orientation goes to the nearest quarter turn with
    // ties going down: 226 gives 270, but 225 gives 180 and 45 gives 0. The offset stops at 24
    // hours in hundredths of a second, 24 * 3600 * 100 = 8640000. A colour that is no hex text
    // falls back to a default instead of being refused.
    const Case cases[] = {
        {"set_audit_retention_limit", R"({"limit":50})", "audit_retention_limit", "100"},
        {"set_audit_retention_limit", R"({"limit":200000})", "audit_retention_limit", "100000"},
        {"set_streamdeck_orientation", R"({"degrees":100})", "streamdeck_orientation_degrees", "90"},
        {"set_streamdeck_orientation", R"({"degrees":226})", "streamdeck_orientation_degrees", "270"},
        {"set_streamdeck_orientation", R"({"degrees":225})", "streamdeck_orientation_degrees", "180"},
        {"set_streamdeck_orientation", R"({"degrees":45})", "streamdeck_orientation_degrees", "0"},
        {"set_streamdeck_brightness", R"({"percent":10})", "streamdeck_brightness", "20"},
        {"set_streamdeck_brightness", R"({"percent":255})", "streamdeck_brightness", "100"},
        {"set_streamdeck_text_animation_ms", R"({"ms":10})", "streamdeck_text_animation_ms", "80"},
        {"set_streamdeck_text_animation_ms", R"({"ms":5000})", "streamdeck_text_animation_ms", "2000"},
        {"set_debounce_ms", R"({"ms":900})", "debounce_ms", "500"},
        {"set_debounce_ms", R"({"ms":0})", "debounce_ms", "0"},
        {"set_timecode_preferences",
         R"({"source":"Ltc","offset_hundredths":-9000000,"fallback_to_system":true,"color_hex":" #3B82F6","frame_rate":500})",
         "timecode_frame_rate", "120.0"},
        {"set_timecode_preferences",
         R"({"source":"Ltc","offset_hundredths":-9000000,"fallback_to_system":true,"color_hex":" #3B82F6","frame_rate":500})",
         "timecode_offset_hundredths", "-8640000"},
        {"set_timecode_preferences",
         R"({"source":"Ltc","offset_hundredths":0,"fallback_to_system":true,"color_hex":" #3B82F6","frame_rate":25})",
         "timecode_color_hex", R"("#3b82f6")"},
        {"set_timecode_preferences",
         R"({"source":"Ltc","offset_hundredths":0,"fallback_to_system":true,"color_hex":"red","frame_rate":25})",
         "timecode_color_hex", R"("#ff3b30")"},
        {"set_time_display_resolution", R"({"resolution":"Tenths"})", "time_display_resolution", R"("Tenths")"},
        {"set_ltc_input_gain", R"({"gain":9.5})", "ltc_input_gain", "4.0"},
        {"set_ltc_input_gain", R"({"gain":0})", "ltc_input_gain", "0.1"},
        {"set_large_menus", R"({"value":true})", "large_menus", "true"},
        {"set_always_fullscreen_on_load", R"({"value":true})", "always_fullscreen_on_load", "true"},
        {"set_streamdeck_latch_pages", R"({"value":true})", "streamdeck_latch_pages", "true"},
        {"set_show_cart_strip", R"({"value":false})", "show_cart_strip", "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        ok(c.command, c.args);
        // The answer is kept in a named value because `v` points into it.
        const Value prefs = ok("get_preferences");
        const Value* v = prefs.find(c.key);
        ASSERT_NE(v, nullptr) << c.key;
        EXPECT_EQ(v->dump(), c.want);
    }
    // The clamped values are what the database holds.
    const auto g = stored_settings();
    // These are the results of the last rows: 200000 was cut to 100000, 45 degrees went to 0, and
    // the last timecode row set offset 0 and rate 25.
    EXPECT_EQ(g.audit_retention_limit, 100000u);
    EXPECT_EQ(g.streamdeck_orientation_degrees, 0u);
    EXPECT_EQ(g.streamdeck_brightness, 100u);
    EXPECT_EQ(g.streamdeck_text_animation_ms, 2000u);
    EXPECT_EQ(g.debounce_ms, 0u);
    EXPECT_EQ(g.timecode_offset_hundredths, 0);
    EXPECT_EQ(g.timecode_frame_rate, 25.0f);
    EXPECT_EQ(g.timecode_color_hex, "#ff3b30");
    EXPECT_TRUE(g.large_menus);
    EXPECT_TRUE(g.streamdeck_latch_pages);
    // This one is saved with the project, not with the global settings, so it is read from there.
    EXPECT_FALSE(stored_project().show_cart_strip);
}

TEST_F(PreferencesCommands, OutOfRangeArgumentsAreRefusedAndChangeNothing) {
    // The whole answer is compared as text, so a refused call that changed some other preference
    // would be caught as well.
    const std::string before = ok("get_preferences").dump();
    // 256 is one past what the argument can hold and is refused, whereas 255 in the table above is
    // accepted and clamped to 100. The same holds for the debounce: 900 is clamped, while -1 and
    // 65536 are refused. The error's wording is left open here.
    EXPECT_NE(err("set_streamdeck_brightness", R"({"percent":256})"), "");
    EXPECT_NE(err("set_debounce_ms", R"({"ms":-1})"), "");
    EXPECT_NE(err("set_debounce_ms", R"({"ms":65536})"), "");
    EXPECT_NE(err("save_control_ports", R"({"web_api_port":70000,"osc_port":9000})"), "");
    EXPECT_NE(err("set_output_exclusive_mode", R"({"index":0,"mode":"Loud"})"), "");
    EXPECT_EQ(ok("get_preferences").dump(), before);
}

TEST_F(PreferencesCommands, TriggerDiagnosticsCountMessagesAndTheDeckClearIsAOneShotRequest) {
    EXPECT_EQ(ok("get_trigger_diagnostics").find("message_count")->dump(), "0");
    // The number is above 4294967295, so it comes back whole only if it is carried in 64 bits from
    // the counter to the JSON text.
    lock()->midi_message_count = 12345678901ULL;
    EXPECT_EQ(ok("get_trigger_diagnostics").find("message_count")->dump(), "12345678901");

    const auto saved = stored_settings();
    ok("clear_streamdeck_buttons");
    // The second request must leave the flag set; a toggle would have cleared it again.
    ok("clear_streamdeck_buttons");
    EXPECT_TRUE(lock()->streamdeck_refresh_requested);
    // Not a setting: nothing is written for it.
    EXPECT_EQ(stored_settings(), saved);
}

TEST_F(PreferencesCommands, OrientationStoresTheTwinLayout) {
    // The orientation is applied to the layout in use: Desktop becomes DesktopPortrait, and
    // Landscape leads back to Desktop. A layout has to be chosen first so that the twin is known.
    ok("set_layout", R"({"layout":"Desktop"})");
    ok("set_ui_orientation", R"({"orientation":"Portrait"})");
    EXPECT_EQ(lock()->active_layout, quibex_core::layout::Layout::DesktopPortrait);
    EXPECT_EQ(stored_settings().ui_orientation, "Portrait");
    ok("set_ui_orientation", R"({"orientation":"Landscape"})");
    EXPECT_EQ(lock()->active_layout, quibex_core::layout::Layout::Desktop);
    EXPECT_EQ(stored_settings().active_layout, "Desktop");
}

TEST_F(PreferencesCommands, PortsFileIsWrittenExactlyAndRefusalsLeaveEverythingAsItWas) {
    const fs::path file = lock()->data_dir / "quibex_control_endpoints.json";
    // Equal ports and a zero on either side are refused before anything is written, which the
    // missing file below confirms. The text for a zero names the setting it belongs to.
    EXPECT_EQ(err("save_control_ports", R"({"web_api_port":9000,"osc_port":9000})"),
              "Web API and OSC must use different ports (both were 9000)");
    EXPECT_EQ(err("save_control_ports", R"({"web_api_port":0,"osc_port":9000})"), "Invalid port in QUIBEX_WEB_API_PORT: 0");
    EXPECT_EQ(err("save_control_ports", R"({"web_api_port":8000,"osc_port":0})"), "Invalid port in QUIBEX_OSC_PORT: 0");
    EXPECT_FALSE(fs::exists(file));

    ok("save_control_ports", R"({"web_api_port":8000,"osc_port":9000})");
    // The text is compared byte for byte: two spaces of indent and no line end after the closing
    // brace. The second save has to replace the file, not add to it.
    EXPECT_EQ(read_file(file), "{\n  \"web_api_port\": 8000,\n  \"osc_port\": 9000\n}");
    ok("save_control_ports", R"({"web_api_port":8100,"osc_port":9100})");
    EXPECT_EQ(read_file(file), "{\n  \"web_api_port\": 8100,\n  \"osc_port\": 9100\n}");
    // No temporary file may be left beside the finished one.
    EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    EXPECT_EQ(stored_settings().web_api_port, 8100u);
    EXPECT_EQ(stored_settings().osc_port, 9100u);

    // A folder that cannot take the file: the error names the path, and the ports stay.
    {
        // Points the data folder at one that does not exist, so the write itself fails although
        // both ports are valid.
        auto g = lock();
        g->data_dir = g->data_dir / "missing";
    }
    const std::string e = err("save_control_ports", R"({"web_api_port":8200,"osc_port":9200})");
    EXPECT_TRUE(e.starts_with("failed to write ")) << e;
    EXPECT_NE(e.find("quibex_control_endpoints.json"), std::string::npos) << e;
    // The ports in memory change only when the file could be written: they are still those of the
    // last good save, not 8200.
    EXPECT_EQ(lock()->web_api_port, 8100u);
}

TEST_F(PreferencesCommands, CustomGridsAreNamedRenamedAndDeletedByTheirRules) {
    const auto names = [&] {
        std::vector<std::string> out;
        for (const auto& c : lock()->custom_layouts) out.push_back(c.name);
        return out;
    };
    ASSERT_EQ(names(), std::vector<std::string>{"Custom"});
    // A blank name and a missing one are treated alike: the grid is named by its place, "Custom 2"
    // and then "Custom 3". A new grid is also selected, so the active index ends at 2.
    ok("add_custom_layout", R"({"name":"  "})");
    ok("add_custom_layout", R"({})");
    EXPECT_EQ(names(), (std::vector<std::string>{"Custom", "Custom 2", "Custom 3"}));
    EXPECT_EQ(lock()->active_custom_layout, 2u);
    EXPECT_EQ(lock()->active_layout, quibex_core::layout::Layout::Custom);

    // A name taken by hand pushes the default number on.
    ok("rename_custom_layout", R"({"index":0,"name":"Custom 4"})");
    // Three grids exist, so the default would be "Custom 4". That name was just given to the first
    // grid, and the number moves on to 5.
    ok("add_custom_layout", R"({"name":""})");
    EXPECT_EQ(names().back(), "Custom 5");

    const std::string fifty(50, 'x');
    // Blanks are trimmed before the cut to 40 characters; the other way round, the two leading
    // blanks would use up part of the length and leave 38 letters.
    ok("rename_custom_layout", R"({"index":1,"name":"  )" + fifty + R"(  "})");
    EXPECT_EQ(names()[1], std::string(40, 'x'));
    // A blank name and an index past the end are both answered as a success and change nothing.
    ok("rename_custom_layout", R"({"index":1,"name":"   "})");
    ok("rename_custom_layout", R"({"index":9,"name":"Far"})");
    EXPECT_EQ(names()[1], std::string(40, 'x'));
    // Characters, not bytes: 41 two-byte letters keep 40.
    std::string umlauts;
    for (int i = 0; i < 41; ++i) umlauts += "\xC3\xA4";
    ok("rename_custom_layout", R"({"index":2,"name":")" + umlauts + R"("})");
    // The letter takes two bytes in UTF-8, so 40 letters are 80 bytes. A cut at 40 bytes would
    // keep 20 letters.
    EXPECT_EQ(names()[2], umlauts.substr(0, 80));

    // Deleting the selected last grid selects the one before it; the last grid stays.
    ok("select_custom_layout", R"({"index":3})");
    ok("delete_custom_layout", R"({"index":3})");
    EXPECT_EQ(lock()->active_custom_layout, 2u);
    // Three grids are left, so the first two calls delete one each. The other three meet the last
    // grid, which stays, and are still answered as a success.
    for (int i = 0; i < 5; ++i) ok("delete_custom_layout", R"({"index":0})");
    EXPECT_EQ(names().size(), 1u);
    EXPECT_EQ(stored_project().custom_layouts.size(), 1u);
}

TEST_F(PreferencesCommands, PerOutputEntriesChangeOnlyWithinTheList) {
    const std::size_t n = lock()->output_exclusive.size();
    ASSERT_GT(n, 1u);
    // The descriptions grow to the entry written, never past the twelve outputs.
    ok("set_output_description", R"({"index":3,"description":"Stage"})");
    // An index past the outputs is accepted without an error and ignored. The list therefore ends
    // with four entries, grown by index 3, with empty texts filling the gaps before it.
    ok("set_output_description", R"({"index":40,"description":"Far"})");
    ok("set_output_exclusive", R"({"index":1,"value":true})");
    ok("set_output_exclusive_mode", R"({"index":1,"mode":"CrashStop"})");
    ok("set_output_exclusive", R"({"index":40,"value":true})");
    const auto p = stored_project();
    ASSERT_EQ(p.cart_descriptions.size(), 4u);
    EXPECT_EQ(p.cart_descriptions[3], "Stage");
    EXPECT_EQ(p.cart_descriptions[1], "");
    EXPECT_TRUE(p.output_exclusive[1]);
    EXPECT_EQ(p.output_exclusive_mode[1], qb::OutputExclusiveMode::CrashStop);
    // The list of flags keeps its length: index 40 neither changed an entry nor made the list
    // longer.
    EXPECT_EQ(lock()->output_exclusive.size(), n);
}

TEST_F(PreferencesCommands, BufferAndOutputDeviceChangesStopTheirClipsAndAreSaved) {
    ok("play_or_stop_nonblocking_with_source", R"({"slot":0})");
    // Makes sure the clip is really playing, since the zero below would otherwise prove nothing.
    ASSERT_EQ(playing(0), 1u);
    // The buffer length is clamped from 5000 to 1000 ms, and the change stops the clip.
    ok("set_audio_buffer_ms", R"({"ms":5000})");
    EXPECT_EQ(playing(0), 0u);
    EXPECT_EQ(stored_settings().audio_buffer_ms, 1000u);
    EXPECT_EQ(pref("audio_buffer_ms").dump(), "1000");

    ok("set_output_device", R"({"index":1,"device":"Nowhere"})");
    EXPECT_EQ(stored_settings().cart_device_names.at(1), std::optional<std::string>("Nowhere"));
    // An empty name takes the choice back: the entry becomes empty instead of holding an empty
    // text.
    ok("set_output_device", R"({"index":1,"device":""})");
    EXPECT_EQ(stored_settings().cart_device_names.at(1), std::nullopt);
    ok("set_output_mc_device", R"({"index":2,"device":"Dante"})");
    EXPECT_EQ(stored_settings().cart_mc_device_names.at(2), std::optional<std::string>("Dante"));
    EXPECT_TRUE(ok("get_output_routes").is_array());
    // An output the project does not have changes nothing.
    ok("set_output_device", R"({"index":40,"device":"Nowhere"})");
    {
        auto g = lock();
        // Index 40 must not stretch the list of devices past the project's outputs.
        EXPECT_LE(g->cart_device_names.size(), g->output_total());
    }
}

TEST_F(PreferencesCommands, PlayModeAndOutputCountResizeThePerOutputListsAndSave) {
    // The count is accepted as a word and, further down, as a digit.
    ok("set_output_count", R"({"count":"Twelve"})");
    EXPECT_EQ(lock()->output_total(), 12u);
    EXPECT_EQ(lock()->output_exclusive.size(), 12u);
    EXPECT_EQ(lock()->output_exclusive_mode.size(), 12u);
    EXPECT_EQ(lock()->cart_device_names.size(), 12u);
    // This list has one entry fewer than there are outputs: 11 for twelve outputs, 2 for three,
    // and none in single output mode.
    EXPECT_EQ(lock()->exclusive_carts.size(), 11u);
    ok("set_output_count", R"({"count":"3"})");
    EXPECT_EQ(lock()->cart_device_names.size(), 3u);
    EXPECT_EQ(stored_project().output_count, qb::OutputCount::Three);

    ok("set_play_mode", R"({"mode":"SingleOutput"})");
    EXPECT_TRUE(lock()->single_output());
    EXPECT_TRUE(lock()->exclusive_carts.empty());
    ok("set_play_mode", R"({"mode":"Default"})");
    EXPECT_FALSE(lock()->single_output());
    // Back in the default mode the list is built again from the three outputs chosen before, so
    // the change of mode did not lose the count.
    EXPECT_EQ(lock()->exclusive_carts.size(), 2u);
}

}  // namespace
}  // namespace commandtest
