#include "quibex_core/control_ids.hpp"

#include <limits>

namespace quibex_core::control_ids {

namespace {

// Keeps ASCII letters (upper-cased) and digits. Every byte of a non-ASCII UTF-8 character
// is 0x80 or above, so dropping bytes drops whole characters.
std::string clean(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (c >= '0' && c <= '9') out += static_cast<char>(c);
        else if (c >= 'A' && c <= 'Z') out += static_cast<char>(c);
        else if (c >= 'a' && c <= 'z') out += static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::optional<std::uint64_t> parse_digits(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (kMax - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::uint64_t> parse_with_prefix(std::string_view text, std::string_view prefix) {
    if (text.empty()) return std::nullopt;
    std::string cleaned = clean(text);
    std::string_view rest = cleaned;
    if (rest.size() >= prefix.size() && rest.substr(0, prefix.size()) == prefix) rest.remove_prefix(prefix.size());
    return parse_digits(rest);
}

}  // namespace

std::optional<std::uint64_t> parse_ref_value(std::string_view text, std::string_view prefix) {
    auto v = parse_with_prefix(text, prefix);
    if (v && *v == 0) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> parse_event_ref(std::string_view text) { return parse_with_prefix(text, "EVN"); }

std::string format_ref(std::string_view prefix, std::uint64_t number) {
    std::string digits = std::to_string(number);
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    std::string out(prefix);
    out += ':';
    out += digits;
    return out;
}

}  // namespace quibex_core::control_ids
