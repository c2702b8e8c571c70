/*
 * Runs the probe program as a separate process and compares its printed text, so the output format
 * is tested along with the numbers.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>

#include "audio_fixtures.hpp"

using namespace audio_fixtures;

namespace {

std::string run(const std::string& args) {
    // Joining stderr to stdout lets the missing-file check find the message on either stream.
    std::string cmd = std::string(QUIBEX_PROBE_PATH) + " " + args + " 2>&1";
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
    std::string out;
    std::array<char, 4096> buf;
    while (size_t n = fread(buf.data(), 1, buf.size(), pipe.get())) out.append(buf.data(), n);
    return out;
}

TEST(ProbeAudio, DecodeLoudnessAndPeaks) {
    TempDir dir;
    const auto path = dir.file("tone.wav");
    // The amplitude is 10^(-23/20), about 0.0708, the peak expected below.
    write_wav_f32(path, 2, 48000, sine(48000 * 10, 2, 48000, 1000, std::pow(10.0, -23.0 / 20.0)));
    EXPECT_EQ(run("decode " + path), "channels=2 rate=48000 frames=480000 peak=0.0708\n");
    // Within 0.01 LU of -23: the histogram keeps 0.1 dB bins.
    EXPECT_EQ(run("loudness " + path), "momentary=-22.99 integrated=-22.99\n");

    const auto steps = dir.file("steps.wav");
    // Two samples per bin: 0.5 wins the first, and 1.5 is capped to 1 in the second.
    write_wav_f32(steps, 1, 8000, {0.5f, -0.25f, 0.125f, 1.5f});
    EXPECT_EQ(run("peaks " + steps + " 2"), "0.500000\n1.000000\n");
    EXPECT_NE(run("decode " + dir.file("missing.wav")).find("quibex-probe: "), std::string::npos);
}

}  // namespace
