#pragma once

// One playing clip instance on an output, as the show engine keeps it.

#include <any>
#include <optional>
#include <string>

#include "quibex_core/playback/playback_state.hpp"

namespace quibex_core::playback {

struct ActiveCart {
    size_t button_idx = 0;
    size_t output_idx = 0;
    std::string name;
    PlaybackState state;
    // The playlist's run-time order and position; its record belongs to the project model.
    std::optional<std::any> playlist;
    std::optional<Duration> pending_end;
    size_t queued_sources = 1;
    // A playlist's next track queued behind the current one: the sink's number (AudioSink::
    // appended before it was appended) of its first source. The current track has ended once
    // that many sources have finished.
    std::optional<uint64_t> next_track_source;
    std::optional<std::string> loop_block_id;
    uint32_t loop_pass_count = 0;
    bool exiting_loop = false;
    bool loop_exit_armed = false;
    std::optional<float> out_point_secs;
    float fade_out_secs = 0.0f;
    // Its end is in the playback log already: a stop that lets it fade out where it stands
    // wrote it, so neither a later stop nor the engine pass that removes it writes another.
    bool end_logged = false;

    ActiveCart() = default;
    ActiveCart(ActiveCart&&) = default;
    ActiveCart& operator=(ActiveCart&&) = default;
    // Released in the order name, state, playlist, loop block id.
    ~ActiveCart() {
        name.clear();
        name.shrink_to_fit();
        state = PlaybackState{};
        playlist.reset();
        loop_block_id.reset();
    }

    // Counts one more loop pass, saturating.
    void count_loop_pass() {
        if (loop_pass_count != UINT32_MAX) ++loop_pass_count;
    }
};

}  // namespace quibex_core::playback
