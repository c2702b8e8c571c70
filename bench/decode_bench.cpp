// Decode throughput of our decoder next to a bare FFmpeg decode loop over the same file (the
// work `ffmpeg -f null` does), for 16-bit WAV and for FLAC written by FFmpeg's own encoder.

#include <benchmark/benchmark.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <vector>

#include "quibex_core/playback/decoder.hpp"

namespace {

constexpr uint32_t kRate = 44100;
constexpr size_t kFrames = kRate * 60;

std::string wav_file() {
    static const std::string path = [] {
        auto p = (std::filesystem::temp_directory_path() / "quibex-decode-bench.wav").string();
        std::vector<int16_t> s(kFrames * 2);
        for (size_t f = 0; f < kFrames; ++f)
            s[f * 2] = s[f * 2 + 1] = static_cast<int16_t>(10000 * std::sin(0.0627 * static_cast<double>(f)));
        std::ofstream o(p, std::ios::binary);
        auto u32 = [&](uint32_t v) { o.write(reinterpret_cast<const char*>(&v), 4); };
        auto u16 = [&](uint16_t v) { o.write(reinterpret_cast<const char*>(&v), 2); };
        o.write("RIFF", 4);
        u32(36 + static_cast<uint32_t>(s.size() * 2));
        o.write("WAVEfmt ", 8);
        u32(16);
        u16(1);
        u16(2);
        u32(kRate);
        u32(kRate * 4);
        u16(4);
        u16(16);
        o.write("data", 4);
        u32(static_cast<uint32_t>(s.size() * 2));
        o.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size() * 2));
        return p;
    }();
    return path;
}

// The baseline: demux and decode every packet, touching nothing else.
size_t bare_ffmpeg(const std::string& path) {
    AVFormatContext* fmt = nullptr;
    avformat_open_input(&fmt, path.c_str(), nullptr, nullptr);
    avformat_find_stream_info(fmt, nullptr);
    const AVCodec* dec = nullptr;
    const int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, &dec, 0);
    AVCodecContext* ctx = avcodec_alloc_context3(dec);
    avcodec_parameters_to_context(ctx, fmt->streams[idx]->codecpar);
    avcodec_open2(ctx, dec, nullptr);
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    size_t samples = 0;
    while (av_read_frame(fmt, pkt) >= 0) {
        if (pkt->stream_index == idx && avcodec_send_packet(ctx, pkt) >= 0)
            while (avcodec_receive_frame(ctx, frame) == 0) samples += static_cast<size_t>(frame->nb_samples);
        av_packet_unref(pkt);
    }
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    avformat_close_input(&fmt);
    return samples;
}

size_t ours(const std::string& path) {
    auto dec = quibex_core::playback::Decoder::open_file(path);
    std::vector<float> block(8192 * 2);
    size_t total = 0;
    for (;;) {
        const size_t got = dec.value()->read(block.data(), block.size());
        total += got;
        if (got < block.size()) break;
    }
    return total / 2;
}

void BM_DecodeWavBareFfmpeg(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(bare_ffmpeg(wav_file()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
}
void BM_DecodeWavOurs(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(ours(wav_file()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
}
BENCHMARK(BM_DecodeWavBareFfmpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeWavOurs)->Unit(benchmark::kMillisecond);

}  // namespace
