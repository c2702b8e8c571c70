#pragma once

// Packs: one ZIP archive carrying a project's settings and the audio its slots play.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quibex_core/button/button_data.hpp"
#include "quibex_core/button/session_data.hpp"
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

// Writes the pack to a temporary file beside `destination` and renames it into place, so a
// failure never destroys an earlier pack at that path. Throws ZipError.
void export_pack(const PackConfig& config, const std::filesystem::path& destination);

// Removes every "waveform_cache" member (a quoted key, a colon and an object).
std::string strip_waveform_cache(std::string_view text);

// Reads a configuration text in the current form (object or array), else as one older
// project record. Throws ZipError (invalid_data) with the older reading's message.
PackConfig parse_pack_config(std::string_view text);

struct ImportResult {
    PackConfig config;
    std::filesystem::path folder;  // the sub-folder this import wrote into
};

// Extracts the pack's audio into a new sub-folder of `target_root` (one per import, so no
// other project's audio is ever overwritten) and returns the configuration with its slots
// linked to the files this import wrote. Progress in percent goes to `progress`.
ImportResult import_pack_with_progress(const std::filesystem::path& archive, const std::filesystem::path& target_root,
                                       std::atomic<std::uint8_t>& progress, ZipLimits limits = {});

}  // namespace quibex_core::pack

QUIBEX_JSON_DECLARE_CODEC(quibex_core::pack::PackConfig);
