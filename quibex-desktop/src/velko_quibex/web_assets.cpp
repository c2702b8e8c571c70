/*
 * Looks up embedded files by request path and builds the page with its clock font inlined. On
 * first use page() takes the HTML from find(), and clock_font_data_url() passes the font through
 * base64() for the placeholder's URL. Both strings stay in function statics, so later calls return
 * the same objects.
 */
#include "velko_quibex/web_assets.hpp"

#include <cstddef>

namespace velko_quibex::web_assets {

namespace embedded {
struct Entry {
    const char* path;
    const char* type;
    // The content is [begin, end): its length comes from the pointers, so zero bytes inside it are
    // kept.
    const char* begin;
    const char* end;
};
extern const Entry entries[];
extern const std::size_t entry_count;
}  // namespace embedded

std::optional<Asset> find(std::string_view path) {
    if (path == "/" || path.empty()) path = "/index.html";
    // Browsers ask for /favicon.ico whatever the page names: the page's own icon answers.
    if (path == "/favicon.ico") path = "/favicon.svg";
    for (std::size_t i = 0; i < embedded::entry_count; ++i) {
        const auto& e = embedded::entries[i];
        if (path == e.path) {
            // The views point into the table, not at the caller's path, so they outlive the
            // request string.
            return Asset{e.path, e.type,
                         std::string_view(e.begin, static_cast<std::size_t>(e.end - e.begin))};
        }
    }
    return std::nullopt;
}

std::string base64(std::string_view in) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < in.size(); i += 3) {
        // Without the unsigned casts, bytes from 0x80 up could sign-extend and spoil the other
        // bits. "Man" gives 0x4D616E, sextets 19, 22, 5, 46: "TWFu".
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                           static_cast<unsigned char>(in[i + 2]);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    // One byte left: "M" gives "TQ==". Empty input meets neither branch and stays empty.
    if (i + 1 == in.size()) {
        const unsigned v = static_cast<unsigned char>(in[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        const unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

const std::string& clock_font_data_url() {
    static const std::string url = [] {
        const auto font = find("/fonts/clock.ttf");
        return "data:font/ttf;base64," + base64(font ? font->bytes : std::string_view());
    }();
    return url;
}

std::string replace_clock_font_placeholder(std::string_view head, std::string_view url) {
    static constexpr std::string_view placeholder = "__QUIBEX_CLOCK_FONT_URL__";
    std::string out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = head.find(placeholder, pos);
        if (at == std::string_view::npos) break;
        out.append(head.substr(pos, at - pos));
        out.append(url);
        // Resumes after the placeholder in the input, so inserted text is never searched again.
        pos = at + placeholder.size();
    }
    out.append(head.substr(pos));
    return out;
}

const std::string& page() {
    static const std::string text = [] {
        const auto index = find("/index.html");
        return replace_clock_font_placeholder(index ? index->bytes : std::string_view(), clock_font_data_url());
    }();
    return text;
}

}  // namespace velko_quibex::web_assets
