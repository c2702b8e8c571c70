// Audio in and out of the separation: the 16-bit writer's exact sample values and header, and
// the reader's results and errors.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "stem_splitter_core/core/audio.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace audio = stem_splitter_core::core::audio;

namespace {

using stem_tests::TempDir;

// A file that cannot be opened gives an empty vector, which the size checks then catch.
std::vector<unsigned char> bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sample `i` after `header` bytes, low byte first: FF 7F reads as 32767, and the cast brings back
// the sign, so 00 80 reads as -32768.
int16_t sample16(const std::vector<unsigned char>& b, std::size_t header, std::size_t i) {
    return static_cast<int16_t>(b[header + 2 * i] | (b[header + 2 * i + 1] << 8));
}

}  // namespace

TEST(StemAudioWrite, ScalesBy32767LimitsAndTruncates) {
    TempDir dir;
    // 2.0 scales to 65534 and is limited to 32767, -2.0 is limited to -32768, while -1.0 gives
    // just -32767. 0.99999 scales to about 32766.67 and loses its fraction; the last input scales
    // to 1.5 and gives 1, where rounding would give 2.
    const std::vector<float> in{1.0f, -1.0f, 2.0f, -2.0f, 0.99999f, -0.99999f, 0.0f, 1.5f / 32767.0f};
    const std::vector<int16_t> expect{32767, -32767, 32767, -32768, 32766, -32766, 0, 1};
    fs::path p = dir.path() / "new" / "folders" / "s.wav";  // missing folders are made
    ASSERT_TRUE(audio::write_audio(p, audio::AudioData{in, 44100, 2}).ok());
    auto b = bytes_of(p);
    // The header is 12 bytes for RIFF and WAVE, 24 for the format chunk and 8 for the head of the
    // data chunk.
    ASSERT_EQ(b.size(), 44u + 2 * in.size());
    EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
    EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(b[16], 16);  // canonical format chunk
    EXPECT_EQ(b[20], 1);   // PCM
    EXPECT_EQ(b[22], 2);   // channels
    for (std::size_t i = 0; i < in.size(); ++i) EXPECT_EQ(sample16(b, 44, i), expect[i]) << i;
}

TEST(StemAudioWrite, UsesTheExtensibleHeaderBeyondTwoChannels) {
    TempDir dir;
    fs::path p = dir.path() / "six.wav";
    ASSERT_TRUE(audio::write_audio(p, audio::AudioData{std::vector<float>(12, 0.5f), 48000, 6}).ok());
    auto b = bytes_of(p);
    // The format chunk's body grows from 16 to 40 bytes, so the header is 44 + 24 = 68; twelve
    // 16-bit samples, two frames of six channels, take the other 24.
    ASSERT_EQ(b.size(), 68u + 24u);
    // The format tag of WAVE_FORMAT_EXTENSIBLE, in place of 1 for PCM.
    EXPECT_EQ(b[20] | (b[21] << 8), 0xFFFE);
    EXPECT_EQ(b[40] | (b[41] << 8), 0x3F);  // the first six speaker positions
    auto back = audio::read_audio(p);
    ASSERT_TRUE(back.ok()) << back.error().display();
    EXPECT_EQ(back.value().channels, 6);
    EXPECT_EQ(back.value().sample_rate, 48000u);
}

TEST(StemAudioRead, ReturnsTheSamplesRateAndChannels) {
    TempDir dir;
    std::vector<float> in(3 * 44100 * 2);
    // A repeating ramp from -100/128 to 99/128, inside the range the writer does not limit.
    for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<float>(static_cast<int>(i % 200) - 100) / 128.0f;
    ASSERT_TRUE(audio::write_audio(dir.path() / "track", audio::AudioData{in, 44100, 2}).ok());
    auto r = audio::read_audio(dir.path() / "track");  // no extension: the content is recognised
    ASSERT_TRUE(r.ok()) << r.error().display();
    EXPECT_EQ(r.value().samples.size(), 264600u);
    EXPECT_EQ(r.value().sample_rate, 44100u);
    EXPECT_EQ(r.value().channels, 2);
    // The odd step visits both channels; the tolerance is one 16-bit step because the writer drops
    // fractions.
    for (std::size_t i = 0; i < in.size(); i += 997) EXPECT_NEAR(r.value().samples[i], in[i], 1.0 / 32767.0) << i;
}

TEST(StemAudioRead, NamesTheFileItCannotOpenAndRefusesWhatIsNotAudio) {
    TempDir dir;
    auto missing = audio::read_audio(dir.path() / "gone.wav");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().display(), "Failed to open audio file: \"" + (dir.path() / "gone.wav").string() + "\"");
    ASSERT_EQ(missing.error().causes().size(), 1u);
    EXPECT_EQ(missing.error().causes()[0], "No such file or directory (os error 2)");
    // The temporary stream closes at the end of the statement, so the text is written out before
    // the read.
    std::ofstream(dir.path() / "notes.txt") << "just some text, not a sound";
    EXPECT_FALSE(audio::read_audio(dir.path() / "notes.txt").ok());
}

TEST(StemAudioMeasure, CountsAFileWithinTheLimitAndTakesAStatedLengthBeyondIt) {
    TempDir dir;
    ASSERT_TRUE(audio::write_audio(dir.path() / "a.wav", audio::AudioData{std::vector<float>(88200, 0.0f), 44100, 2}).ok());
    // 88200 samples are 44100 stereo frames, one second at 44100 Hz and far below the limit of
    // 900.
    auto m = audio::measure_audio(dir.path() / "a.wav", 900.0);
    ASSERT_TRUE(m.ok());
    EXPECT_DOUBLE_EQ(m.value().seconds, 1.0);
    EXPECT_EQ(m.value().sample_rate, 44100u);
    // A stated length beyond the limit is the answer, with nothing decoded.
    ASSERT_TRUE(audio::write_audio(dir.path() / "b.wav", audio::AudioData{std::vector<float>(8000 * 10, 0.0f), 8000, 1}).ok());
    // 80000 mono samples at 8000 Hz last 10 seconds; the result must be that length and not the
    // limit of 2.
    auto long_file = audio::measure_audio(dir.path() / "b.wav", 2.0);
    ASSERT_TRUE(long_file.ok());
    EXPECT_DOUBLE_EQ(long_file.value().seconds, 10.0);
}
