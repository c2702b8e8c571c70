#pragma once

// Slots that act instead of playing: stop-all, fire or stop a gang, stop one output.

#include <cstddef>
#include <string>

#include "velko_quibex/commands/command_base.hpp"

namespace velko_quibex::commands {

// ---- action slots ------------------------------------------------------------------------------
Outcome<ButtonInfo> set_button_action_stop_all(const StateHandle& h, std::size_t slot);
Outcome<ButtonInfo> set_button_action_fire_gang(const StateHandle& h, std::size_t slot, const std::string& gang_id,
                                                const std::string& gang_name);
Outcome<ButtonInfo> set_button_action_stop_gang(const StateHandle& h, std::size_t slot, const std::string& gang_id,
                                                const std::string& gang_name);
Outcome<ButtonInfo> set_button_action_stop_output(const StateHandle& h, std::size_t slot, std::size_t output);

}  // namespace velko_quibex::commands
