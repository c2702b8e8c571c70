#pragma once

// The edits of one slot that the grid's menus and the settings make: fades, live gain,
// retrigger mode, protection from stop-all, clearing, copy and paste, the output assignment
// and its numbering; the reservations that refuse an edit; clearing every slot's clip or
// output at once.

#include <cstddef>
#include <optional>

#include "quibex_core/button/button_data.hpp"
#include "velko_quibex/commands/command_base.hpp"

namespace velko_quibex::commands {

// ---- slot editing ------------------------------------------------------------------------------
Outcome<ButtonInfo> set_button_fades(const StateHandle& h, std::size_t slot, float fade_in, float fade_out);
Outcome<ButtonInfo> set_active_clip_gain(const StateHandle& h, std::size_t slot, float gain);
Outcome<ButtonInfo> set_button_retrigger_mode(const StateHandle& h, std::size_t slot,
                                              quibex_core::button::RetriggerMode mode);
Outcome<ButtonInfo> set_button_protected_from_stop_all(const StateHandle& h, std::size_t slot, bool on);
Outcome<ButtonInfo> clear_button(const StateHandle& h, std::size_t slot);
void clear_all_clips(const StateHandle& h);
std::optional<quibex_core::button::ButtonData> copy_button_data(const StateHandle& h, std::size_t slot);
Done can_paste_to_slot(const StateHandle& h, std::size_t slot);
Outcome<ButtonInfo> paste_button_data(const StateHandle& h, std::size_t slot, quibex_core::button::ButtonData data,
                                      bool clip_only, std::optional<float> duration_secs);
Done ensure_slot_not_reserved(const StateHandle& h, std::size_t slot);
Done ensure_slot_not_reserved(const AppState& s, std::size_t slot);
Outcome<ButtonInfo> set_button_output_letter(const StateHandle& h, std::size_t slot, std::optional<std::size_t> output);
// Keeps each (output, number) pair with one slot after the slot's output changed.
void apply_output_number_rule(AppState& s, std::size_t slot);
// After a slot was replaced by a copied record: the gang lists follow the slot's gang id (the
// membership the engine goes by), so the copy is listed in its gang and no other gang lists it.
void settle_gang_membership(AppState& s, std::size_t slot);
// Takes every slot off its output (letter and number), then saves.
void clear_all_cart_assignments(const StateHandle& h);

}  // namespace velko_quibex::commands
