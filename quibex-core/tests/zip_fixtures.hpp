#pragma once

// Hand-built ZIP archives for the reader tests: any method, flags, sizes or names, including
// the lies a hostile archive tells.

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zip_fixtures {

struct RawEntry {
    std::string name;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::string data;  // the bytes stored (already compressed)
    std::uint32_t crc = 0;
    std::uint32_t usize = 0;
    std::uint16_t made_by = 3u << 8 | 20;
    std::uint32_t attributes = 0100644u << 16;
};

inline std::uint32_t crc_of(const std::string& s) {
    return static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
}

inline void put16(std::string& b, std::uint32_t v) {
    b.push_back(static_cast<char>(v & 0xFF));
    b.push_back(static_cast<char>((v >> 8) & 0xFF));
}
inline void put32(std::string& b, std::uint32_t v) {
    put16(b, v & 0xFFFF);
    put16(b, v >> 16);
}

// An entry whose sizes and CRC-32 match `plain`, compressed by `method`.
inline RawEntry entry(const std::string& name, const std::string& plain, std::uint16_t method = 0) {
    RawEntry e;
    e.name = name;
    e.method = method;
    e.crc = crc_of(plain);
    e.usize = static_cast<std::uint32_t>(plain.size());
    if (method == 0) {
        e.data = plain;
    } else if (method == 8) {
        z_stream z{};
        deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
        e.data.resize(deflateBound(&z, plain.size()));
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
        z.avail_in = static_cast<uInt>(plain.size());
        z.next_out = reinterpret_cast<Bytef*>(e.data.data());
        z.avail_out = static_cast<uInt>(e.data.size());
        deflate(&z, Z_FINISH);
        e.data.resize(z.total_out);
        deflateEnd(&z);
    } else if (method == 12) {
        unsigned int len = static_cast<unsigned int>(plain.size() + plain.size() / 100 + 600);
        e.data.resize(len);
        BZ2_bzBuffToBuffCompress(e.data.data(), &len, const_cast<char*>(plain.data()),
                                 static_cast<unsigned>(plain.size()), 9, 0, 0);
        e.data.resize(len);
    } else if (method == 93) {
        e.data.resize(ZSTD_compressBound(plain.size()));
        e.data.resize(ZSTD_compress(e.data.data(), e.data.size(), plain.data(), plain.size(), 3));
    } else if (method == 95) {
        e.data.resize(lzma_stream_buffer_bound(plain.size()));
        std::size_t pos = 0;
        lzma_easy_buffer_encode(6, LZMA_CHECK_CRC64, nullptr, reinterpret_cast<const uint8_t*>(plain.data()),
                                plain.size(), reinterpret_cast<uint8_t*>(e.data.data()), &pos, e.data.size());
        e.data.resize(pos);
    } else if (method == 14) {
        lzma_options_lzma opt;
        lzma_lzma_preset(&opt, 6);
        lzma_filter filters[2] = {{LZMA_FILTER_LZMA1, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
        uint32_t props_size = 0;
        lzma_properties_size(&props_size, filters);
        std::string props(props_size, '\0');
        lzma_properties_encode(filters, reinterpret_cast<uint8_t*>(props.data()));
        std::string raw(plain.size() + plain.size() / 2 + 1024, '\0');
        std::size_t pos = 0;
        lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                               reinterpret_cast<uint8_t*>(raw.data()), &pos, raw.size());
        raw.resize(pos);
        e.data = std::string("\x09\x14", 2);
        put16(e.data, props_size);
        e.data += props + raw;
    }
    return e;
}

inline std::string build(const std::vector<RawEntry>& entries) {
    std::string out;
    std::string cd;
    for (const auto& e : entries) {
        auto offset = static_cast<std::uint32_t>(out.size());
        put32(out, 0x04034b50);
        put16(out, 20);
        put16(out, e.flags);
        put16(out, e.method);
        put16(out, 0);
        put16(out, 0x21);
        put32(out, e.crc);
        put32(out, static_cast<std::uint32_t>(e.data.size()));
        put32(out, e.usize);
        put16(out, static_cast<std::uint32_t>(e.name.size()));
        put16(out, 0);
        out += e.name;
        out += e.data;
        put32(cd, 0x02014b50);
        put16(cd, e.made_by);
        put16(cd, 20);
        put16(cd, e.flags);
        put16(cd, e.method);
        put16(cd, 0);
        put16(cd, 0x21);
        put32(cd, e.crc);
        put32(cd, static_cast<std::uint32_t>(e.data.size()));
        put32(cd, e.usize);
        put16(cd, static_cast<std::uint32_t>(e.name.size()));
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put16(cd, 0);
        put32(cd, e.attributes);
        put32(cd, offset);
        cd += e.name;
    }
    auto cd_offset = static_cast<std::uint32_t>(out.size());
    out += cd;
    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, static_cast<std::uint32_t>(cd.size()));
    put32(out, cd_offset);
    put16(out, 0);
    return out;
}

inline std::uint32_t u32_at(const std::string& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(b[at + static_cast<std::size_t>(k)]);
    return v;
}

// `entries` as build() writes them, and beside their own records one more central directory
// record for each alias: a name of its own pointing at the local header (and data) of the
// entry with that index.
inline std::string build_with_aliases(const std::vector<RawEntry>& entries,
                                      const std::vector<std::pair<std::string, std::size_t>>& aliases) {
    std::vector<RawEntry> all = entries;
    for (const auto& [name, index] : aliases) {
        RawEntry alias = entries.at(index);
        alias.name = name;
        all.push_back(alias);
    }
    std::string out = build(all);
    // The aliases' local headers and data went in after the entries' own: the central records
    // are pointed back at the entries', and the aliases' copies cut out.
    std::vector<std::uint32_t> offsets;
    std::uint32_t at = 0;
    for (const auto& e : all) {
        offsets.push_back(at);
        at += 30 + static_cast<std::uint32_t>(e.name.size() + e.data.size());
    }
    const std::uint32_t own_end = entries.size() < all.size() ? offsets[entries.size()] : at;
    std::string cd = out.substr(at, out.size() - 22 - at);
    std::size_t p = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        std::uint32_t local = i < entries.size() ? offsets[i] : offsets[aliases[i - entries.size()].second];
        for (int k = 0; k < 4; ++k) cd[p + 42 + k] = static_cast<char>((local >> (8 * k)) & 0xFF);
        p += 46 + all[i].name.size();
    }
    std::string eocd = out.substr(out.size() - 22);
    const std::uint32_t cd_offset = own_end;
    for (int k = 0; k < 4; ++k) eocd[16 + k] = static_cast<char>((cd_offset >> (8 * k)) & 0xFF);
    return out.substr(0, own_end) + cd + eocd;
}

