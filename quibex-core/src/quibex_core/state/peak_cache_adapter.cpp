/*
 * Builds the file name in one pass over the bytes of the trimmed project name, copying other UTF-8
 * text unchanged. Different names can end up the same: "A:B" and "A?B" both give "A_B.pek".
 */
#include "quibex_core/state/peak_cache_adapter.hpp"

namespace quibex_core::state {

namespace {
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
}  // namespace

std::string peak_cache_file_name(const std::string& project_name) {
    size_t b = 0, e = project_name.size();
    while (b < e && is_space(project_name[b])) ++b;
    while (e > b && is_space(project_name[e - 1])) --e;
    std::string out;
    for (size_t i = b; i < e; ++i) {
        // Unsigned, since a signed char would make bytes from 0x80 up negative and the test for c
        // < 32 would replace them.
        const auto c = static_cast<unsigned char>(project_name[i]);
        // U+0080..U+009F are control characters too (two bytes in UTF-8).
        if (c == 0xC2 && i + 1 < e) {
            const auto n = static_cast<unsigned char>(project_name[i + 1]);
            if (n >= 0x80 && n <= 0x9F) {
                out += '_';
                // Skips the second byte, so C2 85 gives one "_"; C2 A0 is out of range and is
                // copied whole.
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
                out += '_';
                continue;
            default:
                break;
        }
        if (c < 32 || c == 127) {
            out += '_';
            continue;
        }
        out += static_cast<char>(c);
    }
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (out.empty()) out = "project";
    return out + ".pek";
}

}  // namespace quibex_core::state
