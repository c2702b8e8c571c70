/*
 * Decodes local audio files to interleaved floats through FFmpeg, measures their length, and
 * writes floats out as 16-bit PCM WAV. Reading and measuring share one path: open_input checks the
 * file and prepares demuxer and decoder, then decode_all pushes packets through and hands each
 * frame to a callback that either stores the samples or only counts them. The callback can end the
 * decode early, which is not an error in itself, so the callers keep their own note of why they
 * stopped. Writing does not use FFmpeg: the header is built byte by byte and the samples go out
 * through a buffer.
 */
#include "stem_splitter_core/core/audio.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "stem_splitter_core/io/diag.hpp"

namespace stem_splitter_core::core::audio {

namespace {

// The audio demuxers accepted; anything else (images, playlists, network formats) is refused.
constexpr const char* kAudioDemuxers =
    "wav,w64,flac,ogg,mp3,aac,mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,aiff,caf";

std::string av_text(int err) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(err, buf, sizeof buf);
    return buf;
}

std::string os_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// Quotes and backslashes inside the path get a backslash in front, so a"b is shown as "a\"b" and
// the end of the name stays unambiguous.
std::string quoted_path(const std::filesystem::path& p) {
    std::string out = "\"";
    for (char c : p.string()) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// FFmpeg's free functions take the address of the pointer and null it. Here that is the deleter's
// own parameter, which is enough because unique_ptr has already given the pointer up.
struct FormatCloser {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecCloser {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};

// Owns everything one decode needs. `stream` indexes fmt->streams, so it is meaningful only
// alongside this `fmt`; packets with another index are not for `codec`.
struct Opened {
    std::unique_ptr<AVFormatContext, FormatCloser> fmt;
    std::unique_ptr<AVCodecContext, CodecCloser> codec;
    int stream = -1;
};

StemResult<Opened> open_input(const std::filesystem::path& path) {
    static std::once_flag quiet;
    // The FFmpeg log level is global to the process, so it is set once, and failures are reported
    // through the returned errors instead.
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
    {
        // Opened without waiting and checked to be a regular file: a FIFO or a device where the
        // clip was would otherwise hold the separation queue for as long as nobody writes to it.
        errno = 0;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        // `e` must be non-zero whenever the open failed, since it alone decides below whether `st`
        // was filled in; ENOENT stands in should errno be zero.
        int e = fd < 0 ? (errno ? errno : ENOENT) : 0;
        struct stat st{};
        // errno is copied before close, which may overwrite it.
        if (fd >= 0 && ::fstat(fd, &st) != 0) e = errno;
        if (fd >= 0) ::close(fd);
        if (e) return StemError::message("Failed to open audio file: " + quoted_path(path), {os_text(e)});
        // Opening a directory read-only succeeds, so it has to be recognised from its mode; it is
        // reported with the system's own text for EISDIR.
        if (S_ISDIR(st.st_mode))
            return StemError::message("Failed to open audio file: " + quoted_path(path), {os_text(EISDIR)});
        if (!S_ISREG(st.st_mode))
            return StemError::message("Failed to open audio file: " + quoted_path(path) + ": not a regular file");
    }
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    av_dict_set(&opts, "format_whitelist", kAudioDemuxers, 0);
    AVFormatContext* raw = nullptr;
    // The "file:" prefix keeps a colon inside a local name from being read as a protocol.
    const std::string url = "file:" + path.string();
    // On failure FFmpeg frees the context itself and leaves `raw` null, so the early return has
    // nothing to close. The dictionary still holds any options not consumed and is freed on both
    // paths.
    int rc = avformat_open_input(&raw, url.c_str(), nullptr, &opts);
    av_dict_free(&opts);
    if (rc < 0) return StemError::message(av_text(rc));
    Opened o;
    o.fmt.reset(raw);
    // Reads some packets ahead to fill in parameters that the container header may not state;
    // stream selection and the decoder setup below depend on them.
    if ((rc = avformat_find_stream_info(raw, nullptr)) < 0) return StemError::message(av_text(rc));
    const AVCodec* codec = nullptr;
    o.stream = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, &codec, 0);
    if (o.stream < 0 || !codec) {
        // This code means that an audio stream exists but FFmpeg has no decoder for it, as opposed
        // to there being no audio stream at all.
        if (o.stream == AVERROR_DECODER_NOT_FOUND) return StemError::message("Unsupported codec");
        return StemError::message("No default track found");
    }
    o.codec.reset(avcodec_alloc_context3(codec));
    if (!o.codec) return StemError::message("Out of memory");
    // The decoder needs the stream's parameters, including any codec-specific header data, before
    // it is opened.
    if ((rc = avcodec_parameters_to_context(o.codec.get(), raw->streams[o.stream]->codecpar)) < 0)
        return StemError::message(av_text(rc));
    if ((rc = avcodec_open2(o.codec.get(), codec, nullptr)) < 0) return StemError::message(av_text(rc));
    return o;
}

// Appends the frame's samples, interleaved, as floats (the decoder's usual scaling per format).
void append_frame(const AVFrame* f, int channels, std::vector<float>& out) {
    const auto fmt = static_cast<AVSampleFormat>(f->format);
    const bool planar = av_sample_fmt_is_planar(fmt);
    // Mapping planar formats to their packed twin lets one switch cover both layouts; only the
    // indexing below differs.
    const auto packed = av_get_packed_sample_fmt(fmt);
    const int n = f->nb_samples;
    const std::size_t base = out.size();
    out.resize(base + static_cast<std::size_t>(n) * channels);
    float* dst = out.data() + base;
    for (int c = 0; c < channels; ++c) {
        // Planar audio has one array per channel, packed audio a single shared one. extended_data
        // is used because the frame's `data` array has only eight pointers, too few for planar
        // audio with more channels.
        const uint8_t* d = f->extended_data[planar ? c : 0];
        const int step = planar ? 1 : channels;
        const int first = planar ? 0 : c;
        for (int i = 0; i < n; ++i) {
            // For packed stereo, channel 1 reads indices 1, 3, 5 and so on; for planar audio the
            // index is simply i.
            const int idx = first + i * step;
            float v = 0.0f;
            switch (packed) {
                // Unsigned 8-bit audio is centred on 128: 0 becomes -1, 128 becomes 0 and 255
                // becomes about 0.992.
                case AV_SAMPLE_FMT_U8: v = (static_cast<float>(d[idx]) - 128.0f) / 128.0f; break;
                case AV_SAMPLE_FMT_S16: v = static_cast<float>(reinterpret_cast<const int16_t*>(d)[idx]) / 32768.0f; break;
                case AV_SAMPLE_FMT_S32:
                    v = static_cast<float>(static_cast<double>(reinterpret_cast<const int32_t*>(d)[idx]) / 2147483648.0);
                    break;
                case AV_SAMPLE_FMT_S64:
                    v = static_cast<float>(static_cast<double>(reinterpret_cast<const int64_t*>(d)[idx]) /
                                           9223372036854775808.0);
                    break;
                case AV_SAMPLE_FMT_FLT: v = reinterpret_cast<const float*>(d)[idx]; break;
                case AV_SAMPLE_FMT_DBL: v = static_cast<float>(reinterpret_cast<const double*>(d)[idx]); break;
                default: break;
            }
            dst[static_cast<std::size_t>(i) * channels + c] = v;
        }
    }
}

// Decodes packet by packet, handing each decoded frame to `sink`; `sink` returns false to stop.
template <class Sink>
StemStatus decode_all(Opened& o, Sink&& sink) {
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    if (!pkt || !frame) return StemError::message("Out of memory");
    bool more = true;
    // Takes every frame the decoder has ready. The result is true when it wants more input or is
    // finished, false when the sink asked to stop, and an error when decoding failed.
    auto drain = [&]() -> StemResult<bool> {
        for (;;) {
            int rc = avcodec_receive_frame(o.codec.get(), frame.get());
            if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
            if (rc < 0) return StemError::message(av_text(rc));
            bool go = sink(frame.get());
            // The frame is reused for the next receive, so a sink must copy whatever it wants to
            // keep before it returns.
            av_frame_unref(frame.get());
            if (!go) return false;
        }
    };
    while (more) {
        int rc = av_read_frame(o.fmt.get(), pkt.get());
        if (rc < 0) break;  // end of stream or a read error: what came so far stands
        if (pkt->stream_index == o.stream) {
            rc = avcodec_send_packet(o.codec.get(), pkt.get());
            av_packet_unref(pkt.get());
            // EAGAIN means the decoder's output must be read before it takes more input, which the
            // drain that follows does, so it does not fail the decode.
            if (rc < 0 && rc != AVERROR(EAGAIN)) return StemError::message(av_text(rc));
            auto d = drain();
            if (!d) return std::move(d).error();
            more = d.value();
        } else {
            av_packet_unref(pkt.get());
        }
    }
    if (more) {
        // A null packet tells the decoder that input has ended, so it releases frames it was still
        // holding back; without it the tail of some files would be lost. This is skipped when the
        // sink has stopped.
        avcodec_send_packet(o.codec.get(), nullptr);
        auto d = drain();
        if (!d) return std::move(d).error();
    }
    return Done{};
}

}  // namespace

StemResult<AudioData> read_audio(const std::filesystem::path& path) {
    auto opened = open_input(path);
    if (!opened) return std::move(opened).error();
    Opened& o = opened.value();
    AudioData out;
    bool too_big = false;
    auto status = decode_all(o, [&](const AVFrame* f) {
        const int ch = f->ch_layout.nb_channels;
        // Frames with a channel count outside 1 to 64 are passed over and decoding goes on. If no
        // frame is accepted, the result is a success with no samples and zero rate and channels.
        if (ch <= 0 || ch > 64) return true;
        out.sample_rate = static_cast<std::uint32_t>(f->sample_rate > 0 ? f->sample_rate : 0);
        out.channels = static_cast<std::uint16_t>(ch);
        const std::uint64_t add = static_cast<std::uint64_t>(f->nb_samples) * ch;
        // Checked before appending, so the vector never grows past the limit of 345,600,000
        // samples.
        if (out.samples.size() + add > kMaxDecodedSamples) {
            too_big = true;
            return false;
        }
        append_frame(f, ch, out.samples);
        return true;
    });
    if (!status) return std::move(status).error();
    // A stop by the sink comes back from decode_all as success, so the flag is what tells a
    // refused file from a finished one.
    if (too_big) return StemError::message("Audio file is too large to decode");
    if (io::debug_enabled()) {
        const double denom = static_cast<double>(out.channels) * static_cast<double>(out.sample_rate);
        char secs[64];
        std::snprintf(secs, sizeof secs, "%.2f", denom > 0 ? static_cast<double>(out.samples.size()) / denom : 0.0);
        io::debug_line("🎧 Read audio: sample_rate=" + std::to_string(out.sample_rate) +
                       " Hz, channels=" + std::to_string(out.channels) +
                       ", samples=" + std::to_string(out.samples.size()) + " (" + secs + " seconds)");
    }
    return out;
}

StemResult<AudioLength> measure_audio(const std::filesystem::path& path, double stop_after_seconds) {
    auto opened = open_input(path);
    if (!opened) return std::move(opened).error();
    Opened& o = opened.value();
    AudioLength len;
    len.sample_rate = static_cast<std::uint32_t>(std::max(0, o.codec->sample_rate));
    const AVStream* st = o.fmt->streams[o.stream];
    double stated = -1.0;
    // Stream durations count in the stream's own time base: 441000 units of 1/44100 s give 10 s.
    // The container's duration, used as the fallback, counts in units of 1/AV_TIME_BASE s.
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0 && st->time_base.den > 0)
        stated = static_cast<double>(st->duration) * av_q2d(st->time_base);
    else if (o.fmt->duration != AV_NOPTS_VALUE && o.fmt->duration > 0)
        stated = static_cast<double>(o.fmt->duration) / AV_TIME_BASE;
    // A stated length beyond the limit is enough to refuse without decoding anything. One
    // within it is not taken on trust (a container may understate its length): the frames are
    // counted, without keeping them, and counting stops just past the limit.
    if (stated > stop_after_seconds && std::isfinite(stated) && len.sample_rate > 0) {
        len.seconds = stated;
        return len;
    }
    std::uint64_t frames = 0;
    std::uint32_t rate = 0;
    auto status = decode_all(o, [&](const AVFrame* f) {
        if (f->sample_rate > 0) rate = static_cast<std::uint32_t>(f->sample_rate);
        frames += static_cast<std::uint64_t>(std::max(0, f->nb_samples));
        // `frames` counts samples per channel, so dividing by the rate gives seconds. At 44100 Hz
        // with a limit of 600 s, counting ends with the first frame that takes the total past
        // 26,460,000.
        return !(rate > 0 && static_cast<double>(frames) / rate > stop_after_seconds);
    });
    if (!status) return std::move(status).error();
    len.sample_rate = rate;
    len.seconds = rate > 0 ? static_cast<double>(frames) / rate : 0.0;
    if (stated > len.seconds && std::isfinite(stated)) len.seconds = stated;
    return len;
}

