// The engine pass: everything that happens because time passes. Its steps run in a fixed
// order: recording completion, fades, meter decay, playlist advance and pre-queue, ends of
// clips with their audit entries and end rules, playlist continuation, clean-up of side
// instances, markers and skip blocks, loop passes and exits, timecode cues.

#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/regular_file.hpp"
#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/diagnostics.hpp"
#include "quibex_core/state/file_work.hpp"

namespace quibex_core::state {

namespace {
constexpr float kSilentPeak = 1e-5f;  // -100 dBFS
}  // namespace

void AppState::tick_playback() {
    // What became of the saves the disk writer finished: a failure shows its notice.
    collect_save_reports();
    keep_loop_buffers_ready();
    keep_slot_lengths_known();

    // 1. Recording completion.
    if (recorder) {
        if (std::optional<RecorderOutcome> outcome = recorder->take_result()) {
            RecorderHandle handle = std::move(*recorder);
            recorder.reset();
            // The thread has stored its outcome as its last act, so this wait is short.
            handle.join();
            recording_target_slot.reset();
            if (outcome->is_saved()) {
                log_line("[quibex-rec] Recording finished, loading into slot " + std::to_string(handle.button_idx));
                // A take is a new clip: it gets the project's import defaults like any other.
                const bool fresh = takes_new_clip(handle.button_idx);
                load_file_into_button(handle.button_idx, outcome->value);
                if (fresh) apply_new_clip_defaults_later(handle.button_idx);
                save_session();
                // A take cut short (its disk filled) is kept, and the dialog says why it stopped.
                if (auto said = handle.status().error; said && said->starts_with("Recording stopped: "))
                    recording_error = *said;
            } else if (outcome->value != "cancelled") {
                log_line("[quibex-rec] Recording failed: " + outcome->value);
                recording_error = outcome->value;
            }
        }
    }

    // Starts whose files have not opened within their bound (storage that stopped answering)
    // are given up: they never play, however late the storage answers.
    if (!pending_starts_.empty()) give_up_stalled_starts();
    // So are starts that have not reached their output in time (its stream stopped asking for
    // audio): they never play, however late it asks again.
    give_up_unreached_starts();
    drop_unheard_players();

    // 2. Fades.
    auto fade_all = [](std::vector<ActiveCart>& list) {
        for (auto& c : list) {
            c.state.update_fade();
            c.state.maybe_start_eof_fade();
        }
    };
    fade_all(cart_a);
    for (auto& list : exclusive_carts) fade_all(list);
    for (auto& f : fading) f.update_fade();
    if (editor_preview) editor_preview->update_fade();
    if (slot_preview) {
        slot_preview->update_fade();
        slot_preview->maybe_start_eof_fade();
    }

    // 3. Meter decay. Below -100 dBFS a peak is silence: the meter settles at 0 within about
    // two seconds of the sound's end instead of creeping towards it for a quarter of a minute,
    // so that a show at rest has nothing left to draw.
    for (const auto& m : meters) {
        if (!m) continue;
        for (auto& peak : m->peaks) {
            float v = std::bit_cast<float>(peak.load(std::memory_order_relaxed)) * 0.9f;
            if (v < kSilentPeak) v = 0.0f;
            peak.store(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed);
        }
    }

    // 4-6. Playlist advance, pre-queue and exhaustion.
    std::vector<Continuation> continuations = playlist_steps();

    // 7. Ended clips are written to the log ... The audio thread may empty a sink at any
    // moment, so which instances ended is decided once, here, for both steps.
    // An idle pass only checks: nothing is allocated or rebuilt unless an instance finished.
    auto any_finished = [](const std::vector<ActiveCart>& list) {
        return std::any_of(list.begin(), list.end(), [](const ActiveCart& c) { return c.state.is_finished(); });
    };
    bool some_finished = any_finished(cart_a);
    for (const auto& list : exclusive_carts) some_finished = some_finished || any_finished(list);
    std::vector<std::vector<bool>> finished(some_finished ? 1 + exclusive_carts.size() : 0);
    std::vector<audit::AuditLogEntry> ended;
    auto audit_finished = [&](const std::vector<ActiveCart>& list, const std::string& label, std::vector<bool>& marks) {
        marks.assign(list.size(), false);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto& c = list[i];
            if (!c.state.is_finished()) continue;
            marks[i] = true;
            if (c.end_logged) continue;  // the stop that faded it out wrote its end
            audit::AuditLogEntry e;
            e.timestamp_unix_ms = wall_ms();
            e.kind = audit::AuditEventKind::ClipStop;
            e.source = "internal";
            e.message = "clip finished";
            e.button_idx = c.button_idx;
            e.clip_ref = clip_ref_for_slot(c.button_idx);
            e.button_name = c.name;
            e.cart = label;
            if (c.button_idx < buttons.size()) e.playlist_id = buttons[c.button_idx].playlist_id;
            e.gang_names = gang_targets_for_button(buttons, c.button_idx);
            e.loop_count = c.loop_pass_count;
            e.stop_reason = "clip_end";
            ended.push_back(std::move(e));
        }
    };
    if (some_finished) {
        audit_finished(cart_a, "A", finished[0]);
        for (std::size_t r = 0; r < exclusive_carts.size(); ++r)
            if (!exclusive_carts[r].empty())
                audit_finished(exclusive_carts[r], cart_label_for_slot(true, r), finished[r + 1]);
    }
    for (auto& e : ended) append_audit(std::move(e));

