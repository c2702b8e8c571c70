/*
 * Supplies the defaults of the settings record, brings its values into range, and describes its
 * fields for the JSON codec. One field table drives both the ordinary decode and the recovery
 * path, so key names, positions and absent-key values are defined in a single place. Stored text
 * is first decoded as a whole; only when that fails is it walked value by value, keeping what
 * reads and adding a message for what does not. The recovery walk does not call the range
 * normalisation itself, so a recovered record can still hold out-of-range numbers until that step
 * is run on it.
 */
#include "quibex_core/global_settings.hpp"

#include <algorithm>
#include <cmath>

namespace quibex_core::global_settings {

std::string default_layout() { return "Desktop"; }
std::string default_ui_orientation() { return "Auto"; }
// The quotation marks are part of the value, unlike in the other text defaults here, so a
// comparison with the bare word fails.
std::string default_colorblind_mode() { return "\"None\""; }
std::string default_streamdeck_text_effect() { return "scroll"; }
std::string default_timecode_source() { return "SystemClock"; }
std::string default_timecode_color_hex() { return "#ff3b30"; }
std::string default_ltc_input_mode() { return "Audio"; }

// Twelve set entries, each two above the one before: index 0 holds 0, index 5 holds 10 and index
// 11 holds 22.
std::vector<std::optional<std::uint64_t>> default_cart_asio_channel_offsets() {
    std::vector<std::optional<std::uint64_t>> offsets;
    offsets.reserve(12);
    for (std::uint64_t i = 0; i < 12; ++i) offsets.emplace_back(2 * i);
    return offsets;
}

namespace {

template <class T>
T clamp_value(T v, T lo, T hi) {
    // Both comparisons are false for a NaN, which would therefore come back unchanged; floats go
    // through clamp_float for that reason.
    return v < lo ? lo : (v > hi ? hi : v);
}

// Plain comparisons bring an infinity to the bound on its side; a NaN takes `fallback`.
float clamp_float(float v, float lo, float hi, float fallback) {
    if (std::isnan(v)) return fallback;
    return clamp_value(v, lo, hi);
}

// Unlike clamp_float this replaces infinities too, and it leaves every finite value as it is,
// however large.
float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// The parentheses matter: they ask for twelve empty optionals, so each position exists and reads
// as unset.
std::vector<std::optional<std::string>> twelve_unset_names() { return std::vector<std::optional<std::string>>(12); }

}  // namespace

// Works in place and field by field; no limit depends on another field, so the order of the lines
// is free. Running it a second time changes nothing.
void normalize(GlobalSettings& s) {
    // The type is spelt out because the int literals and the narrower field would otherwise deduce
    // two different types for T and not compile.
    s.streamdeck_brightness = clamp_value<std::uint8_t>(s.streamdeck_brightness, 20, 100);
    s.custom_layout_cols = clamp_value<std::uint64_t>(s.custom_layout_cols, 1, 12);
    s.custom_layout_rows = clamp_value<std::uint64_t>(s.custom_layout_rows, 1, 12);
    const std::uint16_t deg = s.streamdeck_orientation_degrees;
    // Snaps to a quarter turn with each upper bound included: 45 gives 0, 46 and 135 give 90, 225
    // gives 180, and everything above that gives 270.
    s.streamdeck_orientation_degrees = deg <= 45 ? 0 : deg <= 135 ? 90 : deg <= 225 ? 180 : 270;
    // A stored 0 becomes 0.1, positive infinity becomes 4.0 and a NaN becomes 1.0.
    s.ltc_input_gain = clamp_float(s.ltc_input_gain, 0.1f, 4.0f, 1.0f);
    s.record_input_gain = clamp_float(s.record_input_gain, 0.0f, 2.0f, 1.0f);
    s.audit_retention_limit = clamp_value<std::uint64_t>(s.audit_retention_limit, 100, 100000);
    s.timecode_frame_rate = clamp_float(s.timecode_frame_rate, 23.0f, 120.0f, 30.0f);
    s.timecode_offset_hundredths = clamp_value<std::int32_t>(s.timecode_offset_hundredths, -8640000, 8640000);
    // Both this field and the next are unsigned, so only an upper cap is needed; 0 stays a legal
    // value.
    s.debounce_ms = std::min<std::uint16_t>(s.debounce_ms, 500);
    s.audio_buffer_ms = std::min<std::uint32_t>(s.audio_buffer_ms, 1000);
    // Status values pass unchanged, but never as a non-finite number (it would be written as
    // null, and a null float makes the whole stored text unreadable).
    s.ltc_detected_fps = finite_or(s.ltc_detected_fps, 0.0f);
    s.ltc_input_level = finite_or(s.ltc_input_level, 0.0f);
}

// Takes the record by value, so the caller's own copy keeps its values.
GlobalSettings normalized(GlobalSettings settings) {
    normalize(settings);
    return settings;
}

}  // namespace quibex_core::global_settings

