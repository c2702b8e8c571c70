// The program's own WAV files: WAV by name, the plain 16-bit writer, the bext body byte for
// byte, and the copy into bext, fmt, data with its refusals.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <limits>

#include "audio_fixtures.hpp"
#include "quibex_core/audio_conversion/wav_file.hpp"
#include "quibex_core/playback/decoder.hpp"
#include "stalled_fifo.hpp"

namespace {

namespace ac = quibex_core::audio_conversion;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened comes back as an empty vector, not an error, which is why the tests
// assert the size before they index into the result.
Bytes read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}
// Opening truncates, so the case loops below can reuse one path. The stream closes on return, so
// the code under test sees all the bytes.
void write_file(const fs::path& p, const Bytes& b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// Reads little-endian: 80 3E 00 00 gives 0x3E80, or 16000. Each byte is widened before its shift
// so the top one stays unsigned. There is no bounds check, so the caller must know that at + 4
// bytes exist.
std::uint32_t u32_at(const Bytes& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t u16_at(const Bytes& b, std::size_t at) { return std::uint16_t(b[at] | b[at + 1] << 8); }
// Takes exactly n bytes, embedded NULs included, so padding after a text can be compared too.
std::string text_at(const Bytes& b, std::size_t at, std::size_t n) {
    return std::string(reinterpret_cast<const char*>(&b[at]), n);
}

// A RIFF file from chunks given as (id, body); odd bodies get their pad byte.
struct ChunkSpec {
    // Written as it stands with no length check, so it must be exactly four characters, as in "fmt
    // " with its trailing space.
    std::string id;
    Bytes body;
};
// The form type can be changed to build a RIFF file that is well formed but is not WAVE.
Bytes riff(const std::vector<ChunkSpec>& chunks, const std::string& form = "WAVE") {
    Bytes b = {'R', 'I', 'F', 'F', 0, 0, 0, 0};
    b.insert(b.end(), form.begin(), form.end());
    for (const auto& c : chunks) {
        b.insert(b.end(), c.id.begin(), c.id.end());
        // The size field holds the body length without the pad byte; a 5-byte body says 5 but
        // takes up 6.
        const auto n = static_cast<std::uint32_t>(c.body.size());
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(n >> (8 * i)));
        b.insert(b.end(), c.body.begin(), c.body.end());
        if (n % 2) b.push_back(0);
    }
    // The RIFF size leaves out the first 8 bytes (the id and the size field itself) but counts pad
    // bytes, so it can only be filled in once all chunks are appended. With no chunks it is 4,
    // just the form type.
    const auto size = static_cast<std::uint32_t>(b.size() - 8);
    for (int i = 0; i < 4; ++i) b[4 + i] = static_cast<std::uint8_t>(size >> (8 * i));
    return b;
}
// A 16-byte PCM format body. The defaults give a byte rate of 8000 * 1 * 2 = 16000 and a block
// align of 2. Channels and block align are stored as one byte each, so this suits small channel
// counts only.
Bytes pcm_fmt(std::uint16_t channels = 1, std::uint32_t rate = 8000) {
    Bytes f(16, 0);
    f[0] = 1;
    f[2] = static_cast<std::uint8_t>(channels);
    for (int i = 0; i < 4; ++i) f[4 + i] = static_cast<std::uint8_t>(rate >> (8 * i));
    const std::uint32_t byte_rate = rate * channels * 2;
    for (int i = 0; i < 4; ++i) f[8 + i] = static_cast<std::uint8_t>(byte_rate >> (8 * i));
    f[12] = static_cast<std::uint8_t>(channels * 2);
    f[14] = 16;
    return f;
}

TEST(WavFile, WavByNameOnly) {
    audio_fixtures::TempDir dir;
    write_file(dir.path() / "x.wav", {'I', 'D', '3'});  // MP3 bytes: still a WAV by name
    struct Case {
        fs::path path;
        bool wav;
    };
    // Case does not matter, but the extension must be the last one and exactly .wav. A bare ".wav"
    // is a name without an extension, as std::filesystem also sees it. Paths that were not created
    // here are judged all the same.
    const std::vector<Case> cases = {
        {"Take 1.WAV", true}, {"a.Wav", true},     {"/x/y/clip.wav", true}, {dir.path() / "x.wav", true},
        {".wav", false},      {"clip.wave", false}, {"clip.wav.mp3", false}, {"clip", false},
        {"clip.", false},     {"", false},          {"/", false},            {"dir/..", false},
        {"clip.wa", false},   {"wav", false},
    };
    for (const auto& c : cases) EXPECT_EQ(ac::is_wav_file(c.path), c.wav) << c.path;
}

TEST(WavFile, PlainWavHoldsTheSamplesAsSixteenBit) {
    audio_fixtures::TempDir dir;
    quibex_core::playback::DecodedAudio audio;
    audio.channels = 1;
    audio.sample_rate = 8000;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Covers full scale, values beyond it on both sides, a half, a NaN, and two values smaller
    // than one 16-bit step.
    audio.samples = {1.0f, -1.0f, 1.5f, -1.5f, 0.5f, nan, 0.00002f, -0.00002f};
    const auto path = dir.path() / "plain.wav";
    ASSERT_EQ(ac::write_plain_wav(path, audio), std::nullopt);

    const Bytes b = read_file(path);
    ASSERT_EQ(b.size(), 44u + 16u);
    EXPECT_EQ(text_at(b, 0, 4), "RIFF");
    EXPECT_EQ(u32_at(b, 4), b.size() - 8);
    EXPECT_EQ(text_at(b, 8, 8), "WAVEfmt ");
    EXPECT_EQ(u32_at(b, 16), 16u);
    EXPECT_EQ(u16_at(b, 20), 1u);
    EXPECT_EQ(u32_at(b, 28), 16000u);  // byte rate
    EXPECT_EQ(u16_at(b, 32), 2u);      // block align
    EXPECT_EQ(text_at(b, 36, 4), "data");
    EXPECT_EQ(u32_at(b, 40), 16u);
    // Samples are scaled by 32767, clamped and cut toward zero: 0.5 gives 16383.5 and so 16383,
    // and 0.00002 gives about 0.66 and so 0. Only clamping reaches -32768, since -1.0 gives
    // -32767. NaN becomes silence.
    const std::vector<std::int16_t> expect = {32767, -32767, 32767, -32768, 16383, 0, 0, 0};
    for (std::size_t i = 0; i < expect.size(); ++i)
        EXPECT_EQ(static_cast<std::int16_t>(u16_at(b, 44 + 2 * i)), expect[i]) << "sample " << i;

    // The project's decoder reads it back.
    auto decoded = quibex_core::playback::decode_file(path.string());
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded.value().sample_rate, 8000u);
    ASSERT_EQ(decoded.value().samples.size(), expect.size());
    // The decoder divides by 32768 while the writer multiplies by 32767, so 0.5 comes back
    // slightly smaller rather than exact.
    EXPECT_FLOAT_EQ(decoded.value().samples[4], 16383.0f / 32768.0f);
}