    // 8. ... removed, and their slots' post-action and stop rules run once per slot.
    std::vector<std::size_t> ended_slots;
    auto remove_finished = [&](std::vector<ActiveCart>& list, const std::vector<bool>& marks) {
        if (std::find(marks.begin(), marks.end(), true) == marks.end()) return;  // the list stays as it is
        std::vector<ActiveCart> kept;
        kept.reserve(list.size());
        for (std::size_t i = 0; i < list.size(); ++i) {
            if (i < marks.size() && marks[i]) {
                ended_slots.push_back(list[i].button_idx);
            } else {
                kept.push_back(std::move(list[i]));
            }
        }
        list = std::move(kept);
    };
    if (some_finished) {
        remove_finished(cart_a, finished[0]);
        for (std::size_t r = 0; r < exclusive_carts.size(); ++r) remove_finished(exclusive_carts[r], finished[r + 1]);
    }
    std::sort(ended_slots.begin(), ended_slots.end());
    ended_slots.erase(std::unique(ended_slots.begin(), ended_slots.end()), ended_slots.end());
    for (std::size_t s : ended_slots) {
        execute_event_chain(s, button::EventSource::OnPostAction, TriggerSource::Internal, 0, std::nullopt);
        execute_event_chain(s, button::EventSource::OnStop, TriggerSource::Internal, 0, std::nullopt);
    }

    // 9. Playlists that ran dry go on with their next track on a fresh instance.
    // The track is opened without the lock and starts once it is in.
    for (auto& cont : continuations) {
        const bool wrapped = advance_playlist(cont.runtime, clock->now());
        if (!route_list(cont.route)) continue;  // the output went away under a rule
        continue_playlist(cont.slot, std::move(cont.runtime), cont.route, TriggerSource::Internal,
                          wrapped ? "playlist restarted" : "playlist next track");
    }

    // 10. Side instances that have finished.
    fading.erase(std::remove_if(fading.begin(), fading.end(), [](const PlaybackState& p) { return p.is_finished(); }),
                 fading.end());
    if (editor_preview && editor_preview->is_finished()) {
        editor_preview.reset();
        editor_preview_slot.reset();
    }
    if (slot_preview && slot_preview->is_finished()) {
        slot_preview.reset();
        slot_preview_slot.reset();
    }

