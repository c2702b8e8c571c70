#pragma once

// Files that must never get into a slot or a playlist, each with the reason the operator is
// shown, and a cut-off MP3 that plays but for less than its container claims. Every road by
// which a file enters the show is tested with the same table.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "audio_encode.hpp"
#include "audio_fixtures.hpp"

namespace unplayable {

struct Case {
    std::string name;  // the file's own name, as the operator chose it
    std::string path;
    std::string reason;
};

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

inline std::string noise(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

// A RIFF WAVE header for 16-bit stereo at 44.1 kHz whose data chunk is empty.
inline std::string header_only_wav() {
    std::string s = "RIFF";
    auto u32 = [&s](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&s](std::uint16_t v) {
        for (int i = 0; i < 2; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    u32(36);
    s += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(2);
    u32(44100);
    u32(44100 * 4);
    u16(4);
    u16(16);
    s += "data";
    u32(0);
    return s;
}

// Writes the table into `dir` (prefixing each name, so several tables can share a folder).
inline std::vector<Case> write_cases(const std::filesystem::path& dir, const std::string& prefix = "") {
    std::vector<Case> out{
        {prefix + "noise.wav", "", "not an audio file"},
        {prefix + "noise.mp3", "", "not an audio file"},
        {prefix + "header only.wav", "", "no audio in the file"},
        {prefix + "empty.wav", "", "not an audio file (the file is empty)"},
    };
    const std::string bytes[] = {noise(64 * 1024, 1), noise(64 * 1024, 2), header_only_wav(), ""};
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i].path = (dir / out[i].name).string();
        write_bytes(out[i].path, bytes[i]);
    }
    return out;
}

// A 4-second stereo MP3 (with the header that states its length) and its first half: the half
// still claims the whole length but decodes for about two seconds.
struct CutMp3 {
    std::string whole;
    std::string half;
    static constexpr std::uint32_t kRate = 44100;
    static constexpr double kWholeSecs = 4.0;
};

inline CutMp3 write_cut_mp3(const std::filesystem::path& dir, const std::string& prefix = "") {
    CutMp3 m;
    std::filesystem::create_directories(dir);
    m.whole = (dir / (prefix + "whole.mp3")).string();
    m.half = (dir / (prefix + "first half.mp3")).string();
    const auto frames = static_cast<std::size_t>(CutMp3::kRate * CutMp3::kWholeSecs);
    const std::string err = audio_fixtures::encode_file(m.whole, "libmp3lame", 2, CutMp3::kRate,
                                                        audio_fixtures::sine(frames, 2, CutMp3::kRate, 440, 0.5));
    if (!err.empty()) return {};
    std::filesystem::copy_file(m.whole, m.half, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(m.half, std::filesystem::file_size(m.whole) / 2);
    return m;
}

}  // namespace unplayable
