#pragma once

// The stored form of one clip slot, as the project database and pack archives keep it.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "quibex_core/button/color.hpp"
#include "quibex_core/button/editor.hpp"
#include "quibex_core/button/event_chain.hpp"
#include "quibex_json/codec.hpp"
#include "quibex_core/vocal_removal/stem_metadata.hpp"

namespace quibex_core::button {

// What a trigger of the slot does while its clip plays.
enum class RetriggerMode : std::uint8_t {
    PauseResume = 0,
    PlayStop = 1,
    Restart = 2,
    Ignore = 3,
};

// Whether the slot plays its clip or performs an action.
enum class ButtonFunction : std::uint8_t {
    Clip = 0,
    StopAll = 1,
    FireGang = 2,
    StopGang = 3,
    StopOutput = 4,
};

// The record checks nothing: indexes, ids and the fields a function needs are taken as they
// are; the show engine and the command layer decide what they mean.
struct ButtonData {
    std::optional<std::filesystem::path> file_path;  // absent for an empty slot
    std::string name;
    Rgb color = kDefaultColor;
    std::optional<std::string> custom_color_hex;
    std::optional<Rgb> gradient_end_color;
    float fade_in_secs = 0.0f;
    float fade_out_secs = 0.0f;
    std::optional<std::string> shortcut;
    float gain = 1.0f;  // linear
    std::optional<vocal_removal::StemMetadata> stem_metadata;
    std::optional<std::uint64_t> output_letter;  // zero-based output: 0 is output A
    std::optional<std::uint64_t> output_number;  // number among the slots of its output, from 1
    RetriggerMode retrigger_mode = RetriggerMode::PlayStop;
    std::optional<std::uint32_t> playlist_id;
    ButtonFunction button_function = ButtonFunction::Clip;
    bool quick_fire = false;
    std::optional<ClipPlaybackEditor> editor_metadata;
    std::optional<ButtonEventChain> event_chain;
    std::optional<std::string> gang_id;
    std::optional<std::string> fire_gang_id;
    std::optional<std::string> stop_gang_id;
    std::optional<std::uint64_t> stop_output_letter;
    bool protected_from_stop_all = false;

    bool operator==(const ButtonData&) const = default;
};

// What the reader fills before it builds a ButtonData: the same fields plus `locked_cart`,
// the output key of older records (never written).
struct ButtonDataRaw {
    std::optional<std::filesystem::path> file_path;
    std::string name;
    Rgb color = kDefaultColor;
    std::optional<std::string> custom_color_hex;
    std::optional<Rgb> gradient_end_color;
    float fade_in_secs = 0.0f;
    float fade_out_secs = 0.0f;
    std::optional<std::string> shortcut;
    float gain = 1.0f;
    std::optional<vocal_removal::StemMetadata> stem_metadata;
    std::optional<std::uint64_t> locked_cart;
    std::optional<std::uint64_t> output_letter;
    std::optional<std::uint64_t> output_number;
    RetriggerMode retrigger_mode = RetriggerMode::PlayStop;
    std::optional<std::uint32_t> playlist_id;
    ButtonFunction button_function = ButtonFunction::Clip;
    bool quick_fire = false;
    std::optional<ClipPlaybackEditor> editor_metadata;
    std::optional<ButtonEventChain> event_chain;
    std::optional<std::string> gang_id;
    std::optional<std::string> fire_gang_id;
    std::optional<std::string> stop_gang_id;
    std::optional<std::uint64_t> stop_output_letter;
    bool protected_from_stop_all = false;

    // Carries every field over; an absent `output_letter` is taken from `locked_cart`.
    ButtonData to_button_data() const&;
    ButtonData to_button_data() &&;

    bool operator==(const ButtonDataRaw&) const = default;
};

// The reader of the "shortcut" value: null gives none; an integer 1..9 its digit and 0 or
// 10..255 none; the empty string none and any other string itself. Anything else fails with
// "data did not match any variant of untagged enum ShortcutCompat".
std::optional<std::string> deserialize_shortcut(quibex_json::Reader& r);

// Field codec of the "shortcut" key: written as an optional string, read by deserialize_shortcut.
struct ShortcutCodec {
    static void write(quibex_json::Writer& w, const std::optional<std::string>& v);
    static std::optional<std::string> read(quibex_json::Reader& r);
};

}  // namespace quibex_core::button

template <>
struct quibex_json::EnumDesc<quibex_core::button::RetriggerMode> {
    using E = quibex_core::button::RetriggerMode;
    static constexpr std::string_view name = "RetriggerMode";
    static constexpr std::array<EnumText<E>, 5> texts{{
        {"pause_resume", E::PauseResume},
        {"play_stop", E::PlayStop},
        {"stop_restart", E::PlayStop, false},  // older name, read only
        {"restart", E::Restart},
        {"ignore", E::Ignore},
    }};
};

template <>
struct quibex_json::EnumDesc<quibex_core::button::ButtonFunction> {
    using E = quibex_core::button::ButtonFunction;
    static constexpr std::string_view name = "ButtonFunction";
    static constexpr std::array<EnumText<E>, 5> texts{{
        {"clip", E::Clip},
        {"stop_all", E::StopAll},
        {"fire_gang", E::FireGang},
        {"stop_gang", E::StopGang},
        {"stop_output", E::StopOutput},
    }};
};

// Writing fails with WriteError("path contains invalid UTF-8 characters") when `file_path` or
// the stem metadata's `source_file` is not valid UTF-8. Reading goes through ButtonDataRaw
// (older forms included) and its conversion. A slot list is a std::vector<ButtonData>.
QUIBEX_JSON_DECLARE_CODEC(quibex_core::button::ButtonDataRaw);
QUIBEX_JSON_DECLARE_CODEC(quibex_core::button::ButtonData);
