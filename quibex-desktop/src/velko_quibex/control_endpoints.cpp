/*
 * Settles which two ports the web API and OSC listen on, from environment variables, a small JSON
 * file and built-in defaults. resolve drives it: it finds or seeds the file, passes its text
 * through is_valid_utf8 and parse_file, then lets a variable, read by parse_value_port, take
 * precedence for its own port. A file that is absent or unusable quietly counts as no file, while
 * a bad variable or two equal ports ends in an error text instead of ports. Nothing is kept
 * between calls except the file on disk.
 */
#include "velko_quibex/control_endpoints.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

#include "quibex_json/value.hpp"

namespace velko_quibex::control_endpoints {

namespace fs = std::filesystem;
using quibex_json::Value;

bool is_valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        std::size_t len = 0;
        std::uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut off by the end of the text is refused here, which also keeps the loop
        // below inside the view.
        if (i + len > s.size()) return false;
        for (std::size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // The bit patterns alone let through overlong forms, surrogates and values past the last
        // code point. C0 80, for example, decodes to 0 with length 2, and ED A0 80 decodes to
        // D800; both are refused here.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

namespace {

bool is_unicode_space(std::uint32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
           cp == 0x3000;
}

// Decodes the code point that starts at i (the text is valid UTF-8); returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, std::uint32_t& cp) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
    cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < len && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return len;
}

// Needs valid UTF-8, since both loops step by whole code points. The result is a view into the
// caller's text, so it must not outlive it.
std::string_view trim_unicode(std::string_view s) {
    // Leading.
    std::size_t start = 0;
    while (start < s.size()) {
        std::uint32_t cp = 0;
        const std::size_t len = decode_at(s, start, cp);
        if (!is_unicode_space(cp)) break;
        start += len;
    }
    s.remove_prefix(start);
    // Trailing: walk back to the start of the last code point.
    while (!s.empty()) {
        // Steps back over continuation bytes to the lead byte. With "80" followed by C2 A0, i goes
        // from 3 to 2, the code point is A0, and both bytes are removed.
        std::size_t i = s.size() - 1;
        while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
        std::uint32_t cp = 0;
        decode_at(s, i, cp);
        if (!is_unicode_space(cp)) break;
        s.remove_suffix(s.size() - i);
    }
    return s;
}

std::optional<std::uint16_t> file_port(const Value& v) {
    if (v.type() != Value::Type::Unsigned) return std::nullopt;
    const auto n = v.as_u64();
    if (!n || *n > 65535) return std::nullopt;
    return static_cast<std::uint16_t>(*n);
}

}  // namespace

// Takes either an array of exactly two ports, web API first, or an object with both keys. One
// missing or unusable port rejects the whole file, so a half-read pair never gets out.
std::optional<ControlEndpointsFile> parse_file(std::string_view text) {
    Value v;
    try {
        v = Value::parse(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    ControlEndpointsFile out;
    if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() != 2) return std::nullopt;
        const auto w = file_port(a[0]);
        const auto o = file_port(a[1]);
        if (!w || !o) return std::nullopt;
        return ControlEndpointsFile{*w, *o};
    }
    if (!v.is_object()) return std::nullopt;
    const Value* w = v.find("web_api_port");
    const Value* o = v.find("osc_port");
    if (!w || !o) return std::nullopt;
    const auto wp = file_port(*w);
    const auto op = file_port(*o);
    if (!wp || !op) return std::nullopt;
    out.web_api_port = *wp;
    out.osc_port = *op;
    return out;
}

std::string write_file(const ControlEndpointsFile& file) {
    return "{\n  \"web_api_port\": " + std::to_string(file.web_api_port) + ",\n  \"osc_port\": " +
           std::to_string(file.osc_port) + "\n}";
}

// Blank text gives the default port, not an error. One leading plus is accepted, so "+8080" is
// 8080, but "+" alone is invalid. Text that is not valid UTF-8 is left untrimmed, as trimming
// decodes it.
PortResult parse_value_port(std::string_view value, std::string_view name, std::uint16_t default_port) {
    const std::string_view t = is_valid_utf8(value) ? trim_unicode(value) : value;
    if (t.empty()) return default_port;
    const auto invalid = [&] { return "Invalid port in " + std::string(name) + ": '" + std::string(t) + "'"; };
    std::string_view digits = t;
    if (digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return invalid();
    std::uint32_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return invalid();
        n = n * 10 + static_cast<std::uint32_t>(c - '0');
        // Checked after each digit, so n is at most 65535 before the next multiplication and
        // cannot overflow, however long the text: "65536" reaches 6553, then 65536, and stops.
        if (n > 65535) return invalid();
    }
    if (n == 0) return "Invalid port in " + std::string(name) + ": 0";
    return static_cast<std::uint16_t>(n);
}

std::optional<std::string> process_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string s(v);
    // A value that is not valid UTF-8 is reported as if the variable were not set.
    if (!is_valid_utf8(s)) return std::nullopt;
    return s;
}

PortsResult resolve(const fs::path& data_dir, const std::optional<fs::path>& exe_dir, const EnvLookup& env) {
    const fs::path f = data_dir / FILE_NAME;
    std::error_code ec;
    if (!fs::exists(f, ec) && exe_dir) {
        const fs::path seed = *exe_dir / FILE_NAME;
        // With no overwrite option, a file already at the target is left as it is. The seed is
        // only read through its copy, so if copying fails the ports come from the variables or
        // defaults.
        if (fs::is_regular_file(seed, ec)) fs::copy_file(seed, f, fs::copy_options::none, ec);  // failure ignored
    }
    std::optional<ControlEndpointsFile> file;
    {
        std::ifstream in(f, std::ios::binary);
        if (in) {
            std::ostringstream ss;
            ss << in.rdbuf();
            const std::string text = ss.str();
            if (in.good() || in.eof()) {
                if (is_valid_utf8(text)) file = parse_file(text);
            }
        }
    }
    Ports ports;
    // A variable that is set but blank still wins over the file: it yields the default port, not
    // the file's.
    if (const auto v = env("QUIBEX_WEB_API_PORT")) {
        auto r = parse_value_port(*v, "QUIBEX_WEB_API_PORT", DEFAULT_WEB_API_PORT);
        if (auto* e = std::get_if<std::string>(&r)) return *e;
        ports.web_api_port = std::get<std::uint16_t>(r);
    } else {
        ports.web_api_port = file ? file->web_api_port : DEFAULT_WEB_API_PORT;
    }
    if (const auto v = env("QUIBEX_OSC_PORT")) {
        auto r = parse_value_port(*v, "QUIBEX_OSC_PORT", DEFAULT_OSC_PORT);
        if (auto* e = std::get_if<std::string>(&r)) return *e;
        ports.osc_port = std::get<std::uint16_t>(r);
    } else {
        ports.osc_port = file ? file->osc_port : DEFAULT_OSC_PORT;
    }
    // Compared only once both are settled, because a clash can come from mixed sources, such as a
    // variable naming the port the file gives to the other.
    if (ports.web_api_port == ports.osc_port)
        return "Web API and OSC must use different ports (both were " + std::to_string(ports.web_api_port) + ")";
    return ports;
}

std::string error_lines(const std::string& error) {
    return "[quibex] control endpoint configuration error: " + error +
           "\n[quibex] set QUIBEX_WEB_API_PORT and QUIBEX_OSC_PORT to different valid ports\n";
}

}  // namespace velko_quibex::control_endpoints
