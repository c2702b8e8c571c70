// Playlists in the show: a track started on a fresh instance of the slot's route, the skip to
// the next track (a replay press or the interface's skip), and the playlists' total lengths.
// The gapless queueing of the following track happens in the engine pass.

#include <algorithm>
#include <cmath>
#include <map>

#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/diagnostics.hpp"

namespace quibex_core::state {

playlist::PlaylistRuntimeState* playlist_runtime(playback::ActiveCart& cart) {
    if (!cart.playlist) return nullptr;
    return std::any_cast<playlist::PlaylistRuntimeState>(&*cart.playlist);
}

const playlist::PlaylistRuntimeState* playlist_runtime(const playback::ActiveCart& cart) {
    if (!cart.playlist) return nullptr;
    return std::any_cast<playlist::PlaylistRuntimeState>(&*cart.playlist);
}

bool advance_playlist(playlist::PlaylistRuntimeState& rt, Instant now) {
    ++rt.current_index;
    rt.queued_after_index.reset();
    rt.track_started_at = now;
    if (rt.current_index < rt.play_order.size()) return false;
    rt.current_index = 0;
    if (rt.mode == playlist::PlaylistMode::Random) playlist::lcg_shuffle(rt.play_order);
    return true;
}

namespace {

// A playlist's track opened without the lock: the first one of the playlist's order from the
// plan's position on that opens and decodes, on a player of its own that waits to be played.
struct OpenedTrack {
    playlist::PlaylistRuntimeState runtime;
    std::unique_ptr<playback::VolumeControlledPlayer> player;
    std::optional<playback::Duration> learnt;  // the container's claim, for the caches
    std::vector<std::string> failed;           // tracks that could not be opened, in order
    std::vector<std::string> lines;            // what is said about them, printed under the lock
};

OpenedTrack open_track(playlist::PlaylistRuntimeState rt, const playlist::PathSet& missing,
                       const playback::Mixer& mixer, const playback::SharedMeter& meter) {
    OpenedTrack out;
    playlist::PathSet skip = missing;
    for (;;) {
        if (rt.current_index >= rt.play_order.size()) break;
        const std::string path = rt.play_order[rt.current_index].string();
        std::unique_ptr<playback::Decoder> dec;
        if (auto readable = playback::check_readable_file(path); !readable) {
            out.lines.push_back("[quibex] open " + debug_quote(path) + ": " + readable.error());
        } else if (auto opened = playback::Decoder::open_file(path); !opened) {
            out.lines.push_back("[quibex] decode " + debug_quote(path) + ": " + opened.error());
        } else if (!opened.value()->peek()) {
            // A track that gives nothing would end the playlist at once.
            out.lines.push_back("[quibex] decode " + debug_quote(path) + ": no audio in the file");
        } else {
            dec = opened.take();
        }
        if (!dec) {
            out.failed.push_back(path);
            skip.insert(rt.play_order[rt.current_index]);
            const auto next = playlist::PlaylistRuntimeState::next_available_idx(rt.play_order, rt.current_index + 1, skip);
            if (!next) break;
            rt.current_index = *next;
            rt.queued_after_index.reset();
            continue;
        }
        const auto& track = rt.play_order[rt.current_index];
        if (!rt.known_durations.contains(track)) out.learnt = dec->total_duration();
        // The first block is decoded here, into a player that stays silent until it is taken in.
        out.player = playback::VolumeControlledPlayer::connect_new_with_meter(mixer, meter);
        out.player->pause();
        out.player->append_source(std::move(dec));
        break;
    }
    out.runtime = std::move(rt);
    return out;
}

}  // namespace

void AppState::continue_playlist(std::size_t slot, playlist::PlaylistRuntimeState rt, std::size_t route,
                                 TriggerSource source, std::string message) {
    if (slot >= buttons.size()) return;
    const std::optional<playback::Mixer> mixer = route_mixer(route);
    if (!mixer) return;
    const playback::SharedMeter meter = route < meters.size() ? meters[route] : nullptr;
    const std::uint64_t token = ++next_start_token_;
    const std::optional<std::uint32_t> playlist_id = buttons[slot].playlist_id;
    pending_tracks_.push_back(PendingTrack{token, slot, route});
    // The track is opened without the lock; a stop of the slot, its output or everything, or a
    // project switch, calls it off meanwhile.
    run_file_work("track|" + std::to_string(token), [=, rt = std::move(rt), missing = missing_media]() -> FileCommit {
        auto opened = std::make_shared<OpenedTrack>(open_track(rt, missing, *mixer, meter));
        return [=](AppState& s) {
            for (const auto& line : opened->lines) log_line(line);
            for (const auto& path : opened->failed) s.missing_media.insert(path);
            const auto it = std::find_if(s.pending_tracks_.begin(), s.pending_tracks_.end(),
                                         [&](const PendingTrack& p) { return p.token == token; });
            if (it == s.pending_tracks_.end()) return;  // called off
            s.pending_tracks_.erase(it);
            if (!opened->player) return;
            auto& rt = opened->runtime;
            const auto& track = rt.play_order[rt.current_index];
            const std::string path = track.string();
            s.missing_media.erase(path);
            if (opened->learnt) {
                s.cache_duration(path, playback::duration_secs(*opened->learnt));
                rt.known_durations[track] = *opened->learnt;
            }
            // The slot changed, or a press of it came in meanwhile: what is there now stands.
            auto plays = [&](const std::vector<ActiveCart>& list) {
                return std::any_of(list.begin(), list.end(), [&](const ActiveCart& c) { return c.button_idx == slot; });
            };
            bool taken = s.pending_starts_.contains(slot) || plays(s.cart_a);
            for (const auto& list : s.exclusive_carts) taken = taken || plays(list);
            if (slot >= s.buttons.size() || s.buttons[slot].playlist_id != playlist_id || taken) return;
            std::vector<ActiveCart>* list = s.route_list(route);
            if (!list) return;  // the output went away meanwhile

            const button::SoundButton& b = s.buttons[slot];
            auto player = std::move(opened->player);
            const playback::SharedVolumePtr volume = player->volume();
            const float fade_in_secs =
                (s.single_output() && s.single_output_quick_fire_all) ? 0.0f : std::max(b.fade_in_secs, 0.0f);
            PlaybackState st;
            st.fade_in_ms = playback::saturating_ms(static_cast<double>(fade_in_secs) * 1000.0);
            st.fade_in_done = st.fade_in_ms == 0;
            st.fade_factor = st.fade_in_done ? 1.0f : 0.0f;
            st.volume = volume;
            st.set_level_now(b.gain);
            st.started_at = s.clock->now();
            if (auto known = rt.known_durations.find(track); known != rt.known_durations.end())
                st.end_time = known->second;
            st.fade_out_secs = b.fade_out_secs;
            st.speed = 1.0f;
            st.start_offset_secs = 0.0f;
            rt.track_started_at = s.clock->now();

            ActiveCart cart;
            cart.name = b.name;
            cart.button_idx = slot;
            cart.output_idx = route;
            cart.fade_out_secs = b.fade_out_secs;
            cart.queued_sources = player->len();
            player->play();
            st.sink = std::move(player);
            cart.state = std::move(st);
            cart.playlist = std::any(std::move(rt));
            list->push_back(std::move(cart));
            s.append_audit(s.playlist_start_entry(slot, route, source, message));
        };
    });
}

audit::AuditLogEntry AppState::playlist_start_entry(std::size_t slot, std::size_t route, TriggerSource source,
                                                    std::string message) const {
    audit::AuditLogEntry e;
    e.timestamp_unix_ms = wall_ms();
    e.kind = audit::AuditEventKind::ClipStart;
    e.source = std::string(trigger_source_text(source));
    e.message = std::move(message);
    e.button_idx = slot;
    e.clip_ref = clip_ref_for_slot(slot);
    if (slot < buttons.size()) {
        e.button_name = buttons[slot].name;
        e.playlist_id = buttons[slot].playlist_id;
    }
    e.cart = route == 0 ? std::string("A") : cart_label_for_slot(true, route - 1);
    e.gang_names = gang_targets_for_button(buttons, slot);
    e.loop_count = 0;
    return e;
}

bool AppState::skip_playlist(std::size_t slot, TriggerSource source) {
    std::vector<ActiveCart>* list = nullptr;
    std::size_t index = 0;
    std::size_t list_route = 0;
    auto find_in = [&](std::vector<ActiveCart>& l, std::size_t r) {
        for (std::size_t i = 0; i < l.size(); ++i)
            if (l[i].button_idx == slot) {
                if (!playlist_runtime(l[i])) return false;
                list = &l;
                index = i;
                list_route = r;
                return true;
            }
        return false;
    };
    if (!find_in(cart_a, 0))
        for (std::size_t r = 0; r < exclusive_carts.size(); ++r)
            if (find_in(exclusive_carts[r], r + 1)) break;
    if (!list) return false;

    // The track that gives way ends its instance: logged like every other end.
    std::vector<audit::AuditLogEntry> entries;
    collect_stop(entries, (*list)[index], list_route == 0 ? std::string("A") : cart_label_for_slot(true, list_route - 1),
                 source, "playlist_skip");
    for (auto& e : entries) append_audit(std::move(e));
    ActiveCart old = std::move((*list)[index]);
    list->erase(list->begin() + static_cast<std::ptrdiff_t>(index));
    if (old.state.sink) old.state.sink->stop();
    playlist::PlaylistRuntimeState rt = std::move(*playlist_runtime(old));
    advance_playlist(rt, clock->now());
    continue_playlist(slot, std::move(rt), list_route, source, "playlist skip");
    return true;
}

bool AppState::try_skip_playlist_on_replay(std::size_t slot, TriggerSource source) {
    if (source == TriggerSource::Ui) return false;  // the interface has its own skip
    return skip_playlist(slot, source);
}

void AppState::skip_playlist_track(std::size_t slot) { skip_playlist(slot, TriggerSource::Ui); }

void run_playlist_skip_thread(const StateHandle& handle, std::size_t slot) {
    auto guard = handle.lock();
    guard->skip_playlist_track(slot);
}

namespace {

// A playlist's shown total: its tracks' rows as they stand, the missing ones aside.
template <class Row>
std::optional<float> total_of(const playlist::PlaylistData& pl, const playlist::PathSet& missing, Row&& row) {
    float sum = 0.0f;
    for (const auto& track : pl.tracks) {
        if (!missing.empty() && missing.contains(track)) continue;
        if (auto r = row(track)) sum += static_cast<float>(r->secs);
    }
    return sum > 0.0f ? std::optional<float>(sum) : std::nullopt;
}

// The playlists' order and tracks, which the totals are made from.
bool same_tracks(const std::vector<playlist::PlaylistData>& a, const std::vector<playlist::PlaylistData>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const auto& x, const auto& y) { return x.id == y.id && x.tracks == y.tracks; });
}

}  // namespace

