/*
 * Turns version text into a `Version`, turns it back into text, and ranks two versions. `parse`
 * moves a single position through the string: each read helper advances it past what it accepts,
 * or fills an error text that `parse` returns in place of the version. Numbers are stored as
 * 64-bit values, while pre-release and build identifiers stay as text and are split at the dots
 * again whenever two versions are compared. No state is kept between calls.
 */
#include "zo_vank_core/semver.hpp"

#include <vector>

namespace zo_vank_core::semver {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ident_char(char c) {
    return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Control and non-ASCII bytes are named only as "byte", so an error message does not carry a
// fragment of a UTF-8 sequence or an unprintable character.
std::string describe(char c) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7f) return "byte";
    return std::string("character '") + c + "'";
}

// Reads a number part at `pos`; none on failure with `error` set.
bool read_number(std::string_view t, std::size_t& pos, const char* what, std::uint64_t& out, std::string& error) {
    if (pos >= t.size()) {
        error = std::string("unexpected end of input while parsing ") + what;
        return false;
    }
    if (!is_digit(t[pos])) {
        error = "unexpected " + describe(t[pos]) + " while parsing " + what;
        return false;
    }
    const std::size_t start = pos;
    std::uint64_t v = 0;
    while (pos < t.size() && is_digit(t[pos])) {
        const std::uint64_t d = static_cast<std::uint64_t>(t[pos] - '0');
        // Tests before multiplying, because an unsigned overflow would wrap without notice. With v
        // = 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and passes, while 6
        // lowers the bound to 1844674407370955160 and is refused.
        if (v > (UINT64_MAX - d) / 10) {
            error = std::string("value of ") + what + " exceeds u64::MAX";
            return false;
        }
        v = v * 10 + d;
        ++pos;
    }
    // A lone "0" has length 1 and passes; "01" is refused. `out` is written only after this test,
    // so a failed read leaves it unchanged.
    if (pos - start > 1 && t[start] == '0') {
        error = std::string("invalid leading zero in ") + what;
        return false;
    }
    out = v;
    return true;
}

// Reads dot-separated identifiers up to `stop` (or the end).
bool read_identifiers(std::string_view t, std::size_t& pos, char stop, bool numeric_zero_rule, const char* what,
                      std::string& out, std::string& error) {
    const std::size_t start = pos;
    std::size_t seg = pos;
    for (;;) {
        const bool at_end = pos >= t.size() || t[pos] == stop;
        if (at_end || t[pos] == '.') {
            // One test covers an empty list as well as a leading, doubled or trailing dot:
            // "1.0.0-", "1.0.0-a..b" and "1.0.0-a." all end here.
            if (pos == seg) {
                error = std::string("empty identifier segment in ") + what;
                return false;
            }
            const std::string_view s = t.substr(seg, pos - seg);
            bool numeric = true;
            for (char c : s) numeric = numeric && is_digit(c);
            // With the rule on, "rc.01" is refused, but "rc.0" and "rc.0a" pass. Build metadata is
            // read with the rule off, so "+001" is valid.
            if (numeric_zero_rule && numeric && s.size() > 1 && s[0] == '0') {
                error = std::string("invalid leading zero in ") + what + " identifier";
                return false;
            }
            if (at_end) break;
            ++pos;
            seg = pos;
            continue;
        }
        if (!is_ident_char(t[pos])) {
            error = "unexpected " + describe(t[pos]) + " in " + what;
            return false;
        }
        ++pos;
    }
    out = std::string(t.substr(start, pos - start));
    return true;
}

// The loop runs one step past the last character so that the final piece is pushed too. An empty
// string gives one empty piece, not an empty list.
std::vector<std::string_view> split(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t b = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '.') {
            out.push_back(s.substr(b, i - b));
            b = i + 1;
        }
    }
    return out;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (!is_digit(c)) return false;
    return true;
}

