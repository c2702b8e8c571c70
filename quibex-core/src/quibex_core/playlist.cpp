/*
 * Describes how a playlist maps to JSON and supplies the helpers for numbering, path comparison,
 * track selection and shuffling. One component-wise comparison backs both same_path and PathLess,
 * so direct checks and the path-keyed sets and maps agree on which paths are equal. It works on
 * the text of the paths alone and does not touch the disk. The shuffle depends only on its seed
 * and the starting order, so the same pair gives the same result.
 */
#include "quibex_core/playlist.hpp"

#include <limits>
#include <utility>

using quibex_core::playlist::PlaylistData;

template <>
struct quibex_json::RecordDesc<PlaylistData> {
    static constexpr std::string_view name = "PlaylistData";
    // total_duration_secs is never part of the JSON form.
    static constexpr auto fields = std::make_tuple(
        field("id", &PlaylistData::id),
        field("name", &PlaylistData::name),
        field("tracks", &PlaylistData::tracks),
        field("mode", &PlaylistData::mode),
        field("crossfade_secs", &PlaylistData::crossfade_secs),
        field("on_replay", &PlaylistData::on_replay),
        field("color", &PlaylistData::color).dflt(&quibex_core::button::default_color),
        field("custom_color_hex", &PlaylistData::custom_color_hex).empty());
};
QUIBEX_JSON_RECORD_CODEC(PlaylistData)

namespace quibex_core::playlist {

PlaylistData new_playlist(std::uint32_t& next_playlist_id) {
    PlaylistData p;
    p.id = next_playlist_id;
    p.name = "Playlist " + std::to_string(p.id);
    // The number is taken before the counter moves. At the maximum the counter stays put instead
    // of wrapping to 0, so further playlists share that last number.
    if (next_playlist_id < std::numeric_limits<std::uint32_t>::max()) ++next_playlist_id;
    return p;
}

namespace {

// Steps over the elements that do not name a component: the empty element that a trailing
// separator leaves at the end, and "." anywhere but at the very start ("a/./b" is "a/b",
// while "./a" stays relative to the current folder).
void skip_non_components(std::filesystem::path::iterator& it, const std::filesystem::path::iterator& begin,
                         const std::filesystem::path::iterator& end) {
    while (it != end && (it->empty() || (it != begin && it->native() == "."))) ++it;
}

int compare_components(const std::filesystem::path& a, const std::filesystem::path& b) {
    const auto ba = a.begin(), ea = a.end();
    const auto bb = b.begin(), eb = b.end();
    auto ia = ba, ib = bb;
    for (;;) {
        skip_non_components(ia, ba, ea);
        skip_non_components(ib, bb, eb);
        // When one path runs out first it sorts first: "a" against "a/b" gives 0 - 1 = -1. If both
        // end together the result is 0.
        if (ia == ea || ib == eb) return (ia == ea ? 0 : 1) - (ib == eb ? 0 : 1);
        int c = ia->native().compare(ib->native());
        if (c != 0) return c;
        ++ia;
        ++ib;
    }
}

}  // namespace

bool PathLess::operator()(const std::filesystem::path& a, const std::filesystem::path& b) const {
    return compare_components(a, b) < 0;
}

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
    return compare_components(a, b) == 0;
}

std::optional<std::size_t> PlaylistRuntimeState::next_available_idx(const std::vector<std::filesystem::path>& tracks,
                                                                    std::size_t start, const PathSet& excluded) {
    const std::size_t n = tracks.size();
    if (n == 0) return std::nullopt;
    // Accepts a start past the end, so a caller may pass the current index plus one. With 5
    // tracks, start 7 becomes 2 and the search runs 2, 3, 4, 0, 1.
    const std::size_t first = start % n;
    if (excluded.empty()) return first;
    for (std::size_t k = 0; k < n; ++k) {
        // first and k are both below n, so a single subtraction is enough to wrap.
        std::size_t i = first + k;
        if (i >= n) i -= n;
        if (!excluded.contains(tracks[i])) return i;
    }
    return std::nullopt;
}

void lcg_shuffle_with_seed(std::vector<std::filesystem::path>& tracks, std::uint64_t seed) {
    // Besides having nothing to shuffle, an empty list would make size() - 1 wrap around to a huge
    // index.
    if (tracks.size() < 2) return;
    std::uint64_t state = seed;
    for (std::size_t i = tracks.size() - 1; i >= 1; --i) {
        // Relies on unsigned arithmetic wrapping modulo 2^64.
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        // Uses the upper 31 bits because the low bits of such a generator repeat with short
        // periods. The remainder gives j from 0 to i, so a track may stay where it is.
        auto j = static_cast<std::size_t>((state >> 33) % (static_cast<std::uint64_t>(i) + 1));
        if (j != i) std::swap(tracks[i], tracks[j]);
    }
}

std::uint64_t shuffle_seed_from_clock() {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    if (ns < 0) return 0;
    return static_cast<std::uint64_t>(ns % 1'000'000'000);
}

void lcg_shuffle(std::vector<std::filesystem::path>& tracks) { lcg_shuffle_with_seed(tracks, shuffle_seed_from_clock()); }

}  // namespace quibex_core::playlist
