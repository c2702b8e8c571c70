// The playlist dialog's and the gang editor's commands, and their registration with checked
// arguments.
#include "velko_quibex/commands/playlist_gang_commands.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <limits>

#include <sys/stat.h>

#include "quibex_core/in_flight.hpp"
#include "quibex_core/regular_file.hpp"
#include "quibex_core/state/diagnostics.hpp"
#include "velko_quibex/commands/commands.hpp"
#include "velko_quibex/commands/arguments.hpp"
#include "velko_quibex/commands/media_commands.hpp"
#include "velko_quibex/commands/slot_edit_commands.hpp"

namespace velko_quibex::commands {

namespace qb = quibex_core::button;
namespace qp = quibex_core::playlist;
namespace fs = std::filesystem;
using quibex_json::Value;

namespace {

const Error kPlaylistNotFound{"Playlist not found"};
const Error kGangNotFound{"gang not found"};
const Error kIndexOutOfRange{"button index out of range"};
const Error kReservedForStem{"This slot is reserved for a stem"};

// Colour a new gang gets in create_gang; set_gang_color replaces it later.
constexpr qb::Rgb kNeutral{38, 38, 58};

// Blanks at both ends, as a text's own trim knows them (ASCII and the Unicode spaces).
std::string trim_blanks(const std::string& text) {
    // Each entry is a several-byte UTF-8 sequence, so it is matched and cut as a whole. The letter
    // "à" ends in the same byte as U+00A0 but has another lead byte, so it is kept.
    static const char* const kSpaces[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                          "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                          "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
    std::string_view t = text;
    auto blank_at_front = [&]() -> std::size_t {
        if (t.empty()) return 0;
        if (std::string_view(" \t\n\v\f\r").find(t.front()) != std::string_view::npos) return 1;
        for (const char* s : kSpaces)
            if (t.starts_with(s)) return std::string_view(s).size();
        return 0;
    };
    auto blank_at_back = [&]() -> std::size_t {
        if (t.empty()) return 0;
        if (std::string_view(" \t\n\v\f\r").find(t.back()) != std::string_view::npos) return 1;
        for (const char* s : kSpaces)
            if (t.ends_with(s)) return std::string_view(s).size();
        return 0;
    };
    while (std::size_t n = blank_at_front()) t.remove_prefix(n);
    while (std::size_t n = blank_at_back()) t.remove_suffix(n);
    return std::string(t);
}

// The pointer leads into s.playlists: it holds only under the lock and until a playlist is added
// or erased, so look the playlist up again after either. With a doubled id the first one wins.
qp::PlaylistData* find_playlist(AppState& s, std::uint32_t id) {
    for (auto& p : s.playlists)
        if (p.id == id) return &p;
    return nullptr;
}

// As with find_playlist, the pointer goes stale once s.gangs grows or shrinks, and must not
// outlive the lock.
qb::GangData* find_gang(AppState& s, const std::string& id) {
    for (auto& g : s.gangs)
        if (g.id == id) return &g;
    return nullptr;
}

// Every linked slot's track count, from the playlists as they are now.
void refresh_track_counts(AppState& s) {
    for (auto& b : s.buttons) {
        if (!b.playlist_id) continue;
        const auto* p = find_playlist(s, *b.playlist_id);
        // A link whose playlist is gone gets no count rather than 0, which would read as an empty
        // playlist.
        b.playlist_track_count = p ? std::optional<std::uint64_t>(p->tracks.size()) : std::nullopt;
    }
}

// Changes the first playlist with the id, saves and answers the summary.
template <class F>
Outcome<SessionInfo> edit_playlist(const StateHandle& h, std::uint32_t id, F&& change) {
    auto g = h.lock();
    AppState& s = *g;
    auto* p = find_playlist(s, id);
    if (!p) return kPlaylistNotFound;
    // `change` answers an error to refuse. Nothing is rolled back or saved then, so it has to make
    // its checks before it alters the playlist.
    if (auto e = change(s, *p)) return *e;
    s.save_session();
    return state_to_session_info(s);
}

}  // namespace

// ---- playlists ---------------------------------------------------------------------------------

SessionInfo create_playlist(const StateHandle& h) {
    auto g = h.lock();
    AppState& s = *g;
    // A counter behind the project's playlists (an older project, a pack) would hand out a
    // number a playlist already has, and the first one would hide the new one for good.
    auto taken = [&](std::uint32_t id) { return find_playlist(s, id) != nullptr; };
    // The bound keeps the counter from wrapping round to 0. With the counter at 3 and playlists 3
    // and 4 present, the loop stops at 5; without a clash the counter stays where it is.
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    while (taken(s.next_playlist_id) && s.next_playlist_id < kMax) ++s.next_playlist_id;
    // Still taken means that the counter stands at the largest number and that one is in use. The
    // lowest free number is searched instead, and the counter is left alone.
    if (taken(s.next_playlist_id)) {
        std::uint32_t id = 0;
        while (taken(id)) ++id;  // fewer playlists than numbers: one is free
        // Built by hand, since the number comes from the search and not from the counter. With
        // playlists 0 and 1 present the new one is "Playlist 2".
        qp::PlaylistData p;
        p.id = id;
        p.name = "Playlist " + std::to_string(id);
        s.playlists.push_back(std::move(p));
    } else {
        s.playlists.push_back(qp::new_playlist(s.next_playlist_id));
    }
    s.save_session();
    return state_to_session_info(s);
}

Outcome<SessionInfo> rename_playlist(const StateHandle& h, std::uint32_t playlist_id, const std::string& name) {
    // Trimmed before the emptiness check, so a name of blanks alone counts as empty and the old
    // name stays. An unknown playlist is reported ahead of an empty name, as edit_playlist looks
    // it up first.
    const std::string trimmed = trim_blanks(name);
    return edit_playlist(h, playlist_id, [&](AppState&, qp::PlaylistData& p) -> std::optional<Error> {
        if (trimmed.empty()) return Error{"Playlist name cannot be empty"};
        p.name = trimmed;
        return std::nullopt;
    });
}

Outcome<SessionInfo> delete_playlist(const StateHandle& h, std::uint32_t playlist_id) {
    auto g = h.lock();
    AppState& s = *g;
    if (!find_playlist(s, playlist_id)) return kPlaylistNotFound;
    // Takes out each playlist with this id, not just the first, so that no double comes to light
    // once the first is gone.
    std::erase_if(s.playlists, [&](const qp::PlaylistData& p) { return p.id == playlist_id; });
    for (auto& b : s.buttons)
        if (b.playlist_id == playlist_id) {
            // The links have to go along with the playlist: create_playlist can hand out a freed
            // number again, and a link left behind would then attach the slot to a stranger. The
            // slot keeps its name.
            b.playlist_id.reset();
            b.playlist_track_count.reset();
        }
    s.save_session();
    return state_to_session_info(s);
}

Outcome<SessionInfo> remove_playlist_track(const StateHandle& h, std::uint32_t playlist_id, std::size_t index) {
    // The work takes two turns under the lock. The first erases the track, sets the slots' counts
    // right and saves; the second saves again and answers once the total is recalculated. Other
    // commands can run in between, and the answer shows the state as it is by then.
    auto removed = edit_playlist(h, playlist_id, [&](AppState& s, qp::PlaylistData& p) -> std::optional<Error> {
        // Also covers an empty playlist, where index 0 is already out of range; the erase below
        // needs an existing element.
        if (index >= p.tracks.size()) return Error{"Track index out of range"};
        p.tracks.erase(p.tracks.begin() + static_cast<std::ptrdiff_t>(index));
        refresh_track_counts(s);
        return std::nullopt;
    });
    // A refused removal changed nothing, so the totals need no new sum.
    if (std::holds_alternative<Error>(removed)) return removed;
    // The total is summed from the duration cache read without the lock, and answered with.
    quibex_core::state::recalculate_playlist_totals(h);
    auto g = h.lock();
    g->save_session();
    return state_to_session_info(*g);
}

Outcome<SessionInfo> set_playlist_color(const StateHandle& h, std::uint32_t playlist_id, qb::Rgb color,
                                        std::optional<std::string> custom_color_hex) {
    return edit_playlist(h, playlist_id, [&](AppState&, qp::PlaylistData& p) -> std::optional<Error> {
        p.color = color;
        // An absent text clears the earlier one, so choosing a swatch drops the custom colour. The
        // move is fine because edit_playlist calls this at most once.
        p.custom_color_hex = std::move(custom_color_hex);
        return std::nullopt;
    });
}

Outcome<SessionInfo> set_playlist_crossfade(const StateHandle& h, std::uint32_t playlist_id, float secs) {
    // NaN needs its own test: std::max(NaN, 0) would answer NaN, as comparisons with it are false.
    // Negative values become 0, so -2.5 and minus infinity both switch the crossfade off, and only
    // plus infinity reaches the refusal below.
    const float stored = std::isnan(secs) ? 0.0f : std::max(secs, 0.0f);
    if (!std::isfinite(stored)) return Error{"Crossfade must be a finite number of seconds"};
    return edit_playlist(h, playlist_id, [&](AppState&, qp::PlaylistData& p) -> std::optional<Error> {
        p.crossfade_secs = stored;
        return std::nullopt;
    });
}

Outcome<PlaylistRows> get_playlist_rows(const StateHandle& h, std::uint32_t playlist_id) {
    std::vector<fs::path> tracks;
    PlaylistRows out;
    {
        // Everything needed from the state is copied in this block: the paths, the total and the
        // missing marks. The steps after it work on the copies, so a change to the playlist
        // meanwhile can't shift the rows.
        auto g = h.lock();
        AppState& s = *g;
        const auto* p = find_playlist(s, playlist_id);
        if (!p) return kPlaylistNotFound;
        tracks = p->tracks;
        out.total_duration_secs = p->total_duration_secs;
        // out.rows, tracks and looked run in step: index i means the same track in all three.
        out.rows.reserve(tracks.size());
        for (const auto& t : tracks) out.rows.push_back({lossy_text(t), std::nullopt, s.missing_media.contains(t)});
    }
    // Each file is looked at, and the cache's rows read, without the lock: a file on a share
    // that stopped answering, or a slow database, holds up this dialog only. A row counts while
    // it still describes its file.
    std::vector<std::optional<struct stat>> looked(tracks.size());
    for (std::size_t i = 0; i < tracks.size(); ++i) {
        struct stat st {};
        // Folders, devices and files that can't be looked at leave their entry empty, and their
        // row then goes without a length.
        if (quibex_core::regular_file::stat_path(tracks[i], st) && S_ISREG(st.st_mode)) looked[i] = st;
    }
    const auto rows = quibex_core::state::read_duration_rows(h, tracks);
    // Without the cache's rows the dialog still gets its paths and missing marks; only the lengths
    // are absent, and it is no error.
    if (!rows) return out;
    for (std::size_t i = 0; i < tracks.size(); ++i)
        if (const auto& row = rows->at(tracks[i].native()); row && looked[i] && row->describes(*looked[i]))
            out.rows[i].duration_secs = static_cast<float>(row->secs);
    return out;
}

std::vector<std::string> pick_audio_files(const Services& sv) {
    // With no picker set the answer is an empty list, not an error.
    if (!sv.pick_open_files) return {};
    return sv.pick_open_files("Audio", {"mp3", "wav", "ogg", "flac", "m4a", "aac", "wma"});
}

quibex_json::Value to_json(const AddedTracks& added) {
    // The session summary is the base and "not_added" is one more key on it. The list is there
    // even when no file was left out, so a reader needn't test for it.
    quibex_json::Value v = to_json(added.info);
    quibex_json::Value list = quibex_json::Value::array();
    for (const auto& text : added.not_added) list.push_back(quibex_json::Value(text));
    v.set("not_added", std::move(list));
    return v;
}

namespace {

// Nothing was added: the reason of every file, as one error.
Error all_refused(const std::vector<std::string>& not_added) {
    std::string refused;
    // The separator goes before each text but the first: the two reasons "a" and "b" give "a; b".
    for (const auto& text : not_added) refused += (refused.empty() ? "" : "; ") + text;
    return Error{refused};
}

}  // namespace

Outcome<AddedTracks> add_tracks_to_playlist(const StateHandle& h, const Services& sv, std::uint32_t playlist_id,
                                            const std::vector<std::string>& paths) {
    bool copy = false;
    {
        // A first look, so that an unknown playlist is refused before files are probed or copied.
        // It settles nothing for later: the lock is let go, and the playlist is looked up again
        // before the tracks go in.
        auto g = h.lock();
        if (!find_playlist(*g, playlist_id)) return kPlaylistNotFound;
        copy = g->settings.import_copy_to_library == quibex_core::global_settings::ImportCopyMode::AlwaysCopy;
    }
    // Only files that play are added: a track that cannot would leave the playlist silent where
    // it comes. Each file left out is named with the reason; the others go in.
    std::vector<quibex_core::playback::PlayableAudio> audio;
    // chosen and audio are parallel lists: entry i of one belongs to entry i of the other, so
    // whatever drops or moves an entry must do it in both.
    std::vector<std::string> chosen;
    AddedTracks added;
    for (const auto& path : paths) {
        auto probe = check_playable(path);
        if (auto* e = std::get_if<Error>(&probe)) {
            added.not_added.push_back(e->text);
        } else {
            audio.push_back(std::get<quibex_core::playback::PlayableAudio>(probe));
            chosen.push_back(path);
        }
    }
    // Ends as an error only when no file was accepted; with one good file among bad ones the work
    // goes on and the bad ones are reported in not_added.
    if (chosen.empty() && !added.not_added.empty()) return all_refused(added.not_added);
    // The copies are work in flight until the playlist refers to them: clean-up leaves the
    // library alone meanwhile.
    quibex_core::in_flight::Hold hold;
    if (copy) {
        // The hold is declared outside this block so that it lasts until the function returns,
        // past the point where the tracks are appended. The lock is taken for this statement only
        // and is free again before the copying starts.
        hold = quibex_core::in_flight::Hold(h.lock()->media_library_dir());
        // A file whose copy fails stays out, named with the copy's reason; the others go in.
        std::size_t kept = 0;
        for (std::size_t i = 0; i < chosen.size(); ++i) {
            if (auto failed = use_library_copy(h, chosen[i], audio[i])) {
                // Skipping leaves `kept` behind `i`, which closes the gap when the next good file
                // is moved down. With three files and the second failing, the third moves from 2
                // to 1 and both lists are cut to 2.
                added.not_added.push_back(failed->text);
                continue;
            }
            // Before the first failure both indexes are equal, and moving a string onto itself
            // could lose its text.
            if (kept != i) {
                chosen[kept] = std::move(chosen[i]);
                audio[kept] = std::move(audio[i]);
            }
            ++kept;
        }
        chosen.resize(kept);
        audio.resize(kept);
        if (chosen.empty()) return all_refused(added.not_added);
    }
    // Stored in one spelling (absolute, no "." or ".." steps, no doubled separators), with the
    // measured lengths in the duration cache: both made without the lock.
    std::vector<std::pair<std::string, std::optional<quibex_core::playback::Duration>>> files;
    // Pairs each path with its measured length, so the two can't drift apart from here on.
    for (std::size_t i = 0; i < chosen.size(); ++i) files.emplace_back(chosen[i], audio[i].duration());
    const auto incoming = quibex_core::state::ready_incoming_files(h, files);
    {
        auto g = h.lock();
        AppState& s = *g;
        // Looked up afresh, since the playlist can have been deleted while the files were probed
        // and copied without the lock.
        auto* p = find_playlist(s, playlist_id);
        if (!p) return kPlaylistNotFound;
        for (const auto& file : incoming) {
            p->tracks.emplace_back(file.path);
            s.cache_measured_duration(file);
        }
        // After the appending, because the counts are read from the track lists; several slots can
        // be linked to this one playlist.
        refresh_track_counts(s);
        s.save_session();
        added.info = state_to_session_info(s);
    }
    // Logged once the lock is released, so that writing the lines holds up no other command.
    for (const auto& text : added.not_added) quibex_core::state::log_line("[quibex] add_tracks_to_playlist: not added: " + text);
    start_media_follow_up(h, sv);
    return added;
}

Outcome<ButtonInfo> set_button_playlist_id(const StateHandle& h, std::size_t slot,
                                           std::optional<std::uint32_t> playlist_id) {
    auto g = h.lock();
    AppState& s = *g;
    if (slot >= s.buttons.size()) return kIndexOutOfRange;
    if (s.is_slot_reserved_for_stem_split(slot)) return kReservedForStem;
    // Asked only when linking, so a page-turn slot can still have a link taken away.
    if (playlist_id && AppState::is_streamdeck_page_turn_slot(s.active_layout, slot))
        return Error{kPlaylistOnPageTurn};
    auto& b = s.buttons[slot];
    b.playlist_id = playlist_id;
    // Cleared first, so that unlinking leaves no count of the former playlist behind.
    b.playlist_track_count.reset();
    if (playlist_id) {
        for (const auto& p : s.playlists)
            if (p.id == *playlist_id) {
                b.playlist_track_count = p.tracks.size();
                // Only a slot without a name takes the playlist's; a name given earlier stays. It
                // is a copy, so renaming the playlist later doesn't change it.
                if (b.name.empty()) b.name = p.name;
                break;
            }
    }
    s.save_session();
    return button_to_info(s, slot);
}

Outcome<SessionInfo> set_playlist_mode(const StateHandle& h, std::uint32_t playlist_id, qp::PlaylistMode mode) {
    auto g = h.lock();
    // Does its own search, with the rules of edit_playlist: the first match is changed and saved,
    // and an unknown id leaves the session unsaved.
    for (auto& p : g->playlists)
        if (p.id == playlist_id) {
            p.mode = mode;
            g->save_session();
            return state_to_session_info(*g);
        }
    return Error{"Playlist not found"};
}

Outcome<SessionInfo> set_playlist_replay_action(const StateHandle& h, std::uint32_t playlist_id,
                                                qp::PlaylistReplayAction action) {
    auto g = h.lock();
    for (auto& p : g->playlists)
        if (p.id == playlist_id) {
            p.on_replay = action;
            g->save_session();
            return state_to_session_info(*g);
        }
    return Error{"Playlist not found"};
}

// ---- gangs -------------------------------------------------------------------------------------

Done rename_gang(const StateHandle& h, const std::string& gang_id, const std::string& name) {
    auto g = h.lock();
    AppState& s = *g;
    // Checked ahead of the lookup and of any change, so a refused name leaves the gang and its
    // slots as they were.
    if (auto e = AppState::validate_gang_name(s.gangs, name, gang_id)) return Error{*e};
    auto* gang = find_gang(s, gang_id);
    if (!gang) return kGangNotFound;
    // The slots are set anew from the gang's member list, which has the last word. If the list
    // names slots 2 and 5 while slot 7 also carries the id, slot 7 loses it, and 2 and 5 get the
    // id and the output stored with the member.
    const std::vector<qb::GangMember> members = gang->members;
    for (auto& b : s.buttons)
        if (b.gang_id == gang_id) b.gang_id.reset();
    for (const auto& m : members) {
        // A member can point past the slots there are now; it is passed over here but stays in the
        // list.
        if (m.button_idx >= s.buttons.size()) continue;
        auto& b = s.buttons[m.button_idx];
        b.gang_id = gang_id;
        b.output_letter = m.output_letter;
        // Comes after the output is set, so that the rule works on the slot's new output.
        apply_output_number_rule(s, static_cast<std::size_t>(m.button_idx));
    }
    gang->name = name;
    // The sync is handed the gangs themselves, so the new name has to be stored before it.
    AppState::sync_gang_action_buttons(s.buttons, s.gangs);
    s.save_session();
    return std::nullopt;
}

Done delete_gang(const StateHandle& h, const std::string& gang_id) {
    auto g = h.lock();
    AppState& s = *g;
    auto it = std::find_if(s.gangs.begin(), s.gangs.end(), [&](const qb::GangData& gang) { return gang.id == gang_id; });
    if (it == s.gangs.end()) return kGangNotFound;
    // Goes by the id on the slots and not by the member list, so a slot that carries the id
    // without being listed is freed too. No slot is left pointing at the erased gang.
    for (auto& b : s.buttons)
        if (b.gang_id == gang_id) b.gang_id.reset();
    s.gangs.erase(it);
    s.save_session();
    return std::nullopt;
}

Done set_gang_color(const StateHandle& h, const std::string& gang_id, qb::Rgb color,
                    std::optional<std::string> custom_color_hex) {
    auto g = h.lock();
    AppState& s = *g;
    auto* gang = find_gang(s, gang_id);
    if (!gang) return kGangNotFound;
    gang->color = color;
    gang->custom_color_hex = std::move(custom_color_hex);
    // Has to follow the colour change, as it works from the gangs as they stand.
    AppState::sync_gang_action_buttons(s.buttons, s.gangs);
    s.save_session();
    return std::nullopt;
}

Outcome<qb::GangData> create_gang(const StateHandle& h, const std::string& name,
                                  const std::vector<qb::GangMember>& members) {
    auto g = h.lock();
    AppState& s = *g;
    // Before an id is drawn and before slots are touched, so a refused name has no effect.
    if (auto err = AppState::validate_gang_name(s.gangs, name, std::nullopt)) return Error{*err};
    // Never a deleted gang's id: its Fire and Stop slots would fire the new gang.
    std::string id = s.next_gang_id();
    for (const auto& m : members) {
        if (m.button_idx >= s.buttons.size()) continue;
        auto& b = s.buttons[m.button_idx];
        b.gang_id = id;
        b.output_letter = m.output_letter;
        apply_output_number_rule(s, m.button_idx);
    }
    qb::GangData gang;
    gang.id = id;
    gang.name = name;
    gang.color = kNeutral;
    gang.members = members;
    // The state gets a copy and the caller the local one, so the answer stays valid after the lock
    // is released.
    s.gangs.push_back(gang);
    s.save_session();
    return gang;
}

Outcome<ButtonInfo> set_button_gang_id(const StateHandle& h, std::size_t slot, std::optional<std::string> gang_id) {
    auto g = h.lock();
    AppState& s = *g;
    if (slot >= s.buttons.size()) return kIndexOutOfRange;
    auto& b = s.buttons[slot];
    // Setting the gang a slot already has, or clearing one it lacks, ends here: nothing is saved
    // and the slot keeps its place in the member list.
    if (b.gang_id == gang_id) return button_to_info(s, slot);
    // The new gang is found before the old one is left; an unknown id thus returns with the slot
    // still in its former gang. The pointer stays good below because only member lists change, not
    // s.gangs itself.
    qb::GangData* target = nullptr;
    if (gang_id) {
        for (auto& gang : s.gangs)
            if (gang.id == *gang_id) {
                target = &gang;
                break;
            }
        if (!target) return Error{"gang not found"};
    }
    if (b.gang_id) {
        for (auto& gang : s.gangs)
            if (gang.id == *b.gang_id) {
                // A slot belongs to one gang at a time. Moving slot 4 from gang A to gang B takes
                // it out of A's list here and appends it to B's below.
                std::erase_if(gang.members, [&](const qb::GangMember& m) { return m.button_idx == slot; });
                break;
            }
    }
    if (!gang_id) {
        b.gang_id.reset();
    } else {
        // A member entry needs an output, so a slot without one gets output 0. When a slot only
        // leaves a gang, its output isn't touched.
        if (!b.output_letter) b.output_letter = 0;
        b.gang_id = gang_id;
        // The list can still name the slot although the slot didn't carry the id; clearing first
        // keeps it from being listed twice.
        std::erase_if(target->members, [&](const qb::GangMember& m) { return m.button_idx == slot; });
        target->members.push_back({slot, *b.output_letter});
    }
    apply_output_number_rule(s, slot);
    s.save_session();
    return button_to_info(s, slot);
}

// ---- JSON and registration -----------------------------------------------------------------------

Value to_json(const PlaylistRows& r) {
    Value rows = Value::array();
    for (const auto& row : r.rows) {
        Value o = Value::object();
        // The key is set even when the length is unknown, with an empty value, so the rows have
        // the same keys throughout.
        o.set("duration_secs", row.duration_secs ? f32_value(*row.duration_secs) : Value());
        o.set("missing", Value(row.missing));
        o.set("path", row.path);
        rows.push_back(std::move(o));
    }
    Value v = Value::object();
    v.set("rows", std::move(rows));
    v.set("total_duration_secs", r.total_duration_secs ? f32_value(*r.total_duration_secs) : Value());
    return v;
}

namespace {

using namespace arguments;

// A playlist number is 32 bits: 2^32 + 1 must not become playlist 1.
std::uint32_t playlist_id_arg(const Value& a) { return int_arg<std::uint32_t>(a, "playlist_id"); }

std::string name_arg(const Value& a, const char* name) {
    std::string t = text_arg(a, name);
    // The limit counts characters, not bytes, so accented letters don't shorten the name a user
    // may type. Gang ids pass through here as well.
    if (utf8_chars(t) > kMaxTextChars)
        throw BadArgument(std::string("Argument ") + name + " is too long (at most " + std::to_string(kMaxTextChars) +
                          " characters)");
    return t;
}

// The colour triple, each part a byte.
qb::Rgb color_arg(const Value& a, const char* name) { return record_arg<qb::Rgb>(a, name); }

// "#rrggbb" as the picker's custom row makes it (stored in lower case); absent for a swatch.
// Anything else is refused: the text ends up in style attributes of the views.
std::optional<std::string> hex_arg(const Value& a, const char* name) {
    const auto t = opt_text_arg(a, name);
    // No text means no custom colour, and the setters then clear the stored one.
    if (!t) return std::nullopt;
    // The length is tested first, so the look at the first character can't run past an empty text.
    // "#A3E635" passes and is stored as "#a3e635"; "#fff" is refused for its length. The cast is
    // needed because isxdigit isn't defined for negative char values.
    const bool ok = t->size() == 7 && (*t)[0] == '#' &&
                    std::all_of(t->begin() + 1, t->end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    if (!ok) throw BadArgument(std::string("Argument ") + name + " must be a colour text such as #a3e635");
    std::string lower = *t;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

Result session_answer(Outcome<SessionInfo> o) {
    if (auto* e = std::get_if<Error>(&o)) return *e;
    return to_json(std::get<SessionInfo>(o));
}

// Done works the other way round from a success flag: a value in it is the error, and an empty one
// means the command went through.
Result done_answer(Done d) {
    if (d) return *d;
    return Value();
}

}  // namespace

void register_playlist_gang_commands(Registry& r, const StateHandle& handle, const Services& services) {
    // The commands run long after this call, so the lambdas capture copies and hold no reference
    // to the caller's objects.
    const StateHandle h = handle;
    const Services sv = services;
    auto add = [&r](const char* name, Kind kind, std::function<Result(const Value&)> f) {
        add_checked(r, name, kind, std::move(f));
    };
    const Kind B = Kind::Blocking;

    add("create_playlist", B, [h](const Value&) -> Result { return to_json(create_playlist(h)); });
    add("rename_playlist", B, [h](const Value& a) -> Result {
        // Read on its own line because C++ leaves the order of a call's arguments open; this way a
        // bad playlist_id is reported before a bad name. The other commands with several arguments
        // do likewise.
        const auto id = playlist_id_arg(a);
        return session_answer(rename_playlist(h, id, name_arg(a, "name")));
    });
    add("delete_playlist", B, [h](const Value& a) -> Result { return session_answer(delete_playlist(h, playlist_id_arg(a))); });
    add("remove_playlist_track", B, [h](const Value& a) -> Result {
        const auto id = playlist_id_arg(a);
        return session_answer(remove_playlist_track(h, id, index_arg(a, "track_index")));
    });
    add("set_playlist_color", B, [h](const Value& a) -> Result {
        const auto id = playlist_id_arg(a);
        const auto color = color_arg(a, "color");
        return session_answer(set_playlist_color(h, id, color, hex_arg(a, "custom_color_hex")));
    });
    add("set_playlist_crossfade", B, [h](const Value& a) -> Result {
        const auto id = playlist_id_arg(a);
        return session_answer(set_playlist_crossfade(h, id, f32_arg(a, "secs")));
    });
    add("get_playlist_rows", B, [h](const Value& a) -> Result {
        auto o = get_playlist_rows(h, playlist_id_arg(a));
        if (auto* e = std::get_if<Error>(&o)) return *e;
        return to_json(std::get<PlaylistRows>(o));
    });
    // Waits for the native dialog on the window's thread.
    add("pick_audio_files", B, [sv](const Value&) -> Result {
        Value out = Value::array();
        for (auto& p : pick_audio_files(sv)) out.push_back(Value(std::move(p)));
        return out;
    });
    // Copies into the media library may take a while.
    add("add_tracks_to_playlist", Kind::LongJob, [h, sv](const Value& a) -> Result {
        const auto id = playlist_id_arg(a);
        auto paths = path_list_arg(a, "paths");
        // An empty path or one with a NUL byte names no file the system could open.
        for (const auto& p : paths)
            if (p.empty() || p.find('\0') != std::string::npos)
                throw BadArgument("Argument paths must be a list of file paths");
        auto o = add_tracks_to_playlist(h, sv, id, std::move(paths));
        if (auto* e = std::get_if<Error>(&o)) {
            // A refusal of the whole request is logged here; files left out of a partly successful
            // one are logged inside add_tracks_to_playlist.
            quibex_core::state::log_line("[quibex] add_tracks_to_playlist: " + e->text);
            return *e;
        }
        return to_json(std::get<AddedTracks>(o));
    });

    add("rename_gang", B, [h](const Value& a) -> Result {
        const std::string id = name_arg(a, "gang_id");
        return done_answer(rename_gang(h, id, name_arg(a, "name")));
    });
    add("delete_gang", B, [h](const Value& a) -> Result { return done_answer(delete_gang(h, name_arg(a, "gang_id"))); });
    add("set_gang_color", B, [h](const Value& a) -> Result {
        const std::string id = name_arg(a, "gang_id");
        const auto color = color_arg(a, "color");
        return done_answer(set_gang_color(h, id, color, hex_arg(a, "custom_color_hex")));
    });
}

}  // namespace velko_quibex::commands
