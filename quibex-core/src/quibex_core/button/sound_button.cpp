/*
 * Converts a clip slot between its stored and its runtime form, member by member. from_data also
 * looks up the playlist's track count, which to_data leaves out together with the duration. A new
 * stored field needs a line in both functions; if one is missing, the value falls back to its
 * default on the way through.
 */
#include "quibex_core/button/sound_button.hpp"

namespace quibex_core::button {

SoundButton SoundButton::from_data(const ButtonData& data, const std::vector<playlist::PlaylistData>& playlists) {
    SoundButton b;
    // The count stays absent both for a slot without a playlist and for an id that matches none; a
    // playlist that is found but has no tracks gives 0.
    if (data.playlist_id) {
        for (const auto& p : playlists) {
            if (p.id == *data.playlist_id) {
                b.playlist_track_count = static_cast<std::uint64_t>(p.tracks.size());
                break;
            }
        }
    }
    b.file_path = data.file_path;
    b.name = data.name;
    b.color = data.color;
    b.custom_color_hex = data.custom_color_hex;
    b.gradient_end_color = data.gradient_end_color;
    b.fade_in_secs = data.fade_in_secs;
    b.fade_out_secs = data.fade_out_secs;
    b.shortcut = data.shortcut;
    b.gain = data.gain;
    b.stem_metadata = data.stem_metadata;
    b.output_letter = data.output_letter;
    b.output_number = data.output_number;
    b.retrigger_mode = data.retrigger_mode;
    // Copied even when the lookup found no playlist, so an unmatched id survives the next save.
    b.playlist_id = data.playlist_id;
    b.button_function = data.button_function;
    b.quick_fire = data.quick_fire;
    b.editor_metadata = data.editor_metadata;
    b.event_chain = data.event_chain;
    b.gang_id = data.gang_id;
    b.fire_gang_id = data.fire_gang_id;
    b.stop_gang_id = data.stop_gang_id;
    b.stop_output_letter = data.stop_output_letter;
    b.protected_from_stop_all = data.protected_from_stop_all;
    return b;
}

// Starts from a default ButtonData, so a member that is not assigned here is stored with its
// default.
ButtonData SoundButton::to_data() const {
    ButtonData d;
    d.file_path = file_path;
    d.name = name;
    d.color = color;
    d.custom_color_hex = custom_color_hex;
    d.gradient_end_color = gradient_end_color;
    d.fade_in_secs = fade_in_secs;
    d.fade_out_secs = fade_out_secs;
    d.shortcut = shortcut;
    d.gain = gain;
    d.stem_metadata = stem_metadata;
    d.output_letter = output_letter;
    d.output_number = output_number;
    d.retrigger_mode = retrigger_mode;
    d.playlist_id = playlist_id;
    d.button_function = button_function;
    d.quick_fire = quick_fire;
    d.editor_metadata = editor_metadata;
    d.event_chain = event_chain;
    d.gang_id = gang_id;
    d.fire_gang_id = fire_gang_id;
    d.stop_gang_id = stop_gang_id;
    d.stop_output_letter = stop_output_letter;
    d.protected_from_stop_all = protected_from_stop_all;
    return d;
}

}  // namespace quibex_core::button
