#include "quibex_core/playback/decoder.hpp"

#include "quibex_core/playback/graph.hpp"
#include "quibex_core/regular_file.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string_view>
#include <utility>

namespace quibex_core::playback {

using audio_backend::Unit;

namespace {

// An allocator whose value-initialisation leaves floats uninitialised, so that growing the
// decode buffer costs no pass over memory that the converter overwrites anyway.
template <class T>
struct DefaultInitAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = DefaultInitAllocator<U>;
    };
    using std::allocator<T>::allocator;
    template <class U>
    void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};

// The audio demuxers we accept; anything else (images, playlists, network formats) is refused.
constexpr const char* kAudioDemuxers =
    "wav,w64,flac,ogg,mp3,aac,mov,mp4,m4a,3gp,3g2,mj2,matroska,webm,aiff,caf";

// A RIFF/WAVE (or RF64, BW64) header. Such a file is opened with the WAV demuxer and a small
// probe: left to itself, FFmpeg runs every format's probe (MP3 and MPEG scan the samples as if
// they were a hidden stream) over up to a megabyte of PCM before the first sample, several
// milliseconds per trigger.
bool is_wave_header(const uint8_t* h, size_t n) {
    if (n < 12 || std::memcmp(h + 8, "WAVE", 4) != 0) return false;
    return std::memcmp(h, "RIFF", 4) == 0 || std::memcmp(h, "RF64", 4) == 0 || std::memcmp(h, "BW64", 4) == 0;
}

// Looks at the start of an already opened regular file without moving its offset: from the
// page cache without waiting where it holds it, else as a read timed as blocked on the file.
bool file_has_wave_header(int fd) {
    uint8_t h[12];
    const iovec io{h, sizeof h};
    ssize_t n = ::preadv2(fd, &io, 1, 0, RWF_NOWAIT);
    if (n != static_cast<ssize_t>(sizeof h)) {
        const FileWaits::Blocked blocked;
        n = ::pread(fd, h, sizeof h, 0);
    }
    return n == static_cast<ssize_t>(sizeof h) && is_wave_header(h, sizeof h);
}

// What the operator is told when the bytes are no sound at all.
constexpr const char* kNotAudio = "not an audio file";
constexpr const char* kNoAudio = "no audio in the file";

// Enough for the WAV demuxer's look at the first samples; the format chunk says the rest.
constexpr const char* kWaveProbeBytes = "4096";

// The name a person knows a container by, from the demuxer that took the file (or, where none
// did, from the file's extension); empty when it is none of these.
std::string format_word(const char* demuxer, const std::string& url) {
    static constexpr std::pair<std::string_view, std::string_view> kWords[] = {
        {"aiff", "AIFF"}, {"aif", "AIFF"}, {"aifc", "AIFF"}, {"flac", "FLAC"}, {"wav", "WAV"}, {"w64", "Wave64"},
        {"mp3", "MP3"},   {"ogg", "Ogg"},  {"oga", "Ogg"},   {"opus", "Opus"}, {"mov", "MP4"}, {"m4a", "MP4"},
        {"mp4", "MP4"},   {"aac", "AAC"},  {"caf", "CAF"},   {"wv", "WavPack"}, {"ape", "APE"}, {"au", "AU"},
    };
    std::string key;
    if (demuxer && *demuxer) {
        key = demuxer;
        if (auto comma = key.find(','); comma != std::string::npos) key.resize(comma);
    } else if (auto dot = url.rfind('.'); dot != std::string::npos && url.find('/', dot) == std::string::npos) {
        key = url.substr(dot + 1);
        for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    for (const auto& [name, word] : kWords)
        if (key == name) return std::string(word);
    return {};
}

// Why a file that is audio, or claims to be, could not be opened or decoded, in the operator's
// words: FFmpeg's error texts ("Operation not permitted", "Invalid argument", "Input/output
// error") name system faults where the bytes of the file are at fault. `read_failed`: the
// storage itself refused a read.
std::string decode_failure(int code, const std::string& format, bool read_failed) {
    const std::string the_file = format.empty() ? "the file" : "the " + format + " file";
    if (read_failed) return the_file + " could not be read from its storage";
    if (code == AVERROR(ENOMEM)) return "out of memory";
    if (code == AVERROR_PATCHWELCOME || code == AVERROR_DECODER_NOT_FOUND || code == AVERROR_DEMUXER_NOT_FOUND ||
        code == AVERROR(ENOSYS))
        return the_file + " is not supported (its audio is in a form Quibex cannot decode)";
    return the_file + " is damaged";
}

struct MemoryReader {
    std::span<const uint8_t> bytes;
    int64_t pos = 0;

    static int read(void* opaque, uint8_t* buf, int size) {
        auto* m = static_cast<MemoryReader*>(opaque);
        const int64_t left = static_cast<int64_t>(m->bytes.size()) - m->pos;
        if (left <= 0) return AVERROR_EOF;
        const int n = static_cast<int>(std::min<int64_t>(left, size));
        std::memcpy(buf, m->bytes.data() + m->pos, n);
        m->pos += n;
        return n;
    }
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* m = static_cast<MemoryReader*>(opaque);
        const auto size = static_cast<int64_t>(m->bytes.size());
        if (whence & AVSEEK_SIZE) return size;
        int64_t target = offset;
        switch (whence & ~AVSEEK_FORCE) {
            case SEEK_SET: break;
            case SEEK_CUR: target = m->pos + offset; break;
            case SEEK_END: target = size + offset; break;
            default: return -1;
        }
        if (target < 0 || target > size) return -1;
        m->pos = target;
        return target;
    }
};