    // 11. Markers and skip blocks the play position passed since the last pass.
    markers_and_skips();

    // 12. Loop passes and exits.
    manage_loop_queues();

    // 13. Timecode.
    tick_timecode();
}

std::vector<AppState::Continuation> AppState::playlist_steps() {
    const Instant now = clock->now();
    auto each = [&](auto&& fn) {
        for (auto& c : cart_a) fn(c);
        for (auto& list : exclusive_carts)
            for (auto& c : list) fn(c);
    };

    // 4. The sink moved on to the track queued behind the current one. The player counts the
    // sources it has finished, so the pass knows which track plays however far the audio
    // thread got since the last pass (it may have drained the current track, or more).
    each([&](ActiveCart& c) {
        auto* rt = playlist_runtime(c);
        if (!rt || !c.state.sink || !c.next_track_source) return;
        const std::uint64_t finished = c.state.sink->appended() - c.state.sink->len();
        if (finished < *c.next_track_source) return;
        advance_playlist(*rt, now);
        const std::size_t count = rt->play_order.size();
        if (count >= 2 && !missing_media.empty())
            for (std::size_t k = 0; k + 1 < count && missing_media.contains(rt->play_order[rt->current_index]); ++k)
                advance_playlist(*rt, now);
        rt->track_started_at = now;
        c.state.started_at = now;
        c.state.end_time = c.pending_end;
        c.pending_end.reset();
        c.state.fade_in_done = true;
        c.state.next_queued = false;
        c.next_track_source.reset();
        c.queued_sources = c.state.sink->len();
    });

    // 5. Queue the next track behind the current one, so the join is gapless. A sink the audio
    // thread has already drained gets nothing: its playlist goes on in step 9 on a fresh
    // instance, which names and plays the same track.
    each([&](ActiveCart& c) {
        auto* rt = playlist_runtime(c);
        if (!rt || !c.state.sink) return;
        const std::size_t count = rt->play_order.size();
        if (count < 2 || c.next_track_source || c.state.sink->len() == 0 ||
            rt->queued_after_index == rt->current_index)
            return;
        std::optional<std::size_t> pick;
        for (std::size_t j = 1; j <= count && !pick; ++j) {
            std::size_t pos = rt->current_index + j;
            if (pos >= count) {
                if (rt->mode == playlist::PlaylistMode::Random) break;  // never past its shuffled order
                pos %= count;
            }
            if (!missing_media.empty() && missing_media.contains(rt->play_order[pos])) continue;
            pick = pos;
        }
        if (!pick || !c.state.volume) return;
        // The track is opened and its first block read without the lock, then queued behind the
        // one that plays, under the lock, unless the instance moved on or ended meanwhile.
        const std::filesystem::path track = rt->play_order[*pick];
        const std::size_t index = rt->current_index;
        const std::weak_ptr<playback::SharedVolume> owner = c.state.volume;
        const std::string key = "queue|" +
                                std::to_string(reinterpret_cast<std::uintptr_t>(c.state.volume.get())) + "|" +
                                std::to_string(index) + "|" + track.string();
        run_file_work(key, [owner, track, index]() -> FileCommit {
            std::optional<playback::Duration> length;
            // The slot's gain is the instance's level, not a stage of its chains.
            auto chain = std::make_shared<playback::SourcePtr>(
                primed(playback::build_file_chain(track.string(), 1.0f, 1.0f, &length)));
            // The file as it is now, for the cache's row to be checked against under the lock.
            std::optional<struct stat> seen;
            if (struct stat st {}; regular_file::stat_path(track, st)) seen = st;
            return [owner, track, index, chain, length, seen](AppState& s) {
                ActiveCart* c = instance_by_volume(s, owner.lock());
                if (!c || !c->state.sink) return;
                auto* rt = playlist_runtime(*c);
                if (!rt || rt->current_index != index || c->next_track_source || c->state.sink->len() == 0 ||
                    rt->queued_after_index == rt->current_index)
                    return;
                const std::string path = track.string();
                const std::uint64_t before = c->state.sink->appended();
                std::optional<playback::Duration> d;
                if (append_chain(*c->state.sink, std::move(*chain))) d = length;
                const bool queued = c->state.sink->appended() > before;
                // The length measured when the track came in stands over the container's claim.
                if (auto it = rt->known_durations.find(track); d && it != rt->known_durations.end()) {
                    d = it->second;
                } else if (d) {
                    s.cache_duration(path, playback::duration_secs(*d));
                    rt->known_durations[track] = *d;
                } else if (!queued) {
                    // A file that is gone, or that does not decode, queued nothing: it is passed
                    // over as missing and the position left unmarked, so the next pass queues the
                    // track after it and the join stays gapless.
                    s.missing_media.insert(track);
                    return;
                } else if (auto it = rt->known_durations.find(track); it != rt->known_durations.end()) {
                    d = it->second;
                } else if (auto row = seen ? s.db.cached_duration_row(track) : std::nullopt;
                           row && row->describes(*seen)) {
                    d = playback::duration_from_secs(row->secs);
                }
                rt->queued_after_index = rt->current_index;
                c->queued_sources = c->state.sink->len();
                if (queued) c->next_track_source = before;
                if (d && queued) {
                    c->pending_end = *d;
                    c->state.next_queued = true;
                }
            };
        });
    });

    // 6. Playlists whose player ran dry (without a completed fade-out) go on in step 9. A
    // track that reached its known end counts as run dry too: the pass usually sees the end
    // before the audio thread has drained the last frames, and the playlist must go on.
    std::vector<Continuation> out;
    auto collect = [&](std::vector<ActiveCart>& list) {
        for (auto& c : list) {
            const auto* rt = playlist_runtime(c);
            if (!rt || !c.state.sink || c.state.stopped || c.state.paused) continue;
            if (!c.state.sink->empty() && !c.state.is_finished()) continue;
            out.push_back(Continuation{*rt, c.button_idx, c.output_idx});
        }
    };
    collect(cart_a);
    for (auto& list : exclusive_carts) collect(list);
    return out;
}

