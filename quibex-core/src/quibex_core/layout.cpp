/*
 * Names the grid layouts and works out how many columns and rows each has. Fixed layouts take
 * their shape from a switch, while Custom takes it from the custom layout the caller passes in.
 * That record can also be read from JSON, which bypasses the limits in create, so the shape
 * functions cope with zero and huge sizes themselves.
 */
#include "quibex_core/layout.hpp"

#include <algorithm>
#include <utility>

using quibex_core::layout::CustomLayout;

template <>
struct quibex_json::RecordDesc<CustomLayout> {
    static constexpr std::string_view name = "CustomLayout";
    static constexpr auto fields = std::make_tuple(
        field("name", &CustomLayout::name),
        field("cols", &CustomLayout::cols),
        field("rows", &CustomLayout::rows));
};
QUIBEX_JSON_RECORD_CODEC(CustomLayout)

namespace quibex_core::layout {

// Both name functions rest on the EnumDesc<Layout> table, so a new layout needs its entry there.
std::string_view layout_name(Layout layout) { return quibex_json::enum_text(layout); }

std::optional<Layout> layout_from_string(std::string_view text) { return quibex_json::enum_from_text<Layout>(text); }

std::size_t GridShape::slots_per_page() const {
    // A custom layout read from JSON may hold 0 columns or rows; paging still needs one slot.
    if (cols == 0 || rows == 0) return 1;
    // Dividing first avoids a product that wraps; a page too large to count gives SIZE_MAX.
    if (cols > SIZE_MAX / rows) return SIZE_MAX;
    return cols * rows;
}

GridShape fixed_grid_shape(Layout layout) {
    switch (layout) {
        case Layout::Desktop: return {6, 3};
        case Layout::Desktop43: return {6, 4};
        case Layout::DesktopPortrait: return {3, 6};
        case Layout::Desktop43Portrait: return {4, 6};
        case Layout::Custom: return {6, 3};
        case Layout::StreamDeckXL: return {8, 4};
        case Layout::StreamDeckXLPortrait: return {4, 8};
        case Layout::StreamDeckStandard: return {5, 3};
        case Layout::StreamDeckStandardPortrait: return {3, 5};
        case Layout::StreamDeckMini: return {3, 2};
        case Layout::StreamDeckMiniPortrait: return {2, 3};
        case Layout::StreamDeckPlus: return {2, 4};
        case Layout::StreamDeckPlusPortrait: return {4, 2};
    }
    // Reached only by a value outside the enumerators, such as a bad cast; it gets the Desktop
    // shape.
    return {6, 3};
}

GridShape grid_shape(Layout layout, const CustomLayout& custom_in_use) {
    if (layout != Layout::Custom) return fixed_grid_shape(layout);
    // Matters where size_t is narrower than 64 bits: a plain cast would wrap 2^32 to 0. Zero
    // passes through unchanged, and slots_per_page handles it.
    auto clamp_size = [](std::uint64_t v) {
        return static_cast<std::size_t>(std::min<std::uint64_t>(v, SIZE_MAX));
    };
    return {clamp_size(custom_in_use.cols), clamp_size(custom_in_use.rows)};
}

CustomLayout CustomLayout::create(std::string name, std::size_t cols, std::size_t rows) {
    // For example, 0 becomes 1 and 20 becomes 12.
    auto clamp = [](std::size_t v) -> std::uint64_t { return std::clamp<std::size_t>(v, 1, 12); };
    return CustomLayout{std::move(name), clamp(cols), clamp(rows)};
}

}  // namespace quibex_core::layout