// The tests' gate (set_file_gate); read on every open and read, set only by tests.
std::atomic<bool> g_gate_set{false};
std::mutex g_gate_mutex;
std::shared_ptr<const FileGate> g_gate;

bool gate_set() { return g_gate_set.load(std::memory_order_acquire); }

void pass_gate(const std::string& path) {
    if (!gate_set()) return;
    std::shared_ptr<const FileGate> gate;
    {
        std::lock_guard lock(g_gate_mutex);
        gate = g_gate;
    }
    if (gate && *gate) (*gate)(path);
}

// A local file reached through a descriptor this module opened itself (see open_regular_file),
// so FFmpeg never opens a path on its own.
struct FdReader {
    int fd = -1;
    std::string path;
    bool page_cache_asked = true;  // until the file system says it cannot be asked
    // A read the storage refused (not the end of the file): the file's bytes are then not at
    // fault.
    bool read_failed = false;
    ~FdReader() {
        if (fd >= 0) ::close(fd);
    }

    // The page cache is asked first, without waiting: what it holds is read at once and never
    // counts as a wait on storage, however long the thread then waits for a CPU or a lock.
    // Only a read it cannot answer goes to the device, and only that call is timed as blocked
    // on the file (FileWaits). Where the file system cannot be asked so, every read is timed.
    static int read(void* opaque, uint8_t* buf, int size) {
        auto* f = static_cast<FdReader*>(opaque);
        if (gate_set()) {
            // The tests' gate stands for the storage itself.
            const FileWaits::Blocked blocked;
            pass_gate(f->path);
        }
        if (f->page_cache_asked) {
            const iovec io{buf, static_cast<size_t>(size)};
            for (;;) {
                const ssize_t n = ::preadv2(f->fd, &io, 1, -1, RWF_NOWAIT);
                if (n > 0) return static_cast<int>(n);
                if (n == 0) return AVERROR_EOF;
                if (errno == EINTR) continue;
                if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) f->page_cache_asked = false;
                else if (errno != EAGAIN) {
                    f->read_failed = true;
                    return AVERROR(errno);
                }
                break;
            }
        }
        const FileWaits::Blocked blocked;
        for (;;) {
            const ssize_t n = ::read(f->fd, buf, static_cast<size_t>(size));
            if (n > 0) return static_cast<int>(n);
            if (n == 0) return AVERROR_EOF;
            if (errno != EINTR) {
                f->read_failed = true;
                return AVERROR(errno);
            }
        }
    }
    static int64_t seek(void* opaque, int64_t offset, int whence) {
        auto* f = static_cast<FdReader*>(opaque);
        if (whence & AVSEEK_SIZE) {
            struct stat st {};
            return ::fstat(f->fd, &st) == 0 ? static_cast<int64_t>(st.st_size) : AVERROR(errno);
        }
        const off_t at = ::lseek(f->fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
        return at < 0 ? AVERROR(errno) : static_cast<int64_t>(at);
    }
};

