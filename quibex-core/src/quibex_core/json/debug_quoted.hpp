#pragma once

#include <string>

namespace quibex_core::json {

// A text in double quotes for log lines and error texts, with quotes, backslashes and control
// characters escaped (\n, \r, \t, otherwise \u{hex}), so a path or name with odd characters
// cannot break or forge a line.
std::string debug_quoted(const std::string& text);

}  // namespace quibex_core::json
