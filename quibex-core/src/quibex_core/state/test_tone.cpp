// The line-up tone and the bark on an output's mixer. Both occupy the one test-sound slot, so
// stopping here ends either; a new start always ends the old one first, before anything can
// fail (a failed start leaves the slot empty).

#include "quibex_core/playback/bark_sound.hpp"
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

namespace {

// The road of both embedded sounds: `file_name` and `what` name the sound in the two failure
// lines ("[quibex] no mixer available for <what>", "[quibex] failed to decode <file_name>: ").
void play_embedded(AppState& st, std::span<const uint8_t> bytes, const std::string& file_name,
                   const std::string& what, std::optional<std::size_t> output) {
    auto& output_mc_routes = st.output_mc_routes;
    auto& multichannel_groups = st.multichannel_groups;
    auto& cart_streams = st.cart_streams;
    auto& main_stream = st.main_stream;
    auto& meters = st.meters;
    st.stop_test_tone();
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
        log_line("[quibex] no mixer available for " + what);
        return;
    }
    auto decoder = playback::Decoder::open_memory(bytes);
    if (!decoder) {
        log_line("[quibex] failed to decode " + file_name + ": " + decoder.error());
        return;
    }
    const std::size_t meter_index = output.value_or(0);
    playback::SharedMeter meter = meter_index < meters.size() ? meters[meter_index] : nullptr;
    auto player = playback::VolumeControlledPlayer::connect_new_with_meter(*mixer, meter);
    const auto length = decoder.value()->total_duration();
    player->append_source(decoder.take());
    playback::PlaybackState tone;
    tone.sink = std::move(player);
    tone.started_at = st.clock->now();
    tone.end_time = length;
    tone.sink->play();
    st.test_tone = std::move(tone);
    st.test_tone_output = output;
}

}  // namespace

void AppState::play_test_tone(std::optional<std::size_t> output) {
    play_embedded(*this, playback::glits_wav(), "GLITS.wav", "test tone", output);
}

void AppState::play_bark(std::optional<std::size_t> output) {
    play_embedded(*this, playback::bark_wav(), "quibex-bark.wav", "bark", output);
}

}  // namespace quibex_core::state
