/*
 * Turns clock readings into the position, remaining time and gain of one playing instance.
 * Position is the wall time since started_at times the speed; pausing freezes it in
 * paused_at_secs, and resuming shifts started_at so the same formula holds again. The shared
 * volume receives the product of level and fade_factor. Fades and ramps advance only when
 * update_fade is called, and a fade-out that completes there stops the sink and sets the flag that
 * is_finished reports.
 */
#include "quibex_core/playback/playback_state.hpp"

#include <cmath>

namespace quibex_core::playback {

namespace {
uint64_t ms_since(Instant now, Instant t) {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since(now, t)).count());
}
}  // namespace

uint64_t saturating_ms(double ms) {
    // Written as a negation so that NaN, which fails every comparison, ends here too.
    if (!(ms > 0.0)) return 0;
    // The bound is 2^64; converting a double that large to uint64_t would be undefined.
    if (ms >= 1.8446744073709552e19) return UINT64_MAX;
    return static_cast<uint64_t>(ms);
}

PlaybackState PlaybackState::new_with_timeline(SinkPtr sink, std::optional<Duration> end_time, bool looping,
                                               float fade_in_secs, float fade_out_secs, float start_offset_secs,
                                               float loop_len_secs, SharedVolumePtr volume) {
    PlaybackState s;
    s.fade_in_ms = saturating_ms(static_cast<double>(fade_in_secs * 1000.0f));
    s.fade_factor = s.fade_in_ms == 0 ? 1.0f : 0.0f;
    s.volume = std::move(volume);
    // level is still 1 here, so the fade factor alone is the whole product. With a fade-in the
    // volume starts at 0 until update_fade raises it.
    s.write_volume(s.fade_factor);
    s.sink = std::move(sink);
    s.started_at = PlaybackClock::now();
    s.end_time = end_time;
    s.start_offset_secs = start_offset_secs;
    s.fade_out_secs = fade_out_secs;
    if (looping) {
        s.loop_len_secs = loop_len_secs;
        s.loop_intro_secs = 0.0f;
        s.loop_start_secs = start_offset_secs;
    }
    s.fade_in_done = s.fade_in_ms == 0;
    return s;
}

// std::max would return a NaN first argument unchanged, hence the separate test. The 0.01 floor
// keeps the divisions by speed finite.
float PlaybackState::eff_speed() const { return std::isnan(speed) ? 0.01f : std::max(speed, 0.01f); }

float PlaybackState::wall() const { return duration_secs_f32(since(PlaybackClock::now(), started_at)); }

// Media seconds since the start offset, not wrapped at loop ends while running. While paused they
// come from the position pause_now saved, which is already wrapped.
float PlaybackState::played() const {
    if (paused) return std::max(paused_at_secs - start_offset_secs, 0.0f);
    return eff_speed() * wall();
}

float PlaybackState::elapsed_secs() const {
    if (paused) return paused_at_secs;
    const float e = eff_speed() * wall();
    // With offset 10, no intro and a loop of 4, 9 s played gives 10 + fmod(9, 4) = 11.
    if (loop_len_secs && *loop_len_secs > 0.0f) {
        const float L = *loop_len_secs;
        const float base = loop_start_secs ? *loop_start_secs : start_offset_secs;
        // The intro plays once, counted from the start offset; only the time after it wraps, from
        // the loop start.
        if (loop_intro_secs) {
            const float i = std::max(*loop_intro_secs, 0.0f);
            if (e < i) return e + start_offset_secs;
            return std::fmod(e - i, L) + base;
        }
        return std::fmod(e, L) + base;
    }
    return e + start_offset_secs;
}

float PlaybackState::media_elapsed_secs() const { return played(); }

std::optional<Duration> PlaybackState::time_remaining() const {
    if (!end_time) return std::nullopt;
    const float p = std::max(elapsed_secs() - start_offset_secs, 0.0f);
    const Duration pd = duration_from_secs(p);
    if (pd >= *end_time) return std::nullopt;
    // Media time becomes real time: 10 s long with 4 s played at speed 2 leaves 3 s.
    return duration_from_secs(duration_secs(*end_time - pd) / static_cast<double>(eff_speed()));
}

bool PlaybackState::is_finished() const {
    // A stop that has run its course ends the instance, paused or not.
    if (stopped) return true;
    if (paused) return false;
    if (loop_len_secs) return false;
    if (sink && sink->empty()) return true;
    if (!end_time) return false;
    // With a follower queued the clock no longer ends the instance; only a drained sink or a
    // completed stop does.
    if (next_queued) return false;
    return duration_from_secs(eff_speed() * wall()) >= *end_time;
}