TEST(WavFile, FormatChunkFollowsTheChannelCount) {
    audio_fixtures::TempDir dir;
    struct Case {
        std::uint16_t channels;
        std::size_t header;
        std::uint32_t fmt_size;
        std::uint16_t tag;
    };
    // The header is 12 bytes of RIFF, 8 plus the format body, and 8 for the data chunk: 12 + 24 +
    // 8 = 44 for stereo, 12 + 48 + 8 = 68 for six channels. Tag 1 is plain PCM and 0xFFFE the
    // extensible format.
    for (const Case c : {Case{2, 44, 16, 1}, Case{6, 68, 40, 0xFFFE}}) {
        quibex_core::playback::DecodedAudio audio;
        audio.channels = c.channels;
        audio.sample_rate = 48000;
        // Three frames of two bytes per sample make 6 data bytes per channel, hence 36 for six
        // channels.
        audio.samples.assign(c.channels * 3u, 0.25f);
        const auto path = dir.path() / ("ch" + std::to_string(c.channels) + ".wav");
        ASSERT_EQ(ac::write_plain_wav(path, audio), std::nullopt);
        const Bytes b = read_file(path);
        ASSERT_EQ(b.size(), c.header + c.channels * 6u);
        EXPECT_EQ(u32_at(b, 16), c.fmt_size);
        EXPECT_EQ(u16_at(b, 20), c.tag);
        EXPECT_EQ(u16_at(b, 22), c.channels);
        // The data chunk's id and size are the last 8 header bytes in both layouts, so they are
        // found by counting back from the header's end.
        EXPECT_EQ(text_at(b, c.header - 8, 4), "data");
        EXPECT_EQ(u32_at(b, c.header - 4), c.channels * 6u);
        if (c.channels == 6) {
            // The extension's own length: 16 basic bytes, 2 for this field and 22 more make the
            // 40-byte body.
            EXPECT_EQ(u16_at(b, 36), 22u);
            EXPECT_EQ(u16_at(b, 38), 16u);
            EXPECT_EQ(u32_at(b, 40), 0x3Fu);  // speaker mask
            EXPECT_EQ(b[44], 0x01);           // PCM sub-format
        }
        auto decoded = quibex_core::playback::decode_file(path.string());
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded.value().channels, c.channels);
    }
}

