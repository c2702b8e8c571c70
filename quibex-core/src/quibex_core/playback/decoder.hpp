#pragma once

// Decoding with FFmpeg: a local file or bytes held in memory, probed for its format, decoded
// to interleaved 32-bit floats at the file's own rate and channel count. Only local files are
// opened (file protocol only) and only audio demuxers are accepted.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "quibex_core/audio_backend/host.hpp"
#include "quibex_core/playback/source.hpp"

namespace quibex_core::playback {

using audio_backend::Result;

class Decoder : public Source {
public:
    // Opens a local file; the error is the system's or the decoder's text.
    static Result<std::unique_ptr<Decoder>> open_file(const std::string& path);
    // Decodes from bytes that outlive the decoder (embedded sounds).
    static Result<std::unique_ptr<Decoder>> open_memory(std::span<const uint8_t> bytes);

    ~Decoder() override;
    uint16_t channels() const override;
    uint32_t sample_rate() const override;
    std::optional<Duration> total_duration() const override;
    size_t read(float* out, size_t samples) override;
    // The next decoded samples (interleaved, following on from the last read) straight from
    // the decoder's own buffer, without a copy; valid until the next read, seek or block call.
    // Empty at the end of the stream.
    std::span<const float> read_block();
    // Decodes the next block when none is waiting, without taking it: false when the stream
    // has nothing (more) to give, as a file that holds a header and no audio.
    bool peek();
    bool try_seek(Duration position) override;
    uint64_t channel_mask() const override;
    // Moves to an exact frame: the next sample read is that frame's first sample.
    bool seek_frame(uint64_t frame);
    // Moves to a frame through the container's own index only, never by decoding from the
    // start: the next sample read is that frame's, or none when the stream ends before it.
    // False when the container cannot seek there.
    bool seek_frame_in_container(uint64_t frame);
    // The frame the next sample read belongs to; none between a seek and the first frame
    // decoded after it, or when that frame carried no time stamp.
    std::optional<uint64_t> position() const;
    // Frames in the whole file when the container tells it.
    std::optional<uint64_t> total_frames() const;
    std::string codec_name() const;

    struct Impl;

private:
    explicit Decoder(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Tests of storage that stops answering: a gate called with the path before a file is opened
// for decoding and before each read of it, which may wait (a share that does not answer) until
// the test lets it go. The program never sets one.
using FileGate = std::function<void(const std::string& path)>;
void set_file_gate(std::shared_ptr<const FileGate> gate);

// Whether a path opens as a readable file; the error is the system's text.
Result<audio_backend::Unit> check_readable_file(const std::string& path);

// Decodes a whole file to interleaved floats (the waveform job and the probe use it).
struct DecodedAudio {
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    std::vector<float> samples;
};
Result<DecodedAudio> decode_all(Decoder& decoder);
Result<DecodedAudio> decode_file(const std::string& path);

}  // namespace quibex_core::playback