StemStatus write_audio(const std::filesystem::path& path, const AudioData& data) {
    return write_audio(path, data.samples, data.sample_rate, data.channels);
}

StemStatus write_audio(const std::filesystem::path& path, std::span<const float> samples, std::uint32_t sample_rate,
                       std::uint16_t channels) {
    struct {
        std::span<const float> samples;
        std::uint32_t sample_rate;
        std::uint16_t channels;
    } data{samples, sample_rate, channels};
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return StemError::message(os_text(ec.value()));
    }
    const std::uint16_t ch = data.channels;
    if (ch == 0) return StemError::message("WAV writer: no channels");
    const std::uint64_t data_bytes = static_cast<std::uint64_t>(data.samples.size()) * 2;
    const bool extensible = ch > 2;
    const std::uint32_t header = extensible ? 68 : 44;
    // The RIFF size field is 32 bits wide and leaves out the first 8 bytes of the file. This check
    // and the channel check come before fopen, because "wb" empties an existing file at once.
    if (data_bytes + header - 8 > 0xFFFFFFFFull) return StemError::message("WAV writer: file too large");

    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return StemError::message(os_text(errno));
    // Closes the file on each early error return below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> guard(f, &std::fclose);
    std::string h;
    // WAV fields are little-endian; emitting bytes by shifting gives that order whatever the
    // host's own.
    auto u16 = [&](std::uint32_t v) { h += static_cast<char>(v & 0xff); h += static_cast<char>((v >> 8) & 0xff); };
    auto u32 = [&](std::uint32_t v) { u16(v & 0xffff); u16(v >> 16); };
    h += "RIFF";
    u32(static_cast<std::uint32_t>(data_bytes + header - 8));
    h += "WAVEfmt ";
    u32(extensible ? 40 : 16);
    u16(extensible ? 0xFFFE : 1);
    u16(ch);
    u32(data.sample_rate);
    // Bytes per second, then bytes per sample frame: 44100 Hz stereo gives 176400 and 4.
    u32(data.sample_rate * ch * 2u);
    u16(ch * 2u);
    u16(16);
    // With more than two channels the format chunk grows from 16 to 40 bytes: the extension's size
    // (22), the valid bits per sample, a speaker mask and the sample type. That makes the header
    // 68 bytes instead of 44.
    if (extensible) {
        u16(22);
        u16(16);
        const unsigned n = std::min<unsigned>(ch, 18);
        // Sets one bit per channel from the lowest up, so six channels give 0x3F. Channels past
        // the eighteenth get no speaker position.
        u32(n >= 32 ? 0xFFFFFFFFu : ((1u << n) - 1u));
        // KSDATAFORMAT_SUBTYPE_PCM
        static const unsigned char guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                               0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        h.append(reinterpret_cast<const char*>(guid), 16);
    }
    h += "data";
    u32(static_cast<std::uint32_t>(data_bytes));
    if (std::fwrite(h.data(), 1, h.size(), f) != h.size()) return StemError::message(os_text(errno));
    std::vector<unsigned char> buf;
    buf.reserve(1 << 16);
    for (std::size_t i = 0; i < data.samples.size(); ++i) {
        float s = data.samples[i] * 32767.0f;
        // The negated comparison is also true for NaN, so one test catches both cases. Limiting
        // has to come before the cast, since converting an out-of-range float to an integer is
        // undefined.
        if (!(s >= -32768.0f)) s = std::isnan(s) ? 0.0f : -32768.0f;  // NaN writes silence
        if (s > 32767.0f) s = 32767.0f;
        // 0.5 scales to 16383.5 and is stored as 16383; -1.0 becomes -32767.
        const auto v = static_cast<std::int16_t>(s);  // truncation toward zero
        buf.push_back(static_cast<unsigned char>(v & 0xff));
        buf.push_back(static_cast<unsigned char>((v >> 8) & 0xff));
        // Written out every 65536 bytes (32768 samples) and again at the last sample. With no
        // samples the loop never runs and the file is just a header.
        if (buf.size() >= (1 << 16) || i + 1 == data.samples.size()) {
            if (std::fwrite(buf.data(), 1, buf.size(), f) != buf.size()) return StemError::message(os_text(errno));
            buf.clear();
        }
    }
    if (std::fflush(f) != 0) return StemError::message(os_text(errno));
    // release() takes the file away from the guard so that it is closed only once, and closing by
    // hand lets a failure at this last step be reported.
    if (std::fclose(guard.release()) != 0) return StemError::message(os_text(errno));
    return Done{};
}

}  // namespace stem_splitter_core::core::audio