using regular_file::os_error_text;

// Opens a path for reading only when it is a regular file, and in a way that never waits: a
// FIFO, a device or a socket put where a clip was would otherwise block the open (or the first
// read) for as long as nobody writes to it.
int open_regular_file(const std::string& path, std::string* error) {
    // An open may wait on the storage (a share that does not answer): timed as blocked on it.
    const FileWaits::Blocked blocked;
    pass_gate(path);
    regular_file::Opened opened = regular_file::open(path, regular_file::Mode::Read);
    if (!opened) {
        *error = opened.error;
        return -1;
    }
    return opened.fd.release();
}

}  // namespace

struct Decoder::Impl {
    AVFormatContext* fmt = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* swr = nullptr;
    AVPacket* packet = nullptr;
    AVFrame* frame = nullptr;
    AVIOContext* avio = nullptr;
    std::unique_ptr<MemoryReader> memory;
    std::unique_ptr<FdReader> file;
    std::string url;
    int stream_index = -1;
    bool wave = false;  // opened as WAV without probing the other formats
    uint16_t channels = 0;
    uint32_t rate = 0;
    // Grown without zero-filling: every sample is written by the converter before it is read.
    std::vector<float, DefaultInitAllocator<float>> buf;
    size_t buf_pos = 0;
    bool eof_sent = false;
    bool finished = false;
    // Frame index of the next sample delivered, and the frame a seek is heading for.
    int64_t next_frame = 0;
    int64_t skip_to = -1;
    // After a seek the first decoded frame's time stamp fixes the position; later frames
    // follow on from it (several frames may share one packet's stamp).
    bool anchor_pending = false;
    // The first frame after the last seek had no stamp: positions count from a guess.
    bool unplaced = false;
    // Whether time stamps place single samples exactly (PCM, ADPCM, lossless codecs in a
    // container with a sample-accurate time base). Otherwise seeks decode from the start.
    bool exact_stamps = false;
    // Lossy codecs in a container with sample-accurate stamps: a seek lands a little early and
    // decodes a pre-roll, so the decoder has settled (bit reservoir, overlap) by the target.
    bool preroll_stamps = false;
    // A lossy codec (not ADPCM, which decodes sample-exact from any block): a seek lands early
    // enough for it to settle.
    bool lossy = false;
    // ADPCM: one stamp covers several blocks, so a stamp does not place a sample.
    bool adpcm_blocks = false;

    ~Impl() {
        av_frame_free(&frame);
        av_packet_free(&packet);
        swr_free(&swr);
        avcodec_free_context(&codec);
        avformat_close_input(&fmt);
        if (avio) {
            av_freep(&avio->buffer);
            avio_context_free(&avio);
        }
    }

    AVStream* stream() const { return fmt->streams[stream_index]; }

    // decode_failure for this file.
    std::string failure(int code) const {
        const char* demuxer = fmt && fmt->iformat ? fmt->iformat->name : nullptr;
        return decode_failure(code, format_word(demuxer, url), file && file->read_failed);
    }

    // Seeks through the container's own index to at most `target` (a pre-roll earlier for a
    // lossy codec), and drops what decodes before it; false when the container cannot.
    bool seek_in_container(uint64_t target, bool preroll);

