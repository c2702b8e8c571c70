#pragma once

#include <string>
#include <string_view>

namespace quibex_json {

// A text in double quotes for log lines and error texts, with quotes, backslashes and control
// characters escaped (\n, \r, \t, \0, otherwise \u{hex}), so a path or name with odd
// characters cannot break or forge a line.
std::string debug_quoted(std::string_view text);

}  // namespace quibex_json
