/*
 * Walks the recordings folders for temporary takes, repairs the sizes in their WAV headers and
 * moves them to final names. keep_interrupted_takes filters the entries by name, kind and
 * in-flight state and passes each match to keep_one. That one calls mend_cut_off_wav first and
 * renames only when it succeeded, so a take that gets a final name has its sizes set. An error is
 * stored with its take and the walk goes on to the next.
 */
#include "quibex_core/recorder/interrupted_takes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>

#include "quibex_core/in_flight.hpp"
#include "quibex_core/regular_file.hpp"

namespace quibex_core::recorder {

namespace fs = std::filesystem;

namespace {

using Bytes = std::array<unsigned char, 8>;

// Reads exactly n bytes from an offset, going on after a short read or an interrupting signal.
// False means an error or the end of the file before n bytes, and `out` may then be partly filled.
bool read_at(int fd, void* out, std::size_t n, std::uint64_t at) {
    auto* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(at));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        at += static_cast<std::uint64_t>(got);
    }
    return true;
}

// Writes the value lowest byte first, as RIFF sizes are stored: 0x01020304 goes out as 04 03 02
// 01. A short write counts as a failure.
bool write_u32_at(int fd, std::uint32_t v, std::uint64_t at) {
    const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    for (;;) {
        const ssize_t n = ::pwrite(fd, b, sizeof b, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        return n == static_cast<ssize_t>(sizeof b);
    }
}

std::uint32_t u32_of(const unsigned char* b) {
    return static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
           static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
}

// The entries of a folder in name order; nothing when it cannot be listed.
std::vector<fs::path> entries_of(const fs::path& folder) {
    // The whole listing is collected before it is used, so keep_one can rename and remove files
    // without disturbing a running directory iteration.
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// lstat does not follow links, so a symbolic link counts neither as a folder nor as a regular file
// and the walk does not leave the recordings folders through one.
bool is_kind(const fs::path& p, mode_t kind) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

LeftoverTake keep_one(const fs::path& found, const TemporaryTakeName& name) {
    LeftoverTake take;
    take.found = found;
    take.owner = name.owner;
    auto mended = mend_cut_off_wav(found);
    if (!mended) {
        take.error = mended.error();
        return take;
    }
    // Zero stands both for an empty file and for one that has a header but not one whole frame.
    if (mended.value() == 0) {
        // Cut off before its first block: there is no sound to keep.
        if (::unlink(found.c_str()) == 0) take.removed = true;
        else take.error = regular_file::os_error_text(errno);
        return take;
    }
    const fs::path folder = found.parent_path();
    // The first try is "<stem>.wav", the next "<stem>-2.wav", then "-3". A name that exists leads
    // to the next number; a different error, or the 10000th name being taken too, ends the search
    // and leaves the take where it was found.
    for (std::uint64_t n = 1;; ++n) {
        const fs::path candidate = folder / (name.stem + (n == 1 ? std::string() : "-" + std::to_string(n)) + ".wav");
        const int e = regular_file::rename_without_replacing(found, candidate);
        if (e == 0) {
            take.kept = candidate;
            return take;
        }
        if (e != EEXIST || n >= 10000) {
            take.error = regular_file::os_error_text(e);
            return take;
        }
    }
}

}  // namespace

// The checks all come before the first change, so a file refused as no WAV, without a format or
// too long is left untouched.
audio_backend::Result<std::uint64_t> mend_cut_off_wav(const fs::path& path) {
    using R = audio_backend::Result<std::uint64_t>;
    auto opened = regular_file::open(path, regular_file::Mode::ReadWrite, regular_file::Links::Refuse);
    if (!opened) return R::failure(opened.error);
    const int fd = opened.fd.get();
    struct stat st {};
    if (::fstat(fd, &st) != 0) return R::failure(regular_file::os_error_text(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // Made, and cut off before its header was written (or the disk took the name and no more):
    // it holds no audio.
    if (size == 0) return std::uint64_t{0};
    unsigned char head[12];
    if (size < sizeof head || !read_at(fd, head, sizeof head, 0) || std::memcmp(head, "RIFF", 4) != 0 ||
        std::memcmp(head + 8, "WAVE", 4) != 0)
        return R::failure("not a WAV file");

    // The chunks up to the data, which runs to the end of the file.
    std::uint32_t block_align = 0;
    std::optional<std::uint64_t> data_at;
    // A chunk needs its 8-byte head inside the file, else the walk ends. Lengths before the data
    // chunk are relied on to find the next one; the data chunk's own length is ignored.
    for (std::uint64_t at = sizeof head; at + 8 <= size;) {
        Bytes chunk{};
        if (!read_at(fd, chunk.data(), chunk.size(), at)) return R::failure("the file could not be read");
        const std::uint32_t length = u32_of(chunk.data() + 4);
        if (std::memcmp(chunk.data(), "data", 4) == 0) {
            data_at = at + 8;
            break;
        }
        if (std::memcmp(chunk.data(), "fmt ", 4) == 0 && length >= 16 && at + 8 + 16 <= size) {
            unsigned char fmt[16];
            if (!read_at(fd, fmt, sizeof fmt, at + 8)) return R::failure("the file could not be read");
            // Bytes 12 and 13 of the format chunk hold the size of one frame, for example 4 for
            // 16-bit stereo.
            block_align = static_cast<std::uint32_t>(fmt[12]) | static_cast<std::uint32_t>(fmt[13]) << 8;
        }
        // Chunks start on even offsets, so an odd length has a pad byte: length 5 moves on by 8 +
        // 5 + 1 = 14. The sum is 64-bit and cannot wrap for a large length.
        at += 8 + static_cast<std::uint64_t>(length) + (length & 1u);
    }
    if (!data_at) return R::failure("no audio data chunk");
    if (block_align == 0) return R::failure("no usable format chunk");

    // With the data at 44, frames of 4 bytes and a file of 1047 bytes, 1003 bytes follow the
    // header: 1000 are kept, the file is cut to 1044 and the RIFF size becomes 1036.
    const std::uint64_t data_bytes = (size - *data_at) - (size - *data_at) % block_align;
    const std::uint64_t end = *data_at + data_bytes;
    // The RIFF size leaves out the first 8 bytes. It is larger than the data size, so this one
    // check covers both 32-bit fields.
    if (end - 8 > std::numeric_limits<std::uint32_t>::max()) return R::failure("too long for a WAV file");
    if (end < size && ::ftruncate(fd, static_cast<off_t>(end)) != 0) return R::failure(regular_file::os_error_text(errno));
    if (!write_u32_at(fd, static_cast<std::uint32_t>(data_bytes), *data_at - 4) ||
        !write_u32_at(fd, static_cast<std::uint32_t>(end - 8), 4))
        return R::failure(regular_file::os_error_text(errno));
    // The new sizes are flushed to disk before keep_one gives the file its final name.
    if (::fsync(fd) != 0) return R::failure(regular_file::os_error_text(errno));
    return data_bytes;
}

std::vector<LeftoverTake> keep_interrupted_takes(const fs::path& data_dir) {
    std::vector<LeftoverTake> out;
    const fs::path root = data_dir / "recorded_audio";
    if (!is_kind(root, S_IFDIR)) return out;
    // The recordings of a project with an empty folder name lie in the root itself.
    std::vector<fs::path> folders{root};
    // Only the root and the folders directly in it are searched, which is as deep as
    // recording_output_path goes.
    for (const auto& p : entries_of(root))
        if (is_kind(p, S_IFDIR)) folders.push_back(p);
    for (const auto& folder : folders)
        for (const auto& p : entries_of(folder)) {
            const auto name = parse_temporary_take_name(p.filename().native());
            // RecorderHandle holds its temporary path as in flight, so a take still being recorded
            // is not cut or renamed here.
            if (!name || !is_kind(p, S_IFREG) || in_flight::is_in_flight(p)) continue;
            out.push_back(keep_one(p, *name));
        }
    return out;
}

}  // namespace quibex_core::recorder
