/*
 * Writes ZIP archives whose entries are Zstandard data, and reads ZIP archives back through
 * decompressors with bounded windows. Writing runs begin_entry, write as often as needed,
 * end_entry, and after the last entry finish; each entry starts with a placeholder header that is
 * rewritten once its sizes and checksum are known. Reading parses the end record and the central
 * directory in the constructor and checks declared bounds and sizes there, before open() hands out
 * a streaming reader for one entry. ZIP64 is refused in both directions, so sizes and offsets stay
 * within 32 bits.
 */
#include "quibex_core/pack/zip.hpp"

#include <bzlib.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "quibex_core/regular_file.hpp"

namespace quibex_core::pack {

namespace {

// The signatures are stored low byte first: 0x04034b50 goes out as 50 4B 03 04, that is "PK" and
// two small numbers.
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint16_t kMethodZstd = 93;
constexpr std::uint16_t kVersion = 63;  // 6.3: the APPNOTE version that lists Zstandard
// General purpose flag that marks an entry name as UTF-8. A name without it is read as code page
// 437, which agrees with UTF-8 for bytes below 0x80, so plain ASCII names do not need it.
constexpr std::uint16_t kFlagUtf8 = 1u << 11;
constexpr std::uint64_t kMax32 = 0xFFFFFFFFu;
// Size of the window of compressed bytes that each entry reader holds, 1 MiB.
constexpr std::size_t kChunk = std::size_t{1} << 20;
// The writer asks the kernel to start writing the archive out every this many bytes, so that
// the caller's final fsync finds little left to do.
constexpr std::uint64_t kWritebackStep = std::uint64_t{8} << 20;

// Must be called straight after the failed system call. errno is copied first because building the
// message can itself change it.
[[noreturn]] void throw_errno(const char* what) {
    int e = errno;
    throw ZipError(ZipError::Kind::io, std::string(what) + ": " + std::system_category().message(e));
}

// For faults in the archive's contents; trouble with the file itself goes through throw_errno, so
// a caller can tell the two apart by the kind.
[[noreturn]] void bad(const std::string& text) { throw ZipError(ZipError::Kind::invalid_data, text); }

// ZIP fields are little-endian whatever the host is, hence byte by byte: 0x033F is stored as 3F
// 03.
void put16(std::string& b, std::uint16_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>(v >> 8));
}
void put32(std::string& b, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
// Reading single bytes works at any alignment, which header fields inside a buffer do not
// guarantee. The caller must have checked that the bytes are there.
std::uint16_t get16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The ZIP CRC-32 (the one zlib computes) with carry-less multiplication where the processor
// has it: several times faster than zlib's table-driven loop, and every byte of a pack passes
// through it on the way in and out.
std::uint32_t crc32_of(std::uint32_t crc, const void* data, std::size_t size) {
    // An empty span may carry a null pointer, and libdeflate answers a null buffer with the
    // initial checksum, which would throw away the running value.
    return size == 0 ? crc : libdeflate_crc32(crc, data, size);
}

// The cast matters where char is signed: there bytes from 0x80 up are negative and would pass the
// comparison.
bool is_ascii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// write() may take fewer bytes than asked, so the loop goes on from where it stopped: 300 of 1000
// taken leaves 700 for the next round. A call interrupted by a signal before any byte was moved is
// repeated.
void write_all(int fd, const void* data, std::size_t size) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("write failed");
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

// Writes at a fixed offset without moving the descriptor's file position, so the appending done by
// write_all carries on at the end of the archive afterwards.
void pwrite_all(int fd, const void* data, std::size_t size, off_t offset) {
    const auto* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd, p, size, offset);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("write failed");
        }
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += n;
    }
}

// Reads exactly `size` bytes at `offset`, or fails (a short read means the archive is cut off).
void pread_exact(int fd, void* data, std::size_t size, std::uint64_t offset) {
    auto* p = static_cast<char*>(data);
    while (size > 0) {
        ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_errno("read failed");
        }
        if (n == 0) bad("archive is truncated");
        p += n;
        size -= static_cast<std::size_t>(n);
        offset += static_cast<std::uint64_t>(n);
    }
}

// Unicode code points for the bytes 0x80 to 0xFF, indexed by byte minus 0x80. Each fits in 16
// bits, which append_utf8 relies on.
constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF,
    0x00EE, 0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA,
    0x00F1, 0x00D1, 0x00AA, 0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4, 0x03A6, 0x0398, 0x03A9, 0x03B4,
    0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0};

// Covers code points up to 0xFFFF only, enough for the table above. 0x00C7 becomes C3 87 and
// 0x2591 becomes E2 96 91.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

// Converts in UTC, so the result does not depend on the machine's time zone. A time that cannot be
// converted or lies outside the DOS range yields a default DosTime rather than an error.
DosTime dos_time_from_unix(std::time_t utc) {
    std::tm tm{};
    DosTime out;
    if (::gmtime_r(&utc, &tm) == nullptr) return out;
    int year = tm.tm_year + 1900;
    // The year has seven bits counted from 1980: 1980 is stored as 0 and 2107 as 127.
    if (year < 1980 || year > 2107) return out;
    out.date = static_cast<std::uint16_t>(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    // Seconds have five bits and count in steps of two: 13:45:31 packs to 0x6DAF and reads back as
    // 13:45:30.
    out.time = static_cast<std::uint16_t>((tm.tm_hour << 11) | (tm.tm_min << 5) | (tm.tm_sec / 2));
    return out;
}

// Cannot fail, since each byte value has a character. The result can be up to three times as long
// as the input, so the reserve is only a starting size.
std::string decode_cp437(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x80) out.push_back(ch);
        else append_utf8(out, kCp437High[b - 0x80]);
    }
    return out;
}

