#pragma once

// Diagnostic lines of the engine and the pipeline: written to standard error only while the
// variable DEBUG_STEMS is set to a value that is valid text.

#include <string>

namespace stem_splitter_core::io {

// True when the variable exists and its value is valid UTF-8 (the empty value counts).
bool env_flag(const char* name);

bool debug_enabled();

// One line, with its line break, to standard error when debugging is on.
void debug_line(const std::string& line);

}  // namespace stem_splitter_core::io
