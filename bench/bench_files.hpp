#pragma once

// Long audio files for the decode, waveform and loudness benchmarks, made once in the temporary
// folder and reused by later runs (their names carry their length and format), and the bare
// FFmpeg decode loop the program's decoding is measured against.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswresample/swresample.h>
}

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "audio_encode.hpp"

namespace bench_files {

constexpr uint32_t kRate = 44100;

// Programme-like stereo: two tones and a slow level swell, different per channel.
inline float programme(size_t frame, size_t channel) {
    const double t = static_cast<double>(frame) / kRate;
    const double env = 0.3 + 0.2 * std::sin(2 * M_PI * 0.25 * t);
    return static_cast<float>(env * (0.5 * std::sin(2 * M_PI * (220.0 * (channel + 1)) * t) +
                                     0.3 * std::sin(2 * M_PI * 3100.0 * t)));
}

inline std::string temp_path(const std::string& name) {
    return (std::filesystem::temp_directory_path() / ("quibex-bench-" + name)).string();
}

// A 16-bit stereo WAV file of `seconds`, written a second at a time.
inline std::string wav_file(uint32_t seconds) {
    const std::string path = temp_path(std::to_string(seconds) + "s-v1.wav");
    const uint64_t data = uint64_t{seconds} * kRate * 4;
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) == 44 + data) return path;
    const std::string part = path + ".part";
    {
        std::ofstream o(part, std::ios::binary);
        auto u32 = [&](uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
        o.write("RIFF", 4);
        u32(static_cast<uint32_t>(36 + data));
        o.write("WAVEfmt ", 8);
        u32(16);
        u16(1);
        u16(2);
        u32(kRate);
        u32(kRate * 4);
        u16(4);
        u16(16);
        o.write("data", 4);
        u32(static_cast<uint32_t>(data));
        std::vector<int16_t> second(kRate * 2);
        for (uint32_t s = 0; s < seconds; ++s) {
            for (size_t f = 0; f < kRate; ++f)
                for (size_t c = 0; c < 2; ++c)
                    second[f * 2 + c] = static_cast<int16_t>(32767.0f * programme(size_t{s} * kRate + f, c));
            o.write(reinterpret_cast<const char*>(second.data()), static_cast<std::streamsize>(second.size() * 2));
        }
    }
    std::filesystem::rename(part, path);
    return path;
}

// The same programme encoded by FFmpeg's own encoder into another format.
inline std::string encoded_file(uint32_t seconds, const char* codec, const char* format, const char* extension) {
    const std::string path = temp_path(std::to_string(seconds) + "s-v1." + extension);
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) > 0 && !ec) return path;
    std::vector<float> samples(size_t{seconds} * kRate * 2);
    for (size_t f = 0; f < samples.size() / 2; ++f)
        for (size_t c = 0; c < 2; ++c) samples[f * 2 + c] = programme(f, c);
    const std::string part = path + ".part." + extension;
    const std::string err = audio_fixtures::encode_file(part, codec, 2, kRate, samples, format);
    if (!err.empty()) return {};
    std::filesystem::rename(part, path);
    return path;
}

// The baseline: demux, decode and convert every frame to interleaved floats in one reused
// buffer, touching nothing else. Answers the number of samples.
inline size_t bare_ffmpeg_to_float(const std::string& path) {
    AVFormatContext* fmt = nullptr;
    if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return 0;
    avformat_find_stream_info(fmt, nullptr);
    const AVCodec* dec = nullptr;
    const int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &dec, 0);
    AVCodecContext* ctx = avcodec_alloc_context3(dec);
    avcodec_parameters_to_context(ctx, fmt->streams[idx]->codecpar);
    avcodec_open2(ctx, dec, nullptr);
    SwrContext* swr = nullptr;
    swr_alloc_set_opts2(&swr, &ctx->ch_layout, AV_SAMPLE_FMT_FLT, ctx->sample_rate, &ctx->ch_layout, ctx->sample_fmt,
                        ctx->sample_rate, 0, nullptr);
    swr_init(swr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    std::vector<float> out;
    size_t samples = 0;
    const auto channels = static_cast<size_t>(ctx->ch_layout.nb_channels);
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            if (out.size() < static_cast<size_t>(frame->nb_samples) * channels)
                out.resize(static_cast<size_t>(frame->nb_samples) * channels);
            auto* o = reinterpret_cast<uint8_t*>(out.data());
            const int got = swr_convert(swr, &o, frame->nb_samples, const_cast<const uint8_t**>(frame->extended_data),
                                        frame->nb_samples);
            samples += static_cast<size_t>(std::max(got, 0)) * channels;
        }
    };
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == idx && avcodec_send_packet(ctx, pkt) >= 0) drain();
        av_packet_unref(pkt);
    }
    avcodec_send_packet(ctx, nullptr);
    drain();
    av_frame_free(&frame);
    av_packet_free(&pkt);
    swr_free(&swr);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return samples;
}

}  // namespace bench_files
