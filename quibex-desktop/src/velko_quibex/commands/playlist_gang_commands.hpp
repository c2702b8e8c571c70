#pragma once

// The playlist dialog's and the gang editor's commands: playlists are created, named,
// deleted, filled with tracks and configured; gangs are created, renamed, recoloured and
// deleted; a slot plays a playlist or joins a gang. Each change locks the show once, saves the
// session and answers the project summary (playlists), the slot (a slot's playlist or gang),
// the new gang, or nothing (the other gang edits, whose views then read the slot list again).
// A refused change answers its error text and changes nothing.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "velko_quibex/commands/command_base.hpp"

namespace velko_quibex::commands {

// ---- playlists ---------------------------------------------------------------------------------
// "Playlist <n>" with the project's next playlist number (never one a playlist already holds).
SessionInfo create_playlist(const StateHandle& h);
// The name trimmed of blanks at both ends; "Playlist name cannot be empty" when nothing is left.
Outcome<SessionInfo> rename_playlist(const StateHandle& h, std::uint32_t playlist_id, const std::string& name);
// Removes every playlist with the id and unlinks the slots that played it.
Outcome<SessionInfo> delete_playlist(const StateHandle& h, std::uint32_t playlist_id);
// "Track index out of range" for an index at or past the track count.
Outcome<SessionInfo> remove_playlist_track(const StateHandle& h, std::uint32_t playlist_id, std::size_t index);
Outcome<SessionInfo> set_playlist_color(const StateHandle& h, std::uint32_t playlist_id, quibex_core::button::Rgb color,
                                        std::optional<std::string> custom_color_hex);
// Stores max(secs, 0); there is no upper bound (the dialog's range ends at 5 s).
Outcome<SessionInfo> set_playlist_crossfade(const StateHandle& h, std::uint32_t playlist_id, float secs);

// One track of a playlist as the dialog lists it.
struct PlaylistRow {
    std::string path;                      // invalid UTF-8 replaced
    std::optional<float> duration_secs;    // the duration cache's value for the file as it is now
    bool missing = false;                  // among the media last found missing
};
struct PlaylistRows {
    std::vector<PlaylistRow> rows;
    std::optional<float> total_duration_secs;  // the show's total for the playlist
};
// Reads the tracks under the lock, looks at the files without it, and reads their cached
// durations under it again: a file that does not answer never holds the show.
Outcome<PlaylistRows> get_playlist_rows(const StateHandle& h, std::uint32_t playlist_id);

// The native picker for several audio files (filter "Audio"); empty when cancelled or when
// there is no picker (headless, where the page's own picker chooses).
std::vector<std::string> pick_audio_files(const Services& sv);
// What an addition of tracks answers: the project after it, and one text per chosen file that
// could not be added ("Cannot load <path>: <why>"), in the order chosen.
struct AddedTracks {
    SessionInfo info;
    std::vector<std::string> not_added;
};
// The session info's fields, and "not_added" with the texts of the files left out.
quibex_json::Value to_json(const AddedTracks& added);

// Adds the files that play and names those that do not: a file that cannot play is left out
// (a playlist would go silent where it comes) without keeping the others out; when none of
// them plays, the answer is the error naming each. Copies each file it adds into the media
// library first when the settings say always (one at a time, without the lock; a failed copy
// adds the chosen path), appends the paths to the playlist, updates the linked slots' track
// counts and saves; then measures the new files in the background.
Outcome<AddedTracks> add_tracks_to_playlist(const StateHandle& h, const Services& sv, std::uint32_t playlist_id,
                                            const std::vector<std::string>& paths);

Outcome<ButtonInfo> set_button_playlist_id(const StateHandle& h, std::size_t slot,
                                           std::optional<std::uint32_t> playlist_id);
Outcome<SessionInfo> set_playlist_mode(const StateHandle& h, std::uint32_t playlist_id,
                                       quibex_core::playlist::PlaylistMode mode);
Outcome<SessionInfo> set_playlist_replay_action(const StateHandle& h, std::uint32_t playlist_id,
                                                quibex_core::playlist::PlaylistReplayAction action);

// ---- gangs -------------------------------------------------------------------------------------
// Commits a gang's name (kept exactly as typed once it passes the name check) and repairs its
// membership: slots that claim the gang without being listed leave it, every listed slot is
// put back on the output recorded for it. The gang's Fire and Stop slots follow the name.
Done rename_gang(const StateHandle& h, const std::string& gang_id, const std::string& name);
// Removes the gang; its member slots leave it (keeping their outputs); its Fire and Stop slots
// keep their target, name and colours.
Done delete_gang(const StateHandle& h, const std::string& gang_id);
// The gang's Fire and Stop slots follow the colour.
Done set_gang_color(const StateHandle& h, const std::string& gang_id, quibex_core::button::Rgb color,
                    std::optional<std::string> custom_color_hex);

Outcome<quibex_core::button::GangData> create_gang(const StateHandle& h, const std::string& name,
                                                  const std::vector<quibex_core::button::GangMember>& members);
Outcome<ButtonInfo> set_button_gang_id(const StateHandle& h, std::size_t slot, std::optional<std::string> gang_id);

quibex_json::Value to_json(const PlaylistRows& rows);

void register_playlist_gang_commands(Registry& registry, const StateHandle& handle, const Services& services);

}  // namespace velko_quibex::commands
