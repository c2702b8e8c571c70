// The clip-editor preview of the show state: the audio engine's preview operation
// (OutputEngine::play_or_stop_editor_preview) run on the state's own fields. The
// state keeps its main stream and preview fields itself, so the operation borrows them for
// the call and hands them back, whatever happens inside.

#include "quibex_core/playback/output_engine.hpp"
#include "quibex_core/state/app_state.hpp"

namespace quibex_core::state {

void AppState::play_or_stop_editor_preview(std::size_t slot) {
    if (slot >= buttons.size()) return;

    playback::OutputEngine engine;
    engine.host = host;
    const bool had_stream = main_stream.has_value();
    if (had_stream) engine.main_stream = std::move(*main_stream);
    engine.editor_preview = std::move(editor_preview);
    editor_preview.reset();
    engine.editor_preview_button = editor_preview_slot;
    engine.editor_preview_draft = std::move(editor_preview_draft);
    editor_preview_draft.reset();
    engine.editor_preview_draft_button = editor_preview_draft_slot;
    engine.editor_preview_start_secs = editor_preview_start_secs;
    engine.editor_preview_boundary_button = editor_preview_audition_slot;
    engine.editor_preview_boundary_active = editor_preview_audition && editor_preview_audition->active;
    if (editor_preview_audition) engine.editor_preview_boundary_secs = editor_preview_audition->ranges;
    if (editor_preview_boundary < 2) engine.editor_preview_boundary_kind = editor_preview_boundary;

    // Whatever the operation does, the stream, the draft and the instance come back.
    struct GiveBack {
        AppState& s;
        playback::OutputEngine& e;
        bool had_stream;
        ~GiveBack() {
            if (had_stream) s.main_stream = std::move(e.main_stream);
            s.editor_preview_draft = std::move(e.editor_preview_draft);
            s.editor_preview = std::move(e.editor_preview);
            s.editor_preview_slot = e.editor_preview_button;
        }
    } give_back{*this, engine, had_stream};

    playback::PreviewServices services;
    services.ensure_loop_xfade_buffer = [this](std::size_t b, const button::LoopBlock& block,
                                               const std::string& path) -> std::optional<loop_buffer::LoopBuffer> {
        if (auto buffer = ensure_loop_xfade_buffer(b, block, path)) return buffer->as_loop_buffer();
        return std::nullopt;
    };
    services.set_cached_duration = [this](const std::string& path, double secs) { db.set_cached_duration(path, secs); };
    engine.play_or_stop_editor_preview(slot, buttons, services);
}

}  // namespace quibex_core::state
