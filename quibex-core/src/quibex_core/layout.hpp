#pragma once

// Grid layouts: the shape of a page of clip slots, fixed or custom.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "quibex_json/codec.hpp"

namespace quibex_core::layout {

enum class Layout : std::uint8_t {
    Desktop = 0,
    Desktop43 = 1,
    DesktopPortrait = 2,
    Desktop43Portrait = 3,
    Custom = 4,
    StreamDeckXL = 5,
    StreamDeckXLPortrait = 6,
    StreamDeckStandard = 7,
    StreamDeckStandardPortrait = 8,
    StreamDeckMini = 9,
    StreamDeckMiniPortrait = 10,
    StreamDeckPlus = 11,
    StreamDeckPlusPortrait = 12,
};

inline constexpr std::array<Layout, 13> kAllLayouts{
    Layout::Desktop,        Layout::Desktop43,          Layout::DesktopPortrait,
    Layout::Desktop43Portrait, Layout::Custom,          Layout::StreamDeckXL,
    Layout::StreamDeckXLPortrait, Layout::StreamDeckStandard, Layout::StreamDeckStandardPortrait,
    Layout::StreamDeckMini, Layout::StreamDeckMiniPortrait, Layout::StreamDeckPlus,
    Layout::StreamDeckPlusPortrait,
};

// The layouts the layout menus offer (the landscape forms and Custom).
inline constexpr std::array<Layout, 7> kMenuLayouts{
    Layout::Desktop,      Layout::Desktop43,          Layout::Custom,       Layout::StreamDeckXL,
    Layout::StreamDeckStandard, Layout::StreamDeckMini, Layout::StreamDeckPlus,
};

// The text name: "Desktop", "Desktop43", ..., as menus and diagnostics use it.
std::string_view layout_name(Layout layout);
// The layout whose text name is exactly `text` (no trimming, case matters).
std::optional<Layout> layout_from_string(std::string_view text);

struct CustomLayout;

struct GridShape {
    std::size_t cols = 0;
    std::size_t rows = 0;
    // Slots fill a page row by row; a page holds at least one slot.
    std::size_t slots_per_page() const;
    bool operator==(const GridShape&) const = default;
};

// The shape of a fixed layout; Custom has none of its own and stands as 6 x 3 here (as
// where a fixed shape must stand in for it, e.g. the deck's page-turn keys).
GridShape fixed_grid_shape(Layout layout);
// The shape of a layout, taking Custom from the custom layout in use.
GridShape grid_shape(Layout layout, const CustomLayout& custom_in_use);

// One named custom grid. The record keeps whatever numbers it is given; `create` clamps.
struct CustomLayout {
    std::string name;
    std::uint64_t cols = 0;
    std::uint64_t rows = 0;

    // Columns and rows clamped to 1..12.
    static CustomLayout create(std::string name, std::size_t cols, std::size_t rows);

    bool operator==(const CustomLayout&) const = default;
};

}  // namespace quibex_core::layout

template <>
struct quibex_json::EnumDesc<quibex_core::layout::Layout> {
    using E = quibex_core::layout::Layout;
    static constexpr std::string_view name = "Layout";
    static constexpr std::array<EnumText<E>, 13> texts{{
        {"Desktop", E::Desktop},
        {"Desktop43", E::Desktop43},
        {"DesktopPortrait", E::DesktopPortrait},
        {"Desktop43Portrait", E::Desktop43Portrait},
        {"Custom", E::Custom},
        {"StreamDeckXL", E::StreamDeckXL},
        {"StreamDeckXLPortrait", E::StreamDeckXLPortrait},
        {"StreamDeckStandard", E::StreamDeckStandard},
        {"StreamDeckStandardPortrait", E::StreamDeckStandardPortrait},
        {"StreamDeckMini", E::StreamDeckMini},
        {"StreamDeckMiniPortrait", E::StreamDeckMiniPortrait},
        {"StreamDeckPlus", E::StreamDeckPlus},
        {"StreamDeckPlusPortrait", E::StreamDeckPlusPortrait},
    }};
};

QUIBEX_JSON_DECLARE_CODEC(quibex_core::layout::CustomLayout);
