// The import conversion job: a decoded source written as a 16-bit Broadcast Wave file in the
// project's converted folder, its names, its progress and its failures.

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <fstream>
#include <map>
#include <optional>
#include <thread>
#include <tuple>

#include "audio_encode.hpp"
#include "audio_fixtures.hpp"
#include "database_fixtures.hpp"
#include "quibex_core/import_conversion.hpp"
#include "quibex_core/playback/decoder.hpp"
#include "stalled_fifo.hpp"

namespace {

namespace fs = std::filesystem;
namespace ic = quibex_core::import_conversion;

using audio_backend_result = std::optional<quibex_core::audio_backend::Result<std::string>>;

// The stream is binary so that the bytes are compared exactly as stored. A file that cannot be
// opened gives an empty vector, which then shows up as a failed size or content check.
std::vector<std::uint8_t> read_all(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
// Puts four bytes together lowest first, the order RIFF sizes use. Each byte is widened to 32
// unsigned bits before its shift, since a byte of 0x80 or more shifted by 24 would not fit a
// signed int. There is no bounds check: at + 3 must lie inside b.
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t{b[at]} | (std::uint32_t{b[at + 1]} << 8) | (std::uint32_t{b[at + 2]} << 16) |
           (std::uint32_t{b[at + 3]} << 24);
}
// The length 4 is passed because a chunk tag has no terminator. As with u32_at, the caller must
// already know that the vector reaches that far.
std::string tag_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

class ConversionTest : public ::testing::Test {
protected:
    // The format is passed as FLAC whatever the extension of name, so a source called just
    // ".intro" can be made too. An empty string from encode_file means success. The check is an
    // EXPECT because the ASSERT macros return without a value and cannot stand in a function that
    // has a result.
    std::string encode(const std::string& name, uint16_t channels, uint32_t rate, const std::vector<float>& s) {
        const fs::path p = dir / name;
        fs::create_directories(p.parent_path());
        EXPECT_EQ(audio_fixtures::encode_file(p.string(), "flac", channels, rate, s, "flac"), "");
        return p.string();
    }
    dbtest::TempDir dir;
    // Handed to convert_import, which reports its progress here. It keeps its last value between
    // calls of one test, so a test that needs a fresh reading sets it back to 0.
    std::atomic<std::uint8_t> progress{0};
};

TEST_F(ConversionTest, WritesTheDecodedSamplesAsBroadcastWave) {
    const auto signal = audio_fixtures::sine(4410, 2, 44100, 440.0, 0.5);
    const fs::path source = encode("in/Intro.flac", 2, 44100, signal);
    const std::string data = (dir / "data").string();

    // The project name holds a space and a slash. Both become underscores, so the result lies in
    // the single folder Show_1_Live and not in a folder inside another.
    auto r = ic::convert_import(source.string(), data, "Show 1/Live", progress);
    ASSERT_TRUE(r) << r.error();
    const fs::path out = dir / "data" / "converted_audio" / "Show_1_Live" / "Intro.wav";
    EXPECT_EQ(r.value(), out.string());
    EXPECT_EQ(progress.load(), 100);
    EXPECT_FALSE(fs::exists(out.parent_path() / ".tmp_Intro.wav"));

    // bext, fmt, data and nothing else.
    const auto bytes = read_all(out);
    // Ends the test before the unchecked reads below; the furthest of them here, the size of the
    // data chunk, ends at byte 653.
    ASSERT_GT(bytes.size(), 700u);
    EXPECT_EQ(tag_at(bytes, 0), "RIFF");
    EXPECT_EQ(u32_at(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(tag_at(bytes, 12), "bext");
    // The later offsets follow from this size: 12 bytes of RIFF header, 8 of chunk header and 602
    // of content put the next chunk at 622.
    EXPECT_EQ(u32_at(bytes, 16), 602u);
    // The chunk's content starts at 20. The originator comes after a 256-byte description, and the
    // version at 256 + 32 + 32 + 10 + 8 + 8 = 346; only its low byte is compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data() + 20 + 256), 6), "Quibex");
    EXPECT_EQ(bytes[20 + 346], 1);
    EXPECT_EQ(tag_at(bytes, 622), "fmt ");
    EXPECT_EQ(u32_at(bytes, 626), 16u);
    // The fmt chunk takes 8 + 16 = 24 bytes, so data starts at 646 with its size four bytes on.
    // 4410 stereo frames are 8820 samples of two bytes, so that size is 17640.
    EXPECT_EQ(tag_at(bytes, 622 + 24), "data");
    EXPECT_EQ(u32_at(bytes, 622 + 28), signal.size() * 2);

    // The samples are the source's, at 16 bits.
    auto source_pcm = quibex_core::playback::decode_file(source.string());
    auto written = quibex_core::playback::decode_file(out.string());
    ASSERT_TRUE(source_pcm && written);
    EXPECT_EQ(written.value().sample_rate, 44100u);
    EXPECT_EQ(written.value().channels, 2);
    // Has to stop the test on a mismatch, because the loop below indexes both vectors with one
    // counter.
    ASSERT_EQ(written.value().samples.size(), source_pcm.value().samples.size());
    for (std::size_t i = 0; i < signal.size(); ++i) {
        // Two 16-bit steps of tolerance leave room for rounding when the decoded floats are turned
        // into 16-bit samples and back.
        ASSERT_NEAR(written.value().samples[i], source_pcm.value().samples[i], 2.0 / 32768) << i;
    }
}

TEST_F(ConversionTest, SixChannelsGetTheExtensibleFormatChunk) {
    const auto signal = audio_fixtures::sine(480, 6, 48000, 440.0, 0.5);
    const std::string src = encode("surround.flac", 6, 48000, signal);
    auto r = ic::convert_import(src, (dir / "data").string(), "Show", progress);
    ASSERT_TRUE(r) << r.error();
    const auto bytes = read_all(r.value());
    ASSERT_GT(bytes.size(), 700u);
    EXPECT_EQ(tag_at(bytes, 622), "fmt ");
    // The longer form has 40 bytes of content in place of 16, which moves the data chunk to 622 +
    // 8 + 40 = 670, that is 622 + 48. The 0xFFFE below is the format tag that announces this form.
    EXPECT_EQ(u32_at(bytes, 626), 40u);
    EXPECT_EQ(bytes[630] | (bytes[631] << 8), 0xFFFE);
    EXPECT_EQ(bytes[632], 6);
    EXPECT_EQ(u32_at(bytes, 634), 48000u);
    // 0x3F has its six lowest bits set, one speaker position for each of the six channels.
    EXPECT_EQ(u32_at(bytes, 630 + 20), 0x3Fu);  // speaker mask
    EXPECT_EQ(tag_at(bytes, 622 + 48), "data");
    EXPECT_EQ(u32_at(bytes, 622 + 52), signal.size() * 2);
    auto back = quibex_core::playback::decode_file(r.value());
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back.value().channels, 6);
    EXPECT_EQ(back.value().samples.size(), signal.size());
}

// The rows cover the edges of naming: only the last extension is dropped, a name that is nothing
// but a leading dot and letters is kept whole, an empty project adds no folder, and accented
// letters and hyphens stay as they are.
TEST_F(ConversionTest, NamesFollowTheSourceStemAndTheProject) {
    const struct {
        const char* source;
        const char* project;
        const char* expected;
    } cases[] = {
        {"a.b.flac", "Show", "converted_audio/Show/a.b.wav"},
        {".intro", "Show", "converted_audio/Show/.intro.wav"},
        {"x.flac", "", "converted_audio/x.wav"},
        {"y.flac", "Café-Nacht", "converted_audio/Café-Nacht/y.wav"},
    };
    const auto signal = audio_fixtures::sine(441, 1, 22050, 440.0, 0.25);
    for (const auto& c : cases) {
        const std::string src = encode(std::string("src/") + c.source, 1, 22050, signal);
        auto r = ic::convert_import(src, (dir / "data").string(), c.project, progress);
        ASSERT_TRUE(r) << c.source << ": " << r.error();
        EXPECT_EQ(r.value(), (dir / "data" / c.expected).string());
        auto back = quibex_core::playback::decode_file(r.value());
        ASSERT_TRUE(back);
        EXPECT_EQ(back.value().sample_rate, 22050u);
        EXPECT_EQ(back.value().channels, 1);
    }
    // The stem is two bytes that are not valid UTF-8, so the fixed name "clip" takes its place.
    EXPECT_EQ(ic::conversion_stem(fs::path("/m/\xff\xfe.mp3")), "clip");
}

TEST_F(ConversionTest, ASameNamedResultIsTakenOnlyWhenItHoldsTheSameAudio) {
    // Sources of one stem from different folders: the first, a byte copy of it, a longer
    // different take (3 s against 1.5 s) and a third one.
    const auto short_take = audio_fixtures::sine(33075, 1, 22050, 440.0, 0.25);
    // At 22050 Hz, 66150 frames last 3 s and the 33075 of the short take 1.5 s, so the two can be
    // told apart by their sample count.
    const auto long_take = audio_fixtures::sine(66150, 1, 22050, 440.0, 0.25);
    const std::string first = encode("one/Intro.flac", 1, 22050, short_take);
    fs::create_directories(dir / "copy");
    fs::copy_file(first, dir / "copy" / "Intro.flac");
    const std::string second = encode("two/Intro.flac", 1, 22050, long_take);
    const std::string third = encode("three/Intro.flac", 2, 48000, audio_fixtures::sine(480, 2, 48000, 220.0, 0.5));
    const std::string data = (dir / "data").string();
    const fs::path folder = dir / "data" / "converted_audio" / "Show";

    // The order matters, since each import meets the files left by those before it. The copy finds
    // its audio in Intro.wav, the second take has to move on to -2 and the third past both to -3.
    // The second take given again must pass over Intro.wav and settle on -2.
    const struct {
        std::string source;
        const char* result;
        size_t samples;
    } imports[] = {
        {first, "Intro.wav", short_take.size()},          {(dir / "copy" / "Intro.flac").string(), "Intro.wav", short_take.size()},
        {second, "Intro-2.wav", long_take.size()},        {third, "Intro-3.wav", 960},
        {second, "Intro-2.wav", long_take.size()},
    };
    std::map<std::string, std::vector<std::uint8_t>> written;
    for (const auto& imp : imports) {
        // Reset so that the 100 checked below comes from this import, also when an existing result
        // is taken and nothing new has to be written.
        progress = 0;
        auto r = ic::convert_import(imp.source, data, "Show", progress);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(r.value(), (folder / imp.result).string()) << imp.source;
        EXPECT_EQ(progress.load(), 100);
        auto back = quibex_core::playback::decode_file(r.value());
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(back.value().samples.size(), imp.samples) << imp.source << " loads its own audio";
        // A result taken again is left exactly as it was.
        auto bytes = read_all(r.value());
        // Asks with count first, because operator[] would insert an empty vector for a name not
        // yet seen.
        if (written.count(imp.result)) {
            EXPECT_EQ(bytes, written[imp.result]) << imp.result;
        }
        written[imp.result] = bytes;
    }
    EXPECT_FALSE(fs::exists(folder / "Intro-4.wav"));

    // A file of the name that is not a converted result at all is left alone.
    const fs::path other = dir / "data" / "converted_audio" / "Other";
    fs::create_directories(other);
    // The nine bytes take the wanted name without being audio. The import must step aside to
    // Intro-2.wav, and the size check at the end shows that the nine bytes are still there.
    std::ofstream(other / "Intro.wav") << "not audio";
    auto r = ic::convert_import(first, data, "Other", progress);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), (other / "Intro-2.wav").string());
    EXPECT_EQ(read_all(other / "Intro.wav").size(), 9u);
}

