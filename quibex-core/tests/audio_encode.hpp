/*
 * Encodes one in-memory signal to a file in a single call. Setup opens the muxer, the encoder and
 * the output in turn, and the first failure recorded in `err` skips the later stages but still
 * reaches the shared cleanup. Samples then pass through a resampler for format conversion, the
 * encoder, and the muxer, which interleaves and writes the packets.
 */
#pragma once

// Writes test fixtures in other formats with FFmpeg's own encoders and muxers, from one known
// signal, so decoding can be checked against the source.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

#include <string>
#include <vector>

namespace audio_fixtures {

// Encodes interleaved float samples; returns an empty string or the error.
inline std::string encode_file(const std::string& path, const char* codec_name, uint16_t channels, uint32_t rate,
                               const std::vector<float>& samples, const char* format = nullptr) {
    AVFormatContext* fmt = nullptr;
    if (avformat_alloc_output_context2(&fmt, nullptr, format, path.c_str()) < 0) return "no muxer";
    const AVCodec* codec = avcodec_find_encoder_by_name(codec_name);
    if (!codec) {
        avformat_free_context(fmt);
        return std::string("no encoder ") + codec_name;
    }
    AVStream* st = avformat_new_stream(fmt, nullptr);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    av_channel_layout_default(&ctx->ch_layout, channels);
    ctx->sample_rate = static_cast<int>(rate);
    // Takes the first format the encoder lists, which may be planar or integer, so the float input
    // is converted below.
    ctx->sample_fmt = codec->sample_fmts ? codec->sample_fmts[0] : AV_SAMPLE_FMT_FLT;
    ctx->time_base = AVRational{1, static_cast<int>(rate)};
    ctx->bit_rate = 192000;
    ctx->strict_std_compliance = FF_COMPLIANCE_EXPERIMENTAL;
    // Must be set before avcodec_open2, since the encoder decides there whether its headers go in
    // extradata or in the stream.
    if (fmt->oformat->flags & AVFMT_GLOBALHEADER) ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    std::string err;
    if (avcodec_open2(ctx, codec, nullptr) < 0) err = "encoder open failed";
    if (err.empty()) {
        avcodec_parameters_from_context(st->codecpar, ctx);
        st->time_base = ctx->time_base;
        if (avio_open(&fmt->pb, path.c_str(), AVIO_FLAG_WRITE) < 0) err = "cannot write";
    }
    if (err.empty() && avformat_write_header(fmt, nullptr) < 0) err = "header failed";
    SwrContext* swr = nullptr;
    if (err.empty()) {
        swr_alloc_set_opts2(&swr, &ctx->ch_layout, ctx->sample_fmt, ctx->sample_rate, &ctx->ch_layout,
                            AV_SAMPLE_FMT_FLT, ctx->sample_rate, 0, nullptr);
        swr_init(swr);
        AVFrame* frame = av_frame_alloc();
        AVPacket* pkt = av_packet_alloc();
        // Encoders that accept any frame length, such as PCM, report 0 here, so 1024 is used.
        const int frame_size = ctx->frame_size > 0 ? ctx->frame_size : 1024;
        const size_t total = samples.size() / channels;
        int64_t pts = 0;
        auto drain = [&]() {
            while (avcodec_receive_packet(ctx, pkt) == 0) {
                // avformat_write_header may have replaced the stream's time base, so timestamps
                // counted in samples are converted to whatever it is now.
                av_packet_rescale_ts(pkt, ctx->time_base, st->time_base);
                pkt->stream_index = st->index;
                av_interleaved_write_frame(fmt, pkt);
            }
        };
        for (size_t pos = 0; pos < total; pos += static_cast<size_t>(frame_size)) {
            // The last frame may be short: 2500 samples per channel at size 1024 give 1024, 1024
            // and 452, with pts 0, 1024 and 2048.
            const int n = static_cast<int>(std::min<size_t>(frame_size, total - pos));
            frame->nb_samples = n;
            frame->format = ctx->sample_fmt;
            av_channel_layout_copy(&frame->ch_layout, &ctx->ch_layout);
            frame->sample_rate = ctx->sample_rate;
            av_frame_get_buffer(frame, 0);
            const uint8_t* in = reinterpret_cast<const uint8_t*>(samples.data() + pos * channels);
            swr_convert(swr, frame->extended_data, n, &in, n);
            frame->pts = pts;
            pts += n;
            avcodec_send_frame(ctx, frame);
            // Unref also resets the fields, which is why each pass sets them again before asking
            // for a buffer.
            av_frame_unref(frame);
            drain();
        }
        // A null frame starts flushing; the packets the encoder held back must be drained before
        // the trailer is written.
        avcodec_send_frame(ctx, nullptr);
        drain();
        av_write_trailer(fmt);
        av_packet_free(&pkt);
        av_frame_free(&frame);
        swr_free(&swr);
    }
    avcodec_free_context(&ctx);
    if (fmt->pb) avio_closep(&fmt->pb);
    avformat_free_context(fmt);
    return err;
}

}  // namespace audio_fixtures
