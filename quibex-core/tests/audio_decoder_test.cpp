/*
 * Checks Decoder against files encoded on the spot from one synthetic stereo signal, so the
 * expected samples are known without stored audio. A table of formats drives the decode and seek
 * tests: each row is encoded into the fixture's temporary folder, opened and compared, exactly
 * when lossless and within the row's tolerance when lossy. The remaining tests decode from memory
 * and check which paths are refused.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "audio_encode.hpp"
#include "audio_fixtures.hpp"
#include "quibex_core/playback/decoder.hpp"

using namespace quibex_core::playback;
using namespace audio_fixtures;

namespace {

constexpr uint32_t kRate = 44100;
// Two seconds: 88200 frames, which is 176400 interleaved samples.
constexpr size_t kFrames = kRate * 2;

// A two-tone stereo signal on the 16-bit grid, so lossless formats must give it back exactly.
std::vector<float> source_signal() {
    std::vector<float> s(kFrames * 2);
    for (size_t f = 0; f < kFrames; ++f) {
        const double t = static_cast<double>(f) / kRate;
        // Left goes to f * 2 and right to f * 2 + 1. The peaks, 0.5 and 0.25, become 16384 and
        // 8192 steps of 1/32768, which a float holds exactly.
        s[f * 2] = static_cast<float>(std::lround(0.5 * std::sin(2 * M_PI * 440 * t) * 32768.0)) / 32768.0f;
        s[f * 2 + 1] = static_cast<float>(std::lround(0.25 * std::sin(2 * M_PI * 660 * t) * 32768.0)) / 32768.0f;
    }
    return s;
}

struct Format {
    const char* name;
    const char* file;
    const char* codec;
    bool lossless;
    double tolerance;  // largest sample error allowed for lossy codecs
    // Frames by which the decoded length may differ from kFrames; 0 demands the exact count.
    size_t length_slack;
};

const Format kFormats[] = {
    {"PCM in WAV", "pcm.wav", "pcm_s16le", true, 0, 0},
    {"PCM in Matroska", "pcm.mkv", "pcm_s16le", true, 0, 0},
    {"FLAC", "flac.flac", "flac", true, 0, 0},
    {"FLAC in Ogg", "flac.ogg", "flac", true, 0, 0},
    {"ALAC in MP4", "alac.m4a", "alac", true, 0, 0},
    {"ADPCM in WAV", "adpcm.wav", "adpcm_ms", false, 0.05, 2048},
    {"Vorbis in Ogg", "vorbis.ogg", "libvorbis", false, 0.1, 0},
    {"AAC in MP4", "aac.m4a", "aac", false, 0.1, 1024},
    {"MP3", "mp3.mp3", "libmp3lame", false, 0.1, 2048},
};

class DecoderTest : public ::testing::Test {
protected:
    TempDir dir;
    std::vector<float> src = source_signal();
};

TEST_F(DecoderTest, EveryFormatDecodesToTheSourceSignal) {
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        const auto path = dir.file(f.file);
        ASSERT_EQ(encode_file(path, f.codec, 2, kRate, src), "");
        auto dec = Decoder::open_file(path);
        ASSERT_TRUE(dec) << dec.error();
        EXPECT_EQ(dec.value()->channels(), 2);
        EXPECT_EQ(dec.value()->sample_rate(), kRate);
        auto out = decode_all(*dec.value()).value();
        const size_t frames = out.samples.size() / 2;
        EXPECT_NEAR(static_cast<double>(frames), static_cast<double>(kFrames), static_cast<double>(f.length_slack));
        // The length is checked only when the decoder reports one, with two frames more leeway
        // than the decoded count gets.
        if (auto total = dec.value()->total_frames()) {
            EXPECT_NEAR(static_cast<double>(*total), static_cast<double>(kFrames), static_cast<double>(f.length_slack) + 2);
        }
        // Sample i out is set against sample i in, so a delay left in by the decoder counts as
        // error even when the tones are right.
        double worst = 0;
        // Skip the codec's settling at both ends; compare the steady middle.
        for (size_t i = 4096 * 2; i < std::min(out.samples.size(), src.size()) - 4096 * 2; ++i)
            worst = std::max(worst, static_cast<double>(std::fabs(out.samples[i] - src[i])));
        if (f.lossless) {
            EXPECT_EQ(frames, kFrames);
            EXPECT_EQ(worst, 0.0);
        } else {
            EXPECT_LT(worst, f.tolerance);
        }
    }
}

TEST_F(DecoderTest, SeekLandsOnTheExactFrame) {
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.name);
        const auto path = dir.file(f.file);
        ASSERT_EQ(encode_file(path, f.codec, 2, kRate, src), "");
        // The reference is the decoder's own full pass, not src, so a lossy codec's coding loss is
        // not mistaken for a seek error.
        auto whole = decode_all(*Decoder::open_file(path).value()).value();
        // After the first read of up to 4096 frames, 12345 and 44100 lie ahead, while 3 makes the
        // decoder go back.
        for (uint64_t target : {uint64_t(12345), uint64_t(kRate), uint64_t(3)}) {
            auto dec = Decoder::open_file(path);
            std::vector<float> skip(4096 * 2);
            dec.value()->read(skip.data(), skip.size());  // seek from somewhere in the middle
            ASSERT_TRUE(dec.value()->seek_frame(target));
            std::vector<float> got(256 * 2);
            ASSERT_EQ(dec.value()->read(got.data(), got.size()), got.size());
            double worst = 0;
            for (size_t i = 0; i < got.size(); ++i)
                worst = std::max(worst, static_cast<double>(std::fabs(got[i] - whole.samples[target * 2 + i])));
            // One frame off would shift the left tone by up to about 0.03, which the 0.0 limit of
            // a lossless row catches.
            EXPECT_LE(worst, f.lossless ? 0.0 : f.tolerance) << "target " << target;
        }
    }
}

TEST_F(DecoderTest, MemoryBytesDecodeLikeTheFile) {
    const auto path = dir.file("mem.flac");
    ASSERT_EQ(encode_file(path, "flac", 2, kRate, src), "");
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto dec = Decoder::open_memory(bytes);
    ASSERT_TRUE(dec) << dec.error();
    EXPECT_EQ(decode_all(*dec.value()).value().samples, src);
}

TEST_F(DecoderTest, RefusesWhatIsNotALocalAudioFile) {
    EXPECT_FALSE(Decoder::open_file(dir.file("missing.wav")));
    EXPECT_FALSE(Decoder::open_file(dir.path().string())) << "a folder";
    // A playlist that points elsewhere: not an audio demuxer, and no protocol but file.
    std::ofstream(dir.file("list.m3u8")) << "#EXTM3U\n#EXTINF:1,\nhttp://127.0.0.1:9/x.wav\n";
    EXPECT_FALSE(Decoder::open_file(dir.file("list.m3u8")));
    // The unnamed stream is destroyed at the end of this statement, so the text is on disk before
    // open_file looks at it.
    std::ofstream(dir.file("concat.txt")) << "ffconcat version 1.0\nfile /etc/passwd\n";
    EXPECT_FALSE(Decoder::open_file(dir.file("concat.txt")));
    // A colon in a local name is still a local name.
    const auto odd = dir.file("http:odd.wav");
    write_wav_f32(odd, 1, 8000, std::vector<float>(800, 0.25f));
    auto ok = Decoder::open_file(odd);
    ASSERT_TRUE(ok) << ok.error();
    // Finding the 800 mono frames just written shows that the name was opened as a file and not
    // taken for a URL.
    EXPECT_EQ(ok.value()->total_frames(), 800u);
}

}  // namespace
