#pragma once

// The few commands the shell itself provides to the UI.
//   app_info        -> title, version, headless flag and the values the UI copies at mount
//   request_close   -> the window system's close request (what the window's close button does)
//   confirm_close   -> finalises the session ("close_confirm") and sets the closing flag
//   dismiss_notice  -> the notice banner's close

#include "velko_quibex/app/show.hpp"
#include "velko_quibex/commands/registry.hpp"

namespace velko_quibex::app {

void register_shell_commands(commands::Registry& registry, Show& show, bool headless);

}  // namespace velko_quibex::app