    std::string open_memory_io(AVDictionary** opts) {
        constexpr int kBuf = 64 * 1024;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBuf));
        if (!buffer) return "out of memory";
        avio = avio_alloc_context(buffer, kBuf, 0, memory.get(), &MemoryReader::read, nullptr, &MemoryReader::seek);
        if (!avio) {
            av_free(buffer);
            return "out of memory";
        }
        fmt = avformat_alloc_context();
        fmt->pb = avio;
        fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
        return open(nullptr, opts);
    }

    // The file behind `file`, with `url` (the path) only as the name that format probing
    // may look at.
    std::string open_file_io(AVDictionary** opts) {
        constexpr int kBuf = 64 * 1024;
        auto* buffer = static_cast<unsigned char*>(av_malloc(kBuf));
        if (!buffer) return "out of memory";
        avio = avio_alloc_context(buffer, kBuf, 0, file.get(), &FdReader::read, nullptr, &FdReader::seek);
        if (!avio) {
            av_free(buffer);
            return "out of memory";
        }
        fmt = avformat_alloc_context();
        fmt->pb = avio;
        fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
        return open(url.c_str(), opts);
    }

    int64_t start_pts() const {
        const auto st = stream()->start_time;
        return st == AV_NOPTS_VALUE ? 0 : st;
    }

    std::string open(const char* url, AVDictionary** opts) {
        const AVInputFormat* format = nullptr;
        if (wave) {
            format = av_find_input_format("wav");
            av_dict_set(opts, "probesize", kWaveProbeBytes, 0);
        }
        int rc = avformat_open_input(&fmt, url, format, opts);
        if (rc < 0) return open_error(rc);
        if ((rc = avformat_find_stream_info(fmt, nullptr)) < 0) return open_error(rc);
        const AVCodec* dec = nullptr;
        stream_index = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &dec, 0);
        if (stream_index < 0 || !dec) return why_no_stream();
        // A demuxer chosen for the name alone (an .mp3 of other bytes) finds no frame to read
        // the stream's rate or channels from.
        const AVCodecParameters* par = stream()->codecpar;
        if (par->sample_rate <= 0 || par->ch_layout.nb_channels <= 0) return kNotAudio;
        for (unsigned i = 0; i < fmt->nb_streams; ++i)
            if (static_cast<int>(i) != stream_index) fmt->streams[i]->discard = AVDISCARD_ALL;
        codec = avcodec_alloc_context3(dec);
        if (!codec) return "out of memory";
        if ((rc = avcodec_parameters_to_context(codec, stream()->codecpar)) < 0) return failure(rc);
        codec->pkt_timebase = stream()->time_base;
        if ((rc = avcodec_open2(codec, dec, nullptr)) < 0) return failure(rc);
        if (codec->ch_layout.nb_channels <= 0 || codec->sample_rate <= 0) return "invalid audio parameters";
        channels = static_cast<uint16_t>(std::min(codec->ch_layout.nb_channels, 65535));
        rate = static_cast<uint32_t>(codec->sample_rate);
        {
            const AVRational tb = stream()->time_base;
            const bool fine = tb.num > 0 && static_cast<int64_t>(tb.num) * rate <= static_cast<int64_t>(tb.den);
            const AVCodecDescriptor* desc = avcodec_descriptor_get(codec->codec_id);
            const bool stamps_exact = desc && (desc->props & AV_CODEC_PROP_LOSSLESS);
            exact_stamps = fine && stamps_exact && stream()->codecpar->initial_padding == 0;
            // ADPCM packets hold several blocks under one stamp; it decodes fast from the start.
            const bool adpcm = codec->codec_id >= AV_CODEC_ID_ADPCM_IMA_QT && codec->codec_id < AV_CODEC_ID_AMR_NB;
            adpcm_blocks = adpcm;
            lossy = desc && !(desc->props & AV_CODEC_PROP_LOSSLESS) && !adpcm;
            preroll_stamps = fine && lossy;
        }
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        if (!packet || !frame) return "out of memory";
        return make_swr(&codec->ch_layout, codec->sample_fmt);
    }

    // Why the container could not be opened: bytes that no audio demuxer takes (or that one
    // takes on a guess and then finds no frame in), or that end before the first sound, in
    // the operator's words; else the library's text.
    std::string open_error(int rc) const {
        if (rc == AVERROR_INVALIDDATA || rc == AVERROR(EINVAL)) return kNotAudio;
        if (rc == AVERROR_EOF) return kNoAudio;
        return failure(rc);
    }

    // Why no stream could be decoded, in words the operator can act on.
    std::string why_no_stream() const {
        const AVCodecParameters* audio = nullptr;
        for (unsigned i = 0; i < fmt->nb_streams && !audio; ++i)
            if (fmt->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) audio = fmt->streams[i]->codecpar;
        if (!audio) return "no audio stream";
        if (audio->codec_id == AV_CODEC_ID_NONE) {
            char tag[48];
            std::snprintf(tag, sizeof tag, "unsupported codec (format tag 0x%04x)", audio->codec_tag);
            return tag;
        }
        if (!avcodec_find_decoder(audio->codec_id)) return std::string("unsupported codec ") + avcodec_get_name(audio->codec_id);
        if (audio->sample_rate <= 0 || audio->ch_layout.nb_channels <= 0) return kNotAudio;
        return "no audio stream";
    }

    std::string make_swr(const AVChannelLayout* layout, AVSampleFormat in_fmt) {
        swr_free(&swr);
        AVChannelLayout in_layout{};
        if (layout->order == AV_CHANNEL_ORDER_UNSPEC) av_channel_layout_default(&in_layout, layout->nb_channels);
        else av_channel_layout_copy(&in_layout, layout);
        int rc = swr_alloc_set_opts2(&swr, &in_layout, AV_SAMPLE_FMT_FLT, static_cast<int>(rate), &in_layout, in_fmt,
                                     static_cast<int>(rate), 0, nullptr);
        av_channel_layout_uninit(&in_layout);
        if (rc < 0) return failure(rc);
        if ((rc = swr_init(swr)) < 0) return failure(rc);
        return {};
    }

    // Appends the converted samples of `frame` to buf, dropping those before a seek target.
    void take_frame() {
        const int n = frame->nb_samples;
        if (n <= 0) return;
        int64_t first = next_frame;
        const int64_t pts = frame->best_effort_timestamp;
        if (anchor_pending && pts != AV_NOPTS_VALUE)
            first = av_rescale_q(pts - start_pts(), stream()->time_base, AVRational{1, static_cast<int>(rate)});
        else if (anchor_pending)
            unplaced = true;
        anchor_pending = false;
        const size_t old = buf.size();
        buf.resize(old + static_cast<size_t>(n) * channels);
        uint8_t* out = reinterpret_cast<uint8_t*>(buf.data() + old);
        const int got = swr_convert(swr, &out, n, const_cast<const uint8_t**>(frame->extended_data), n);
        buf.resize(old + static_cast<size_t>(std::max(got, 0)) * channels);
        next_frame = first + std::max(got, 0);
        if (skip_to >= 0) {
            const int64_t drop = std::clamp<int64_t>(skip_to - first, 0, std::max(got, 0));
            buf.erase(buf.begin() + static_cast<std::ptrdiff_t>(old),
                      buf.begin() + static_cast<std::ptrdiff_t>(old + drop * channels));
            if (first + got >= skip_to) skip_to = -1;
        }
    }

    // Decodes more samples into buf; false at the end of the stream.
    bool refill() {
        buf.clear();
        buf_pos = 0;
        while (buf.empty()) {
            if (finished) return false;
            int rc = avcodec_receive_frame(codec, frame);
            if (rc == 0) {
                take_frame();
                av_frame_unref(frame);
                continue;
            }
            if (rc == AVERROR_EOF) {
                finished = true;
                return !buf.empty();
            }
            if (rc != AVERROR(EAGAIN)) {  // a damaged stream ends here
                finished = true;
                return false;
            }
            if (eof_sent) {
                finished = true;
                return false;
            }
            rc = av_read_frame(fmt, packet);
            if (rc < 0) {
                avcodec_send_packet(codec, nullptr);
                eof_sent = true;
                continue;
            }
            if (packet->stream_index == stream_index) {
                // A broken packet is skipped; decoding goes on with the next one.
                avcodec_send_packet(codec, packet);
            }
            av_packet_unref(packet);
        }
        return true;
    }
};