// Compares digits as text because an identifier may be longer than any integer type can hold.
int cmp_numeric_text(std::string_view a, std::string_view b) {
    // Leading zeros aside, a longer digit string is the larger number.
    std::size_t ia = 0, ib = 0;
    while (ia + 1 < a.size() && a[ia] == '0') ++ia;
    while (ib + 1 < b.size() && b[ib] == '0') ++ib;
    // The loops above stop before the last digit, so "000" is compared as "0" and not as empty
    // text.
    const auto ta = a.substr(ia), tb = b.substr(ib);
    if (ta.size() != tb.size()) return ta.size() < tb.size() ? -1 : 1;
    // Both texts have the same length here, so character order is also numeric order.
    if (int c = ta.compare(tb); c != 0) return c < 0 ? -1 : 1;
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;  // more leading zeros last
    return 0;
}

// Identifier lists: numeric ones numerically and below alphanumeric ones, alphanumeric ones
// in ASCII order; a list that is a prefix of the other ranks lower.
int cmp_identifiers(std::string_view a, std::string_view b) {
    const auto xa = split(a), xb = split(b);
    for (std::size_t i = 0; i < xa.size() && i < xb.size(); ++i) {
        const bool na = all_digits(xa[i]), nb = all_digits(xb[i]);
        int c = 0;
        // For "alpha.2" and "alpha.10" the first pieces tie and the second ones compare as 2 < 10;
        // plain text order would put "10" first.
        if (na && nb) c = cmp_numeric_text(xa[i], xb[i]);
        else if (na) c = -1;
        else if (nb) c = 1;
        else if (int k = xa[i].compare(xb[i]); k != 0) c = k < 0 ? -1 : 1;
        if (c != 0) return c;
    }
    if (xa.size() != xb.size()) return xa.size() < xb.size() ? -1 : 1;
    return 0;
}

}  // namespace

// A marker is written only for a part that is present, so a version obtained from `parse` gives
// back exactly the text it was read from.
std::string Version::to_string() const {
    std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) s += "-" + pre;
    if (!build.empty()) s += "+" + build;
    return s;
}

std::variant<Version, std::string> parse(std::string_view t) {
    if (t.empty()) return std::string("empty string, expected a semver version");
    Version v;
    std::string error;
    std::size_t pos = 0;
    if (!read_number(t, pos, "major version number", v.major, error)) return error;
    if (pos >= t.size() || t[pos] != '.')
        return pos >= t.size() ? std::string("unexpected end of input while parsing minor version number")
                               : "unexpected " + describe(t[pos]) + " after major version number";
    ++pos;
    if (!read_number(t, pos, "minor version number", v.minor, error)) return error;
    if (pos >= t.size() || t[pos] != '.')
        return pos >= t.size() ? std::string("unexpected end of input while parsing patch version number")
                               : "unexpected " + describe(t[pos]) + " after minor version number";
    ++pos;
    if (!read_number(t, pos, "patch version number", v.patch, error)) return error;
    if (pos < t.size() && t[pos] == '-') {
        ++pos;
        // Only "+" or the end stops this read. A further "-" belongs to the identifier:
        // "1.0.0-a-b+x" gives "a-b" and leaves "+x" for the next step.
        if (!read_identifiers(t, pos, '+', true, "pre-release", v.pre, error)) return error;
    }
    if (pos < t.size() && t[pos] == '+') {
        ++pos;
        if (!read_identifiers(t, pos, '\0', false, "build metadata", v.build, error)) return error;
    }
    if (pos < t.size()) return "unexpected " + describe(t[pos]) + " after patch version number";
    return v;
}

int compare(const Version& a, const Version& b) {
    if (a.major != b.major) return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor) return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch) return a.patch < b.patch ? -1 : 1;
    // From here on either both versions have a pre-release or neither does, so the next step needs
    // to test only one of them.
    if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
    if (!a.pre.empty()) {
        if (int c = cmp_identifiers(a.pre, b.pre); c != 0) return c;
    }
    // The opposite direction from pre-releases: "1.0.0+1" ranks above "1.0.0". `compare` therefore
    // returns 0 only when all parts match.
    if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
    if (!a.build.empty()) return cmp_identifiers(a.build, b.build);
    return 0;
}

}  // namespace zo_vank_core::semver
