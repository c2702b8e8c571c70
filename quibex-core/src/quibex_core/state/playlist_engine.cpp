// Playlists in the show: a track started on a fresh instance of the slot's route, the skip to
// the next track (a replay press or the interface's skip), and the playlists' total lengths.
// The gapless queueing of the following track happens in the engine pass.

#include <cmath>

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

std::optional<AppState::ActiveCart> AppState::start_playlist_track(std::size_t slot,
                                                                   playlist::PlaylistRuntimeState rt,
                                                                   std::size_t route) {
    if (slot >= buttons.size()) return std::nullopt;
    for (;;) {
        if (rt.current_index >= rt.play_order.size()) return std::nullopt;
        const std::string path = rt.play_order[rt.current_index].string();

        std::unique_ptr<playback::Decoder> dec;
        if (auto readable = playback::check_readable_file(path); !readable) {
            log_line("[quibex] open " + debug_quote(path) + ": " + readable.error());
        } else if (auto opened = playback::Decoder::open_file(path); !opened) {
            log_line("[quibex] decode " + debug_quote(path) + ": " + opened.error());
        } else if (!opened.value()->peek()) {
            // A track that gives nothing would end the playlist at once.
            log_line("[quibex] decode " + debug_quote(path) + ": no audio in the file");
        } else {
            dec = opened.take();
        }
        if (!dec) {
            missing_media.insert(path);
            const auto next =
                playlist::PlaylistRuntimeState::next_available_idx(rt.play_order, rt.current_index + 1, missing_media);
            if (!next) return std::nullopt;
            rt.current_index = *next;
            rt.queued_after_index.reset();
            rt.track_started_at = clock->now();
            continue;
        }
        missing_media.erase(path);

        std::optional<playback::Mixer> mixer;
        if (route < output_mc_routes.size() && output_mc_routes[route] &&
            output_mc_routes[route]->first < multichannel_groups.size()) {
            const auto& group = multichannel_groups[output_mc_routes[route]->first];
            const std::size_t pair = output_mc_routes[route]->second;
            if (pair >= group.state.mixers.size()) return std::nullopt;
            mixer = group.state.mixers[pair];
        } else if (route < cart_streams.size() && cart_streams[route] && *cart_streams[route]) {
            mixer = (*cart_streams[route])->mixer();
        } else if (main_stream && *main_stream) {
            mixer = (*main_stream)->mixer();
        } else {
            return std::nullopt;
        }

        // The length measured when the track came in, else the container's claim (cached).
        const auto& track = rt.play_order[rt.current_index];
        std::optional<playback::Duration> duration;
        if (auto it = rt.known_durations.find(track); it != rt.known_durations.end()) {
            duration = it->second;
        } else if ((duration = dec->total_duration())) {
            db.set_cached_duration(path, playback::duration_secs(*duration));
            rt.known_durations[track] = *duration;
        }

        const button::SoundButton& b = buttons[slot];
        playback::SharedMeter meter = route < meters.size() ? meters[route] : nullptr;
        auto player = playback::VolumeControlledPlayer::connect_new_with_meter(*mixer, meter);
        const playback::SharedVolumePtr volume = player->volume();
        player->append_source(std::move(dec));

        const float fade_in_secs =
            (single_output() && single_output_quick_fire_all) ? 0.0f : std::max(b.fade_in_secs, 0.0f);
        PlaybackState st;
        st.fade_in_ms = playback::saturating_ms(static_cast<double>(fade_in_secs) * 1000.0);
        st.fade_in_done = st.fade_in_ms == 0;
        st.fade_factor = st.fade_in_done ? 1.0f : 0.0f;
        st.volume = volume;
        st.set_level_now(b.gain);
        st.started_at = clock->now();
        st.end_time = duration;
        st.fade_out_secs = b.fade_out_secs;
        st.speed = 1.0f;
        st.start_offset_secs = 0.0f;

        ActiveCart cart;
        cart.name = b.name;
        cart.button_idx = slot;
        cart.output_idx = route;
        cart.fade_out_secs = b.fade_out_secs;
        cart.queued_sources = player->len();
        st.sink = std::move(player);
        cart.state = std::move(st);
        cart.playlist = std::any(std::move(rt));
        return cart;
    }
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

    ActiveCart old = std::move((*list)[index]);
    list->erase(list->begin() + static_cast<std::ptrdiff_t>(index));
    if (old.state.sink) old.state.sink->stop();
    playlist::PlaylistRuntimeState rt = std::move(*playlist_runtime(old));
    advance_playlist(rt, clock->now());
    if (auto next = start_playlist_track(slot, std::move(rt), old.output_idx)) {
        // Rules run by nothing here, so the list found above is still the one to extend.
        list->push_back(std::move(*next));
        append_audit(playlist_start_entry(slot, list_route, source, "playlist skip"));
    }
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

void AppState::recalculate_playlist_totals() {
    for (auto& pl : playlists) {
        float sum = 0.0f;
        for (const auto& track : pl.tracks) {
            if (!missing_media.empty() && missing_media.contains(track)) continue;
            if (auto d = db.get_cached_duration(track)) sum += static_cast<float>(*d);
        }
        pl.total_duration_secs = sum > 0.0f ? std::optional<float>(sum) : std::nullopt;
    }
}

}  // namespace quibex_core::state
