/*
 * Checks the ZIP writer and reader against each other, against bsdtar and against raw header
 * bytes. Archives come either from ZipWriter through a file descriptor or from hand-built entries
 * whose fields can be altered before they are put together, so damaged input can be made on
 * purpose. Each test works in its own temporary directory and drains entries through one shared
 * helper. Refusals are expected as ZipError, thrown either while the archive is opened or while an
 * entry is read.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "audio_fixtures.hpp"
#include "quibex_core/pack/zip.hpp"
#include "zip_fixtures.hpp"

using namespace quibex_core::pack;
using namespace zip_fixtures;

namespace {

// Drains the entry until read returns 0. Entries above 65536 bytes take several reads, and a
// ZipError from open or read passes straight to the caller.
std::string read_entry(const ZipReader& zip, std::size_t index) {
    auto r = zip.open(index);
    std::string out;
    std::byte buf[65536];
    for (std::size_t n; (n = r->read(buf)) > 0;) out.append(reinterpret_cast<const char*>(buf), n);
    return out;
}

std::string write_archive(const std::string& path, const std::vector<std::pair<std::string, std::string>>& files,
                          DosTime moment = dos_time_from_unix(1700000000)) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    {
        // The inner scope destroys the writer before the descriptor is closed, and the file is
        // read back only after that.
        ZipWriter w(fd, moment);
        for (const auto& [name, data] : files) {
            w.begin_entry(name);
            // Several writes, to exercise streaming across calls.
            for (std::size_t off = 0; off < data.size(); off += 7000) {
                // The last piece is cut to what is left: 500000 bytes become 71 writes of 7000 and
                // one of 3000. Empty data gets no write at all, only begin and end.
                auto n = std::min<std::size_t>(7000, data.size() - off);
                w.write(std::as_bytes(std::span(data.data() + off, n)));
            }
            w.end_entry();
        }
        w.finish();
    }
    ::close(fd);
    return read_file(path);
}

// Reads little-endian without a bounds check, so the caller must keep at + 1 inside the string.
// The unsigned char casts stop bytes of 0x80 and above from being sign-extended into the high
// half.
std::uint16_t u16(const std::string& b, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
std::uint32_t u32(const std::string& b, std::size_t at) { return u16(b, at) | std::uint32_t{u16(b, at + 2)} << 16; }

std::string noise(std::size_t n, unsigned seed) {
    std::string s(n, '\0');
    unsigned x = seed;
    for (auto& c : s) {
        // Unsigned arithmetic wraps, so a given seed yields the same bytes on each run. The result
        // compresses poorly, in contrast to the constant runs the tests append to it.
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

}  // namespace

TEST(PackZip, DosTimeAndRange) {
    // 2023-11-14 22:13:20 UTC
    DosTime t = dos_time_from_unix(1700000000);
    EXPECT_EQ(t.date, ((2023 - 1980) << 9) | (11 << 5) | 14);
    // DOS time counts in two-second units, so 20 seconds is stored as 10.
    EXPECT_EQ(t.time, (22 << 11) | (13 << 5) | 10);
    // The year field has 7 bits counted from 1980 and ends at 2107. Times outside that range
    // become 1980-01-01 00:00, with month and day 1 because both count from 1.
    for (std::time_t outside : {std::time_t{0}, std::time_t{4354819200}}) {  // 1970, 2108
        DosTime d = dos_time_from_unix(outside);
        EXPECT_EQ(d.date, (0 << 9) | (1 << 5) | 1);
        EXPECT_EQ(d.time, 0);
    }
}

TEST(PackZip, EntryHeaderFields) {
    audio_fixtures::TempDir dir;
    DosTime moment = dos_time_from_unix(1700000000);
    std::string b = write_archive(dir.file("a.zip"), {{"a.txt", "hello"}, {"audio/Pjesma é.wav", "xyz"}}, moment);
    // first local header
    EXPECT_EQ(u32(b, 0), 0x04034b50u);
    EXPECT_EQ(u16(b, 6), 0) << "ASCII name: no UTF-8 flag";
    EXPECT_EQ(u16(b, 8), 93);
    EXPECT_EQ(u16(b, 10), moment.time);
    EXPECT_EQ(u16(b, 12), moment.date);
    // The checksum and size must stand in the local header itself although the data arrives in
    // pieces: the zero flags above also mean that no data descriptor follows the entry.
    EXPECT_EQ(u32(b, 14), crc_of("hello"));
    EXPECT_EQ(u32(b, 22), 5u);
    EXPECT_EQ(u16(b, 26), 5);
    EXPECT_EQ(u16(b, 28), 0) << "no extra fields (no ZIP64)";
    EXPECT_EQ(b.substr(30, 5), "a.txt");
    // central directory
    std::size_t eocd = b.size() - 22;
    // The end record is 22 bytes only when the archive has no comment. The ASSERT stops here
    // otherwise, since the offsets read below would be meaningless.
    ASSERT_EQ(u32(b, eocd), 0x06054b50u);
    EXPECT_EQ(u16(b, eocd + 10), 2);
    std::size_t cd = u32(b, eocd + 16);
    const char* second_name = "audio/Pjesma é.wav";
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(u32(b, cd), 0x02014b50u);
        EXPECT_EQ(u16(b, cd + 4) >> 8, 3) << "made on Unix";
        // Bit 11 marks the name as UTF-8 and is expected only for the second entry, whose name is
        // not plain ASCII.
        EXPECT_EQ(u16(b, cd + 8), i == 0 ? 0 : 1u << 11);
        EXPECT_EQ(u16(b, cd + 10), 93);
        EXPECT_EQ(u16(b, cd + 12), moment.time);
        EXPECT_EQ(u16(b, cd + 14), moment.date);
        // The upper 16 bits hold the Unix mode, here a regular file with permissions 0644.
        EXPECT_EQ(u32(b, cd + 38), 0100644u << 16);
        EXPECT_EQ(u16(b, cd + 30), 0);
        std::size_t name_len = u16(b, cd + 28);
        EXPECT_EQ(b.substr(cd + 46, name_len), i == 0 ? "a.txt" : second_name);
        // Fixed part plus name reaches the next record only while records carry no extra field or
        // comment.
        cd += 46 + name_len;
    }
}

TEST(PackZip, BsdtarReadsWhatWeWrite) {
    audio_fixtures::TempDir dir;
    // Joins a part that barely compresses to one that compresses very well, and spans many write
    // calls.
    std::string big = noise(300000, 7) + std::string(200000, '\0');
    write_archive(dir.file("p.zip"), {{"config.json", "{}"}, {"audio/big.bin", big}, {"audio/empty", ""}});
    std::filesystem::create_directories(dir.path() / "out");
    ASSERT_EQ(run("bsdtar -xf '" + dir.file("p.zip") + "' -C '" + dir.file("out") + "'"), 0);
    EXPECT_EQ(read_file(dir.file("out/config.json")), "{}");
    EXPECT_EQ(read_file(dir.file("out/audio/big.bin")), big);
    EXPECT_EQ(read_file(dir.file("out/audio/empty")), "");
}

TEST(PackZip, ReadsEveryLibraryMethodAndBsdtarArchives) {
    audio_fixtures::TempDir dir;
    std::string plain = noise(100000, 3) + std::string(100000, 'a');
    std::vector<RawEntry> entries;
    // In the ZIP specification these are stored, deflate, bzip2, LZMA, Zstandard and XZ.
    for (std::uint16_t m : {0, 8, 12, 14, 93, 95}) entries.push_back(entry("m" + std::to_string(m), plain, m));
    write_file(dir.file("m.zip"), build(entries));
    ZipReader zip(dir.file("m.zip"));
    ASSERT_EQ(zip.entries().size(), entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(read_entry(zip, i), plain) << entries[i].name;

    // an archive written by libarchive (deflate), read back
    write_file(dir.file("x.wav"), plain);
    ASSERT_EQ(run("cd '" + dir.path().string() + "' && bsdtar --format zip --options zip:compression=deflate -cf d.zip x.wav"), 0);
    ZipReader d(dir.file("d.zip"));
    ASSERT_EQ(d.entries().size(), 1u);
    EXPECT_EQ(read_entry(d, 0), plain);
}

TEST(PackZip, NamesCp437UnlessFlagged) {
    audio_fixtures::TempDir dir;
    // A hex escape swallows all hex digits after it, so the letter following one here must not be
    // a to f.
    auto a = entry("\x82t\x94.wav", "x");             // CP437: é t ö
    auto b = entry("\xc3\xa9t\xc3\xb6.wav", "y");     // UTF-8 with the flag
    b.flags = 1u << 11;
    write_file(dir.file("n.zip"), build({a, b}));
    ZipReader zip(dir.file("n.zip"));
    EXPECT_EQ(zip.entries()[0].name, "ét\xc3\xb6.wav");
    EXPECT_EQ(zip.entries()[1].name, "ét\xc3\xb6.wav");
    EXPECT_EQ(decode_cp437("\xb0\xe1\xff"), "\u2591\u00df\u00a0");
}

TEST(PackZip, SafeLastComponent) {
    struct Case {
        const char* in;
        const char* out;  // nullptr: refused
    } cases[] = {{"audio/kick.wav", "kick.wav"}, {"../../e.wav", "e.wav"}, {"/etc/y.wav", "y.wav"},
                 {"a\\..\\b.wav", "b.wav"},      {"audio/", nullptr},        {"..", nullptr},
                 {"x/.", nullptr},               {"a\tb", nullptr},          {"", nullptr}};
    for (const auto& c : cases) {
        auto got = safe_last_component(c.in);
        // Directories, dot names, control characters and empty names give an empty optional;
        // otherwise the text after the last slash or backslash is returned.
        if (c.out == nullptr) EXPECT_FALSE(got) << c.in;
        else EXPECT_EQ(got.value_or("<refused>"), c.out) << c.in;
    }
    // The explicit length keeps the embedded NUL; a plain literal would end at "a" and be
    // accepted.
    EXPECT_FALSE(safe_last_component(std::string("a\0b", 3)));
}

TEST(PackZip, HostileArchivesAreRefusedWithTheirText) {
    audio_fixtures::TempDir dir;
    std::string plain(4096, 'z');

    auto tampered = entry("crc.wav", plain, 93);
    tampered.crc ^= 1;

    // A bomb that lies: declares 10 bytes, holds 64 MB of zeros.
    auto lie = entry("lie.wav", std::string(64u << 20, '\0'), 93);
    lie.usize = 10;
    // The checksum fits the first 10 zeros, so a reader that merely stopped at the declared size
    // would find nothing wrong. Only noticing the surplus data exposes the entry.
    lie.crc = crc_of(std::string(10, '\0'));

    auto shorter = entry("short.wav", plain, 8);
    // Declares 4196 bytes while the stream yields 4096.
    shorter.usize += 100;

    auto encrypted = entry("enc.wav", plain);
    encrypted.flags = 1;

    auto deflate64 = entry("d64.wav", plain);
    deflate64.method = 9;

    struct Case {
        RawEntry e;
        std::string text;
    } cases[] = {{tampered, "Invalid checksum"},
                 {lie, "entry data exceeds its declared size"},
                 {shorter, "entry data shorter than its declared size"},
                 {encrypted, "encrypted entry: enc.wav"},
                 {deflate64, "unsupported compression method 9"}};
    for (auto& c : cases) {
        write_file(dir.file("h.zip"), build({c.e}));
        // Built outside the try block: these archives must open normally and fail only once the
        // entry is opened or read.
        ZipReader zip(dir.file("h.zip"));
        try {
            read_entry(zip, 0);
            ADD_FAILURE() << c.e.name << " was read";
        } catch (const ZipError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
}

TEST(PackZip, ArchiveLevelLiesAreRefused) {
    audio_fixtures::TempDir dir;
    // 1 GB declared in a tiny file: refused before any byte is inflated.
    auto bomb = entry("bomb.wav", "", 93);
    bomb.usize = 1u << 30;
    write_file(dir.file("bomb.zip"), build({bomb}));
    ZipLimits limits;
    limits.max_total_uncompressed = 512u << 20;
    try {
        // The declared 1073741824 bytes exceed the limit of 536870912, so the constructor itself
        // must throw.
        ZipReader zip(dir.file("bomb.zip"), limits);
        ADD_FAILURE();
    } catch (const ZipError& e) {
        EXPECT_EQ(std::string(e.what()), "archive declares more data than allowed (536870912 bytes)");
    }

    std::string good = build({entry("a.wav", "abc"), entry("b.wav", "def")});
    std::size_t eocd = good.size() - 22;
    std::uint32_t cd = u32(good, eocd + 16);
    struct Case {
        std::string bytes;
        std::string text;
    } cases[] = {
        {good.substr(0, cd + 50) + good.substr(eocd), "invalid central directory: out of bounds"},
        {"PK\x05\x06 not really", "not a ZIP archive: no end of central directory record"},
        {std::string(100, 'x'), "not a ZIP archive: no end of central directory record"},
    };
    // an entry count larger than the directory holds
    std::string more = good;
    // Both counts, for this disk and in total, go from 2 to 5 so that they still agree with each
    // other.
    more[eocd + 8] = 5;
    more[eocd + 10] = 5;
    for (auto& c : cases) {
        write_file(dir.file("t.zip"), c.bytes);
        try {
            ZipReader zip(dir.file("t.zip"));
            ADD_FAILURE() << c.text;
        } catch (const ZipError& e) {
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    write_file(dir.file("t.zip"), more);
    EXPECT_THROW(ZipReader{dir.file("t.zip")}, ZipError);
}

TEST(PackZip, SymlinkEntriesAreSpecial) {
    auto link = entry("link.wav", "/etc/passwd");
    // Mode 0120777 is a symbolic link. The archive still opens, and the entry is flagged instead
    // of refused.
    link.attributes = 0120777u << 16;
    audio_fixtures::TempDir dir;
    write_file(dir.file("l.zip"), build({link, entry("ok.wav", "x")}));
    ZipReader zip(dir.file("l.zip"));
    EXPECT_TRUE(zip.entries()[0].is_special());
    EXPECT_FALSE(zip.entries()[1].is_special());
}
