#pragma once

// The timing, fades and level of one playing instance. Everything is derived from the
// monotonic clock at the moment of a call; the audio thread sees only the shared volume.

#include <optional>
#include <string>

#include "quibex_core/playback/meter.hpp"
#include "quibex_core/playback/sink.hpp"

namespace quibex_core::playback {

struct PlaybackState {
    std::optional<float> loop_len_secs;
    std::optional<float> loop_intro_secs;
    std::optional<float> loop_start_secs;
    std::optional<float> last_marker_secs;
    Instant started_at{};
    std::optional<Duration> end_time;
    std::optional<Instant> fade_out_started_at;
    uint64_t fade_out_ms = 0;
    float fade_out_from = 0.0f;
    std::optional<Instant> ramp_started_at;
    uint64_t ramp_ms = 0;
    float ramp_from = 0.0f;
    float ramp_to = 0.0f;
    SinkPtr sink;
    SharedVolumePtr volume;
    uint64_t fade_in_ms = 0;
    float start_offset_secs = 0.0f;
    float fade_out_secs = 0.0f;
    float fade_factor = 1.0f;
    float paused_at_secs = 0.0f;
    float level = 1.0f;
    float speed = 1.0f;
    bool fade_in_done = true;
    bool eof_fade_started = false;
    bool stopped = false;
    bool next_queued = false;
    bool paused = false;

    PlaybackState() = default;
    PlaybackState(PlaybackState&&) = default;
    PlaybackState& operator=(PlaybackState&&) = default;
    // The sink is released before the volume share.
    ~PlaybackState() { sink.reset(); }

    static PlaybackState new_with_timeline(SinkPtr sink, std::optional<Duration> end_time, bool looping,
                                           float fade_in_secs, float fade_out_secs, float start_offset_secs,
                                           float loop_len_secs, SharedVolumePtr volume);

    float elapsed_secs() const;
    float media_elapsed_secs() const;
    std::optional<Duration> time_remaining() const;
    bool is_finished() const;
    void update_fade();
    void maybe_start_eof_fade();
    // Starts a fade-out of `secs` (at least 100 ms) from the current fade factor.
    void start_fade_out(float secs);
    std::optional<float> seconds_to_loop_boundary() const;
    std::optional<float> media_seconds_to_loop_boundary() const;
    void resume_from_pause();
    // Holders' changes, kept here so the volume invariant holds.
    void pause_now();
    void set_level_now(float new_level);
    void ramp_level_to(float new_level);

private:
    float eff_speed() const;
    float wall() const;
    float played() const;
    void write_volume(float v) const {
        if (volume) volume->store(v);
    }
};

// Saturating conversion of milliseconds as a float to unsigned 64-bit (NaN and negative give 0).
uint64_t saturating_ms(double ms);

}  // namespace quibex_core::playback
