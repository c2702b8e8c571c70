#pragma once

#include <filesystem>

namespace quibex_core::constants {

// The application's default folder: $HOME/Documents/Quibex, or the relative folder Quibex
// when HOME is unset or not valid UTF-8. Neither creates nor checks the folder.
std::filesystem::path default_app_data_dir();

}  // namespace quibex_core::constants
