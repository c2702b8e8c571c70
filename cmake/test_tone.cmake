include(${CMAKE_CURRENT_LIST_DIR}/write_if_changed.cmake)
# The line-up tone is generated at build time by a small program and embedded whole in the
# core library's read-only data, so the program never reads it from disk.
set(_tone_dir ${CMAKE_CURRENT_BINARY_DIR}/test_tone)
file(MAKE_DIRECTORY ${_tone_dir})
quibex_write_if_changed(${_tone_dir}/tone_gen.cpp [=[
// Writes the two-minute identification tone: stereo, 44.1 kHz, 16-bit PCM; a 1 kHz sine at
// 0.2 of full scale in both channels; every 4 s the left channel breaks for 0.25 s, and the
// right breaks 0.5 s and 1.0 s after each left break.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

static void u32(std::vector<uint8_t>& b, uint32_t v) { for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i))); }
static void u16(std::vector<uint8_t>& b, uint16_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); }
static void tag(std::vector<uint8_t>& b, const char* t) { b.insert(b.end(), t, t + 4); }

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const uint32_t rate = 44100, frames = 5292000;
    std::vector<uint8_t> b;
    tag(b, "RIFF"); u32(b, 21168680); tag(b, "WAVE");
    tag(b, "fmt "); u32(b, 16); u16(b, 1); u16(b, 2); u32(b, rate); u32(b, rate * 4); u16(b, 4); u16(b, 16);
    tag(b, "bext"); u32(b, 602);
    std::vector<uint8_t> bext(602, 0);
    bext[346] = 1;  // version
    b.insert(b.end(), bext.begin(), bext.end());
    tag(b, "LIST"); u32(b, 26); tag(b, "INFO"); tag(b, "ISFT"); u32(b, 14);
    const char* software = "quibex-tonegen";
    b.insert(b.end(), software, software + 14);
    tag(b, "data"); u32(b, frames * 4);
    const uint32_t brk = rate / 4;
    auto silent = [&](uint32_t f, double after) {
        for (uint32_t k = 1; k <= 29; ++k) {
            const uint32_t start = uint32_t((4.0 * k + after) * rate);
            if (f >= start && f < start + brk) return true;
        }
        return false;
    };
    for (uint32_t f = 0; f < frames; ++f) {
        const double s = 0.2 * std::sin(2.0 * M_PI * 1000.0 * f / rate);
        const int16_t v = int16_t(std::lround(s * 32767.0));
        u16(b, silent(f, 0.0) ? 0 : uint16_t(v));
        u16(b, silent(f, 0.5) || silent(f, 1.0) ? 0 : uint16_t(v));
    }
    FILE* out = std::fopen(argv[1], "wb");
    if (!out) return 1;
    const bool ok = std::fwrite(b.data(), 1, b.size(), out) == b.size();
    return std::fclose(out) == 0 && ok ? 0 : 1;
}
]=])
add_executable(quibex_tone_gen ${_tone_dir}/tone_gen.cpp)
add_custom_command(OUTPUT ${_tone_dir}/GLITS.wav
  COMMAND quibex_tone_gen ${_tone_dir}/GLITS.wav
  DEPENDS quibex_tone_gen
  COMMENT "Generating the line-up tone")
quibex_write_if_changed(${_tone_dir}/glits_embed.cpp
"// Generated: the line-up tone's bytes in read-only data, hidden inside the library.
#include <cstdint>
#include <span>
__asm__(\".section .rodata\\n.balign 16\\n.global quibex_glits_wav_start\\n.global quibex_glits_wav_end\\n.hidden quibex_glits_wav_start\\n.hidden quibex_glits_wav_end\\nquibex_glits_wav_start:\\n.incbin \\\"${_tone_dir}/GLITS.wav\\\"\\nquibex_glits_wav_end:\\n.previous\\n\");
extern \"C\" {
__attribute__((visibility(\"hidden\"))) extern const unsigned char quibex_glits_wav_start[];
__attribute__((visibility(\"hidden\"))) extern const unsigned char quibex_glits_wav_end[];
}
namespace quibex_core::playback {
std::span<const uint8_t> glits_wav() {
    return {quibex_glits_wav_start, static_cast<size_t>(quibex_glits_wav_end - quibex_glits_wav_start)};
}
}  // namespace quibex_core::playback
")
set_source_files_properties(${_tone_dir}/glits_embed.cpp PROPERTIES OBJECT_DEPENDS ${_tone_dir}/GLITS.wav)
target_sources(quibex_core PRIVATE ${_tone_dir}/glits_embed.cpp ${_tone_dir}/GLITS.wav)
