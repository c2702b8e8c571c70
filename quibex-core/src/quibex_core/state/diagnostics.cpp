/*
 * Writes diagnostic lines to standard error and formats the quoted texts and numbers that go into
 * them.
 */
#include "quibex_core/state/diagnostics.hpp"

#include <cstdio>

namespace quibex_core::state {

void log_line(std::string_view line) {
    std::string s(line);
    s += '\n';
    // The newline goes out in the same call, so lines from several threads do not mix.
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
}

std::string debug_quote(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
    return out;
}

std::string fixed(double value, int decimals) {
    char buf[64];
    // Output is cut at 63 characters; 2.5 with 2 decimals gives 2.50.
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

}  // namespace quibex_core::state
