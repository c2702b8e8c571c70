// The grid's layout (a product's, or a custom size) and its orientation twin, and the page
// shown.
#include "velko_quibex/commands/layout_commands.hpp"

#include <algorithm>

#include "quibex_core/layout.hpp"

namespace velko_quibex::commands {

// ---- layout and page ---------------------------------------------------------------------------

std::size_t clamp_page(const AppState& s, std::size_t page) {
    // This must not be zero, since the button count is divided by it just below.
    const std::size_t size = page_size(s);
    const std::size_t n = std::max<std::size_t>(s.buttons.size(), 1);
    // A part-filled last page counts as a page: 50 buttons at 20 to a page give 2 + 1 = 3 pages,
    // so a request for page 7 comes back as 2, the last index.
    const std::size_t pages = n / size + (n % size != 0 ? 1 : 0);
    return std::min(page, std::max<std::size_t>(pages, 1) - 1);
}

// A setting of 1 forces landscape and 2 forces portrait; with other values the monitor decides.
bool effective_portrait(const AppState& s) {
    if (s.ui_orientation == 1) return false;
    if (s.ui_orientation == 2) return true;
    return s.monitor_is_portrait;
}

quibex_core::layout::Layout twin_for(quibex_core::layout::Layout l, bool portrait) {
    using L = quibex_core::layout::Layout;
    // Landscape stands first in each pair. Either half finds the pair, so DesktopPortrait with
    // portrait false gives Desktop, and a layout that already fits comes back unchanged.
    static const std::pair<L, L> twins[] = {
        {L::Desktop, L::DesktopPortrait},           {L::Desktop43, L::Desktop43Portrait},
        {L::StreamDeckXL, L::StreamDeckXLPortrait}, {L::StreamDeckStandard, L::StreamDeckStandardPortrait},
        {L::StreamDeckMini, L::StreamDeckMiniPortrait}, {L::StreamDeckPlus, L::StreamDeckPlusPortrait},
    };
    for (auto [land, port] : twins) {
        if (l == land || l == port) return portrait ? port : land;
    }
    return l;
}

void set_layout(const StateHandle& h, const std::string& name) {
    auto parsed = quibex_core::layout::layout_from_string(name);
    // An unknown name leaves the layout, the page and the saved session as they were.
    if (!parsed) return;
    auto g = h.lock();
    // The name may be either twin; the orientation in force picks the one used. The page is
    // clamped afterwards because the page count follows from the new layout.
    g->active_layout = twin_for(*parsed, effective_portrait(*g));
    g->current_page = clamp_page(*g, g->current_page);
    g->save_session();
}

void set_custom_layout(const StateHandle& h, std::size_t cols, std::size_t rows) {
    auto g = h.lock();
    AppState& s = *g;
    const bool portrait = effective_portrait(s);
    // The limits swap with the orientation: a request for 12 by 8 becomes 10 by 5 in landscape and
    // 5 by 8 in portrait.
    const std::size_t max_cols = portrait ? 5 : 10, max_rows = portrait ? 10 : 5;
    cols = std::clamp<std::size_t>(cols, 1, max_cols);
    rows = std::clamp<std::size_t>(rows, 1, max_rows);
    s.custom_layout_cols = cols;
    s.custom_layout_rows = rows;
    // The selected entry of the list takes the new size too, so that selecting it again brings
    // back this size. An index past the end leaves the list alone.
    if (s.active_custom_layout < s.custom_layouts.size()) {
        s.custom_layouts[s.active_custom_layout].cols = cols;
        s.custom_layouts[s.active_custom_layout].rows = rows;
    }
    s.active_layout = quibex_core::layout::Layout::Custom;
    s.current_page = clamp_page(s, s.current_page);
    s.save_session();
}

void select_custom_layout(const StateHandle& h, std::size_t index) {
    auto g = h.lock();
    AppState& s = *g;
    if (index >= s.custom_layouts.size()) return;
    s.active_custom_layout = index;
    s.custom_layout_cols = static_cast<std::size_t>(s.custom_layouts[index].cols);
    s.custom_layout_rows = static_cast<std::size_t>(s.custom_layouts[index].rows);
    s.active_layout = quibex_core::layout::Layout::Custom;
    s.current_page = clamp_page(s, s.current_page);
    s.save_session();
}

std::size_t set_page(const StateHandle& h, std::size_t page) {
    auto g = h.lock();
    // The caller gets the page really shown, which may be lower than the one asked for. The
    // session is not saved here.
    g->current_page = clamp_page(*g, page);
    return g->current_page;
}

}  // namespace velko_quibex::commands
