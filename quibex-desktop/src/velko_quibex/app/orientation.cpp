/*
 * Stateless helpers: the setting's text becomes a mode, the mode and the monitor's shape give the
 * wanted form, and that form picks the layout; apart from these, a page number is fitted to a slot
 * count.
 */
#include "velko_quibex/app/orientation.hpp"

#include <algorithm>

namespace velko_quibex::app {

using quibex_core::layout::Layout;

OrientationMode parse_orientation(std::string_view text) {
    if (text == "Landscape") return OrientationMode::Landscape;
    if (text == "Portrait") return OrientationMode::Portrait;
    return OrientationMode::Auto;
}

std::string_view orientation_name(OrientationMode mode) {
    switch (mode) {
        case OrientationMode::Landscape: return "Landscape";
        case OrientationMode::Portrait: return "Portrait";
        default: return "Auto";
    }
}

bool is_portrait(int width, int height) { return height > width; }

bool wants_portrait(OrientationMode mode, bool monitor_portrait) {
    if (mode == OrientationMode::Portrait) return true;
    if (mode == OrientationMode::Landscape) return false;
    return monitor_portrait;
}

Layout oriented_layout(Layout layout, bool portrait) {
    struct Twin {
        Layout landscape, portrait;
    };
    static constexpr Twin twins[] = {
        {Layout::Desktop, Layout::DesktopPortrait},
        {Layout::Desktop43, Layout::Desktop43Portrait},
        {Layout::StreamDeckXL, Layout::StreamDeckXLPortrait},
        {Layout::StreamDeckStandard, Layout::StreamDeckStandardPortrait},
        {Layout::StreamDeckMini, Layout::StreamDeckMiniPortrait},
        {Layout::StreamDeckPlus, Layout::StreamDeckPlusPortrait},
    };
    // A layout already in the wanted form matches no row and comes back unchanged: with portrait
    // true, Desktop gives DesktopPortrait, and DesktopPortrait stays.
    for (const auto& t : twins) {
        if (portrait && layout == t.landscape) return t.portrait;
        if (!portrait && layout == t.portrait) return t.landscape;
    }
    return layout;
}

std::size_t clamp_page(std::size_t page, std::size_t slot_count, std::size_t keys_per_page) {
    // At least one key and one slot: no division by zero, and pages - 1 cannot wrap. With 33 slots
    // and 32 keys, (33 + 31) / 32 = 2 pages, so page 5 becomes 1.
    const std::size_t per = std::max<std::size_t>(keys_per_page, 1);
    const std::size_t slots = std::max<std::size_t>(slot_count, 1);
    const std::size_t pages = (slots + per - 1) / per;
    return std::min(page, pages - 1);
}

}  // namespace velko_quibex::app
