#include "quibex_core/recorder/streaming_wav_writer.hpp"

#include <system_error>

namespace quibex_core::recorder {

audio_backend::Result<StreamingWavWriter> StreamingWavWriter::create(const std::filesystem::path& path,
                                                                     std::uint32_t sample_rate,
                                                                     std::uint16_t channels) {
    using R = audio_backend::Result<StreamingWavWriter>;
    // The file is replaced, not written through: a link left at the temporary name must not
    // send the recording elsewhere.
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(path, ec))) fs::remove(path, ec);
    const bool was_there = fs::exists(fs::symlink_status(path, ec));
    auto w = audio_conversion::Pcm16WavWriter::create(path, channels, sample_rate);
    if (!w) {
        // Made but not written (a full disk takes the name, not the header): nothing is left
        // that a later start would take for a take cut off by a crash.
        if (!was_there && fs::is_regular_file(fs::symlink_status(path, ec))) fs::remove(path, ec);
        return R::failure("Cannot create recording file: " + w.error());
    }
    return R(StreamingWavWriter(w.take(), path));
}

std::optional<std::string> StreamingWavWriter::write(std::span<const std::int16_t> samples) {
    return writer_.write(samples);
}

std::optional<std::string> StreamingWavWriter::sync() { return writer_.sync_header(); }

std::optional<std::string> StreamingWavWriter::finalize_with_bext(const std::filesystem::path& output) && {
    if (auto e = writer_.finalize()) return "Recording finalize error: " + *e;
    std::error_code ec;
    if (auto e = audio_conversion::insert_bext_chunk(path_, output)) {
        // The copy with the bext chunk needs room for the take a second time; without it the
        // whole take keeps its own file, as a plain WAV under the output name.
        if (e->kind != audio_conversion::IoError::Kind::Os) return "Failed to write BWAV bext chunk: " + e->message;
        std::filesystem::rename(path_, output, ec);
        if (ec) return "Failed to write BWAV bext chunk: " + e->message;
        return std::nullopt;
    }
    std::filesystem::remove(path_, ec);
    return std::nullopt;
}

void StreamingWavWriter::discard() && {
    (void)writer_.finalize();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
}

void StreamingWavWriter::release() && { (void)writer_.finalize(); }

}  // namespace quibex_core::recorder
