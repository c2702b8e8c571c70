#pragma once

// Packs: one ZIP archive carrying a project's settings and the audio its slots play.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quibex_core/button/button_data.hpp"
#include "quibex_core/button/session_data.hpp"
#include "quibex_core/pack/import_folder.hpp"
#include "quibex_core/pack/zip.hpp"
#include "quibex_core/playlist.hpp"

namespace quibex_core::pack {

inline constexpr std::string_view kConfigEntry = "quibex_pack_config.json";
inline constexpr std::string_view kLegacyConfigEntry = "tovmar_config.json";

struct PackConfig {
    std::vector<button::ButtonData> buttons;
    std::vector<playlist::PlaylistData> playlists;
    button::SessionData project;

    bool operator==(const PackConfig&) const = default;
};

// The first free archive name for `candidate`: the candidate itself, else stem_N.ext from 2 up.
std::string unique_archive_name(const std::string& candidate, const std::set<std::string>& taken);

// Writes the pack, with the audio of every slot and every playlist track (each file once), to
// `destination`. The archive is built in a file without a name (or, where the file system
// has none, a hidden temporary one) and renamed over the destination only once complete, so
// neither a failure nor an end of the program mid-way leaves a partial file or destroys an
// earlier pack at that path. A destination that exists and is not a regular file is refused.
// `before_replace`, when given, is asked just before the rename: a reason it gives ends the
// export with that reason and the destination untouched. Throws ZipError.
// The export names what it could not pack: every slot (and playlist track) whose audio file is
// missing or not a regular file; the pack then carries the slot without its file.
struct PackExportReport {
    std::vector<std::string> missing_slots;   // `slot 4 "Noise" ("/media/noise.wav")`
    std::vector<std::string> missing_tracks;  // `track 2 of playlist "Morning" ("/media/bed.wav")`

    bool empty() const { return missing_slots.empty() && missing_tracks.empty(); }
    // The texts to show, one per kind, such as "2 slots have no audio file and were packed without it: …".
    std::vector<std::string> lines() const;
};
PackExportReport export_pack(const PackConfig& config, const std::filesystem::path& destination,
                             const std::function<std::optional<std::string>()>& before_replace = {});

// Removes every "waveform_cache" member (a quoted key, a colon and an object).
std::string strip_waveform_cache(std::string_view text);

// Reads a configuration text in the current form (object or array), else as one older
// project record. Throws ZipError (invalid_data) with the older reading's message.
PackConfig parse_pack_config(std::string_view text);

// What an import tells the user besides the project it makes: the values it limited, the
// audio it could not bring, the slots it skipped. Empty when everything came in as it was.
struct ImportSummary {
    std::vector<std::string> limited;         // one text per value (value_check.hpp)
    std::vector<std::string> missing_tracks;  // `track 2 of playlist "Morning" (jingle.wav)`
    std::vector<std::string> unplayable;      // `slot 4 "Noise" ("noise.wav"): why`
    std::vector<std::string> missing_slots;   // `slot 4 "Noise" ("noise.wav")`: no entry in the pack
    std::vector<std::string> unreadable_slots;  // `slot 4 "Noise" ("noise.wav"): why`: its entry did not read
    std::size_t skipped_slots = 0;            // slots past the last a project holds
    std::vector<std::string> left_out_carts;  // `cart 4098 ("C:\a.wav"): why`: no slot was made for it

    bool empty() const {
        return limited.empty() && missing_tracks.empty() && unplayable.empty() && missing_slots.empty() &&
               unreadable_slots.empty() && skipped_slots == 0 && left_out_carts.empty();
    }
    // The texts to show, one per kind, such as "3 values were out of range and were limited: …".
    std::vector<std::string> lines() const;
};

struct ImportResult {
    PackConfig config;    // slots and tracks point into folder.path()
    ImportFolder folder;  // committed by the caller once the project is stored
    ImportSummary summary;
    // Imported files that do not play (final paths): the show marks them so.
    std::vector<std::filesystem::path> unplayable_files;
};

// Tells, once per file, whether an imported file plays: its first and last second must decode.
// A file that does not is still imported, named in the summary and marked for the show.
class PlayableCheck {
public:
    // `written` is where the file lies now (the import's hidden folder), `stored` the path the
    // project keeps; `what` names the user of the file in the summary ("slot 4 \"Noise\"").
    void check(const std::filesystem::path& written, const std::filesystem::path& stored, const std::string& what,
               ImportResult& result);

private:
    std::map<std::filesystem::path, std::optional<std::string>> seen_;
};

// Reads the pack (a file recognised by its content, whatever its name), checks its values,
// and extracts its audio into a new folder of `target_root` (one per import, so no other
// project's audio is ever overwritten; two entries of the same name get two files). Checks
// first that the audio fits on the disk with kKeepFree to spare. The slots and playlist tracks
// of the result point at the files this import wrote. An audio entry that cannot be read
// (damaged, an unknown method, not a regular file) is left out; a slot whose entry is missing
// or unreadable keeps everything but its file and is named in the summary, as is a track
// without one (left out). Progress in percent goes to `progress`. On any other failure nothing
// of this import stays on disk. Throws ZipError.
ImportResult import_pack_with_progress(const std::filesystem::path& archive, const std::filesystem::path& target_root,
                                       std::atomic<std::uint8_t>& progress, ZipLimits limits = {});

}  // namespace quibex_core::pack

QUIBEX_JSON_DECLARE_CODEC(quibex_core::pack::PackConfig);
