#pragma once

// Playback sinks: one player attached to one output mixer, playing the sources appended to it
// one after another. VolumeControlledPlayer follows a shared volume and feeds the output's
// meter; PlainPlayer (the clip-editor preview) plays the same chains without either.

#include <chrono>
#include <optional>
#include <string>

#include "quibex_core/loop_buffer.hpp"
#include "quibex_core/playback/graph.hpp"
#include "quibex_core/playback/meter.hpp"

namespace quibex_core::playback {

class AudioSink {
public:
    virtual ~AudioSink() = default;
    virtual void set_volume(float level) = 0;
    virtual void stop() = 0;
    virtual void pause() = 0;
    virtual bool empty() const = 0;
    virtual void play() = 0;
    virtual std::optional<Duration> append_file(const std::string& path, float gain, float speed) = 0;
    virtual bool append_segment(const std::string& path, float gain, float start_secs,
                                std::optional<float> duration_secs, float speed) = 0;
    virtual bool append_segment_fadein(const std::string& path, float gain, float start_secs,
                                       std::optional<float> duration_secs, float fade_in_secs, float speed) = 0;
    virtual bool append_loop_buffer(const loop_buffer::LoopBuffer& buffer, float gain, float speed) = 0;
    virtual size_t len() const = 0;
    // Sources appended since the sink was made. With len() it tells exactly how many of them
    // have finished (appended() - len()), however far the audio thread got between two looks.
    virtual uint64_t appended() const { return len(); }
    // A start that has not reached its output by `deadline` never plays (the output stopped
    // asking for audio meanwhile); missed_output tells, at `now`, that it has not and never
    // will. Only an output that a device paces is missed (see Mixer::set_paced).
    virtual void must_reach_output_by(std::chrono::steady_clock::time_point) {}
    virtual bool missed_output(std::chrono::steady_clock::time_point) { return false; }
    // The player whose start a caller may wait for, when a device paces its output (only then
    // does a start reach it on its own); none otherwise.
    virtual std::shared_ptr<PlayerCore> paced_player() const { return nullptr; }
};

using SinkPtr = std::unique_ptr<AudioSink>;

// The chains of the append operations, built on the caller's thread (open, probe, seek).
// Each returns nothing when the file cannot be opened or decoded.
SourcePtr build_file_chain(const std::string& path, float gain, float speed, std::optional<Duration>* length);
SourcePtr build_segment_chain(const std::string& path, float gain, float start_secs,
                              std::optional<float> duration_secs, std::optional<float> fade_in_secs, float speed);
SourcePtr build_loop_buffer_chain(const loop_buffer::LoopBuffer& buffer, float gain, float speed);

// The player both sinks share: the controls and queue that the mixer's audio thread reads.
class Player {
public:
    explicit Player(const Mixer& mixer);
    ~Player();  // releasing sets the stop flag and lets the mixer drop the queue
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;

    // Converts `source` to the mixer's format, decodes its first block now and queues it. With a
    // volume the source follows it on the audio thread; with a meter too, the source's own
    // channels are measured as they are decoded and the meter follows what is played.
    bool append(SourcePtr source, const SharedVolumePtr& volume = nullptr, const SharedMeter& meter = nullptr);
    void set_volume(float level) { core_->volume.store(level); }
    void stop() {
        core_->cut.store(true, std::memory_order_release);
        core_->stop_generation.fetch_add(1, std::memory_order_acq_rel);
    }
    void pause() { core_->paused.store(true); }
    void play() { core_->paused.store(false); }
    size_t len() const { return core_->count.load(); }
    uint64_t appended() const { return appended_.load(); }
    bool paused() const { return core_->paused.load(); }
    const Mixer& mixer() const { return mixer_; }
    void must_reach_output_by(std::chrono::steady_clock::time_point deadline) {
        core_->reach_by_ns.store(
            std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count(),
            std::memory_order_release);
    }
    bool missed_output(std::chrono::steady_clock::time_point now) { return core_->missed(now, mixer_.paced()); }
    std::shared_ptr<PlayerCore> paced_player() const { return mixer_.paced() ? core_ : nullptr; }

private:
    Mixer mixer_;
    std::shared_ptr<PlayerCore> core_;
    std::atomic<uint64_t> appended_{0};
};

class VolumeControlledPlayer : public AudioSink {
public:
    static std::unique_ptr<VolumeControlledPlayer> connect_new_with_meter(const Mixer& mixer, SharedMeter meter);

    // The shared level every wrapped source follows; the playing instance takes a share.
    const SharedVolumePtr& volume() const { return volume_; }
    const SharedMeter& meter() const { return meter_; }
    // Appends an already built chain (a clip's segment, the test tone, a playlist track),
    // following the shared volume and feeding the meter.
    bool append_source(SourcePtr source);

    void set_volume(float level) override { player_.set_volume(level); }
    void stop() override { player_.stop(); }
    void pause() override { player_.pause(); }
    bool empty() const override { return player_.len() == 0; }
    void play() override { player_.play(); }
    std::optional<Duration> append_file(const std::string& path, float gain, float speed) override;
    bool append_segment(const std::string& path, float gain, float start_secs, std::optional<float> duration_secs,
                        float speed) override;
    bool append_segment_fadein(const std::string& path, float gain, float start_secs,
                               std::optional<float> duration_secs, float fade_in_secs, float speed) override;
    bool append_loop_buffer(const loop_buffer::LoopBuffer& buffer, float gain, float speed) override;
    size_t len() const override { return player_.len(); }
    uint64_t appended() const override { return player_.appended(); }
    void must_reach_output_by(std::chrono::steady_clock::time_point d) override { player_.must_reach_output_by(d); }
    bool missed_output(std::chrono::steady_clock::time_point now) override { return player_.missed_output(now); }
    std::shared_ptr<PlayerCore> paced_player() const override { return player_.paced_player(); }

private:
    VolumeControlledPlayer(const Mixer& mixer, SharedMeter meter);
    Player player_;
    SharedVolumePtr volume_;
    SharedMeter meter_;
};

class PlainPlayer : public AudioSink {
public:
    explicit PlainPlayer(const Mixer& mixer) : player_(mixer) {}
    bool append_source(SourcePtr source) { return player_.append(std::move(source)); }

    void set_volume(float level) override { player_.set_volume(level); }
    void stop() override { player_.stop(); }
    void pause() override { player_.pause(); }
    bool empty() const override { return player_.len() == 0; }
    void play() override { player_.play(); }
    std::optional<Duration> append_file(const std::string& path, float gain, float speed) override;
    bool append_segment(const std::string& path, float gain, float start_secs, std::optional<float> duration_secs,
                        float speed) override;
    bool append_segment_fadein(const std::string& path, float gain, float start_secs,
                               std::optional<float> duration_secs, float fade_in_secs, float speed) override;
    bool append_loop_buffer(const loop_buffer::LoopBuffer& buffer, float gain, float speed) override;
    size_t len() const override { return player_.len(); }
    uint64_t appended() const override { return player_.appended(); }
    void must_reach_output_by(std::chrono::steady_clock::time_point d) override { player_.must_reach_output_by(d); }
    bool missed_output(std::chrono::steady_clock::time_point now) override { return player_.missed_output(now); }
    std::shared_ptr<PlayerCore> paced_player() const override { return player_.paced_player(); }

private:
    Player player_;
};

}  // namespace quibex_core::playback
