#include "quibex_core/control_protocol/references.hpp"

#include <cmath>
#include <limits>

#include "quibex_core/control_ids.hpp"

namespace quibex_core::control_protocol {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string padded(std::string_view digits) {
    std::string out;
    if (digits.size() < 3) out.assign(3 - digits.size(), '0');
    out += digits;
    return out;
}

std::string ref_text(std::string_view letters, std::string_view digits) {
    std::string out(letters);
    out += ':';
    out += padded(digits);
    return out;
}

// A float as an unsigned count: truncated towards zero, saturating, NaN as 0.
std::uint64_t saturating_u64(double x) {
    if (std::isnan(x) || x <= 0.0) return 0;
    if (x >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(x);
}

// The code point starting at `s[i]` and its length in bytes; length 0 when the bytes there
// are not one valid UTF-8 character.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view s, std::size_t i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t len = 0;
    char32_t cp = 0;
    if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F;
    else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F;
    else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07;
    else return {0, 0};
    if (i + len > s.size()) return {0, 0};
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) return {0, 0};
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, len};
}

bool is_unicode_whitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_start_repeated(std::string_view s, std::string_view prefix) {
    while (!prefix.empty() && s.starts_with(prefix)) s.remove_prefix(prefix.size());
    return s;
}

std::string_view trim_end_repeated(std::string_view s, std::string_view suffix) {
    while (!suffix.empty() && s.ends_with(suffix)) s.remove_suffix(suffix.size());
    return s;
}

std::string_view trim_char(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

WebApiRoute route(WebApiRouteKind kind) {
    WebApiRoute r;
    r.kind = kind;
    return r;
}

}  // namespace

std::string_view trim_unicode_whitespace(std::string_view text) {
    while (!text.empty()) {
        auto [cp, len] = decode_utf8(text, 0);
        if (len == 0 || !is_unicode_whitespace(cp)) break;
        text.remove_prefix(len);
    }
    while (!text.empty()) {
        // Step back to the start of the last character (at most three continuation bytes).
        std::size_t start = text.size() - 1;
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto [cp, len] = decode_utf8(text, start);
        if (len == 0 || start + len != text.size() || !is_unicode_whitespace(cp)) break;
        text.remove_suffix(len);
    }
    return text;
}

std::optional<std::string> strip_prefix_value(std::string_view address, std::string_view prefix) {
    if (!address.starts_with(prefix)) return std::nullopt;
    std::string_view rest = address.substr(prefix.size());
    std::size_t n = 0;
    while (n < rest.size() && is_digit(rest[n])) ++n;
    if (n == 0) return std::nullopt;
    return padded(rest.substr(0, n));
}

std::optional<std::string> first_arg_as_ref(std::span<const OscArgValue> args, std::string_view letters) {
    if (args.empty()) return std::nullopt;
    const OscArgValue& first = args.front();
    if (const auto* i = std::get_if<std::int64_t>(&first)) {
        if (*i < 0) return std::nullopt;
        return control_ids::format_ref(letters, static_cast<std::uint64_t>(*i));
    }
    if (const auto* f = std::get_if<double>(&first)) {
        if (*f < 0.0) return std::nullopt;
        return control_ids::format_ref(letters, saturating_u64(*f));
    }
    // A text: the reference letters (any case, optional), one ":" or "-", then digits, with
    // blanks around the parts. The digits are kept as text, so leading zeros and numbers of any
    // length stay as the sender wrote them. A sign or any stray character makes it no
    // reference, never a reference to another slot ("-1" is not 001); an empty text is 0.
    const auto& text = std::get<std::string>(first);
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return ref_text(letters, "");
    if (const auto digits = control_ids::reference_digits(text, letters)) return ref_text(letters, *digits);
    return std::nullopt;
}

std::optional<WebApiRoute> parse_web_api_route(std::string_view method, std::string_view path) {
    using K = WebApiRouteKind;
    if (method == "GET") {
        if (path == "/api/v1/web-api" || path == "/api/v1/open-control") return route(K::WebApi);
        if (path == "/api/v1/session") return route(K::Session);
        if (path == "/api/v1/projects") return route(K::Projects);
        if (path == "/api/v1/buttons") return route(K::Buttons);
        if (path == "/api/v1/carts") return route(K::Carts);
        return std::nullopt;
    }
    if (method != "POST") return std::nullopt;

    constexpr std::string_view kTrigger = "/api/v1/trigger/";
    constexpr std::string_view kProjects = "/api/v1/projects/";
    constexpr std::string_view kActivate = "/activate";
    constexpr std::string_view kEvents = "/api/v1/events/";
    constexpr std::string_view kPage = "/api/v1/page/";

    // An empty reference is kept: the command refuses it in the route's own error form.
    const auto with_reference = [](K kind, std::string_view rest) -> std::optional<WebApiRoute> {
        WebApiRoute r = route(kind);
        r.reference = std::string(rest);
        return r;
    };
    if (path.starts_with(kTrigger))
        return with_reference(K::Trigger, trim_unicode_whitespace(trim_start_repeated(path, kTrigger)));
    if (path.starts_with(kProjects) && path.ends_with(kActivate)) {
        std::string_view rest = trim_end_repeated(trim_start_repeated(path, kProjects), kActivate);
        return with_reference(K::ActivateProject, trim_char(rest, '/'));
    }
    if (path.starts_with(kEvents))
        return with_reference(K::Event, trim_unicode_whitespace(trim_start_repeated(path, kEvents)));
    if (path.starts_with(kPage)) {
        WebApiRoute r = route(K::Page);
        r.page = control_ids::parse_bare_number(trim_unicode_whitespace(trim_start_repeated(path, kPage)));
        return r;
    }
    return std::nullopt;
}

}  // namespace quibex_core::control_protocol
