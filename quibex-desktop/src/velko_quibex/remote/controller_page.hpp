#pragma once

// The web controller page that the HTTP API serves for every other GET: a standalone page
// that polls the API and fires clips, events and pages. Served from memory.

#include <optional>
#include <string_view>

namespace velko_quibex::remote {

struct ControllerAsset {
    std::string_view bytes;
    std::string_view mime_type;
};

// The asset of an exact name: the empty name and "index.html" are the page; "icon.png" and the
// four font files are served beside it.
std::optional<ControllerAsset> controller_asset(std::string_view name);

}  // namespace velko_quibex::remote
