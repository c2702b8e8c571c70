#pragma once

// The UI bundle (page, script, stylesheet, fonts), embedded into the program at build time.

#include <optional>
#include <string>
#include <string_view>

namespace velko_quibex::web_assets {

struct Asset {
    std::string_view path;  // "/index.html", "/app.js", ...
    std::string_view content_type;
    std::string_view bytes;
};

// The asset served at a request path ("/" is the page).
std::optional<Asset> find(std::string_view path);

// "data:font/ttf;base64," and the standard Base64 form of the embedded clock font; built once.
const std::string& clock_font_data_url();

// Every occurrence of the clock font's placeholder replaced by the URL.
std::string replace_clock_font_placeholder(std::string_view head, std::string_view url);

// Standard Base64 with "=" padding and no line breaks.
std::string base64(std::string_view bytes);

// The page: the head template with the clock font's data URL in place; built once.
const std::string& page();

}  // namespace velko_quibex::web_assets