// A raw deflate stream of `mebibytes` MiB of zeros, made without ever holding them: the
// compressed form of one MiB after a full flush repeats, so it is made once and written again
// for every further MiB. `crc` and `size` are the entry's CRC-32 and uncompressed size.
inline std::string deflated_zeros(std::uint64_t mebibytes, std::uint32_t& crc, std::uint64_t& size) {
    const std::string mib(1 << 20, '\0');
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 9, Z_DEFAULT_STRATEGY);
    auto pass = [&](const std::string& in, int flush) {
        std::string out(deflateBound(&z, in.size()) + 64, '\0');
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        z.next_out = reinterpret_cast<Bytef*>(out.data());
        z.avail_out = static_cast<uInt>(out.size());
        deflate(&z, flush);
        out.resize(out.size() - z.avail_out);
        return out;
    };
    const std::string first = pass(mib, Z_FULL_FLUSH);
    const std::string again = pass(mib, Z_FULL_FLUSH);
    const std::string third = pass(mib, Z_FULL_FLUSH);
    const std::string end = pass(std::string(), Z_FINISH);
    deflateEnd(&z);
    if (again != third || mebibytes < 1) return {};
    std::string out = first;
    out.reserve(first.size() + again.size() * mebibytes + end.size());
    for (std::uint64_t i = 1; i < mebibytes; ++i) out += again;
    out += end;
    const uLong one = crc32(0, reinterpret_cast<const Bytef*>(mib.data()), static_cast<uInt>(mib.size()));
    uLong whole = one;
    for (std::uint64_t i = 1; i < mebibytes; ++i) whole = crc32_combine(whole, one, static_cast<z_off_t>(mib.size()));
    crc = static_cast<std::uint32_t>(whole);
    size = mebibytes << 20;
    return out;
}

// Writes an archive of `entries` and then one stored entry `big_name` of `mebibytes` MiB of a
// byte pattern, a MiB at a time: a large archive that is never held in memory.
inline void write_with_large_stored_entry(const std::string& path, const std::vector<RawEntry>& entries,
                                          const std::string& big_name, std::uint32_t mebibytes) {
    std::string mib(1 << 20, '\0');
    for (std::size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>((i * 131) >> 3);
    RawEntry big;
    big.name = big_name;
    big.usize = mebibytes << 20;
    uLong crc = crc32(0, reinterpret_cast<const Bytef*>(mib.data()), static_cast<uInt>(mib.size()));
    const uLong one = crc;
    for (std::uint32_t i = 1; i < mebibytes; ++i) crc = crc32_combine(crc, one, static_cast<z_off_t>(mib.size()));
    big.crc = static_cast<std::uint32_t>(crc);
    // The archive with the large entry's data left out, then put in where it belongs.
    big.data = "";
    std::vector<RawEntry> all = entries;
    all.push_back(big);
    std::string head = build(all);
    std::size_t at = 0;
    for (const auto& e : entries) at += 30 + e.name.size() + e.data.size();
    const std::size_t big_data = at + 30 + big.name.size();
    // Its sizes in the local header and in its central record.
    auto put_sizes = [&](std::size_t record, std::size_t csize_at) {
        for (int k = 0; k < 4; ++k) {
            head[record + csize_at + k] = static_cast<char>((big.usize >> (8 * k)) & 0xFF);
            head[record + csize_at + 4 + k] = static_cast<char>((big.usize >> (8 * k)) & 0xFF);
        }
    };
    put_sizes(at, 18);
    std::size_t cd_record = big_data;
    for (const auto& e : entries) cd_record += 46 + e.name.size();
    put_sizes(cd_record, 20);
    // Every central record after the data moves by the data's size.
    std::string eocd = head.substr(head.size() - 22);
    const std::uint32_t cd_offset = static_cast<std::uint32_t>(big_data) + big.usize;
    for (int k = 0; k < 4; ++k) eocd[16 + k] = static_cast<char>((cd_offset >> (8 * k)) & 0xFF);
    std::ofstream out(path, std::ios::binary);
    out.write(head.data(), static_cast<std::streamsize>(big_data));
    for (std::uint32_t i = 0; i < mebibytes; ++i) out.write(mib.data(), static_cast<std::streamsize>(mib.size()));
    out.write(head.data() + big_data, static_cast<std::streamsize>(head.size() - 22 - big_data));
    out.write(eocd.data(), 22);
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs a command through the shell with arguments the test itself made (temp paths only).
inline int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace zip_fixtures
