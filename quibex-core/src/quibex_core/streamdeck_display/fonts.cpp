#include "quibex_core/streamdeck_display/fonts.hpp"

#include <cstdint>
#include <span>

// The faces come from Debian's fonts-dejavu-core (Bitstream Vera licence with public-domain
// changes: use, embedding and redistribution are allowed) and are built into the library's
// read-only data, so nothing is read from disk at run time.
#define QUIBEX_EMBED(sym, file)                                                       \
    __asm__(".section .rodata\n"                                                       \
            ".balign 16\n"                                                             \
            ".global " #sym "_start\n" #sym "_start:\n"                                \
            ".incbin \"" QUIBEX_FONT_DIR "/" file "\"\n"                               \
            ".global " #sym "_end\n" #sym "_end:\n"                                    \
            ".previous\n");                                                            \
    extern "C" const std::uint8_t sym##_start[];                                       \
    extern "C" const std::uint8_t sym##_end[];

QUIBEX_EMBED(quibex_font_label, "DejaVuSans.ttf")
QUIBEX_EMBED(quibex_font_time, "DejaVuSansMono.ttf")

namespace quibex_core::streamdeck_display {

std::variant<Fonts, std::string> load_embedded_fonts() {
    Fonts fonts;
    auto label = Font::from_memory(std::span<const std::uint8_t>(quibex_font_label_start, quibex_font_label_end));
    if (auto* e = std::get_if<std::string>(&label)) return "[quibex-sd] Failed to load Outfit font: " + *e;
    fonts.label = std::get<std::shared_ptr<Font>>(label);
    auto time = Font::from_memory(std::span<const std::uint8_t>(quibex_font_time_start, quibex_font_time_end));
    if (auto* e = std::get_if<std::string>(&time)) return "[quibex-sd] Failed to load RobotoMono font: " + *e;
    fonts.time = std::get<std::shared_ptr<Font>>(time);
    return fonts;
}

}  // namespace quibex_core::streamdeck_display
