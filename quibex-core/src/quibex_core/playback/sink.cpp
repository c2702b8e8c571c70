#include "quibex_core/playback/sink.hpp"

#include <cmath>

#include "quibex_core/playback/decoder.hpp"

namespace quibex_core::playback {

namespace {

std::unique_ptr<Decoder> open_decoder(const std::string& path) {
    auto dec = Decoder::open_file(path);
    if (!dec) return nullptr;
    return dec.take();
}

}  // namespace

SourcePtr build_file_chain(const std::string& path, float gain, float speed, std::optional<Duration>* length) {
    auto dec = open_decoder(path);
    // A file with no audio to give would be queued and gone at once, leaving a gap behind it.
    if (!dec || !dec->peek()) return nullptr;
    if (length) *length = dec->total_duration();
    SourcePtr s = std::move(dec);
    s = std::make_unique<Amplify>(std::move(s), gain);
    return with_varispeed(std::move(s), speed);
}

SourcePtr build_segment_chain(const std::string& path, float gain, float start_secs,
                              std::optional<float> duration_secs, std::optional<float> fade_in_secs, float speed) {
    auto dec = open_decoder(path);
    if (!dec) return nullptr;
    // A failed seek is ignored: the segment starts wherever the decoder stands.
    if (start_secs > 0.0f) dec->try_seek(duration_from_secs(start_secs));
    SourcePtr s = std::move(dec);
    if (duration_secs) {
        const float d = std::isnan(*duration_secs) ? 0.01f : std::max(*duration_secs, 0.01f);
        s = std::make_unique<TakeDuration>(std::move(s), duration_from_secs(d));
    }
    if (fade_in_secs && *fade_in_secs > 0.0f)
        s = std::make_unique<FadeIn>(std::move(s), duration_from_secs(*fade_in_secs));
    s = std::make_unique<Amplify>(std::move(s), gain);
    return with_varispeed(std::move(s), speed);
}

SourcePtr build_loop_buffer_chain(const loop_buffer::LoopBuffer& buffer, float gain, float speed) {
    SourcePtr s = std::make_unique<loop_buffer::LoopBufferSource>(buffer, 0);
    s = std::make_unique<Amplify>(std::move(s), gain);
    return with_varispeed(std::move(s), speed);
}

// ---- Player

Player::Player(const Mixer& mixer) : mixer_(mixer), core_(std::make_shared<PlayerCore>()) {
    // A mixer that no longer accepts players leaves this one playing nothing.
    mixer_.attach(core_);
}

Player::~Player() {
    core_->released.store(true, std::memory_order_release);
    // Let go, not stopped: an output is not asked to drop what it already holds of it.
    core_->stop_generation.fetch_add(1, std::memory_order_acq_rel);
    // What the audio thread has not taken yet is freed now, not when an output that may never
    // ask for audio again takes it: each voice holds its file and its read-ahead ring.
    core_->drop_queued();
}

bool Player::append(SourcePtr source, const SharedVolumePtr& volume, const SharedMeter& meter) {
    if (!source) return false;
    // The meter measures the clip's own channels at its own rate, on the decoding thread; the
    // audio thread only applies the results as it plays the audio they describe.
    MeterFeedPtr feed;
    if (volume && meter) {
        feed = std::make_shared<MeterFeed>();
        source = std::make_unique<ClipMeterTap>(std::move(source), feed, mixer_.sample_rate());
    }
    auto converted = convert_for_output(std::move(source), mixer_.channels(), mixer_.sample_rate());
    const size_t ring = mixer_.worker()->ring_frames(mixer_.sample_rate(), mixer_.channels());
    auto ahead = std::make_shared<ReadAhead>(std::move(converted), ring, feed);
    // The first block is decoded here, so the first sample is ready at the next callback.
    ahead->top_up(AudioWorker::kFirstBlockFrames);
    SourcePtr chain = std::make_unique<ReadAheadSource>(ahead, mixer_.stats());
    VolumeControlledSource* stage = nullptr;
    MeteredVolumeSource* metered_stage = nullptr;
    if (volume) {
        auto metered = std::make_unique<MeteredVolumeSource>(std::move(chain), volume, meter, std::move(feed));
        stage = &metered->volume_stage();
        metered_stage = metered.get();
        chain = std::move(metered);
    }
    auto voice = std::make_unique<Voice>();
    voice->volume_stage = stage;
    voice->metered = metered_stage;
    voice->chain = std::move(chain);
    voice->ahead = ahead.get();
    voice->level = volume.get();
    voice->generation = core_->stop_generation.load(std::memory_order_acquire);
    core_->count.fetch_add(1, std::memory_order_acq_rel);
    if (!core_->incoming.push(voice.get())) {
        core_->count.fetch_sub(1, std::memory_order_acq_rel);
        return false;
    }
    voice.release();
    appended_.fetch_add(1, std::memory_order_acq_rel);
    if (!ahead->producer_done()) mixer_.worker()->add(std::move(ahead));
    return true;
}

// ---- VolumeControlledPlayer

VolumeControlledPlayer::VolumeControlledPlayer(const Mixer& mixer, SharedMeter meter)
    : player_(mixer), volume_(std::make_shared<SharedVolume>(1.0f)), meter_(std::move(meter)) {}

std::unique_ptr<VolumeControlledPlayer> VolumeControlledPlayer::connect_new_with_meter(const Mixer& mixer,
                                                                                       SharedMeter meter) {
    return std::unique_ptr<VolumeControlledPlayer>(new VolumeControlledPlayer(mixer, std::move(meter)));
}

bool VolumeControlledPlayer::append_source(SourcePtr source) {
    return player_.append(std::move(source), volume_, meter_);
}

std::optional<Duration> VolumeControlledPlayer::append_file(const std::string& path, float gain, float speed) {
    std::optional<Duration> length;
    auto chain = build_file_chain(path, gain, speed, &length);
    if (!chain || !append_source(std::move(chain))) return std::nullopt;
    return length;
}

bool VolumeControlledPlayer::append_segment(const std::string& path, float gain, float start_secs,
                                            std::optional<float> duration_secs, float speed) {
    return append_source(build_segment_chain(path, gain, start_secs, duration_secs, std::nullopt, speed));
}

bool VolumeControlledPlayer::append_segment_fadein(const std::string& path, float gain, float start_secs,
                                                   std::optional<float> duration_secs, float fade_in_secs,
                                                   float speed) {
    return append_source(build_segment_chain(path, gain, start_secs, duration_secs, fade_in_secs, speed));
}

bool VolumeControlledPlayer::append_loop_buffer(const loop_buffer::LoopBuffer& buffer, float gain, float speed) {
    append_source(build_loop_buffer_chain(buffer, gain, speed));
    return true;
}

// ---- PlainPlayer

std::optional<Duration> PlainPlayer::append_file(const std::string& path, float gain, float speed) {
    std::optional<Duration> length;
    auto chain = build_file_chain(path, gain, speed, &length);
    if (!chain || !player_.append(std::move(chain))) return std::nullopt;
    return length;
}

bool PlainPlayer::append_segment(const std::string& path, float gain, float start_secs,
                                 std::optional<float> duration_secs, float speed) {
    return player_.append(build_segment_chain(path, gain, start_secs, duration_secs, std::nullopt, speed));
}

bool PlainPlayer::append_segment_fadein(const std::string& path, float gain, float start_secs,
                                        std::optional<float> duration_secs, float fade_in_secs, float speed) {
    return player_.append(build_segment_chain(path, gain, start_secs, duration_secs, fade_in_secs, speed));
}

bool PlainPlayer::append_loop_buffer(const loop_buffer::LoopBuffer& buffer, float gain, float speed) {
    player_.append(build_loop_buffer_chain(buffer, gain, speed));
    return true;
}

}  // namespace quibex_core::playback