void AppState::markers_and_skips() {
    struct MarkerEvent {
        std::size_t slot;
        std::string marker_id;
    };
    struct Jump {
        std::size_t slot;
        float target;
    };
    std::vector<MarkerEvent> events;
    std::vector<Jump> jumps;
    auto scan = [&](std::vector<ActiveCart>& list) {
        for (auto& c : list) {
            auto& st = c.state;
            const float p = st.elapsed_secs();
            const std::optional<float> q = st.last_marker_secs;
            st.last_marker_secs = p;
            if (!q || !(*q < p) || c.button_idx >= buttons.size() || !buttons[c.button_idx].editor_metadata) continue;
            const auto& ed = *buttons[c.button_idx].editor_metadata;
            for (const auto& m : ed.markers)
                if (*q < m.position_secs && m.position_secs <= p) events.push_back({c.button_idx, m.id});
            for (const auto& sb : ed.skip_blocks) {
                if (!(sb.start_secs < sb.end_secs) || !(*q < sb.start_secs && sb.start_secs <= p)) continue;
                float target = sb.end_secs;
                if (sb.jump_marker_id)
                    for (const auto& m : ed.markers)
                        if (m.id == *sb.jump_marker_id) {
                            target = m.position_secs;
                            break;
                        }
                jumps.push_back({c.button_idx, std::max(target, 0.0f)});
            }
        }
    };
    scan(cart_a);
    for (auto& list : exclusive_carts) scan(list);
    for (const auto& ev : events)
        execute_event_chain(ev.slot, button::EventSource::OnMarker, TriggerSource::Internal, 0, ev.marker_id);
    for (const auto& j : jumps) jump_button_to_secs(j.slot, j.target);
}

}  // namespace quibex_core::state