namespace gs = quibex_core::global_settings;
using quibex_json::field;
using GS = gs::GlobalSettings;

// Every field may be absent (object form) or left off at the end (array form). Absent keys
// take the record's defaults except three: an absent custom grid size reads as 0 (raised to 1
// by the normalisation) and an absent timecode fallback reads as on, as files written before
// those keys existed behaved.
template <>
struct quibex_json::RecordDesc<GS> {
    static constexpr std::string_view name = "GlobalSettings";
    // The order of this table is the order of the array form, where a value is matched by position
    // alone. Inserting, removing or moving an entry would assign values stored in that form to the
    // wrong settings; a new entry belongs at the end, where older, shorter arrays simply leave it
    // absent.
    static constexpr auto fields = std::make_tuple(
        field("enable_main_mix_output", &GS::enable_main_mix_output).empty(),
        field("main_mix_device_name", &GS::main_mix_device_name).empty(),
        field("enable_cart_outputs", &GS::enable_cart_outputs).empty(),
        field("cart_device_names", &GS::cart_device_names).dflt(gs::twelve_unset_names),
        field("cart_asio_channel_offsets", &GS::cart_asio_channel_offsets).dflt(gs::default_cart_asio_channel_offsets),
        field("selected_device_name", &GS::selected_device_name).empty(),
        field("audio_backend", &GS::audio_backend).empty(),
        field("asio_device_name", &GS::asio_device_name).empty(),
        field("cart_mc_device_names", &GS::cart_mc_device_names).dflt(gs::twelve_unset_names),
        field("dark_mode", &GS::dark_mode).dflt([] { return true; }),
        field("colorblind_mode", &GS::colorblind_mode).dflt(gs::default_colorblind_mode),
        field("truncate_button_names", &GS::truncate_button_names).empty(),
        field("always_fullscreen_on_load", &GS::always_fullscreen_on_load).empty(),
        field("gang_members_use_gang_color", &GS::gang_members_use_gang_color).empty(),
        field("large_menus", &GS::large_menus).empty(),
        field("active_layout", &GS::active_layout).dflt(gs::default_layout),
        field("ui_orientation", &GS::ui_orientation).dflt(gs::default_ui_orientation),
        field("custom_layout_cols", &GS::custom_layout_cols).empty(),
        field("custom_layout_rows", &GS::custom_layout_rows).empty(),
        field("lock_out_mode", &GS::lock_out_mode).empty(),
        field("streamdeck_brightness", &GS::streamdeck_brightness).dflt([] { return std::uint8_t{75}; }),
        field("streamdeck_exit_logo_path", &GS::streamdeck_exit_logo_path).empty(),
        field("streamdeck_preferred_serials", &GS::streamdeck_preferred_serials).empty(),
        field("streamdeck_pages", &GS::streamdeck_pages).empty(),
        field("streamdeck_latch_pages", &GS::streamdeck_latch_pages).empty(),
        field("streamdeck_show_page_turn_buttons", &GS::streamdeck_show_page_turn_buttons).dflt([] { return true; }),
        field("streamdeck_match_layout_on_connect", &GS::streamdeck_match_layout_on_connect).dflt([] { return true; }),
        field("streamdeck_text_effect", &GS::streamdeck_text_effect).dflt(gs::default_streamdeck_text_effect),
        field("streamdeck_text_animation_ms", &GS::streamdeck_text_animation_ms)
            .dflt([] { return std::uint16_t{800}; }),
        field("streamdeck_orientation_degrees", &GS::streamdeck_orientation_degrees).empty(),
        field("web_api_port", &GS::web_api_port).dflt([] { return std::uint16_t{8000}; }),
        field("osc_port", &GS::osc_port).dflt([] { return std::uint16_t{9000}; }),
        field("debounce_ms", &GS::debounce_ms).dflt([] { return std::uint16_t{50}; }),
        field("audio_buffer_ms", &GS::audio_buffer_ms).empty(),
        field("timecode_source", &GS::timecode_source).dflt(gs::default_timecode_source),
        field("timecode_frame_rate", &GS::timecode_frame_rate).dflt([] { return 30.0f; }),
        field("timecode_offset_hundredths", &GS::timecode_offset_hundredths).empty(),
        field("timecode_fallback_to_system", &GS::timecode_fallback_to_system).dflt([] { return true; }),
        field("timecode_color_hex", &GS::timecode_color_hex).dflt(gs::default_timecode_color_hex),
        field("selected_ltc_device_name", &GS::selected_ltc_device_name).empty(),
        field("ltc_input_mode", &GS::ltc_input_mode).dflt(gs::default_ltc_input_mode),
        field("selected_mtc_port_name", &GS::selected_mtc_port_name).empty(),
        field("selected_midi_input_port", &GS::selected_midi_input_port).empty(),
        field("ltc_input_gain", &GS::ltc_input_gain).dflt([] { return 1.0f; }),
        field("ltc_locked", &GS::ltc_locked).empty(),
        field("ltc_detected_fps", &GS::ltc_detected_fps).empty(),
        field("ltc_input_level", &GS::ltc_input_level).empty(),
        field("record_input_device_name", &GS::record_input_device_name).empty(),
        field("record_input_gain", &GS::record_input_gain).dflt([] { return 1.0f; }),
        field("record_count_in", &GS::record_count_in).dflt([] { return true; }),
        field("time_display_resolution", &GS::time_display_resolution).empty(),
        field("audit_retention_limit", &GS::audit_retention_limit).dflt([] { return std::uint64_t{5000}; }),
        field("app_data_dir", &GS::app_data_dir).empty(),
        field("import_copy_to_library", &GS::import_copy_to_library)
            .dflt([] { return gs::ImportCopyMode::AskEachTime; }),
        field("media_library_dir", &GS::media_library_dir).empty());
};