TEST(WavFile, PlainWavEdges) {
    audio_fixtures::TempDir dir;
    quibex_core::playback::DecodedAudio empty;
    empty.channels = 2;
    empty.sample_rate = 44100;
    // No samples is not an error: the result is a bare 44-byte header with a data size of 0 and a
    // RIFF size of 36.
    ASSERT_EQ(ac::write_plain_wav(dir.path() / "empty.wav", empty), std::nullopt);
    const Bytes b = read_file(dir.path() / "empty.wav");
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(u32_at(b, 40), 0u);
    EXPECT_EQ(u32_at(b, 4), 36u);

    quibex_core::playback::DecodedAudio none;  // no rate, no channels
    const auto e = ac::write_plain_wav(dir.path() / "none.wav", none);
    ASSERT_TRUE(e);
    // rfind at position 0 is a starts-with test, so the reason after the prefix is left open.
    EXPECT_EQ(e->rfind("Cannot create WAV writer: ", 0), 0u) << *e;
    // Parent directories are not created; the system's reason follows the same prefix.
    const auto missing = ac::write_plain_wav(dir.path() / "no" / "such" / "x.wav", empty);
    ASSERT_TRUE(missing);
    EXPECT_EQ(*missing, "Cannot create WAV writer: No such file or directory");
}

TEST(WavFile, BextBodyByteForByte) {
    // tm counts years from 1900 and months from 0, so 11 is December. The one-digit day, hour,
    // minute and second show that the stamps are zero-padded.
    std::tm t{};
    t.tm_year = 2026 - 1900;
    t.tm_mon = 11;
    t.tm_mday = 3;
    t.tm_hour = 7;
    t.tm_min = 5;
    t.tm_sec = 9;
    const Bytes body = ac::build_bext_chunk(t);
    ASSERT_EQ(body.size(), 602u);
    // The whole body is compared, so every byte not set below must be zero, including the rest of
    // each text field.
    Bytes expect(602, 0);
    std::memcpy(&expect[256], "Quibex", 6);
    std::memcpy(&expect[320], "2026-12-03", 10);
    std::memcpy(&expect[330], "07:05:09", 8);
    expect[346] = 1;  // version 1, little-endian
    EXPECT_EQ(body, expect);
}

// GoogleTest makes a new fixture object for each test, so each gets its own temporary directory
// and starts without a destination.
class BextInsert : public ::testing::Test {
protected:
    fs::path src() const { return dir.path() / "src.wav"; }
    fs::path dst() const { return dir.path() / "dst.wav"; }
    audio_fixtures::TempDir dir;
};