Decoder::Decoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Decoder::~Decoder() = default;

Result<Unit> check_readable_file(const std::string& path) {
    std::string error;
    const int fd = open_regular_file(path, &error);
    if (fd < 0) return Result<Unit>::failure(error);
    ::close(fd);
    return Unit{};
}

namespace {
// FFmpeg's own log lines stay off standard error; errors reach callers as texts.
void quiet_ffmpeg() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}
}  // namespace

void set_file_gate(std::shared_ptr<const FileGate> gate) {
    std::lock_guard lock(g_gate_mutex);
    g_gate = std::move(gate);
    g_gate_set.store(g_gate != nullptr, std::memory_order_release);
}

Result<std::unique_ptr<Decoder>> Decoder::open_file(const std::string& path) {
    using R = Result<std::unique_ptr<Decoder>>;
    quiet_ffmpeg();
    std::string open_error;
    const int fd = open_regular_file(path, &open_error);
    if (fd < 0) return R::failure(open_error);
    auto impl = std::make_unique<Impl>();
    impl->file = std::make_unique<FdReader>();
    impl->file->fd = fd;
    impl->file->path = path;
    AVDictionary* opts = nullptr;
    // FFmpeg reads only the descriptor opened above; a demuxer that would open another
    // resource itself may still open only local files.
    av_dict_set(&opts, "protocol_whitelist", "file", 0);
    av_dict_set(&opts, "format_whitelist", kAudioDemuxers, 0);
    // The "file:" prefix keeps a colon inside a local name from being read as a protocol.
    impl->url = "file:" + path;
    impl->wave = file_has_wave_header(fd);
    std::string err = impl->open_file_io(&opts);
    av_dict_free(&opts);
    if (!err.empty()) {
        struct stat st {};
        if (::fstat(fd, &st) == 0 && st.st_size == 0) err = std::string(kNotAudio) + " (the file is empty)";
        return R::failure(err);
    }
    return R(std::unique_ptr<Decoder>(new Decoder(std::move(impl))));
}

