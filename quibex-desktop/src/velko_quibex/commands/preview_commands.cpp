// The clip editor preview commands that start, stop and audition; the status,
// draft and stop commands live beside the other status getters (settings_commands.cpp).
#include <cmath>

#include "velko_quibex/commands/commands.hpp"

namespace velko_quibex::commands {

namespace qb = quibex_core::button;

namespace {
void drop_preview(AppState& s) {
    if (s.editor_preview && s.editor_preview->sink) s.editor_preview->sink->stop();
    s.editor_preview.reset();
    s.editor_preview_slot.reset();
}
}  // namespace

void set_editor_preview_playing(const StateHandle& h, std::size_t slot, bool playing) {
    auto g = h.lock();
    AppState& s = *g;
    if (s.editor_preview_slot == slot && s.editor_preview) {
        // Asked to play a finished preview, or to stop an unfinished one.
        if (playing == s.editor_preview->is_finished()) s.play_or_stop_editor_preview(slot);
        return;
    }
    if (playing) s.play_or_stop_editor_preview(slot);
}

void play_editor_preview_boundary(const StateHandle& h, std::size_t slot, float lead_in_start, float boundary,
                                  float jump_target, float lead_out_end, PreviewBoundaryKind kind) {
    auto g = h.lock();
    AppState& s = *g;
    const auto kind_code = static_cast<std::uint8_t>(kind);
    // The same audition asked for again while it plays: it stops (the times are not compared).
    if (s.editor_preview_slot == slot && s.editor_preview && !s.editor_preview->is_finished() &&
        s.editor_preview_audition_slot == slot && s.editor_preview_boundary == kind_code) {
        drop_preview(s);
        s.editor_preview_audition.reset();
        s.editor_preview_audition_slot.reset();
        s.editor_preview_boundary = 2;
        return;
    }
    drop_preview(s);
    s.editor_preview_audition = AppState::Audition{true, {lead_in_start, boundary, jump_target, lead_out_end}};
    s.editor_preview_audition_slot = slot;
    s.editor_preview_boundary = kind_code;
    s.editor_preview_start_secs = lead_in_start;
    s.play_or_stop_editor_preview(slot);
}

void sync_editor_marker(std::vector<qb::PlaybackMarker>& markers, qb::MarkerKind kind, const std::string& id,
                        const std::string& label, std::optional<float> time_secs) {
    std::erase_if(markers, [kind](const qb::PlaybackMarker& m) { return m.kind == kind; });
    // A time that is not a finite number is no time (no record holds a non-finite float).
    if (!time_secs || !std::isfinite(*time_secs)) return;
    qb::PlaybackMarker m;
    m.id = id;
    m.kind = kind;
    m.position_secs = *time_secs;
    m.label = label;
    markers.push_back(std::move(m));
}

}  // namespace velko_quibex::commands