void AppState::recalculate_playlist_totals() {
    // A shown total, made under the lock: the cache's rows are taken as they stand, without the
    // look at each file that would tell whether the file changed since (on a share that stopped
    // answering, that look would hold the lock). A changed file's row is written again when the
    // file is next played, queued or scanned.
    for (auto& pl : playlists)
        pl.total_duration_secs = total_of(pl, missing_media, [&](const auto& t) { return db.cached_duration_row(t); });
}

std::optional<DurationRows> read_duration_rows(const StateHandle& handle, const std::vector<std::filesystem::path>& paths) {
    DurationRows rows;
    std::string file;
    {
        auto g = handle.lock();
        g->follow_show_file();
        file = g->db.connection().filename();
        // A database held in memory: no disk to wait on, and no second connection to it.
        if (file.empty()) {
            for (const auto& p : paths) rows.emplace(p.native(), g->db.cached_duration_row(p));
            return rows;
        }
    }
    auto reader = database::AppDatabase::open_reader(file);
    if (!reader) return std::nullopt;
    for (const auto& p : paths)
        if (!rows.contains(p.native())) rows.emplace(p.native(), reader->cached_duration_row(p));
    return rows;
}

void recalculate_playlist_totals(const StateHandle& handle) {
    // The rows are read without the lock; a playlist edited meanwhile (its tracks, or which
    // files are missing) is summed again from what it holds then, a few times at most.
    constexpr int kTries = 4;
    for (int attempt = 0; attempt < kTries; ++attempt) {
        std::vector<playlist::PlaylistData> lists;
        playlist::PathSet missing;
        std::vector<std::filesystem::path> tracks;
        {
            auto g = handle.lock();
            for (const auto& p : g->playlists) {
                playlist::PlaylistData copy;
                copy.id = p.id;
                copy.tracks = p.tracks;
                tracks.insert(tracks.end(), p.tracks.begin(), p.tracks.end());
                lists.push_back(std::move(copy));
            }
            missing = g->missing_media;
        }
        const auto rows = read_duration_rows(handle, tracks);
        if (!rows) {
            log_line("[quibex] playlist totals not read: no second connection to the database file could be opened");
            return;
        }
        auto g = handle.lock();
        if (!same_tracks(lists, g->playlists) || g->missing_media != missing) continue;
        for (auto& pl : g->playlists)
            pl.total_duration_secs = total_of(pl, missing, [&](const auto& t) { return rows->at(t.native()); });
        return;
    }
    log_line("[quibex] playlist totals not summed: the playlists kept changing while the cache was read");
}

}  // namespace quibex_core::state
