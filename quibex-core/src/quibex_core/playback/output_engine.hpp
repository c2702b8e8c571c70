#pragma once

// What the show state holds of the audio engine: the device host, the main mix and output
// streams, the multi-channel groups and routes, one meter per output, and the three single
// instances (test tone or bark, clip-editor preview, Shift-click preview) with the operations
// that start and stop them. The show state owns one of these and calls it under its lock.

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "quibex_core/audio_backend/host.hpp"
#include "quibex_core/audio_backend/multichannel.hpp"
#include "quibex_core/audio_backend/output_stream.hpp"
#include "quibex_core/button/sound_button.hpp"
#include "quibex_core/loop_buffer.hpp"
#include "quibex_core/playback/playback_state.hpp"
#include "quibex_core/playlist.hpp"

namespace quibex_core::playback {

// Services of the show state the previews call back into.
struct PreviewServices {
    // AppState::ensure_loop_xfade_buffer: slot index, loop block, file path.
    std::function<std::optional<loop_buffer::LoopBuffer>(size_t, const button::LoopBlock&, const std::string&)>
        ensure_loop_xfade_buffer;
    // AppDatabase::set_cached_duration: file path and length in seconds.
    std::function<void(const std::string&, double)> set_cached_duration;
};

struct OutputEngine {
    std::shared_ptr<audio_backend::AudioHost> host;

    audio_backend::OutputStreamPtr main_stream;
    std::vector<audio_backend::OutputStreamPtr> cart_streams;
    std::vector<audio_backend::multichannel::MultiChannelStreamGroup> multichannel_groups;
    std::vector<audio_backend::multichannel::Route> cart_mc_routes;
    std::vector<SharedMeter> meters;

    std::optional<PlaybackState> test_tone;
    std::optional<size_t> test_tone_output;

    std::optional<PlaybackState> editor_preview;
    std::optional<size_t> editor_preview_button;
    std::optional<button::ClipPlaybackEditor> editor_preview_draft;
    std::optional<size_t> editor_preview_draft_button;
    std::optional<float> editor_preview_start_secs;
    std::optional<size_t> editor_preview_boundary_button;
    bool editor_preview_boundary_active = false;
    std::array<float, 4> editor_preview_boundary_secs{};
    std::optional<uint8_t> editor_preview_boundary_kind;

    std::optional<PlaybackState> slot_preview;
    std::optional<size_t> slot_preview_button;

    // One zeroed meter per output.
    void create_meters(size_t outputs);
    // The main mix: the named device when one is selected and opens, else the default device.
    // The new stream is opened before the old one is released.
    void open_main_stream(const std::optional<std::string>& selected_device_name, uint32_t audio_buffer_ms);
    // Per-output streams ("device_per_output"); every entry empty in "multi_channel".
    void open_cart_streams(bool use_multichannel, std::vector<std::optional<std::string>> cart_device_names,
                           size_t output_count, uint32_t audio_buffer_ms);
    void rebuild_multichannel_streams(const audio_backend::multichannel::MultiChannelRouting& routing);
    // The mixer an output plays on: its multi-channel slot, else its own stream, else the main
    // mix (absent output = main mix). Null when none; `valid` false for a route whose slot is
    // outside its group (no fall-back then).
    const Mixer* mixer_for_output(std::optional<size_t> output) const;

    void play_test_tone(std::optional<size_t> output);
    void stop_test_tone();
    // The tone's road for any embedded sound (the bark uses it with its own name).
    void play_embedded_sound(std::span<const uint8_t> bytes, const std::string& file_name,
                             const std::string& what, std::optional<size_t> output);

    void play_or_stop_editor_preview(size_t b, std::vector<button::SoundButton>& slots,
                                     const PreviewServices& services);
    void play_or_stop_slot_preview(size_t b, std::vector<button::SoundButton>& slots,
                                   const std::vector<playlist::PlaylistData>& playlists, float master_volume,
                                   const PreviewServices& services);

    // Closing: pause and release every group in order, then the main and output streams.
    void finalize();
};

// A preview read from its file without the show's lock: what it needs, copied from the show,
// and what it gave (its player silent until the caller plays it).
struct EditorPreviewPlan {
    std::string path;
    std::optional<button::ClipPlaybackEditor> editor;  // the draft or the stored editing data
    std::optional<loop_buffer::LoopBuffer> loop_buffer;  // the first loop's crossfaded buffer
    std::optional<Mixer> mixer;                         // the main mix
    std::optional<Duration> slot_duration;
    float gain = 1.0f;
    std::optional<float> start_secs;
    bool boundary = false;  // an armed boundary audition of the slot
    std::array<float, 4> boundary_secs{};
};
struct SlotPreviewPlan {
    std::string path;
    std::optional<button::ClipPlaybackEditor> editor;
    std::optional<Mixer> mixer;
    std::optional<Duration> slot_duration;
    float gain = 1.0f;
    float fade_in_secs = 0.0f;
    float fade_out_secs = 0.0f;
};
struct PreparedPreview {
    std::optional<PlaybackState> state;
    std::optional<double> duration;  // the file's length (or the slot's), for the caches
};
// The loop block the editor preview loops in.
std::optional<button::LoopBlock> editor_preview_loop_block(const std::optional<button::ClipPlaybackEditor>& editor);
PreparedPreview build_editor_preview(const EditorPreviewPlan& plan);
// The file a slot's preview plays (a playlist's first track) with the slot's values; none for
// a slot without one.
std::optional<SlotPreviewPlan> plan_slot_preview(const button::SoundButton& slot,
                                                 const std::vector<playlist::PlaylistData>& playlists);
PreparedPreview build_slot_preview(const SlotPreviewPlan& plan);
// Plays a prepared slot preview at the master volume.
void start_slot_preview(PlaybackState& state, float master_volume);

// A path in double quotes with quotes and control characters escaped.
std::string quoted_path(const std::string& path);

}  // namespace quibex_core::playback