TEST_F(BextInsert, KeepsOnlyFormatAndDataAfterTheNewBext) {
    const Bytes samples = {1, 0, 2, 0, 3, 0};
    const Bytes odd_list = {'I', 'N', 'F', 'O', 'x'};  // odd: stepped over with its pad byte
    struct Case {
        const char* what;
        std::vector<ChunkSpec> chunks;
    };
    // All three sources must give the same layout, whatever their chunk order or extras. The
    // destination left by one case is still there for the next, so this also needs an existing
    // file to be replaced.
    const std::vector<Case> cases = {
        {"fmt LIST data", {{"fmt ", pcm_fmt()}, {"LIST", odd_list}, {"data", samples}}},
        {"data before fmt", {{"data", samples}, {"fmt ", pcm_fmt()}}},
        {"an old bext, JUNK and fact",
         {{"bext", Bytes(602, 7)}, {"JUNK", Bytes(3, 0)}, {"fmt ", pcm_fmt()}, {"fact", Bytes(4, 1)}, {"data", samples}}},
    };
    for (const auto& c : cases) {
        write_file(src(), riff(c.chunks));
        const std::time_t before = std::time(nullptr);
        ASSERT_EQ(ac::insert_bext_chunk(src(), dst()), std::nullopt) << c.what;
        const std::time_t after = std::time(nullptr);
        const Bytes b = read_file(dst());
        // RIFF header 12, bext 8 + 602, fmt 8 + 16 and data 8 + 6.
        ASSERT_EQ(b.size(), 12u + 610u + 24u + 14u) << c.what;
        EXPECT_EQ(text_at(b, 0, 4), "RIFF");
        EXPECT_EQ(u32_at(b, 4), b.size() - 8);
        EXPECT_EQ(text_at(b, 8, 8), "WAVEbext");
        EXPECT_EQ(u32_at(b, 16), 602u);
        // The bext body starts at 20, after the 12-byte header and its own 8. The two NULs show
        // that the old chunk's filler of 7s did not survive.
        EXPECT_EQ(text_at(b, 20 + 256, 8), std::string("Quibex\0\0", 8));
        // The stamp is the local time of the call.
        std::tm lb{}, la{};
        localtime_r(&before, &lb);
        localtime_r(&after, &la);
        char d1[16], d2[16], t1[16], t2[16];
        std::strftime(d1, sizeof d1, "%Y-%m-%d", &lb);
        std::strftime(d2, sizeof d2, "%Y-%m-%d", &la);
        std::strftime(t1, sizeof t1, "%H:%M:%S", &lb);
        std::strftime(t2, sizeof t2, "%H:%M:%S", &la);
        const std::string date = text_at(b, 20 + 320, 10), time = text_at(b, 20 + 330, 8);
        // The clock may tick during the call, even past midnight, so the reading from before or
        // after it will do.
        EXPECT_TRUE(date == d1 || date == d2) << date;
        EXPECT_TRUE(time == t1 || time == t2) << time;
        EXPECT_EQ(text_at(b, 622, 4), "fmt ") << c.what;
        EXPECT_EQ(Bytes(b.begin() + 630, b.begin() + 646), pcm_fmt());
        EXPECT_EQ(text_at(b, 646, 4), "data") << c.what;
        EXPECT_EQ(u32_at(b, 650), 6u);
        EXPECT_EQ(Bytes(b.begin() + 654, b.end()), samples);
    }
}

TEST_F(BextInsert, OddChunksKeepTheirPadByte) {
    const Bytes odd_data = {9, 8, 7};
    write_file(src(), riff({{"fmt ", pcm_fmt()}, {"data", odd_data}}));
    ASSERT_EQ(ac::insert_bext_chunk(src(), dst()), std::nullopt);
    const Bytes b = read_file(dst());
    // The data chunk takes 8 + 3 + 1 bytes: the pad byte is in the file, though the size field
    // below still says 3.
    ASSERT_EQ(b.size(), 12u + 610u + 24u + 12u);
    EXPECT_EQ(u32_at(b, 650), 3u);
    EXPECT_EQ(Bytes(b.begin() + 654, b.end()), (Bytes{9, 8, 7, 0}));
}

