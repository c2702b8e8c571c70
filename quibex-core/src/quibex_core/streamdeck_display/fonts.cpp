#include "quibex_core/streamdeck_display/fonts.hpp"

#include <cstdint>
#include <fstream>
#include <span>

// The faces come from npm font packages installed at build time (Outfit and Roboto Mono under
// the SIL Open Font Licence; Material Symbols Rounded as packaged under the same licence, the
// icons themselves published under the Apache licence 2.0) and
// are built into the library's read-only data, so nothing is read from disk at run time. Outfit
// is taken at its thinnest weight and Roboto Mono at its regular one; each is split into a
// Latin and an extended-Latin subset, loaded together as one font.
#define QUIBEX_EMBED(sym, file)                                                       \
    __asm__(".section .rodata\n"                                                       \
            ".balign 16\n"                                                             \
            ".global " #sym "_start\n" #sym "_start:\n"                                \
            ".incbin \"" QUIBEX_NPM_FONT_DIR "/" file "\"\n"                           \
            ".global " #sym "_end\n" #sym "_end:\n"                                    \
            ".previous\n");                                                            \
    extern "C" const std::uint8_t sym##_start[];                                       \
    extern "C" const std::uint8_t sym##_end[];

QUIBEX_EMBED(quibex_font_label, "@fontsource/outfit/files/outfit-latin-100-normal.woff")
QUIBEX_EMBED(quibex_font_label_ext, "@fontsource/outfit/files/outfit-latin-ext-100-normal.woff")
QUIBEX_EMBED(quibex_font_time, "@fontsource/roboto-mono/files/roboto-mono-latin-400-normal.woff")
QUIBEX_EMBED(quibex_font_time_ext, "@fontsource/roboto-mono/files/roboto-mono-latin-ext-400-normal.woff")
QUIBEX_EMBED(quibex_font_icons,
             "@fontsource/material-symbols-rounded/files/material-symbols-rounded-latin-400-normal.woff")

namespace quibex_core::streamdeck_display {

namespace {

std::span<const std::uint8_t> bytes(const std::uint8_t* start, const std::uint8_t* end) {
    return std::span<const std::uint8_t>(start, end);
}

// A stand-in face file, read whole (a font file of Debian's package is a few hundred KiB;
// anything past 16 MiB is refused).
std::optional<std::vector<std::uint8_t>> read_font_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    in.seekg(0, std::ios::end);
    const auto size = in.tellg();
    if (size <= 0 || size > (16 << 20)) return std::nullopt;
    in.seekg(0);
    std::vector<std::uint8_t> data(static_cast<std::size_t>(size));
    in.read(reinterpret_cast<char*>(data.data()), size);
    if (!in) return std::nullopt;
    return data;
}

// The family's faces; when they cannot be parsed, the stand-in file; the error is the first
// parse error.
std::variant<std::shared_ptr<Font>, std::string> load_face(const FaceSource& src) {
    auto font = Font::from_faces(src.faces);
    if (std::holds_alternative<std::shared_ptr<Font>>(font) || src.fallback_file.empty()) return font;
    if (auto data = read_font_file(src.fallback_file)) {
        const std::span<const std::uint8_t> view(data->data(), data->size());
        std::vector<std::vector<std::uint8_t>> owned;
        owned.push_back(std::move(*data));
        auto stand_in = Font::from_faces({view}, std::move(owned));
        if (std::holds_alternative<std::shared_ptr<Font>>(stand_in)) return stand_in;
    }
    return font;
}

}  // namespace

FontSources embedded_font_sources() {
    FontSources s;
    s.label.faces = {bytes(quibex_font_label_start, quibex_font_label_end),
                     bytes(quibex_font_label_ext_start, quibex_font_label_ext_end)};
    s.label.fallback_file = QUIBEX_FALLBACK_FONT_DIR "/DejaVuSans.ttf";
    s.time.faces = {bytes(quibex_font_time_start, quibex_font_time_end),
                    bytes(quibex_font_time_ext_start, quibex_font_time_ext_end)};
    s.time.fallback_file = QUIBEX_FALLBACK_FONT_DIR "/DejaVuSansMono.ttf";
    s.icons.faces = {bytes(quibex_font_icons_start, quibex_font_icons_end)};
    return s;
}

std::variant<Fonts, std::string> load_fonts(const FontSources& sources, const LogSink& log) {
    Fonts fonts;
    auto label = load_face(sources.label);
    if (auto* e = std::get_if<std::string>(&label)) return "[quibex-sd] Failed to load Outfit font: " + *e;
    fonts.label = std::get<std::shared_ptr<Font>>(label);
    auto time = load_face(sources.time);
    if (auto* e = std::get_if<std::string>(&time)) return "[quibex-sd] Failed to load RobotoMono font: " + *e;
    fonts.time = std::get<std::shared_ptr<Font>>(time);
    auto icons = load_face(sources.icons);
    if (auto* e = std::get_if<std::string>(&icons))
        streamdeck::write_log(log, "[quibex-sd] Failed to load MaterialSymbols font: " + *e);
    else
        fonts.icons = std::get<std::shared_ptr<Font>>(icons);
    return fonts;
}

std::variant<Fonts, std::string> load_embedded_fonts(const LogSink& log) {
    return load_fonts(embedded_font_sources(), log);
}

}  // namespace quibex_core::streamdeck_display
