// The two previews of a slot on the main mix: the clip editor's and the grid's (Shift-click).
// Each starts in three steps, as a clip does: decided under the lock, its file opened and its
// player filled without it, and taken in under the lock again unless another press or a stop
// called it off meanwhile.

#include "quibex_core/playback/output_engine.hpp"
#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/diagnostics.hpp"

namespace quibex_core::state {

namespace {

// The length a preview read from the file goes into the cache, and into the slot while it
// still holds that file as its own (a playlist slot shows its playlist's running time).
void learn_preview_length(AppState& s, std::size_t slot, const std::string& path, std::optional<double> secs) {
    if (!secs) return;
    s.cache_duration(path, *secs);
    if (slot < s.buttons.size() && !s.buttons[slot].playlist_id && s.buttons[slot].file_path &&
        s.buttons[slot].file_path->string() == path)
        s.buttons[slot].duration = playback::duration_from_secs(*secs);
}

// Whether the main mix is still the one the preview was built on.
bool same_main_mix(const AppState& s, const std::optional<playback::Mixer>& mixer) {
    return mixer && s.main_stream && *s.main_stream && (*s.main_stream)->mixer() == *mixer;
}

}  // namespace

void AppState::play_or_stop_editor_preview(std::size_t slot) {
    if (slot >= buttons.size()) return;
    if (editor_preview_slot == slot && editor_preview && !editor_preview->is_finished()) {
        editor_preview->sink->stop();
        editor_preview.reset();
        editor_preview_slot.reset();
        return;
    }
    // A second press while the preview still opens its file stops it too.
    const bool opening_here = editor_preview_pending_ != 0 && editor_preview_pending_slot_ == slot;
    editor_preview_pending_ = 0;
    if (opening_here) return;
    if (editor_preview) {
        editor_preview->sink->stop();
        editor_preview.reset();
    }
    editor_preview_slot.reset();

    const auto& b = buttons[slot];
    if (!b.file_path) return;
    playback::EditorPreviewPlan plan;
    plan.path = b.file_path->string();
    if (editor_preview_draft_slot == slot && editor_preview_draft) plan.editor = editor_preview_draft;
    else if (b.editor_metadata) plan.editor = b.editor_metadata;
    const std::optional<button::LoopBlock> block = playback::editor_preview_loop_block(plan.editor);
    const LoopXfadeBufferPtr cached = block ? cached_loop_xfade_buffer(slot, *block, plan.path) : nullptr;
    if (!main_stream || !*main_stream) return;
    plan.mixer = (*main_stream)->mixer();
    plan.slot_duration = b.duration;
    plan.gain = b.gain;
    plan.start_secs = editor_preview_start_secs;
    plan.boundary = editor_preview_audition_slot == slot && editor_preview_audition && editor_preview_audition->active;
    if (editor_preview_audition) plan.boundary_secs = editor_preview_audition->ranges;

    const std::uint64_t token = ++next_start_token_;
    editor_preview_pending_ = token;
    editor_preview_pending_slot_ = slot;
    run_file_work("editor-preview|" + std::to_string(token), [plan, block, cached, slot, token]() -> FileCommit {
        auto p = plan;
        LoopXfadeBufferPtr built;
        std::string failure;
        float crossfade = 0.0f;
        if (block) {
            LoopXfadeBufferPtr buffer = cached;
            if (const auto x = loop_crossfade_secs(*block); !buffer && x) {
                crossfade = *x;
                buffer = built = build_loop_xfade_buffer(p.path, *block, *x, &failure);
            }
            if (buffer) p.loop_buffer = buffer->as_loop_buffer();
        }
        auto prepared = std::make_shared<playback::PreparedPreview>(playback::build_editor_preview(p));
        return [p, block, built, failure, crossfade, slot, token, prepared](AppState& s) {
            if (built) s.store_loop_xfade_buffer(slot, *block, p.path, built, crossfade);
            else if (!failure.empty()) log_line(failure);
            learn_preview_length(s, slot, p.path, prepared->duration);
            if (s.editor_preview_pending_ != token) return;  // called off
            s.editor_preview_pending_ = 0;
            if (!prepared->state || !same_main_mix(s, p.mixer)) return;
            prepared->state->started_at = playback::PlaybackClock::now();
            prepared->state->sink->play();
            s.editor_preview = std::move(prepared->state);
            s.editor_preview_slot = slot;
        };
    });
}

void AppState::play_or_stop_slot_preview(std::size_t slot) {
    if (slot >= buttons.size()) return;
    const auto& b = buttons[slot];
    if (b.button_function != button::ButtonFunction::Clip) return;
    if (!b.file_path && !b.playlist_id) return;

    std::optional<PlaybackState> taken = std::move(slot_preview);
    slot_preview.reset();
    if (taken && taken->sink) taken->sink->stop();
    // A press of the slot that previews, or whose preview still opens its file, stops it.
    const bool same = slot_preview_slot == slot || (slot_preview_pending_ != 0 && slot_preview_pending_slot_ == slot);
    taken.reset();
    slot_preview_slot.reset();
    slot_preview_pending_ = 0;
    if (same) return;

    if (!main_stream || !*main_stream) return;
    auto plan = playback::plan_slot_preview(b, playlists);
    if (!plan) return;
    plan->mixer = (*main_stream)->mixer();
    const std::uint64_t token = ++next_start_token_;
    slot_preview_pending_ = token;
    slot_preview_pending_slot_ = slot;
    run_file_work("slot-preview|" + std::to_string(token), [plan = *plan, slot, token]() -> FileCommit {
        auto prepared = std::make_shared<playback::PreparedPreview>(playback::build_slot_preview(plan));
        return [plan, slot, token, prepared](AppState& s) {
            learn_preview_length(s, slot, plan.path, prepared->duration);
            if (s.slot_preview_pending_ != token) return;  // called off
            s.slot_preview_pending_ = 0;
            if (!prepared->state || !same_main_mix(s, plan.mixer)) return;
            playback::start_slot_preview(*prepared->state, s.master_volume);
            s.slot_preview = std::move(prepared->state);
            s.slot_preview_slot = slot;
        };
    });
}

}  // namespace quibex_core::state