Result<std::unique_ptr<Decoder>> Decoder::open_memory(std::span<const uint8_t> bytes) {
    using R = Result<std::unique_ptr<Decoder>>;
    quiet_ffmpeg();
    auto impl = std::make_unique<Impl>();
    impl->memory = std::make_unique<MemoryReader>(MemoryReader{bytes, 0});
    impl->wave = is_wave_header(bytes.data(), bytes.size());
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "format_whitelist", kAudioDemuxers, 0);
    std::string err = impl->open_memory_io(&opts);
    av_dict_free(&opts);
    if (!err.empty()) return R::failure(bytes.empty() ? std::string(kNotAudio) + " (the file is empty)" : err);
    return R(std::unique_ptr<Decoder>(new Decoder(std::move(impl))));
}

uint16_t Decoder::channels() const { return impl_->channels; }

uint64_t Decoder::channel_mask() const {
    // Only the speakers a WAV channel mask can name; anything else counts as not known.
    const AVChannelLayout& l = impl_->codec->ch_layout;
    if (l.order != AV_CHANNEL_ORDER_NATIVE || (l.u.mask & ~uint64_t{0x3FFFF})) return 0;
    return l.u.mask;
}
uint32_t Decoder::sample_rate() const { return impl_->rate; }

std::optional<uint64_t> Decoder::total_frames() const {
    const AVStream* st = impl_->stream();
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        return static_cast<uint64_t>(av_rescale_q(st->duration, st->time_base, AVRational{1, static_cast<int>(impl_->rate)}));
    if (impl_->fmt->duration != AV_NOPTS_VALUE && impl_->fmt->duration > 0)
        return static_cast<uint64_t>(av_rescale(impl_->fmt->duration, impl_->rate, AV_TIME_BASE));
    return std::nullopt;
}

std::optional<Duration> Decoder::total_duration() const {
    auto frames = total_frames();
    if (!frames) return std::nullopt;
    return frames_to_duration(*frames, impl_->rate);
}

std::string Decoder::codec_name() const { return impl_->codec->codec->name; }

size_t Decoder::read(float* out, size_t samples) {
    size_t done = 0;
    while (done < samples) {
        if (impl_->buf_pos >= impl_->buf.size() && !impl_->refill()) break;
        const size_t n = std::min(samples - done, impl_->buf.size() - impl_->buf_pos);
        std::memcpy(out + done, impl_->buf.data() + impl_->buf_pos, n * sizeof(float));
        impl_->buf_pos += n;
        done += n;
    }
    return done;
}

std::span<const float> Decoder::read_block() {
    auto& d = *impl_;
    if (d.buf_pos >= d.buf.size() && !d.refill()) return {};
    const std::span<const float> out(d.buf.data() + d.buf_pos, d.buf.size() - d.buf_pos);
    d.buf_pos = d.buf.size();
    return out;
}

bool Decoder::peek() {
    auto& d = *impl_;
    return d.buf_pos < d.buf.size() || d.refill();
}

bool Decoder::try_seek(Duration position) { return seek_frame(frames_in(position, impl_->rate)); }

