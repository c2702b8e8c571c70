#pragma once

// Diagnostic lines of the show engine: one whole line on standard error per call.

#include <string>
#include <string_view>

namespace quibex_core::state {

void log_line(std::string_view line);

// A text in double quotes with backslash escapes, as paths appear in diagnostics.
std::string debug_quote(std::string_view text);

// A number with a fixed count of decimals.
std::string fixed(double value, int decimals);

}  // namespace quibex_core::state
