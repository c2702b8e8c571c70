// The playability probe: it refuses what cannot play with the operator's reason, and finds the
// length that really decodes (a cut-off file's, not its container's claim) for every format the
// decoder takes, whole and cut off, without decoding the whole file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <regex>
#include <set>

#include "audio_encode.hpp"
#include "audio_fixtures.hpp"
#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/playback/probe.hpp"
#include "unplayable_fixtures.hpp"

using namespace quibex_core::playback;
using namespace audio_fixtures;

namespace {

constexpr uint32_t kRate = 44100;

// Frames a whole decode gives, or the decoder's refusal.
Result<uint64_t> decoded_frames(const std::string& path) {
    auto dec = Decoder::open_file(path);
    if (!dec) return Result<uint64_t>::failure(dec.error());
    auto all = decode_all(*dec.value()).value();
    return static_cast<uint64_t>(all.samples.size() / all.channels);
}

std::vector<uint8_t> read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Format {
    const char* file;
    const char* codec;
    const char* muxer;  // null: by the extension
    uint32_t rate;
    uint64_t slack;  // frames the probe may be off by (millisecond stamps in Matroska)
};

const Format kFormats[] = {
    {"pcm.wav", "pcm_s16le", nullptr, kRate, 0},
    {"float.wav", "pcm_f32le", nullptr, kRate, 0},
    {"pcm.aiff", "pcm_s16be", nullptr, kRate, 0},
    {"flac.flac", "flac", nullptr, kRate, 0},
    {"mp3.mp3", "libmp3lame", nullptr, kRate, 0},
    {"mp2.wav", "mp2", "wav", kRate, 0},
    {"adpcm.wav", "adpcm_ima_wav", nullptr, kRate, 0},
    {"vorbis.ogg", "libvorbis", nullptr, kRate, 0},
    {"opus.opus", "libopus", nullptr, 48000, 0},
    {"aac.m4a", "aac", nullptr, kRate, 0},
    {"aac.aac", "aac", "adts", kRate, 0},
    {"vorbis.mka", "libvorbis", "matroska", kRate, kRate / 200},
};

// Whole and cut at several points: where the whole decode gives frames, the probe gives the
// same; where the decoder refuses the file, so does the probe.
TEST(PlayableProbe, FindsTheLengthThatDecodesWholeAndCutOff) {
    TempDir dir;
    for (const auto& f : kFormats) {
        SCOPED_TRACE(f.file);
        const std::string whole = dir.file(f.file);
        ASSERT_EQ(encode_file(whole, f.codec, 2, f.rate, sine(f.rate * 4, 2, f.rate, 440, 0.5), f.muxer), "");
        const auto size = std::filesystem::file_size(whole);
        for (int percent : {100, 90, 50, 30}) {
            SCOPED_TRACE(percent);
            const std::string path = dir.file(std::to_string(percent) + "-" + f.file);
            std::filesystem::copy_file(whole, path, std::filesystem::copy_options::overwrite_existing);
            std::filesystem::resize_file(path, size * static_cast<unsigned>(percent) / 100);
            const auto expected = decoded_frames(path);
            const auto probe = probe_playable(path);
            if (!expected) {
                EXPECT_FALSE(probe);
                continue;
            }
            ASSERT_TRUE(probe) << probe.error();
            EXPECT_EQ(probe.value().sample_rate, f.rate);
            EXPECT_EQ(probe.value().channels, 2);
            EXPECT_NEAR(static_cast<double>(probe.value().frames), static_cast<double>(expected.value()),
                        static_cast<double>(f.slack));
        }
    }
}

TEST(PlayableProbe, ACutOffMp3HasItsRealLengthNotItsClaim) {
    TempDir dir;
    const auto mp3 = unplayable::write_cut_mp3(dir.path());
    ASSERT_FALSE(mp3.half.empty());
    auto whole = probe_playable(mp3.whole);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole.value().frames, kRate * 4);
    auto half = probe_playable(mp3.half);
    ASSERT_TRUE(half) << half.error();
    // The header still claims the whole four seconds.
    ASSERT_TRUE(half.value().claimed_frames);
    EXPECT_GT(*half.value().claimed_frames, kRate * 4);
    EXPECT_EQ(half.value().frames, decoded_frames(mp3.half).value());
    EXPECT_NEAR(duration_secs(half.value().duration()), 1.99, 0.05);
    // The same bytes held in memory.
    const auto bytes = read_all(mp3.half);
    auto in_memory = probe_playable_memory(bytes);
    ASSERT_TRUE(in_memory) << in_memory.error();
    EXPECT_EQ(in_memory.value().frames, half.value().frames);
}

// A container that claims less than it holds: the probe seeks on past the claim.
TEST(PlayableProbe, AFileLongerThanItsClaimIsMeasuredToItsEnd) {
    TempDir dir;
    const std::string path = dir.file("long.flac");
    ASSERT_EQ(encode_file(path, "flac", 2, kRate, sine(kRate * 30, 2, kRate, 440, 0.5)), "");
    auto bytes = read_all(path);
    for (uint64_t claim : {uint64_t{kRate} * 3 / 2, uint64_t{0}}) {
        SCOPED_TRACE(claim);
        // The stream-info block's total sample count (36 bits; 0 means "not known").
        uint8_t* info = bytes.data() + 8;
        info[13] = static_cast<uint8_t>((info[13] & 0xF0) | ((claim >> 32) & 0x0F));
        for (int i = 0; i < 4; ++i) info[14 + i] = static_cast<uint8_t>(claim >> (24 - 8 * i));
        const std::string patched = dir.file("claims-" + std::to_string(claim) + ".flac");
        std::ofstream(patched, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                       static_cast<std::streamsize>(bytes.size()));
        auto probe = probe_playable(patched);
        ASSERT_TRUE(probe) << probe.error();
        EXPECT_EQ(probe.value().frames, uint64_t{kRate} * 30);
    }
}