void PlaybackState::update_fade() {
    const Instant now = PlaybackClock::now();
    // A fade-out takes precedence: fade-in and level ramp stand still while it runs.
    if (fade_out_started_at) {
        const uint64_t t = ms_since(now, *fade_out_started_at);
        if (t >= fade_out_ms) {
            fade_factor = 0.0f;
            write_volume(0.0f);
            if (sink) sink->stop();
            fade_out_started_at.reset();
            stopped = true;
            return;
        }
        fade_factor = fade_out_from * (1.0f - static_cast<float>(t) / static_cast<float>(fade_out_ms));
        write_volume(fade_factor * level);
        return;
    }
    if (fade_in_ms != 0 && !fade_in_done) {
        const uint64_t t = ms_since(now, started_at);
        if (t >= fade_in_ms) {
            fade_factor = 1.0f;
            write_volume(level);
            fade_in_done = true;
        } else {
            fade_factor = static_cast<float>(t) / static_cast<float>(fade_in_ms);
            write_volume(fade_factor * level);
        }
    }
    // Comes after the fade-in step, so this last write combines the new level with the new fade
    // factor. Halfway from 1.0 to 0.4 the level is 0.7.
    if (ramp_started_at) {
        const uint64_t t = ms_since(now, *ramp_started_at);
        if (t >= ramp_ms) {
            ramp_started_at.reset();
            level = ramp_to;
        } else {
            level = ramp_from + (ramp_to - ramp_from) * static_cast<float>(t) / static_cast<float>(ramp_ms);
        }
        write_volume(level * fade_factor);
    }
}

void PlaybackState::start_fade_out(float secs) {
    const Instant now = PlaybackClock::now();
    const uint64_t ms = saturating_ms(std::max(static_cast<double>(secs) * 1000.0, 100.0));
    if (fade_out_started_at) {
        // A stop of an instance already fading out never holds its sound longer: the running
        // fade stays when it ends first (stops that come again and again, as every project
        // switch stops everything, would otherwise start it anew each time and never end it);
        // a shorter one takes over from the level reached.
        const uint64_t t = ms_since(now, *fade_out_started_at);
        // Testing t first keeps the unsigned subtraction from wrapping. With 500 ms left, a
        // request for 1000 ms is dropped and one for 100 ms takes over.
        if (t >= fade_out_ms || fade_out_ms - t <= ms) return;
        fade_factor = fade_out_from * (1.0f - static_cast<float>(t) / static_cast<float>(fade_out_ms));
    }
    fade_out_started_at = now;
    fade_out_ms = ms;
    fade_out_from = fade_factor;
}

void PlaybackState::maybe_start_eof_fade() {
    if (eof_fade_started || fade_out_started_at || !(fade_out_secs > 0.0f) || loop_len_secs || next_queued ||
        !end_time)
        return;
    const Duration a = duration_from_secs(played());
    // The fade lasts real seconds, so it covers more media at higher speed: 2 s at speed 1.5 must
    // begin 3 media seconds before the end.
    const Duration b = duration_from_secs(eff_speed() * fade_out_secs);
    if (a + b >= *end_time) {
        start_fade_out(fade_out_secs);
        eof_fade_started = true;
    }
}

std::optional<float> PlaybackState::media_seconds_to_loop_boundary() const {
    if (!loop_len_secs) return std::nullopt;
    const float L = *loop_len_secs;
    if (L <= 0.0f) return 0.0f;
    const float i = loop_intro_secs ? std::max(*loop_intro_secs, 0.0f) : 0.0f;
    const float p = played();
    if (p < i) return std::nullopt;
    const float r = std::fmod(p - i, L);
    // The second fmod turns a full L into 0 exactly on the boundary. With a loop of 4 and 9 s
    // played, r is 1 and 3 s are left.
    float left = std::fmod(L - r, L);
    if (left < 0.005f) left = 0.0f;
    return left;
}

std::optional<float> PlaybackState::seconds_to_loop_boundary() const {
    auto left = media_seconds_to_loop_boundary();
    if (!left) return std::nullopt;
    return *left / eff_speed();
}

// Moves started_at back by the real time the played media took: paused at 16 with offset 10 and
// speed 2 gives 3 s. The sink is not touched here.
void PlaybackState::resume_from_pause() {
    if (!paused) return;
    paused = false;
    float diff = paused_at_secs - start_offset_secs;
    if (std::isnan(diff)) diff = 0.0f;
    const float sp = std::isnan(speed) ? 0.01f : eff_speed();
    const float w = std::max(diff, 0.0f) / sp;
    started_at = PlaybackClock::now() - duration_from_secs(w);
}

void PlaybackState::pause_now() {
    // Must be read before paused is set, since elapsed_secs then returns paused_at_secs itself.
    paused_at_secs = std::max(elapsed_secs(), 0.0f);
    if (sink) sink->pause();
    paused = true;
}

void PlaybackState::set_level_now(float new_level) {
    level = new_level;
    write_volume(level * fade_factor);
}

void PlaybackState::ramp_level_to(float new_level) {
    if (!volume) {
        level = new_level;
        return;
    }
    ramp_started_at = PlaybackClock::now();
    ramp_ms = 300;
    // Starts from the level reached so far, so a ramp replacing a running one does not jump back.
    ramp_from = level;
    ramp_to = new_level;
}

}  // namespace quibex_core::playback
