#pragma once

// The application-wide preferences record. Exactly one is in force; the show state holds a
// copy and the project database stores it as one JSON text (AppDatabase::save_global_settings).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quibex_json/codec.hpp"

namespace quibex_core::global_settings {

// The resolution at which times are shown.
enum class TimeDisplayResolution : std::uint8_t {
    Milliseconds = 0,
    Hundredths = 1,
    Tenths = 2,
};

// Whether imported files are copied into the media library.
enum class ImportCopyMode : std::uint8_t {
    Never = 0,
    AskEachTime = 1,
    AlwaysCopy = 2,
};

// Lock-out of the user interface.
enum class LockOutMode : std::uint8_t {
    NoLockOut = 0,
    PartialLockOut = 1,
    FullLockOut = 2,
};

// Output routing: every output on a device stream of its own, or the outputs as stereo pairs
// of shared multi-channel device streams (the main mix keeps its own stream).
enum class AudioBackend : std::uint8_t {
    DevicePerOutput = 0,
    MultiChannel = 1,
};

// Field defaults that are not plain constants (each returns a fresh value).
std::string default_layout();
std::string default_ui_orientation();
std::string default_colorblind_mode();
std::string default_streamdeck_text_effect();
std::string default_timecode_source();
std::string default_timecode_color_hex();
std::string default_ltc_input_mode();
std::vector<std::optional<std::uint64_t>> default_cart_asio_channel_offsets();

struct GlobalSettings {
    bool enable_main_mix_output = false;
    std::optional<std::string> main_mix_device_name;
    bool enable_cart_outputs = false;
    std::vector<std::optional<std::string>> cart_device_names = std::vector<std::optional<std::string>>(12);
    std::vector<std::optional<std::uint64_t>> cart_asio_channel_offsets = default_cart_asio_channel_offsets();
    std::optional<std::string> selected_device_name;
    AudioBackend audio_backend = AudioBackend::DevicePerOutput;
    std::optional<std::string> asio_device_name;
    std::vector<std::optional<std::string>> cart_mc_device_names = std::vector<std::optional<std::string>>(12);
    bool dark_mode = true;
    std::string colorblind_mode = default_colorblind_mode();
    bool truncate_button_names = false;
    bool always_fullscreen_on_load = false;
    bool gang_members_use_gang_color = false;
    bool large_menus = false;
    std::string active_layout = default_layout();
    std::string ui_orientation = default_ui_orientation();
    std::uint64_t custom_layout_cols = 6;
    std::uint64_t custom_layout_rows = 3;
    LockOutMode lock_out_mode = LockOutMode::NoLockOut;
    std::uint8_t streamdeck_brightness = 75;
    std::optional<std::string> streamdeck_exit_logo_path;
    std::vector<std::string> streamdeck_preferred_serials;
    std::vector<std::uint64_t> streamdeck_pages;
    bool streamdeck_latch_pages = false;
    bool streamdeck_show_page_turn_buttons = true;
    bool streamdeck_match_layout_on_connect = true;
    std::string streamdeck_text_effect = default_streamdeck_text_effect();
    std::uint16_t streamdeck_text_animation_ms = 800;
    std::uint16_t streamdeck_orientation_degrees = 0;
    std::uint16_t web_api_port = 8000;
    std::uint16_t osc_port = 9000;
    std::uint16_t debounce_ms = 50;
    std::uint32_t audio_buffer_ms = 0;
    std::string timecode_source = default_timecode_source();
    float timecode_frame_rate = 30.0f;
    std::int32_t timecode_offset_hundredths = 0;
    bool timecode_fallback_to_system = false;
    std::string timecode_color_hex = default_timecode_color_hex();
    std::optional<std::string> selected_ltc_device_name;
    std::string ltc_input_mode = default_ltc_input_mode();
    std::optional<std::string> selected_mtc_port_name;
    std::optional<std::string> selected_midi_input_port;
    float ltc_input_gain = 1.0f;
    bool ltc_locked = false;
    float ltc_detected_fps = 0.0f;
    float ltc_input_level = 0.0f;
    std::optional<std::string> record_input_device_name;
    float record_input_gain = 1.0f;
    bool record_count_in = true;
    TimeDisplayResolution time_display_resolution = TimeDisplayResolution::Milliseconds;
    std::uint64_t audit_retention_limit = 5000;
    std::optional<std::string> app_data_dir;
    ImportCopyMode import_copy_to_library = ImportCopyMode::AskEachTime;
    std::optional<std::string> media_library_dir;

    bool operator==(const GlobalSettings&) const = default;
};

// Brings every value into its range, the same way on every load and before every save:
// brightness 20..=100, custom grid 1..=12 each way, Stream Deck rotation snapped to a right
// angle, LTC gain 0.1..=4.0, recording gain 0.0..=2.0, audit retention 100..=100000, frame
// rate 23..=120, timecode offset within a day either way, debounce at most 500 ms, buffer at
// most 1000 ms. A float that is not a number (which can only come from code, never from a
// stored text) takes its field's default, so a stored record always reads back.
void normalize(GlobalSettings& settings);
GlobalSettings normalized(GlobalSettings settings);

// Reads a stored settings text. A text that reads as a whole gives that record. Otherwise each
// field is read on its own: a value that does not read (of another kind, beyond its type's
// range, such as a brightness of 300 or a frame rate of 1e39) takes that field's default and
// every other field keeps its stored value; a key given twice keeps its first value; a text
// that breaks off keeps what came before the break. A text that holds no settings record at
// all gives the default record. Each such case adds one line to `problems`. Not normalised.
GlobalSettings read_stored(std::string_view text, std::vector<std::string>& problems);

}  // namespace quibex_core::global_settings

template <>
struct quibex_json::EnumDesc<quibex_core::global_settings::TimeDisplayResolution> {
    using E = quibex_core::global_settings::TimeDisplayResolution;
    static constexpr std::string_view name = "TimeDisplayResolution";
    static constexpr std::array<EnumText<E>, 3> texts{{
        {"Milliseconds", E::Milliseconds},
        {"Hundredths", E::Hundredths},
        {"Tenths", E::Tenths},
    }};
};

template <>
struct quibex_json::EnumDesc<quibex_core::global_settings::ImportCopyMode> {
    using E = quibex_core::global_settings::ImportCopyMode;
    static constexpr std::string_view name = "ImportCopyMode";
    static constexpr std::array<EnumText<E>, 3> texts{{
        {"Never", E::Never},
        {"AskEachTime", E::AskEachTime},
        {"AlwaysCopy", E::AlwaysCopy},
    }};
};

template <>
struct quibex_json::EnumDesc<quibex_core::global_settings::LockOutMode> {
    using E = quibex_core::global_settings::LockOutMode;
    static constexpr std::string_view name = "LockOutMode";
    static constexpr std::array<EnumText<E>, 3> texts{{
        {"NoLockOut", E::NoLockOut},
        {"PartialLockOut", E::PartialLockOut},
        {"FullLockOut", E::FullLockOut},
    }};
};

template <>
struct quibex_json::EnumDesc<quibex_core::global_settings::AudioBackend> {
    using E = quibex_core::global_settings::AudioBackend;
    static constexpr std::string_view name = "AudioBackend";
    static constexpr std::array<EnumText<E>, 2> texts{{
        {"device_per_output", E::DevicePerOutput},
        {"multi_channel", E::MultiChannel},
    }};
};

QUIBEX_JSON_DECLARE_CODEC(quibex_core::global_settings::GlobalSettings);
