// Audio engine commands: decode a file, measure its loudness through the output meter, and
// show the waveform bins the peak cache would store.

#include <cmath>
#include <cstdio>
#include <string>

#include "probe.hpp"
#include "quibex_core/peak_cache.hpp"
#include "quibex_core/playback/decoder.hpp"
#include "quibex_core/playback/meter.hpp"

namespace {

using namespace quibex_core;

std::string fixed(double v, int decimals) {
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

std::optional<playback::DecodedAudio> decode(const std::string& path) {
    auto decoded = playback::decode_file(path);
    if (!decoded) {
        std::fprintf(stderr, "quibex-probe: %s: %s\n", path.c_str(), decoded.error().c_str());
        return std::nullopt;
    }
    return decoded.take();
}

int decode_command(const quibex_probe::Args& args) {
    if (args.size() != 1) return -1;
    auto audio = decode(args[0]);
    if (!audio) return 1;
    float peak = 0.0f;
    for (float s : audio->samples)
        if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
    std::printf("channels=%u rate=%u frames=%zu peak=%s\n", audio->channels, audio->sample_rate,
                audio->samples.size() / std::max<size_t>(audio->channels, 1), fixed(peak, 4).c_str());
    return 0;
}

int loudness_command(const quibex_probe::Args& args) {
    if (args.size() != 1) return -1;
    auto audio = decode(args[0]);
    if (!audio) return 1;
    auto meter = std::make_shared<playback::MeterState>();
    const size_t total = audio->samples.size();
    playback::MeteredVolumeSource source(
        std::make_unique<playback::SamplesSource>(audio->channels, audio->sample_rate, std::move(audio->samples)),
        std::make_shared<playback::SharedVolume>(1.0f), meter);
    // Read exactly the file's samples, so the reading is taken at its last sample and not
    // after the source has reported its end (which clears the momentary window).
    std::vector<float> block(4096 * static_cast<size_t>(std::max<uint16_t>(audio->channels, 1)));
    for (size_t done = 0; done < total;) {
        const size_t n = std::min(block.size(), total - done);
        source.read(block.data(), n);
        done += n;
    }
    const auto r = playback::read_meter(meter.get());
    std::printf("momentary=%s integrated=%s\n", fixed(r.momentary_lufs, 2).c_str(), fixed(r.integrated_lufs, 2).c_str());
    return 0;
}

int peaks_command(const quibex_probe::Args& args) {
    if (args.size() != 2) return -1;
    char* end = nullptr;
    const unsigned long long bins = std::strtoull(args[1].c_str(), &end, 10);
    if (args[1].empty() || *end != '\0' || bins > 65536) {
        std::fprintf(stderr, "quibex-probe: bins must be a number from 0 to 65536\n");
        return 2;
    }
    auto result = peak_cache::waveform_job(args[0], static_cast<size_t>(bins));
    if (!result) {
        std::fprintf(stderr, "quibex-probe: %s: %s\n", args[0].c_str(), result.error().c_str());
        return 1;
    }
    for (float b : result.value()) std::printf("%s\n", fixed(b, 6).c_str());
    return 0;
}

QUIBEX_PROBE_COMMAND("decode", "decode <file>   (channels, rate, frames and peak of the decoded samples)", decode_command);
QUIBEX_PROBE_COMMAND("loudness", "loudness <file>   (momentary and integrated LUFS through the output meter)",
                     loudness_command);
QUIBEX_PROBE_COMMAND("peaks", "peaks <file> <bins>   (the waveform bins the peak cache would store)", peaks_command);

}  // namespace
