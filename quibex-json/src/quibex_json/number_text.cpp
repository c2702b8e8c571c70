#include "quibex_json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace quibex_json {
namespace {

// Lays out the shortest digits in the plain form for moderate exponents and in the
// scientific form otherwise. `max_int_digits` and `min_exp` are the bounds of the plain
// form (13 and -6 for 32-bit floats, 16 and -5 for 64-bit ones).
template <class F>
std::string format_shortest(F value, int max_int_digits, int min_exp) {
    if (!std::isfinite(value)) return "null";
    char out[64];
    std::size_t n = 0;
    if (std::signbit(value)) {
        out[n++] = '-';
        value = -value;
    }
    if (value == 0) {
        std::memcpy(out + n, "0.0", 3);
        return std::string(out, n + 3);
    }
    char sci[48];
    auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    // sci holds d[.ddd]e(+|-)xx: split it into the digits and the decimal exponent.
    char digits[32];
    int length = 0;
    const char* p = sci;
    for (; p < res.ptr && *p != 'e'; ++p) {
        if (*p != '.') digits[length++] = *p;
    }
    int exp10 = 0;
    std::from_chars(p + 1 + (p[1] == '+'), res.ptr, exp10);
    int k = exp10 - (length - 1);  // value = digits * 10^k
    int kk = length + k;           // position of the decimal point

    auto put = [&](const char* s, int count) {
        std::memcpy(out + n, s, static_cast<std::size_t>(count));
        n += static_cast<std::size_t>(count);
    };
    if (k >= 0 && kk <= max_int_digits) {
        put(digits, length);
        for (int i = 0; i < k; ++i) out[n++] = '0';
        put(".0", 2);
    } else if (kk > 0 && kk <= max_int_digits) {
        put(digits, kk);
        out[n++] = '.';
        put(digits + kk, length - kk);
    } else if (kk > min_exp && kk <= 0) {
        put("0.", 2);
        for (int i = 0; i < -kk; ++i) out[n++] = '0';
        put(digits, length);
    } else {
        out[n++] = digits[0];
        if (length > 1) {
            out[n++] = '.';
            put(digits + 1, length - 1);
        }
        out[n++] = 'e';
        auto r = std::to_chars(out + n, out + sizeof out, kk - 1);
        n = static_cast<std::size_t>(r.ptr - out);
    }
    return std::string(out, n);
}

}  // namespace

std::string format_f32(float value) { return format_shortest(value, 13, -6); }
std::string format_f64(double value) { return format_shortest(value, 16, -5); }

}  // namespace quibex_json
