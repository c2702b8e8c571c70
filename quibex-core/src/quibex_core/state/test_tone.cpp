// The line-up tone on an output's mixer. The tone slot is shared with the command layer's
// bark, so stopping here ends either; a new start always ends the old one first, before
// anything can fail.

#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/playback/sink.hpp"
#include "quibex_core/playback/test_tone.hpp"
#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/diagnostics.hpp"

namespace quibex_core::state {

void AppState::stop_test_tone() {
    if (test_tone) {
        if (test_tone->sink) test_tone->sink->stop();
        test_tone.reset();
    }
    test_tone_output.reset();
}

void AppState::play_test_tone(std::optional<std::size_t> output) {
    stop_test_tone();
    // The output's multi-channel slot (no fall-back when the slot is missing), else its own
    // stream, else the main mix.
    std::optional<playback::Mixer> mixer;
    bool refused = false;
    if (output) {
        const std::size_t i = *output;
        if (i < output_mc_routes.size() && output_mc_routes[i] && output_mc_routes[i]->first < multichannel_groups.size()) {
            const auto& mixers = multichannel_groups[output_mc_routes[i]->first].state.mixers;
            const std::size_t k = output_mc_routes[i]->second;
            if (k < mixers.size()) mixer = mixers[k];
            else refused = true;
        } else if (i < cart_streams.size() && cart_streams[i] && *cart_streams[i]) {
            mixer = (*cart_streams[i])->mixer();
        }
    }
    if (!mixer && !refused && main_stream && *main_stream) mixer = (*main_stream)->mixer();
    if (!mixer) {
        log_line("[quibex] no mixer available for test tone");
        return;
    }
    auto decoder = playback::Decoder::open_memory(playback::glits_wav());
    if (!decoder) {
        log_line("[quibex] failed to decode GLITS.wav: " + decoder.error());
        return;
    }
    const std::size_t meter_index = output.value_or(0);
    playback::SharedMeter meter = meter_index < meters.size() ? meters[meter_index] : nullptr;
    auto player = playback::VolumeControlledPlayer::connect_new_with_meter(*mixer, meter);
    const auto length = decoder.value()->total_duration();
    player->append_source(decoder.take());
    PlaybackState tone;
    tone.sink = std::move(player);
    tone.started_at = clock->now();
    tone.end_time = length;
    tone.sink->play();
    test_tone = std::move(tone);
    test_tone_output = output;
}

}  // namespace quibex_core::state
