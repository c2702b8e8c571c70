/*
 * Writes diagnostic lines to standard error, gated by an environment variable that is looked up
 * again on each call. The variable's value matters only in being well-formed UTF-8.
 */
#include "stem_splitter_core/io/diag.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace stem_splitter_core::io {

namespace {
bool valid_utf8(const unsigned char* s, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        unsigned c = s[i];
        std::size_t len;
        unsigned min;
        if (c < 0x80) { ++i; continue; }
        // min is the smallest code point that needs this length; a smaller result is an overlong
        // form. The bytes C0 80 decode to 0, below 0x80, and are rejected.
        if ((c & 0xE0) == 0xC0) { len = 2; min = 0x80; c &= 0x1F; }
        else if ((c & 0xF0) == 0xE0) { len = 3; min = 0x800; c &= 0x0F; }
        else if ((c & 0xF8) == 0xF0) { len = 4; min = 0x10000; c &= 0x07; }
        else return false;
        // A sequence cut off by the end of the text is invalid; this also keeps the loop below
        // inside the buffer.
        if (i + len > n) return false;
        for (std::size_t k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return false;
            c = (c << 6) | (s[i + k] & 0x3F);
        }
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}
}  // namespace

bool env_flag(const char* name) {
    const char* v = std::getenv(name);
    return v && valid_utf8(reinterpret_cast<const unsigned char*>(v), std::strlen(v));
}

bool debug_enabled() { return env_flag("DEBUG_STEMS"); }

void debug_line(const std::string& line) {
    if (!debug_enabled()) return;
    std::string s = line + "\n";
    std::fwrite(s.data(), 1, s.size(), stderr);
}

}  // namespace stem_splitter_core::io