namespace {
constexpr uint64_t kPrerollFrames = 8192;
}

bool Decoder::Impl::seek_in_container(uint64_t target, bool preroll) {
    const uint64_t from = preroll ? (target > kPrerollFrames ? target - kPrerollFrames : 0) : target;
    const int64_t ts = start_pts() + av_rescale_q(static_cast<int64_t>(from), AVRational{1, static_cast<int>(rate)},
                                                  stream()->time_base);
    if (av_seek_frame(fmt, stream_index, ts, AVSEEK_FLAG_BACKWARD) < 0) return false;
    avcodec_flush_buffers(codec);
    buf.clear();
    buf_pos = 0;
    eof_sent = false;
    finished = false;
    next_frame = 0;
    anchor_pending = true;
    unplaced = false;
    skip_to = static_cast<int64_t>(target);
    return true;
}

bool Decoder::seek_frame(uint64_t target) {
    auto& d = *impl_;
    if (auto total = total_frames(); total && target > *total) target = *total;
    if (d.exact_stamps && d.seek_in_container(target, false)) return true;
    if (d.preroll_stamps && target > kPrerollFrames && d.seek_in_container(target, true)) return true;
    // Codecs with priming and pre-roll, or coarse container stamps: open afresh and count
    // samples from the start, which lands exactly where a whole decode would be.
    auto fresh = std::make_unique<Impl>();
    fresh->wave = d.wave;
    std::string err;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "format_whitelist", kAudioDemuxers, 0);
    if (d.memory) {
        fresh->memory = std::make_unique<MemoryReader>(MemoryReader{d.memory->bytes, 0});
        err = fresh->open_memory_io(&opts);
    } else {
        // The same file again through its own descriptor: the path is never reopened,
        // so a file replaced meanwhile (or a FIFO put in its place) cannot stall the seek.
        av_dict_set(&opts, "protocol_whitelist", "file", 0);
        fresh->url = d.url;
        fresh->file = std::make_unique<FdReader>();
        // The copy shares the offset; a failed reopen puts it back for the decoder kept.
        const off_t kept_at = ::lseek(d.file->fd, 0, SEEK_CUR);
        fresh->file->fd = ::fcntl(d.file->fd, F_DUPFD_CLOEXEC, 0);
        fresh->file->path = d.file->path;
        err = fresh->file->fd < 0 || ::lseek(fresh->file->fd, 0, SEEK_SET) != 0 ? os_error_text(errno)
                                                                             : fresh->open_file_io(&opts);
        if (!err.empty() && kept_at >= 0) (void)::lseek(d.file->fd, kept_at, SEEK_SET);
    }
    av_dict_free(&opts);
    if (!err.empty()) return false;
    impl_ = std::move(fresh);
    impl_->skip_to = static_cast<int64_t>(target);
    return true;
}

bool Decoder::seek_frame_in_container(uint64_t target) {
    auto& d = *impl_;
    if (d.adpcm_blocks) return false;
    // Lossy codecs settle over a pre-roll; for the others the first frame's stamp places it.
    return d.seek_in_container(target, !d.exact_stamps && d.lossy);
}

std::optional<uint64_t> Decoder::position() const {
    const auto& d = *impl_;
    if (d.anchor_pending || d.unplaced) return std::nullopt;
    const uint64_t buffered = (d.buf.size() - d.buf_pos) / std::max<uint16_t>(d.channels, 1);
    return d.next_frame > static_cast<int64_t>(buffered) ? static_cast<uint64_t>(d.next_frame) - buffered : 0;
}

Result<DecodedAudio> decode_all(Decoder& decoder) {
    DecodedAudio out;
    out.channels = decoder.channels();
    out.sample_rate = decoder.sample_rate();
    std::vector<float> block(8192 * static_cast<size_t>(out.channels));
    for (;;) {
        const size_t got = decoder.read(block.data(), block.size());
        out.samples.insert(out.samples.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(got));
        if (got < block.size()) break;
    }
    return out;
}

Result<DecodedAudio> decode_file(const std::string& path) {
    auto dec = Decoder::open_file(path);
    if (!dec) return Result<DecodedAudio>::failure(dec.error());
    return decode_all(*dec.value());
}

}  // namespace quibex_core::playback