// Walks the text one sequence at a time and refuses stray continuation bytes, sequences cut off at
// the end, overlong forms, surrogates and values above 0x10FFFF. An empty text is valid.
bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<unsigned char>(s[i]);
        // The leading bits give the length: 110 (6) means two bytes, 1110 (14) three, 11110 (30)
        // four. A continuation byte or 0xF8 and above gives 0. 0xC3 >> 5 is 6, so two bytes.
        std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
        if (len == 0 || i + len > s.size()) return false;
        char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
        for (std::size_t k = 1; k < len; ++k) {
            auto t = static_cast<unsigned char>(s[i + k]);
            if ((t >> 6) != 2) return false;
            c = (c << 6) | (t & 0x3F);
        }
        // Each length has a smallest value it may encode. C0 AF decodes to 0x2F, a slash in two
        // bytes, and is refused because 0x2F is below 0x80.
        if ((len == 2 && c < 0x80) || (len == 3 && c < 0x800) || (len == 4 && c < 0x10000) || c > 0x10FFFF ||
            (c >= 0xD800 && c <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// Both slash kinds separate, so "a/..\\b.wav" gives "b.wav". A name that ends in a separator, such
// as "dir/", has an empty last part and gives none, as do "." and "..", control characters and
// text that is not UTF-8.
std::optional<std::string> safe_last_component(std::string_view name) {
    auto cut = name.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
    if (last.empty() || last == "." || last == "..") return std::nullopt;
    for (char ch : last) {
        // Without the unsigned cast, UTF-8 bytes would be negative where char is signed and be
        // refused as control characters.
        auto b = static_cast<unsigned char>(ch);
        if (b < 0x20 || b == 0x7F) return std::nullopt;
    }
    if (!is_valid_utf8(last)) return std::nullopt;
    return std::string(last);
}

// ---- writer ------------------------------------------------------------------------------

struct ZipWriter::Impl {
    // What finish() needs for one central directory record. The 32-bit fields can be narrowed
    // without loss because begin_entry, write and pump have already checked the 64-bit counters.
    struct Done {
        std::string name;
        std::uint32_t crc = 0;
        std::uint32_t csize = 0;
        std::uint32_t usize = 0;
        std::uint32_t offset = 0;
    };
    // Borrowed: the writer neither closes nor syncs it, which is left to the caller.
    int fd;
    DosTime moment;
    int level;
    // Whether the library accepted a worker thread in the constructor; begin_entry asks for it
    // again only if so.
    bool worker = false;
    // Bytes appended so far, also used as the file offset. The descriptor must therefore start at
    // offset 0 of the file, and must not be in append mode, where Linux ignores the offset given
    // to pwrite.
    std::uint64_t pos = 0;
    // Position up to which the kernel has been asked to start writing; it trails pos by less than
    // one step after each emit.
    std::uint64_t written_out = 0;
    std::vector<Done> done;
    // Together with finished this enforces the call order: write and end_entry need an open entry,
    // begin_entry and finish need none.
    bool in_entry = false;
    bool finished = false;
    ZSTD_CCtx* cctx = nullptr;
    std::string out_buf;
    // current entry
    std::string name;
    std::uint64_t header_offset = 0;
    std::uint64_t usize = 0;
    std::uint64_t csize = 0;
    std::uint32_t crc = 0;

    // The one way bytes are appended, which keeps pos equal to the end of the archive. The header
    // rewrite in end_entry goes around it on purpose, as it adds no length.
    void emit(const void* data, std::size_t size) {
        write_all(fd, data, size);
        pos += size;
        if (pos - written_out >= kWritebackStep) {
            // Only a hint: where the file cannot take it, the final fsync does all the work.
            ::sync_file_range(fd, static_cast<off_t>(written_out), static_cast<off_t>(pos - written_out),
                              SYNC_FILE_RANGE_WRITE);
            // Moved on whether or not the hint was taken, so that each stretch is asked for once.
            written_out = pos;
        }
    }

    // Used twice per entry, first with zeros and then with the real values. Its length is 30 bytes
    // plus the name and does not depend on the arguments, so the second version covers the first
    // exactly.
    std::string local_header(std::uint32_t crc32, std::uint32_t c, std::uint32_t u) const {
        std::string h;
        put32(h, kLocalSig);
        put16(h, kVersion);
        put16(h, is_ascii(name) ? 0 : kFlagUtf8);
        put16(h, kMethodZstd);
        put16(h, moment.time);
        put16(h, moment.date);
        put32(h, crc32);
        put32(h, c);
        put32(h, u);
        put16(h, static_cast<std::uint16_t>(name.size()));
        put16(h, 0);
        h += name;
        return h;
    }

    // Runs the compressor until it has no more to do for this mode, emitting each filled piece of
    // out_buf. The compressed size is counted here because it is known nowhere else.
    void pump(ZSTD_inBuffer& in, ZSTD_EndDirective mode) {
        for (;;) {
            ZSTD_outBuffer out{out_buf.data(), out_buf.size(), 0};
            std::size_t left = ZSTD_compressStream2(cctx, &out, &in, mode);
            if (ZSTD_isError(left)) throw ZipError(ZipError::Kind::io, ZSTD_getErrorName(left));
            emit(out_buf.data(), out.pos);
            csize += out.pos;
            if (csize > kMax32) throw ZipError(ZipError::Kind::io, "entry too large for a ZIP archive without ZIP64");
            // When continuing, the return value is only a hint, so the test is that all input was
            // taken; compressed bytes may still wait inside the library. When ending, 0 means the
            // frame is complete and flushed.
            bool drained = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
            if (drained) return;
        }
    }
};

// Nothing is written yet. The compression settings are applied per entry in begin_entry, and the
// worker request made here only finds out whether the library supports it.
ZipWriter::ZipWriter(int fd, DosTime moment, int zstd_level) : impl_(std::make_unique<Impl>()) {
    impl_->fd = fd;
    impl_->moment = moment;
    impl_->level = zstd_level;
    impl_->cctx = ZSTD_createCCtx();
    if (impl_->cctx == nullptr) throw ZipError(ZipError::Kind::io, "cannot create a zstd compressor");
    // One compression worker inside the library (as the zstd tool runs by default): it
    // compresses while this thread reads, checksums and writes. The frames are the same level-3
    // Zstandard data; a library built without threads compresses on this thread instead.
    impl_->worker = !ZSTD_isError(ZSTD_CCtx_setParameter(impl_->cctx, ZSTD_c_nbWorkers, 1));
    impl_->out_buf.resize(ZSTD_CStreamOutSize());
}

// Does not complete the archive: without a call to finish() the file has no central directory and
// cannot be opened as a ZIP.
ZipWriter::~ZipWriter() { ZSTD_freeCCtx(impl_->cctx); }

// Refuses what the 16-bit and 32-bit fields cannot express before anything is written, then clears
// the per-entry counters and appends a placeholder header.
void ZipWriter::begin_entry(const std::string& name) {
    auto& m = *impl_;
    if (m.in_entry || m.finished) throw ZipError(ZipError::Kind::io, "archive writer misused");
    if (name.empty() || name.size() > 0xFFFF) throw ZipError(ZipError::Kind::io, "invalid entry name");
    if (m.pos > kMax32) throw ZipError(ZipError::Kind::io, "archive too large for ZIP without ZIP64");
    if (m.done.size() >= 0xFFFF) throw ZipError(ZipError::Kind::io, "too many entries for ZIP without ZIP64");
    m.name = name;
    m.header_offset = m.pos;
    m.usize = 0;
    m.csize = 0;
    m.crc = 0;
    // Also clears the parameters, which is why level, checksum and worker settings follow for each
    // entry.
    ZSTD_CCtx_reset(m.cctx, ZSTD_reset_session_and_parameters);
    ZSTD_CCtx_setParameter(m.cctx, ZSTD_c_compressionLevel, m.level);
    // The ZIP headers already carry a CRC-32 of the same data, so the frame needs no checksum of
    // its own.
    ZSTD_CCtx_setParameter(m.cctx, ZSTD_c_checksumFlag, 0);
    if (m.worker) {
        ZSTD_CCtx_setParameter(m.cctx, ZSTD_c_nbWorkers, 1);
        // Jobs of 4 MiB (the library picks 8 MiB at this level) keep the worker's buffers
        // near 25 MB of resident memory instead of 50.
        ZSTD_CCtx_setParameter(m.cctx, ZSTD_c_jobSize, 4 << 20);
    }
    std::string h = m.local_header(0, 0, 0);
    m.emit(h.data(), h.size());
    // Set last: if writing the header throws, no entry counts as open.
    m.in_entry = true;
}

// May be called any number of times per entry, also with empty data. Size and checksum are taken
// from the uncompressed bytes, as the ZIP headers require.
void ZipWriter::write(std::span<const std::byte> data) {
    auto& m = *impl_;
    if (!m.in_entry) throw ZipError(ZipError::Kind::io, "archive writer misused");
    m.usize += data.size();
    if (m.usize > kMax32) throw ZipError(ZipError::Kind::io, "entry too large for a ZIP archive without ZIP64");
    m.crc = crc32_of(m.crc, data.data(), data.size());
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    m.pump(in, ZSTD_e_continue);
}

void ZipWriter::end_entry() {
    auto& m = *impl_;
    if (!m.in_entry) throw ZipError(ZipError::Kind::io, "archive writer misused");
    // No input is left to give; this call only makes the library flush what it holds and close the
    // frame. An entry that was never written to still gets a valid empty frame.
    ZSTD_inBuffer in{nullptr, 0, 0};
    m.pump(in, ZSTD_e_end);
    auto crc = m.crc;
    std::string h = m.local_header(crc, static_cast<std::uint32_t>(m.csize), static_cast<std::uint32_t>(m.usize));
    // Has to come after the frame is complete, since only then is the compressed size final.
    // Appending continues behind the data because pwrite leaves the file position alone.
    pwrite_all(m.fd, h.data(), h.size(), static_cast<off_t>(m.header_offset));
    // Recorded after the header has been rewritten, so finish() lists no entry whose header still
    // holds zeros.
    m.done.push_back({m.name, crc, static_cast<std::uint32_t>(m.csize), static_cast<std::uint32_t>(m.usize),
                      static_cast<std::uint32_t>(m.header_offset)});
    m.in_entry = false;
}

// Builds the directory and the end record in memory and appends both at once, after all entries.
// With no entries the result is just the 22-byte end record, a valid empty archive.
void ZipWriter::finish() {
    auto& m = *impl_;
    if (m.in_entry || m.finished) throw ZipError(ZipError::Kind::io, "archive writer misused");
    if (m.pos > kMax32) throw ZipError(ZipError::Kind::io, "archive too large for ZIP without ZIP64");
    std::uint64_t cd_start = m.pos;
    std::string cd;
    for (const auto& e : m.done) {
        put32(cd, kCentralSig);
        // The high byte 3 says the entry was made on Unix, which makes readers take the upper half
        // of the external attributes as a file mode. is_special() tests the same byte.
        put16(cd, static_cast<std::uint16_t>((3u << 8) | kVersion));
        put16(cd, kVersion);
        put16(cd, is_ascii(e.name) ? 0 : kFlagUtf8);
        put16(cd, kMethodZstd);
        put16(cd, m.moment.time);
        put16(cd, m.moment.date);
        put32(cd, e.crc);
        put32(cd, e.csize);
        put32(cd, e.usize);
        put16(cd, static_cast<std::uint16_t>(e.name.size()));
        put16(cd, 0);  // extra
        put16(cd, 0);  // comment
        put16(cd, 0);  // disk
        put16(cd, 0);  // internal attributes
        // Mode of a regular file, rw-r--r--, in the upper 16 bits.
        put32(cd, 0100644u << 16);
        put32(cd, e.offset);
        cd += e.name;
    }
    if (cd_start + cd.size() > kMax32) throw ZipError(ZipError::Kind::io, "archive too large for ZIP without ZIP64");
    std::string end;
    put32(end, kEndSig);
    put16(end, 0);
    put16(end, 0);
    // Entries on this volume and entries in total, equal because there is one volume.
    put16(end, static_cast<std::uint16_t>(m.done.size()));
    put16(end, static_cast<std::uint16_t>(m.done.size()));
    put32(end, static_cast<std::uint32_t>(cd.size()));
    put32(end, static_cast<std::uint32_t>(cd_start));
    put16(end, 0);
    cd += end;
    m.emit(cd.data(), cd.size());
    m.finished = true;
}

// ---- reader ------------------------------------------------------------------------------

bool ZipEntryInfo::is_special() const {
    // Only entries made on Unix (3) carry a file mode in the upper attribute bits; for others
    // those bits say nothing about the type.
    if ((made_by >> 8) != 3) return false;
    std::uint32_t mode = external_attributes >> 16;
    std::uint32_t type = mode & 0170000u;
    // Type 0 means the packing tool stored none and passes as ordinary. A symbolic link with mode
    // 0120777 has type 0120000, neither regular file nor directory, and is special.
    return type != 0 && type != 0100000u && type != 0040000u;
}

ZipReader::ZipReader(const std::filesystem::path& path, ZipLimits limits) {
    // The path is the user's: a FIFO or a device there must not make the open wait.
    auto opened = regular_file::open(path, regular_file::Mode::Read);
    if (!opened) throw ZipError(ZipError::Kind::io, "cannot open archive: " + opened.error);
    fd_ = opened.fd.release();
    // The destructor does not run when a constructor throws, so the handler below has to close the
    // descriptor itself.
    try {
        struct stat st {};
        if (::fstat(fd_, &st) != 0) throw_errno("cannot read archive");
        file_size_ = static_cast<std::uint64_t>(st.st_size);
        if (file_size_ < 22) bad("not a ZIP archive: no end of central directory record");
        // The end record is 22 bytes plus a comment of at most 65535, so it must start within the
        // last 65557 bytes.
        std::uint64_t tail_len = std::min<std::uint64_t>(file_size_, 22 + 0xFFFF);
        std::vector<unsigned char> tail(tail_len);
        pread_exact(fd_, tail.data(), tail.size(), file_size_ - tail_len);
        std::optional<std::size_t> eocd;
        // Searches backwards from the last place where the record fits. With a tail of 100 bytes i
        // starts at 79 and the first position tested is 78, where 78 + 22 reaches the end.
        for (std::size_t i = tail_len - 22 + 1; i-- > 0;) {
            // The comment length must lead exactly to the end of the file, so signature bytes that
            // merely occur inside a comment are not taken for the record.
            if (get32(&tail[i]) == kEndSig && i + 22 + get16(&tail[i + 20]) == tail_len) {
                eocd = i;
                break;
            }
        }
        if (!eocd) bad("not a ZIP archive: no end of central directory record");
        const unsigned char* e = &tail[*eocd];
        std::uint64_t eocd_pos = file_size_ - tail_len + *eocd;
        if (get16(e + 4) != 0 || get16(e + 6) != 0) bad("multi-volume ZIP archives are not supported");
        std::uint64_t count = get16(e + 10);
        std::uint64_t cd_size = get32(e + 12);
        std::uint64_t cd_offset = get32(e + 16);
        // Fields filled with ones are how ZIP64 archives say that the real value is stored
        // elsewhere.
        if (count == 0xFFFF || cd_size == kMax32 || cd_offset == kMax32) bad("ZIP64 archives are not supported");
        // The directory must end at or before the end record. With the record at 1000 and the
        // directory at 900, a size of 200 exceeds the 100 available and is refused.
        if (cd_offset > eocd_pos || cd_size > eocd_pos - cd_offset) bad("invalid central directory: out of bounds");
        // Has to precede the allocations below, whose sizes come from the archive.
        if (cd_size > limits.max_central_directory || count > limits.max_entries)
            bad("central directory too large");
        std::vector<unsigned char> cd(cd_size);
        if (cd_size > 0) pread_exact(fd_, cd.data(), cd.size(), cd_offset);
        std::size_t p = 0;
        std::uint64_t total = 0;
        entries_.reserve(count);
        for (std::uint64_t i = 0; i < count; ++i) {
            // The fixed part of a record is 46 bytes. p never passes cd.size(), because each step
            // is checked against the remainder first, so the subtraction cannot wrap.
            if (cd.size() - p < 46 || get32(&cd[p]) != kCentralSig) bad("invalid central directory: truncated");
            const unsigned char* h = &cd[p];
            ZipEntryInfo info;
            info.made_by = get16(h + 4);
            info.flags = get16(h + 8);
            info.method = get16(h + 10);
            info.dos_time = get16(h + 12);
            info.dos_date = get16(h + 14);
            info.crc32 = get32(h + 16);
            info.compressed_size = get32(h + 20);
            info.uncompressed_size = get32(h + 24);
            std::size_t name_len = get16(h + 28);
            std::size_t extra_len = get16(h + 30);
            std::size_t comment_len = get16(h + 32);
            info.external_attributes = get32(h + 38);
            info.local_header_offset = get32(h + 42);
            std::size_t rec = 46 + name_len + extra_len + comment_len;
            if (cd.size() - p < rec) bad("invalid central directory: truncated");
            if (info.compressed_size == kMax32 || info.uncompressed_size == kMax32 || info.local_header_offset == kMax32)
                bad("ZIP64 archives are not supported");
            // Entries lie before the directory. This also keeps each header offset below the file
            // size, which check_honest_sizes needs for its subtraction.
            if (info.local_header_offset >= cd_offset) bad("invalid central directory: entry out of bounds");
            std::string_view raw(reinterpret_cast<const char*>(h + 46), name_len);
            if (info.flags & kFlagUtf8) {
                if (!is_valid_utf8(raw)) bad("invalid entry name: not UTF-8");
                info.name = std::string(raw);
            } else {
                info.name = decode_cp437(raw);
            }
            // Sums declared sizes only, before anything is decompressed. With at most 65534
            // entries of under 4 GiB each, the 64-bit total cannot overflow.
            total += info.uncompressed_size;
            if (total > limits.max_total_uncompressed)
                bad("archive declares more data than allowed (" + std::to_string(limits.max_total_uncompressed) +
                    " bytes)");
            entries_.push_back(std::move(info));
            p += rec;
        }
        check_honest_sizes(cd_offset, limits);
    } catch (...) {
        ::close(fd_);
        throw;
    }
}

// Works on declared figures and local headers without decompressing: first no two entries may
// share bytes or reach into the directory, then the declared expansion must stay within the
// limits. Runs once entries_ is complete.
void ZipReader::check_honest_sizes(std::uint64_t cd_offset, const ZipLimits& limits) const {
    auto quoted = [](const std::string& name) { return "\"" + name + "\""; };
    // Each entry's bytes run from its local header to the end of its data. A local header that
    // cannot be read is left out here: such an entry never gives a byte (open() refuses it).
    struct Span {
        std::uint64_t begin;
        std::uint64_t end;
        std::size_t index;
    };
    std::vector<Span> spans;
    spans.reserve(entries_.size());
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const ZipEntryInfo& e = entries_[i];
        unsigned char h[30];
        if (file_size_ - e.local_header_offset < 30) continue;
        pread_exact(fd_, h, sizeof h, e.local_header_offset);
        if (get32(h) != kLocalSig) continue;
        // The name and extra lengths come from the local header, as they may differ from those in
        // the directory. open() finds the data by the same sum.
        const std::uint64_t data = e.local_header_offset + 30 + get16(h + 26) + get16(h + 28);
        spans.push_back({e.local_header_offset, data + e.compressed_size, i});
    }
    // Once sorted by start, comparing neighbours is enough: if an entry reaches into a later one,
    // it also reaches into the one right after it. The index settles ties so that the message is
    // the same each time.
    std::sort(spans.begin(), spans.end(),
              [](const Span& a, const Span& b) { return a.begin != b.begin ? a.begin < b.begin : a.index < b.index; });
    // Entries covering 0 to 100 and 80 to 200 are refused since 80 < 100; a start at exactly 100
    // is fine. Gaps between entries are allowed.
    for (std::size_t k = 0; k < spans.size(); ++k) {
        if (k > 0 && spans[k].begin < spans[k - 1].end)
            bad("the archive's entries " + quoted(entries_[spans[k - 1].index].name) + " and " +
                quoted(entries_[spans[k].index].name) + " overlap: each entry must hold data of its own");
        if (spans[k].end > cd_offset)
            bad("the archive's entry " + quoted(entries_[spans[k].index].name) + " runs into its central directory");
    }

    // Excess is summed over the archive, so many small overruns count like one big one. With a
    // factor of 10 and an allowance of 1000, say, entries declaring 100 bytes as 1500 add 500
    // each: two are accepted, the third is refused.
    std::uint64_t beyond = 0;
    for (const ZipEntryInfo& e : entries_) {
        const std::uint64_t honest = e.compressed_size * limits.max_expansion;
        if (e.uncompressed_size <= honest) continue;
        beyond += e.uncompressed_size - honest;
        if (beyond > limits.expansion_allowance)
            bad("the archive's entry " + quoted(e.name) + " would expand from " + std::to_string(e.compressed_size) +
                " to " + std::to_string(e.uncompressed_size) + " bytes, more than " +
                std::to_string(limits.max_expansion) + " times: an archive of audio never holds data like that");
    }
}

ZipReader::~ZipReader() {
    if (fd_ >= 0) ::close(fd_);
}

// Compares the decoded names exactly, case included. If a name occurs twice, the first entry wins.
// The index is the one open() takes.
std::optional<std::size_t> ZipReader::find(std::string_view name) const {
    for (std::size_t i = 0; i < entries_.size(); ++i)
        if (entries_[i].name == name) return i;
    return std::nullopt;
}

namespace {

// Decompressors over one bounded window of compressed bytes.
class Inflater {
public:
    // Entry readers delete these objects through the base class, and the derived destructors free
    // the library state.
    virtual ~Inflater() = default;
    // Consumes from `in` (advancing in_pos), writes into out; returns bytes written and sets
    // `ended` when the stream's own end marker has been seen.
    virtual std::size_t run(const unsigned char* in, std::size_t in_size, std::size_t& in_pos, unsigned char* out,
                            std::size_t out_size, bool& ended) = 0;
};

// Stored data has no end marker, so ended stays false and the entry reader stops when the input is
// used up.
class StoreInflater : public Inflater {
public:
    std::size_t run(const unsigned char* in, std::size_t in_size, std::size_t& in_pos, unsigned char* out,
                    std::size_t out_size, bool& ended) override {
        std::size_t n = std::min(in_size - in_pos, out_size);
        std::memcpy(out, in + in_pos, n);
        in_pos += n;
        ended = false;
        return n;
    }
};

class DeflateInflater : public Inflater {
public:
    DeflateInflater() {
        // Negative window bits select raw deflate: ZIP stores the stream without zlib's header and
        // trailer.
        if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) throw ZipError(ZipError::Kind::io, "cannot start inflate");
    }
    ~DeflateInflater() override { inflateEnd(&z_); }
    std::size_t run(const unsigned char* in, std::size_t in_size, std::size_t& in_pos, unsigned char* out,
                    std::size_t out_size, bool& ended) override {
        z_.next_in = const_cast<Bytef*>(in + in_pos);
        z_.avail_in = static_cast<uInt>(in_size - in_pos);
        z_.next_out = out;
        z_.avail_out = static_cast<uInt>(out_size);
        int rc = inflate(&z_, Z_NO_FLUSH);
        // Z_BUF_ERROR only means that no progress was possible in this call. Whether that is the
        // end or a truncated stream is decided by the entry reader.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            bad(std::string("deflate: ") + (z_.msg ? z_.msg : "invalid data"));
        in_pos = in_size - z_.avail_in;
        ended = rc == Z_STREAM_END;
        return out_size - z_.avail_out;
    }

private:
    z_stream z_{};
};

class Bzip2Inflater : public Inflater {
public:
    Bzip2Inflater() {
        if (BZ2_bzDecompressInit(&b_, 0, 0) != BZ_OK) throw ZipError(ZipError::Kind::io, "cannot start bzip2");
    }
    ~Bzip2Inflater() override { BZ2_bzDecompressEnd(&b_); }
    std::size_t run(const unsigned char* in, std::size_t in_size, std::size_t& in_pos, unsigned char* out,
                    std::size_t out_size, bool& ended) override {
        b_.next_in = const_cast<char*>(reinterpret_cast<const char*>(in + in_pos));
        b_.avail_in = static_cast<unsigned>(in_size - in_pos);
        b_.next_out = reinterpret_cast<char*>(out);
        b_.avail_out = static_cast<unsigned>(out_size);
        int rc = BZ2_bzDecompress(&b_);
        // Running out of input still answers BZ_OK, so a cut-off stream shows up as a lack of
        // progress and then as a size mismatch in the entry reader.
        if (rc != BZ_OK && rc != BZ_STREAM_END) bad("bzip2: invalid data");
        in_pos = in_size - b_.avail_in;
        ended = rc == BZ_STREAM_END;
        return out_size - b_.avail_out;
    }

private:
    bz_stream b_{};
};

// Handles both LZMA forms. An XZ stream describes itself and starts decoding at once; the raw form
// needs its properties first, which are gathered over as many calls as it takes before the decoder
// is set up.
class LzmaInflater : public Inflater {
public:
    // method 14: 2 bytes version, 2 bytes property size, the properties, then raw LZMA1;
    // method 95: a whole XZ stream.
    // The dictionary an archive declares is allocated by the decoder: cap it at the largest
    // one an encoder preset uses, so a hostile entry cannot ask for gigabytes.
    static constexpr std::uint32_t kMaxDictionary = 64u << 20;
    // Enforced by the XZ decoder itself. The raw decoder takes no memory limit, hence the separate
    // dictionary check for that form.
    static constexpr std::uint64_t kMaxDecoderMemory = 128u << 20;

    explicit LzmaInflater(bool xz) : xz_(xz) {
        if (xz && lzma_stream_decoder(&s_, kMaxDecoderMemory, 0) != LZMA_OK)
            throw ZipError(ZipError::Kind::io, "cannot start xz");
    }
    ~LzmaInflater() override {
        lzma_end(&s_);
        // lzma_properties_decode allocates the options with malloc and leaves them to the caller.
        // For XZ the pointer stays null, which free accepts.
        free(filters_[0].options);
    }
    std::size_t run(const unsigned char* in, std::size_t in_size, std::size_t& in_pos, unsigned char* out,
                    std::size_t out_size, bool& ended) override {
        ended = false;
        if (!xz_ && !started_) {
            // Takes the whole window, so it may also hold compressed data that follows the
            // properties; that part moves to pending_ below.
            header_.insert(header_.end(), in + in_pos, in + in_size);
            in_pos = in_size;
            // Returns no output but has advanced in_pos, which the entry reader counts as
            // progress, so it comes back with more input.
            if (header_.size() < 4) return 0;
            // With bytes 2 and 3 being 05 00 there are 5 property bytes, and the compressed data
            // starts at 4 + 5 = 9.
            std::size_t props = get16(&header_[2]);
            if (header_.size() < 4 + props) return 0;
            filters_[0].id = LZMA_FILTER_LZMA1;
            // Marks the end of the filter list.
            filters_[1].id = LZMA_VLI_UNKNOWN;
            if (lzma_properties_decode(&filters_[0], nullptr, &header_[4], props) != LZMA_OK)
                bad("lzma: invalid properties");
            if (static_cast<const lzma_options_lzma*>(filters_[0].options)->dict_size > kMaxDictionary)
                bad("lzma: dictionary too large");
            if (lzma_raw_decoder(&s_, filters_) != LZMA_OK) bad("lzma: cannot start");
            started_ = true;
            pending_.assign(header_.begin() + static_cast<std::ptrdiff_t>(4 + props), header_.end());
            header_.clear();
        }
        const unsigned char* src = in + in_pos;
        std::size_t src_size = in_size - in_pos;
        // Left-over bytes come earlier in the stream than the window, so they must be decoded
        // first; in_pos does not move until they are gone.
        bool from_pending = !pending_.empty();
        if (from_pending) {
            src = pending_.data();
            src_size = pending_.size();
        }
        s_.next_in = src;
        s_.avail_in = src_size;
        s_.next_out = out;
        s_.avail_out = out_size;
        lzma_ret rc = lzma_code(&s_, LZMA_RUN);
        if (rc == LZMA_MEMLIMIT_ERROR) bad("xz: dictionary too large");
        if (rc != LZMA_OK && rc != LZMA_STREAM_END && rc != LZMA_BUF_ERROR) bad(xz_ ? "xz: invalid data" : "lzma: invalid data");
        std::size_t used = src_size - s_.avail_in;
        if (from_pending) pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
        else in_pos += used;
        // Raw LZMA data may lack an end marker. Then this stays false and the entry ends with its
        // input.
        ended = rc == LZMA_STREAM_END;
        return out_size - s_.avail_out;
    }

private:
    bool xz_;
    bool started_ = false;
    lzma_stream s_ = LZMA_STREAM_INIT;
    lzma_filter filters_[2]{};
    std::vector<unsigned char> header_;
    std::vector<unsigned char> pending_;
};

class ZstdInflater : public Inflater {
public:
    ZstdInflater() : d_(ZSTD_createDStream()) {
        if (d_ == nullptr) throw ZipError(ZipError::Kind::io, "cannot start zstd");
        // A frame may not ask for a window beyond 128 MB: bounded memory whatever the archive says.
        ZSTD_DCtx_setParameter(d_, ZSTD_d_windowLogMax, 27);
    }
    ~ZstdInflater() override { ZSTD_freeDStream(d_); }
    std::size_t run(const unsigned char* in, std::size_t in_size, std::size_t& in_pos, unsigned char* out,
                    std::size_t out_size, bool& ended) override {
        ZSTD_inBuffer ib{in, in_size, in_pos};
        ZSTD_outBuffer ob{out, out_size, 0};
        std::size_t rc = ZSTD_decompressStream(d_, &ob, &ib);
        if (ZSTD_isError(rc)) bad(std::string("zstd: ") + ZSTD_getErrorName(rc));
        in_pos = ib.pos;
        // Zero means that a frame is complete and fully flushed. Reading stops there, so an entry
        // split over several frames fails the size check.
        ended = rc == 0;
        return ob.pos;
    }

private:
    ZSTD_DStream* d_;
};

// Streams one entry: refills a window of compressed bytes, runs the decompressor over it and
// checks size and CRC-32 as the data passes.
class EntryReaderImpl : public ZipEntryReader {
public:
    EntryReaderImpl(int fd, const ZipEntryInfo& info, std::uint64_t data_offset, std::unique_ptr<Inflater> inflater)
        : fd_(fd), info_(info), next_(data_offset), left_in_(info.compressed_size), inflater_(std::move(inflater)),
          in_buf_(kChunk) {}

    // Answers 0 only at the end of the entry or for an empty span. The checksum is compared when
    // the end is reached, after earlier pieces were handed out, so a caller must read until 0
    // before relying on the data.
    std::size_t read(std::span<std::byte> out_span) override {
        if (done_ || out_span.empty()) return 0;
        auto* out = reinterpret_cast<unsigned char*>(out_span.data());
        for (;;) {
            // Refills only once the window is used up. left_in_ caps the read at the entry's
            // compressed size, so bytes of the next entry are not touched.
            if (in_pos_ == in_len_ && left_in_ > 0) {
                in_len_ = static_cast<std::size_t>(std::min<std::uint64_t>(left_in_, in_buf_.size()));
                pread_exact(fd_, in_buf_.data(), in_len_, next_);
                next_ += in_len_;
                left_in_ -= in_len_;
                in_pos_ = 0;
            }
            // Ask for one byte more than the entry may still hold, so excess is seen at once.
            std::uint64_t room = info_.uncompressed_size - produced_;
            // With all declared bytes produced, want is still 1, which gives the decompressor room
            // to run on to its end marker. With 4 bytes to go it is 5, and a fifth byte is refused
            // below.
            std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(out_span.size(), room + 1));
            bool ended = false;
            std::size_t before = in_pos_;
            std::size_t n = inflater_->run(in_buf_.data(), in_len_, in_pos_, out, want, ended);
            if (n > room) bad("entry data exceeds its declared size");
            produced_ += n;
            crc_ = crc32_of(crc_, out, n);
            bool input_gone = in_pos_ == in_len_ && left_in_ == 0;
            // Formats without an end marker finish here by a call that has no input left, gives no
            // output and consumes nothing. Such a call also ends a truncated stream, which
            // finish() then reports as too short.
            if (ended || (input_gone && n == 0 && in_pos_ == before)) {
                finish();
                return n;
            }
            // No output but some input consumed, for example only a stream header: go round again,
            // since answering 0 would mean the end.
            if (n > 0) return n;
        }
    }

private:
    void finish() {
        // Set before the checks, so after an exception further reads answer 0. That 0 does not
        // mean the entry was good.
        done_ = true;
        if (produced_ != info_.uncompressed_size) bad("entry data shorter than its declared size");
        if (crc_ != info_.crc32) bad("Invalid checksum");
    }

    // Borrowed from the ZipReader, which must outlive this object; the entry's record below is a
    // copy.
    int fd_;
    ZipEntryInfo info_;
    std::uint64_t next_;
    std::uint64_t left_in_;
    std::unique_ptr<Inflater> inflater_;
    std::vector<unsigned char> in_buf_;
    std::size_t in_pos_ = 0;
    std::size_t in_len_ = 0;
    // Never exceeds the declared size, because read() throws before adding an excess; the room
    // calculation there cannot wrap.
    std::uint64_t produced_ = 0;
    std::uint32_t crc_ = 0;
    bool done_ = false;
};

}  // namespace