TEST_F(BextInsert, RefusedSourcesLeaveNoDestination) {
    Bytes rf64 = riff({{"fmt ", pcm_fmt()}, {"data", {0, 0}}});
    std::memcpy(rf64.data(), "RF64", 4);
    Bytes cut = riff({{"fmt ", pcm_fmt()}, {"data", Bytes(100, 1)}});
    // Cutting after riff() has set the sizes leaves the chunk claiming 100 bytes with 90 there.
    cut.resize(cut.size() - 10);  // the data chunk claims more than is there
    struct Case {
        const char* what;
        Bytes bytes;
        std::string message;
    };
    // When both chunks are missing, as in "header only", the fmt chunk is the one reported.
    const std::vector<Case> cases = {
        {"header only", riff({}), "missing fmt chunk"},
        {"too short", Bytes{'R', 'I', 'F', 'F'}, "source is not a RIFF/WAVE file"},
        {"not WAVE", riff({{"fmt ", pcm_fmt()}, {"data", {0, 0}}}, "AVI "), "source is not a RIFF/WAVE file"},
        {"RF64", rf64, "source is not a RIFF/WAVE file"},
        {"no data", riff({{"fmt ", pcm_fmt()}, {"LIST", Bytes(4, 0)}}), "missing data chunk"},
        {"data only", riff({{"data", Bytes(4, 0)}}), "missing fmt chunk"},
        {"cut short", cut, "chunk runs past the end of the file"},
    };
    for (const auto& c : cases) {
        write_file(src(), c.bytes);
        const auto e = ac::insert_bext_chunk(src(), dst());
        ASSERT_TRUE(e) << c.what;
        EXPECT_EQ(e->kind, ac::IoError::Kind::InvalidData) << c.what;
        EXPECT_EQ(e->message, c.message) << c.what;
        EXPECT_FALSE(fs::exists(dst())) << c.what;
    }
    const auto missing = ac::insert_bext_chunk(dir.path() / "none.wav", dst());
    ASSERT_TRUE(missing);
    // A source that cannot be opened is a system error, kept apart from InvalidData for one that
    // opens but has the wrong content.
    EXPECT_EQ(missing->kind, ac::IoError::Kind::Os);
    EXPECT_EQ(missing->message, "No such file or directory");
    EXPECT_FALSE(fs::exists(dst()));
}

// A FIFO where a source, a destination or a new recording is named is refused at once, never
// waited on, and a link at a writer's path is not followed.
TEST_F(BextInsert, FifosAreRefusedWithoutWaiting) {
    write_file(src(), riff({{"fmt ", pcm_fmt()}, {"data", {0, 0}}}));
    testfifo::StalledFifo fifo(dir.path() / "pipe.wav");
    const auto to_fifo = ac::insert_bext_chunk(src(), fifo.path());
    ASSERT_TRUE(to_fifo);
    EXPECT_EQ(to_fifo->message, "not a regular file");
    const auto from_fifo = ac::insert_bext_chunk(fifo.path(), dst());
    ASSERT_TRUE(from_fifo);
    EXPECT_EQ(from_fifo->message, "not a regular file");
    EXPECT_FALSE(fs::exists(dst()));
    auto writer = ac::Pcm16WavWriter::create(fifo.path(), 2, 48000);
    // Truth means the opposite here: insert_bext_chunk returns an optional error, so true is a
    // failure, while create returns a writer or an error, so false is.
    ASSERT_FALSE(writer);
    EXPECT_EQ(writer.error(), "not a regular file");
    EXPECT_FALSE(fifo.had_to_release());

    // The link points to an existing regular file, so the refusal must come from the link itself
    // and not from its target.
    fs::create_symlink(src(), dir.path() / "link.wav");
    auto linked = ac::Pcm16WavWriter::create(dir.path() / "link.wav", 2, 48000);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error(), std::strerror(ELOOP));
}

}  // namespace
