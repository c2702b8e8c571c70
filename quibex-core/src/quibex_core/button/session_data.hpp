#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "quibex_core/audit.hpp"
#include "quibex_core/button/button_data.hpp"
#include "quibex_core/button/gang.hpp"
#include "quibex_core/button/timecode_cue.hpp"
#include "quibex_json/codec.hpp"
#include "quibex_core/layout.hpp"
#include "quibex_core/midi.hpp"
#include "quibex_core/playlist.hpp"

namespace quibex_core::button {

// How many outputs (carts) a project has: 3, 6, 9 or 12, lettered from A.
enum class OutputCount : std::uint8_t { Three, Six, Nine, Twelve };

// The lenient reading of the database column: "3"/"Three", "9"/"Nine", "12"/"Twelve";
// anything else is Six.
OutputCount output_count_from_str(std::string_view text);
std::size_t output_count_number(OutputCount count);
std::string_view output_count_name(OutputCount count);

// What an import of a file that is not WAV does.
enum class NonWavImportAction : std::uint8_t { Ask, AlwaysConvert, LeaveAsNative };

// How an exclusive output ends the clip that a new one replaces.
enum class OutputExclusiveMode : std::uint8_t { Stop, CrashStop };

std::string default_layout();
std::string default_cart_mode();
std::string default_vocal_separation_engine();
std::string default_vocal_separation_model();

// The stem count a separation produces: 1, 2 or 4. A stored value from before the count (a
// yes/no: 0 or false for "no") reads as 2, anything above 2 as 4.
std::uint8_t normalize_stem_count(std::int64_t stored);

// One whole project: the unit that the database stores, packs carry and the save hashes.
struct SessionData {
    std::vector<ButtonData> buttons;
    bool auto_apply_default_fades = false;
    float default_fade_in_secs = 0.0f;
    float default_fade_out_secs = 0.0f;
    bool auto_apply_normalization = false;
    std::string normalization_method;
    std::string cart_mode = default_cart_mode();
    OutputCount output_count = OutputCount::Six;
    std::vector<std::string> cart_descriptions;
    bool carts_exclusive = false;
    std::vector<bool> output_exclusive;
    std::vector<OutputExclusiveMode> output_exclusive_mode;
    bool show_cart_strip = true;
    bool clips_fill_area = false;
    bool show_grid_lines = false;
    bool require_output_assignment = false;
    bool single_output_quick_fire_all = false;
    bool single_output_one_at_a_time = false;
    std::vector<playlist::PlaylistData> playlists;
    std::vector<GangData> gangs;
    std::uint32_t next_playlist_id = 0;
    std::string active_layout = default_layout();
    std::uint64_t custom_layout_cols = 6;
    std::uint64_t custom_layout_rows = 3;
    std::vector<layout::CustomLayout> custom_layouts;
    std::uint64_t active_custom_layout = 0;
    std::string vocal_separation_engine = default_vocal_separation_engine();
    std::string vocal_separation_model = default_vocal_separation_model();
    std::uint8_t vocal_separation_stems = 2;
    std::vector<audit::AuditLogEntry> playback_audit_log;
    NonWavImportAction non_wav_import_action = NonWavImportAction::Ask;
    std::vector<TimecodeCue> timecode_cues;
    std::vector<midi::MidiMapping> midi_mappings;

    bool operator==(const SessionData&) const = default;
};

}  // namespace quibex_core::button

template <>
struct quibex_json::EnumDesc<quibex_core::button::OutputCount> {
    using E = quibex_core::button::OutputCount;
    static constexpr std::string_view name = "OutputCount";
    static constexpr std::array<EnumText<E>, 4> texts{{
        {"Three", E::Three},
        {"Six", E::Six},
        {"Nine", E::Nine},
        {"Twelve", E::Twelve},
    }};
};

template <>
struct quibex_json::EnumDesc<quibex_core::button::NonWavImportAction> {
    using E = quibex_core::button::NonWavImportAction;
    static constexpr std::string_view name = "NonWavImportAction";
    static constexpr std::array<EnumText<E>, 3> texts{{
        {"ask", E::Ask},
        {"always_convert", E::AlwaysConvert},
        {"leave_as_native", E::LeaveAsNative},
    }};
};

template <>
struct quibex_json::EnumDesc<quibex_core::button::OutputExclusiveMode> {
    using E = quibex_core::button::OutputExclusiveMode;
    static constexpr std::string_view name = "OutputExclusiveMode";
    static constexpr std::array<EnumText<E>, 2> texts{{
        {"Stop", E::Stop},
        {"CrashStop", E::CrashStop},
    }};
};

QUIBEX_JSON_DECLARE_CODEC(quibex_core::button::SessionData);
