include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)
# The bark "quibex-bark.wav" is generated at build time by a small program and embedded whole in
# the core library's read-only data, like the line-up tone (test_tone.cmake).
set(_bark_dir ${CMAKE_CURRENT_BINARY_DIR}/bark_sound)
file(MAKE_DIRECTORY ${_bark_dir})
quibex_write_if_changed(${_bark_dir}/bark_gen.cpp [=[
// Writes the bark: stereo, 44.1 kHz, 16-bit PCM, 155,925 frames (623,744 bytes in all, about
// 3.54 s). Three barks, each two short yelps: a pitched, falling, harmonic-rich tone mixed with
// a burst of noise, attacked in 5 ms and decaying quickly; silence after the last. The noise
// comes from a fixed linear congruential generator, so every build writes the same bytes.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

static void u32(std::vector<uint8_t>& b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); }
static void u16(std::vector<uint8_t>& b, uint16_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); }
static void tag(std::vector<uint8_t>& b, const char* t) { b.insert(b.end(), t, t + 4); }

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const uint32_t rate = 44100, frames = 155925;
    std::vector<uint8_t> b;
    tag(b, "RIFF"); u32(b, 36 + frames * 4); tag(b, "WAVE");
    tag(b, "fmt "); u32(b, 16); u16(b, 1); u16(b, 2); u32(b, rate); u32(b, rate * 4); u16(b, 4); u16(b, 16);
    tag(b, "data"); u32(b, frames * 4);
    // Yelp onsets in seconds: two yelps per bark, three barks.
    const double onsets[] = {0.10, 0.32, 1.20, 1.42, 2.30, 2.52};
    const double yelp_len = 0.18;
    uint32_t seed = 0x5eed1234u;
    double noise_lp = 0.0;
    for (uint32_t f = 0; f < frames; ++f) {
        const double t = double(f) / rate;
        seed = seed * 1664525u + 1013904223u;
        const double white = (double(seed >> 8) / double(1u << 24)) * 2.0 - 1.0;
        noise_lp += 0.35 * (white - noise_lp);  // a little darker than white
        double s = 0.0;
        for (int k = 0; k < 6; ++k) {
            const double u = t - onsets[k];
            if (u < 0.0 || u >= yelp_len) continue;
            const double attack = u < 0.005 ? u / 0.005 : 1.0;
            const double env = attack * std::exp(-u * 22.0);
            // Pitch falls from about 620 Hz to 380 Hz (the second yelp a little lower).
            const double f0 = (k % 2 ? 520.0 : 620.0), f1 = (k % 2 ? 330.0 : 380.0);
            const double phase = 2.0 * M_PI * (f0 * u + (f1 - f0) * u * u / (2.0 * yelp_len));
            const double voiced = std::sin(phase) + 0.5 * std::sin(2.0 * phase) + 0.25 * std::sin(3.0 * phase);
            s += env * (0.45 * voiced + 0.35 * noise_lp);
        }
        const double v = std::fmax(-1.0, std::fmin(1.0, 0.7 * s));
        const int16_t left = int16_t(std::lround(v * 32767.0));
        const int16_t right = int16_t(std::lround(v * 0.9 * 32767.0));
        u16(b, uint16_t(left));
        u16(b, uint16_t(right));
    }
    FILE* out = std::fopen(argv[1], "wb");
    if (!out) return 1;
    const bool ok = std::fwrite(b.data(), 1, b.size(), out) == b.size();
    return std::fclose(out) == 0 && ok ? 0 : 1;
}
]=])
add_executable(quibex_bark_gen ${_bark_dir}/bark_gen.cpp)
add_custom_command(OUTPUT ${_bark_dir}/quibex-bark.wav
  COMMAND quibex_bark_gen ${_bark_dir}/quibex-bark.wav
  DEPENDS quibex_bark_gen
  COMMENT "Generating the bark")
quibex_write_if_changed(${_bark_dir}/bark_embed.cpp
"// Generated: the bark's bytes in read-only data, hidden inside the library.
#include <cstdint>
#include <span>
__asm__(\".section .rodata\\n.balign 16\\n.global quibex_bark_wav_start\\n.global quibex_bark_wav_end\\n.hidden quibex_bark_wav_start\\n.hidden quibex_bark_wav_end\\nquibex_bark_wav_start:\\n.incbin \\\"${_bark_dir}/quibex-bark.wav\\\"\\nquibex_bark_wav_end:\\n.previous\\n\");
extern \"C\" {
__attribute__((visibility(\"hidden\"))) extern const unsigned char quibex_bark_wav_start[];
__attribute__((visibility(\"hidden\"))) extern const unsigned char quibex_bark_wav_end[];
}
namespace quibex_core::playback {
std::span<const uint8_t> bark_wav() {
    return {quibex_bark_wav_start, static_cast<size_t>(quibex_bark_wav_end - quibex_bark_wav_start)};
}
}  // namespace quibex_core::playback
")
set_source_files_properties(${_bark_dir}/bark_embed.cpp PROPERTIES OBJECT_DEPENDS ${_bark_dir}/quibex-bark.wav)
target_sources(quibex_core PRIVATE ${_bark_dir}/bark_embed.cpp ${_bark_dir}/quibex-bark.wav)
