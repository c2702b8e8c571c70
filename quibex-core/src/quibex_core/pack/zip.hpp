#pragma once

// Our own ZIP layer (PKWARE APPNOTE): libzip cannot write Zstandard entries and libarchive's
// writer refuses them, so packs are written and read here.
//
// The writer streams each entry through zstd (method 93) into a regular file and patches the
// local header once the entry's sizes and CRC-32 are known, so nothing the size of an entry
// sits in memory. The reader treats every archive as hostile: the central directory and every
// entry are bounded by the file's size, decompression stops at the entry's declared size and
// fails on excess, a total cap applies to the whole archive, and the CRC-32 is checked when
// an entry's data ends. An archive is bounded by what it honestly holds: entries whose stored
// bytes overlap (so that one piece of data is extracted many times) are refused, and so is
// data that expands more than 100 times (no audio does; a little room is left for tiny or
// silent entries), before anything is read from them.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace quibex_core::pack {

class ZipError : public std::runtime_error {
public:
    enum class Kind { io, invalid_data, not_found, unsupported };
    ZipError(Kind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

private:
    Kind kind_;
};

// MS-DOS date and time of a UTC moment; moments outside 1980..2107 give 1980-01-01 00:00:00.
struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = (0 << 9) | (1 << 5) | 1;
};
DosTime dos_time_from_unix(std::time_t utc);

// Text of an entry name: UTF-8 when the language-encoding flag is set, else code page 437.
std::string decode_cp437(std::string_view bytes);
bool is_valid_utf8(std::string_view text);

// The last path component of an archive name, accepted only when it is one safe file name:
// not empty, not "." or "..", no NUL, no control characters. "/" and "\" both separate.
std::optional<std::string> safe_last_component(std::string_view name);

class ZipWriter {
public:
    // Writes to `fd` (a regular file opened for writing, positioned at 0); does not own it.
    ZipWriter(int fd, DosTime moment, int zstd_level = 3);
    ~ZipWriter();
    ZipWriter(const ZipWriter&) = delete;
    ZipWriter& operator=(const ZipWriter&) = delete;

    void begin_entry(const std::string& name);
    void write(std::span<const std::byte> data);
    void end_entry();
    // Central directory and end record; the writer cannot be used afterwards.
    void finish();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

struct ZipEntryInfo {
    std::string name;          // decoded (UTF-8)
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t made_by = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t uncompressed_size = 0;
    std::uint64_t local_header_offset = 0;
    std::uint32_t external_attributes = 0;
    std::uint16_t dos_time = 0;
    std::uint16_t dos_date = 0;

    bool encrypted() const { return (flags & 1u) != 0; }
    bool is_directory() const { return !name.empty() && name.back() == '/'; }
    // A Unix-made entry whose mode is not a regular file (symbolic link, device, FIFO).
    bool is_special() const;
};

struct ZipLimits {
    std::uint64_t max_total_uncompressed = std::uint64_t{64} << 30;
    std::uint64_t max_entries = 100000;
    std::uint64_t max_central_directory = std::uint64_t{64} << 20;
    // An entry may declare at most this many times its stored size ...
    std::uint64_t max_expansion = 100;
    // ... except that the bytes entries declare beyond that may add up to this much in the
    // whole archive: a short silent clip or a tiny file compresses far better than 100:1.
    std::uint64_t expansion_allowance = std::uint64_t{64} << 20;
};

class ZipEntryReader;

class ZipReader {
public:
    explicit ZipReader(const std::filesystem::path& path, ZipLimits limits = {});
    ~ZipReader();
    ZipReader(const ZipReader&) = delete;
    ZipReader& operator=(const ZipReader&) = delete;

    const std::vector<ZipEntryInfo>& entries() const { return entries_; }
    std::optional<std::size_t> find(std::string_view name) const;
    std::unique_ptr<ZipEntryReader> open(std::size_t index) const;
    std::uint64_t file_size() const { return file_size_; }

private:
    // The overlap and expansion checks, once the central directory is read. Throws ZipError.
    void check_honest_sizes(std::uint64_t cd_offset, const ZipLimits& limits) const;

    int fd_ = -1;
    std::uint64_t file_size_ = 0;
    std::vector<ZipEntryInfo> entries_;
};

// Streams one entry's decompressed data; read() returns 0 at the end, after the entry's size
// and CRC-32 have been checked.
class ZipEntryReader {
public:
    virtual ~ZipEntryReader() = default;
    virtual std::size_t read(std::span<std::byte> out) = 0;
};

}  // namespace quibex_core::pack
