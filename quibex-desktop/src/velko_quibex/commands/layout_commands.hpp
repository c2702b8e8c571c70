#pragma once

// The grid's layout (a product's, or a custom size) and its orientation twin, and the page
// shown.

#include <cstddef>
#include <string>

#include "quibex_core/layout.hpp"
#include "velko_quibex/commands/command_base.hpp"

namespace velko_quibex::commands {

// ---- layout and page ---------------------------------------------------------------------------
// The current page kept within the page count of the layout in use; whether the grid is drawn
// in portrait (the orientation setting, or the monitor when it is Auto); a layout's twin for
// that orientation (Custom and a layout that fits stay). Callers hold the lock.
std::size_t clamp_page(const AppState& s, std::size_t page);
bool effective_portrait(const AppState& s);
quibex_core::layout::Layout twin_for(quibex_core::layout::Layout l, bool portrait);
void set_layout(const StateHandle& h, const std::string& name);
void set_custom_layout(const StateHandle& h, std::size_t cols, std::size_t rows);
void select_custom_layout(const StateHandle& h, std::size_t index);
std::size_t set_page(const StateHandle& h, std::size_t page);

}  // namespace velko_quibex::commands
