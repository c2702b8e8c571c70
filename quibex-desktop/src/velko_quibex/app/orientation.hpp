#pragma once

// The grid's landscape or portrait form, decided once at start from the orientation setting
// and the shape of the monitor the window opens on.

#include <cstddef>
#include <string_view>

#include "quibex_core/layout.hpp"

namespace velko_quibex::app {

enum class OrientationMode { Auto = 0, Landscape = 1, Portrait = 2 };

// Exactly "Landscape" or "Portrait" (case matters); anything else is Auto.
OrientationMode parse_orientation(std::string_view text);
std::string_view orientation_name(OrientationMode mode);

// Portrait when the height is greater than the width (a square monitor is landscape).
bool is_portrait(int width, int height);

// The form wanted: forced by the mode, else the monitor's.
bool wants_portrait(OrientationMode mode, bool monitor_portrait);

// The layout in the wanted form: a fixed layout swaps to its twin when it has the other form;
// Custom stays.
quibex_core::layout::Layout oriented_layout(quibex_core::layout::Layout layout, bool portrait);

// The page kept valid: pages = ceil(max(slots, 1) / keys per page); the page at most the last.
std::size_t clamp_page(std::size_t page, std::size_t slot_count, std::size_t keys_per_page);

}  // namespace velko_quibex::app
