// Slot housekeeping: emptying a slot, reservation by running jobs, and the page-turn keys.

#include <algorithm>

#include "quibex_core/state/app_state.hpp"
#include "quibex_core/state/diagnostics.hpp"

namespace quibex_core::state {

// Tells whether a job still claims a slot, and empties a slot only when none does. A slot counts
// as reserved while an active or waiting entry of ai_queue lists it as a target, while an active
// or waiting conversion names it, or while it is recording_target_slot. clear_button asks this
// before it replaces the button. The page-turn test stands apart: it works from the layout and
// slot number alone.
bool AppState::is_slot_reserved_for_stem_split(std::size_t slot) const {
    auto in = [&](const AiJob& j) {
        return std::find(j.target_slots.begin(), j.target_slots.end(), slot) != j.target_slots.end();
    };
    if (ai_queue.active && in(*ai_queue.active)) return true;
    return std::any_of(ai_queue.pending.begin(), ai_queue.pending.end(), in);
}

bool AppState::is_slot_reserved(std::size_t slot) const {
    if (is_slot_reserved_for_stem_split(slot)) return true;
    if (conversion_queue.active && conversion_queue.active->slot == slot) return true;
    for (const auto& j : conversion_queue.pending)
        if (j.slot == slot) return true;
    // Without a recording target the optional is empty and equals no slot, so this yields false.
    return recording_target_slot == slot;
}

void AppState::clear_button(std::size_t slot) {
    if (slot >= buttons.size()) return;
    if (is_slot_reserved(slot)) {
        log_line("[quibex] Refused to clear reserved slot " + std::to_string(slot));
        return;
    }
    // Playing instances keep their own copy of what they play.
    buttons[slot] = button::SoundButton::empty();
}

// Slots run on across pages, so the remainder gives the key within its page. With Desktop (18
// keys, last_row 12), slot 30 gives 30 % 18 = 12 and slot 35 gives 17: both turn pages, while slot
// 31 gives 13 and does not.
bool AppState::is_streamdeck_page_turn_slot(layout::Layout layout, std::size_t slot) {
    using layout::Layout;
    std::size_t keys = 18, last_row = 12;
    switch (layout) {
        case Layout::Desktop: case Layout::Custom: keys = 18; last_row = 12; break;
        case Layout::Desktop43: keys = 24; last_row = 18; break;
        case Layout::DesktopPortrait: keys = 18; last_row = 15; break;
        case Layout::Desktop43Portrait: keys = 24; last_row = 20; break;
        case Layout::StreamDeckXL: keys = 32; last_row = 24; break;
        case Layout::StreamDeckXLPortrait: keys = 32; last_row = 28; break;
        case Layout::StreamDeckStandard: keys = 15; last_row = 10; break;
        case Layout::StreamDeckStandardPortrait: keys = 15; last_row = 12; break;
        case Layout::StreamDeckMini: keys = 6; last_row = 3; break;
        case Layout::StreamDeckMiniPortrait: keys = 6; last_row = 4; break;
        case Layout::StreamDeckPlus: keys = 8; last_row = 6; break;
        case Layout::StreamDeckPlusPortrait: keys = 8; last_row = 4; break;
    }
    const std::size_t k = slot % keys;
    return k == last_row || k == keys - 1;
}

}  // namespace quibex_core::state
