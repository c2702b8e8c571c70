#include "velko_quibex/remote/controller_page.hpp"

#include <array>

// The page, its icon and its fonts are linked into the program, so the controller works on a
// network without internet access and never reads files at run time. The page and icon are
// ours (quibex-desktop/web); the fonts come from their packages at build time (the build
// passes each font file's path).
#if !defined(QUIBEX_WEB_DIR) || !defined(QUIBEX_FONT_OUTFIT) || !defined(QUIBEX_FONT_MONO) || \
    !defined(QUIBEX_FONT_DIGITS) || !defined(QUIBEX_FONT_SYMBOLS)
#error "the build names the web controller's folder and font files"
#endif

#define QUIBEX_WEB_ASSET(sym, path)                                  \
    __asm__(".section .rodata\n"                                     \
            ".balign 16\n"                                           \
            ".globl " #sym "\n" #sym ":\n"                           \
            ".incbin \"" path "\"\n"                                 \
            ".globl " #sym "_end\n" #sym "_end:\n"                   \
            ".byte 0\n"                                              \
            ".previous\n");                                          \
    extern "C" const char sym[];                                     \
    extern "C" const char sym##_end[];

QUIBEX_WEB_ASSET(quibex_web_page, QUIBEX_WEB_DIR "/index.html")
QUIBEX_WEB_ASSET(quibex_web_icon, QUIBEX_WEB_DIR "/icon.png")
QUIBEX_WEB_ASSET(quibex_web_outfit, QUIBEX_FONT_OUTFIT)
QUIBEX_WEB_ASSET(quibex_web_mono, QUIBEX_FONT_MONO)
QUIBEX_WEB_ASSET(quibex_web_digits, QUIBEX_FONT_DIGITS)
QUIBEX_WEB_ASSET(quibex_web_symbols, QUIBEX_FONT_SYMBOLS)

namespace velko_quibex::remote {

namespace {

struct Entry {
    std::string_view name;
    std::string_view mime_type;
    const char* begin;
    const char* end;
};

const std::array<Entry, 6> kAssets{{
    {"index.html", "text/html", quibex_web_page, quibex_web_page_end},
    {"icon.png", "image/png", quibex_web_icon, quibex_web_icon_end},
    {"Outfit-Variable.ttf", "font/ttf", quibex_web_outfit, quibex_web_outfit_end},
    {"RobotoMono-Variable.ttf", "font/ttf", quibex_web_mono, quibex_web_mono_end},
    {"DigitalNumbers-Regular.ttf", "font/ttf", quibex_web_digits, quibex_web_digits_end},
    {"MaterialSymbolsRounded-VariableFont.ttf", "font/ttf", quibex_web_symbols, quibex_web_symbols_end},
}};

}  // namespace

std::optional<ControllerAsset> controller_asset(std::string_view name) {
    if (name.empty()) name = "index.html";
    for (const auto& e : kAssets) {
        if (e.name == name)
            return ControllerAsset{std::string_view(e.begin, static_cast<std::size_t>(e.end - e.begin)), e.mime_type};
    }
    return std::nullopt;
}

}  // namespace velko_quibex::remote
