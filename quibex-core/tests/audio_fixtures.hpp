#pragma once

// Test fixtures for the audio engine: a small WAV writer, known signals, a scratch folder and
// a manual decode worker so renders are exact and repeatable.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "quibex_core/playback/graph.hpp"

namespace audio_fixtures {

class TempDir {
public:
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() / ("quibex-audio-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void put_u32(std::ofstream& o, uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); }
inline void put_u16(std::ofstream& o, uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); }

// Writes 16-bit PCM; samples are the integer values, interleaved.
inline void write_wav_i16(const std::string& path, uint16_t channels, uint32_t rate, const std::vector<int16_t>& s) {
    std::ofstream o(path, std::ios::binary);
    const uint32_t data = static_cast<uint32_t>(s.size() * 2);
    o.write("RIFF", 4);
    put_u32(o, 36 + data);
    o.write("WAVEfmt ", 8);
    put_u32(o, 16);
    put_u16(o, 1);
    put_u16(o, channels);
    put_u32(o, rate);
    put_u32(o, rate * channels * 2);
    put_u16(o, static_cast<uint16_t>(channels * 2));
    put_u16(o, 16);
    o.write("data", 4);
    put_u32(o, data);
    o.write(reinterpret_cast<const char*>(s.data()), data);
}

// Writes 32-bit float PCM.
inline void write_wav_f32(const std::string& path, uint16_t channels, uint32_t rate, const std::vector<float>& s) {
    std::ofstream o(path, std::ios::binary);
    const uint32_t data = static_cast<uint32_t>(s.size() * 4);
    o.write("RIFF", 4);
    put_u32(o, 36 + data);
    o.write("WAVEfmt ", 8);
    put_u32(o, 16);
    put_u16(o, 3);
    put_u16(o, channels);
    put_u32(o, rate);
    put_u32(o, rate * channels * 4);
    put_u16(o, static_cast<uint16_t>(channels * 4));
    put_u16(o, 32);
    o.write("data", 4);
    put_u32(o, data);
    o.write(reinterpret_cast<const char*>(s.data()), data);
}

// A signal whose every frame is distinct, so a misplaced frame shows: frame i, channel c holds
// ((i * 7 + c * 3) % 2000 - 1000) / 1024, exactly representable.
inline float ramp_value(size_t frame, size_t channel) {
    return static_cast<float>(static_cast<int>((frame * 7 + channel * 3) % 2000) - 1000) / 1024.0f;
}
inline std::vector<float> ramp_signal(size_t frames, uint16_t channels) {
    std::vector<float> s(frames * channels);
    for (size_t i = 0; i < frames; ++i)
        for (size_t c = 0; c < channels; ++c) s[i * channels + c] = ramp_value(i, c);
    return s;
}

inline std::vector<float> sine(size_t frames, uint16_t channels, uint32_t rate, double hz, double amplitude) {
    std::vector<float> s(frames * channels);
    for (size_t i = 0; i < frames; ++i) {
        const float v = static_cast<float>(amplitude * std::sin(2.0 * M_PI * hz * static_cast<double>(i) / rate));
        for (size_t c = 0; c < channels; ++c) s[i * channels + c] = v;
    }
    return s;
}

// A decode worker without a thread: each render first tops up every ring, like a decode
// thread that always keeps up.
struct ManualWorker {
    ManualWorker() : worker(std::make_shared<quibex_core::playback::AudioWorker>(false)) {
        quibex_core::playback::AudioWorker::install(worker);
    }
    ~ManualWorker() { quibex_core::playback::AudioWorker::install(nullptr); }
    std::shared_ptr<quibex_core::playback::AudioWorker> worker;
};

// Renders `frames` frames from a mixer in periods of `period` frames, servicing the worker first.
inline std::vector<float> render(const quibex_core::playback::Mixer& mixer, size_t frames, size_t period = 256,
                                 bool service = true) {
    std::vector<float> out(frames * mixer.channels());
    for (size_t done = 0; done < frames;) {
        const size_t n = std::min(period, frames - done);
        if (service) mixer.worker()->service();
        mixer.render(out.data() + done * mixer.channels(), n);
        done += n;
    }
    return out;
}

}  // namespace audio_fixtures
