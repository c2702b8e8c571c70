/*
 * Writes 16-bit PCM WAV files, from a stream of samples or a whole decoded clip, and makes a copy
 * of a WAV file with a fresh bext chunk in front. The writer puts out a header that describes no
 * audio, gathers samples in a small buffer, and patches the two size fields in place from the
 * bytes that reached the file. Its first failure is kept and returned by later writes, so a caller
 * may check late, but finalize() must run for the last samples and sizes to land. The copy checks
 * the source's chunks before it opens the destination, and removes the destination if copying
 * fails.
 */
#include "quibex_core/audio_conversion/wav_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include "quibex_core/regular_file.hpp"

namespace quibex_core::audio_conversion {

namespace {

// Shared by the sample writer and BufferedOut. It is even, so a 2-byte sample always fits whole
// into what is left of the writer's buffer.
constexpr std::size_t kBufferSize = 8192;

// RIFF numbers are little-endian. Shifting bytes out by hand gives that order on any host: 0x1234
// is stored as 34 12.
void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t get_u32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

std::string errno_text(int err) { return std::strerror(err); }

// The text of a refused open, in this file's form: the system's words without the number, or
// "not a regular file" for anything else found at the path.
std::string open_error_text(const regular_file::Opened& o) {
    return o.os_error ? errno_text(o.os_error) : o.error;
}

// Keeps the system's error number when there is one, so the caller can tell a system failure from
// a path that was refused for what it is.
IoError open_error(const regular_file::Opened& o) {
    return o.os_error ? IoError::from_errno(o.os_error) : IoError::invalid_data(o.error);
}

// Writes all of `bytes` at the file's position, retrying short writes and interrupts; adds
// what the system accepted to `done` (a full disk may take part of a block).
bool write_all(int fd, const std::uint8_t* bytes, std::size_t size, std::uint64_t* done = nullptr) {
    while (size > 0) {
        const ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (done) *done += static_cast<std::uint64_t>(n);
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Writes at `at` without moving the file's position. That lets the sizes near the start be patched
// in the middle of a take while later write_all() calls still append at the end.
bool pwrite_all(int fd, const std::uint8_t* bytes, std::size_t size, off_t at) {
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, bytes, size, at);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes += n;
        at += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The PCM sub-format GUID of WAVE_FORMAT_EXTENSIBLE.
constexpr std::array<std::uint8_t, 16> kPcmSubFormat = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                        0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

// Builds the header of a file with no samples yet: 44 bytes for one or two channels, 68 in the
// extensible form used above two. In both forms the data size is the last 4 bytes, which
// sync_header() relies on when it patches at the header size minus 4.
std::vector<std::uint8_t> wav_header(std::uint16_t channels, std::uint32_t rate) {
    const bool extensible = channels > 2;
    const std::uint32_t fmt_size = extensible ? 40 : 16;
    std::vector<std::uint8_t> h(12 + 8 + fmt_size + 8, 0);
    std::memcpy(h.data(), "RIFF", 4);
    // The RIFF size leaves out its own tag and size field, 8 bytes: 36 for the plain header. With
    // the data size left at zero, the file is a valid empty WAV from the start.
    put_u32(&h[4], static_cast<std::uint32_t>(h.size() - 8));
    std::memcpy(&h[8], "WAVEfmt ", 8);
    put_u32(&h[16], fmt_size);
    put_u16(&h[20], extensible ? 0xFFFE : 1);
    put_u16(&h[22], channels);
    put_u32(&h[24], rate);
    put_u32(&h[28], rate * channels * 2u);
    put_u16(&h[32], static_cast<std::uint16_t>(channels * 2));
    put_u16(&h[34], 16);
    if (extensible) {
        put_u16(&h[36], 22);
        put_u16(&h[38], 16);
        // One mask bit per channel from the lowest up, so 6 channels give 0x3F. The format defines
        // 18 speaker positions, so channels beyond that get no bit.
        const unsigned bits = std::min<unsigned>(channels, 18);
        put_u32(&h[40], (1u << bits) - 1u);
        std::memcpy(&h[44], kPcmSubFormat.data(), kPcmSubFormat.size());
    }
    std::memcpy(&h[h.size() - 8], "data", 4);
    return h;
}

// Fits a formatted text into a fixed field: cut, or filled with zero bytes.
void put_field(std::vector<std::uint8_t>& body, std::size_t at, std::size_t width, const char* text) {
    const std::size_t n = std::min(width, std::strlen(text));
    std::memcpy(&body[at], text, n);
}

}  // namespace

IoError IoError::from_errno(int err) { return {Kind::Os, err, errno_text(err)}; }

// Judges by the name alone and never looks at the file. "take.WAV" passes; ".wav" does not, as its
// only dot comes first, and "a.wav.bak" does not, as the last extension counts.
bool is_wav_file(const std::filesystem::path& path) {
    const std::filesystem::path name = path.filename();
    const std::string text = name.string();
    if (text.empty() || text == "." || text == "..") return false;
    const auto dot = text.rfind('.');
    if (dot == std::string::npos || dot == 0) return false;
    const std::string ext = text.substr(dot + 1);
    if (ext.size() != 3) return false;
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(ext[0]) == 'w' && lower(ext[1]) == 'a' && lower(ext[2]) == 'v';
}

// ---- the 16-bit writer ----------------------------------------------------------------------

audio_backend::Result<Pcm16WavWriter> Pcm16WavWriter::create(const std::filesystem::path& path,
                                                             std::uint16_t channels, std::uint32_t sample_rate) {
    using R = audio_backend::Result<Pcm16WavWriter>;
    if (channels == 0) return R::failure("a WAV file needs at least one channel");
    if (sample_rate == 0) return R::failure("a WAV file needs a sample rate above zero");
    // A FIFO or device put at the path is refused, never waited on; a link is not followed.
    auto opened = regular_file::open(path, regular_file::Mode::Write, regular_file::Links::Refuse);
    if (!opened) return R::failure(open_error_text(opened));
    const int fd = opened.fd.release();
    Pcm16WavWriter w;
    // The writer owns the descriptor from here, so the failed return below closes it through the
    // destructor.
    w.fd_ = fd;
    const auto header = wav_header(channels, sample_rate);
    w.header_size_ = header.size();
    w.block_align_ = static_cast<std::uint32_t>(channels) * 2u;
    if (!write_all(fd, header.data(), header.size())) return R::failure(errno_text(errno));
    w.buffer_.reserve(kBufferSize);
    return R(std::move(w));
}

// The source is left with -1, so just one of the two objects closes the descriptor. The buffered
// samples and the byte counts move along with it and the new writer can carry on mid-take.
Pcm16WavWriter::Pcm16WavWriter(Pcm16WavWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), header_size_(o.header_size_), block_align_(o.block_align_),
      data_bytes_(o.data_bytes_), file_data_bytes_(o.file_data_bytes_), buffer_(std::move(o.buffer_)),
      failed_(std::move(o.failed_)) {}

Pcm16WavWriter& Pcm16WavWriter::operator=(Pcm16WavWriter&& o) noexcept {
    if (this != &o) {
        // Lets go of the file held so far without flushing it or updating its header; finalize()
        // that one first if its last samples matter.
        close();
        fd_ = std::exchange(o.fd_, -1);
        header_size_ = o.header_size_;
        block_align_ = o.block_align_;
        data_bytes_ = o.data_bytes_;
        file_data_bytes_ = o.file_data_bytes_;
        buffer_ = std::move(o.buffer_);
        failed_ = std::move(o.failed_);
    }
    return *this;
}

Pcm16WavWriter::~Pcm16WavWriter() { close(); }

// Releases the descriptor and nothing else: samples still buffered are not written and the header
// keeps the sizes of the last sync_header(). Calling it again does nothing.
void Pcm16WavWriter::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Empties the buffer into the file. A failure is stored in `failed_` and the buffer is not sent
// again: part of it may already be in the file, and a second try would repeat those bytes.
std::optional<std::string> Pcm16WavWriter::flush_buffer() {
    if (failed_) return failed_;
    if (fd_ < 0) return failed_ = std::string("the file is closed");
    if (!buffer_.empty() && !write_all(fd_, buffer_.data(), buffer_.size(), &file_data_bytes_))
        return failed_ = errno_text(errno);
    buffer_.clear();
    return std::nullopt;
}

std::optional<std::string> Pcm16WavWriter::write(std::span<const std::int16_t> samples) {
    if (failed_) return failed_;
    for (std::int16_t s : samples) {
        // The buffer holds 4096 samples, so it is the 4097th that sends the first block to the
        // file.
        if (buffer_.size() + 2 > kBufferSize)
            if (auto e = flush_buffer()) return e;
        const auto u = static_cast<std::uint16_t>(s);
        buffer_.push_back(static_cast<std::uint8_t>(u));
        buffer_.push_back(static_cast<std::uint8_t>(u >> 8));
        // Counts samples as they are buffered, so it can run ahead of `file_data_bytes_`, which
        // counts what the system accepted.
        data_bytes_ += 2;
    }
    return std::nullopt;
}

// Can be called during a take to make the file readable up to this point, as well as at its end.
// Writing goes on afterwards where it left off.
std::optional<std::string> Pcm16WavWriter::sync_header() {
    if (fd_ < 0) return failed_ ? failed_ : std::string("the file is closed");
    // Even when the samples could not all be written (a full disk), the header is made to
    // describe every whole frame that did reach the file, so that much of the take survives.
    auto error = flush_buffer();
    // Sizes past what 32 bits hold are capped; the recorder stops long before that.
    const std::uint64_t cap = std::numeric_limits<std::uint32_t>::max() - header_size_;
    // A partly written last frame is left out of the size. In stereo a frame is 4 bytes, so if
    // 1003 bytes arrived the header claims 1000, and the RIFF size becomes 36 + 1000 = 1036.
    const std::uint64_t whole = file_data_bytes_ - file_data_bytes_ % block_align_;
    const auto data = static_cast<std::uint32_t>(std::min(whole, cap - cap % block_align_));
    std::uint8_t riff[4], size[4];
    put_u32(riff, static_cast<std::uint32_t>(header_size_ - 8 + data));
    put_u32(size, data);
    if (!pwrite_all(fd_, riff, 4, 4) || !pwrite_all(fd_, size, 4, static_cast<off_t>(header_size_ - 4))) {
        const std::string text = errno_text(errno);
        // The earliest failure is the one kept and returned, since a failed header patch is often
        // just a result of it.
        if (!failed_) failed_ = text;
        return error ? error : std::optional<std::string>(text);
    }
    return error;
}

std::optional<std::string> Pcm16WavWriter::finalize() {
    auto e = sync_header();
    // The descriptor is given up before its close is checked, so the close() below cannot close it
    // twice. The result matters because some file systems report a failed write only at this
    // point.
    if (!e && fd_ >= 0 && ::close(std::exchange(fd_, -1)) != 0) e = errno_text(errno);
    close();
    return e;
}

std::optional<std::string> write_plain_wav(const std::filesystem::path& destination,
                                           const playback::DecodedAudio& audio) {
    // Refused before the file is made: the 32-bit RIFF sizes could not describe it.
    const std::uint64_t data_bytes = std::uint64_t{audio.samples.size()} * 2;
    // The 80 bytes set aside cover the larger 68-byte header, of which the RIFF size counts 60.
    if (data_bytes > 0xFFFFFFFFull - 80) return "WAV write error: the audio is too long for a WAV file";
    auto created = Pcm16WavWriter::create(destination, audio.channels, audio.sample_rate);
    if (!created) return "Cannot create WAV writer: " + created.error();
    Pcm16WavWriter w = created.take();
    std::array<std::int16_t, 1024> block;
    std::size_t at = 0;
    while (at < audio.samples.size()) {
        // Converts in blocks of up to 1024 samples on the stack, so no second full copy of the
        // audio is made: 2500 samples go out as 1024, 1024 and 452.
        const std::size_t n = std::min(block.size(), audio.samples.size() - at);
        for (std::size_t i = 0; i < n; ++i) block[i] = float_to_pcm16(audio.samples[at + i]);
        if (auto e = w.write(std::span<const std::int16_t>(block.data(), n))) return "WAV write error: " + *e;
        at += n;
    }
    if (auto e = w.finalize()) return "WAV finalize error: " + *e;
    return std::nullopt;
}

// ---- bext ------------------------------------------------------------------------------------

std::vector<std::uint8_t> build_bext_chunk(const std::tm& local) {
    // Returns the chunk's body without its tag and size, which the caller writes. The numbers
    // below are byte offsets into the body, and it starts as zeros so that short texts and unset
    // fields need no filling.
    std::vector<std::uint8_t> body(kBextBodySize, 0);
    put_field(body, 256, 32, "Quibex");
    char date[32] = {};
    char time[32] = {};
    // The two formats give exactly 10 and 8 characters for a four-digit year, the full width of
    // their fields.
    std::strftime(date, sizeof date, "%Y-%m-%d", &local);
    std::strftime(time, sizeof time, "%H:%M:%S", &local);
    put_field(body, 320, 10, date);
    put_field(body, 330, 8, time);
    // Time reference (338..345) stays zero.
    put_u16(&body[346], kBextVersion);
    // UMID, the loudness fields and the reserved bytes stay zero; no coding history.
    return body;
}

// Stamps the local time of this call, not a time taken from the audio being copied.
std::vector<std::uint8_t> build_bext_chunk() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    return build_bext_chunk(local);
}

namespace {

// A chunk's place in the source: `at` is where its 8-byte header starts, and `extent` covers
// header, body and pad byte, so it can be copied as one run.
struct Chunk {
    std::uint64_t at = 0;
    std::uint64_t extent = 0;
};

// Reads exactly `n` bytes at `at`; false with errno set on a failure, or with errno 0 when
// the file ends first.
bool pread_exact(int fd, std::uint8_t* out, std::size_t n, std::uint64_t at) {
    while (n > 0) {
        const ssize_t got = ::pread(fd, out, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // Tells an early end of file from a system error, which read_failure() in
            // insert_bext_chunk() depends on; a stale errno would otherwise be reported as the
            // cause.
            if (got == 0) errno = 0;
            return false;
        }
        out += got;
        n -= static_cast<std::size_t>(got);
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

// The destination's writes through an 8 KiB buffer.
class BufferedOut {
public:
    // Borrows the descriptor: the caller closes it, and must call flush() first, as bytes still
    // buffered are dropped with this object.
    explicit BufferedOut(int fd) : fd_(fd) { buf_.reserve(kBufferSize); }
    bool put(const std::uint8_t* p, std::size_t n) {
        written_ += n;
        while (n > 0) {
            const std::size_t room = kBufferSize - buf_.size();
            const std::size_t take = std::min(room, n);
            buf_.insert(buf_.end(), p, p + take);
            p += take;
            n -= take;
            // Flushing as soon as the buffer is full leaves room for the next pass; with no room
            // `take` would be 0 and the loop would not advance.
            if (buf_.size() == kBufferSize && !flush()) return false;
        }
        return true;
    }
    bool put(const char* text) { return put(reinterpret_cast<const std::uint8_t*>(text), std::strlen(text)); }
    bool flush() {
        if (!buf_.empty() && !write_all(fd_, buf_.data(), buf_.size())) return false;
        buf_.clear();
        return true;
    }
    // Counts the bytes handed to put(), including those still buffered, so it equals the file's
    // length only after a successful flush().
    std::uint64_t written() const { return written_; }

private:
    int fd_;
    std::vector<std::uint8_t> buf_;
    std::uint64_t written_ = 0;
};

}  // namespace

std::optional<IoError> insert_bext_chunk(const std::filesystem::path& source, const std::filesystem::path& destination,
                                         std::atomic<std::uint64_t>* activity) {
    // The source is walked by its chunk headers and its two kept chunks are copied through a
    // small buffer, so a long file never sits in memory whole.
    auto source_file = regular_file::open(source, regular_file::Mode::Read);
    if (!source_file) return open_error(source_file);
    const int in = source_file.fd.release();
    // Closes the source on every return below, the early refusals included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};
    struct stat st {};
    if (::fstat(in, &st) != 0) return IoError::from_errno(errno);
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Call it directly after a failed pread_exact(), before anything else can change errno. An
    // errno of 0 means the file ended before the size taken above.
    auto read_failure = [] { return errno ? IoError::from_errno(errno) : IoError::invalid_data("the source changed while it was read"); };

    std::uint8_t head[12];
    if (size >= 12 && !pread_exact(in, head, 12, 0)) return read_failure();
    if (size < 12 || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(&head[8], "WAVE", 4) != 0)
        return IoError::invalid_data("source is not a RIFF/WAVE file");

    std::optional<Chunk> fmt, data;
    if (size >= 20) {
        std::uint64_t p = 12;
        while (p + 8 <= size) {
            std::uint8_t h[8];
            if (!pread_exact(in, h, 8, p)) return read_failure();
            const std::uint64_t body = get_u32(&h[4]);
            // Chunks start on even offsets, so an odd body is followed by a pad byte that its size
            // does not count: a body of 5 bytes gives an extent of 8 + 5 + 1 = 14.
            const Chunk c{p, 8 + body + (body % 2)};
            // If a tag occurs twice the later chunk wins. Others are stepped over and not copied,
            // so a bext chunk already in the source does not end up beside the new one.
            if (std::memcmp(h, "fmt ", 4) == 0) fmt = c;
            else if (std::memcmp(h, "data", 4) == 0) data = c;
            p += c.extent;
        }
    }
    if (!fmt) return IoError::invalid_data("missing fmt chunk");
    if (!data) return IoError::invalid_data("missing data chunk");
    // A file cut short (a chunk claiming more than is there) is refused rather than padded,
    // and so is a result whose RIFF size would not fit in 32 bits.
    for (const Chunk* c : {&*fmt, &*data})
        if (c->at + c->extent > size) return IoError::invalid_data("chunk runs past the end of the file");
    // The sum is the new file's length, with its 12-byte RIFF/WAVE start and the 8-byte bext
    // header, less the 8 bytes the RIFF size does not count.
    if (12 + 8 + kBextBodySize + fmt->extent + data->extent - 8 > std::numeric_limits<std::uint32_t>::max())
        return IoError::invalid_data("the result would exceed the 4 GiB RIFF limit");

    const auto body = build_bext_chunk();
    auto destination_file = regular_file::open(destination, regular_file::Mode::Write);
    if (!destination_file) return open_error(destination_file);
    const int fd = destination_file.fd.release();
    BufferedOut out(fd);
    std::uint8_t size_bytes[4] = {0, 0, 0, 0};
    // The RIFF size goes out as zero and is filled in once everything is written. From here on
    // `ok` carries the first failure, and each later step is skipped once it is false.
    bool ok = out.put("RIFF") && out.put(size_bytes, 4) && out.put("WAVE") && out.put("bext");
    put_u32(size_bytes, static_cast<std::uint32_t>(body.size()));
    ok = ok && out.put(size_bytes, 4) && out.put(body.data(), body.size());
    if (ok && body.size() % 2 == 1) {
        const std::uint8_t pad = 0;
        ok = out.put(&pad, 1);
    }
    std::optional<IoError> read_error;
    std::vector<std::uint8_t> block(65536);
    for (const Chunk* c : {&*fmt, &*data}) {
        // Copies in blocks of up to 64 KiB, so an extent of 150000 bytes takes three: 65536, 65536
        // and 18928.
        for (std::uint64_t done = 0; ok && done < c->extent;) {
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), c->extent - done));
            if (!pread_exact(in, block.data(), n, c->at + done)) {
                read_error = read_failure();
                ok = false;
                break;
            }
            ok = out.put(block.data(), n);
            done += n;
            // A sign of progress for another thread, one step per block. It orders no other data,
            // so relaxed is enough.
            if (activity) activity->fetch_add(1, std::memory_order_relaxed);
        }
    }
    // The flush must come before the size is patched: until then the first bytes of the file may
    // still be in the buffer, and would later overwrite the patched size.
    ok = ok && out.flush();
    if (ok) {
        put_u32(size_bytes, static_cast<std::uint32_t>(out.written() - 8));
        ok = pwrite_all(fd, size_bytes, 4, 4);
    }
    // Saved before the close and the removal below, which may change errno.
    int err = errno;
    if (ok && ::close(fd) != 0) {
        ok = false;
        err = errno;
    } else if (!ok) {
        ::close(fd);
    } else {
        return std::nullopt;
    }
    // A copy cut short is removed: its header would claim the whole source.
    std::error_code ec;
    // The error code overload does not throw, and its result is ignored so that the caller gets
    // the failure that ended the copy.
    std::filesystem::remove(destination, ec);
    return read_error ? *read_error : IoError::from_errno(err);
}

}  // namespace quibex_core::audio_conversion