TEST_F(ConversionTest, JobsOfOneStemTakeTurnsAndKeepTheirOwnAudio) {
    // Running at once they share the temporary name; different takes still end in different
    // files, and the same take in one.
    const std::string a = encode("a/Jingle.flac", 2, 44100, audio_fixtures::sine(44100, 2, 44100, 440.0, 0.5));
    const std::string b = encode("b/Jingle.flac", 2, 44100, audio_fixtures::sine(22050, 2, 44100, 880.0, 0.5));
    fs::copy_file(a, dir / "Jingle.flac");
    const std::string a_copy = (dir / "Jingle.flac").string();
    const fs::path folder = dir / "data" / "converted_audio" / "Show";
    // The second round runs in the folder the first one filled, so its two jobs find results for
    // this stem already in place, while the first round starts from nothing.
    for (const auto& [x, y, same] : {std::tuple{a, b, false}, std::tuple{a, a_copy, true}}) {
        std::atomic<std::uint8_t> other{0};
        audio_backend_result r1 = std::nullopt, r2 = std::nullopt;
        // The init captures are needed because C++17 does not let a lambda capture a structured
        // binding directly. Each job writes its own optional and its own progress, and both are
        // read only after the joins.
        std::thread t1([&, x = x] { r1 = ic::convert_import(x, (dir / "data").string(), "Show", progress); });
        std::thread t2([&, y = y] { r2 = ic::convert_import(y, (dir / "data").string(), "Show", other); });
        t1.join();
        t2.join();
        ASSERT_TRUE(r1 && *r1 && r2 && *r2);
        EXPECT_EQ(r1->value() == r2->value(), same);
        auto back1 = quibex_core::playback::decode_file(r1->value());
        auto back2 = quibex_core::playback::decode_file(r2->value());
        ASSERT_TRUE(back1 && back2);
        EXPECT_EQ(back1.value().samples.size(), 44100u * 2);
        // b has 22050 stereo frames, half of what a has. Had one job picked up the other's audio,
        // the count would be wrong even with the right file name.
        EXPECT_EQ(back2.value().samples.size(), same ? 44100u * 2 : 22050u * 2);
        EXPECT_FALSE(fs::exists(folder / ".tmp_Jingle.wav"));
    }
}