// Comes after the table above and before read_stored, since a template specialisation has to be
// declared before the first use that would instantiate it.
QUIBEX_JSON_RECORD_CODEC(GS)

namespace quibex_core::global_settings {

// Messages are appended to `problems`, which is never cleared here; a text that decodes as a whole
// adds none.
GlobalSettings read_stored(std::string_view text, std::vector<std::string>& problems) {
    GlobalSettings whole;
    std::string whole_error;
    if (quibex_json::try_from_json(text, whole, &whole_error)) return whole;

    using Desc = quibex_json::RecordDesc<GS>;
    // Two sets of defaults are in play. `rec` starts from the absent-key values of the table,
    // while `defaults` holds the record's own initial values, used for a value that is present but
    // unreadable. They differ for the fields named above the table, such as the custom grid size.
    const GlobalSettings defaults{};
    GlobalSettings rec{};
    quibex_json::detail::for_each_field(Desc::fields, [&](auto, const auto& f) { rec.*(f.member) = f.default_value(); });

    // One field from the text of its value alone; a value that does not read leaves the default.
    auto read_field = [&](const auto& f, std::string_view value) {
        using F = std::decay_t<decltype(f)>;
        try {
            quibex_json::Reader r(value);
            auto v = F::codec::read(r);
            r.finish();
            // Assigned only after finish() has accepted the end of the value, so a half-read value
            // never reaches the record. The outer reader is already past this text, so a failure
            // here does not disturb the walk.
            rec.*(f.member) = std::move(v);
        } catch (const quibex_json::JsonError& e) {
            rec.*(f.member) = defaults.*(f.member);
            problems.push_back("stored setting " + std::string(f.key) + " could not be read (" + e.message() +
                               "); it takes its default");
        }
    };
    // The text of the value that starts at the reader's position, which is skipped. A number
    // beyond a double and the words NaN and Infinity are passed over too: that one setting
    // then fails to read and takes its default, and the settings after it are still read.
    auto next_value = [&](quibex_json::Reader& r) {
        r.peek_ws();
        // Positions are used as offsets into `text`, so this may only be given the outer reader,
        // not one built over a single value. The result is a view, not a copy.
        const std::size_t start = r.position();
        r.skip_value_allowing_non_finite();
        return text.substr(start, r.position() - start);
    };

    quibex_json::Reader r(text);
    try {
        const auto c = r.peek_ws();
        if (c == '{') {
            constexpr std::size_t N = std::tuple_size_v<std::decay_t<decltype(Desc::fields)>>;
            std::array<bool, N> seen{};
            r.begin_object();
            std::string key;
            while (r.next_key(key)) {
                r.colon();
                // Taken before the key is looked up, so the value of an unknown key is skipped as
                // well; such a key leaves no message.
                const std::string_view value = next_value(r);
                bool matched = false;
                quibex_json::detail::for_each_field(Desc::fields, [&](auto I, const auto& f) {
                    // The loop over the fields cannot be left early, so `matched` turns the
                    // remaining rounds into no-ops. An alias counts only when it is not empty.
                    if (matched || (key != f.key && (f.alias.empty() || key != f.alias))) return;
                    matched = true;
                    // With osc_port given as 9001 and later as 9002, 9001 stays. The mark is set
                    // before the value is read, so an unreadable first value also blocks the
                    // second, and the default remains.
                    if (seen[I]) {
                        problems.push_back("stored setting " + std::string(f.key) +
                                           " is given twice; the first value is kept");
                        return;
                    }
                    seen[I] = true;
                    read_field(f, value);
                });
            }
            r.end_object();
        } else if (c == '[') {
            r.begin_array();
            bool ended = false;
            quibex_json::detail::for_each_field(Desc::fields, [&](auto, const auto& f) {
                // Once the array has ended, `ended` keeps next_element from being asked again; the
                // fields left over keep their absent-key values.
                if (ended || !r.next_element()) {
                    ended = true;
                    return;
                }
                read_field(f, next_value(r));
            });
            // Reached with `ended` still false only when every field took a value, so one more
            // element means a surplus. The check also moves the reader to the closing bracket when
            // there is none.
            if (!ended && r.next_element()) {
                r.skip_value_allowing_non_finite();
                r.skip_rest_of_array();
                problems.push_back("stored settings hold more values than there are settings; the extra ones are ignored");
            }
            r.end_array();
        } else {
            problems.push_back("stored settings could not be read (" + whole_error + "); every setting takes its default");
            // Returns the record's own defaults rather than `rec`, whose absent-key values are
            // meant for settings text that merely lacks some keys.
            return defaults;
        }
        r.finish();
    } catch (const quibex_json::JsonError& e) {
        // Lands here when the structure itself breaks, not a single value. Settings read before
        // that point are kept in `rec`, and those not reached still hold the absent-key values it
        // was filled with.
        problems.push_back("stored settings could not be read past " + std::to_string(r.position()) + " bytes (" +
                           e.message() + "); the settings after that take their defaults");
    }
    return rec;
}

}  // namespace quibex_core::global_settings