// Entries opened at the same time do not disturb each other: each reader keeps its own offset and
// reads with pread. An index out of range throws std::out_of_range from at().
std::unique_ptr<ZipEntryReader> ZipReader::open(std::size_t index) const {
    const ZipEntryInfo& info = entries_.at(index);
    if (info.encrypted()) throw ZipError(ZipError::Kind::unsupported, "encrypted entry: " + info.name);
    unsigned char h[30];
    if (info.local_header_offset > file_size_ || file_size_ - info.local_header_offset < 30)
        bad("invalid local header: out of bounds");
    pread_exact(fd_, h, 30, info.local_header_offset);
    if (get32(h) != kLocalSig) bad("invalid local header signature");
    // The local header has flags of its own, which may differ from those in the directory.
    if (get16(h + 6) & 1u) throw ZipError(ZipError::Kind::unsupported, "encrypted entry: " + info.name);
    std::uint64_t data = info.local_header_offset + 30 + get16(h + 26) + get16(h + 28);
    if (data > file_size_ || info.compressed_size > file_size_ - data) bad("entry data out of bounds");
    std::unique_ptr<Inflater> inflater;
    switch (info.method) {
        case 0:
            // Stored bytes are copied as they are, so differing sizes can only be an error.
            if (info.compressed_size != info.uncompressed_size) bad("stored entry sizes differ");
            inflater = std::make_unique<StoreInflater>();
            break;
        case 8: inflater = std::make_unique<DeflateInflater>(); break;
        case 12: inflater = std::make_unique<Bzip2Inflater>(); break;
        case 14: inflater = std::make_unique<LzmaInflater>(false); break;
        case 93: inflater = std::make_unique<ZstdInflater>(); break;
        case 95: inflater = std::make_unique<LzmaInflater>(true); break;
        default:
            // The method is checked here and not in the constructor, so one entry in an unknown
            // format does not keep the others from being read.
            throw ZipError(ZipError::Kind::unsupported,
                           "unsupported compression method " + std::to_string(info.method));
    }
    return std::make_unique<EntryReaderImpl>(fd_, info, data, std::move(inflater));
}

}  // namespace quibex_core::pack
