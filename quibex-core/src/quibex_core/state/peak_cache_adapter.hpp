#pragma once

// The show keeps its waveform peak cache beside the project database, in a file named after
// the open project (peak_cache::cache_path_for names it after the database instead).

#include <string>

namespace quibex_core::state {

// The cache file name for a project: the name trimmed, control characters and
// " * / : < > ? \ | replaced by "_", trailing dots and spaces removed, "project" when nothing
// is left, then ".pek".
std::string peak_cache_file_name(const std::string& project_name);

}  // namespace quibex_core::state
