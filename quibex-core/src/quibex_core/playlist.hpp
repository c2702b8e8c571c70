#pragma once

// Playlists: named, ordered lists of audio files that one clip slot plays one after another,
// and the position of a playlist while it plays.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "quibex_core/button/color.hpp"
#include "quibex_json/codec.hpp"

namespace quibex_core::playlist {

enum class PlaylistMode : std::uint8_t {
    Sequential = 0,  // list order
    Random = 1,      // shuffled, and shuffled again each time the whole list has played
};

// What a trigger of the playlist's slot does while the playlist plays.
enum class PlaylistReplayAction : std::uint8_t {
    Stop = 0,  // the slot's retrigger mode applies, as for any clip
    Skip = 1,  // with retrigger mode pause_resume, move on to the next track instead of pausing
};

struct PlaylistData {
    std::uint32_t id = 0;
    std::string name;
    std::vector<std::filesystem::path> tracks;
    PlaylistMode mode = PlaylistMode::Sequential;
    float crossfade_secs = 0.0f;
    PlaylistReplayAction on_replay = PlaylistReplayAction::Stop;
    button::Rgb color = button::default_color();
    std::optional<std::string> custom_color_hex;
    // In memory only, never in JSON: the sum of the known track durations, set by the show
    // engine when that sum is above 0.
    std::optional<float> total_duration_secs;

    bool operator==(const PlaylistData&) const = default;
};

// Creates a playlist with the next number of the project's counter (`next_playlist_id`),
// which then grows by one and stops at its maximum.
PlaylistData new_playlist(std::uint32_t& next_playlist_id);

// Orders file paths by their components, so that repeated and trailing separators and "."
// components past the start make no difference ("a//./b/" and "a/b" are the same file).
struct PathLess {
    bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

using PathSet = std::set<std::filesystem::path, PathLess>;
using DurationMap = std::map<std::filesystem::path, std::chrono::nanoseconds, PathLess>;

// The position of one playing playlist; lives only in memory, in the playing instance.
struct PlaylistRuntimeState {
    std::vector<std::filesystem::path> play_order;  // the tracks in the order they play
    std::size_t current_index = 0;                  // always below play_order.size()
    std::chrono::steady_clock::time_point track_started_at{};
    // Set to current_index once the next track has been queued behind the current one.
    std::optional<std::size_t> queued_after_index;
    DurationMap known_durations;
    float crossfade_secs = 0.0f;
    PlaylistReplayAction on_replay = PlaylistReplayAction::Stop;
    PlaylistMode mode = PlaylistMode::Sequential;

    // The first index at or after `start` (wrapping around the list) whose track is not in
    // `excluded`; none when the list is empty or every track is excluded.
    static std::optional<std::size_t> next_available_idx(const std::vector<std::filesystem::path>& tracks,
                                                         std::size_t start, const PathSet& excluded);

    bool operator==(const PlaylistRuntimeState&) const = default;
};

// Shuffles in place (Fisher-Yates driven by Knuth's MMIX linear congruential generator),
// seeded from the sub-second nanoseconds of the wall clock.
void lcg_shuffle(std::vector<std::filesystem::path>& tracks);
// The same with a given seed.
void lcg_shuffle_with_seed(std::vector<std::filesystem::path>& tracks, std::uint64_t seed);
// The seed lcg_shuffle uses now: nanoseconds within the current second of the Unix time,
// 0 when the clock reads a time before the epoch.
std::uint64_t shuffle_seed_from_clock();

}  // namespace quibex_core::playlist

template <>
struct quibex_json::EnumDesc<quibex_core::playlist::PlaylistMode> {
    using E = quibex_core::playlist::PlaylistMode;
    static constexpr std::string_view name = "PlaylistMode";
    static constexpr std::array<EnumText<E>, 2> texts{{
        {"Sequential", E::Sequential},
        {"Random", E::Random},
    }};
};

template <>
struct quibex_json::EnumDesc<quibex_core::playlist::PlaylistReplayAction> {
    using E = quibex_core::playlist::PlaylistReplayAction;
    static constexpr std::string_view name = "PlaylistReplayAction";
    static constexpr std::array<EnumText<E>, 2> texts{{
        {"Stop", E::Stop},
        {"Skip", E::Skip},
    }};
};

QUIBEX_JSON_DECLARE_CODEC(quibex_core::playlist::PlaylistData);
