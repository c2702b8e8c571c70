#pragma once

// The key pictures' fonts, embedded in the program: a sans face for names and labels, a
// monospaced face for times, and an optional icon face.

#include <memory>
#include <string>
#include <variant>

#include "quibex_core/streamdeck_display/font.hpp"

namespace quibex_core::streamdeck_display {

struct Fonts {
    std::shared_ptr<Font> label;  // names, "STOP", "ALL", playlist position, output letter
    std::shared_ptr<Font> time;   // durations and remaining times
    std::shared_ptr<Font> icons;  // absent: no watermark or indicator is drawn
};

// Parses the embedded fonts; the error names the face that failed (the icon face is optional).
std::variant<Fonts, std::string> load_embedded_fonts();

}  // namespace quibex_core::streamdeck_display
