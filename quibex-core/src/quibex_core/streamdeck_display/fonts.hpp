#pragma once

// The key pictures' fonts, embedded in the program: a sans face for names and labels, a
// monospaced face for times, and an optional icon face.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quibex_core/streamdeck/monitor.hpp"
#include "quibex_core/streamdeck_display/font.hpp"

namespace quibex_core::streamdeck_display {

using streamdeck::LogSink;

struct Fonts {
    std::shared_ptr<Font> label;  // names, "STOP", "ALL", playlist position, output letter
    std::shared_ptr<Font> time;   // durations and remaining times
    std::shared_ptr<Font> icons;  // absent: no watermark or indicator is drawn
};

// Where one font comes from: its faces' bytes (they must outlive the font) and a font file
// that stands in when they cannot be parsed (empty: none).
struct FaceSource {
    std::vector<std::span<const std::uint8_t>> faces;
    std::string fallback_file;
};
struct FontSources {
    FaceSource label, time, icons;
};

// The embedded faces, with Debian's DejaVu files standing in for the two text fonts.
FontSources embedded_font_sources();

// Parses the fonts; the error line names the text face that failed. A failed icon face is
// logged and left out.
std::variant<Fonts, std::string> load_fonts(const FontSources& sources, const LogSink& log = {});
std::variant<Fonts, std::string> load_embedded_fonts(const LogSink& log = {});

}  // namespace quibex_core::streamdeck_display