TEST_F(ConversionTest, FailuresAreReportedAndLeaveNothingBehind) {
    const std::string data = (dir / "data").string();
    const std::string missing = (dir / "gone \"x\".mp3").string();
    auto gone = ic::convert_import(missing, data, "Show", progress);
    ASSERT_FALSE(gone);
    // The path is quoted in the message and the quotes inside the file name are escaped, so the
    // expected text is built with backslashes that the real name does not have.
    EXPECT_EQ(gone.error(), "Cannot decode audio file: Failed to open audio file: \"" + (dir / "gone \\\"x\\\".mp3").string() + "\"");
    EXPECT_EQ(progress.load(), 10);
    // The data folder must not appear for a source that cannot be opened, and the same is checked
    // after each of the next two failures.
    EXPECT_FALSE(fs::exists(data));

    // A FIFO named as the source is refused at once, never waited on.
    testfifo::StalledFifo fifo(dir / "pipe.mp3");
    auto piped = ic::convert_import(fifo.string(), data, "Show", progress);
    ASSERT_FALSE(piped);
    EXPECT_FALSE(fifo.had_to_release());
    EXPECT_EQ(piped.error(), "Cannot decode audio file: not a regular file: \"" + fifo.string() + "\"");
    EXPECT_FALSE(fs::exists(data));

    // Not audio at all.
    const fs::path junk = dir / "junk.mp3";
    std::ofstream(junk, std::ios::binary) << std::string(4000, 'j');
    auto bad = ic::convert_import(junk.string(), data, "Show", progress);
    ASSERT_FALSE(bad);
    // rfind with start position 0 can match only at the very beginning, so this tests for a prefix
    // and leaves the decoder's own wording open.
    EXPECT_EQ(bad.error().rfind("Cannot decode audio file: ", 0), 0u) << bad.error();
    EXPECT_FALSE(fs::exists(data));

    // A data folder that cannot hold the output folder.
    const std::string src = encode("ok.flac", 1, 22050, audio_fixtures::sine(441, 1, 22050, 440.0, 0.25));
    // A regular file stands where the data folder should be, so no folder can be created beneath
    // it.
    std::ofstream(dir / "plainfile") << "x";
    auto blocked = ic::convert_import(src, (dir / "plainfile").string(), "Show", progress);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().rfind("Cannot create conversion output dir: ", 0), 0u) << blocked.error();
    EXPECT_EQ(progress.load(), 10) << "decoding runs while the file is written, so it has not finished";
}

