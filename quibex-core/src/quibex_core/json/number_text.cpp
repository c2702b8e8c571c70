#include "quibex_core/json/number_text.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>

namespace quibex_core::json {
namespace {

// Lays out the shortest digits in the plain form for moderate exponents and in the
// scientific form otherwise. `max_int_digits` and `min_exp` are the bounds of the plain
// form (13 and -6 for 32-bit floats, 16 and -5 for 64-bit ones).
template <class F>
std::string format_shortest(F value, int max_int_digits, int min_exp) {
    if (!std::isfinite(value)) return "null";
    std::string out;
    if (std::signbit(value)) {
        out.push_back('-');
        value = -value;
    }
    if (value == 0) {
        out += "0.0";
        return out;
    }
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    auto e_pos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e_pos)) {
        if (c != '.') digits.push_back(c);
    }
    int exp10 = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
    int length = static_cast<int>(digits.size());
    int k = exp10 - (length - 1);  // value = digits * 10^k
    int kk = length + k;           // position of the decimal point

    if (k >= 0 && kk <= max_int_digits) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_int_digits) {
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out.push_back('.');
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > min_exp && kk <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else {
        out.push_back(digits[0]);
        if (length > 1) {
            out.push_back('.');
            out += digits.substr(1);
        }
        out.push_back('e');
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

std::string format_f32(float value) { return format_shortest(value, 13, -6); }
std::string format_f64(double value) { return format_shortest(value, 16, -5); }

}  // namespace quibex_core::json
