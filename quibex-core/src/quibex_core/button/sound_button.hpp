#pragma once

// The runtime form of one clip slot, as the show state holds it while a project is open.
// It has no JSON form of its own: it is stored as the ButtonData that to_data() gives.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "quibex_core/button/button_data.hpp"
#include "quibex_core/button/color.hpp"
#include "quibex_core/button/editor.hpp"
#include "quibex_core/button/event_chain.hpp"
#include "quibex_core/playlist.hpp"
#include "quibex_core/vocal_removal/stem_metadata.hpp"

namespace quibex_core::button {

// The stored fields mean what the same-named fields of ButtonData mean; `playlist_track_count`
// and `duration` exist only at run time. The default value is the empty slot.
struct SoundButton {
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
    std::optional<std::uint64_t> output_letter;
    std::optional<std::uint64_t> output_number;
    RetriggerMode retrigger_mode = RetriggerMode::PlayStop;
    std::optional<std::uint32_t> playlist_id;
    // Run time: the number of tracks of the playlist `playlist_id` names, set by from_data.
    std::optional<std::uint64_t> playlist_track_count;
    ButtonFunction button_function = ButtonFunction::Clip;
    bool quick_fire = false;
    std::optional<ClipPlaybackEditor> editor_metadata;
    std::optional<ButtonEventChain> event_chain;
    std::optional<std::string> gang_id;
    std::optional<std::string> fire_gang_id;
    std::optional<std::string> stop_gang_id;
    std::optional<std::uint64_t> stop_output_letter;
    bool protected_from_stop_all = false;
    // Run time: the clip's playing length once known.
    std::optional<std::chrono::nanoseconds> duration;

    // The value of a new or cleared slot: nothing in it, colour (38, 38, 58), gain 1.0.
    static SoundButton empty() { return SoundButton{}; }

    // The runtime slot of a stored one. The track count is that of the first playlist in
    // `playlists` whose id is the slot's `playlist_id`; `duration` is left absent for the
    // caller to fill. Nothing is validated.
    static SoundButton from_data(const ButtonData& data, const std::vector<playlist::PlaylistData>& playlists);

    // The stored form: the 23 stored fields, without the run-time ones.
    ButtonData to_data() const;

    bool operator==(const SoundButton&) const = default;
};

}  // namespace quibex_core::button