// Holds writes of this process to files of at most `bytes`; a write past it fails with EFBIG.
class FileSizeLimit {
public:
    // The signal is ignored before the limit is lowered, because the default action of SIGXFSZ
    // ends the process and the write would then have no chance to return an error.
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old_);
        rlimit lim = old_;
        // Only the soft limit is lowered. The hard limit stays, so the destructor may raise the
        // soft one again without privileges.
        lim.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &lim);
    }
    // Undoes the steps in reverse order, so that the old handler is not back in place while the
    // small limit still holds.
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }

private:
    rlimit old_{};
    void (*old_handler_)(int) = nullptr;
};

TEST_F(ConversionTest, APartlyWrittenOutputIsRemoved) {
    // One second of stereo makes a 176 444-byte temporary file and a final file 610 bytes longer.
    const std::string src = encode("in/Take.flac", 2, 44100, audio_fixtures::sine(44100, 2, 44100, 440.0, 0.5));
    const fs::path folder = dir / "data" / "converted_audio" / "Show";
    // 44 bytes of header and 44100 frames of two channels at two bytes make 176 444. The final
    // file adds a bext chunk of 8 + 602 = 610 bytes. The first limit, 88 222, stops the temporary
    // file, while the second, 176 744, lets that pass but is below the 177 054 of the final one.
    const std::uintmax_t temp_size = 44 + 44100 * 2 * 2;
    const struct {
        rlim_t limit;
        const char* error;
    } cases[] = {
        {temp_size / 2, "WAV write error: "},                 // the temporary file
        {temp_size + 300, "Failed to write BWAV bext chunk: "},  // the final file
    };
    for (const auto& c : cases) {
        audio_backend_result r;
        {
            // The limit holds for the whole process, so it lives in a block around the one call
            // and is lifted before the checks run. The result is declared outside to outlive that
            // block.
            FileSizeLimit limit(c.limit);
            r = ic::convert_import(src, (dir / "data").string(), "Show", progress);
        }
        ASSERT_TRUE(r.has_value());
        ASSERT_FALSE(*r) << c.error;
        EXPECT_EQ(r->error().rfind(c.error, 0), 0u) << r->error();
        EXPECT_FALSE(fs::exists(folder / ".tmp_Take.wav")) << c.error;
        EXPECT_FALSE(fs::exists(folder / "Take.wav")) << c.error;
    }
    // Nothing left behind is mistaken for a result: the next import converts afresh.
    auto r = ic::convert_import(src, (dir / "data").string(), "Show", progress);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r.value(), (folder / "Take.wav").string());
    EXPECT_EQ(fs::file_size(r.value()), temp_size + 610);
}

}  // namespace
