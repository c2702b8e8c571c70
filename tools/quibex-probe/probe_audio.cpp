// Audio engine commands: decode a file, measure its loudness through the output meter, and
// show the waveform bins the peak cache would store. Each streams the file, holding one
// decoded block at a time.

#include <cmath>
#include <cstdio>
#include <string>

#include "probe.hpp"
#include "quibex_core/peak_cache.hpp"
#include "quibex_core/stream_measure.hpp"

namespace {

using namespace quibex_core;

// Infinities are spelled out here because the C standard lets printf write them as either "inf" or
// "infinity", and readers of the output need one spelling. Finite values are rounded:
// fixed(-14.256, 2) gives "-14.26".
std::string fixed(double v, int decimals) {
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Gives the exit code for a file that could not be processed. The commands return -1 for a wrong
// number of arguments, and peaks_command returns 2 for a bad bin count.
int fail(const std::string& path, const std::string& error) {
    std::fprintf(stderr, "quibex-probe: %s: %s\n", path.c_str(), error.c_str());
    return 1;
}

int decode_command(const quibex_probe::Args& args) {
    if (args.size() != 1) return -1;
    auto summary = stream_measure::summarize_file(args[0]);
    if (!summary) return fail(args[0], summary.error());
    const auto& s = summary.value();
    std::printf("channels=%u rate=%u frames=%llu peak=%s\n", s.channels, s.sample_rate,
                static_cast<unsigned long long>(s.frames), fixed(s.peak, 4).c_str());
    return 0;
}

int loudness_command(const quibex_probe::Args& args) {
    if (args.size() != 1) return -1;
    auto reading = stream_measure::measure_file_loudness(args[0]);
    if (!reading) return fail(args[0], reading.error());
    const auto& r = reading.value();
    std::printf("momentary=%s integrated=%s\n", fixed(r.momentary_lufs, 2).c_str(), fixed(r.integrated_lufs, 2).c_str());
    return 0;
}

int peaks_command(const quibex_probe::Args& args) {
    if (args.size() != 2) return -1;
    char* end = nullptr;
    const unsigned long long bins = std::strtoull(args[1].c_str(), &end, 10);
    // Empty text needs its own test: strtoull then consumes nothing and leaves end on the
    // terminator, so *end alone would accept it as 0. "12x" stops at the x and is refused. A
    // number too large for the type comes back as the largest value, which the 65536 limit
    // catches.
    if (args[1].empty() || *end != '\0' || bins > 65536) {
        std::fprintf(stderr, "quibex-probe: bins must be a number from 0 to 65536\n");
        return 2;
    }
    auto result = peak_cache::waveform_job(args[0], static_cast<size_t>(bins));
    if (!result) return fail(args[0], result.error());
    // One bin per line in stored order, so the line number is the bin index plus one.
    for (float b : result.value()) std::printf("%s\n", fixed(b, 6).c_str());
    return 0;
}

QUIBEX_PROBE_COMMAND("decode", "decode <file>   (channels, rate, frames and peak of the decoded samples)", decode_command);
QUIBEX_PROBE_COMMAND("loudness", "loudness <file>   (momentary and integrated LUFS through the output meter)",
                     loudness_command);
QUIBEX_PROBE_COMMAND("peaks", "peaks <file> <bins>   (the waveform bins the peak cache would store)", peaks_command);

}  // namespace