TEST(PlayableProbe, ShortFilesAreKnownWholeFromTheirFirstSecond) {
    TempDir dir;
    for (uint32_t frames : {1u, 4410u, kRate - 1, kRate + 7}) {
        SCOPED_TRACE(frames);
        const std::string path = dir.file(std::to_string(frames) + ".wav");
        write_wav_f32(path, 1, kRate, std::vector<float>(frames, 0.25f));
        auto probe = probe_playable(path);
        ASSERT_TRUE(probe) << probe.error();
        EXPECT_EQ(probe.value().frames, frames);
        EXPECT_EQ(probe.value().channels, 1);
    }
}

TEST(PlayableProbe, WhatCannotPlayIsRefusedWithTheReason) {
    TempDir dir;
    auto cases = unplayable::write_cases(dir.path());
    const std::string text = dir.file("notes.wav");
    unplayable::write_bytes(text, "These are my notes, not a sound.\n");
    cases.push_back({"notes.wav", text, "not an audio file"});
    cases.push_back({"missing.wav", dir.file("missing.wav"), "file not found"});
    std::filesystem::create_directories(dir.file("folder.wav"));
    cases.push_back({"folder.wav", dir.file("folder.wav"), "not a regular file"});
    ASSERT_EQ(::mkfifo(dir.file("pipe.wav").c_str(), 0600), 0);
    cases.push_back({"pipe.wav", dir.file("pipe.wav"), "not a regular file"});
    // A WAV format tag no decoder knows.
    std::string odd = unplayable::header_only_wav();
    odd[20] = 0x77;
    odd[21] = 0x77;
    odd += std::string(4000, '\x11');
    unplayable::write_bytes(dir.file("odd codec.wav"), odd);
    cases.push_back({"odd codec.wav", dir.file("odd codec.wav"), "unsupported codec (format tag 0x7777)"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto probe = probe_playable(c.path);
        ASSERT_FALSE(probe);
        EXPECT_EQ(probe.error(), c.reason);
    }
    EXPECT_EQ(probe_playable_memory({}).error(), "not an audio file (the file is empty)");
    const auto noise = read_all(cases[0].path);
    EXPECT_EQ(probe_playable_memory(noise).error(), "not an audio file");
}

// Damaged AIFF and FLAC files (a header byte spoilt, or the file cut short) are refused in the
// program's words, saying the file is damaged or not supported and which kind it is; FFmpeg's
// own texts ("Operation not permitted", "Input/output error", "Invalid argument") name system
// faults and never reach the operator.
TEST(PlayableProbe, DamagedFilesSayTheyAreDamagedNotASystemFault) {
    TempDir dir;
    const std::regex ours(
        "not an audio file( \\(the file is empty\\))?|no audio in the file|no audio stream|unsupported codec .*|"
        "invalid audio parameters|the (AIFF|FLAC) file (is damaged|is not supported \\(.*\\))");
    std::set<std::string> system_texts;
    for (int e : {EPERM, EIO, EINVAL, ENOENT, EAGAIN, ERANGE, ENOSYS, EFAULT}) system_texts.insert(std::strerror(e));
    for (const char* file : {"pcm.aiff", "flac.flac"}) {
        SCOPED_TRACE(file);
        const std::string whole = dir.file(file);
        ASSERT_EQ(encode_file(whole, std::string(file).ends_with(".flac") ? "flac" : "pcm_s16be", 2, kRate,
                              sine(kRate / 2, 2, kRate, 440, 0.5)),
                  "");
        const auto bytes = read_all(whole);
        ASSERT_GT(bytes.size(), 256u);
        std::vector<std::vector<uint8_t>> damaged;
        // Each byte of the headers spoilt one way and the other, and the file cut inside them.
        for (std::size_t at = 0; at < 48; ++at)
            for (uint8_t v : {uint8_t{0x00}, uint8_t{0xFF}}) {
                auto b = bytes;
                if (b[at] == v) continue;
                b[at] = v;
                damaged.push_back(std::move(b));
            }
        for (std::size_t cut : {12u, 30u, 42u, 50u, 60u, 90u})
            damaged.emplace_back(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        int refused = 0;
        int said_damaged = 0;
        for (std::size_t i = 0; i < damaged.size(); ++i) {
            const std::string path = dir.file("damaged-" + std::to_string(i) + "-" + file);
            unplayable::write_bytes(path, std::string(damaged[i].begin(), damaged[i].end()));
            auto opened = Decoder::open_file(path);
            if (!opened) {
                const std::string why = opened.error();
                ++refused;
                if (why.find("damaged") != std::string::npos) ++said_damaged;
                EXPECT_EQ(system_texts.count(why), 0u) << "case " << i << ": " << why;
                EXPECT_TRUE(std::regex_match(why, ours)) << "case " << i << ": " << why;
            }
            std::filesystem::remove(path);
        }
        EXPECT_GT(refused, 0);
        EXPECT_GT(said_damaged, 0) << "no damaged case was told as damaged";
    }
}

}  // namespace
