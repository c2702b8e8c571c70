/*
 * Reads and writes control references such as "EVN:012". The parsers first reduce the text to its
 * digits, accepting blanks, lower case and a missing prefix, and then convert those digits with an
 * overflow check. A failure at either stage comes back as an empty optional, with no reason given.
 */
#include "quibex_core/control_ids.hpp"

#include <algorithm>
#include <limits>

namespace quibex_core::control_ids {

namespace {

std::optional<std::uint64_t> parse_digits(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        auto d = static_cast<std::uint64_t>(c - '0');
        // Stops before the multiplication can overflow: 18446744073709551615 is accepted, and the
        // same number ending in 6 is refused.
        if (v > (kMax - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<std::uint64_t> parse_with_prefix(std::string_view text, std::string_view prefix) {
    const auto digits = reference_digits(text, prefix);
    if (!digits) return std::nullopt;
    return parse_digits(*digits);
}

}  // namespace

// Reduces " evn - 12 " to "12", and accepts a plain "12" for any valid prefix. The result is a
// view into the caller's text and must not outlive it.
std::optional<std::string_view> reference_digits(std::string_view text, std::string_view prefix) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    auto skip_blanks = [&](std::string_view& t) {
        while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    };
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    skip_blanks(text);
    // Only the text is folded to upper case below, so a prefix with anything but A to Z is refused
    // outright, even for a plain number.
    for (char c : prefix)
        if (c < 'A' || c > 'Z') return std::nullopt;
    // With an empty prefix no separator is skipped either, so ":12" is not a bare number.
    const bool prefixed = !prefix.empty() && text.size() >= prefix.size() &&
                          std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
                              return p == ((t >= 'a' && t <= 'z') ? static_cast<char>(t - 'a' + 'A') : t);
                          });
    if (prefixed) {
        text.remove_prefix(prefix.size());
        skip_blanks(text);
        // One separator between the letters and the number; a second one ("ID:-1") is a sign.
        if (!text.empty() && (text.front() == ':' || text.front() == '-')) text.remove_prefix(1);
        skip_blanks(text);
    }
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    return text;
}

// Numbering starts at 1 here, so "0" and "000" give nothing; parse_event_ref accepts them as 0.
std::optional<std::uint64_t> parse_ref_value(std::string_view text, std::string_view prefix) {
    auto v = parse_with_prefix(text, prefix);
    if (v && *v == 0) return std::nullopt;
    return v;
}

std::optional<std::uint64_t> parse_event_ref(std::string_view text) { return parse_with_prefix(text, "EVN"); }

std::optional<std::uint64_t> parse_bare_number(std::string_view text) { return parse_with_prefix(text, ""); }

std::string format_ref(std::string_view prefix, std::uint64_t number) {
    std::string digits = std::to_string(number);
    // Pads to at least three digits and never cuts: 7 becomes "007" and 1234 stays as it is.
    if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
    std::string out(prefix);
    out += ':';
    out += digits;
    return out;
}

}  // namespace quibex_core::control_ids
