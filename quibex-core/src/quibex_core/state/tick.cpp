// The engine pass as far as firing and stopping need it: recording completion, fades, meter
// decay, ends of clips with their audit entries and end rules, and the clean-up of side
// instances. Playlists, markers and skips, loop passes and timecode cues hook in at their
// places through playlist_step, loop_step and timecode_step until their engines land.

#include <algorithm>
#include <bit>
#include <cstring>

#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/diagnostics.hpp"

namespace quibex_core::state {

void AppState::tick_playback() {
    // 1. Recording completion.
    if (recorder) {
        RecorderHandle handle = std::move(*recorder);
        recorder.reset();
        RecorderStatus status = handle.take_status();
        switch (status.kind) {
            case RecorderStatus::Kind::Finished: {
                handle.join();
                recording_target_slot.reset();
                log_line("[quibex-rec] Recording finished, loading into slot " + std::to_string(handle.target_slot));
                load_file_into_button(handle.target_slot, status.value);
                save_session();
                break;
            }
            case RecorderStatus::Kind::Failed:
                handle.join();
                recording_target_slot.reset();
                if (status.value != "cancelled") {
                    log_line("[quibex-rec] Recording failed: " + status.value);
                    recording_error = status.value;
                }
                break;
            case RecorderStatus::Kind::None:
                recorder = std::move(handle);
                break;
        }
    }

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

    // 3. Meter decay.
    for (const auto& m : meters) {
        if (!m) continue;
        for (auto& peak : m->peaks) {
            const float v = std::bit_cast<float>(peak.load(std::memory_order_relaxed)) * 0.9f;
            peak.store(std::bit_cast<std::uint32_t>(v), std::memory_order_relaxed);
        }
    }

    // 4-6. Playlist advance, pre-queue and exhaustion.
    if (playlist_step) playlist_step(*this);

    // 7. Ended clips are written to the log ... The audio thread may empty a sink at any
    // moment, so which instances ended is decided once, here, for both steps.
    std::vector<std::vector<bool>> finished(1 + exclusive_carts.size());
    std::vector<audit::AuditLogEntry> ended;
    auto audit_finished = [&](const std::vector<ActiveCart>& list, const std::string& label, std::vector<bool>& marks) {
        marks.assign(list.size(), false);
        for (std::size_t i = 0; i < list.size(); ++i) {
            const auto& c = list[i];
            if (!c.state.is_finished()) continue;
            marks[i] = true;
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
    audit_finished(cart_a, "A", finished[0]);
    for (std::size_t r = 0; r < exclusive_carts.size(); ++r)
        audit_finished(exclusive_carts[r], cart_label_for_slot(true, r), finished[r + 1]);
    for (auto& e : ended) append_audit(std::move(e));

    // 8. ... removed, and their slots' post-action and stop rules run once per slot.
    std::vector<std::size_t> ended_slots;
    auto remove_finished = [&](std::vector<ActiveCart>& list, const std::vector<bool>& marks) {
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
    remove_finished(cart_a, finished[0]);
    for (std::size_t r = 0; r < exclusive_carts.size(); ++r) remove_finished(exclusive_carts[r], finished[r + 1]);
    std::sort(ended_slots.begin(), ended_slots.end());
    ended_slots.erase(std::unique(ended_slots.begin(), ended_slots.end()), ended_slots.end());
    for (std::size_t s : ended_slots) {
        execute_event_chain(s, button::EventSource::OnPostAction, TriggerSource::Internal, 0, std::nullopt);
        execute_event_chain(s, button::EventSource::OnStop, TriggerSource::Internal, 0, std::nullopt);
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

    // 12. Loop passes and exits.
    if (loop_step) loop_step(*this);

    // 13. Timecode.
    tick_timecode();
}

void AppState::tick_timecode() {
    if (timecode_step) {
        timecode_step(*this);
        return;
    }
    // The wall clock alone, offset applied, until the external-time engine lands.
    const LocalTimeOfDay t = clock->local_time_of_day();
    const std::int64_t base = static_cast<std::int64_t>(t.hours) * 360'000 + static_cast<std::int64_t>(t.minutes) * 6'000 +
                              static_cast<std::int64_t>(t.seconds) * 100 + t.nanoseconds / 10'000'000;
    constexpr std::int64_t kDay = 8'640'000;
    std::int64_t v = (base + timecode_offset_hundredths) % kDay;
    if (v < 0) v += kDay;
    timecode_hundredths = static_cast<std::uint64_t>(v);
}

}  // namespace quibex_core::state
